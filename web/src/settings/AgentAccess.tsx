// The settings window's "AI agents" section: connections of outside agents, their send approvals and
// the recent activity.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { backend } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { ConfirmDialog, ErrorBanner, Notice } from '../app/common';
import { formatDate, formatTime } from '../format';
import {
  agentAccountsOf,
  agentFoldersOf,
  answerAs,
  grantAccountName,
  isJournalDamage,
  PERMISSION_NAMES,
  type AgentConnection,
  type AgentGrant,
  type AgentStatus,
} from './agent_access';
import { AgentApprovals } from './AgentApprovals';
import { AgentConnectionDialog, type ConnectionView } from './AgentConnection';
import { AgentGrantEditor } from './AgentGrantEditor';
import './agent-settings.css';

/** The agent status is read again this often while the section is visible. */
export const AGENT_STATUS_INTERVAL_MS = 5000;

const TABS = [
  { id: 'connections', label: msg('Connections') },
  { id: 'approvals', label: msg('Send approvals') },
  { id: 'activity', label: msg('Activity') },
] as const;
type TabId = (typeof TABS)[number]['id'];

/**
 * Reads "agents_status" at once, when the window gains focus or becomes visible, and every 5 s while
 * it is visible, with the accounts and folders a grant may name; an answer overtaken by a newer request
 * is dropped. Accounts or folders that cannot be read leave the grant editor with fewer choices, never
 * without the status. A status refused because the journal cannot be read marks the journal damaged.
 */
