// The assistant panel's state and how each event changes it: the request, the plan the local model proposed
// with the outcome of each action, and what the user chose or edited for each action; with the plan as the
// panel shows it, made from the back end's records.
import type { AssistantAction, AssistantPlan, AssistantReceipt, AssistantRecipientResolution, CalendarView } from '../bindings';

/** One candidate for an action's recipient, as the planner resolved it. */
export interface RecipientCandidate {
  name: string;
  email: string;
}

/** A recipient resolution: the candidates found for a term and the one the planner picked. */
export interface Resolution {
  term: string;
  candidates: RecipientCandidate[];
  autoSelected: number | null;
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
  attendees: Resolution[];
  /** The recipient's candidates and the one the planner picked, if any. */
  candidates: RecipientCandidate[];
  autoSelected: number | null;
  to: string[];
  subject: string;
  /** The full text the saved draft will contain. */
  body: string;
  /** What the panel shows of it (the back end may shorten a long message). */
  preview: string;
  /** False when the back end shortened the preview. */
  previewComplete: boolean;
  question: string;
  sourceMessageId: string | null;
  /** The outcome word of running the action ("review_required", "draft_created", "queued", …). */
  outcome: string | null;
  draftId: string | null;
  /** The messages a search found, in the order found. */
  searchIds: string[];
  message: string | null;
}

export interface PlanView {
  id: string;
  requestId: string;
  actions: PlanAction[];
}

/**
 * A resolution as the panel uses it: candidates without an address are left out, and a pick that names no
 * candidate is no pick.
 */
function resolutionOf(r: AssistantRecipientResolution): Resolution {
  const candidates = (r.candidates ?? []).filter((c) => c.email).map((c) => ({ name: c.name ?? '', email: c.email }));
  const auto = r.auto_selected;
  return { term: r.term ?? '', candidates, autoSelected: auto !== null && auto !== undefined && auto >= 0 && auto < candidates.length ? auto : null };
}

function actionOf(a: AssistantAction, index: number): PlanAction {
  const recipient = a.recipient ? resolutionOf(a.recipient) : null;
  return {
    index,
    kind: a.kind,
    status: a.status,
    accountId: a.account_id ?? null,
    accountChoices: a.account_choices ?? [],
    calendarId: a.calendar_id ?? null,
    calendarChoices: a.calendar_choices ?? [],
    location: a.location ?? '',
    title: a.title ?? '',
    start: a.start ?? null,
    end: a.end ?? null,
    attendees: (a.attendees ?? []).map(resolutionOf),
    candidates: recipient?.candidates ?? [],
    autoSelected: recipient?.autoSelected ?? null,
    to: (a.to ?? []).map((x) => x.email).filter(Boolean),
    subject: a.subject ?? '',
    body: a.body ?? '',
    preview: a.preview_body || a.body || '',
    previewComplete: a.preview_complete !== false,
    question: a.question ?? '',
    sourceMessageId: a.source_message_id ?? null,
    outcome: null,
    draftId: null,
    searchIds: [],
    message: null,
  };
}

/** The plan as the panel shows it: its actions by position, not run yet. */
export function planView(plan: AssistantPlan): PlanView {
  return { id: plan.id, requestId: plan.request_id, actions: plan.actions.map(actionOf) };
}

/** A plan the back end answered after an edit, keeping what running its actions already gave. */
export function replacePlan(previous: PlanView, next: PlanView): PlanView {
  const done = new Map(previous.actions.map((a) => [a.index, a]));
  return {
    ...next,
    actions: next.actions.map((a) => {
      const before = done.get(a.index);
      return before ? { ...a, outcome: before.outcome, draftId: before.draftId, message: before.message, searchIds: before.searchIds } : a;
    }),
  };
}

