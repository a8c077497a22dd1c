import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, newDraft } from '../fake_bridge';
import { Editor } from './Editor';
import { suggestionText, writingLanguage, writingLength } from './WritingTools';

async function openEditor(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const box = makeMailbox(0);
  box.settings['ai.writing_length'] = 4;
  const h = fakeHandlers(box);
  Object.assign(h, handlers);
  setTransport(fakeTransport(box, h));
  render(<Editor kind="New" source={null} to="friend@example.org" account={null} />);
  await waitFor(() => expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('friend@example.org'));
  return box;
}

function choose(item: string) {
  fireEvent.click(screen.getByRole('button', { name: 'AI writing tools' }));
  fireEvent.click(within(screen.getByRole('menu', { name: 'AI writing tools' })).getByRole('menuitem', { name: item }));
}

const body = () => screen.getByLabelText('Write your message') as HTMLTextAreaElement;

describe('writing help values', () => {
  it.each([
    ['nl-NL', 'NL'],
    ['NL', 'NL'],
    ['en-GB', 'EN'],
    ['de', 'EN'],
  ] as const)('%s writes in %s', (language, code) => {
    expect(writingLanguage(language)).toBe(code);
  });
  it.each([
    [undefined, 3],
    [0, 3],
    [5, 5],
    [2.5, 3],
    ['4', 3],
  ])('length %j is %d', (raw, n) => {
    expect(writingLength(raw)).toBe(n);
  });
  it('reads a subject answer and a body answer', () => {
    expect(suggestionText({ text: 'Outage on Monday', sources_used: 0 })).toBe('Outage on Monday');
    expect(suggestionText({ text: 'Dear Eneco,', changed: true })).toBe('Dear Eneco,');
    expect(suggestionText({ text: '  ', sources_used: 0 })).toBeNull();
  });
});

