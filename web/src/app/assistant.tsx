// Local writing help in the main window: the AI status indicator and the assistant panel ("Ask Quillpost").
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ModalFrame } from './common';

/** What the page reads of "ai.status". */
export interface AiStatusView {
  choice: string;
  phase: string;
  runtime_available: boolean;
  error: string | null;
  downloads: { bytes: number; total: number; verified_bytes: number; verified: boolean }[];
}

export function readAiStatus(value: unknown): AiStatusView | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.choice !== 'string' || typeof v.phase !== 'string') return null;
  const downloads = Array.isArray(v.downloads)
    ? v.downloads
        .filter((d): d is Record<string, unknown> => typeof d === 'object' && d !== null)
        .map((d) => ({
          bytes: Number(d.bytes) || 0,
          total: Number(d.total) || 0,
          verified_bytes: Number(d.verified_bytes) || 0,
          verified: d.verified === true,
        }))
    : [];
  return {
    choice: v.choice,
    phase: v.phase,
    runtime_available: v.runtime_available === true,
    error: typeof v.error === 'string' ? v.error : null,
    downloads,
  };
}

function percent(part: number, whole: number): number {
  return whole > 0 ? Math.min(100, Math.floor((part * 100) / whole)) : 0;
}

/** The indicator's text for a status. */
export function aiIndicatorText(status: AiStatusView): string {
  if (status.choice !== 'enabled') return t('AI: niet actief');
  switch (status.phase) {
    case 'models_ready':
      return t('AI: modellen gereed');
    case 'error':
      return t('AI: fout');
    case 'paused':
      return t('AI: gepauzeerd');
    case 'benchmarking':
      return t('AI: snelheid meten');
    case 'verifying': {
      const file = status.downloads.find((d) => d.total > 0 && d.bytes >= d.total && !d.verified);
      return t('AI: verifying {0}%', file ? percent(file.verified_bytes, file.total) : 0);
    }
    case 'downloading': {
      const bytes = status.downloads.reduce((sum, d) => sum + d.bytes, 0);
      const total = status.downloads.reduce((sum, d) => sum + d.total, 0);
      return t('AI: downloading {0}%', percent(bytes, total));
    }
    default:
      return t('AI: niet actief');
  }
}

/** The assistant can be asked only with the local model chosen, ready and its runtime installed. */
export function assistantUsable(status: AiStatusView | null): boolean {
  return status !== null && status.choice === 'enabled' && status.phase === 'models_ready' && status.runtime_available;
}

/** Asks "ai.status" now and every `everyMs` while mounted; a failure gives its message instead. */
export function useAiStatus(everyMs: number): { status: AiStatusView | null; error: string | null } {
  const [state, setState] = useState<{ status: AiStatusView | null; error: string | null }>({ status: null, error: null });
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      invoke<unknown>('ai.status').then(
        (answer) => {
          if (!live) return;
          const status = readAiStatus(answer);
          setState(status ? { status, error: null } : { status: null, error: t('The operation could not be completed. Please try again.') });
        },
        (e) => live && setState({ status: null, error: failureText(e) }),
      ).finally(() => {
        if (live) timer = setTimeout(ask, everyMs);
      });
    };
    ask();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [everyMs]);
  return state;
}

/** The header's status indicator; it opens the AI settings and tells the window the user's choice. */
export function AiIndicator(props: { onOpenSettings: () => void; onChoice?: (choice: string | null) => void }) {
  const { status, error } = useAiStatus(3000);
  const { onChoice } = props;
  const choice = status?.choice ?? null;
  useEffect(() => onChoice?.(choice), [choice, onChoice]);
  if (!status && !error) return null;
  const text = status ? aiIndicatorText(status) : t('AI: fout');
  const detail = error ?? (status?.phase === 'error' ? status.error : null);
  return (
    <button type="button" className="ai-indicator" title={detail ?? undefined} aria-label={detail ? `${text}: ${detail}` : text} onClick={props.onOpenSettings}>
      {text}
    </button>
  );
}

/** One proposed action of a plan, with what the page shows and the outcome of running it. */
export interface PlanAction {
  index: number;
  kind: string;
  status: string;
  subject: string;
  body: string;
  outcome: string | null;
  draftId: string | null;
  message: string | null;
}

