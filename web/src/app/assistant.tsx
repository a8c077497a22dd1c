// Local writing help in the main window: the AI status indicator and the assistant panel ("Ask Quillpost").
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account } from '../bindings';
import { AI_STATUS_CHANGED, backend, listenShell } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { formatDate, formatTime } from '../format';
import { EXISTING_TEXT_LIMIT, PRESETS, suggestionText, writingLanguage, type RewritePreset } from '../compose/WritingTools';
import { ModalFrame } from './common';
import { isNotBuilt } from '../ui/not_built';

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

/**
 * What went wrong, in the user's words, for the model job's failure texts; null for a text that says it
 * plainly already (it is then shown translated as it is).
 */
export function aiFailureExplanation(error: string): string | null {
  if (error === 'AI model download failed' || error === 'AI model download interrupted' || error === 'AI download client could not start') {
    return t('The AI model could not be downloaded: the connection to the model hub failed or broke off. Check the network connection, then retry.');
  }
  if (error === 'AI model checksum or size did not match the manifest' || error === 'AI model size exceeds manifest') {
    return t('The downloaded AI model did not match its published checksum and was discarded. Retry to download it again.');
  }
  // The server started but stopped on the model file: setting it up again would not help.
  if (error === 'The local AI runtime could not load the model') {
    return t(
      'The local model server could not load the AI model: the model file may be damaged or incomplete. Choose “Disable AI and remove models”, then enable AI again to download the models again.',
    );
  }
  if (
    error === 'The local AI runtime is not available' ||
    error === 'The local AI runtime stopped repeatedly' ||
    error === 'Local AI runtime could not start'
  ) {
    return t('The local model server (llama-server) is missing or did not start, so the AI cannot run. Run the set-up again, then retry.');
  }
  if (error === 'There is not enough free space for the AI models' || error === 'AI model files could not be accessed') {
    return t(
      'The AI model files could not be written: there is not enough free disk space, or the profile folder cannot be written. Free some space, then retry.',
    );
  }
  return null;
}

/**
 * The writing help's failures that the AI settings can mend: the AI switched off or its set-up not
 * finished, the model file missing or unverified, the local model server missing or not starting.
 */
const AI_FAILURES_MENDED_IN_SETTINGS = [
  'Activate AI and finish the verified model download first',
  'AI was disabled during rewriting',
  'AI was disabled during composition',
  'AI was disabled during planning',
  'The local language model is missing',
  'The local language model is not verified',
  'The local AI runtime is not available',
  'The local AI runtime could not load the model',
  'The local AI runtime stopped repeatedly',
  'Local AI runtime could not start',
];

/** Whether a failure as shown (the translated back-end message) is one the AI settings can mend. */
export function aiSettingsCanMend(shown: string | null): boolean {
  return shown !== null && AI_FAILURES_MENDED_IN_SETTINGS.some((m) => translateBackendMessage(m) === shown);
}

/** No byte for this long while downloading: the download is shown as stalled, with Retry. */
export const AI_STALL_SHOWN_MS = 15_000;

/**
 * Bytes of all downloads, and when they last grew, from the status polls; the speed over the last poll,
 * and whether the download has stalled (no byte for AI_STALL_SHOWN_MS).
 */
export function useAiDownloadProgress(status: AiStatusView | null) {
  const downloading = status?.choice === 'enabled' && status.phase === 'downloading';
  const bytes = status ? status.downloads.reduce((sum, d) => sum + d.bytes, 0) : 0;
  const total = status ? status.downloads.reduce((sum, d) => sum + d.total, 0) : 0;
  const last = useRef<{ bytes: number; at: number; grewAt: number } | null>(null);
  const [speed, setSpeed] = useState<number | null>(null);
  const [stalledFor, setStalledFor] = useState(0);
  useEffect(() => {
    if (!downloading) {
      last.current = null;
      setSpeed(null);
      setStalledFor(0);
      return;
    }
    const now = Date.now();
    const before = last.current;
    if (!before) {
      last.current = { bytes, at: now, grewAt: now };
      return;
    }
    const grew = bytes > before.bytes;
    if (now > before.at) setSpeed(Math.max(0, ((bytes - before.bytes) * 1000) / (now - before.at)));
    last.current = { bytes, at: now, grewAt: grew ? now : before.grewAt };
    setStalledFor(grew ? 0 : now - before.grewAt);
  }, [downloading, bytes, status]);
  return { downloading, bytes, total, speed, stalledFor, stalled: downloading && stalledFor >= AI_STALL_SHOWN_MS };
}

