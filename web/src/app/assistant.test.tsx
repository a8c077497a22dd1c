import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, partial } from '../fake_bridge';
import { writingLanguage } from '../compose/WritingTools';
import { aiIndicatorText, AiIndicator, AiReminder, REMINDER_EVERY_MS, type AiStatusView } from './assistant';
import { mergeOutcomes, planView, recipientOf, replacePlan } from './assistant_state';
import { AssistantPanel } from './AssistantPanel';

afterEach(() => vi.useRealTimers());

const ready: AiStatusView = { choice: 'enabled', phase: 'models_ready', runtime_available: true, error: null, downloads: [] };

function install(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const box = makeMailbox(0);
  const h = fakeHandlers(box);
  Object.assign(h, handlers);
  setTransport(fakeTransport(box, h));
  return box;
}

describe('AI status indicator', () => {
  it.each([
    [{ choice: 'later', phase: 'models_ready' }, 'AI: inactive'],
    [{ choice: 'enabled', phase: 'models_ready' }, 'AI: models ready'],
    [{ choice: 'enabled', phase: 'error' }, 'AI: error'],
    [{ choice: 'enabled', phase: 'paused' }, 'AI: paused'],
    [{ choice: 'enabled', phase: 'benchmarking' }, 'AI: measuring speed'],
    [{ choice: 'enabled', phase: 'disabled' }, 'AI: inactive'],
    [
      {
        choice: 'enabled',
        phase: 'downloading',
        downloads: [
          { bytes: 50, total: 100 },
          { bytes: 0, total: 300 },
        ],
      },
      'AI: downloading 12%',
    ],
    [
      {
        choice: 'enabled',
        phase: 'verifying',
        downloads: [
          { bytes: 100, total: 100, verified: true, verified_bytes: 100 },
          { bytes: 400, total: 400, verified_bytes: 100 },
        ],
      },
      'AI: verifying 25%',
    ],
  ])('%j says %s', (status, text) => {
    expect(aiIndicatorText({ runtime_available: true, error: null, downloads: [], ...status } as AiStatusView)).toBe(text);
  });

  it("asks every 3 s and shows the back end's error instead of a blank", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let asked = 0;
    install({
      'ai.status': () => {
        asked += 1;
        throw new FakeError('Storage', 'Local storage operation failed');
      },
    });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    const button = await screen.findByRole('button', { name: 'AI: error: Local storage operation failed' });
    expect(button.textContent).toBe('AI: error');
    await act(async () => vi.advanceTimersByTime(3000));
    await waitFor(() => expect(asked).toBe(2));
  });

  it('keeps saying downloading, with the percentage, while no data arrives', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let bytes = 100;
    install({ 'ai.status': () => ({ choice: 'enabled', phase: 'downloading', runtime_available: false, error: null, downloads: [{ bytes, total: 400 }] }) });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    expect(await screen.findByRole('button', { name: 'AI: downloading 25%' })).toBeTruthy();
    bytes = 200;
    await act(async () => vi.advanceTimersByTime(3000));
    expect(await screen.findByRole('button', { name: 'AI: downloading 50%' })).toBeTruthy();
    for (let waited = 0; waited < 30_000; waited += 3000) await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.getByRole('button', { name: 'AI: downloading 50%' }).textContent).toBe('AI: downloading 50%');
  });

  // A status that moves is asked again every few seconds.
  it.each([
    ['downloading', { choice: 'enabled', phase: 'downloading', downloads: [{ bytes: 1, total: 4 }] }],
    ['verifying', { choice: 'enabled', phase: 'verifying' }],
    ['benchmarking', { choice: 'enabled', phase: 'benchmarking' }],
    ['not chosen', { choice: 'later', phase: 'disabled' }],
    ['models ready', { choice: 'enabled', phase: 'models_ready' }],
    ['paused', { choice: 'enabled', phase: 'paused' }],
  ])('asks again about a status %s after 3 s', async (_name, status) => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let asked = 0;
    install({
      'ai.status': () => {
        asked += 1;
        return { runtime_available: true, error: null, downloads: [], ...status };
      },
    });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(asked).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(2999));
    expect(asked).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(asked).toBe(2);
  });

  // The status can move on without a command of this window (the model worker leaves "paused" by itself):
  // a focused window asks at once besides.
  it('asks about a settled status at once when the window is focused, and again 3 s after', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let asked = 0;
    install({
      'ai.status': () => {
        asked += 1;
        return { runtime_available: true, error: null, downloads: [], choice: 'enabled', phase: 'models_ready' };
      },
    });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(asked).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(asked).toBe(2);
    await act(async () => vi.advanceTimersByTimeAsync(2999));
    expect(asked).toBe(2);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(asked).toBe(3);
  });

  it('asks nothing while the page is hidden and at once when it is shown or focused again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let asked = 0;
    install({
      'ai.status': () => {
        asked += 1;
        return { choice: 'enabled', phase: 'downloading', runtime_available: true, error: null, downloads: [{ bytes: asked, total: 400 }] };
      },
    });
    let hidden = false;
    const visibility = vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    try {
      render(<AiIndicator onOpenSettings={() => undefined} />);
      await act(async () => vi.advanceTimersByTimeAsync(0));
      expect(asked).toBe(1);
      hidden = true;
      await act(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await act(async () => vi.advanceTimersByTimeAsync(10 * 60_000));
      expect(asked).toBe(1);
      hidden = false;
      await act(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await act(async () => vi.advanceTimersByTimeAsync(0));
      expect(asked).toBe(2);
      await act(async () => {
        window.dispatchEvent(new Event('focus'));
      });
      await act(async () => vi.advanceTimersByTimeAsync(0));
      expect(asked).toBe(3);
      // Still one question at a time: the next one 3 s after the last.
      await act(async () => vi.advanceTimersByTimeAsync(2999));
      expect(asked).toBe(3);
      await act(async () => vi.advanceTimersByTimeAsync(1));
      expect(asked).toBe(4);
    } finally {
      visibility.mockRestore();
    }
  });

  it('shows nothing where this build has no local AI', async () => {
    let asked = 0;
    install({
      'ai.status': () => {
        asked += 1;
        throw new FakeError('Unsupported', 'Not supported: ai.status is not available in Phase 0');
      },
    });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    await waitFor(() => expect(asked).toBe(1));
    await act(async () => undefined);
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('stops asking where this build has no local AI', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let asked = 0;
    install({
      'ai.status': () => {
        asked += 1;
        throw new FakeError('Unsupported', 'Not supported: ai.status is not available in Phase 0');
      },
    });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(asked).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(5 * 60_000));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(asked).toBe(1);
  });
});

