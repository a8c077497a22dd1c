// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { partial } from '../fake_bridge';
import {
  eventChoiceOf,
  INITIAL_ASSISTANT,
  planView,
  reduceAssistant,
  writableCalendars,
  type AssistantEvent,
  type AssistantState,
  type WritableCalendar,
} from './assistant_state';

const plan = planView(
  partial<'ai.assistant_plan'>({
    id: 'p',
    request_id: 'r',
    actions: [
      { kind: 'compose_mail', subject: 'A', body: 'Text', to: [{ name: null, email: 'ann@example.org' }] },
      {
        kind: 'create_event',
        calendar_id: '40',
        location: 'Office',
        attendees: [{ term: 'Sam', candidates: [{ name: 'Sam', email: 'sam@example.org' }], auto_selected: null }],
      },
    ],
  }),
);
const event = plan.actions[1];

function run(events: AssistantEvent[], start: Partial<AssistantState> = {}): AssistantState {
  return events.reduce(reduceAssistant, { ...INITIAL_ASSISTANT, ...start });
}

describe('the plan as shown', () => {
  it('numbers the actions by position and shows the body where no preview came', () => {
    expect(plan.actions.map((a) => [a.index, a.kind, a.preview])).toEqual([
      [0, 'compose_mail', 'Text'],
      [1, 'create_event', ''],
    ]);
    expect(plan.actions[0].to).toEqual(['ann@example.org']);
  });

  it('offers only writable calendars', () => {
    const views = [
      { calendar: { id: '40', account_id: '1', name: 'Work', can_write: true } },
      { calendar: { id: '41', account_id: '1', name: 'Holidays', can_write: false } },
    ];
    expect(writableCalendars(partial<'calendars.list'>(views))).toEqual([{ id: '40', accountId: '1', name: 'Work' }]);
  });
});

describe('an appointment proposed', () => {
  const work: WritableCalendar = { id: '40', accountId: '1', name: 'Work' };
  const home: WritableCalendar = { id: '50', accountId: '2', name: 'Home' };
  it.each<[string, WritableCalendar[] | null, string]>([
    ["before the calendars are read, the planner's", null, '40'],
    ["the planner's when it is writable", [home, work], '40'],
    ['the only writable one when the planner named another', [home], '50'],
    ['none when several others are writable', [home, { ...home, id: '51' }], ''],
  ])('is created in %s', (_, list, calendarId) => {
    expect(eventChoiceOf(run([], { calendars: { list, error: null } }), event).calendarId).toBe(calendarId);
  });

  it("starts from the planner's location and attendees and keeps what the user changed", () => {
    expect(eventChoiceOf(INITIAL_ASSISTANT, event)).toEqual({ calendarId: '40', location: 'Office', attendees: 'sam@example.org', invite: false });
    const s = run([
      { type: 'eventChanged', action: event, patch: { location: 'Home' } },
      { type: 'eventChanged', action: event, patch: { invite: true } },
    ]);
    expect(eventChoiceOf(s, event)).toEqual({ calendarId: '40', location: 'Home', attendees: 'sam@example.org', invite: true });
  });
});

describe('rounds of a request', () => {
  const entered: AssistantEvent[] = [
    { type: 'planShown', plan },
    { type: 'refine', index: 0, text: 'warmer' },
    { type: 'recipient', index: 0, email: 'bob@example.org' },
    { type: 'eventChanged', action: event, patch: { location: 'Home' } },
    { type: 'editing', edit: { index: 0, subject: 'A', body: 'Text' } },
  ];

  it('forgets what was entered for the previous plan when a new one is shown', () => {
    const s = run([...entered, { type: 'planShown', plan }]);
    expect([s.refine, s.recipients, s.events, s.editing]).toEqual([{}, {}, {}, null]);
  });

  it('keeps the outcomes already known when the back end answers an edited plan', () => {
    const receipt = partial<'ai.assistant_execute'>({ outcomes: [{ index: 0, status: 'review_required', message: 'Check', draft_id: '9' }] });
    const edited = planView(partial<'ai.assistant_plan'>({ id: 'p', request_id: 'r', actions: [{ kind: 'compose_mail', subject: 'B' }] }));
    const s = run([
      { type: 'planShown', plan },
      { type: 'outcomes', receipt },
      { type: 'planEdited', next: edited },
    ]);
    expect(s.plan?.actions).toMatchObject([{ subject: 'B', outcome: 'review_required', message: 'Check', draftId: '9' }]);
  });

  it('starts over with nothing entered and nothing running', () => {
    const s = run([{ type: 'instruction', text: 'Write to Ann' }, { type: 'started' }, ...entered, { type: 'startedOver' }]);
    expect(s).toEqual({ ...INITIAL_ASSISTANT });
  });
});