/** The text of a stalled download, with how long nothing has arrived. */
export function aiStalledText(stalledFor: number): string {
  return t('The download has stalled: no data has arrived for {0} seconds.', Math.floor(stalledFor / 1000));
}

/** The indicator's text for a status; `stalled` when the download has stopped receiving data. */
export function aiIndicatorText(status: AiStatusView, stalled = false): string {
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
      if (stalled) return t('AI: download stalled');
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

/** Phases that move on by themselves: a download, its check and the speed measurement report progress. */
const MOVING_PHASES: readonly string[] = ['downloading', 'verifying', 'benchmarking'];

/**
 * A settled status changes only through a command of the "ai." family: in this window or another (the
 * Settings window, the editor), each of which says so (AI_STATUS_CHANGED), and this one then asks at once.
 * It is not asked on a timer, so that a window at rest does not wake the program.
 */

/**
 * Asks "ai.status" now and then again while mounted: every `everyMs` while a download, its check or the speed
 * measurement is under way or the last question failed, not again on its own once the status is settled, not
 * at all while the page is hidden or where the build has no local AI; the page shown again, its window
 * focused or an AI command answered anywhere (AI_STATUS_CHANGED) asks at once, and a question already under
 * way is followed by one more. A failure gives its message instead. `refresh` asks again at once (after the
 * user changed the AI setting).
 */
export function useAiStatus(everyMs: number): { status: AiStatusView | null; error: string | null; notBuilt: boolean; refresh: () => void } {
  const [state, setState] = useState<{ status: AiStatusView | null; error: string | null; notBuilt: boolean }>({ status: null, error: null, notBuilt: false });
  const [round, setRound] = useState(0);
  const refresh = useCallback(() => setRound((r) => r + 1), []);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let asking = false;
    // The status changed while a question was under way, whose answer may come from before the change.
    let askAgain = false;
    // The wait before the next question; null: none (this build has no local AI).
    let next: number | null = everyMs;
    // A settled status is asked again only when the page is shown or focused again.
    let settled = false;
    const schedule = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      if (!live || asking || document.hidden || next === null || settled) return;
      timer = setTimeout(ask, next);
    };
    const ask = () => {
      timer = null;
      if (asking) return;
      asking = true;
      backend
        .aiStatus()
        .then(
          (answer) => {
            if (!live) return;
            const status = readAiStatus(answer);
            const moving = status === null || (status.choice === 'enabled' && MOVING_PHASES.includes(status.phase));
            settled = !moving;
            setState(
              status
                ? { status, error: null, notBuilt: false }
                : { status: null, error: t('The operation could not be completed. Please try again.'), notBuilt: false },
            );
          },
          (e) => {
            if (!live) return;
            // A failure may pass; a build without the local AI has nothing to ask again.
            next = isNotBuilt(e) ? null : everyMs;
            settled = false;
            setState({ status: null, error: failureText(e), notBuilt: isNotBuilt(e) });
          },
        )
        .finally(() => {
          asking = false;
          if (askAgain && live && !document.hidden) {
            askAgain = false;
            ask();
          } else {
            schedule();
          }
        });
    };
    const again = () => {
      if (!live || document.hidden || next === null) return;
      if (asking) {
        askAgain = true;
        return;
      }
      if (timer) clearTimeout(timer);
      ask();
    };
    const shownOrHidden = () => (document.hidden ? schedule() : again());
    document.addEventListener('visibilitychange', shownOrHidden);
    window.addEventListener('focus', again);
    const offChanged = listenShell(AI_STATUS_CHANGED, again);
    ask();
    return () => {
      live = false;
      document.removeEventListener('visibilitychange', shownOrHidden);
      window.removeEventListener('focus', again);
      offChanged();
      if (timer) clearTimeout(timer);
    };
  }, [everyMs, round]);
  return { ...state, refresh };
}

/** The header's status indicator; it opens the AI settings and tells the window the user's choice. */
export function AiIndicator(props: { onOpenSettings: () => void; onChoice?: (choice: string | null) => void }) {
  const { status, error, notBuilt } = useAiStatus(3000);
  const progress = useAiDownloadProgress(status);
  const { onChoice } = props;
  const choice = status?.choice ?? null;
  useEffect(() => onChoice?.(choice), [choice, onChoice]);
  // Without the local AI in this build there is nothing to report or to open.
  if ((!status && !error) || notBuilt) return null;
  const text = status ? aiIndicatorText(status, progress.stalled) : t('AI: fout');
  const failure = status?.phase === 'error' ? status.error : null;
  const detail =
    error ?? (failure ? (aiFailureExplanation(failure) ?? translateBackendMessage(failure)) : progress.stalled ? aiStalledText(progress.stalledFor) : null);
  return (
    <button type="button" className="ai-indicator" title={detail ?? undefined} aria-label={detail ? `${text}: ${detail}` : text} onClick={props.onOpenSettings}>
      {text}
    </button>
  );
}

