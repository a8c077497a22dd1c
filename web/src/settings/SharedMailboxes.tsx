// Shared mailboxes of the user's accounts: synchronization is turned on or off per owner, and the
// choice covers every shared folder of that owner in the account.
import { useCallback, useEffect, useState } from 'react';
import type { Account, Folder, FolderNode } from '../bindings';
import { backend, listen } from '../bridge';
import { failureText, t } from '../i18n';
import { ErrorBanner } from '../app/common';

export interface SharedMailbox {
  accountId: string;
  owner: string;
  /** One folder of the owner: the command applies to all of them. */
  folderId: string;
  enabled: boolean;
}

/** The shared mailboxes in a folder forest, one per account and owner, in the order found. */
export function sharedMailboxes(forest: FolderNode[]): SharedMailbox[] {
  const found = new Map<string, SharedMailbox>();
  const visit = (nodes: FolderNode[]) => {
    for (const node of nodes) {
      const f: Folder = node.folder;
      if (f.is_shared && f.owner) {
        const key = `${f.account_id}\u0000${f.owner}`;
        const known = found.get(key);
        if (!known) found.set(key, { accountId: f.account_id, owner: f.owner, folderId: f.id, enabled: f.is_subscribed });
        else if (f.is_subscribed) known.enabled = true;
      }
      visit(node.children ?? []);
    }
  };
  visit(forest);
  return [...found.values()];
}

export function SharedMailboxesSection(props: { accounts: Account[] }) {
  const [mailboxes, setMailboxes] = useState<SharedMailbox[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const load = useCallback(() => {
    let live = true;
    backend.foldersTree({ accountId: null }).then(
      (forest) => {
        if (!live) return;
        setMailboxes(sharedMailboxes(forest ?? []));
        setError(null);
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let stop = load();
    const off = listen('store:changed', (n) => {
      if (n.scope === 'folders' || (n.account_id === null && n.folder_id === null && n.ids === null)) {
        stop();
        stop = load();
      }
    });
    return () => {
      stop();
      off();
    };
  }, [load]);

  if (!mailboxes?.length && !error) return null;
  const accountName = (id: string) => {
    const a = props.accounts.find((x) => x.id === id);
    return a ? a.display_name || a.email : '';
  };
  return (
    <section aria-label={t('Shared mailboxes')} className="shared-mailboxes">
      <h2>{t('Shared mailboxes')}</h2>
      <ErrorBanner text={error} onRetry={() => void load()} />
      <ul>
        {(mailboxes ?? []).map((m) => (
          <li key={`${m.accountId}/${m.owner}`}>
            <label className="toggle">
              <input
                type="checkbox"
                checked={m.enabled}
                disabled={busy !== null}
                onChange={(e) => {
                  const enabled = e.target.checked;
                  setBusy(m.folderId);
                  setError(null);
                  backend
                    .foldersSetSharedSync({ id: m.folderId, enabled })
                    .then(
                      () => setMailboxes((list) => (list ?? []).map((x) => (x === m ? { ...x, enabled } : x))),
                      (err) => setError(failureText(err)),
                    )
                    .finally(() => setBusy(null));
                }}
              />
              {`${m.owner} · ${accountName(m.accountId)}`}
            </label>
          </li>
        ))}
      </ul>
    </section>
  );
}
