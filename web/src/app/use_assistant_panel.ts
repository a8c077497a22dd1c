// What the assistant panel does: asks the local model for a plan and runs it at once, closing the panel for
// a single draft written or message queued; runs, edits, restyles and refines one action at a time; reads
// the writable calendars when a plan proposes an appointment. An answer to a request the user has started
// over from is dropped.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import type { AssistantActionChoice } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { existingText, suggestionText, writingLanguage, type RewritePreset } from '../compose/WritingTools';
import { assistantUsable, useAiStatus } from './assistant';
import {
  awaitsUser,
  eventChoiceOf,
  INITIAL_ASSISTANT,
  MAIL_KINDS,
  mergeOutcomes,
  parseAttendees,
  planView,
  recipientOf,
  reduceAssistant,
  writableCalendars,
  type AssistantEvent,
  type AssistantState,
  type PlanAction,
  type PlanView,
} from './assistant_state';

export interface AssistantPanelProps {
  sourceMessageId: string | null;
  onClose: () => void;
  onOpenDraft: (draftId: string) => void;
  onReport: (text: string) => void;
}

const NO_ANSWER = () => new Error(t('The operation could not be completed. Please try again.'));

/** The writable calendars, read once when a plan proposes an appointment that waits for the user (again after a failure). */
function useCalendarsWhenProposed(plan: PlanView | null, dispatch: (e: AssistantEvent) => void) {
  const asked = useRef(false);
  const wanted = plan?.actions.some((a) => a.kind === 'create_event' && awaitsUser(a)) ?? false;
  useEffect(() => {
    if (!wanted || asked.current) return;
    asked.current = true;
    let live = true;
    backend.calendarsList().then(
      (views) => live && dispatch({ type: 'calendarsRead', list: writableCalendars(views) }),
      (e) => {
        if (!live) return;
        dispatch({ type: 'calendarsFailed', error: failureText(e) });
        // A later plan asks again.
        asked.current = false;
      },
    );
    return () => {
      live = false;
    };
  }, [wanted, dispatch]);
}

/** Asking: the plan, then at once its run without choices; a single draft or queued message closes the panel. */
function useAsk(
  props: AssistantPanelProps,
  instruction: string,
  rounds: { asking: { current: number }; busy: { current: boolean } },
  dispatch: (e: AssistantEvent) => void,
) {
  return useCallback(async () => {
    const request = instruction.trim();
    if (!request || rounds.busy.current) return;
    const mine = ++rounds.asking.current;
    const requestId = crypto.randomUUID();
    rounds.busy.current = true;
    dispatch({ type: 'started' });
    let read: PlanView | null = null;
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
      read = planView(planned);
      const executed = await backend.aiAssistantExecute({
        input: { plan_id: read.id, request_id: read.requestId, choices: [], approve_once: false, action_indices: null },
      });
      if (mine !== rounds.asking.current) return;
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
      dispatch({ type: 'planShown', plan: merged });
    } catch (e) {
      if (mine !== rounds.asking.current) return;
      dispatch({ type: 'failed', error: failureText(e) });
      // A plan whose first run failed is still shown: its actions can be run one by one. When no plan
      // came, the previous one stays.
      if (read) dispatch({ type: 'planShown', plan: read });
    } finally {
      if (mine === rounds.asking.current) {
        rounds.busy.current = false;
        dispatch({ type: 'ended' });
      }
    }
  }, [instruction, props]);
}

/** The edits of one mail action's content: its sender, its text edited, restyled or refined; each answer replaces the plan. */
function planEdits(
  state: AssistantState,
  dispatch: (e: AssistantEvent) => void,
  step: (work: (p: PlanView) => Promise<AssistantEvent>) => Promise<void>,
  editsOpen: () => boolean,
) {
  const { editing } = state;
  /** Stores a new subject and body of one action; the answer replaces the plan. */
  const storeContent = async (p: PlanView, index: number, subject: string, body: string): Promise<AssistantEvent> => {
    const answer = await backend.aiAssistantUpdateContent({ input: { plan_id: p.id, request_id: p.requestId, index, subject, body } });
    return { type: 'planEdited', next: planView(answer) };
  };

  const selectAccount = (action: PlanAction, accountId: string) => {
    if (editsOpen()) return;
    void step(async (p) => {
      const answer = await backend.aiAssistantSelectAccount({ input: { plan_id: p.id, request_id: p.requestId, index: action.index, account_id: accountId } });
      return { type: 'planEdited', next: planView(answer) };
    });
  };

  const saveEdits = () => {
    const edits = editing;
    if (!edits) return;
    void step(async (p) => {
      const done = await storeContent(p, edits.index, edits.subject, edits.body);
      dispatch({ type: 'editing', edit: null });
      return done;
    });
  };

  const restyle = (action: PlanAction, preset: RewritePreset) => {
    if (editsOpen()) return;
    void step(async (p) => {
      const answer = await backend.aiRewriteSelection({ input: { selection: action.body, surrounding: '', language: writingLanguage(), preset } });
      const body = suggestionText(answer);
      if (body === null) throw NO_ANSWER();
      return storeContent(p, action.index, action.subject, body);
    });
  };

  const refineMessage = (action: PlanAction) => {
    const change = (state.refine[action.index] ?? '').trim();
    if (!change || editsOpen()) return;
    void step(async (p) => {
      const accountId = action.accountId;
      if (!accountId) throw new Error(t('Choose a sending account first.'));
      const answer = await backend.aiComposeInstruction({
        input: {
          mode: 'instruction',
          instruction: change,
          kind: action.kind === 'reply_mail' ? 'Reply' : 'New',
          source_id: action.sourceMessageId,
          account_id: accountId,
          subject: action.subject,
          recipients: action.to.length ? action.to : [recipientOf(action, state.recipients[action.index])].filter((x): x is string => !!x),
          existing_text: existingText(action.body),
          language: writingLanguage(),
          desired_length: 3,
        },
      });
      const body = suggestionText(answer);
      if (body === null) throw NO_ANSWER();
      const done = await storeContent(p, action.index, action.subject, body);
      dispatch({ type: 'refine', index: action.index, text: '' });
      return done;
    });
  };

  return { selectAccount, saveEdits, restyle, refineMessage };
}

