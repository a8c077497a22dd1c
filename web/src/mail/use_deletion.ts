// Deleting mail from the list: to Deleted Items (with undo once the move has finished) or, where the
// folder or account deletes for good, after a confirmation; Gmail's extra permission for that.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { Account, Folder, Job, MessageRow } from '../bindings';
import { backend, CommandError } from '../bridge';
import { t } from '../i18n';
import { moveToDeletedItems, planDelete, pushUndo, rowAfterDeletion, undoDeletion, type UndoEntry } from './deletion';
import { EMPTY_SELECTION, selectOne, type Selection } from './selection';

export function useDeletion(ctx: {
  rows: readonly MessageRow[];
  selection: Selection;
  folders: readonly Folder[];
  accounts: readonly Account[];
  /** Messages a running job still moves: they are not deleted meanwhile. */
  pending: ReadonlySet<string>;
  /** The background jobs as last listed: a deletion's move job finishing makes its undo available. */
  jobs?: readonly Job[];
  /** The notice shown now: the note about undo is replaced only while it is still shown. */
  notice?: string | null;
  setSelection: Dispatch<SetStateAction<Selection>>;
  setNotice: (text: string) => void;
  setError: (text: string | null) => void;
  report: (e: unknown) => void;
}) {
  const { rows: pageRows, selection, folders, accounts, pending, setSelection, setNotice, setError, report } = ctx;
  const undoStack = useRef<UndoEntry[]>([]);
  /** Whether there is a deletion to undo (the stack itself is a ref, read when undoing). */
  const [canUndo, setCanUndo] = useState(false);
  /** The messages a confirmation asks to delete for good. */
  const [askPermanent, setAskPermanent] = useState<string[] | null>(null);
  /** The Gmail account whose permanent deletion waits for its permission. */
  const [googlePermission, setGooglePermission] = useState<string | null>(null);

  const deleteSelection = useCallback(async () => {
    const rows = pageRows.filter((r) => selection.selected.has(r.id));
    if (rows.some((r) => pending.has(r.id))) return;
    const plan = planDelete(rows, folders, accounts);
    if (plan.kind === 'refused') return;
    if (plan.kind === 'permanent') {
      setAskPermanent(plan.ids);
      return;
    }
    try {
      const next = rowAfterDeletion(
        pageRows.map((r) => r.id),
        new Set(plan.ids),
      );
      const { entry, queued } = await moveToDeletedItems(plan);
      undoStack.current = pushUndo(undoStack.current, entry);
      setCanUndo(true);
      setSelection(next ? selectOne(next) : EMPTY_SELECTION);
      setNotice(queued ? t('Moving to Deleted Items. Undo is available after the move finishes.') : t('Moved to Deleted Items. Undo is available.'));
    } catch (e) {
      report(e);
    }
  }, [pageRows, selection, folders, accounts, pending, report, setSelection, setNotice]);

  const deletePermanently = useCallback(
    async (ids: string[]) => {
      setAskPermanent(null);
      try {
        await backend.messagesDelete({ ids, permanent: true });
        setSelection(EMPTY_SELECTION);
        setNotice(t('Permanent deletion requested.'));
      } catch (e) {
        // Gmail asks for a separate permission before anything is deleted for good.
        const account = pageRows.find((r) => r.id === ids[0])?.account_id ?? null;
        if (e instanceof CommandError && e.code === 'GoogleDeletionPermissionRequired' && account) {
          setGooglePermission(account);
          setError(t('Google needs additional permission for permanent deletion. After granting access, confirm deletion again.'));
        } else {
          report(e);
        }
      }
    },
    [pageRows, report, setSelection, setError, setNotice],
  );

  const authorizeGoogleDeletion = useCallback(
    (account: string) => {
      setGooglePermission(null);
      setError(null);
      setNotice(t('Complete permission in your browser. No mail is deleted yet.'));
      backend.accountsGoogleAuthorizeDeletion({ id: account }).catch(report);
    },
    [report],
  );

  const undo = useCallback(async () => {
    const entry = undoStack.current[undoStack.current.length - 1];
    if (!entry) return;
    try {
      const outcome = await undoDeletion(entry);
      if (outcome.kind === 'not_finished') {
        setNotice(t('The deletion has not finished. Check Activity, then try Undo again.'));
        return;
      }
      if (outcome.kind === 'not_synced') {
        // What has not reached Deleted Items here yet stays to undo, in the entry's place.
        undoStack.current = undoStack.current.map((e) => (e === entry ? outcome.left : e));
        setNotice(t('Not restored yet: Deleted Items has not synchronized. Try Undo again in a moment.'));
        return;
      }
      undoStack.current = undoStack.current.filter((e) => e !== entry);
      setCanUndo(undoStack.current.length > 0);
      setNotice(t('Restore requested to the original folder.'));
    } catch (e) {
      report(e);
    }
  }, [report]);

  // The promise "Undo is available after the move finishes" is kept: once the newest deletion's jobs
  // have finished, the notice says that undo is available now.
  const { jobs, notice } = ctx;
  useEffect(() => {
    const entry = undoStack.current[undoStack.current.length - 1];
    if (!entry || !jobs || notice !== t('Moving to Deleted Items. Undo is available after the move finishes.')) return;
    const ids = entry.map((g) => g.jobId).filter((id): id is string => id !== null);
    const finished = ids.every((id) => {
      const job = jobs.find((j) => j.id === id);
      return job !== undefined && (job.state === 'done' || job.state === 'cancelled');
    });
    if (ids.length && finished) setNotice(t('Moved to Deleted Items. Undo is available.'));
  }, [jobs, notice, setNotice]);

  return { deleteSelection, deletePermanently, authorizeGoogleDeletion, undo, canUndo, askPermanent, setAskPermanent, googlePermission, setGooglePermission };
}