function useAgentStatus() {
  const [status, setStatus] = useState<AgentStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [damaged, setDamaged] = useState(false);
  const seq = useRef(0);
  const refresh = useCallback(() => {
    const mine = ++seq.current;
    const accounts = backend.accountsList().then(agentAccountsOf, () => null);
    const folders = backend.foldersTree({ accountId: null }).then(agentFoldersOf, () => null);
    Promise.all([answerAs<AgentStatus>(backend.agentsStatus()), accounts, folders]).then(
      ([read, accountList, folderList]) => {
        if (mine !== seq.current) return;
        setStatus({ ...read, accounts: accountList ?? read.accounts, folders: folderList ?? read.folders });
        setError(null);
        setDamaged(false);
      },
      (e) => {
        if (mine !== seq.current) return;
        const journal = isJournalDamage(e);
        setDamaged(journal);
        setError(journal ? null : failureText(e));
      },
    );
  }, []);
  useEffect(() => {
    refresh();
    const onFocus = () => refresh();
    const onVisible = () => {
      if (!document.hidden) refresh();
    };
    const timer = setInterval(() => {
      if (!document.hidden) refresh();
    }, AGENT_STATUS_INTERVAL_MS);
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      // Answers still on their way belong to a section that is gone.
      seq.current += 1;
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [refresh]);
  return { status, error, damaged, refresh };
}

function permissionSummary(grant: AgentGrant): string {
  const granted = PERMISSION_NAMES.filter((p) => grant.permissions?.[p]);
  if (granted.length === 0) return t('No permissions');
  if (granted.length === 1 && granted[0] === 'read') return t('Read only');
  if (granted.length === PERMISSION_NAMES.length) return t('Allow everything');
  return granted.map((p) => t(PERMISSION_LABELS[p])).join(', ');
}

const PERMISSION_LABELS: Record<(typeof PERMISSION_NAMES)[number], string> = {
  read: msg('Read and search mail'),
  drafts: msg('Create drafts'),
  send: msg('Send messages'),
  organize: msg('Organize mail'),
  attachments: msg('Read and add attachments'),
  calendar: msg('Access calendars'),
  contacts: msg('Access contacts'),
  tasks: msg('Access tasks'),
};

function when(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : `${formatDate(d)} ${formatTime(d)}`;
}

export function AgentAccessSection() {
  const { status, error, damaged, refresh } = useAgentStatus();
  const [tab, setTab] = useState<TabId>('connections');
  const [editing, setEditing] = useState<{ grant?: AgentGrant } | null>(null);
  const [connection, setConnection] = useState<ConnectionView | null>(null);
  const [disconnecting, setDisconnecting] = useState<AgentGrant | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const tabsId = useId();

  const showConnection = (grant: AgentGrant) => {
    if (busy) return;
    setBusy(true);
    setActionError(null);
    answerAs<AgentConnection>(backend.agentsConnection({ id: grant.id }))
      .then(
        (r) => setConnection(r.retrievable && r.token !== null ? { grant: r.grant, key: r.token } : { grant: r.grant, key: null }),
        (e) => setActionError(failureText(e)),
      )
      .finally(() => setBusy(false));
  };

  const disconnect = (grant: AgentGrant) => {
    setDisconnecting(null);
    setBusy(true);
    setActionError(null);
    backend
      .agentsRevokeGrant({ id: grant.id })
      .then(
        () => {
          setNotice(t('Agent disconnected.'));
          refresh();
        },
        (e) => setActionError(failureText(e)),
      )
      .finally(() => setBusy(false));
  };

  // A journal that cannot be read is moved aside and an empty one started: the grants are gone with it.
  const repair = () => {
    if (busy) return;
    setBusy(true);
    setActionError(null);
    backend
      .agentsRepairJournal()
      .then(
        () => {
          setNotice(t('Agent journal repaired. Connect your agents again.'));
          refresh();
        },
        (e) => setActionError(failureText(e)),
      )
      .finally(() => setBusy(false));
  };

  const repairOffer = damaged && (
    <div role="alert" className="agent-journal-damaged">
      <p>{t('The agent journal could not be read. Repairing it starts an empty one: every agent connection must be created again.')}</p>
      <button type="button" disabled={busy} onClick={repair}>
        {t('Repair agent journal')}
      </button>
    </div>
  );

  if (!status || damaged) {
    return (
      <section aria-label={t('AI agent access')}>
        <ErrorBanner text={actionError} onDismiss={() => setActionError(null)} />
        {repairOffer ||
          (error ? (
            <ErrorBanner text={error}>
              <button type="button" onClick={refresh}>
                {t('Reload agent access')}
              </button>
            </ErrorBanner>
          ) : (
            <p role="status">{t('Loading agent access…')}</p>
          ))}
      </section>
    );
  }

  const grants = status.grants.filter((g) => !g.revoked);
  const accountName = (id: string) => grantAccountName(status.accounts, id);
  const approvalsLabel = status.approvals.length ? t('Send approvals ({0})', status.approvals.length) : t('Send approvals');
  return (
    <section aria-label={t('AI agent access')} className="agent-access">
      <p>{t('Connect Codex, Claude Desktop or another MCP agent to the accounts you choose.')}</p>
      <p role="status" className="agent-runtime">
        {status.running
          ? t('Available while Quillpost is running')
          : [status.error ? translateBackendMessage(status.error) : '', t('Agent connection is unavailable')].filter(Boolean).join(' ')}
      </p>
      <ErrorBanner text={error} onRetry={refresh} />
      <ErrorBanner text={actionError} onDismiss={() => setActionError(null)} />
      <Notice text={notice} />
      <div role="tablist" aria-label={t('Agent settings sections')} className="agent-tabs">
        {TABS.map((x) => (
          <button
            key={x.id}
            type="button"
            role="tab"
            id={`${tabsId}-${x.id}`}
            aria-selected={tab === x.id}
            aria-controls={`${tabsId}-${x.id}-panel`}
            tabIndex={tab === x.id ? 0 : -1}
            onClick={() => setTab(x.id)}
            onKeyDown={(e) => {
              if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
              e.preventDefault();
              const i = TABS.findIndex((y) => y.id === x.id);
              const next = TABS[(i + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length];
              setTab(next.id);
              document.getElementById(`${tabsId}-${next.id}`)?.focus();
            }}
          >
            {x.id === 'approvals' ? approvalsLabel : t(x.label)}
          </button>
        ))}
        <button type="button" className="agent-refresh" onClick={refresh}>
          {t('Refresh agent access')}
        </button>
      </div>
      <div role="tabpanel" id={`${tabsId}-${tab}-panel`} aria-labelledby={`${tabsId}-${tab}`}>
        {tab === 'connections' && (
          <>
            <p className="hint">
              {t('Create a separate connection for each agent and choose what it can do. New connections include all mailboxes with read-only access.')}
            </p>
            <button type="button" onClick={() => setEditing({})}>
              {t('Connect agent')}
            </button>
            <h3>{t('Connected agents')}</h3>
            {grants.length === 0 ? (
              <p>{t('No agents are connected.')}</p>
            ) : (
              <ul className="agent-grants">
                {grants.map((g) => (
                  <li key={g.id}>
                    <strong>{g.name}</strong>
                    <span>{g.account_scope === 'all' ? t('All mailboxes') : g.account_ids.map(accountName).join(', ')}</span>
                    {g.folder_ids.length > 0 && <span>{t('Selected folders: {0}', g.folder_ids.length)}</span>}
                    <span>{permissionSummary(g)}</span>
                    {g.permissions?.send && (
                      <span>{g.send_policy?.mode === 'automatic' ? t('Send automatically within limits') : t('Sending requires your approval')}</span>
                    )}
                    <div className="dialog-buttons start">
                      <button type="button" disabled={busy} aria-label={t('Show connection for {0}', g.name)} onClick={() => showConnection(g)}>
                        {t('Show connection')}
                      </button>
                      <button type="button" disabled={busy} aria-label={t('Edit {0}', g.name)} onClick={() => setEditing({ grant: g })}>
                        {t('Edit access')}
                      </button>
                      <button type="button" disabled={busy} aria-label={t('Disconnect {0}', g.name)} onClick={() => setDisconnecting(g)}>
                        {t('Disconnect')}
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        {tab === 'approvals' && (
          <AgentApprovals
            approvals={status.approvals}
            onReviewed={(text) => {
              setNotice(text);
              refresh();
            }}
          />
        )}
        {tab === 'activity' && (
          <>
            <h3>{t('Recent agent activity')}</h3>
            <p className="hint">{t('Local activity records contain action names and outcomes, not message bodies or access keys.')}</p>
            {status.audit.length === 0 ? (
              <p>{t('No agent activity yet.')}</p>
            ) : (
              <table className="agent-activity">
                <tbody>
                  {status.audit.map((entry) => (
                    <tr key={entry.id}>
                      <td>{when(entry.time)}</td>
                      <td>{entry.agent_name}</td>
                      <td>{entry.tool}</td>
                      <td>{entry.status}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </>
        )}
      </div>
      {editing && (
        <AgentGrantEditor
          grant={editing.grant}
          status={status}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            setEditing(null);
            setNotice(t('Agent access saved.'));
            refresh();
            if (saved.key !== null) setConnection({ grant: saved.grant, key: saved.key });
            else showConnection(saved.grant);
          }}
        />
      )}
      {connection && <AgentConnectionDialog view={connection} snippet={status.connection} onReplaced={setConnection} onClose={() => setConnection(null)} />}
      {disconnecting && (
        <ConfirmDialog
          title={t('Disconnect {0}?', disconnecting.name)}
          body={t('Its access key stops working and pending approvals are cancelled. Existing mail and drafts stay in Quillpost.')}
          confirmLabel={t('Disconnect agent')}
          cancelLabel={t('Keep connected')}
          onCancel={() => setDisconnecting(null)}
          onConfirm={() => disconnect(disconnecting)}
        />
      )}
    </section>
  );
}
