// The copy of what the editor holds and has not saved, kept on this computer a moment after each change
// so that a crash loses at most that moment of typing. The copy goes once the message is saved, sent or
// thrown away; the main window offers back at the next start the copies a crash left.
import { useCallback, useEffect, useRef } from 'react';
import type { Draft } from '../bindings';
import { backend } from '../bridge';
import type { ComposeKindParam } from '../query';
import type { Fields } from './draft_fields';

/** How long after a change the copy is written (changes meanwhile go into the same write). */
export const KEEP_AFTER_MS = 2_000;

/** What a kept copy holds: the editor's fields as typed and the draft they belong to. */
export interface UnsavedCopy {
  version: 1;
  key: string;
  kind: ComposeKindParam;
  source: string | null;
  fields: Fields;
  formatted: boolean;
  draft: Draft;
}

const KEY = /^[A-Za-z0-9_-]{1,64}$/;
const KINDS: readonly string[] = ['New', 'Reply', 'ReplyAll', 'Forward'];

export function isCopyKey(value: string | null): value is string {
  return value !== null && KEY.test(value);
}

/** A key for a new editor window's copy. */
export function newCopyKey(): string {
  return crypto.randomUUID();
}

/** Reads a kept copy back; anything that is not one (another version, a damaged file) is none. */
export function readUnsavedCopy(text: string): UnsavedCopy | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const c = value as Partial<UnsavedCopy>;
  const f = c.fields as Partial<Fields> | undefined;
  const d = c.draft as Partial<Draft> | undefined;
  if (c.version !== 1 || !isCopyKey(c.key ?? null) || !KINDS.includes(c.kind as string)) return null;
  if (c.source !== null && typeof c.source !== 'string') return null;
  if (typeof c.formatted !== 'boolean' || !f || !d || typeof d !== 'object') return null;
  const texts = [f.accountId, f.to, f.cc, f.bcc, f.subject, f.text];
  if (texts.some((x) => typeof x !== 'string') || typeof d.account_id !== 'string' || !Array.isArray(d.attachments)) return null;
  return c as UnsavedCopy;
}

/** The copies a previous run left, oldest first; unreadable ones are left out. */
export async function unsavedCopiesLeft(): Promise<UnsavedCopy[]> {
  const texts = await backend.composeUnsaved();
  return texts.map(readUnsavedCopy).filter((c): c is UnsavedCopy => c !== null);
}

export interface UnsavedKeeper {
  /** A change was made: the copy is written KEEP_AFTER_MS later unless a write is already due. */
  changed: () => void;
  /** Writes the copy now; answers whether it is on the computer. */
  flush: () => Promise<boolean>;
  /** Removes the copy (the message was saved, sent or thrown away). */
  forget: () => Promise<void>;
}

/**
 * Keeps the copy of one editor window under `key`. `snapshot` gives the copy as the window stands when
 * it is written (none while the draft has not opened). Writes and removals run one after another, in the
 * order asked; a failed write is reported through `onError`.
 */
export function useUnsavedCopy(key: string, snapshot: () => UnsavedCopy | null, onError: (e: unknown) => void): UnsavedKeeper {
  const latest = useRef(snapshot);
  latest.current = snapshot;
  const report = useRef(onError);
  report.current = onError;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  /** Whether a copy may be on the computer (written, being written or due). */
  const held = useRef(false);

  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const enqueue = <T>(step: () => Promise<T>): Promise<T> => {
    const next = queue.current.then(step, step);
    queue.current = next.catch(() => undefined);
    return next;
  };

  const flush = useCallback((): Promise<boolean> => {
    stopTimer();
    held.current = true;
    return enqueue(async () => {
      const copy = latest.current();
      if (!copy) return false;
      try {
        await backend.composeKeepUnsaved({ key, content: JSON.stringify(copy) });
        return true;
      } catch (e) {
        report.current(e);
        return false;
      }
    });
  }, [key]);

  const changed = useCallback(() => {
    if (timer.current !== null) return;
    held.current = true;
    timer.current = setTimeout(() => {
      timer.current = null;
      void flush();
    }, KEEP_AFTER_MS);
  }, [flush]);

  const forget = useCallback((): Promise<void> => {
    stopTimer();
    if (!held.current) return Promise.resolve();
    held.current = false;
    return enqueue(() =>
      backend.composeForgetUnsaved({ key }).then(
        () => undefined,
        (e) => report.current(e),
      ),
    );
  }, [key]);

  // A window that goes away leaves its copy as it was last written: that is what a crash would leave.
  useEffect(() => stopTimer, []);

  return { changed, flush, forget };
}
