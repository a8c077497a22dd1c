// Deleting mail from the list: to Deleted Items (with undo once the move has finished) or, where the
// folder or account deletes for good, after a confirmation; Gmail's extra permission for that.
import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { Account, Folder, MessageRow } from '../bindings';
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
  setSelection: Dispatch<SetStateAction<Selection>>;
  setNotice: (text: string) => void;
  setError: (text: string | null) => void;
  report: (e: unknown) => void;
}) {
  const { rows: pageRows, selection, folders, accounts, pending, setSelection, setNotice, setError, report } = ctx;
  const undoStack = useRef<UndoEntry[]>([]);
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
      const next = rowAfterDeletion(pageRows.map((r) => r.id), new Set(plan.ids));
      const { entry, queued } = await moveToDeletedItems(plan);
      undoStack.current = pushUndo(undoStack.current, entry);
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
    [pageRows, report, setSelection, setError],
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
      if ((await undoDeletion(entry)) === 'not_finished') {
        setNotice(t('The deletion has not finished. Check Activity, then try Undo again.'));
        return;
      }
      undoStack.current = undoStack.current.filter((e) => e !== entry);
      setNotice(t('Restore requested to the original folder.'));
    } catch (e) {
      report(e);
    }
  }, [report]);

  return { deleteSelection, deletePermanently, authorizeGoogleDeletion, undo, askPermanent, setAskPermanent, googlePermission, setGooglePermission };
}
