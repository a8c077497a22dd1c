// What the assistant may do by itself: save drafts and appointments, send invitations, and send mail
// from chosen accounts to allowed recipients up to a daily limit. Everything else waits for review.
import { useEffect, useState } from 'react';
import type { Account, AssistantRules } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { accountName } from '../accounts/account_name';
import { behaviourOf } from '../accounts/behaviour';

/** The most automatic sends a day the rules can hold. */
export const DAILY_SEND_MAXIMUM = 65535;

/** The rules as the form shows them, or the text that stops them from being saved. */
export function rulesFromForm(
  base: AssistantRules,
  form: { drafts: boolean; events: boolean; invitations: boolean; send: boolean; accounts: string[]; allowlist: string; limit: string },
): AssistantRules | { error: string } {
  const allowlist = form.allowlist
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);
  const typed = /^\d{1,5}$/.test(form.limit.trim()) ? Number(form.limit.trim()) : NaN;
  const valid = Number.isInteger(typed) && typed <= DAILY_SEND_MAXIMUM;
  if (form.send && (form.accounts.length === 0 || allowlist.length === 0 || !valid || typed < 1)) {
    return { error: t('Requires an allowed account, recipient and daily limit') };
  }
  // While sending is off the limit is kept as it was when the field holds no usable number.
  const limit = valid ? typed : base.daily_send_limit;
  return {
    generation: base.generation,
    auto_create_drafts: form.drafts,
    auto_create_events: form.events,
    auto_send_invitations: form.invitations,
    auto_send_mail: form.send,
    send_account_ids: form.accounts,
    send_allowlist: allowlist,
    daily_send_limit: limit,
  };
}

export function AssistantRulesSection() {
  const [rules, setRules] = useState<AssistantRules | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [accountsRead, setAccountsRead] = useState(false);
  const [drafts, setDrafts] = useState(false);
  const [events, setEvents] = useState(false);
  const [invitations, setInvitations] = useState(false);
  const [send, setSend] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const [allowlist, setAllowlist] = useState('');
  const [limit, setLimit] = useState('0');
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const show = (r: AssistantRules) => {
    setRules(r);
    setDrafts(r.auto_create_drafts);
    setEvents(r.auto_create_events);
    setInvitations(r.auto_send_invitations);
    setSend(r.auto_send_mail);
    setChosen(r.send_account_ids);
    setAllowlist(r.send_allowlist.join('\n'));
    setLimit(String(r.daily_send_limit));
  };

  useEffect(() => {
    let live = true;
    backend.aiAssistantRules().then(
      (r) => live && show(r),
      (e) => live && setError(`${t('Could not load assistant rules.')} ${failureText(e)}`),
    );
    backend.accountsList().then(
      (list) => {
        if (!live) return;
        setAccounts(list.filter((a) => behaviourOf(a).syncs_with_server));
        setAccountsRead(true);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const save = async () => {
    if (!rules || saving) return;
    const next = rulesFromForm(rules, { drafts, events, invitations, send, accounts: chosen, allowlist, limit });
    if ('error' in next) {
      setNote(null);
      setError(next.error);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      show(await backend.aiAssistantUpdateRules({ rules: next }));
      setNote(t('Assistant rules saved on this computer.'));
    } catch (e) {
      setNote(null);
      setError(`${t('Could not save assistant rules.')} ${failureText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const box = (label: string, value: boolean, set: (v: boolean) => void) => (
    <label className="setting-row">
      <input type="checkbox" checked={value} disabled={!rules} onChange={(e) => set(e.target.checked)} />
      {label}
    </label>
  );

  return (
    <section aria-labelledby="assistant-rules-title" className="settings-group">
      <h2 id="assistant-rules-title">{t('Automatic actions')}</h2>
      <p>{t('Quillpost can act within these rules. Anything else stays ready for your review. These permissions apply only on this computer.')}</p>
      {!rules && !error && <p role="status">{t('Loading rules…')}</p>}
      {box(t('Save a proposed message to Drafts automatically'), drafts, setDrafts)}
      {box(t('Save clear appointments in a writable calendar'), events, setEvents)}
      {box(t('Send invitations'), invitations, setInvitations)}
      {box(t('Send automatically within limits'), send, setSend)}
      {send && (
        <fieldset>
          <legend>{t('Automatic sending to allowed recipients')}</legend>
          <p className="hint">{t('Requires an allowed account, recipient and daily limit')}</p>
          <div role="group" aria-label={t('Accounts allowed to send automatically')}>
            {accounts.map((a) => (
              <label key={a.id} className="setting-row">
                <input
                  type="checkbox"
                  checked={chosen.includes(a.id)}
                  onChange={(e) => setChosen((c) => (e.target.checked ? [...c, a.id] : c.filter((id) => id !== a.id)))}
                />
                {accountName(a)}
              </label>
            ))}
            {accountsRead && accounts.length === 0 && <p className="hint">{t('Add a mail account to configure sending.')}</p>}
          </div>
          <label>
            {t('Allowed recipient addresses or domains, one per line')}
            <textarea rows={4} value={allowlist} onChange={(e) => setAllowlist(e.target.value)} />
          </label>
          <label>
            {t('Maximum automatic sends per day')}
            <input type="number" min={1} max={DAILY_SEND_MAXIMUM} value={limit} onChange={(e) => setLimit(e.target.value)} />
          </label>
        </fieldset>
      )}
      <button type="button" disabled={!rules || saving} onClick={() => void save()}>
        {t('Save automatic action rules')}
      </button>
      {note && <p role="status">{note}</p>}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
    </section>
  );
}
