// Moving and copying messages: through the move/copy dialog or by dragging rows onto a folder of the
// tree (Ctrl or Option held copies). One request is queued at a time.
import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { Account, Folder, MessageRow } from '../bindings';
import { backend } from '../bridge';
import { t } from '../i18n';
import { canReceive, transferable, type TransferMode } from './actions';
import { rowAfterDeletion } from './deletion';
import type { FolderDropHandlers } from './FolderPane';
import { EMPTY_SELECTION, selectOne, type Selection } from './selection';

export function useTransfer(ctx: {
  rows: readonly MessageRow[];
  selection: Selection;
  selectedRows: readonly MessageRow[];
  accounts: readonly Account[];
  /** Messages a running job still moves: they do not travel again meanwhile. */
  pending: ReadonlySet<string>;
  setSelection: Dispatch<SetStateAction<Selection>>;
  setNotice: (text: string | null) => void;
  loadJobs: () => void;
  loadPage: () => Promise<void>;
  report: (e: unknown) => void;
}) {
  const { rows: pageRows, selection, selectedRows, accounts, pending, setSelection, setNotice, loadJobs, loadPage, report } = ctx;
  /** The move or copy dialog that is open, if any. */
  const [transferMode, setTransferMode] = useState<TransferMode | null>(null);
  const [transferBusy, setTransferBusy] = useState(false);
  const transferRunning = useRef(false);
  const dragging = useRef<readonly MessageRow[] | null>(null);
  /** A drag that ended on a folder: its own notice stands, the drag's hint gives way to it. */
  const dropped = useRef(false);
  /** The folder rows are dragged over. */
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  /** Queues one move or copy; only one request is on its way at a time. */
  const transfer = useCallback(
    async (mode: TransferMode, rows: readonly MessageRow[], target: Folder) => {
      if (transferRunning.current) {
        setNotice(t('A transfer request is already being queued.'));
        return;
      }
      const source = transferable(rows, accounts, pending);
      if (!source || !canReceive(target, rows, source, accounts, mode)) {
        setNotice(t('This folder cannot receive this selection'));
        return;
      }
      transferRunning.current = true;
      setTransferBusy(true);
      try {
        const ids = rows.map((r) => r.id);
        const next =
          mode === 'move'
            ? rowAfterDeletion(
                pageRows.map((r) => r.id),
                new Set(ids),
              )
            : null;
        const job = await (mode === 'move'
          ? backend.messagesMove({ ids, targetFolderId: target.id })
          : backend.messagesCopy({ ids, targetFolderId: target.id }));
        const label = mode === 'copy' ? t('Copy queued') : job ? t('Move queued') : t('Moved');
        setNotice(`${label}: ${ids.length}`);
        setTransferMode(null);
        if (mode === 'move') setSelection(next ? selectOne(next) : EMPTY_SELECTION);
        loadJobs();
        void loadPage();
      } catch (e) {
        report(e);
      } finally {
        transferRunning.current = false;
        setTransferBusy(false);
      }
    },
    [accounts, pending, pageRows, loadJobs, loadPage, report, setNotice, setSelection],
  );

  // Dragging rows onto a folder moves them; Ctrl (or Option) held copies.
  const startDrag = (row: MessageRow, e: React.DragEvent<HTMLDivElement>) => {
    const rows = selection.selected.has(row.id) ? selectedRows : [row];
    if (!selection.selected.has(row.id)) setSelection(selectOne(row.id));
    if (!transferable(rows, accounts, pending)) {
      e.preventDefault();
      return;
    }
    dragging.current = rows;
    dropped.current = false;
    setNotice(t('Drop on a mail folder'));
    e.dataTransfer.effectAllowed = 'copyMove';
    e.dataTransfer.setData('application/x-quillpost-messages', JSON.stringify(rows.map((r) => r.id)));
  };

  const dropHandlers = (folder: Folder): FolderDropHandlers => ({
    onDragOver: (e: React.DragEvent<HTMLElement>) => {
      const rows = dragging.current;
      if (!rows) return;
      e.preventDefault();
      const mode: TransferMode = e.ctrlKey || e.altKey ? 'copy' : 'move';
      const source = transferable(rows, accounts, pending);
      const ok = source !== null && canReceive(folder, rows, source, accounts, mode);
      e.dataTransfer.dropEffect = ok ? mode : 'none';
      setDropTarget(folder.id);
    },
    onDragLeave: () => setDropTarget((d) => (d === folder.id ? null : d)),
    onDrop: (e: React.DragEvent<HTMLElement>) => {
      const rows = dragging.current;
      dragging.current = null;
      setDropTarget(null);
      if (!rows) return;
      dropped.current = true;
      e.preventDefault();
      void transfer(e.ctrlKey || e.altKey ? 'copy' : 'move', rows, folder);
    },
  });

  const endDrag = () => {
    // A drag let go elsewhere takes its hint with it.
    if (dragging.current && !dropped.current) setNotice(null);
    dragging.current = null;
    setDropTarget(null);
  };

  return { transferMode, setTransferMode, transferBusy, transfer, startDrag, endDrag, dropHandlers, dropTarget };
}