export interface PlanView {
  id: string;
  requestId: string;
  actions: PlanAction[];
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function readPlan(value: unknown, requestId: string): PlanView | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if ((typeof v.id !== 'string' && typeof v.id !== 'number') || !Array.isArray(v.actions)) return null;
  return {
    id: String(v.id),
    requestId: typeof v.request_id === 'string' ? v.request_id : requestId,
    actions: v.actions
      .filter((a): a is Record<string, unknown> => typeof a === 'object' && a !== null)
      .map((a, i) => ({
        index: typeof a.index === 'number' ? a.index : i,
        kind: text(a.kind),
        status: text(a.status),
        subject: text(a.subject),
        body: text(a.body),
        outcome: null,
        draftId: null,
        message: null,
      })),
  };
}

/** Merges the outcomes of "ai.assistant_execute" into the plan's actions by action index. */
export function mergeOutcomes(plan: PlanView, answer: unknown): PlanView {
  const list = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>).outcomes : null;
  if (!Array.isArray(list)) return plan;
  const byIndex = new Map<number, Record<string, unknown>>();
  list.forEach((o) => {
    if (typeof o === 'object' && o !== null && typeof (o as Record<string, unknown>).index === 'number') {
      byIndex.set((o as Record<string, unknown>).index as number, o as Record<string, unknown>);
    }
  });
  return {
    ...plan,
    actions: plan.actions.map((a) => {
      const o = byIndex.get(a.index);
      if (!o) return a;
      const draft = o.draft_id;
      return {
        ...a,
        outcome: typeof o.outcome === 'string' ? o.outcome : a.outcome,
        draftId: typeof draft === 'string' || typeof draft === 'number' ? String(draft) : a.draftId,
        message: typeof o.message === 'string' ? o.message : a.message,
      };
    }),
  };
}

const EXAMPLES = [
  msg('Make a friendly email to Eneco about my outage'),
  msg('Reply briefly and confirm Thursday'),
  msg('Add an appointment with Sam tomorrow at 14:00'),
];

const MAIL_KINDS = ['compose_mail', 'reply_mail', 'revise_draft'];