describe('AI failure texts', () => {
  const dir = join(__dirname, '..', 'locales');
  const catalogues = readdirSync(dir)
    .filter((f) => f.endsWith('.json'))
    .map((f) => [f, JSON.parse(readFileSync(join(dir, f), 'utf8')) as Record<string, string>] as const);

  // The page shows the back end's own text: English as it stands, the other languages translate it.
  it.each([
    'AI model download failed',
    'AI model download interrupted',
    'AI model checksum or size did not match the manifest',
    'AI model files could not be accessed',
    'The local AI runtime could not load the model',
    'The local AI runtime is not available',
    'The local AI runtime stopped repeatedly',
    'Local AI runtime could not start',
  ])('"%s" reads as itself in English and as its own translation elsewhere', (error) => {
    for (const [file, catalogue] of catalogues) {
      if (file === 'en.json') expect(catalogue[error]).toBe(error);
      else expect(catalogue[error], file).toMatch(/\S/);
    }
  });
});

describe('assistant plans', () => {
  it('reads a plan and merges the outcomes by action index', () => {
    const plan = planView(
      partial<'ai.assistant_plan'>({
        id: '7',
        request_id: 'r-1',
        actions: [
          { kind: 'compose_mail', status: 'ready', subject: 'Hi', body: 'Text' },
          { kind: 'find_mail', status: 'ready' },
        ],
      }),
    );
    expect(plan).toMatchObject({ id: '7', requestId: 'r-1' });
    const merged = mergeOutcomes(
      plan,
      partial<'ai.assistant_execute'>({
        plan_id: '7',
        outcomes: [
          { index: 1, status: 'search_results', message: 'Found 3' },
          { index: 0, status: 'draft_created', draft_id: '55' },
        ],
      }),
    );
    expect(merged.actions.map((a) => [a.outcome, a.draftId, a.message])).toEqual([
      ['draft_created', '55', null],
      ['search_results', null, 'Found 3'],
    ]);
  });

  it('keeps the outcomes of an edited plan and picks the recipient a run is for', () => {
    const first = mergeOutcomes(
      planView(partial<'ai.assistant_plan'>({ id: 'p', request_id: 'r', actions: [{ kind: 'compose_mail', subject: 'A' }] })),
      partial<'ai.assistant_execute'>({ outcomes: [{ index: 0, status: 'review_required' }] }),
    );
    const next = replacePlan(
      first,
      planView(partial<'ai.assistant_plan'>({ id: 'p', request_id: 'r', actions: [{ kind: 'compose_mail', subject: 'B', account_id: '3' }] })),
    );
    expect(next.actions[0]).toMatchObject({ subject: 'B', accountId: '3', outcome: 'review_required' });
    const candidates = [
      { name: 'A', email: 'a@x.org' },
      { name: 'B', email: 'b@x.org' },
    ];
    const plan = planView(
      partial<'ai.assistant_plan'>({
        id: 'p',
        request_id: 'r',
        actions: [
          { kind: 'compose_mail', recipient: { candidates, auto_selected: 1 } },
          { kind: 'compose_mail', recipient: { candidates, auto_selected: null } },
          { kind: 'compose_mail', recipient: { candidates: candidates.slice(0, 1), auto_selected: null } },
          { kind: 'compose_mail', recipient: { candidates, auto_selected: 7 } },
        ],
      }),
    );
    expect(plan.actions.map((a) => recipientOf(a, undefined))).toEqual(['b@x.org', null, 'a@x.org', null]);
    expect(recipientOf(plan.actions[0], 'a@x.org')).toBe('a@x.org');
  });
});

