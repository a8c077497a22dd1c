// The folder pane: the unified folders and each account's folder tree with its status line, the
// activity list of background jobs, and the buttons that create a folder or add an account.
import { useMemo, type ReactNode } from 'react';
import type { Account, Folder, Job, SyncStatus, SyncStatusEvent, UnifiedFolderCounts } from '../bindings';
import { t, translateBackendMessage } from '../i18n';
import { Activity, type JobControl } from './Activity';
import { FolderIcon, Icon } from '../ui/icons';
import { folderDepths, folderDisplayName } from './folder_names';
import { accountStatus, moveTreeFocus, takesEmlFiles, useOnline, UNIFIED, type FolderChoice } from './mail_view';
import { UNCONFIRMED_DELIVERY } from './use_mailbox';
import { accountName } from '../accounts/account_name';
import { behaviourOf } from '../accounts/behaviour';

/** What a folder of the tree does with rows dragged over and dropped on it. */
export interface FolderDropHandlers {
  onDragOver: (e: React.DragEvent<HTMLElement>) => void;
  onDragLeave: () => void;
  onDrop: (e: React.DragEvent<HTMLElement>) => void;
}

export function FolderPane(props: {
  width: number;
  /** The active profile's name; null shows every account. */
  profileName: string | null;
  shownAccounts: readonly Account[];
  accounts: readonly Account[];
  folders: readonly Folder[];
  /** The unified folders' counts ("messages.folder_counts"); none before the first answer. */
  counts: Partial<UnifiedFolderCounts>;
  syncStates: ReadonlyMap<string, SyncStatusEvent & Partial<Pick<SyncStatus, 'warnings'>>>;
  /** Accounts with a send whose delivery is not confirmed (see useMailbox). */
  unconfirmed?: ReadonlySet<string>;
  onDismissUnconfirmed?: (accountId: string) => void;
  jobs: readonly Job[];
  choice: FolderChoice;
  /** The folder rows are being dragged over. */
  dropTarget: string | null;
  /** Where "Create folder" creates one; null disables it. */
  createRoot: Account | null;
  onPick: (choice: FolderChoice) => void;
  onFolderMenu: (folder: Folder, x: number, y: number) => void;
  dropHandlers: (folder: Folder) => FolderDropHandlers;
  onCreateFolder: (account: Account) => void;
  onAddAccount: () => void;
  onOpenAccount: (id: string) => void;
  onReconnect: (id: string) => void;
  onSignIn: (account: Account) => void;
  onJobControl: (command: JobControl, id: string) => void;
}) {
  const { choice, syncStates, profileName } = props;
  const online = useOnline();
  const status = (a: Account) => accountStatus(a, syncStates.get(a.id), online);
  const depths = useMemo(() => folderDepths(props.folders), [props.folders]);
  const folderItem = (
    key: string,
    label: string,
    selected: boolean,
    onSelect: () => void,
    badge?: number,
    depth = 1,
    folder?: Folder,
    role: Folder['role'] = folder?.role ?? null,
  ): ReactNode => (
    <li
      key={key}
      id={folder ? `folder-${folder.id}` : `folder-${key}`}
      role="treeitem"
      aria-level={depth}
      aria-selected={selected}
      tabIndex={selected ? 0 : -1}
      className={`folder${selected ? ' selected' : ''}${folder && props.dropTarget === folder.id ? ' drop-target' : ''}`}
      onClick={onSelect}
      onContextMenu={
        folder
          ? (e) => {
              e.preventDefault();
              props.onFolderMenu(folder, e.clientX, e.clientY);
            }
          : undefined
      }
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect();
        } else if (folder && (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10'))) {
          e.preventDefault();
          const box = e.currentTarget.getBoundingClientRect();
          props.onFolderMenu(folder, box.left + 16, box.bottom);
        }
      }}
      {...(folder ? props.dropHandlers(folder) : {})}
      style={depth > 2 ? ({ '--indent': `${(depth - 2) * 16}px` } as React.CSSProperties) : undefined}
    >
      <FolderIcon role={role} />
      <span className="folder-name">{label}</span>
      {folder && takesEmlFiles(folder, props.accounts) && <span className="visually-hidden">{t('; drop .eml files here to import')}</span>}
      {badge ? (
        <span className="badge" aria-label={`${badge} ${t('unread messages')}`}>
          {badge}
        </span>
      ) : null}
    </li>
  );
  const allAccounts = profileName ? t('All Accounts in {0}', profileName) : t('All Accounts');
  const createRoot = props.createRoot;

  return (
    <section className="folder-pane" style={{ width: props.width }} aria-label={t('Folders')}>
      <div className="folder-pane-header">
        <h2>{profileName ?? t('Folders')}</h2>
        <button
          type="button"
          aria-label={t('Create folder')}
          title={t('Create folder')}
          disabled={!createRoot}
          onClick={() => createRoot && props.onCreateFolder(createRoot)}
        >
          <Icon name="newFolder" />
        </button>
        <button type="button" aria-label={t('Add account')} title={t('Add account')} onClick={props.onAddAccount}>
          <Icon name="addAccount" />
        </button>
      </div>
      {props.shownAccounts.length === 0 ? (
        <p className="tree-hint">
          {profileName && props.accounts.length > 0 ? t('No accounts selected. Add accounts in profile settings.') : t('Add an account to get started.')}
        </p>
      ) : props.shownAccounts.every((a) => !behaviourOf(a).syncs_with_server) ? (
        <p className="tree-hint">{t('Local Folders is available offline. Add an account to synchronize mail.')}</p>
      ) : null}
      {/* One tree for the unified folders and one per account: an account's status line and its buttons
          sit between the trees, since a tree holds nothing but its folders. The arrow keys move across
          all of them as through one list. */}
      <div
        className="folder-trees"
        title={t('Drag mail to a folder. Hold Ctrl or Option to copy. Import .eml files into Local Folders.')}
        onKeyDown={moveTreeFocus}
      >
        <ul role="tree" aria-label={t('Folders')}>
          <li role="none" className="group">
            <span className="group-label">{allAccounts}</span>
            <ul role="group" aria-label={allAccounts}>
              {UNIFIED.map((u) =>
                folderItem(
                  u.id,
                  t(u.label),
                  'unified' in choice && choice.unified === u.id,
                  () => props.onPick({ unified: u.id }),
                  u.count ? props.counts[u.count] : undefined,
                  2,
                  undefined,
                  u.role,
                ),
              )}
            </ul>
          </li>
        </ul>
        {props.shownAccounts.map((a) => (
          <div className="group" key={a.id}>
            <span className="group-label">{accountName(a)}</span>
            <button
              type="button"
              className="account-status link-button"
              title={t('Show synchronization details')}
              aria-label={t('Open sync status: {0}', `${accountName(a)}, ${status(a).line}`)}
              onClick={() => props.onOpenAccount(a.id)}
            >
              {status(a).line}
            </button>
            {status(a).detail && status(a).detail !== UNCONFIRMED_DELIVERY && (
              // What failed, not only that something did.
              <p className="account-detail">{translateBackendMessage(status(a).detail!)}</p>
            )}
            {(syncStates.get(a.id)?.warnings ?? []).map((w) => (
              // What part of the account did not come in while the rest did; the account stays usable.
              <p className="account-detail account-sync-warning" key={w}>
                {translateBackendMessage(w)}
              </p>
            ))}
            {props.unconfirmed?.has(a.id) && (
              <div role="alert" className="account-warning">
                <p>{translateBackendMessage(UNCONFIRMED_DELIVERY)}</p>
                <button type="button" aria-label={`${t('Dismiss')} · ${accountName(a)}`} onClick={() => props.onDismissUnconfirmed?.(a.id)}>
                  {t('Dismiss')}
                </button>
              </div>
            )}
            {status(a).retry && (
              <button type="button" title={`${t('Retry synchronization for')} ${accountName(a)}`} onClick={() => props.onReconnect(a.id)}>
                {t('Retry')}
              </button>
            )}
            {behaviourOf(a).syncs_with_server &&
              (syncStates.get(a.id)?.state === 'auth_required' || (!syncStates.get(a.id) && a.status === 'AuthRequired')) && (
                <button type="button" aria-label={`${t('Sign in')} · ${accountName(a)}`} onClick={() => props.onSignIn(a)}>
                  {t('Sign in')}
                </button>
              )}
            <ul role="tree" aria-label={accountName(a)}>
              <li role="none">
                <ul role="group" aria-label={accountName(a)}>
                  {props.folders
                    .filter((f) => f.account_id === a.id)
                    .map((f) =>
                      folderItem(
                        f.id,
                        folderDisplayName(f),
                        'folder' in choice && choice.folder === f.id,
                        () => props.onPick({ folder: f.id }),
                        f.counts.unread || undefined,
                        depths.get(f.id) ?? 2,
                        f,
                      ),
                    )}
                </ul>
              </li>
            </ul>
          </div>
        ))}
      </div>
      <Activity jobs={props.jobs} folders={props.folders} accounts={props.accounts} onControl={props.onJobControl} />
      <p className="stored-here">
        <Icon name="stored" />
        {t('Stored on this computer')}
      </p>
    </section>
  );
}