/** One candidate for an action's recipient, as the planner resolved it. */
export interface RecipientCandidate {
  name: string;
  email: string;
}

/** One proposed action of a plan, with what the page shows and the outcome of running it. */
export interface PlanAction {
  index: number;
  kind: string;
  status: string;
  accountId: string | null;
  accountChoices: string[];
  calendarId: string | null;
  /** The calendars the planner offers for an appointment; empty when any writable calendar will do. */
  calendarChoices: string[];
  location: string;
  /** An appointment's title, start and end (instants) as proposed. */
  title: string;
  start: string | null;
  end: string | null;
  /** An appointment's attendees: per attendee term, the addresses the planner resolved. */
  attendees: { term: string; candidates: RecipientCandidate[]; autoSelected: number | null }[];
  /** The recipient's candidates and the one the planner picked, if any. */
  candidates: RecipientCandidate[];
  autoSelected: number | null;
  to: string[];
  subject: string;
  /** The full text the saved draft will contain. */
  body: string;
  /** What the panel shows of it (the back end may shorten a long message). */
  preview: string;
  question: string;
  sourceMessageId: string | null;
  /** The outcome word of running the action ("review_required", "draft_created", "queued", …). */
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

function idOrNull(v: unknown): string | null {
  return typeof v === 'string' || typeof v === 'number' ? String(v) : null;
}

function records(v: unknown): Record<string, unknown>[] {
  return Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null) : [];
}

/** A recipient resolution of the planner: the candidates found for a term and the one it picked. */
function readResolution(value: unknown): { term: string; candidates: RecipientCandidate[]; autoSelected: number | null } | null {
  if (typeof value !== 'object' || value === null) return null;
  const r = value as Record<string, unknown>;
  const candidates = records(r.candidates)
    .filter((c) => typeof c.email === 'string' && c.email !== '')
    .map((c) => ({ name: text(c.name), email: c.email as string }));
  const auto = r.auto_selected;
  return {
    term: text(r.term),
    candidates,
    autoSelected: typeof auto === 'number' && auto >= 0 && auto < candidates.length ? auto : null,
  };
}

function readAction(a: Record<string, unknown>, i: number): PlanAction {
  const recipient = readResolution(a.recipient);
  const candidates = recipient?.candidates ?? [];
  return {
    index: typeof a.index === 'number' ? a.index : i,
    kind: text(a.kind),
    status: text(a.status),
    accountId: idOrNull(a.account_id),
    accountChoices: Array.isArray(a.account_choices) ? a.account_choices.map(idOrNull).filter((x): x is string => x !== null) : [],
    calendarId: idOrNull(a.calendar_id),
    calendarChoices: Array.isArray(a.calendar_choices) ? a.calendar_choices.map(idOrNull).filter((x): x is string => x !== null) : [],
    location: text(a.location),
    title: text(a.title),
    start: typeof a.start === 'string' ? a.start : null,
    end: typeof a.end === 'string' ? a.end : null,
    attendees: Array.isArray(a.attendees) ? a.attendees.map(readResolution).filter((x): x is NonNullable<ReturnType<typeof readResolution>> => x !== null) : [],
    candidates,
    autoSelected: recipient?.autoSelected ?? null,
    to: records(a.to)
      .map((x) => text(x.email))
      .filter(Boolean),
    subject: text(a.subject),
    body: text(a.body),
    preview: text(a.preview_body) || text(a.body),
    question: text(a.question),
    sourceMessageId: idOrNull(a.source_message_id),
    outcome: null,
    draftId: null,
    message: null,
  };
}

export function readPlan(value: unknown, requestId: string): PlanView | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if ((typeof v.id !== 'string' && typeof v.id !== 'number') || !Array.isArray(v.actions)) return null;
  return {
    id: String(v.id),
    requestId: typeof v.request_id === 'string' ? v.request_id : requestId,
    actions: records(v.actions).map(readAction),
  };
}

/** A plan the back end answered after an edit, keeping what running its actions already gave. */
export function replacePlan(previous: PlanView, next: PlanView): PlanView {
  const done = new Map(previous.actions.map((a) => [a.index, a]));
  return {
    ...next,
    actions: next.actions.map((a) => {
      const before = done.get(a.index);
      return before ? { ...a, outcome: before.outcome, draftId: before.draftId, message: before.message } : a;
    }),
  };
}

