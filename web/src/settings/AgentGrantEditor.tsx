// The editor of one agent connection: its name, the mailboxes and folders it reaches, what it may do
// and how it may send.
import { useId, useState } from 'react';
import { backend } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ModalFrame } from '../app/common';
import {
  PERMISSION_NAMES,
  answerAs,
  foldersInScope,
  grantAccountName,
  grantFormOf,
  grantInputOf,
  grantInputValue,
  newGrantForm,
  readOnlyPermissions,
  type AgentGrant,
  type AgentGrantCreated,
  type AgentStatus,
  type GrantForm,
  type PermissionName,
} from './agent_access';

const PERMISSION_TEXTS: Record<PermissionName, [string, string]> = {
  read: [msg('Read and search mail'), msg('Read locally available messages and search results.')],
  drafts: [msg('Create and edit drafts'), msg('Prepare new messages, replies and forwards.')],
  send: [msg('Send messages'), msg('Use the sending policy below.')],
  organize: [msg('Organize mail'), msg('Change read status, flags and folders, or move mail to Trash.')],
  attachments: [msg('Read and add attachments'), msg('Exchange attachment contents with the connected agent.')],
  calendar: [msg('Access calendars'), msg('Read and manage events in the selected accounts.')],
  contacts: [msg('Access contacts'), msg('Read and manage contacts in the selected accounts.')],
  tasks: [msg('Access tasks'), msg('Read and manage tasks in the selected accounts.')],
};

export interface SavedGrant {
  grant: AgentGrant;
  /** The new connection's access key; only a creation answers one. */
  key: string | null;
}