export function useAssistantPanel(props: AssistantPanelProps) {
  const { status, error: statusError } = useAiStatus(5000);
  const [state, dispatch] = useReducer(reduceAssistant, INITIAL_ASSISTANT);
  const { plan, editing } = state;
  /** Counts requests and "Start over": an answer to an older round is dropped. */
  const asking = useRef(0);
  const busyRef = useRef(false);
  useCalendarsWhenProposed(plan, dispatch);
  const ask = useAsk(props, state.instruction, { asking, busy: busyRef }, dispatch);

  /** Runs one step on the shown plan; its event is dropped when the user started over meanwhile. */
  const step = async (work: (p: PlanView) => Promise<AssistantEvent>) => {
    if (!plan || busyRef.current) return;
    const mine = asking.current;
    busyRef.current = true;
    dispatch({ type: 'started' });
    try {
      const done = await work(plan);
      if (mine === asking.current) dispatch(done);
    } catch (e) {
      if (mine === asking.current) dispatch({ type: 'failed', error: failureText(e) });
    } finally {
      if (mine === asking.current) {
        busyRef.current = false;
        dispatch({ type: 'ended' });
      }
    }
  };

  const editsOpen = () => {
    if (editing === null) return false;
    dispatch({ type: 'failed', error: t('Save or cancel your edits first.') });
    return true;
  };

  /** Runs one action of the plan, approved once, with the user's choice for it. */
  const executeOne = (choice: AssistantActionChoice) =>
    void step(async (p) => {
      const receipt = await backend.aiAssistantExecute({
        input: { plan_id: p.id, request_id: p.requestId, choices: [choice], approve_once: true, action_indices: [choice.index] },
      });
      return { type: 'outcomes', receipt };
    });

  const run = (action: PlanAction, sendNow: boolean) => {
    if (editsOpen()) return;
    if (!action.accountId) {
      dispatch({ type: 'failed', error: t('Choose a sending account first.') });
      return;
    }
    executeOne({
      index: action.index,
      account_id: action.accountId,
      calendar_id: action.calendarId,
      location: action.location || null,
      recipient_email: recipientOf(action, state.recipients[action.index]),
      attendee_emails: [],
      send_now: sendNow,
    });
  };

  const startOver = () => {
    asking.current += 1;
    busyRef.current = false;
    dispatch({ type: 'startedOver' });
  };

  /** Creates one proposed appointment with the calendar, location and attendees chosen; false when it is not sent. */
  const createEvent = (action: PlanAction): boolean => {
    if (editsOpen()) return false;
    const choice = eventChoiceOf(state, action);
    if (!choice.calendarId) {
      dispatch({ type: 'failed', error: t('Choose a calendar') });
      return false;
    }
    const attendees = parseAttendees(choice.attendees);
    if (attendees === null) {
      dispatch({ type: 'failed', error: t('Enter valid attendee email addresses separated by commas.') });
      return false;
    }
    const calendar = state.calendars.list?.find((c) => c.id === choice.calendarId);
    executeOne({
      index: action.index,
      account_id: calendar?.accountId ?? action.accountId,
      calendar_id: choice.calendarId,
      location: choice.location.trim() || null,
      recipient_email: null,
      attendee_emails: attendees,
      send_now: choice.invite && attendees.length > 0,
    });
    return true;
  };

  const edits = planEdits(state, dispatch, step, editsOpen);
  return {
    ...edits,
    state,
    dispatch,
    status,
    statusError,
    usable: assistantUsable(status),
    ask,
    run,
    startOver,
    createEvent,
    editsOpen,
  };
}
