// The message editor window (plain-text body for now).
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account, Address, Draft } from '../bindings';
import { closeWindow, inShell, invoke } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ConfirmDialog, ErrorBanner, OutsideShell, useLanguage } from '../app/common';
import type { ComposeKindParam } from '../query';

/** Parses a recipient field: addresses separated by commas or semicolons, "Name <a@b>" allowed. */
export function parseRecipients(text: string): Address[] {
  return text
    .split(/[,;]/)
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const m = /^(.*)<([^<>]+)>$/.exec(part);
      if (m) {
        const name = m[1].trim().replace(/^"|"$/g, '');
        return { name: name || null, email: m[2].trim() };
      }
      return { name: null, email: part };
    });
}

function formatRecipients(list: readonly Address[]): string {
  return list.map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

/** Checks the "Send later" time; returns the instant or an error text. */
export function checkSendLater(local: string, now: Date): { at: string } | { error: string } {
  const when = new Date(local);
  if (!local || Number.isNaN(when.getTime())) return { error: msg('Choose a valid local date and time, or turn off Send later.') };
  if (when.getTime() <= now.getTime()) return { error: msg('Choose a future date and time, or turn off Send later.') };
  return { at: when.toISOString().replace(/\.\d{3}Z$/, 'Z') };
}

interface Fields {
  accountId: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  text: string;
}

export function Editor(props: { kind: ComposeKindParam; source: string | null; to: string | null; account: string | null; now?: () => Date }) {
  useLanguage();
  const [draft, setDraft] = useState<Draft | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [fields, setFields] = useState<Fields>({ accountId: '', to: '', cc: '', bcc: '', subject: '', text: '' });
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sendLater, setSendLater] = useState(false);
  const [sendAt, setSendAt] = useState('');
  const [askDiscard, setAskDiscard] = useState(false);
  const editGeneration = useRef(0);
  const busyRef = useRef(false);

  useEffect(() => {
    if (!inShell()) return;
    Promise.all([
      invoke<Draft>('compose.new', { kind: props.kind, sourceId: props.source, accountId: props.account }),
      invoke<Account[]>('compose.accounts'),
    ]).then(([d, a]) => {
      setDraft(d);
      setAccounts(a);
      setFields({
        accountId: d.account_id,
        to: props.kind === 'New' && props.to ? props.to : formatRecipients(d.to),
        cc: formatRecipients(d.cc),
        bcc: formatRecipients(d.bcc),
        subject: d.subject,
        text: d.text,
      });
    }, (e) => setError(failureText(e)));
  }, [props.kind, props.source, props.to, props.account]);

  const edit = (patch: Partial<Fields>) => {
    editGeneration.current += 1;
    setFields((f) => ({ ...f, ...patch }));
    setDirty(true);
  };

  const runExclusive = useCallback(async (action: () => Promise<void>) => {
    if (busyRef.current) {
      setError(t('Finish the current draft action first.'));
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      await action();
    } catch (e) {
      setError(failureText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  const save = useCallback(async (): Promise<Draft | null> => {
    if (!draft) return null;
    const generation = editGeneration.current;
    const account = accounts.find((a) => a.id === fields.accountId);
    const saved = await invoke<Draft>('compose.save', {
      draft: {
        ...draft,
        account_id: fields.accountId,
        identity_email: account?.identities[0]?.email ?? draft.identity_email,
        to: parseRecipients(fields.to),
        cc: parseRecipients(fields.cc),
        bcc: parseRecipients(fields.bcc),
        subject: fields.subject,
        text: fields.text,
        html: null,
      },
    });
    // Edits made while the save ran stay in the fields and stay unsaved.
    setDraft((d) => (d ? { ...d, id: saved.id, revision: saved.revision, attachments: saved.attachments } : saved));
    if (generation === editGeneration.current) setDirty(false);
    return saved;
  }, [draft, fields, accounts]);

  const send = () =>
    runExclusive(async () => {
      let at: string | null = null;
      if (sendLater) {
        const checked = checkSendLater(sendAt, props.now ? props.now() : new Date());
        if ('error' in checked) {
          setError(t(checked.error));
          return;
        }
        at = checked.at;
      }
      const saved = await save();
      if (!saved?.id) return;
      await invoke('compose.send', { draftId: saved.id, options: { send_at: at } });
      try {
        await closeWindow();
      } catch {
        setError(
          at
            ? t('Scheduled in Outbox. Keep Quillpost running to send at the chosen time.')
            : t('Queued in Outbox. Quillpost will send when the account is connected.'),
        );
      }
    });

  const discard = () =>
    runExclusive(async () => {
      if (draft?.id) await invoke('compose.discard', { draftId: draft.id, expectedRevision: draft.revision });
      await closeWindow();
    });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && (e.key === 's' || e.key === 'S')) {
        e.preventDefault();
        void runExclusive(async () => void (await save()));
      } else if (mod && e.key === 'Enter') {
        e.preventDefault();
        void send();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  if (!inShell()) return <OutsideShell text={msg('Open the desktop app to compose a message.')} />;

  const status = dirty ? t('Unsaved changes') : draft?.id ? t('Saved in Drafts') : t('Not saved yet');
  return (
    <div className="editor-window">
      <div className="toolbar" role="toolbar" aria-label={t('Message')}>
        <button type="button" disabled={busy || !draft} onClick={() => void send()}>{t('Send (Cmd/Ctrl Enter)')}</button>
        <button type="button" disabled={busy || !draft} onClick={() => void runExclusive(async () => void (await save()))}>{t('Save (Cmd/Ctrl S)')}</button>
        <button type="button" disabled={busy || !draft} onClick={() => setAskDiscard(true)}>{t('Discard')}</button>
      </div>
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <form className="editor-fields" onSubmit={(e) => e.preventDefault()} aria-busy={busy}>
        <label>
          {t('From')}
          <select value={fields.accountId} onChange={(e) => edit({ accountId: e.target.value })}>
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>{a.identities[0]?.email ?? a.email}</option>
            ))}
          </select>
        </label>
        <label>
          {t('To')}
          <input value={fields.to} onChange={(e) => edit({ to: e.target.value })} aria-describedby="recipients-hint" />
        </label>
        <label>
          {t('Cc')}
          <input value={fields.cc} onChange={(e) => edit({ cc: e.target.value })} aria-describedby="recipients-hint" />
        </label>
        <label>
          {t('Bcc')}
          <input value={fields.bcc} onChange={(e) => edit({ bcc: e.target.value })} aria-describedby="recipients-hint" />
        </label>
        <p id="recipients-hint" className="hint">{t('Separate email addresses with commas.')}</p>
        <label>
          {t('Subject')}
          <input value={fields.subject} onChange={(e) => edit({ subject: e.target.value })} />
        </label>
        <label className="send-later">
          <input type="checkbox" checked={sendLater} onChange={(e) => setSendLater(e.target.checked)} />
          {t('Send later')}
        </label>
        {sendLater && (
          <input type="datetime-local" aria-label={t('Date and time')} value={sendAt} onChange={(e) => setSendAt(e.target.value)} />
        )}
        <textarea aria-label={t('Write your message')} value={fields.text} onChange={(e) => edit({ text: e.target.value })} />
      </form>
      <p className="status-line" role="status">{status}</p>
      {askDiscard && (
        <ConfirmDialog
          title={t('Discard draft?')}
          confirmLabel={t('Discard draft')}
          onCancel={() => setAskDiscard(false)}
          onConfirm={() => {
            setAskDiscard(false);
            void discard();
          }}
        />
      )}
    </div>
  );
}