/** Merges the outcomes of "ai.assistant_execute" (`index`, `status`, `message`, `draft_id`) into the plan by action index. */
export function mergeOutcomes(plan: PlanView, answer: unknown): PlanView {
  const list = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>).outcomes : null;
  const byIndex = new Map<number, Record<string, unknown>>();
  records(list).forEach((o) => {
    if (typeof o.index === 'number') byIndex.set(o.index, o);
  });
  return {
    ...plan,
    actions: plan.actions.map((a) => {
      const o = byIndex.get(a.index);
      if (!o) return a;
      return {
        ...a,
        outcome: typeof o.status === 'string' ? o.status : a.outcome,
        draftId: idOrNull(o.draft_id) ?? a.draftId,
        message: typeof o.message === 'string' ? o.message : a.message,
      };
    }),
  };
}

/** The recipient an action is run for: the user's pick, else the planner's, else the only candidate. */
export function recipientOf(action: PlanAction, picked: string | undefined): string | null {
  if (picked) return picked;
  if (action.autoSelected !== null) return action.candidates[action.autoSelected].email;
  return action.candidates.length === 1 ? action.candidates[0].email : null;
}

/** A calendar an appointment can be created in, from "calendars.list". */
export interface WritableCalendar {
  id: string;
  accountId: string | null;
  name: string;
}

/** The writable calendars of a "calendars.list" answer (entries carry `calendar` and `is_visible`). */
export function writableCalendars(answer: unknown): WritableCalendar[] {
  return records(answer)
    .map((entry) => (typeof entry.calendar === 'object' && entry.calendar !== null ? (entry.calendar as Record<string, unknown>) : entry))
    .filter((c) => c.can_write === true && idOrNull(c.id) !== null)
    .map((c) => ({ id: idOrNull(c.id) as string, accountId: idOrNull(c.account_id), name: text(c.name) }));
}

/** The calendars offered for one appointment: the writable ones, limited to the planner's choices when it made some. */
export function calendarsFor(action: PlanAction, calendars: readonly WritableCalendar[]): WritableCalendar[] {
  if (!action.calendarChoices.length) return [...calendars];
  return calendars.filter((c) => action.calendarChoices.includes(c.id));
}

/** The attendee addresses the planner resolved: per term its picked or only candidate. */
export function proposedAttendees(action: PlanAction): string[] {
  const out: string[] = [];
  for (const a of action.attendees) {
    const email = a.autoSelected !== null ? a.candidates[a.autoSelected].email : a.candidates.length === 1 ? a.candidates[0].email : null;
    if (email && !out.some((x) => x.toLowerCase() === email.toLowerCase())) out.push(email);
  }
  return out;
}

const ATTENDEE = /^[^\s@<>,;]+@[^\s@<>,;]+\.[^\s@<>,;]+$/;
/** At most this many attendees go with one appointment (the back end refuses more). */
export const MAX_ATTENDEES = 20;

/** Reads the attendee field: addresses separated by commas or semicolons; null when one is not an address. */
export function parseAttendees(textValue: string): string[] | null {
  const parts = textValue
    .split(/[,;]/)
    .map((p) => p.trim())
    .filter(Boolean);
  if (parts.length > MAX_ATTENDEES || parts.some((p) => p.length > 254 || !ATTENDEE.test(p))) return null;
  const out: string[] = [];
  for (const p of parts) if (!out.some((x) => x.toLowerCase() === p.toLowerCase())) out.push(p);
  return out;
}

function eventWhen(action: PlanAction): string {
  const start = action.start ? new Date(action.start) : null;
  if (!start || Number.isNaN(start.getTime())) return '';
  const end = action.end ? new Date(action.end) : null;
  const from = `${formatDate(start)} ${formatTime(start)}`;
  if (!end || Number.isNaN(end.getTime())) return from;
  return start.toDateString() === end.toDateString() ? `${from}–${formatTime(end)}` : `${from} – ${formatDate(end)} ${formatTime(end)}`;
}

/** What the user chose for an appointment before creating it. */
interface EventChoice {
  calendarId: string;
  location: string;
  attendees: string;
  invite: boolean;
}

const EXAMPLES = [
  msg('Make a friendly email to Eneco about my outage'),
  msg('Reply briefly and confirm Thursday'),
  msg('Add an appointment with Sam tomorrow at 14:00'),
];

const MAIL_KINDS = ['compose_mail', 'reply_mail', 'revise_draft'];

