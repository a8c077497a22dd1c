import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { aiIndicatorText, AiIndicator, AiReminder, AssistantPanel, mergeOutcomes, readAiStatus, readPlan, REMINDER_EVERY_MS, type AiStatusView } from './assistant';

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
    [{ choice: 'enabled', phase: 'downloading', downloads: [{ bytes: 50, total: 100 }, { bytes: 0, total: 300 }] }, 'AI: downloading 12%'],
    [{ choice: 'enabled', phase: 'verifying', downloads: [{ bytes: 100, total: 100, verified: true, verified_bytes: 100 }, { bytes: 400, total: 400, verified_bytes: 100 }] }, 'AI: verifying 25%'],
  ])('%j says %s', (status, text) => {
    expect(aiIndicatorText(readAiStatus({ runtime_available: true, error: null, downloads: [], ...status })!)).toBe(text);
  });

  it('asks every 3 s and shows the back end\'s error instead of a blank', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let asked = 0;
    install({ 'ai.status': () => { asked += 1; throw new FakeError('Unsupported', 'Not supported: ai.status is not available in Phase 0'); } });
    render(<AiIndicator onOpenSettings={() => undefined} />);
    const button = await screen.findByRole('button', { name: 'AI: error: Not supported: ai.status is not available in Phase 0' });
    expect(button.textContent).toBe('AI: error');
    await act(async () => vi.advanceTimersByTime(3000));
    await waitFor(() => expect(asked).toBe(2));
  });
});

describe('assistant plans', () => {
  it('reads a plan and merges the outcomes by action index', () => {
    const plan = readPlan({ id: 7, actions: [{ kind: 'compose_mail', status: 'ready', subject: 'Hi', body: 'Text' }, { kind: 'find_mail', status: 'ready' }] }, 'r-1')!;
    expect(plan).toMatchObject({ id: '7', requestId: 'r-1' });
    const merged = mergeOutcomes(plan, { outcomes: [{ index: 1, outcome: 'done', message: 'Found 3' }, { index: 0, outcome: 'draft_created', draft_id: 55 }] });
    expect(merged.actions.map((a) => [a.outcome, a.draftId, a.message])).toEqual([['draft_created', '55', null], ['done', null, 'Found 3']]);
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
      'ai.assistant_plan': (a) => ({ id: 'p1', request_id: (a.input as { request_id: string }).request_id, actions: [{ kind: 'reply_mail', status: 'ready', body: 'Yes' }] }),
      'ai.assistant_execute': () => ({ outcomes: [{ index: 0, outcome: 'draft_created', draft_id: '900' }] }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Reply briefly and confirm Thursday' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    await waitFor(() => expect(done.drafts).toEqual(['900']));
    expect(done.closed).toBe(1);
    const plan = box.calls.find((c) => c.cmd === 'ai.assistant_plan')!.args.input as Record<string, unknown>;
    expect(plan).toMatchObject({ instruction: 'Reply briefly and confirm Thursday', source_message_id: '1001', account_hint: null, calendar_hint: null });
    expect(typeof plan.timezone).toBe('string');
    expect(box.calls.find((c) => c.cmd === 'ai.assistant_execute')!.args.input).toEqual({
      plan_id: 'p1', request_id: plan.request_id, choices: [], approve_once: false, action_indices: null,
    });
  });

  it('keeps a plan of two actions open and saves one action on request', async () => {
    const { box, done } = open({
      'ai.status': () => ready,
      'ai.assistant_plan': () => ({ id: 'p2', request_id: 'r', actions: [{ kind: 'compose_mail', status: 'needs_review', subject: 'Outage', body: 'Dear Eneco' }, { kind: 'create_event', status: 'ready' }] }),
      'ai.assistant_execute': (a) => ((a.input as { approve_once: boolean }).approve_once ? { outcomes: [{ index: 0, outcome: 'draft_created', draft_id: '901' }] } : { outcomes: [] }),
    });
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Write to Eneco and plan a call' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    const actions = await screen.findByRole('region', { name: 'Proposed actions' });
    expect(done.closed).toBe(0);
    fireEvent.click(within(actions).getByRole('button', { name: 'Save draft' }));
    await within(actions).findByRole('button', { name: 'Open draft' });
    expect(box.calls.filter((c) => c.cmd === 'ai.assistant_execute').map((c) => c.args.input)[1]).toEqual({
      plan_id: 'p2', request_id: 'r', approve_once: true, action_indices: [0],
      choices: [{ index: 0, account_id: null, calendar_id: null, location: null, recipient_email: null, attendee_emails: [], send_now: false }],
    });
  });

  it('shows the back end\'s error when planning fails', async () => {
    open({ 'ai.status': () => ready, 'ai.assistant_plan': () => { throw new FakeError('Unsupported', 'Not supported: ai.assistant_plan is not available in Phase 0'); } });
    fireEvent.change(await screen.findByLabelText('What would you like to do?'), { target: { value: 'Find the invoice' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask Quillpost' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: ai.assistant_plan is not available in Phase 0');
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
