// The display-restore hook that the shell's display recovery calls (window.__quillpostRestoreDisplay).
let lastNudge = -Infinity;

/** Forces the web view to paint again: a compositing transform for two frames. */
export function nudgeRepaint(now = performance.now()): boolean {
  if (document.hidden || now - lastNudge < 1000) return false;
  lastNudge = now;
  const root = document.documentElement;
  const previous = root.style.transform;
  root.style.transform = 'translateZ(0)';
  void root.offsetHeight;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      root.style.transform = previous;
    }),
  );
  return true;
}

/** Whether something the user is working on would be lost by a reload. */
function somethingOpen(): boolean {
  return (
    document.querySelector(
      'dialog[open], [role="dialog"], [role="alertdialog"], form, textarea, [contenteditable=""], [contenteditable="true"], [aria-busy="true"]',
    ) !== null
  );
}

/** Repaints, then reloads the page when that cannot lose anything. */
export function restoreDisplay(): 'reloading' | 'protected' {
  nudgeRepaint();
  const view = new URLSearchParams(window.location.search).get('view');
  const mainPage = view === null || view === 'calendar' || view === 'message' || !['accounts', 'settings', 'compose'].includes(view);
  const rendered = document.querySelector('[data-window="main"], [data-window="message"]') !== null;
  if (mainPage && rendered && !somethingOpen()) {
    window.location.reload();
    return 'reloading';
  }
  return 'protected';
}

export function installDisplayRestore(): void {
  (window as unknown as { __quillpostRestoreDisplay?: () => string }).__quillpostRestoreDisplay = restoreDisplay;
  window.addEventListener('focus', () => nudgeRepaint());
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) nudgeRepaint();
  });
}

/** Tests reset the one-second guard. */
export function resetNudgeClock(): void {
  lastNudge = -Infinity;
}