/** Whether an action still waits for the user: not run yet, or run and held for review. */
function awaitsUser(a: PlanAction): boolean {
  return a.outcome === null || a.outcome === 'review_required';
}

/** The assistant panel. `onOpenDraft` opens the editor for a draft the assistant wrote. */
export function AssistantPanel(props: {
  sourceMessageId: string | null;
  accounts?: readonly Account[];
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
  const [editing, setEditing] = useState<{ index: number; subject: string; body: string } | null>(null);
  const [refine, setRefine] = useState<Record<number, string>>({});
  const [recipients, setRecipients] = useState<Record<number, string>>({});
  const [events, setEvents] = useState<Record<number, EventChoice>>({});
  /** The writable calendars for proposed appointments, read once when a plan first proposes one. */
  const [calendars, setCalendars] = useState<{ list: WritableCalendar[] | null; error: string | null }>({ list: null, error: null });
  const calendarsAsked = useRef(false);
  /** Counts requests and "Start over": an answer to an older round is dropped. */
  const asking = useRef(0);
  const busyRef = useRef(false);
  const usable = assistantUsable(status);
  // A new plan is brought into view below the question, so that its actions and their buttons show at once.
  const planSection = useRef<HTMLElement>(null);
  const planId = plan?.id ?? null;
  useEffect(() => {
    if (planId) planSection.current?.scrollIntoView?.({ block: 'start' });
  }, [planId]);

  const ask = useCallback(async () => {
    const request = instruction.trim();
    if (!request || busyRef.current) return;
    const mine = ++asking.current;
    const requestId = crypto.randomUUID();
    busyRef.current = true;
    setBusy(true);
    setError(null);
    let read: PlanView | null = null;
    /** Shows a new plan; what the user had entered for the previous one goes with it. */
    const show = (next: PlanView) => {
      setPlan(next);
      setEditing(null);
      setRefine({});
      setRecipients({});
      setEvents({});
    };
    try {
      const planned = await backend.aiAssistantPlan({
        input: {
          instruction: request,
          request_id: requestId,
          source_message_id: props.sourceMessageId,
          account_hint: null,
          calendar_hint: null,
          timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC',
        },
      });
      read = readPlan(planned, requestId);
      if (!read) throw new Error(t('The operation could not be completed. Please try again.'));
      const executed = await backend.aiAssistantExecute({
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
      show(merged);
    } catch (e) {
      if (mine !== asking.current) return;
      setError(failureText(e));
      // A plan whose first run failed is still shown: its actions can be run one by one. When no plan
      // came, the previous one stays.
      if (read) show(read);
    } finally {
      if (mine === asking.current) {
        busyRef.current = false;
        setBusy(false);
      }
    }
  }, [instruction, props]);

  /** Runs one step on the shown plan; the answer is dropped when the user started over meanwhile. */
  const step = async (work: (p: PlanView) => Promise<(p: PlanView) => PlanView>) => {
    if (!plan || busyRef.current) return;
    const mine = asking.current;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      const apply = await work(plan);
      if (mine === asking.current) setPlan((p) => (p ? apply(p) : p));
    } catch (e) {
      if (mine === asking.current) setError(failureText(e));
    } finally {
      if (mine === asking.current) {
        busyRef.current = false;
        setBusy(false);
      }
    }
  };

  /** Stores a new subject and body of one action; the answer replaces the plan. */
  const storeContent = async (p: PlanView, index: number, subject: string, body: string) => {
    const answer = await backend.aiAssistantUpdateContent({
      input: { plan_id: p.id, request_id: p.requestId, index, subject, body },
    });
    const next = readPlan(answer, p.requestId);
    if (!next) throw new Error(t('The operation could not be completed. Please try again.'));
    return (current: PlanView) => replacePlan(current, next);
  };

  const editsOpen = () => {
    if (editing === null) return false;
    setError(t('Save or cancel your edits first.'));
    return true;
  };

  const run = (action: PlanAction, sendNow: boolean) => {
    if (editsOpen()) return;
    if (!action.accountId) {
      setError(t('Choose a sending account first.'));
      return;
    }
    executeOne({
      index: action.index,
      account_id: action.accountId,
      calendar_id: action.calendarId,
      location: action.location || null,
      recipient_email: recipientOf(action, recipients[action.index]),
      attendee_emails: [],
      send_now: sendNow,
    });
  };

  /** Runs one action of the plan, approved once, with the user's choice for it. */
  const executeOne = (choice: {
    index: number;
    account_id: string | null;
    calendar_id: string | null;
    location: string | null;
    recipient_email: string | null;
    attendee_emails: string[];
    send_now: boolean;
  }) => {
    void step(async (p) => {
      const executed = await backend.aiAssistantExecute({
        input: { plan_id: p.id, request_id: p.requestId, choices: [choice], approve_once: true, action_indices: [choice.index] },
      });
      return (current) => mergeOutcomes(current, executed);
    });
  };

  const selectAccount = (action: PlanAction, accountId: string) => {
    if (editsOpen()) return;
    void step(async (p) => {
      const answer = await backend.aiAssistantSelectAccount({
        input: { plan_id: p.id, request_id: p.requestId, index: action.index, account_id: accountId },
      });
      const next = readPlan(answer, p.requestId);
      if (!next) throw new Error(t('The operation could not be completed. Please try again.'));
      return (current) => replacePlan(current, next);
    });
  };

  const saveEdits = () => {
    const edits = editing;
    if (!edits) return;
    void step(async (p) => {
      const apply = await storeContent(p, edits.index, edits.subject, edits.body);
      setEditing(null);
      return apply;
    });
  };

  const restyle = (action: PlanAction, preset: RewritePreset) => {
    if (editsOpen()) return;
    void step(async (p) => {
      const answer = await backend.aiRewriteSelection({
        input: { selection: action.body, surrounding: '', language: writingLanguage(), preset },
      });
      const body = suggestionText(answer);
      if (body === null) throw new Error(t('The operation could not be completed. Please try again.'));
      return storeContent(p, action.index, action.subject, body);
    });
  };

  const refineMessage = (action: PlanAction) => {
    const change = (refine[action.index] ?? '').trim();
    if (!change || editsOpen()) return;
    void step(async (p) => {
      const answer = await backend.aiComposeInstruction({
        input: {
          mode: 'instruction',
          instruction: change,
          kind: action.kind === 'reply_mail' ? 'Reply' : 'New',
          source_id: action.sourceMessageId,
          account_id: action.accountId,
          subject: action.subject,
          recipients: action.to.length ? action.to : [recipientOf(action, recipients[action.index])].filter((x): x is string => !!x),
          existing_text: action.body.slice(0, EXISTING_TEXT_LIMIT),
          language: writingLanguage(),
          desired_length: 3,
        },
      });
      const body = suggestionText(answer);
      if (body === null) throw new Error(t('The operation could not be completed. Please try again.'));
      const apply = await storeContent(p, action.index, action.subject, body);
      setRefine((r) => ({ ...r, [action.index]: '' }));
      return apply;
    });
  };

  const accountName = (id: string) => {
    const a = props.accounts?.find((x) => x.id === id);
    return a ? a.display_name || a.email : id;
  };

  const startOver = () => {
    asking.current += 1;
    busyRef.current = false;
    setPlan(null);
    setInstruction('');
    setError(null);
    setEditing(null);
    setRefine({});
    setRecipients({});
    setEvents({});
    setBusy(false);
  };

  const wantsCalendars = plan?.actions.some((a) => a.kind === 'create_event' && awaitsUser(a)) ?? false;
  useEffect(() => {
    if (!wantsCalendars || calendarsAsked.current) return;
    calendarsAsked.current = true;
    let live = true;
    backend.calendarsList().then(
      (answer) => live && setCalendars({ list: writableCalendars(answer), error: null }),
      (e) => {
        if (!live) return;
        setCalendars({ list: null, error: failureText(e) });
        // A later plan asks again.
        calendarsAsked.current = false;
      },
    );
    return () => {
      live = false;
    };
  }, [wantsCalendars]);

  /** The user's choice for an appointment so far, or what the planner proposed. */
  const eventChoice = (a: PlanAction): EventChoice => {
    const chosen = events[a.index];
    if (chosen) return chosen;
    const offered = calendars.list ? calendarsFor(a, calendars.list) : null;
    const calendarId =
      offered === null
        ? (a.calendarId ?? '')
        : a.calendarId && offered.some((c) => c.id === a.calendarId)
          ? a.calendarId
          : offered.length === 1
            ? offered[0].id
            : '';
    return { calendarId, location: a.location, attendees: proposedAttendees(a).join(', '), invite: false };
  };

  const changeEvent = (a: PlanAction, patch: Partial<EventChoice>) => setEvents((e) => ({ ...e, [a.index]: { ...eventChoice(a), ...patch } }));

  /** Creates one proposed appointment with the calendar, location and attendees chosen. */
  const createEvent = (action: PlanAction) => {
    if (editsOpen()) return;
    const choice = eventChoice(action);
    if (!choice.calendarId) {
      setError(t('Choose a calendar'));
      return;
    }
    const attendees = parseAttendees(choice.attendees);
    if (attendees === null) {
      setError(t('Enter valid attendee email addresses separated by commas.'));
      return;
    }
    const calendar = calendars.list?.find((c) => c.id === choice.calendarId);
    executeOne({
      index: action.index,
      account_id: calendar?.accountId ?? action.accountId,
      calendar_id: choice.calendarId,
      location: choice.location.trim() || null,
      recipient_email: null,
      attendee_emails: attendees,
      send_now: choice.invite && attendees.length > 0,
    });
  };

  return (
    <ModalFrame labelledBy="assistant-title" onEscape={props.onClose} scrolling>
      <h2 id="assistant-title">{t('Ask Quillpost')}</h2>
      <div className="dialog-scroll">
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
          <form
            aria-busy={busy}
            onSubmit={(e) => {
              e.preventDefault();
              void ask();
            }}
          >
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
              <button type="button" disabled={busy} onClick={startOver}>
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
          <section ref={planSection} aria-label={t('Proposed actions')} aria-busy={busy}>
            <h3>{t('Proposed actions')}</h3>
            <ol>
              {plan.actions.map((a) => {
                const mail = MAIL_KINDS.includes(a.kind);
                const open = mail && awaitsUser(a);
                const edits = editing?.index === a.index ? editing : null;
                return (
                  <li key={a.index} className="assistant-action">
                    {open && a.accountChoices.length > 0 && (
                      <label>
                        {t('From')}
                        <select value={a.accountId ?? ''} disabled={busy} onChange={(e) => e.target.value && selectAccount(a, e.target.value)}>
                          {a.accountId === null && <option value="">{t('Choose a sending account first.')}</option>}
                          {a.accountChoices.map((id) => (
                            <option key={id} value={id}>
                              {accountName(id)}
                            </option>
                          ))}
                        </select>
                      </label>
                    )}
                    {open && a.to.length === 0 && a.candidates.length > 1 && (
                      <label>
                        {t('To')}
                        <select
                          value={recipientOf(a, recipients[a.index]) ?? ''}
                          disabled={busy}
                          onChange={(e) => setRecipients((r) => ({ ...r, [a.index]: e.target.value }))}
                        >
                          {recipientOf(a, recipients[a.index]) === null && <option value="" />}
                          {a.candidates.map((c) => (
                            <option key={c.email} value={c.email}>
                              {c.name ? `${c.name} <${c.email}>` : c.email}
                            </option>
                          ))}
                        </select>
                      </label>
                    )}
                    {edits ? (
                      <form
                        onSubmit={(e) => {
                          e.preventDefault();
                          saveEdits();
                        }}
                      >
                        <label>
                          {t('Subject')}
                          <input value={edits.subject} disabled={busy} onChange={(e) => setEditing({ ...edits, subject: e.target.value })} />
                        </label>
                        <label>
                          {t('Write your message')}
                          <textarea value={edits.body} disabled={busy} onChange={(e) => setEditing({ ...edits, body: e.target.value })} />
                        </label>
                        <div className="dialog-buttons">
                          <button type="button" disabled={busy} onClick={() => setEditing(null)}>
                            {t('Cancel')}
                          </button>
                          <button type="submit" disabled={busy}>
                            {t('Save')}
                          </button>
                        </div>
                      </form>
                    ) : (
                      <>
                        {a.subject && <p className="action-subject">{a.subject}</p>}
                        {a.preview && <pre className="action-body">{a.preview}</pre>}
                      </>
                    )}
                    {a.kind === 'create_event' && (
                      <div className="action-event">
                        <p className="action-subject">{a.title || t('Untitled appointment')}</p>
                        {eventWhen(a) && <p>{eventWhen(a)}</p>}
                      </div>
                    )}
                    {a.kind === 'create_event' && awaitsUser(a) && (
                      <EventControls
                        action={a}
                        choice={eventChoice(a)}
                        calendars={calendars.list ? calendarsFor(a, calendars.list) : null}
                        calendarsError={calendars.error}
                        busy={busy}
                        onChange={(patch) => changeEvent(a, patch)}
                        onCreate={() => createEvent(a)}
                      />
                    )}
                    {a.question && <p>{a.question}</p>}
                    {a.message ? <p>{a.message}</p> : a.outcome === 'queued' && <p>{t('Message queued locally for sending')}</p>}
                    {open && !edits && (
                      <>
                        <button type="button" disabled={busy} onClick={() => !editsOpen() && setEditing({ index: a.index, subject: a.subject, body: a.body })}>
                          {t('Edit message')}
                        </button>
                        <fieldset>
                          <legend>{t('AI rewrite style')}</legend>
                          {PRESETS.map(([preset, label]) => (
                            <button key={preset} type="button" disabled={busy || !a.body.trim()} onClick={() => restyle(a, preset)}>
                              {t(label)}
                            </button>
                          ))}
                        </fieldset>
                        <form
                          onSubmit={(e) => {
                            e.preventDefault();
                            refineMessage(a);
                          }}
                        >
                          <label>
                            {t('Make a change')}
                            <input
                              value={refine[a.index] ?? ''}
                              disabled={busy}
                              placeholder={t('For example, make it warmer and add two examples')}
                              title={t('Make it shorter, warmer or more detailed')}
                              onChange={(e) => setRefine((r) => ({ ...r, [a.index]: e.target.value }))}
                            />
                          </label>
                          <button type="submit" disabled={busy || !(refine[a.index] ?? '').trim()}>
                            {t('Refine message')}
                          </button>
                        </form>
                        <div className="action-buttons">
                          <button type="button" disabled={busy} onClick={() => run(a, false)}>
                            {t('Save draft')}
                          </button>
                          {a.kind !== 'revise_draft' && (
                            <button type="button" disabled={busy} onClick={() => run(a, true)}>
                              {t('Send now')}
                            </button>
                          )}
                        </div>
                      </>
                    )}
                    {a.draftId && (
                      <button type="button" onClick={() => props.onOpenDraft(a.draftId as string)}>
                        {t('Open draft')}
                      </button>
                    )}
                  </li>
                );
              })}
            </ol>
          </section>
        )}
      </div>
      <div className="dialog-buttons">
        <button type="button" onClick={props.onClose}>
          {t('Close')}
        </button>
      </div>
    </ModalFrame>
  );
}

