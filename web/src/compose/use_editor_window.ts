// What the editor window does on its own: saves every 30 s while there are unsaved changes, guards its
// close, attaches files dropped on it and answers Ctrl S, Ctrl Enter, and Esc and Ctrl W (close the window).
import { useEffect, useRef, type RefObject } from 'react';
import type { Draft } from '../bindings';
import { inShell, listenShell } from '../bridge';
import { FILES_DROPPED_EVENT, readFilesDropped } from '../files_dropped';
import { t } from '../i18n';

export const AUTOSAVE_MS = 30_000;

/** The editor's latest state and actions; each render hands in its own, the listeners read the newest. */
export interface EditorWindowState {
  busy: boolean;
  dirty: boolean;
  save: () => Promise<Draft | null>;
  send: () => Promise<void>;
  attach: (paths?: string[]) => Promise<void>;
  runExclusive: (action: () => Promise<void>, label?: string | null) => Promise<void>;
  /** Closes the window on purpose (nothing is asked). */
  close: () => Promise<void>;
}

export function useEditorWindow(
  state: EditorWindowState,
  busyRef: RefObject<boolean>,
  /** Set while the window closes on purpose: the close guard lets it go. */
  closing: RefObject<boolean>,
  on: { error: (text: string) => void; askClose: () => void },
): void {
  const latest = useRef(state);
  latest.current = state;
  const handlers = useRef(on);
  handlers.current = on;

  // Saves by itself every 30 s while there are unsaved changes and nothing else runs.
  useEffect(() => {
    const id = setInterval(() => {
      const l = latest.current;
      if (!l.dirty || busyRef.current) return;
      void l.runExclusive(async () => void (await l.save()), t('Autosaving…'));
    }, AUTOSAVE_MS);
    return () => clearInterval(id);
  }, [busyRef]);

  // The window's close request: refused while an action runs, asked about with unsaved changes.
  useEffect(() => {
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      if (closing.current) return;
      if (latest.current.busy) {
        handlers.current.error(t('Wait for the current operation to finish before closing.'));
      } else if (latest.current.dirty) {
        handlers.current.askClose();
      } else {
        return;
      }
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, [closing]);

  // Files dropped on the window are attached like "Attach" does, with the same rules.
  useEffect(() => {
    if (!inShell()) return;
    return listenShell<unknown>(FILES_DROPPED_EVENT, (payload) => {
      const drop = readFilesDropped(payload);
      if (drop) void latest.current.attach(drop.paths);
    });
  }, []);

  // The keys reach the newest draft at once: the handlers are taken from the latest render, not
  // from an effect that runs some time after it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      const k = latest.current;
      if (mod && (e.key === 's' || e.key === 'S')) {
        e.preventDefault();
        void k.runExclusive(async () => void (await k.save()), t('Saving…'));
      } else if (mod && e.key === 'Enter') {
        e.preventDefault();
        void k.send();
      } else if ((mod && (e.key === 'w' || e.key === 'W')) || (e.key === 'Escape' && !e.defaultPrevented && !escapeTakenElsewhere(e))) {
        // As the window's own close button: refused while an action runs, asked about with unsaved changes.
        e.preventDefault();
        if (k.busy) handlers.current.error(t('Wait for the current operation to finish before closing.'));
        else if (k.dirty) handlers.current.askClose();
        else void k.close();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

/** Whether an Esc belongs to something open in the window: a dialog, a menu or a list of suggestions. */
function escapeTakenElsewhere(e: KeyboardEvent): boolean {
  if (document.querySelector('[role=dialog], [role=alertdialog], [role=menu]')) return true;
  const target = e.target instanceof Element ? e.target : null;
  return !!target?.closest('[aria-expanded="true"]');
}
