// The drive picker: choose a folder of the account's Corvane Drive to save messages into, or a file
// to attach to a draft (as a copy or as a share link).
import { useEffect, useRef, useState } from 'react';
import type { Account, DriveNode, DriveRecentFolder, DriveSpace, Job, MessageRow } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { ModalFrame } from '../app/common';
import { behaviourOf } from '../accounts/behaviour';

/** Most messages one save to the drive takes. */
export const DRIVE_SAVE_LIMIT = 50;

/** Whether the selection can be saved to the drive: 1 to 50 downloaded messages of one Corvane account. */
export function driveSavable(rows: readonly MessageRow[], accounts: readonly Account[]): Account | null {
  if (rows.length < 1 || rows.length > DRIVE_SAVE_LIMIT) return null;
  const account = accounts.find((a) => a.id === rows[0].account_id);
  if (!account || !behaviourOf(account).has_drive) return null;
  if (rows.some((r) => r.account_id !== account.id || !r.body_cached)) return null;
  return account;
}

/** Share links last 1 to 30 days. */
export function linkDays(text: string): number | null {
  if (!/^\d{1,2}$/.test(text.trim())) return null;
  const days = Number(text.trim());
  return days >= 1 && days <= 30 ? days : null;
}

interface Place {
  space: DriveSpace | null; // null: a recent folder, whose space is known only by name
  trail: { id: string; name: string }[];
}

export type DrivePick = { action: 'copy'; node: DriveNode } | { action: 'link'; node: DriveNode; days: number };

