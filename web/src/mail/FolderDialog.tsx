// Folder actions that need a question first: create, rename, empty and delete.
import { useRef, useState } from 'react';
import type { Account, Folder } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { ModalBackdrop, useModalFocus } from '../app/common';
import { behaviourOf } from '../accounts/behaviour';

export type FolderDialogRequest =
  /** A new folder below `folder`, or at the root of `account` when there is no folder. */
  | { kind: 'create'; folder: Folder | null; account: Account | null }
  | { kind: 'rename'; folder: Folder; account: Account | null }
  | { kind: 'empty' | 'delete'; folder: Folder; account: Account | null; permanent: boolean };

function title(r: FolderDialogRequest): string {
  switch (r.kind) {
    case 'create':
      return t('New folder');
    case 'rename':
      return t('Rename folder');
    case 'empty':
      return r.permanent
        ? t('Permanently delete {0} in “{1}”? This cannot be undone.', t('all messages and subfolders'), r.folder.name)
        : t('Move the messages in “{0}” to Deleted Items?', r.folder.name);
    default:
      return r.permanent ? t('Permanently delete folder?') : t('Delete folder');
  }
}

/** What the dialog's button says while its action is sent. */
function busyLabel(r: FolderDialogRequest): string {
  if (r.kind === 'create') return t('Creating…');
  if (r.kind === 'rename') return t('Working…');
  return r.permanent ? t('Deleting…') : t('Moving…');
}

export function FolderDialog(props: { request: FolderDialogRequest; onClose: () => void; onDone: (notice: string | null) => void }) {
  const modal = useRef<HTMLDivElement>(null);
  useModalFocus(modal);
  const r = props.request;
  const [name, setName] = useState(r.kind === 'rename' ? r.folder.name : '');
  const accountId = r.folder?.account_id ?? r.account?.id ?? null;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const naming = r.kind === 'create' || r.kind === 'rename';

  const run = async () => {
    if (busy) return;
    const trimmed = name.trim();
    if (naming && !trimmed) return;
    setBusy(true);
    setError(null);
    try {
      if (r.kind === 'create') {
        if (accountId === null) return;
        await backend.foldersCreate({ accountId, parentId: r.folder?.id ?? null, name: trimmed });
      } else if (r.kind === 'rename') {
        await backend.foldersRename({ id: r.folder.id, name: trimmed });
      } else if (r.kind === 'empty') {
        await backend.foldersEmpty({ id: r.folder.id, permanent: r.permanent });
      } else if (r.kind === 'delete') {
        await backend.foldersDelete({ id: r.folder.id, permanent: r.permanent });
      }
      props.onDone(t('Folder action queued. Synchronization applies server changes.'));
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const body =
    r.kind === 'create'
      ? t('After creating the folder, drag messages onto it in the folder list.')
      : r.kind === 'delete' && !r.permanent && behaviourOf(r.account)?.labels_as_folders === true
        ? // A folder that is a label: deleting it leaves the messages where their other labels put them.
          t('Delete this Gmail label? Messages keep their other labels and remain in Gmail. Only the label is removed.')
        : r.kind === 'delete' && behaviourOf(r.account)?.mail_kept_locally === true
          ? // Mail kept on this device goes to no Deleted Items: such a folder is removed only when it holds nothing.
            t('Only an empty folder without subfolders can be deleted.')
          : r.kind === 'delete'
            ? r.permanent
              ? t(
                  'This permanently deletes the folder, all messages and all subfolders, including items not downloaded to this computer. This cannot be undone.',
                )
              : t(
                  'Move this folder, all its messages and all subfolders to Deleted Items? This includes items not downloaded to this computer. You can find the folder in Deleted Items after synchronization.',
                )
            : r.kind === 'empty' && !r.permanent
              ? // Emptying to Deleted Items removes the folder's known messages one batch at a time.
                t(
                  'Applies to all locally synchronized messages in this folder, not subfolders. Older server-only mail outside your history setting is not included.',
                )
              : null;
  // What the account's server does on its own side, in the words its kind gives: emptying the account's own
  // trash permanently is one request to the server (a shared trash goes by batches), and a folder moved to
  // the trash may be refused by the server's checks.
  const kindNotes = behaviourOf(r.account);
  const note =
    r.kind === 'empty' && r.permanent && !r.folder.is_shared
      ? kindNotes?.trash_emptying_note
      : r.kind === 'delete' && !r.permanent
        ? kindNotes?.folder_to_trash_note
        : undefined;

  return (
    <ModalBackdrop onEscape={props.onClose}>
      <div ref={modal} role={naming ? 'dialog' : 'alertdialog'} aria-modal="true" aria-labelledby="folder-dialog-title" className="dialog">
        <h2 id="folder-dialog-title">{title(r)}</h2>
        <form
          aria-busy={busy}
          onSubmit={(e) => {
            e.preventDefault();
            void run();
          }}
        >
          {r.kind === 'create' && r.account && <p className="hint">{`${t('Create inside')} ${r.folder ? r.folder.name : t('Account root')}`}</p>}
          {naming && (
            <label>
              {t('Folder name')}
              <input autoFocus value={name} disabled={busy} onChange={(e) => setName(e.target.value)} />
            </label>
          )}
          {body && <p>{body}</p>}
          {note && <p>{t(note)}</p>}
          {error && (
            <p role="alert" className="error-text">
              {error}
            </p>
          )}
          <div className="dialog-buttons">
            <button type="button" onClick={props.onClose}>
              {t('Cancel')}
            </button>
            <button type="submit" autoFocus={!naming} disabled={busy || (naming && !name.trim())}>
              {busy
                ? busyLabel(r)
                : r.kind === 'create'
                  ? t('Create folder')
                  : r.kind === 'rename'
                    ? t('Rename')
                    : r.kind === 'empty'
                      ? t('Empty folder')
                      : t('Delete folder')}
            </button>
          </div>
        </form>
      </div>
    </ModalBackdrop>
  );
}
