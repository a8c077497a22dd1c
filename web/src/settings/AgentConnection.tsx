// The connection configuration of one agent: the text to paste into the chosen AI client. The
// access key lives only in this dialog's state and goes when the dialog closes.
import { useId, useState } from 'react';
import { backend } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ModalFrame } from '../app/common';
import {
  AGENT_CLIENTS,
  answerAs,
  configurationText,
  type AgentClient,
  type AgentConnectionSnippet,
  type AgentGrant,
  type AgentTokenRotated,
} from './agent_access';

/** What "Show connection" found: the key, or that the grant's key cannot be shown again. */
export type ConnectionView = { grant: AgentGrant; key: string } | { grant: AgentGrant; key: null };

const CLIENT_HELP: Record<AgentClient, string> = {
  'Claude Desktop': msg("Merge this entry into Claude Desktop's MCP configuration, then restart Claude Desktop."),
  Codex: msg('Add these tables to your Codex config.toml, then reconnect Quillpost in Codex.'),
};

export function AgentConnectionDialog(props: {
  view: ConnectionView;
  snippet: AgentConnectionSnippet | null;
  onReplaced: (view: ConnectionView) => void;
  onClose: () => void;
}) {
  const titleId = useId();
  const [client, setClient] = useState<AgentClient>('Claude Desktop');
  const [copyFailed, setCopyFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { grant, key } = props.view;

  const replaceKey = () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    answerAs<AgentTokenRotated>(backend.agentsRotateToken({ id: grant.id }))
      .then(
        (r) => props.onReplaced({ grant: r.grant, key: r.token }),
        (e) => setError(failureText(e)),
      )
      .finally(() => setBusy(false));
  };

  const text = key !== null && props.snippet ? configurationText(client, props.snippet, key) : null;
  const copy = () => {
    if (!text) return;
    const clipboard = navigator.clipboard;
    if (!clipboard?.writeText) {
      setCopyFailed(true);
      return;
    }
    clipboard.writeText(text).then(
      () => setCopyFailed(false),
      () => setCopyFailed(true),
    );
  };

  return (
    <ModalFrame labelledBy={titleId} onEscape={props.onClose}>
      <div className="agent-connection">
        <h2 id={titleId}>{t('MCP connection configuration')}</h2>
        <p className="agent-name">{grant.name}</p>
        {key === null ? (
          <>
            <p>
              {t(
                'This older connection has no retrievable access key. Create a replacement key to view its configuration. Existing clients must be updated to use the new key.',
              )}
            </p>
            <button type="button" disabled={busy} onClick={replaceKey}>
              {t('Create replacement key')}
            </button>
          </>
        ) : (
          <>
            <label>
              {t('AI client')}
              <select value={client} onChange={(e) => setClient(e.target.value as AgentClient)}>
                {AGENT_CLIENTS.map((c) => (
                  <option key={c} value={c}>
                    {c}
                  </option>
                ))}
              </select>
            </label>
            {text !== null ? (
              <>
                <p>{t(CLIENT_HELP[client])}</p>
                <textarea
                  className="agent-configuration"
                  aria-label={t('Connection configuration')}
                  readOnly
                  spellCheck={false}
                  autoComplete="off"
                  rows={12}
                  value={text}
                  onFocus={(e) => e.currentTarget.select()}
                />
                <button type="button" onClick={copy}>
                  {t('Copy configuration')}
                </button>
                {copyFailed && <p role="alert">{t('Copy was unavailable. Select and copy the configuration below.')}</p>}
              </>
            ) : (
              <>
                <p role="alert">{t('The helper path is unavailable. Save this access key before closing, then reload agent access.')}</p>
                <label>
                  {t('Agent access key')}
                  <input readOnly spellCheck={false} autoComplete="off" value={key} onFocus={(e) => e.currentTarget.select()} />
                </label>
              </>
            )}
            <p className="hint">{t('You can reopen this configuration from the connection list on this computer. Keep its access key private.')}</p>
          </>
        )}
        {error && (
          <p role="alert" className="error-text">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={props.onClose}>
            {t('Close configuration')}
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}
