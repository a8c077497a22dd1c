// The assistant panel ("Ask Quillpost"): the request, three examples, and the proposed actions with their
// editable content and buttons. Its state is assistant_state.ts, what it does use_assistant_panel.ts; this
// file draws.
import { useEffect, useRef, useState } from 'react';
import type { Account } from '../bindings';
import { msg, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { PRESETS } from '../compose/WritingTools';
import { ModalFrame } from './common';
import {
  awaitsUser,
  calendarsFor,
  eventChoiceOf,
  MAIL_KINDS,
  parseAttendees,
  recipientOf,
  type AssistantEvent,
  type EventChoice,
  type PlanAction,
  type WritableCalendar,
} from './assistant_state';
import { useAssistantPanel, type AssistantPanelProps } from './use_assistant_panel';
import './assistant-panel.css';

const EXAMPLES = [
  msg('Make a friendly email to Eneco about my outage'),
  msg('Reply briefly and confirm Thursday'),
  msg('Add an appointment with Sam tomorrow at 14:00'),
];

type Panel = ReturnType<typeof useAssistantPanel>;

/** The assistant panel. `onOpenDraft` opens the editor for a draft the assistant wrote. */
export function AssistantPanel(
  props: AssistantPanelProps & { accounts?: readonly Account[]; onOpenSettings: () => void; onOpenMessage?: (id: string) => void },
) {
  const panel = useAssistantPanel(props);
  const { state, dispatch, status, statusError, usable } = panel;
  const { plan, busy, instruction } = state;
  // A new plan is brought into view below the question, so that its actions and their buttons show at once.
  const planSection = useRef<HTMLElement>(null);
  const planId = plan?.id ?? null;
  useEffect(() => {
    if (planId) planSection.current?.scrollIntoView?.({ block: 'start' });
  }, [planId]);
  const accountName = (id: string) => {
    const a = props.accounts?.find((x) => x.id === id);
    return a ? a.display_name || a.email : id;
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
              void panel.ask();
            }}
          >
            <label>
              {t('What would you like to do?')}
              <textarea
                value={instruction}
                disabled={busy}
                placeholder={t('Write an email, reply, find mail or add an appointment…')}
                onChange={(e) => dispatch({ type: 'instruction', text: e.target.value })}
              />
            </label>
            <p className="hint">
              {t('Ask in your own words. Your local model prepares the actions, and Quillpost checks the people, accounts and permissions.')}
            </p>
            {/* The message selected in the main window goes with the request. */}
            {props.sourceMessageId !== null && <p className="hint">{t('Selected message included')}</p>}
            <fieldset>
              <legend>{t('Examples')}</legend>
              {EXAMPLES.map((example) => (
                <button key={example} type="button" disabled={busy} onClick={() => dispatch({ type: 'instruction', text: t(example) })}>
                  {t(example)}
                </button>
              ))}
            </fieldset>
            <div className="dialog-buttons">
              <button type="button" disabled={busy} onClick={panel.startOver}>
                {t('Start over')}
              </button>
              <button type="submit" disabled={busy || !instruction.trim()}>
                {t('Ask Quillpost')}
              </button>
            </div>
          </form>
        )}
        {state.error && (
          <p role="alert" className="error-text">
            {state.error}
          </p>
        )}
        {plan && (
          <section ref={planSection} aria-label={t('Proposed actions')} aria-busy={busy}>
            <h3>{t('Proposed actions')}</h3>
            <ol>
              {plan.actions.map((a) => (
                <ProposedAction
                  key={a.index}
                  action={a}
                  panel={panel}
                  accountName={accountName}
                  onOpenDraft={props.onOpenDraft}
                  onOpenMessage={props.onOpenMessage}
                />
              ))}
            </ol>
          </section>
        )}
      </div>
      <div className="dialog-buttons">
        <button type="button" title={t('Close dialog')} onClick={props.onClose}>
          {t('Close')}
        </button>
      </div>
    </ModalFrame>
  );
}

/** What each kind of proposed action is called on its card. */
const ACTION_NAMES: Record<string, string> = {
  compose_mail: msg('Create a message'),
  reply_mail: msg('Follow the conversation'),
  revise_draft: msg('Revise draft'),
  create_event: msg('Create appointments'),
  find_mail: msg('Find mail'),
  summarize_thread: msg('Conversation summary'),
};

/** The address the user typed for an action's recipient: one that is none of the planner's candidates. */
function typedRecipient(a: PlanAction, picked: string | undefined): string {
  return picked && !a.candidates.some((c) => c.email === picked) ? picked : '';
}

