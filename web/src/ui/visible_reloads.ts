// Reloads a window asks for when the store or sync status changes: gathered into one, 250 ms after the first
// ask, and only while the window is visible; an ask while it is hidden is kept for when it is shown again.

export interface VisibleReloads {
  /** Asks for a reload. */
  ask(): void;
  /** Stops listening and drops a reload not yet run. */
  dispose(): void;
}

export function visibleReloads(reload: () => void, delayMs = 250): VisibleReloads {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let missed = false;
  const ask = () => {
    if (document.hidden) {
      missed = true;
      return;
    }
    if (timer) return;
    timer = setTimeout(() => {
      timer = null;
      reload();
    }, delayMs);
  };
  const onVisible = () => {
    if (!document.hidden && missed) {
      missed = false;
      ask();
    }
  };
  document.addEventListener('visibilitychange', onVisible);
  return {
    ask,
    dispose: () => {
      document.removeEventListener('visibilitychange', onVisible);
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
