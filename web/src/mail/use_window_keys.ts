import { useEffect, useRef } from 'react';

/**
 * Sends the window's key presses to `onKey`. The handler of the latest render answers, so a key pressed
 * right after a change already sees it; the listener itself is installed once.
 */
export function useWindowKeys(onKey: (e: KeyboardEvent) => void): void {
  const handler = useRef(onKey);
  handler.current = onKey;
  useEffect(() => {
    const listener = (e: KeyboardEvent) => handler.current(e);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);
}