/** One proposed action: its sender and recipient choices, its content (or its edit), and its buttons. */
function ProposedAction(props: {
  action: PlanAction;
  panel: Panel;
  accountName: (id: string) => string;
  onOpenDraft: (draftId: string) => void;
  onOpenMessage?: (id: string) => void;
}) {
  const { action: a, panel } = props;
  const { state, dispatch } = panel;
  const { busy, recipients, editing } = state;
  const mail = MAIL_KINDS.includes(a.kind);
  const open = mail && awaitsUser(a);
  const edits = editing?.index === a.index ? editing : null;
  return (
    <li className="assistant-action">
      {ACTION_NAMES[a.kind] && <h4 className="action-kind">{t(ACTION_NAMES[a.kind])}</h4>}
      {a.outcome === 'review_required' && <p className="action-status">{t('Review needed')}</p>}
      {open && a.accountChoices.length > 0 && (
        <label>
          {t('From')}
          <select value={a.accountId ?? ''} disabled={busy} onChange={(e) => e.target.value && panel.selectAccount(a, e.target.value)}>
            {a.accountId === null && <option value="">{t('Choose a sending account first.')}</option>}
            {a.accountChoices.map((id) => (
              <option key={id} value={id}>
                {props.accountName(id)}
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
            onChange={(e) => dispatch({ type: 'recipient', index: a.index, email: e.target.value })}
          >
            {recipientOf(a, recipients[a.index]) === null && <option value="">{t('Choose a person')}</option>}
            {a.candidates.map((c) => (
              <option key={c.email} value={c.email}>
                {c.name ? `${c.name} <${c.email}>` : c.email}
              </option>
            ))}
          </select>
        </label>
      )}
      {open && a.to.length === 0 && (
        <label>
          {t('Or enter an exact address')}
          <input
            type="email"
            disabled={busy}
            value={typedRecipient(a, recipients[a.index])}
            onChange={(e) => dispatch({ type: 'recipient', index: a.index, email: e.target.value.trim() })}
          />
        </label>
      )}
      {edits ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            panel.saveEdits();
          }}
        >
          <label>
            {t('Subject')}
            <input value={edits.subject} disabled={busy} onChange={(e) => dispatch({ type: 'editing', edit: { ...edits, subject: e.target.value } })} />
          </label>
          <label>
            {t('Write your message')}
            <textarea value={edits.body} disabled={busy} onChange={(e) => dispatch({ type: 'editing', edit: { ...edits, body: e.target.value } })} />
          </label>
          <div className="dialog-buttons">
            <button type="button" disabled={busy} onClick={() => dispatch({ type: 'editing', edit: null })}>
              {t('Cancel')}
            </button>
            <button type="submit" disabled={busy}>
              {t('Save')}
            </button>
          </div>
        </form>
      ) : (
        <>
          {open && a.subject && <p className="hint">{t('Subject to review')}</p>}
          {a.subject && <p className="action-subject">{a.subject}</p>}
          {a.preview && <pre className="action-body">{a.preview}</pre>}
          {/* The back end shortens a long message for the card; what is sent is the whole of it. */}
          {mail && a.preview.length < a.body.length && (
            <p className="hint">{t('Preview shortened. Open the saved draft for the full message before sending.')}</p>
          )}
        </>
      )}
      {a.kind === 'create_event' && (
        <div className="action-event">
          <p className="action-subject">{a.title || t('Untitled appointment')}</p>
          <p>{eventWhen(a) || t('Time needs clarification')}</p>
        </div>
      )}
      {a.kind === 'create_event' && awaitsUser(a) && (
        <EventControls
          action={a}
          choice={eventChoiceOf(state, a)}
          calendars={state.calendars.list ? calendarsFor(a, state.calendars.list) : null}
          calendarsError={state.calendars.error}
          busy={busy}
          onChange={(patch) => dispatch({ type: 'eventChanged', action: a, patch })}
          onCreate={() => panel.createEvent(a)}
        />
      )}
      {a.question && (
        <p>
          <strong>{t('Need more detail')}</strong> {a.question}
        </p>
      )}
      {a.message ? <p>{a.message}</p> : a.outcome === 'queued' && <p>{t('Message queued locally for sending')}</p>}
      {open && !edits && <MailButtons action={a} panel={panel} />}
      {a.searchIds.length > 0 && <SearchResults ids={a.searchIds} onOpen={props.onOpenMessage} />}
      {a.draftId && (
        <button type="button" onClick={() => props.onOpenDraft(a.draftId as string)}>
          {t('Open draft')}
        </button>
      )}
    </li>
  );
}