/** The assistant panel. `onOpenDraft` opens the editor for a draft the assistant wrote. */
export function AssistantPanel(props: {
  sourceMessageId: string | null;
  onClose: () => void;
  onOpenSettings: () => void;
  onOpenDraft: (draftId: string) => void;
  onReport: (text: string) => void;
}) {
  const { status, error: statusError } = useAiStatus(5000);
  const [instruction, setInstruction] = useState('');
  const [plan, setPlan] = useState<PlanView | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const asking = useRef(0);
  const usable = assistantUsable(status);

  const ask = useCallback(async () => {
    const request = instruction.trim();
    if (!request || busy) return;
    const mine = ++asking.current;
    const requestId = crypto.randomUUID();
    setBusy(true);
    setError(null);
    try {
      const planned = await invoke<unknown>('ai.assistant_plan', {
        input: {
          instruction: request,
          request_id: requestId,
          source_message_id: props.sourceMessageId,
          account_hint: null,
          calendar_hint: null,
          timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC',
        },
      });
      const read = readPlan(planned, requestId);
      if (!read) throw new Error(t('The operation could not be completed. Please try again.'));
      const executed = await invoke<unknown>('ai.assistant_execute', {
        input: { plan_id: read.id, request_id: read.requestId, choices: [], approve_once: false, action_indices: null },
      });
      if (mine !== asking.current) return;
      const merged = mergeOutcomes(read, executed);
      const only = merged.actions.length === 1 ? merged.actions[0] : null;
      if (only && MAIL_KINDS.includes(only.kind) && only.outcome === 'draft_created' && only.draftId) {
        props.onClose();
        props.onOpenDraft(only.draftId);
        return;
      }
      if (only && (only.kind === 'compose_mail' || only.kind === 'reply_mail') && only.outcome === 'queued') {
        props.onClose();
        props.onReport(t('Message queued locally for sending'));
        return;
      }
      setPlan(merged);
    } catch (e) {
      if (mine === asking.current) setError(failureText(e));
    } finally {
      if (mine === asking.current) setBusy(false);
    }
  }, [instruction, busy, props]);

  const run = async (action: PlanAction, sendNow: boolean) => {
    if (!plan || busy) return;
    setBusy(true);
    setError(null);
    try {
      const executed = await invoke<unknown>('ai.assistant_execute', {
        input: {
          plan_id: plan.id,
          request_id: plan.requestId,
          choices: [{ index: action.index, account_id: null, calendar_id: null, location: null, recipient_email: null, attendee_emails: [], send_now: sendNow }],
          approve_once: true,
          action_indices: [action.index],
        },
      });
      setPlan((p) => (p ? mergeOutcomes(p, executed) : p));
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalFrame labelledBy="assistant-title" onEscape={props.onClose}>
      <h2 id="assistant-title">{t('Ask Quillpost')}</h2>
      {statusError && (
        <p role="alert" className="error-text">
          {statusError}
        </p>
      )}
      {!usable ? (
        status || statusError ? (
          <div>
            <p>{t('Activate the local AI model in Settings to use this assistant.')}</p>
            <button type="button" onClick={props.onOpenSettings}>
              {t('Open AI-instellingen')}
            </button>
          </div>
        ) : (
          <p role="status">{t('Opening assistant…')}</p>
        )
      ) : (
        <form aria-busy={busy} onSubmit={(e) => { e.preventDefault(); void ask(); }}>
          <label>
            {t('What would you like to do?')}
            <textarea value={instruction} disabled={busy} onChange={(e) => setInstruction(e.target.value)} />
          </label>
          <fieldset>
            <legend>{t('Examples')}</legend>
            {EXAMPLES.map((example) => (
              <button key={example} type="button" disabled={busy} onClick={() => setInstruction(t(example))}>
                {t(example)}
              </button>
            ))}
          </fieldset>
          <div className="dialog-buttons">
            <button type="button" disabled={busy} onClick={() => { asking.current += 1; setPlan(null); setInstruction(''); setError(null); setBusy(false); }}>
              {t('Start over')}
            </button>
            <button type="submit" disabled={busy || !instruction.trim()}>
              {t('Ask Quillpost')}
            </button>
          </div>
        </form>
      )}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {plan && (
        <section aria-label={t('Proposed actions')}>
          <h3>{t('Proposed actions')}</h3>
          <ol>
            {plan.actions.map((a) => (
              <li key={a.index}>
                {a.subject && <p className="action-subject">{a.subject}</p>}
                {a.body && <pre className="action-body">{a.body}</pre>}
                {a.message && <p>{a.message}</p>}
                {MAIL_KINDS.includes(a.kind) && !a.outcome && (
                  <>
                    <button type="button" disabled={busy} onClick={() => void run(a, false)}>
                      {t('Save draft')}
                    </button>
                    {a.kind !== 'revise_draft' && (
                      <button type="button" disabled={busy} onClick={() => void run(a, true)}>
                        {t('Send now')}
                      </button>
                    )}
                  </>
                )}
                {a.draftId && (
                  <button type="button" onClick={() => props.onOpenDraft(a.draftId as string)}>
                    {t('Open draft')}
                  </button>
                )}
              </li>
            ))}
          </ol>
        </section>
      )}
      <div className="dialog-buttons">
        <button type="button" onClick={props.onClose}>
          {t('Close')}
        </button>
      </div>
    </ModalFrame>
  );
}

export const REMINDER_EVERY_MS = 60 * 60 * 1000;

/**
 * After the user chose "later", the window asks "ai.reminder_claim" while it is visible and focused:
 * at once, on focus, on becoming visible and every hour. A claimed reminder offers the AI settings.
 */
export function AiReminder(props: { later: boolean; onOpenSettings: () => void }) {
  const [shown, setShown] = useState(false);
  const { later } = props;
  useEffect(() => {
    if (!later) return;
    let live = true;
    let asking = false;
    const claim = () => {
      if (asking || document.hidden || !document.hasFocus()) return;
      asking = true;
      invoke<boolean>('ai.reminder_claim').then(
        (due) => {
          if (live && due === true) setShown(true);
        },
        // A reminder that cannot be claimed stays for a later try; nothing to show meanwhile.
        () => undefined,
      ).finally(() => {
        asking = false;
      });
    };
    const onVisible = () => {
      if (!document.hidden) claim();
    };
    claim();
    window.addEventListener('focus', claim);
    document.addEventListener('visibilitychange', onVisible);
    const hourly = setInterval(claim, REMINDER_EVERY_MS);
    return () => {
      live = false;
      window.removeEventListener('focus', claim);
      document.removeEventListener('visibilitychange', onVisible);
      clearInterval(hourly);
    };
  }, [later]);
  if (!shown) return null;
  return (
    <ModalFrame labelledBy="ai-reminder-title" onEscape={() => setShown(false)}>
      <h2 id="ai-reminder-title">{t('AI-assistent proberen?')}</h2>
      <p>{t('Je koos eerder voor Later. Je kunt de lokale schrijfhulp nu activeren.')}</p>
      <div className="dialog-buttons">
        <button type="button" onClick={() => setShown(false)}>
          {t('Sluiten')}
        </button>
        <button
          type="button"
          onClick={() => {
            setShown(false);
            props.onOpenSettings();
          }}
        >
          {t('Open AI-instellingen')}
        </button>
      </div>
    </ModalFrame>
  );
}