describe('Editor writing help', () => {
  // The back end takes at most 8000 bytes of the body (UTF-8); a longer start is refused there.
  it.each([
    ['two-byte letters', 'ü'.repeat(4500), 'ü'.repeat(4000)],
    ['four-byte characters, never split', `a${'😀'.repeat(2500)}`, `a${'😀'.repeat(1999)}`],
  ])('sends at most 8000 bytes of a body of %s', async (_what, typed, sent) => {
    const box = await openEditor({ 'ai.compose_instruction': () => ({ text: 'Subject' }) });
    fireEvent.change(body(), { target: { value: typed } });
    choose('Suggest subject');
    await screen.findByRole('dialog', { name: 'Suggested subject' });
    const input = box.calls.find((c) => c.cmd === 'ai.compose_instruction')!.args.input as { existing_text: string };
    expect(input.existing_text).toBe(sent);
  });

  it('asks for the notes before expanding them, and sends nothing', async () => {
    const box = await openEditor({});
    choose('Expand notes into email');
    expect(await screen.findByText('Add your points to the message body first.')).toBeTruthy();
    expect(box.calls.some((c) => c.cmd === 'ai.compose_instruction')).toBe(false);
  });

  it('asks for a sending account before writing, and sends nothing', async () => {
    const box = await openEditor({ 'compose.new': () => newDraft('') });
    fireEvent.change(body(), { target: { value: 'meeting -> friday' } });
    choose('Expand notes into email');
    expect(await screen.findByText('Choose a sending account first.')).toBeTruthy();
    expect(box.calls.some((c) => c.cmd === 'ai.compose_instruction')).toBe(false);
  });

  it("expands notes with the draft's details and uses the reviewed suggestion", async () => {
    const box = await openEditor({ 'ai.compose_instruction': () => ({ text: 'Dear friend,\n\nThe meeting moves to Friday.' }) });
    fireEvent.change(body(), { target: { value: 'meeting -> friday' } });
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Meeting' } });
    choose('Expand notes into email');
    const dialog = await screen.findByRole('dialog', { name: 'AI draft suggestion' });
    expect(within(dialog).getByText('meeting -> friday')).toBeTruthy();
    // The focus is on taking the suggestion that was asked for, so Enter uses it rather than throwing it away.
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Use this draft' }));
    fireEvent.click(document.activeElement as HTMLElement);
    expect(body().value).toBe('Dear friend,\n\nThe meeting moves to Friday.');
    expect(box.calls.find((c) => c.cmd === 'ai.compose_instruction')!.args.input).toEqual({
      mode: 'expand_notes',
      instruction: '',
      kind: 'New',
      source_id: null,
      account_id: '1',
      subject: 'Meeting',
      recipients: ['friend@example.org'],
      existing_text: 'meeting -> friday',
      language: writingLanguage(),
      desired_length: 4,
    });
  });

  // What stood below the message (the signature, a reply's quote) stays below the draft that is used.
  it.each([
    ['a plain signature', { text: '-- \nAlice' }, 'notes\n\n-- \nAlice', 'Dear friend,\n\nSee you on Friday.\n\n-- \nAlice'],
    ['a formatted signature', { text: 'Alice', html: '<p>Alice</p>' }, null, '<div>Dear friend,</div><div></div><div>See you on Friday.</div><p>Alice</p>'],
    [
      "a reply's signature and quote",
      { text: 'Alice', html: '<p></p><p>Alice</p><blockquote data-quillpost-quoted="true"><p>On Monday Bob wrote:</p><p>Lunch?</p></blockquote>' },
      null,
      '<div>Dear friend,</div><div></div><div>See you on Friday.</div><p>Alice</p><blockquote><p>On Monday Bob wrote:</p><p>Lunch?</p></blockquote>',
    ],
  ])('keeps %s below the written draft', async (_what, opened, typed, expected) => {
    await openEditor({
      'compose.new': () => ({ ...newDraft('1'), ...opened }),
      'ai.compose_instruction': () => ({ text: 'Dear friend,\n\nSee you on Friday.' }),
    });
    if (typed !== null) fireEvent.change(body(), { target: { value: typed } });
    choose('Write with AI');
    const ask = await screen.findByRole('dialog', { name: 'Write with AI' });
    fireEvent.change(within(ask).getByLabelText('Your instruction'), { target: { value: 'Say I come on Friday' } });
    fireEvent.click(within(ask).getByRole('button', { name: 'Write with AI' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'AI draft suggestion' })).getByRole('button', { name: 'Use this draft' }));
    const editor = document.querySelector('.message-editor');
    expect(editor ? editor.innerHTML.replace(/<br>/g, '') : body().value).toBe(expected);
  });

  it.each([
    // menu item, the AI's command, the status while it works, the preview's title, the button that keeps the message
    ['Expand notes into email', 'ai.compose_instruction', 'Expanding your points', 'AI draft suggestion', 'Keep current draft'],
    ['Suggest subject', 'ai.compose_instruction', 'Suggesting a subject', 'Suggested subject', 'Keep current subject'],
    ['Rewrite selected text', 'ai.rewrite_selection', 'Rewriting selected text', 'AI rewrite preview', 'Cancel'],
  ])('%s says what it does, previews as "%3$s" and keeps the message with its other button', async (item, cmd, working, title, keep) => {
    let answer!: () => void;
    const held = new Promise<void>((resolve) => (answer = resolve));
    await openEditor({
      [cmd]: async () => {
        await held;
        return { text: 'Suggested words' };
      },
    });
    fireEvent.change(body(), { target: { value: 'some notes here' } });
    body().setSelectionRange(0, 4);
    choose(item);
    if (item === 'Rewrite selected text') {
      const ask = await screen.findByRole('dialog', { name: 'Rewrite selected text' });
      fireEvent.click(within(ask).getByRole('button', { name: 'Rewrite selected text' }));
    }
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(working));
    answer();
    const dialog = await screen.findByRole('dialog', { name: title });
    expect(dialog.textContent).toContain('Your draft stays unchanged until you review the suggestion.');
    expect(dialog.textContent).toContain('AI processing stays on this computer');
    fireEvent.click(within(dialog).getByRole('button', { name: keep }));
    expect(body().value).toBe('some notes here');
  });

  it('says what to check once a suggestion is in the body', async () => {
    await openEditor({ 'ai.compose_instruction': () => ({ text: 'Dear friend' }) });
    fireEvent.change(body(), { target: { value: 'notes' } });
    choose('Expand notes into email');
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'AI draft suggestion' })).getByRole('button', { name: 'Use this draft' }));
    expect(screen.getByRole('status').textContent).toBe('AI suggestion inserted. Review and adjust the style before sending.');
  });

  it('refuses a suggestion after the draft changed meanwhile', async () => {
    await openEditor({ 'ai.compose_instruction': () => ({ text: 'Friday', sources_used: 0 }) });
    fireEvent.change(body(), { target: { value: 'See you on Friday' } });
    choose('Suggest subject');
    const dialog = await screen.findByRole('dialog', { name: 'Suggested subject' });
    fireEvent.change(body(), { target: { value: 'See you on Saturday' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Use this subject' }));
    expect(await screen.findByText('The message changed while AI was working. Request a new subject.')).toBeTruthy();
    expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('');
  });

  it('rewrites the selected text of the body', async () => {
    const box = await openEditor({ 'ai.rewrite_selection': () => ({ text: 'Could you send the report?' }) });
    fireEvent.change(body(), { target: { value: 'Hi. Send report now. Bye.' } });
    body().setSelectionRange(4, 20);
    choose('Rewrite selected text');
    const ask = await screen.findByRole('dialog', { name: 'Rewrite selected text' });
    fireEvent.change(within(ask).getByLabelText('Rewrite style'), { target: { value: 'businesslike' } });
    fireEvent.click(within(ask).getByRole('button', { name: 'Rewrite selected text' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Replace selection' }));
    expect(body().value).toBe('Hi. Could you send the report? Bye.');
    expect(box.calls.find((c) => c.cmd === 'ai.rewrite_selection')!.args.input).toEqual({
      selection: 'Send report now.',
      surrounding: '',
      language: writingLanguage(),
      preset: 'businesslike',
    });
  });

  it("shows the back end's error and keeps the draft as it was", async () => {
    await openEditor({
      'ai.compose_instruction': () => {
        throw new FakeError('Unsupported', 'Not supported: ai.compose_instruction is not available in Phase 0');
      },
    });
    fireEvent.change(body(), { target: { value: 'notes' } });
    choose('Write with AI');
    const ask = await screen.findByRole('dialog', { name: 'Write with AI' });
    fireEvent.change(within(ask).getByLabelText('Your instruction'), { target: { value: 'Make it warmer' } });
    fireEvent.click(within(ask).getByRole('button', { name: 'Write with AI' }));
    expect(await screen.findByText('Not supported: ai.compose_instruction is not available in Phase 0')).toBeTruthy();
    expect(body().value).toBe('notes');
    // Nothing the AI settings could mend: no way there is offered.
    expect(within(screen.getByRole('alert')).queryByRole('button', { name: 'Open AI settings' })).toBeNull();
  });

  it.each([
    'Activate AI and finish the verified model download first',
    'AI was disabled during composition',
    'The local language model is missing',
    'The local AI runtime is not available',
    'Local AI runtime could not start',
    'The local AI runtime stopped repeatedly',
  ])('says "%s" as it stands and opens the AI settings from the banner', async (message) => {
    const box = await openEditor({
      'ai.compose_instruction': () => {
        throw new FakeError('Protocol', message);
      },
    });
    fireEvent.change(body(), { target: { value: 'notes' } });
    choose('Expand notes into email');
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain(message);
    fireEvent.click(within(alert).getByRole('button', { name: 'Open AI settings' }));
    await waitFor(() =>
      expect(box.calls.find((c) => c.cmd === 'shell.open_window')?.args).toMatchObject({ label: 'settings', url: 'index.html?view=settings&section=ai' }),
    );
  });
});

describe('Editor writing help on a new, empty message', () => {
  async function openBlank(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    Object.assign(h, handlers);
    setTransport(fakeTransport(box, h));
    render(<Editor kind="New" source={null} to={null} account={null} />);
    await waitFor(() => expect((screen.getByLabelText('From') as HTMLSelectElement).value).toBe('1'));
    return box;
  }

  async function writeWithAi(instruction: string) {
    choose('Write with AI');
    const ask = await screen.findByRole('dialog', { name: 'Write with AI' });
    fireEvent.change(within(ask).getByLabelText('Your instruction'), { target: { value: instruction } });
    fireEvent.click(within(ask).getByRole('button', { name: 'Write with AI' }));
  }

  const mail = (over: Record<string, unknown> = {}) => ({
    kind: 'compose_mail',
    status: 'ready',
    account_id: '1',
    account_choices: ['1'],
    to: [],
    subject: 'Lunch',
    body: 'Hi Sam,\n\nLunch on Friday?',
    preview_body: 'Hi Sam,\n\nLunch on Friday?',
    preview_complete: true,
    recipient: { term: 'Sam', candidates: [{ name: 'Sam', email: 'sam@example.org' }], auto_selected: null, used_directory: false },
    ...over,
  });

  it('lets the assistant plan the message and fills "To" with its only recipient', async () => {
    const box = await openBlank({ 'ai.assistant_plan': (a) => ({ id: 'p1', request_id: (a.input as { request_id: string }).request_id, actions: [mail()] }) });
    await writeWithAi('Ask Sam to lunch on Friday');
    const dialog = await screen.findByRole('dialog', { name: 'AI draft suggestion' });
    expect(within(dialog).getByText('To: sam@example.org')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Use this draft' }));
    expect(body().value).toBe('Hi Sam,\n\nLunch on Friday?');
    expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('sam@example.org');
    const input = box.calls.find((c) => c.cmd === 'ai.assistant_plan')!.args.input as Record<string, unknown>;
    expect(input).toMatchObject({ instruction: 'Ask Sam to lunch on Friday', source_message_id: null, account_hint: '1', calendar_hint: null });
    expect(box.calls.some((c) => c.cmd === 'ai.compose_instruction' || c.cmd === 'ai.assistant_execute')).toBe(false);
  });

  it.each([
    ['two actions', [mail(), mail()]],
    ['another kind of action', [mail({ kind: 'find_mail' })]],
    ['a message without a body', [mail({ body: '  ' })]],
    ['no action', []],
  ])('refuses a plan with %s', async (_name, actions) => {
    await openBlank({ 'ai.assistant_plan': () => ({ id: 'p1', request_id: 'r', actions }) });
    fireEvent.change(body(), { target: { value: 'notes' } });
    await writeWithAi('Do several things');
    expect(await screen.findByText('Describe one email to write in this composer.')).toBeTruthy();
    expect(screen.queryByRole('dialog', { name: 'AI draft suggestion' })).toBeNull();
    expect(body().value).toBe('notes');
  });

  it('does not use a planned message after the draft changed meanwhile', async () => {
    await openBlank({ 'ai.assistant_plan': () => ({ id: 'p1', request_id: 'r', actions: [mail()] }) });
    await writeWithAi('Ask Sam to lunch');
    const dialog = await screen.findByRole('dialog', { name: 'AI draft suggestion' });
    fireEvent.change(body(), { target: { value: 'Typed meanwhile' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Use this draft' }));
    expect(await screen.findByText('The message changed while AI was writing. Try again.')).toBeTruthy();
    expect(body().value).toBe('Typed meanwhile');
    expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('');
  });

  it('asks the writing help, not the planner, once AI text is in the message or a subject is set', async () => {
    const box = await openBlank({
      'ai.assistant_plan': () => ({ id: 'p1', request_id: 'r', actions: [mail({ recipient: null })] }),
      'ai.compose_instruction': () => ({ text: 'Hi Sam, lunch on Friday at noon?' }),
    });
    await writeWithAi('Ask Sam to lunch');
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'AI draft suggestion' })).getByRole('button', { name: 'Use this draft' }));
    expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('');
    await writeWithAi('Add the time');
    await screen.findByRole('dialog', { name: 'AI draft suggestion' });
    expect(box.calls.filter((c) => c.cmd === 'ai.assistant_plan')).toHaveLength(1);
    expect(box.calls.filter((c) => c.cmd === 'ai.compose_instruction')).toHaveLength(1);
  });

  it('asks the writing help for a saved draft opened again, even when it is empty', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['ai.compose_instruction'] = () => ({ text: 'Hello', sources_used: 0 });
    setTransport(fakeTransport(box, h));
    render(<Editor kind="New" source="77" to={null} account={null} />);
    await waitFor(() => expect((screen.getByLabelText('From') as HTMLSelectElement).value).toBe('1'));
    await writeWithAi('Say hello');
    await screen.findByRole('dialog', { name: 'AI draft suggestion' });
    expect(box.calls.some((c) => c.cmd === 'ai.assistant_plan')).toBe(false);
    expect(box.calls.find((c) => c.cmd === 'ai.compose_instruction')!.args.input).toMatchObject({ mode: 'instruction', source_id: '77' });
  });

  it("shows the back end's error when the planner is not available", async () => {
    await openBlank({});
    await writeWithAi('Ask Sam to lunch');
    expect(await screen.findByText('Not supported: ai.assistant_plan is not available in Phase 0')).toBeTruthy();
    expect(body().value).toBe('');
  });
});