/** The choices of a proposed appointment: its calendar, location and attendees, and whether to invite them. */
function EventControls(props: {
  action: PlanAction;
  choice: EventChoice;
  calendars: WritableCalendar[] | null;
  calendarsError: string | null;
  busy: boolean;
  onChange: (patch: Partial<EventChoice>) => void;
  onCreate: () => void;
}) {
  const { action, choice } = props;
  const id = `assistant-event-${action.index}`;
  // Without the list (not read yet, or it failed) the planner's calendar is the only one known.
  const options = props.calendars ?? (action.calendarId ? [{ id: action.calendarId, accountId: action.accountId, name: action.calendarId }] : []);
  const attendees = parseAttendees(choice.attendees);
  return (
    <form
      className="assistant-event"
      onSubmit={(e) => {
        e.preventDefault();
        props.onCreate();
      }}
    >
      <p className="hint">{t('Check the proposed date and time before creating this appointment')}</p>
      <label>
        {t('Calendar')}
        <select
          value={choice.calendarId}
          disabled={props.busy}
          aria-describedby={props.calendarsError ? `${id}-calendars` : undefined}
          onChange={(e) => props.onChange({ calendarId: e.target.value })}
        >
          {!options.some((c) => c.id === choice.calendarId) && <option value="">{t('Choose a calendar')}</option>}
          {options.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name || c.id}
            </option>
          ))}
        </select>
      </label>
      {props.calendarsError && (
        <p id={`${id}-calendars`} className="error-text">
          {props.calendarsError}
        </p>
      )}
      <label>
        {t('Location')}
        <input value={choice.location} disabled={props.busy} onChange={(e) => props.onChange({ location: e.target.value })} />
      </label>
      <label>
        {t('Attendees')}
        <input
          value={choice.attendees}
          disabled={props.busy}
          aria-describedby={`${id}-attendees`}
          aria-invalid={attendees === null}
          onChange={(e) => props.onChange({ attendees: e.target.value })}
        />
      </label>
      <p id={`${id}-attendees`} className="hint">
        {t('Separate email addresses with commas.')}
      </p>
      {attendees !== null && attendees.length > 0 && (
        <label>
          <input type="checkbox" checked={choice.invite} disabled={props.busy} onChange={(e) => props.onChange({ invite: e.target.checked })} />
          {t('Send invitations')}
        </label>
      )}
      <button type="submit" disabled={props.busy || !choice.calendarId}>
        {t('Create appointment')}
      </button>
    </form>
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
      backend
        .aiReminderClaim()
        .then(
          (due) => {
            if (live && due === true) setShown(true);
          },
          // A reminder that cannot be claimed stays for a later try; nothing to show meanwhile.
          () => undefined,
        )
        .finally(() => {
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
