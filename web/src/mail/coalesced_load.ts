// One load at a time per shown item. Store notices ask for a reload of the open message whenever anything
// changes; a large message takes longer to answer than the notices take to come, so a reload that threw
// away the answer it was waiting for and started over would never show the message. Here a reload asked
// for while a load of the same item runs lets that load finish and be shown, then runs once more.
import { useCallback, useRef } from 'react';

export interface CoalescedLoad {
  /** Runs `load` for `key`. While a load of the same key runs, the call only asks for one more run
   *  (with the latest `load` given) after it, and answers when that has finished too. A call for another
   *  key starts at once; the older key's answer is then the caller's to ignore. */
  run(key: string, load: () => Promise<void>): Promise<void>;
}

export function coalescedLoad(): CoalescedLoad {
  interface Running {
    key: string;
    again: (() => Promise<void>) | null;
    done: Promise<void>;
  }
  let running: Running | null = null;
  const run = (key: string, load: () => Promise<void>): Promise<void> => {
    if (running && running.key === key) {
      running.again = load;
      return running.done;
    }
    const entry: Running = { key, again: null, done: Promise.resolve() };
    running = entry;
    entry.done = (async () => {
      let failure: { error: unknown } | null = null;
      try {
        await load();
      } catch (error) {
        failure = { error };
      }
      if (running === entry) running = null;
      // Once more with the latest load, unless another key took over meanwhile.
      const next = entry.again;
      if (next && running === null) await run(key, next);
      if (failure) throw failure.error;
    })();
    return entry.done;
  };
  return { run };
}

/** A component's one load (a panel's list): asks made while it runs become one more run after it. */
export function useCoalescedLoad(loadOnce: () => Promise<void>): () => Promise<void> {
  const loads = useRef(coalescedLoad());
  return useCallback(() => loads.current.run('', loadOnce), [loadOnce]);
}