export function DrivePanel(
  props: { accountId: string; onCancel: () => void } & (
    { mode: 'save'; messageIds: string[]; onSaved: (job: Job, folder: string) => void } | { mode: 'pick'; busy: boolean; onPick: (pick: DrivePick) => void }
  ),
) {
  const { accountId } = props;
  const [spaces, setSpaces] = useState<DriveSpace[] | null>(null);
  const [recent, setRecent] = useState<DriveRecentFolder[]>([]);
  const [place, setPlace] = useState<Place | null>(null);
  const [nodes, setNodes] = useState<DriveNode[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [searched, setSearched] = useState<string | null>(null);
  const [chosen, setChosen] = useState<DriveNode | null>(null);
  const [days, setDays] = useState('7');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Only the newest listing request may fill the list.
  const request = useRef(0);

  useEffect(() => {
    let live = true;
    Promise.all([backend.driveSpaces({ account: accountId }), backend.driveRecentFolders({ account: accountId }).catch(() => [] as DriveRecentFolder[])]).then(
      ([s, r]) => {
        if (!live) return;
        setSpaces(s);
        setRecent(r);
        setLoading(false);
      },
      (e) => {
        if (!live) return;
        setSpaces([]);
        setError(failureText(e));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [accountId]);

  const list = async (target: Place, pageToken: string | null) => {
    const folder = target.trail[target.trail.length - 1].id;
    const mine = ++request.current;
    setLoading(true);
    setError(null);
    try {
      const page = await backend.driveChildren({ account: accountId, folder, pageToken });
      if (mine !== request.current) return;
      const [found, token] = page;
      setNodes((before) => (pageToken === null ? found : [...before, ...found]));
      setNext(token ?? null);
    } catch (e) {
      if (mine === request.current) setError(failureText(e));
    } finally {
      if (mine === request.current) setLoading(false);
    }
  };

  const go = (target: Place) => {
    setPlace(target);
    setSearched(null);
    setChosen(null);
    setNodes([]);
    setNext(null);
    void list(target, null);
  };

  const search = async () => {
    // The drive takes a non-blank query of at most 200 bytes, sent as typed.
    const q = query;
    if (!q.trim() || new TextEncoder().encode(q).length > 200) {
      setError(t('Enter a short Drive search'));
      return;
    }
    const mine = ++request.current;
    setLoading(true);
    setError(null);
    try {
      const found = await backend.driveSearch({ account: accountId, query: q });
      if (mine !== request.current) return;
      setSearched(q);
      setChosen(null);
      setNodes(found);
      setNext(null);
    } catch (e) {
      if (mine === request.current) setError(failureText(e));
    } finally {
      if (mine === request.current) setLoading(false);
    }
  };

  const open = (node: DriveNode) => {
    if (node.kind === 'folder') {
      const space = spaces?.find((s) => s.id === node.space_id) ?? place?.space ?? null;
      const trail = searched === null && place ? [...place.trail, { id: node.id, name: node.name }] : [{ id: node.id, name: node.name }];
      go({ space, trail });
    } else if (props.mode === 'pick') {
      setChosen(node);
    }
  };

  const up = () => {
    if (!place || place.trail.length < 2) return;
    go({ ...place, trail: place.trail.slice(0, -1) });
  };

  const destination = searched === null && place ? place.trail[place.trail.length - 1] : null;
  const readOnly = place?.space != null && place.space.permission !== 'write';

  const save = async () => {
    if (props.mode !== 'save' || !destination || readOnly || saving) return;
    setSaving(true);
    setError(null);
    try {
      const job = await backend.driveSaveMessages({ account: accountId, ids: props.messageIds, folder: destination.id });
      props.onSaved(job, destination.id);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setSaving(false);
    }
  };

  const pick = (action: 'copy' | 'link') => {
    if (props.mode !== 'pick' || !chosen || props.busy) return;
    if (action === 'copy') {
      props.onPick({ action, node: chosen });
      return;
    }
    const d = linkDays(days);
    if (d === null) {
      setError(t('Choose 1 to 30 days'));
      return;
    }
    props.onPick({ action, node: chosen, days: d });
  };

  const title = props.mode === 'save' ? t('Save to Drive') : t('From Drive');
  return (
    <ModalFrame labelledBy="drive-title" onEscape={props.onCancel}>
      <h2 id="drive-title">{title}</h2>
      <form
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <input
          type="search"
          aria-label={t('Search Drive')}
          placeholder={t('Search Drive files and folders')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </form>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="drive-places">
        <section aria-labelledby="drive-spaces">
          <h3 id="drive-spaces">{t('Spaces')}</h3>
          {spaces?.map((s) => (
            <button
              key={s.id}
              type="button"
              aria-pressed={place?.space?.id === s.id && place.trail.length === 1 && searched === null}
              onClick={() => go({ space: s, trail: [{ id: s.root_node_id, name: s.name }] })}
            >
              {s.name}
            </button>
          ))}
        </section>
        {props.mode === 'save' && recent.length > 0 && (
          <section aria-labelledby="drive-recent">
            <h3 id="drive-recent">{t('Recent folders')}</h3>
            {recent.map((r) => (
              <button
                key={r.folder_id}
                type="button"
                onClick={() =>
                  go({ space: spaces?.find((s) => s.id === r.space_id) ?? null, trail: [{ id: r.folder_id, name: [r.space_name, ...r.path].join(' / ') }] })
                }
              >
                {[r.space_name, ...r.path].join(' / ')}
              </button>
            ))}
          </section>
        )}
      </div>
      {(place || searched !== null) && (
        <section aria-labelledby="drive-location">
          <h3 id="drive-location">{searched !== null ? t('Search Drive') : t('Drive location')}</h3>
          {searched === null && place && (
            <p className="drive-trail">
              {place.trail.map((p) => p.name).join(' / ')}{' '}
              {place.trail.length > 1 && (
                <button type="button" onClick={up}>
                  {t('Parent folder')}
                </button>
              )}
            </p>
          )}
          <ul role="listbox" aria-label={t('Drive files and folders')} className="drive-nodes">
            {nodes.map((n) => (
              <li
                key={n.id}
                role="option"
                tabIndex={0}
                aria-selected={chosen?.id === n.id}
                aria-disabled={props.mode === 'save' && n.kind !== 'folder' ? true : undefined}
                className={n.kind === 'folder' ? 'drive-folder' : 'drive-file'}
                onClick={() => open(n)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    open(n);
                  }
                }}
              >
                {n.name}
              </li>
            ))}
          </ul>
          {!loading && nodes.length === 0 && !error && <p role="status">{t('This folder is empty.')}</p>}
          {next !== null && place && (
            <button type="button" disabled={loading} onClick={() => void list(place, next)}>
              {t('Load more')}
            </button>
          )}
        </section>
      )}
      {loading && <p role="status">{t('Loading Drive…')}</p>}
      {props.mode === 'save' && readOnly && <p role="status">{t('This Drive folder is read only')}</p>}
      <div className="dialog-buttons">
        {props.mode === 'pick' && (
          <label>
            {t('Link days')}
            <input type="number" min={1} max={30} value={days} onChange={(e) => setDays(e.target.value)} />
          </label>
        )}
        <button type="button" onClick={props.onCancel}>
          {t('Cancel')}
        </button>
        {props.mode === 'save' ? (
          <button type="button" disabled={!destination || readOnly || saving} onClick={() => void save()}>
            {saving ? t('Saving to Drive…') : t('Save to Drive')}
          </button>
        ) : (
          <>
            <button type="button" disabled={!chosen || props.busy} onClick={() => pick('copy')}>
              {t('Attach a copy')}
            </button>
            <button type="button" disabled={!chosen || props.busy} onClick={() => pick('link')}>
              {t('Insert link')}
            </button>
          </>
        )}
      </div>
    </ModalFrame>
  );
}
