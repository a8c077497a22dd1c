// The destination chooser of Move and Copy: folders of every account, filterable.
import { useMemo, useRef, useState } from 'react';
import type { Account, Folder, MessageRow } from '../bindings';
import { t } from '../i18n';
import { ModalBackdrop, useModalFocus } from '../app/common';
import { canReceive, type TransferMode } from './actions';
import { accountName } from '../accounts/account_name';

export interface Destination {
  folder: Folder;
  account: Account;
  /** How many of the selected messages are already in this folder. */
  here: number;
  allowed: boolean;
}

/** The folders offered for a selection, in account order, filtered by name or path. */
export function destinations(
  rows: readonly MessageRow[],
  source: Account,
  folders: readonly Folder[],
  accounts: readonly Account[],
  mode: TransferMode,
  filter: string,
): Destination[] {
  const q = filter.trim().toLocaleLowerCase();
  const list: Destination[] = [];
  for (const account of accounts) {
    for (const folder of folders) {
      if (folder.account_id !== account.id || folder.is_virtual) continue;
      const name = `${folder.name} ${folder.full_path} ${account.display_name}`.toLocaleLowerCase();
      if (q && !name.includes(q)) continue;
      list.push({
        folder,
        account,
        here: rows.filter((r) => r.folder_id === folder.id).length,
        allowed: canReceive(folder, rows, source, accounts, mode),
      });
    }
  }
  return list;
}

export function MoveDialog(props: {
  mode: TransferMode;
  rows: readonly MessageRow[];
  source: Account;
  folders: readonly Folder[];
  accounts: readonly Account[];
  busy: boolean;
  onChoose: (folder: Folder) => void;
  onCancel: () => void;
}) {
  const modal = useRef<HTMLDivElement>(null);
  useModalFocus(modal);
  const [filter, setFilter] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const list = useMemo(
    () => destinations(props.rows, props.source, props.folders, props.accounts, props.mode, filter),
    [props.rows, props.source, props.folders, props.accounts, props.mode, filter],
  );
  const picked = list.find((d) => d.folder.id === chosen && d.allowed);
  const title = props.mode === 'move' ? t('Move selected messages to a folder') : t('Copy selected messages to a folder');
  const confirm = () => {
    if (picked && !props.busy) props.onChoose(picked.folder);
  };
  return (
    <ModalBackdrop onEscape={props.onCancel}>
      <div ref={modal} role="dialog" aria-modal="true" aria-labelledby="move-title" className="dialog move-dialog">
        <h2 id="move-title">{title}</h2>
        <p className="hint">
          {`${props.rows.length} ${t('selected. Choose a destination folder.')}`}
          {props.mode === 'copy' && ` ${t('The original messages stay in their current folders.')}`}
        </p>
        <input
          type="search"
          autoFocus
          aria-label={t('Find a folder')}
          placeholder={t('Find a folder')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          role="combobox"
          aria-expanded="true"
          aria-controls="destination-list"
          aria-activedescendant={picked ? `destination-${picked.folder.id}` : undefined}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              const allowed = list.filter((d) => d.allowed);
              if (!allowed.length) return;
              const at = allowed.findIndex((d) => d.folder.id === chosen);
              const next =
                at < 0 ? (e.key === 'ArrowDown' ? 0 : allowed.length - 1) : (at + (e.key === 'ArrowDown' ? 1 : -1) + allowed.length) % allowed.length;
              setChosen(allowed[next].folder.id);
            } else if (e.key === 'Enter') {
              e.preventDefault();
              const only = list.filter((d) => d.allowed);
              if (only.length === 1) props.onChoose(only[0].folder);
              else confirm();
            }
          }}
        />
        {list.length === 0 ? (
          <p role="status">{t('No matching destination folders.')}</p>
        ) : (
          <ul id="destination-list" role="listbox" aria-label={t('Destination folder')} className="destination-list">
            {list.map((d) => (
              <li
                key={d.folder.id}
                id={`destination-${d.folder.id}`}
                role="option"
                tabIndex={-1}
                aria-selected={d.folder.id === chosen}
                aria-disabled={d.allowed ? undefined : true}
                className={d.allowed ? undefined : 'unavailable'}
                title={d.allowed ? undefined : t('Unavailable folder')}
                onClick={() => d.allowed && setChosen(d.folder.id)}
                onDoubleClick={() => d.allowed && props.onChoose(d.folder)}
                onKeyDown={(e) => {
                  if ((e.key === 'Enter' || e.key === ' ') && d.allowed) {
                    e.preventDefault();
                    setChosen(d.folder.id);
                  }
                }}
              >
                <span className="folder-name">{d.folder.name}</span>
                <span className="folder-account">{accountName(d.account)}</span>
                {d.here > 0 && <span className="folder-here">{t('{0} here', d.here)}</span>}
              </li>
            ))}
          </ul>
        )}
        {props.busy && <p role="status">{t('Queuing…')}</p>}
        <div className="dialog-buttons">
          <button type="button" onClick={props.onCancel}>
            {t('Cancel')}
          </button>
          <button
            type="button"
            disabled={!picked || props.busy}
            title={picked && props.mode === 'move' ? t('Move to {0}', picked.folder.name) : undefined}
            onClick={confirm}
          >
            {props.mode === 'move' ? t('Move') : t('Copy')}
          </button>
        </div>
      </div>
    </ModalBackdrop>
  );
}