/** The buttons of a mail action that waits for the user: edit, restyle, refine, save or send. */
function MailButtons(props: { action: PlanAction; panel: Panel }) {
  const { action: a, panel } = props;
  const { busy, refine } = panel.state;
  const dispatch: (e: AssistantEvent) => void = panel.dispatch;
  return (
    <>
      <button
        type="button"
        disabled={busy}
        onClick={() => !panel.editsOpen() && dispatch({ type: 'editing', edit: { index: a.index, subject: a.subject, body: a.body } })}
      >
        {t('Edit message')}
      </button>
      <fieldset>
        <legend>{t('AI rewrite style')}</legend>
        {PRESETS.map(([preset, label]) => (
          <button key={preset} type="button" disabled={busy || !a.body.trim()} onClick={() => panel.restyle(a, preset)}>
            {t(label)}
          </button>
        ))}
      </fieldset>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          panel.refineMessage(a);
        }}
      >
        <label>
          {t('Make a change')}
          <input
            value={refine[a.index] ?? ''}
            disabled={busy}
            placeholder={t('For example, make it warmer and add two examples')}
            title={t('Make it shorter, warmer or more detailed')}
            onChange={(e) => dispatch({ type: 'refine', index: a.index, text: e.target.value })}
          />
        </label>
        <button type="submit" disabled={busy || !(refine[a.index] ?? '').trim()}>
          {t('Refine message')}
        </button>
      </form>
      <div className="action-buttons">
        <button type="button" disabled={busy} onClick={() => panel.run(a, false)}>
          {t('Save draft')}
        </button>
        {a.kind !== 'revise_draft' && (
          <button type="button" disabled={busy} onClick={() => panel.run(a, true)}>
            {t('Send now')}
          </button>
        )}
      </div>
    </>
  );
}

function eventWhen(action: PlanAction): string {
  const start = action.start ? new Date(action.start) : null;
  if (!start || Number.isNaN(start.getTime())) return '';
  const end = action.end ? new Date(action.end) : null;
  const from = `${formatDate(start)} ${formatTime(start)}`;
  if (!end || Number.isNaN(end.getTime())) return from;
  return start.toDateString() === end.toDateString() ? `${from}–${formatTime(end)}` : `${from} – ${formatDate(end)} ${formatTime(end)}`;
}

/** The choices of a proposed appointment: its calendar, location and attendees, and whether to invite them. */
function EventControls(props: {
  action: PlanAction;
  choice: EventChoice;
  calendars: WritableCalendar[] | null;
  calendarsError: string | null;
  busy: boolean;
  onChange: (patch: Partial<EventChoice>) => void;
  onCreate: () => boolean;
}) {
  const { action, choice } = props;
  const id = `assistant-event-${action.index}`;
  // Without the list (not read yet, or it failed) the planner's calendar is the only one known.
  const options = props.calendars ?? (action.calendarId ? [{ id: action.calendarId, accountId: action.accountId, name: action.calendarId }] : []);
  const attendees = parseAttendees(choice.attendees);
  // Set when this appointment is asked for; while the panel is then busy, it is being added.
  const [asked, setAsked] = useState(false);
  useEffect(() => {
    if (!props.busy) setAsked(false);
  }, [props.busy]);
  return (
    <form
      className="assistant-event"
      onSubmit={(e) => {
        e.preventDefault();
        setAsked(props.onCreate());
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
        <input
          value={choice.location}
          disabled={props.busy}
          placeholder={t('Add a place or address')}
          onChange={(e) => props.onChange({ location: e.target.value })}
        />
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
        <>
          <label>
            <input
              type="checkbox"
              checked={choice.invite}
              disabled={props.busy}
              aria-describedby={`${id}-invitations`}
              onChange={(e) => props.onChange({ invite: e.target.checked })}
            />
            {t('Send invitations')}
          </label>
          <p id={`${id}-invitations`} className="hint">
            {t('Only when every attendee has a resolved address')}
          </p>
        </>
      )}
      <p className="hint">{t('Review the proposed appointment and choices above.')}</p>
      <button type="submit" disabled={props.busy || !choice.calendarId}>
        {t('Create appointment')}
      </button>
      {asked && props.busy && <p role="status">{t('Adding appointment…')}</p>}
    </form>
  );
}

/** The most found messages a card offers to open; the count says how many there are in all. */
const RESULTS_SHOWN = 20;

/** What a search found: how many, and the first of them to open in their own windows. */
function SearchResults(props: { ids: readonly string[]; onOpen?: (id: string) => void }) {
  const { onOpen } = props;
  return (
    <>
      <p>{t('Items: {0}', props.ids.length)}</p>
      {onOpen && (
        <ul className="action-results">
          {props.ids.slice(0, RESULTS_SHOWN).map((id, i) => (
            <li key={id}>
              <button type="button" onClick={() => onOpen(id)}>
                {t('Open result {0}', i + 1)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