describe('AssistantPanel', () => {
  const open = (handlers: Record<string, (args: Record<string, unknown>) => unknown>) => {
    const box = install(handlers);
    const done = { closed: 0, drafts: [] as string[], reports: [] as string[], settings: 0 };
    render(
      <AssistantPanel
        sourceMessageId="1001"
        onClose={() => (done.closed += 1)}
        onOpenSettings={() => (done.settings += 1)}
        onOpenDraft={(id) => done.drafts.push(id)}
        onReport={(text) => done.reports.push(text)}
      />,
    );
    return { box, done };
  };

  it('says that the selected message goes with the request, what can be asked, and how it closes', async () => {
    const { done } = open({ 'ai.status': () => ready });
    const request = await screen.findByLabelText('What would you like to do?');
    expect(screen.getByText('Selected message included')).toBeTruthy();
    expect(request.getAttribute('placeholder')).toBe('Write an email, reply, find mail or add an appointment…');
    expect(
      screen.getByText('Ask in your own words. Your local model prepares the actions, and Quillpost checks the people, accounts and permissions.'),
    ).toBeTruthy();
    const close = screen.getByRole('button', { name: 'Close' });
    expect(close.title).toBe('Close dialog');
    fireEvent.click(close);
    expect(done.closed).toBe(1);
  });

  it('asks for the local model when it is not ready, with the way to its settings', async () => {
    const { done } = open({ 'ai.status': () => ({ ...ready, runtime_available: false }) });
    expect(await screen.findByText('Activate the local AI model in Settings to use this assistant.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open AI settings' }));
    expect(done.settings).toBe(1);
    expect(screen.queryByLabelText('What would you like to do?')).toBeNull();
  });

  it('plans, runs the plan at once, and opens the single draft it wrote', async () => {
    const { box, done } = open({
      'ai.status': () => ready,
      'ai.assistant_plan': (a) => ({
        id: 'p1',
        request_id: (a.input as { request_id: string }).request_id,
        actions: [{ kind: 'reply_mail', status: 'ready', body: 'Yes' }],
      }),
      'ai.assistant_execute': () => ({ outcomes: [{ index: 0, status: 'draft_created', draft_id: '900' }] }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Reply briefly and confirm Thursday' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    await waitFor(() => expect(done.drafts).toEqual(['900']));
    expect(done.closed).toBe(1);
    const plan = box.calls.find((c) => c.cmd === 'ai.assistant_plan')!.args.input as Record<string, unknown>;
    expect(plan).toMatchObject({ instruction: 'Reply briefly and confirm Thursday', source_message_id: '1001', account_hint: null, calendar_hint: null });
    expect(typeof plan.timezone).toBe('string');
    expect(box.calls.find((c) => c.cmd === 'ai.assistant_execute')!.args.input).toEqual({
      plan_id: 'p1',
      request_id: plan.request_id,
      choices: [],
      approve_once: false,
      action_indices: null,
    });
  });

  it('keeps a plan of two actions open and saves one action on request', async () => {
    const { box, done } = open({
      'ai.status': () => ready,
      'ai.assistant_plan': () => ({
        id: 'p2',
        request_id: 'r',
        actions: [
          { kind: 'compose_mail', status: 'needs_review', account_id: '1', account_choices: ['1'], subject: 'Outage', body: 'Dear Eneco' },
          { kind: 'create_event', status: 'ready' },
        ],
      }),
      'ai.assistant_execute': (a) =>
        (a.input as { approve_once: boolean }).approve_once
          ? { outcomes: [{ index: 0, status: 'draft_created', draft_id: '901' }] }
          : {
              outcomes: [
                { index: 0, status: 'review_required', message: 'Review this message' },
                { index: 1, status: 'review_required' },
              ],
            },
    });
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Write to Eneco and plan a call' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    const actions = await screen.findByRole('region', { name: 'Proposed actions' });
    expect(done.closed).toBe(0);
    fireEvent.click(within(actions).getByRole('button', { name: 'Save draft' }));
    await within(actions).findByRole('button', { name: 'Open draft' });
    expect(box.calls.filter((c) => c.cmd === 'ai.assistant_execute').map((c) => c.args.input)[1]).toEqual({
      plan_id: 'p2',
      request_id: 'r',
      approve_once: true,
      action_indices: [0],
      choices: [{ index: 0, account_id: '1', calendar_id: null, location: null, recipient_email: null, attendee_emails: [], send_now: false }],
    });
  });

  it("shows the back end's error when planning fails", async () => {
    open({
      'ai.status': () => ready,
      'ai.assistant_plan': () => {
        throw new FakeError('Unsupported', 'Not supported: ai.assistant_plan is not available in Phase 0');
      },
    });
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Find the invoice' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: ai.assistant_plan is not available in Phase 0');
  });
});

describe('AssistantPanel plan edits', () => {
  type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;
  const action = (over: Record<string, unknown> = {}) => ({
    kind: 'compose_mail',
    status: 'needs_review',
    account_id: '1',
    account_choices: ['1', '3'],
    recipient: null,
    to: [{ name: 'Eneco', email: 'service@eneco.example' }],
    subject: 'Outage',
    body: 'Dear Eneco, the power is out.',
    preview_body: 'Dear Eneco, the power is out.',
    preview_complete: true,
    question: '',
    source_message_id: null,
    ...over,
  });

  /** Opens the panel and asks, so that the plan of `actions` is shown; edits answer with `edited`. */
  async function showPlan(actions: Record<string, unknown>[], handlers: Handlers = {}) {
    const box = install({
      'ai.status': () => ready,
      'ai.assistant_plan': () => ({ id: 'p9', request_id: 'r9', actions }),
      'ai.assistant_execute': (a) =>
        (a.input as { approve_once: boolean }).approve_once
          ? { plan_id: 'p9', outcomes: [] }
          : { plan_id: 'p9', outcomes: actions.map((_, index) => ({ index, status: 'review_required' })) },
      ...handlers,
    });
    render(
      <AssistantPanel
        sourceMessageId={null}
        accounts={box.accounts.concat({ ...box.accounts[0], id: '3', display_name: 'Home' })}
        onClose={() => undefined}
        onOpenSettings={() => undefined}
        onOpenDraft={() => undefined}
        onReport={() => undefined}
      />,
    );
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Write to Eneco' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    const region = await screen.findByRole('region', { name: 'Proposed actions' });
    return { box, region };
  }

  const inputsOf = (box: ReturnType<typeof install>, cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args.input);

  it('names each action on its card, says when its preview is shortened and when it needs more detail', async () => {
    const { region } = await showPlan([
      action({ preview_body: 'Dear Eneco', preview_complete: false }),
      action({ kind: 'find_mail', status: 'needs_input', subject: '', body: '', preview_body: '', question: 'Which month?' }),
    ]);
    const cards = within(region).getAllByRole('listitem');
    expect(cards.map((c) => c.querySelector('.action-kind')?.textContent)).toEqual(['Create a message', 'Find mail']);
    expect(cards[0].textContent).toContain('Preview shortened. Open the saved draft for the full message before sending.');
    expect(cards[0].textContent).toContain('Subject to reviewOutage');
    expect(cards[1].textContent).toContain('Need more detail Which month?');
    expect(cards[1].textContent).not.toContain('Preview shortened.');
  });

  it('asks for a sending account before running, then runs with the account the new plan names', async () => {
    const { box, region } = await showPlan([action({ account_id: null })], {
      'ai.assistant_select_account': (a) => {
        const input = a.input as { account_id: string };
        return { id: 'p9', request_id: 'r9', actions: [action({ account_id: input.account_id, subject: 'Outage (from Home)' })] };
      },
    });
    fireEvent.click(within(region).getByRole('button', { name: 'Save draft' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Choose a sending account first.');
    expect(inputsOf(box, 'ai.assistant_execute')).toHaveLength(1);
    fireEvent.change(within(region).getByLabelText('From'), { target: { value: '3' } });
    await within(region).findByText('Outage (from Home)');
    expect(inputsOf(box, 'ai.assistant_select_account')).toEqual([{ plan_id: 'p9', request_id: 'r9', index: 0, account_id: '3' }]);
    // The replaced plan keeps the outcome of the first run: the action still waits for review.
    fireEvent.click(within(region).getByRole('button', { name: 'Send now' }));
    await waitFor(() => expect(inputsOf(box, 'ai.assistant_execute')).toHaveLength(2));
    expect(inputsOf(box, 'ai.assistant_execute')[1]).toMatchObject({
      approve_once: true,
      action_indices: [0],
      choices: [{ index: 0, account_id: '3', send_now: true }],
    });
  });

  it('still shows a plan whose first run failed, and reports a message queued by "Send now"', async () => {
    let runs = 0;
    const { box, region } = await showPlan([action(), action({ kind: 'create_event' })], {
      'ai.assistant_execute': (a) => {
        runs += 1;
        if (!(a.input as { approve_once: boolean }).approve_once) throw new FakeError('Unavailable', 'The local model is busy');
        return { plan_id: 'p9', outcomes: [{ index: 0, status: 'queued' }] };
      },
    });
    expect((await screen.findByRole('alert')).textContent).toBe('The local model is busy');
    fireEvent.click(within(region).getByRole('button', { name: 'Send now' }));
    await within(region).findByText('Message queued locally for sending');
    expect(runs).toBe(2);
    expect(within(region).queryByRole('button', { name: 'Send now' })).toBeNull();
    expect(inputsOf(box, 'ai.assistant_execute')[1]).toMatchObject({ choices: [{ index: 0, send_now: true }], action_indices: [0] });
  });

  it('sends the recipient the user picked among several candidates', async () => {
    const recipient = {
      term: 'Sam',
      candidates: [
        { name: 'Sam A', email: 'sam.a@example.org' },
        { name: 'Sam B', email: 'sam.b@example.org' },
      ],
      auto_selected: null,
      used_directory: false,
    };
    const { box, region } = await showPlan([action({ to: [], recipient })]);
    const to = within(region).getByLabelText('To') as HTMLSelectElement;
    expect(to.selectedOptions[0].textContent).toBe('Choose a person');
    // The plan waits for the user's review, and the card says so.
    expect(within(region).getByText('Review needed')).toBeTruthy();
    fireEvent.change(to, { target: { value: 'sam.b@example.org' } });
    fireEvent.click(within(region).getByRole('button', { name: 'Save draft' }));
    await waitFor(() => expect(inputsOf(box, 'ai.assistant_execute')).toHaveLength(2));
    expect(inputsOf(box, 'ai.assistant_execute')[1]).toMatchObject({ choices: [{ recipient_email: 'sam.b@example.org', send_now: false }] });
  });

  it('counts what a search found and opens each result in its own window', async () => {
    const found = action({ kind: 'find_mail', subject: '', body: '', preview_body: '' });
    const box = install({
      'ai.status': () => ready,
      'ai.assistant_plan': () => ({ id: 'p9', request_id: 'r9', actions: [found] }),
      'ai.assistant_execute': () => ({
        plan_id: 'p9',
        outcomes: [{ index: 0, status: 'search_results', message: 'Found 2', search_ids: ['1001', '1003'] }],
      }),
    });
    const opened: string[] = [];
    render(
      <AssistantPanel
        sourceMessageId={null}
        accounts={box.accounts}
        onClose={() => undefined}
        onOpenSettings={() => undefined}
        onOpenDraft={() => undefined}
        onOpenMessage={(id) => opened.push(id)}
        onReport={() => undefined}
      />,
    );
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Find the invoices' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    const region = await screen.findByRole('region', { name: 'Proposed actions' });
    expect(await within(region).findByText('Items: 2')).toBeTruthy();
    fireEvent.click(within(region).getByRole('button', { name: 'Open result 2' }));
    expect(opened).toEqual(['1003']);
  });

  it('sends an exact address the user typed in place of the candidates', async () => {
    const recipient = { term: 'Sam', candidates: [{ name: 'Sam A', email: 'sam.a@example.org' }], auto_selected: null, used_directory: false };
    const { box, region } = await showPlan([action({ to: [], recipient })]);
    fireEvent.change(within(region).getByLabelText('Or enter an exact address'), { target: { value: ' sam@elsewhere.example ' } });
    fireEvent.click(within(region).getByRole('button', { name: 'Save draft' }));
    await waitFor(() => expect(inputsOf(box, 'ai.assistant_execute')).toHaveLength(2));
    expect(inputsOf(box, 'ai.assistant_execute')[1]).toMatchObject({ choices: [{ recipient_email: 'sam@elsewhere.example' }] });
  });

  it('stores an edited subject and body and shows the plan the back end answers', async () => {
    const { box, region } = await showPlan([action(), action({ subject: 'Second' })], {
      'ai.assistant_update_content': (a) => {
        const input = a.input as { subject: string; body: string };
        return {
          id: 'p9',
          request_id: 'r9',
          actions: [action({ subject: input.subject, body: input.body, preview_body: input.body }), action({ subject: 'Second' })],
        };
      },
    });
    const first = within(region).getAllByRole('listitem')[0];
    fireEvent.click(within(first).getByRole('button', { name: 'Edit message' }));
    // Another action cannot run while edits are open.
    fireEvent.click(within(within(region).getAllByRole('listitem')[1]).getByRole('button', { name: 'Save draft' }));
    expect(await screen.findByText('Save or cancel your edits first.')).toBeTruthy();
    fireEvent.change(within(first).getByLabelText('Subject'), { target: { value: 'Power outage' } });
    fireEvent.change(within(first).getByLabelText('Write your message'), { target: { value: 'Hello, no power since 9.' } });
    fireEvent.click(within(first).getByRole('button', { name: 'Save' }));
    await within(first).findByText('Hello, no power since 9.');
    expect(inputsOf(box, 'ai.assistant_update_content')).toEqual([
      { plan_id: 'p9', request_id: 'r9', index: 0, subject: 'Power outage', body: 'Hello, no power since 9.' },
    ]);
    expect(inputsOf(box, 'ai.assistant_execute')).toHaveLength(1);
  });

  it('rewrites the body in a style and refines it by instruction, storing each result', async () => {
    let stored = 0;
    const { box, region } = await showPlan([action()], {
      'ai.rewrite_selection': () => ({ text: 'Power out. Please fix.' }),
      'ai.compose_instruction': () => ({ text: 'Dear Eneco, kindly restore the power. Thank you!' }),
      'ai.assistant_update_content': (a) => {
        stored += 1;
        const input = a.input as { subject: string; body: string };
        return { id: 'p9', request_id: 'r9', actions: [action({ subject: input.subject, body: input.body, preview_body: input.body })] };
      },
    });
    fireEvent.click(within(region).getByRole('button', { name: 'Shorter' }));
    await within(region).findByText('Power out. Please fix.');
    expect(inputsOf(box, 'ai.rewrite_selection')).toEqual([
      { selection: 'Dear Eneco, the power is out.', surrounding: '', language: writingLanguage(), preset: 'shorter' },
    ]);
    fireEvent.change(within(region).getByLabelText('Make a change'), { target: { value: 'Make it warmer' } });
    fireEvent.click(within(region).getByRole('button', { name: 'Refine message' }));
    await within(region).findByText('Dear Eneco, kindly restore the power. Thank you!');
    expect(inputsOf(box, 'ai.compose_instruction')).toEqual([
      {
        mode: 'instruction',
        instruction: 'Make it warmer',
        kind: 'New',
        source_id: null,
        account_id: '1',
        subject: 'Outage',
        recipients: ['service@eneco.example'],
        existing_text: 'Power out. Please fix.',
        language: writingLanguage(),
        desired_length: 3,
      },
    ]);
    expect(inputsOf(box, 'ai.assistant_update_content')).toEqual([
      { plan_id: 'p9', request_id: 'r9', index: 0, subject: 'Outage', body: 'Power out. Please fix.' },
      { plan_id: 'p9', request_id: 'r9', index: 0, subject: 'Outage', body: 'Dear Eneco, kindly restore the power. Thank you!' },
    ]);
    expect(stored).toBe(2);
  });

  it('refines a long body with at most 8000 bytes of it, cut between characters', async () => {
    const { box, region } = await showPlan([action({ body: 'ü'.repeat(4500), preview_body: 'ü'.repeat(4500) })], {
      'ai.compose_instruction': () => ({ text: 'Short now.' }),
      'ai.assistant_update_content': () => ({ id: 'p9', request_id: 'r9', actions: [action({ body: 'Short now.', preview_body: 'Short now.' })] }),
    });
    fireEvent.change(within(region).getByLabelText('Make a change'), { target: { value: 'Shorter' } });
    fireEvent.click(within(region).getByRole('button', { name: 'Refine message' }));
    await within(region).findByText('Short now.');
    const sent = inputsOf(box, 'ai.compose_instruction')[0] as { existing_text: string };
    expect(sent.existing_text === 'ü'.repeat(4000)).toBe(true);
  });

  it("shows the back end's error when an edit cannot be stored, and keeps the plan as it was", async () => {
    const { region } = await showPlan([action()], {
      'ai.rewrite_selection': () => {
        throw new FakeError('Unsupported', 'Not supported: ai.rewrite_selection is not available in Phase 0');
      },
    });
    fireEvent.click(within(region).getByRole('button', { name: 'Friendlier' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: ai.rewrite_selection is not available in Phase 0');
    expect(within(region).getByText('Dear Eneco, the power is out.')).toBeTruthy();
    fireEvent.change(within(region).getByLabelText('From'), { target: { value: '3' } });
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: ai.assistant_select_account is not available in Phase 0');
  });
});

describe('AssistantPanel appointments', () => {
  type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;
  const event = (over: Record<string, unknown> = {}) => ({
    kind: 'create_event',
    status: 'needs_choice',
    account_id: null,
    account_choices: [],
    calendar_id: null,
    calendar_choices: [],
    recipient: null,
    attendees: [
      { term: 'Sam', candidates: [{ name: 'Sam', email: 'sam@example.org' }], auto_selected: null, used_directory: false },
      {
        term: 'Kim',
        candidates: [
          { name: 'Kim A', email: 'kim.a@example.org' },
          { name: 'Kim B', email: 'kim.b@example.org' },
        ],
        auto_selected: null,
        used_directory: false,
      },
    ],
    to: [],
    subject: '',
    body: '',
    preview_body: '',
    title: 'Call with Sam',
    location: 'Office',
    start: '2026-03-11T13:00:00Z',
    end: '2026-03-11T14:00:00Z',
    timezone: 'Europe/Amsterdam',
    question: '',
    source_message_id: null,
    ...over,
  });
  const calendars = [
    { calendar: { id: '40', account_id: '1', name: 'Work', can_write: true, owner: null }, is_visible: true },
    { calendar: { id: '41', account_id: '1', name: 'Holidays', can_write: false, owner: null }, is_visible: true },
    { calendar: { id: '50', account_id: '2', name: 'Home', can_write: true, owner: null }, is_visible: true },
  ];

  async function showEvents(actions: Record<string, unknown>[], handlers: Handlers = {}) {
    const box = install({
      'ai.status': () => ready,
      'calendars.list': () => calendars,
      'ai.assistant_plan': () => ({ id: 'p5', request_id: 'r5', actions }),
      'ai.assistant_execute': (a) =>
        (a.input as { approve_once: boolean }).approve_once
          ? { plan_id: 'p5', outcomes: [{ index: 0, status: 'event_created', message: 'Appointment created' }] }
          : { plan_id: 'p5', outcomes: actions.map((_, index) => ({ index, status: 'review_required' })) },
      ...handlers,
    });
    render(
      <AssistantPanel
        sourceMessageId={null}
        onClose={() => undefined}
        onOpenSettings={() => undefined}
        onOpenDraft={() => undefined}
        onReport={() => undefined}
      />,
    );
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Add an appointment with Sam' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    const region = await screen.findByRole('region', { name: 'Proposed actions' });
    return { box, region };
  }
  const runs = (box: ReturnType<typeof install>) => box.calls.filter((c) => c.cmd === 'ai.assistant_execute').map((c) => c.args.input);

  // The card names its kind and the proposed time, or that the time is not clear yet.
  it.each([
    ['a start and an end', {}, true],
    ['no start', { start: null, end: null }, false],
    ['a start it cannot read', { start: 'tomorrow', end: null }, false],
  ])('names the appointment card and its time for %s', async (_name, over, timed) => {
    const { region } = await showEvents([event(over)]);
    const card = within(region).getByRole('listitem');
    expect(card.querySelector('.action-kind')?.textContent).toBe('Create appointments');
    expect(card.textContent!.includes('Time needs clarification')).toBe(!timed);
  });

  it('says the appointment is being added while it is created, and no more once it is', async () => {
    let finish: (v: unknown) => void = () => undefined;
    const { region } = await showEvents([event({ calendar_id: '40' })], {
      'ai.assistant_execute': (a) =>
        (a.input as { approve_once: boolean }).approve_once
          ? new Promise((resolve) => {
              finish = resolve;
            })
          : { plan_id: 'p5', outcomes: [{ index: 0, status: 'review_required' }] },
    });
    const create = within(region).getByRole('button', { name: 'Create appointment' });
    await waitFor(() => expect((create as HTMLButtonElement).disabled).toBe(false));
    expect(within(region).queryByText('Adding appointment…')).toBeNull();
    fireEvent.click(create);
    expect((await within(region).findByRole('status')).textContent).toBe('Adding appointment…');
    await act(async () => finish({ plan_id: 'p5', outcomes: [{ index: 0, status: 'event_created', message: 'Appointment created' }] }));
    await within(region).findByText('Appointment created');
    expect(within(region).queryByText('Adding appointment…')).toBeNull();
  });

  it('offers only writable calendars and creates the appointment with the chosen calendar, location and attendees', async () => {
    const { box, region } = await showEvents([event()]);
    const calendar = within(region).getByLabelText('Calendar') as HTMLSelectElement;
    await waitFor(() => expect([...calendar.options].map((o) => o.textContent)).toEqual(['Choose a calendar', 'Work', 'Home']));
    expect(within(region).getByText('Call with Sam')).toBeTruthy();
    // The attendee with two candidates is left for the user; the resolved one is proposed.
    const attendees = within(region).getByLabelText('Attendees') as HTMLInputElement;
    expect(attendees.value).toBe('sam@example.org');
    expect((within(region).getByRole('button', { name: 'Create appointment' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(calendar, { target: { value: '50' } });
    expect(within(region).getByLabelText('Location').getAttribute('placeholder')).toBe('Add a place or address');
    fireEvent.change(within(region).getByLabelText('Location'), { target: { value: '  Cafe Central ' } });
    fireEvent.change(attendees, { target: { value: 'sam@example.org; kim.b@example.org, SAM@example.org' } });
    const invite = within(region).getByLabelText('Send invitations');
    expect(document.getElementById(invite.getAttribute('aria-describedby')!)!.textContent).toBe('Only when every attendee has a resolved address');
    expect(within(region).getByText('Review the proposed appointment and choices above.')).toBeTruthy();
    fireEvent.click(invite);
    fireEvent.click(within(region).getByRole('button', { name: 'Create appointment' }));
    await within(region).findByText('Appointment created');
    expect(runs(box)[1]).toEqual({
      plan_id: 'p5',
      request_id: 'r5',
      approve_once: true,
      action_indices: [0],
      choices: [
        {
          index: 0,
          account_id: '2',
          calendar_id: '50',
          location: 'Cafe Central',
          recipient_email: null,
          attendee_emails: ['sam@example.org', 'kim.b@example.org'],
          send_now: true,
        },
      ],
    });
    expect(within(region).queryByRole('button', { name: 'Create appointment' })).toBeNull();
  });

  it('refuses attendees that are not addresses before running anything', async () => {
    const { box, region } = await showEvents([event({ calendar_id: '40', location: '' })]);
    await waitFor(() => expect((within(region).getByLabelText('Calendar') as HTMLSelectElement).value).toBe('40'));
    fireEvent.change(within(region).getByLabelText('Attendees'), { target: { value: 'sam@example.org, Kim' } });
    fireEvent.click(within(region).getByRole('button', { name: 'Create appointment' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Enter valid attendee email addresses separated by commas.');
    expect(runs(box)).toHaveLength(1);
    fireEvent.change(within(region).getByLabelText('Attendees'), { target: { value: '' } });
    fireEvent.click(within(region).getByRole('button', { name: 'Create appointment' }));
    await waitFor(() => expect(runs(box)).toHaveLength(2));
    expect(runs(box)[1]).toMatchObject({ choices: [{ calendar_id: '40', account_id: '1', location: null, attendee_emails: [], send_now: false }] });
  });

  it('shows why the calendars could not be read and still creates in the calendar the plan names', async () => {
    const { box, region } = await showEvents([event({ calendar_id: '40', account_id: '1' })], {
      'calendars.list': () => {
        throw new FakeError('Unsupported', 'Not supported: calendars.list is not available in Phase 0');
      },
    });
    expect(await within(region).findByText('Not supported: calendars.list is not available in Phase 0')).toBeTruthy();
    fireEvent.click(within(region).getByRole('button', { name: 'Create appointment' }));
    await waitFor(() => expect(runs(box)).toHaveLength(2));
    expect(runs(box)[1]).toMatchObject({ choices: [{ calendar_id: '40', account_id: '1' }] });
  });

  it("limits the calendars to the planner's choices", async () => {
    const { region } = await showEvents([event({ calendar_choices: ['50'] })]);
    const calendar = within(region).getByLabelText('Calendar') as HTMLSelectElement;
    await waitFor(() => expect([...calendar.options].map((o) => o.value)).toEqual(['50']));
    expect((within(region).getByRole('button', { name: 'Create appointment' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('AiReminder', () => {
  it('claims the reminder while visible and focused, and again on focus and every hour', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const answers = [false, false, true];
    const box = install({ 'ai.reminder_claim': () => answers.shift() ?? false });
    let opened = 0;
    render(<AiReminder later onOpenSettings={() => (opened += 1)} />);
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'ai.reminder_claim')).toHaveLength(1));
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'ai.reminder_claim')).toHaveLength(2));
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => vi.advanceTimersByTime(REMINDER_EVERY_MS));
    const dialog = await screen.findByRole('dialog', { name: 'Try the AI assistant?' });
    expect(dialog.textContent).toContain('You previously chose Later. You can now enable local writing help.');
    expect(within(dialog).getByRole('button', { name: 'Close' }).title).toBe('Close reminder');
    expect(dialog.getAttribute('aria-roledescription')).toBe('AI assistant reminder');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Open AI settings' }));
    expect(opened).toBe(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks nothing unless the user chose later', async () => {
    const box = install({ 'ai.reminder_claim': () => true });
    render(<AiReminder later={false} onOpenSettings={() => undefined} />);
    await act(async () => undefined);
    expect(box.calls.some((c) => c.cmd === 'ai.reminder_claim')).toBe(false);
  });
});