/** Merges the outcomes of "ai.assistant_execute" into the plan by action index. */
export function mergeOutcomes(plan: PlanView, receipt: AssistantReceipt): PlanView {
  const byIndex = new Map(receipt.outcomes.map((o) => [o.index, o]));
  return {
    ...plan,
    actions: plan.actions.map((a) => {
      const o = byIndex.get(a.index);
      if (!o) return a;
      return {
        ...a,
        outcome: o.status ?? a.outcome,
        draftId: o.draft_id ?? a.draftId,
        message: o.message ?? a.message,
        searchIds: o.search_ids?.length ? o.search_ids : a.searchIds,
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

/** The writable calendars of a "calendars.list" answer. */
export function writableCalendars(views: readonly CalendarView[]): WritableCalendar[] {
  return views.filter((v) => v.calendar.can_write).map(({ calendar: c }) => ({ id: c.id, accountId: c.account_id, name: c.name }));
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

export const MAIL_KINDS = ['compose_mail', 'reply_mail', 'revise_draft'];

/** Whether an action still waits for the user: not run yet, or run and held for review. */
export function awaitsUser(a: PlanAction): boolean {
  return a.outcome === null || a.outcome === 'review_required';
}

/** What the user chose for an appointment before creating it. */
export interface EventChoice {
  calendarId: string;
  location: string;
  attendees: string;
  invite: boolean;
}

/** An action's subject and body as the user edits them. */
export interface ContentEdit {
  index: number;
  subject: string;
  body: string;
}

export interface AssistantState {
  instruction: string;
  plan: PlanView | null;
  busy: boolean;
  error: string | null;
  editing: ContentEdit | null;
  /** Per action: the change asked for with "Refine message", the recipient picked, the appointment's choices. */
  refine: Record<number, string>;
  recipients: Record<number, string>;
  events: Record<number, EventChoice>;
  /** The writable calendars for proposed appointments, read once when a plan first proposes one. */
  calendars: { list: WritableCalendar[] | null; error: string | null };
}

export type AssistantEvent =
  | { type: 'instruction'; text: string }
  /** A request or a step on the plan starts. */
  | { type: 'started' }
  | { type: 'ended' }
  | { type: 'failed'; error: string }
  /** A new plan: what the user entered for the previous one goes with it. */
  | { type: 'planShown'; plan: PlanView }
  /** The back end's plan after an edit, keeping the outcomes already known. */
  | { type: 'planEdited'; next: PlanView }
  | { type: 'outcomes'; receipt: AssistantReceipt }
  | { type: 'editing'; edit: ContentEdit | null }
  | { type: 'refine'; index: number; text: string }
  | { type: 'recipient'; index: number; email: string }
  | { type: 'eventChanged'; action: PlanAction; patch: Partial<EventChoice> }
  | { type: 'calendarsRead'; list: WritableCalendar[] }
  | { type: 'calendarsFailed'; error: string }
  | { type: 'startedOver' };

export const INITIAL_ASSISTANT: AssistantState = {
  instruction: '',
  plan: null,
  busy: false,
  error: null,
  editing: null,
  refine: {},
  recipients: {},
  events: {},
  calendars: { list: null, error: null },
};

/** The user's choice for an appointment so far, or what the planner proposed. */
export function eventChoiceOf(s: AssistantState, a: PlanAction): EventChoice {
  const chosen = s.events[a.index];
  if (chosen) return chosen;
  const offered = s.calendars.list ? calendarsFor(a, s.calendars.list) : null;
  const calendarId =
    offered === null
      ? (a.calendarId ?? '')
      : a.calendarId && offered.some((c) => c.id === a.calendarId)
        ? a.calendarId
        : offered.length === 1
          ? offered[0].id
          : '';
  return { calendarId, location: a.location, attendees: proposedAttendees(a).join(', '), invite: false };
}

export function reduceAssistant(s: AssistantState, e: AssistantEvent): AssistantState {
  switch (e.type) {
    case 'instruction':
      return { ...s, instruction: e.text };
    case 'started':
      return { ...s, busy: true, error: null };
    case 'ended':
      return { ...s, busy: false };
    case 'failed':
      return { ...s, error: e.error };
    case 'planShown':
      return { ...s, plan: e.plan, editing: null, refine: {}, recipients: {}, events: {} };
    case 'planEdited':
      return s.plan ? { ...s, plan: replacePlan(s.plan, e.next) } : s;
    case 'outcomes':
      return s.plan ? { ...s, plan: mergeOutcomes(s.plan, e.receipt) } : s;
    case 'editing':
      return { ...s, editing: e.edit };
    case 'refine':
      return { ...s, refine: { ...s.refine, [e.index]: e.text } };
    case 'recipient':
      return { ...s, recipients: { ...s.recipients, [e.index]: e.email } };
    case 'eventChanged':
      return { ...s, events: { ...s.events, [e.action.index]: { ...eventChoiceOf(s, e.action), ...e.patch } } };
    case 'calendarsRead':
      return { ...s, calendars: { list: e.list, error: null } };
    case 'calendarsFailed':
      return { ...s, calendars: { list: null, error: e.error } };
    case 'startedOver':
      return { ...s, plan: null, instruction: '', error: null, editing: null, refine: {}, recipients: {}, events: {}, busy: false };
  }
}