/** Creates a connection (`grant` absent) or changes one; `onSaved` hears what the back end stored. */
export function AgentGrantEditor(props: { grant?: AgentGrant; status: AgentStatus; onSaved: (saved: SavedGrant) => void; onClose: () => void }) {
  const titleId = useId();
  const [form, setForm] = useState<GrantForm>(() => (props.grant ? grantFormOf(props.grant) : newGrantForm()));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { accounts, folders } = props.status;
  const change = (patch: Partial<GrantForm>) => setForm((f) => ({ ...f, ...patch }));
  const toggleIn = (list: string[], id: string, on: boolean) => (on ? [...new Set([...list, id])] : list.filter((x) => x !== id));

  const save = () => {
    if (busy) return;
    const checked = grantInputOf(form, folders);
    if ('error' in checked) {
      setError(t(checked.error));
      return;
    }
    setBusy(true);
    setError(null);
    const call = props.grant
      ? answerAs<AgentGrant>(backend.agentsUpdateGrant({ id: props.grant.id, input: grantInputValue(checked.input) })).then((grant): SavedGrant => ({
          grant,
          key: null,
        }))
      : answerAs<AgentGrantCreated>(backend.agentsCreateGrant({ input: grantInputValue(checked.input) })).then((created): SavedGrant => ({
          grant: created.grant,
          key: created.token,
        }));
    call.then(
      (saved) => {
        setBusy(false);
        props.onSaved(saved);
      },
      (e) => {
        setBusy(false);
        setError(failureText(e));
      },
    );
  };

  const scopeFolders = foldersInScope(form, folders);
  const accountName = (id: string) => grantAccountName(accounts, id);
  return (
    <ModalFrame labelledBy={titleId} onEscape={() => !busy && props.onClose()}>
      <form
        className="agent-editor"
        aria-busy={busy}
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <h2 id={titleId}>{props.grant ? t('Edit agent access') : t('Connect an AI agent')}</h2>
        <p className="hint">
          {t('A cloud agent may send the mail it reads to its AI provider. Passwords stay in Quillpost. Connections and access keys stay on this computer.')}
        </p>
        <label>
          {t('Connection name')}
          <input
            value={form.name}
            placeholder={t('For example, Claude Desktop')}
            maxLength={200}
            onChange={(e) => change({ name: e.target.value })}
            autoFocus
          />
        </label>
        <fieldset>
          <legend>{t('Mailboxes')}</legend>
          {accounts.length === 0 && <p>{t('No accounts are available. Add an account to Quillpost first.')}</p>}
          <label className="toggle">
            <input type="radio" name="agent-scope" checked={form.scope === 'all'} onChange={() => change({ scope: 'all' })} />
            {t('All mailboxes')}
          </label>
          <label className="toggle">
            <input type="radio" name="agent-scope" checked={form.scope === 'selected'} onChange={() => change({ scope: 'selected' })} />
            {t('Choose mailboxes')}
          </label>
          <p className="hint">
            {form.scope === 'all' ? t('All current and future accounts are included.') : t('Only the accounts you select are available to this agent.')}
          </p>
          {form.scope === 'selected' &&
            accounts.map((a) => (
              <label key={a.id} className="toggle nested">
                <input
                  type="checkbox"
                  checked={form.accountIds.includes(a.id)}
                  onChange={(e) => change({ accountIds: toggleIn(form.accountIds, a.id, e.target.checked) })}
                />
                {a.display_name && a.display_name !== a.email ? `${a.display_name} <${a.email}>` : a.email}
              </label>
            ))}
          <label className="toggle">
            <input type="checkbox" checked={form.limitFolders} onChange={(e) => change({ limitFolders: e.target.checked })} />
            {t('Limit mail access to selected folders')}
          </label>
          {!form.limitFolders && (
            <p className="hint">
              {form.scope === 'all'
                ? t('All current and future folders in all mailboxes.')
                : t('All folders in the selected accounts, including future folders.')}
            </p>
          )}
          {form.limitFolders && scopeFolders.length === 0 && <p className="hint">{t('Select an account to choose its folders.')}</p>}
          {form.limitFolders && scopeFolders.length > 0 && (
            <div
              className="agent-folders"
              role="group"
              aria-label={t('Selected folders: {0}', form.folderIds.filter((id) => scopeFolders.some((f) => f.id === id)).length)}
            >
              {scopeFolders.map((f) => (
                <label key={f.id} className="toggle nested">
                  <input
                    type="checkbox"
                    checked={form.folderIds.includes(f.id)}
                    onChange={(e) => change({ folderIds: toggleIn(form.folderIds, f.id, e.target.checked) })}
                  />
                  {`${accountName(f.account_id)} · ${f.full_path || f.name}`}
                </label>
              ))}
            </div>
          )}
        </fieldset>
        <fieldset>
          <legend>{t('What this agent can do')}</legend>
          <div className="dialog-buttons start">
            <button
              type="button"
              onClick={() => change({ permissions: Object.fromEntries(PERMISSION_NAMES.map((p) => [p, true])) as Record<PermissionName, boolean> })}
            >
              {t('Allow everything')}
            </button>
            <button type="button" onClick={() => change({ permissions: readOnlyPermissions() })}>
              {t('Read only')}
            </button>
          </div>
          <p className="hint">{t('Allow everything enables all eight permissions. Sending still follows the policy below.')}</p>
          {PERMISSION_NAMES.map((p) => (
            <label key={p} className="toggle">
              <input type="checkbox" checked={form.permissions[p]} onChange={(e) => change({ permissions: { ...form.permissions, [p]: e.target.checked } })} />
              {t(PERMISSION_TEXTS[p][0])}
              <small>{t(PERMISSION_TEXTS[p][1])}</small>
            </label>
          ))}
        </fieldset>
        <fieldset>
          <legend>{t('Sending policy')}</legend>
          <label className="toggle">
            <input type="radio" name="agent-send-mode" checked={form.mode === 'approval'} onChange={() => change({ mode: 'approval' })} />
            {t('Review before sending')}
          </label>
          <label className="toggle">
            <input type="radio" name="agent-send-mode" checked={form.mode === 'automatic'} onChange={() => change({ mode: 'automatic' })} />
            {t('Send automatically within limits')}
          </label>
          {form.mode === 'automatic' && <p className="hint">{t('Allow sending only to the email addresses listed below.')}</p>}
          <label>
            {t('Allowed recipient addresses')}
            <textarea value={form.recipients} rows={4} onChange={(e) => change({ recipients: e.target.value })} />
          </label>
          <p className="hint">{t('One complete email address per line. Domains and wildcards are not allowed.')}</p>
          <label>
            {t('Maximum messages per day')}
            <input type="number" min={1} max={1000} step={1} value={form.dailyLimit} onChange={(e) => change({ dailyLimit: e.target.value })} />
          </label>
        </fieldset>
        {props.grant && <p className="hint">{t("Access is saved on this computer only. Changing access cancels this agent's pending approvals.")}</p>}
        {error && (
          <p role="alert" className="error-text">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" disabled={busy} onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="submit" disabled={busy}>
            {props.grant ? t('Save agent access') : t('Create connection')}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}
