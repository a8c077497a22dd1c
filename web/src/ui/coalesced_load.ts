// A load that may be asked for again while it runs: the asks made meanwhile become one follow-up run.
import { useCallback, useRef } from 'react';

export function useCoalescedLoad(loadOnce: () => Promise<void>): () => Promise<void> {
  const running = useRef(false);
  const again = useRef(false);
  return useCallback(async () => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    try {
      do {
        again.current = false;
        await loadOnce();
      } while (again.current);
    } finally {
      running.current = false;
    }
  }, [loadOnce]);
}
