import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Draft } from '../bindings';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, newDraft, partial, withKind } from '../fake_bridge';
import { FILES_DROPPED_EVENT } from '../files_dropped';
import { Editor } from './Editor';
import { checkSendLater, firstSendLaterTime, parseRecipients } from './draft_fields';
import { dateIn, enterDate, enterTime, timeIn } from '../test/time_input';

const NOW = new Date('2026-03-10T12:00:00');
const NOW_LATER = new Date('2026-03-10T13:00:00');
const dateOf = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
const timeOf = (d: Date) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

async function openEditor(change?: (h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const handlers = fakeHandlers(box);
  change?.(handlers);
  setTransport(fakeTransport(box, handlers));
  render(<Editor kind="New" source={null} to="friend@example.org" account={null} now={() => NOW} />);
  await waitFor(() => expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('friend@example.org'));
  return box;
}

/** An editor whose draft arrives only when the returned function is called. */
function openHeld(draft: Draft, to: string | null): () => void {
  const box = makeMailbox(0);
  const handlers = fakeHandlers(box);
  let answer!: () => void;
  const answered = new Promise<void>((resolve) => (answer = resolve));
  handlers['compose.new'] = async () => {
    await answered;
    return draft;
  };
  setTransport(fakeTransport(box, handlers));
  render(<Editor kind="New" source={null} to={to} account={null} now={() => NOW} />);
  return answer;
}

describe('parseRecipients', () => {
  it('splits on commas and semicolons and reads display names', () => {
    expect(parseRecipients('a@x.org; "Bo B" <b@x.org>, , c@x.org')).toEqual([
      { name: null, email: 'a@x.org' },
      { name: 'Bo B', email: 'b@x.org' },
      { name: null, email: 'c@x.org' },
    ]);
  });
});

describe('checkSendLater', () => {
  it.each([
    ['', 'Choose a valid local date and time, or turn off Send later.'],
    ['not a date', 'Choose a valid local date and time, or turn off Send later.'],
    ['2026-03-10T11:59', 'Choose a future date and time, or turn off Send later.'],
  ])('refuses %j', (value, error) => {
    expect(checkSendLater(value, NOW)).toEqual({ error });
  });

  it.each([
    [new Date(2026, 2, 10, 12, 0), '2026-03-10T13:00'],
    [new Date(2026, 2, 10, 12, 40), '2026-03-10T14:00'],
    [new Date(2026, 2, 10, 23, 45), '2026-03-11T01:00'],
  ])('offers at %s the time %s', (now, expected) => {
    expect(firstSendLaterTime(now)).toBe(expected);
  });

  it('accepts a future local time as an instant', () => {
    const r = checkSendLater('2026-03-10T12:30', NOW);
    expect('at' in r && new Date(r.at).getTime()).toBe(new Date('2026-03-10T12:30').getTime());
  });
});

describe('Editor', () => {
  it('asks to open the desktop app outside the shell', () => {
    render(<Editor kind="New" source={null} to={null} account={null} />);
    expect(screen.getByRole('alert').textContent).toBe('Open the desktop app to compose a message.');
  });

  it.each([
    ['Reply', { answered: true, forwarded: null }],
    ['ReplyAll', { answered: true, forwarded: null }],
    ['Forward', { answered: null, forwarded: true }],
  ] as const)('marks the original of a sent %s', async (kind, flags) => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, fakeHandlers(box)));
    render(<Editor kind={kind} source="42" to={null} account={null} now={() => NOW} />);
    fireEvent.change(await screen.findByLabelText('To'), { target: { value: 'bob@example.org' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'messages.set_flags')).toBe(true));
    const sent = box.calls.findIndex((c) => c.cmd === 'compose.send');
    const marked = box.calls.findIndex((c) => c.cmd === 'messages.set_flags');
    expect(sent).toBeGreaterThanOrEqual(0);
    expect(marked).toBeGreaterThan(sent);
    expect(box.calls[marked].args).toEqual({ ids: ['42'], patch: { seen: null, flagged: null, draft: null, deleted: null, junk: null, ...flags } });
  });

  it.each([
    ['a new message without recipients', 'New', null, { to: [], html: '<p></p>' }, 'To'],
    ['a new message to a given address', 'New', 'friend@example.org', { to: [], html: '<p></p>' }, 'Write your message'],
    [
      'a reply',
      'Reply',
      null,
      { to: [{ name: 'Bob', email: 'bob@example.org' }], html: '<p></p><p>Alice</p><blockquote><p>Lunch?</p></blockquote>' },
      'Write your message',
    ],
  ] as const)('puts the caret where writing starts in %s', async (_, kind, to, draft, focused) => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    handlers['compose.new'] = () => ({ ...newDraft('1'), ...draft, to: [...draft.to] });
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind={kind} source={kind === 'New' ? null : '42'} to={to} account={null} now={() => NOW} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText(focused)));
    if (focused !== 'To') {
      // The reply is typed into the first paragraph, which now has a line to hold the caret, not into the signature.
      const first = screen.getByLabelText('Write your message').firstElementChild!;
      expect(first.outerHTML).toBe('<p><br></p>');
      expect(window.getSelection()!.getRangeAt(0).startContainer).toBe(first);
    }
  });

  it('says the draft is opening, and that it has not loaded when saved before it did', async () => {
    const answer = openHeld(newDraft('1'), null);
    expect((await screen.findByRole('status')).textContent).toBe('Opening draft…');
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    expect((await screen.findByRole('alert')).textContent).toContain('The draft has not loaded yet.');
    answer();
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Not saved yet'));
  });

  it('names the editor window and tells what sending and discarding do', async () => {
    await openEditor();
    expect(screen.getByRole('main', { name: 'Compose message' })).toBeTruthy();
    const tips = ['Send (Cmd/Ctrl Enter)', 'Discard'].map((name) => screen.getByRole('button', { name }).title);
    expect(tips).toEqual(['Send a message', 'Discard this draft']);
  });

  it('says what runs in the status line while saving', async () => {
    let finish!: () => void;
    const held = new Promise<void>((resolve) => (finish = resolve));
    await openEditor((h) => {
      const save = h['compose.save']!;
      h['compose.save'] = async (args) => {
        await held;
        return save(args);
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Save (Cmd/Ctrl S)' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Saving…'));
    finish();
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Saved in Drafts'));
  });

  it('leaves the caret in a field typed into before the draft opened', async () => {
    const answer = openHeld({ ...newDraft('1'), text: '\n\nAlice', html: '<p></p><p>Alice</p>' }, 'friend@example.org');
    const subject = (await screen.findByLabelText('Subject')) as HTMLInputElement;
    subject.focus();
    fireEvent.change(subject, { target: { value: 'Re' } });
    answer();
    await waitFor(() => expect(screen.getByLabelText('Write your message').textContent).toContain('Alice'));
    await act(async () => {});
    expect(document.activeElement).toBe(subject);
    expect(subject.value).toBe('Re');
  });

  it.each([
    ['formatted', '<p></p><p>Alice<br>Work</p>'],
    ['plain', null],
  ] as const)('swaps the signature of the %s body when another sender is chosen', async (_, html) => {
    const box = makeMailbox(0);
    const work = box.accounts[0];
    work.identities[0].signature_text = 'Alice\nWork';
    const home = {
      ...work,
      id: '3',
      email: 'alice@home.example',
      display_name: 'Home',
      identities: [{ ...work.identities[0], email: 'alice@home.example', signature_text: 'Alice at home' }],
    };
    box.accounts.push(home);
    const handlers = fakeHandlers(box);
    handlers['compose.new'] = () => ({ ...newDraft('1'), text: '\n\nAlice\nWork', html });
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="New" source={null} to="bob@example.org" account={null} now={() => NOW} />);
    const from = (await screen.findByLabelText('From')) as HTMLSelectElement;
    await waitFor(() => expect(from.value).toBe('1'));
    fireEvent.change(from, { target: { value: '3' } });
    const body = screen.getByLabelText('Write your message');
    await waitFor(() => expect(html ? body.textContent : (body as HTMLTextAreaElement).value).toContain('Alice at home'));
    expect(html ? body.textContent : (body as HTMLTextAreaElement).value).not.toContain('Work');
  });

  it('opens a new message with a line above its signature, where a first click puts the caret', async () => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    handlers['compose.new'] = () => ({ ...newDraft('1'), text: 'Alice', html: '<p>Alice</p>' });
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="New" source={null} to={null} account={null} now={() => NOW} />);
    await waitFor(() => expect(screen.getByLabelText('Write your message').children).toHaveLength(2));
    const body = screen.getByLabelText('Write your message');
    expect(body.lastElementChild!.textContent).toBe('Alice');
    // A click that the engine would place after the signature.
    const range = document.createRange();
    range.setStart(body.lastElementChild!.firstChild!, 5);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.mouseUp(body);
    expect(window.getSelection()!.getRangeAt(0).startContainer).toBe(body.firstElementChild);
  });

  it('marks nothing for a new message', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.send')).toBe(true));
    expect(box.calls.some((c) => c.cmd === 'messages.set_flags')).toBe(false);
  });

  it('refuses a send-later time in the past before saving anything', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByLabelText('Send later'));
    enterDate(screen.getByLabelText('Send later date'), '2026-03-10');
    enterTime(screen.getByLabelText('Send later time'), '11:59');
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await screen.findByText('Choose a future date and time, or turn off Send later.');
    expect(box.calls.some((c) => c.cmd === 'compose.save' || c.cmd === 'compose.send')).toBe(false);
  });

  it('offers a filled send-later time, takes a typed time on its own, and sends at that instant', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByLabelText('Send later'));
    const date = screen.getByLabelText('Send later date');
    const time = screen.getByLabelText('Send later time');
    // The next whole hour at least half an hour ahead of the editor's clock.
    expect([dateIn(date), timeIn(time)]).toEqual([dateOf(NOW_LATER), timeOf(NOW_LATER)]);
    enterTime(time, '17:45');
    expect(timeIn(time)).toBe('17:45');
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.send')).toBe(true));
    const at = new Date(dateIn(date) + 'T17:45');
    expect(box.calls.find((c) => c.cmd === 'compose.send')!.args).toMatchObject({ options: { send_at: at.toISOString().replace(/\.\d{3}Z$/, 'Z') } });
  });

  it('takes two digits for the send-later hour, then goes on to the minutes', async () => {
    await openEditor();
    fireEvent.click(screen.getByLabelText('Send later'));
    const time = screen.getByLabelText('Send later time');
    const hour = within(time).getByLabelText('Hour');
    hour.focus();
    fireEvent.focus(hour);
    // In a 24-hour field "13" then "24" is 13:24; in a 12-hour one "1", "1" then "24" is 11:24 with the
    // half of the day kept (the web view's own field ran all four digits into the hour: 23:00).
    const twelve = within(time).queryByLabelText('AM or PM') !== null;
    for (const key of twelve ? '1124' : '1324') fireEvent.keyDown(document.activeElement as HTMLElement, { key });
    expect(document.activeElement).toBe(within(time).getByLabelText('Minute'));
    expect(timeIn(time).slice(3)).toBe('24');
    if (twelve) expect(['11', '23']).toContain(timeIn(time).slice(0, 2));
    else expect(timeIn(time).slice(0, 2)).toBe('13');
  });

  it('takes an afternoon hour typed in 24 hours as that hour past noon in a 12-hour send-later field', async () => {
    const w = window as unknown as { __quillpostRegional?: object };
    const before = w.__quillpostRegional;
    w.__quillpostRegional = { hourCycle: 'h12' };
    try {
      await openEditor();
      fireEvent.click(screen.getByLabelText('Send later'));
      const time = screen.getByLabelText('Send later time');
      const hour = within(time).getByLabelText('Hour') as HTMLInputElement;
      const half = within(time).getByLabelText('AM or PM') as HTMLSelectElement;
      expect(half.title).toBe('Include the morning or afternoon marker shown by your computer.');
      fireEvent.change(half, { target: { value: 'am' } });
      hour.focus();
      fireEvent.focus(hour);
      // "13" took 03 PM before, and "23" took 02 with its 3 in the minutes.
      for (const key of '1324') fireEvent.keyDown(document.activeElement as HTMLElement, { key });
      expect([hour.value, half.value, timeIn(time)]).toEqual(['01', 'pm', '13:24']);
      hour.focus();
      fireEvent.focus(hour);
      for (const key of '2305') fireEvent.keyDown(document.activeElement as HTMLElement, { key });
      expect([hour.value, half.value, timeIn(time)]).toEqual(['11', 'pm', '23:05']);
    } finally {
      w.__quillpostRegional = before;
    }
  });

  it('keeps text typed during a save and stays unsaved after it completes', async () => {
    let finish: (d: Draft) => void = () => undefined;
    await openEditor((h) => {
      h['compose.save'] = (a) =>
        new Promise<Draft>((resolve) => {
          finish = () => resolve({ ...(a.draft as Draft), id: '900', revision: 1 });
        });
    });
    const body = screen.getByLabelText('Write your message') as HTMLTextAreaElement;
    fireEvent.change(body, { target: { value: 'First' } });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(finish).not.toBe(undefined));
    fireEvent.change(body, { target: { value: 'First and more' } });
    await act(async () => finish({} as Draft));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Unsaved changes'));
    expect(body.value).toBe('First and more');
  });

  it('runs one draft action at a time', async () => {
    let saves = 0;
    await openEditor((h) => {
      h['compose.save'] = () => {
        saves += 1;
        return new Promise(() => undefined);
      };
    });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await screen.findByText('Finish the current draft action first.');
    expect(saves).toBe(1);
  });

  it('saves, sends with send_at null and closes the window', async () => {
    const box = await openEditor();
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Hi' } });
    fireEvent.keyDown(window, { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.close_window')).toBe(true));
    const save = box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft;
    expect(save.to).toEqual([{ name: null, email: 'friend@example.org' }]);
    expect(save.subject).toBe('Hi');
    expect(box.calls.find((c) => c.cmd === 'compose.send')!.args).toEqual({ draftId: '5000', options: { send_at: null } });
  });
});

describe('Editor formatted body', () => {
  async function openReply(html: string, change?: (h: ReturnType<typeof fakeHandlers>) => void) {
    const box = makeMailbox(2);
    const handlers = fakeHandlers(box);
    const plain = handlers['compose.new'];
    handlers['compose.new'] = (a) => ({ ...(plain!(a) as Draft), subject: 'Re: hello', html, text: 'quoted' });
    change?.(handlers);
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="Reply" source="1001" to={null} account={null} now={() => NOW} />);
    await waitFor(() => expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('Re: hello'));
    const body = screen.getByRole('textbox', { name: 'Write your message' });
    return { box, body };
  }

  it('shows quoted markup without handlers or scripts and saves it cleaned with a text alternative', async () => {
    const { box, body } = await openReply(
      '<p>Hi <b>you</b></p><img src="x" onerror="window.__pwned=1"><script>window.__pwned=2</script><blockquote>old</blockquote>',
    );
    expect(body.getAttribute('contenteditable')).toBe('true');
    expect(body.innerHTML).toBe('<p>Hi <b>you</b></p><blockquote>old</blockquote>');
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    const saved = box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft;
    expect(saved.html).toBe('<p>Hi <b>you</b></p><blockquote>old</blockquote>');
    expect(saved.text).toBe('Hi you\n> old');
  });

  it('shows inline pictures from their data and saves them as part references', async () => {
    const data = 'data:image/png;base64,iVBORw0KGgo=';
    const { box, body } = await openReply('<p>See <img src="cid:logo@x"></p>', (h) => {
      h['compose.images'] = () => [{ content_id: 'logo@x', data_url: data }];
    });
    await waitFor(() => expect(body.querySelector('img')!.getAttribute('src')).toBe(data));
    expect(box.calls.find((c) => c.cmd === 'compose.images')!.args).toEqual({ draftId: '1001' });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft).html).toBe('<p>See <img src="cid:logo@x"></p>');
  });

  it('cleans pasted markup', async () => {
    const { body } = await openReply('<p>x</p>');
    const clipboardData = { getData: (type: string) => (type === 'text/html' ? '<b onclick="evil()">bold</b><iframe src="x"></iframe>' : 'bold') };
    fireEvent.paste(body, { clipboardData });
    expect(body.innerHTML).toContain('<b>bold</b>');
    expect(body.querySelector('iframe, [onclick]')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Unsaved changes');
  });

  it('switches to plain text after asking, keeping the text', async () => {
    const { box } = await openReply('<p>one</p><p>two</p>');
    fireEvent.click(screen.getByRole('button', { name: 'Switch to plain text' }));
    const dialog = await screen.findByRole('alertdialog', { name: 'Convert to plain text?' });
    expect(within(dialog).getByRole('button', { name: 'Keep formatting' })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Convert to plain text' }));
    const text = (await screen.findByLabelText('Write your message')) as HTMLTextAreaElement;
    expect(text.tagName).toBe('TEXTAREA');
    expect(text.value).toBe('one\ntwo');
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft).html).toBeNull();
  });

  it('refuses a picture in plain text', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByRole('button', { name: 'Picture' }));
    await screen.findByText('Switch to formatted text before inserting a picture.');
    expect(box.calls.some((c) => c.cmd === 'shell.pick_files')).toBe(false);
  });
});

describe('Editor attachments, options and closing', () => {
  it('saves the draft, then attaches the chosen files to it', async () => {
    const box = await openEditor();
    box.picked.files = ['/home/me/report.pdf', '/home/me/photo.jpg'];
    fireEvent.click(screen.getByRole('button', { name: 'Attach' }));
    const list = await screen.findByRole('list', { name: 'Attachments' });
    expect(
      within(list)
        .getAllByRole('listitem')
        .map((li) => li.querySelector('.attachment-name')!.textContent),
    ).toEqual(['report.pdf', 'photo.jpg']);
    const order = box.calls.map((c) => c.cmd).filter((c) => c.startsWith('compose.') || c.startsWith('shell.'));
    expect(order.slice(-3)).toEqual(['shell.pick_files', 'compose.save', 'compose.attach']);
    expect(box.calls.find((c) => c.cmd === 'compose.attach')!.args).toEqual({ draftId: '5000', paths: box.picked.files });
    expect(screen.getByRole('status').textContent).toBe('Attachments saved in Drafts');
  });

  it('attaches nothing and saves nothing when the file choice is cancelled', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByRole('button', { name: 'Attach' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.pick_files')).toBe(true));
    expect(box.calls.some((c) => c.cmd === 'compose.save' || c.cmd === 'compose.attach')).toBe(false);
  });

  it('saves priority and receipt requests in the draft options', async () => {
    const box = await openEditor();
    fireEvent.change(screen.getByLabelText('Priority'), { target: { value: 'High' } });
    fireEvent.click(screen.getByLabelText('Request read receipt'));
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft).options).toMatchObject({
      priority: 'High',
      request_read_receipt: true,
      request_delivery_receipt: false,
    });
  });

  // A delivery receipt needs the server's support; Gmail cannot ask for one: the request is not offered and
  // the editor says why; a draft
  // that already asks for one (written elsewhere) can still take the request back.
  it.each([
    ['Imap', false, false, 'Requires delivery notification support on the mail server'],
    ['Gmail', false, true, 'Gmail does not support delivery receipt requests'],
    ['Gmail', true, false, 'Gmail does not support delivery receipt requests'],
  ] as const)('offers a delivery receipt for a %s account (draft asking: %s) — disabled %s', async (kind, asked, disabled, hint) => {
    const box = await openEditor((h) => {
      const listed = h['compose.accounts']!;
      h['compose.accounts'] = (async (...args: Parameters<typeof listed>) =>
        (await listed(...args)).map((a) => (a.id === '1' ? withKind(a, kind) : a))) as typeof listed;
      h['compose.new'] = () => ({
        ...newDraft('1'),
        to: [{ name: null, email: 'friend@example.org' }],
        options: { ...newDraft('1').options, request_delivery_receipt: asked },
      });
    });
    await waitFor(() => expect((screen.getByLabelText('From') as HTMLSelectElement).value).toBe('1'));
    const receipt = screen.getByLabelText('Request delivery receipt') as HTMLInputElement;
    expect(receipt.checked).toBe(asked);
    expect(receipt.disabled).toBe(disabled);
    expect(document.getElementById('delivery-receipt-hint')?.textContent ?? null).toBe(hint);
    expect(screen.getByText('Receipt requests depend on the recipient and mail server.')).toBeTruthy();
    if (!asked) return;
    fireEvent.click(receipt);
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft).options.request_delivery_receipt).toBe(false);
    expect(receipt.disabled).toBe(true);
  });

  it.each([
    ['formatted', '<p>Alice</p>'],
    ['plain', null],
  ])('goes on from the Subject to the %s body on Tab, leaving the priority alone', async (_, html) => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    handlers['compose.new'] = () => ({ ...newDraft('1'), text: 'Alice', html });
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="New" source={null} to="friend@example.org" account={null} now={() => NOW} />);
    const subject = await screen.findByLabelText('Subject');
    await waitFor(() =>
      expect(screen.getByLabelText('Write your message').textContent || (screen.getByLabelText('Write your message') as HTMLTextAreaElement).value).toContain(
        'Alice',
      ),
    );
    subject.focus();
    const tab = fireEvent.keyDown(subject, { key: 'Tab' });
    expect(tab).toBe(false);
    expect(document.activeElement).toBe(screen.getByLabelText('Write your message'));
    expect((screen.getByLabelText('Priority') as HTMLSelectElement).value).toBe('Normal');
    // Shift+Tab is the browser's own: back to the field before.
    subject.focus();
    expect(fireEvent.keyDown(subject, { key: 'Tab', shiftKey: true })).toBe(true);
  });

  it.each([
    ['Esc', { key: 'Escape' }],
    ['Ctrl W', { key: 'w', ctrlKey: true }],
  ])('closes the window on %s, asking first with unsaved changes', async (_, key) => {
    const box = await openEditor();
    const closes = () => box.calls.filter((c) => c.cmd === 'shell.close_window').length;
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Draft' } });
    fireEvent.keyDown(screen.getByLabelText('Subject'), key);
    const dialog = await screen.findByRole('alertdialog', { name: 'Save changes before closing?' });
    expect(closes()).toBe(0);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save and close' }));
    await waitFor(() => expect(closes()).toBe(1));
    expect(box.calls.findIndex((c) => c.cmd === 'compose.save')).toBeLessThan(box.calls.findIndex((c) => c.cmd === 'shell.close_window'));
  });

  it('closes an unchanged editor on Esc at once', async () => {
    const box = await openEditor();
    fireEvent.keyDown(screen.getByLabelText('Subject'), { key: 'Escape' });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.close_window')).toBe(true));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('asks before closing with unsaved changes and saves before it closes', async () => {
    const box = await openEditor();
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Draft' } });
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    const dialog = await screen.findByRole('alertdialog', { name: 'Save changes before closing?' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save and close' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.close_window')).toBe(true));
    expect(box.calls.findIndex((c) => c.cmd === 'compose.save')).toBeLessThan(box.calls.findIndex((c) => c.cmd === 'shell.close_window'));
  });

  it('refuses to close while an action runs and lets a saved editor close', async () => {
    await openEditor((h) => {
      h['compose.save'] = () => new Promise(() => undefined);
    });
    const idle = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(idle);
    expect(idle.defaultPrevented).toBe(false);
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    const busy = new Event('beforeunload', { cancelable: true });
    await waitFor(() => {
      window.dispatchEvent(busy);
      expect(busy.defaultPrevented).toBe(true);
    });
    await screen.findByText('Wait for the current operation to finish before closing.');
  });

  it('saves by itself after 30 seconds with unsaved changes', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = await openEditor();
      await act(async () => vi.advanceTimersByTime(31_000));
      expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(false);
      fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Later' } });
      await act(async () => vi.advanceTimersByTime(30_000));
      await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'compose.save')).toHaveLength(1));
      await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Saved in Drafts'));
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Editor signature', () => {
  it('saves the reusable signature as a preference and inserts it below the text', async () => {
    const box = await openEditor();
    fireEvent.change(screen.getByLabelText('Write your message'), { target: { value: 'Hello\n\n' } });
    fireEvent.click(screen.getByRole('button', { name: 'Signature' }));
    const menu = await screen.findByRole('menu', { name: 'Signature' });
    expect(within(menu).getByRole('menuitem', { name: 'Insert signature' }).getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Signature' }));
    const dialog = await screen.findByRole('dialog', { name: 'Reusable signature' });
    fireEvent.change(within(dialog).getByLabelText('Signature'), { target: { value: 'Ann\nExample Ltd' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save and insert' }));
    await waitFor(() => expect((screen.getByLabelText('Write your message') as HTMLTextAreaElement).value).toBe('Hello\n\nAnn\nExample Ltd'));
    expect(box.calls.find((c) => c.cmd === 'settings.set')!.args).toEqual({ patch: { 'mail.signature_text': 'Ann\nExample Ltd' } });
  });
});

describe('Editor settings', () => {
  it('reads the signature again when the settings change', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByRole('button', { name: 'Signature' }));
    let menu = await screen.findByRole('menu', { name: 'Signature' });
    expect(within(menu).getByRole('menuitem', { name: 'Insert signature' }).getAttribute('aria-disabled')).toBe('true');
    fireEvent.keyDown(menu, { key: 'Escape' });
    box.settings['mail.signature_text'] = 'Set elsewhere';
    act(() => dispatch('store:changed', { scope: 'settings', account_id: null, folder_id: null, ids: null }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'settings.get')).toHaveLength(2));
    fireEvent.click(screen.getByRole('button', { name: 'Signature' }));
    menu = await screen.findByRole('menu', { name: 'Signature' });
    await waitFor(() => expect(within(menu).getByRole('menuitem', { name: 'Insert signature' }).getAttribute('aria-disabled')).not.toBe('true'));
  });
});

describe('Editor files dropped on the window', () => {
  const drop = (payload: unknown) => act(() => dispatch(FILES_DROPPED_EVENT, payload));

  it('saves the draft first, then attaches the dropped paths to the saved draft', async () => {
    const box = await openEditor();
    drop({ paths: ['/home/me/report.pdf', '/home/me/photo.jpg'], x: 10, y: 20 });
    await screen.findByText('Attachments saved in Drafts');
    const save = box.calls.findIndex((c) => c.cmd === 'compose.save');
    const attach = box.calls.findIndex((c) => c.cmd === 'compose.attach');
    expect(save).toBeGreaterThanOrEqual(0);
    expect(save).toBeLessThan(attach);
    expect(box.calls[attach].args).toEqual({ draftId: '5000', paths: ['/home/me/report.pdf', '/home/me/photo.jpg'] });
    const list = screen.getByRole('list', { name: 'Attachments' });
    expect(within(list).getByText('report.pdf')).toBeTruthy();
    expect(within(list).getByText('photo.jpg')).toBeTruthy();
  });

  it('ignores a drop that names no file', async () => {
    const box = await openEditor();
    drop({ paths: [], x: 0, y: 0 });
    drop({ x: 0, y: 0 });
    drop(null);
    await act(async () => undefined);
    expect(box.calls.some((c) => c.cmd === 'compose.save' || c.cmd === 'compose.attach')).toBe(false);
  });

  it('runs one draft action at a time and refuses to close while the attach runs', async () => {
    let finish: (v: Draft) => void = () => undefined;
    const box = await openEditor((h) => {
      h['compose.attach'] = () => new Promise((resolve) => (finish = resolve));
    });
    drop({ paths: ['/home/me/a.txt'], x: 0, y: 0 });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.attach')).toBe(true));
    drop({ paths: ['/home/me/b.txt'], x: 0, y: 0 });
    await screen.findByText('Finish the current draft action first.');
    const close = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(close);
    expect(close.defaultPrevented).toBe(true);
    await screen.findByText('Wait for the current operation to finish before closing.');
    await act(async () => finish(partial<'compose.attach'>({ id: '5000', revision: 3, attachments: [] })));
    expect(box.calls.filter((c) => c.cmd === 'compose.attach').map((c) => c.args.paths)).toEqual([['/home/me/a.txt']]);
  });

  it('shows why the files could not be attached', async () => {
    await openEditor((h) => {
      h['compose.attach'] = () => {
        throw new FakeError('Io', 'File not found: /home/me/gone.txt');
      };
    });
    drop({ paths: ['/home/me/gone.txt'], x: 0, y: 0 });
    expect((await screen.findByRole('alert')).textContent).toContain('File not found: /home/me/gone.txt');
  });
});

describe('Editor senders and discarding', () => {
  function openWithShared(change?: (h: ReturnType<typeof fakeHandlers>) => void) {
    const box = makeMailbox(0);
    const base = box.folders[0];
    box.folders.push(
      { ...base, id: '29', parent_id: null, name: 'Sales', role: null, is_shared: true, shared_role: null, owner: 'sales@example.org' },
      { ...base, id: '30', parent_id: '29', name: 'Inbox', role: null, is_shared: true, shared_role: 'inbox', owner: 'sales@example.org', can_submit: true },
      // A shared inbox that refuses submission offers nothing.
      { ...base, id: '31', parent_id: null, name: 'Inbox', role: null, is_shared: true, shared_role: 'inbox', owner: 'board@example.org', can_submit: false },
    );
    const handlers = fakeHandlers(box);
    change?.(handlers);
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="New" source={null} to={null} account={null} now={() => NOW} />);
    return box;
  }

  it('asks for the folder tree together with the draft and the accounts', async () => {
    let answer: (d: unknown) => void = () => undefined;
    const box = openWithShared((h) => {
      const plain = h['compose.new'];
      h['compose.new'] = (a) => new Promise((resolve) => (answer = () => resolve(plain!(a))));
    });
    await waitFor(() => expect(box.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['compose.new', 'compose.accounts', 'folders.tree'])));
    expect(box.calls.find((c) => c.cmd === 'folders.tree')!.args).toEqual({ accountId: null });
    await act(async () => answer(null));
  });

  it('offers sending for a shared mailbox and saves the delegated sender', async () => {
    const box = openWithShared();
    const from = (await screen.findByLabelText('From')) as HTMLSelectElement;
    await waitFor(() =>
      expect([...from.options].map((o) => o.textContent)).toEqual([
        'me@example.org',
        'On behalf of Sales <sales@example.org>',
        'As Sales <sales@example.org> (server permission required)',
      ]),
    );
    fireEvent.change(from, { target: { value: '1|SendAs|sales@example.org' } });
    expect(screen.getByText('Without Send As permission, the server may deliver this on behalf of the owner instead.')).toBeTruthy();
    fireEvent.change(from, { target: { value: '1|OnBehalf|sales@example.org' } });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    const saved = box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft;
    expect(saved.options).toMatchObject({ sender_mode: 'OnBehalf', delegated_owner: 'sales@example.org', delegated_identity: 'me@example.org' });
    // Back to the own identity clears the delegated addresses.
    fireEvent.change(from, { target: { value: '1' } });
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Unsaved changes'));
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'compose.save')).toHaveLength(2));
    const own = box.calls.filter((c) => c.cmd === 'compose.save')[1].args.draft as Draft;
    expect(own.options).toMatchObject({ sender_mode: 'Own', delegated_owner: null, delegated_identity: null });
  });

  it('shows why the folders could not be read and still edits with the own identities', async () => {
    openWithShared((h) => {
      h['folders.tree'] = () => {
        throw new FakeError('Unsupported', 'Not supported: folders.tree is not available in Phase 0');
      };
    });
    expect((await screen.findByRole('alert')).textContent).toContain('Not supported: folders.tree is not available in Phase 0');
    const from = screen.getByLabelText('From') as HTMLSelectElement;
    await waitFor(() => expect([...from.options].map((o) => o.textContent)).toEqual(['me@example.org']));
  });

  it('says that a message never saved is lost when discarded, and asks nothing of the back end', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    const dialog = await screen.findByRole('alertdialog', { name: 'Discard draft?' });
    expect(dialog.textContent).toContain('This message has not been saved. Its contents will be lost.');
    expect(within(dialog).getByRole('button', { name: 'Keep draft' })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Discard draft' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.close_window')).toBe(true));
    expect(box.calls.some((c) => c.cmd === 'compose.discard')).toBe(false);
  });

  it('discards a saved draft with its revision after saying what happens', async () => {
    const box = openWithShared();
    fireEvent.change(await screen.findByLabelText('Subject'), { target: { value: 'Gone soon' } });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Saved in Drafts'));
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    const dialog = await screen.findByRole('alertdialog', { name: 'Discard draft?' });
    expect(dialog.textContent).toContain('This draft will be removed from Drafts and deleted from the server when the account syncs.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Discard draft' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.close_window')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'compose.discard')!.args).toEqual({ draftId: '5000', expectedRevision: 1 });
  });
});

describe('Editor on a draft sent or thrown away elsewhere', () => {
  const GONE = new FakeError('Conflict', 'Message is not a managed draft');

  /** An editor on saved draft 7000, which another editor has sent meanwhile: saving it again is refused. */
  async function openSentElsewhere() {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    const save = handlers['compose.save']!;
    handlers['compose.new'] = () => ({
      ...newDraft('1'),
      id: '7000',
      revision: 2,
      to: [{ name: null, email: 'bob@example.org' }],
      subject: 'Plans',
      text: 'Hello',
    });
    handlers['compose.save'] = (a) => {
      if (a.draft.id === '7000') throw GONE;
      return save(a);
    };
    handlers['compose.discard'] = () => {
      throw GONE;
    };
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="New" source="7000" to={null} account={null} now={() => NOW} />);
    await waitFor(() => expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('Plans'));
    return box;
  }

  it('keeps what was written as a new draft on Send, and does not send it again unasked', async () => {
    const box = await openSentElsewhere();
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Plans, changed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await waitFor(() =>
      expect(screen.getByRole('status').textContent).toBe(
        'This message was already sent or removed. What you wrote is now saved as a new draft: send it again only if you mean to.',
      ),
    );
    const saves = box.calls.filter((c) => c.cmd === 'compose.save').map((c) => c.args.draft as Draft);
    expect(saves.map((d) => [d.id, d.revision, d.subject])).toEqual([
      ['7000', 2, 'Plans, changed'],
      [null, null, 'Plans, changed'],
    ]);
    expect(box.calls.some((c) => c.cmd === 'compose.send' || c.cmd === 'shell.close_window')).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
    // Send again sends the new draft.
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.send')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'compose.send')!.args.draftId).not.toBe('7000');
  });

  it('discards without an error, closing the window', async () => {
    const box = await openSentElsewhere();
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Plans, changed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Discard draft?' })).getByRole('button', { name: 'Discard draft' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.close_window')).toBe(true));
    expect(box.calls.some((c) => c.cmd === 'compose.discard')).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('still refuses a draft changed in another editor', async () => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    handlers['compose.new'] = () => ({ ...newDraft('1'), id: '7000', revision: 2, subject: 'Plans' });
    handlers['compose.save'] = () => {
      throw new FakeError('Conflict', 'Draft changed in another editor; reload before saving');
    };
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="New" source="7000" to={null} account={null} now={() => NOW} />);
    await waitFor(() => expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('Plans'));
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Plans, changed' } });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    expect((await screen.findByRole('alert')).textContent).toContain('Draft changed in another editor; reload before saving');
    expect(box.calls.filter((c) => c.cmd === 'compose.save')).toHaveLength(1);
  });
});

describe('Editor identity', () => {
  it('keeps the identity the draft was written from and inserts its signature', async () => {
    const box = makeMailbox(2);
    const work = box.accounts[0];
    work.identities.push({
      name: 'Support',
      email: 'support@example.org',
      signature_html: null,
      signature_text: 'The support team',
      reply_to: null,
      is_default: false,
    });
    const handlers = fakeHandlers(box);
    const plain = handlers['compose.new'];
    handlers['compose.new'] = (a) => ({ ...(plain!(a) as Draft), identity_email: 'support@example.org', subject: 'Re: help' });
    setTransport(fakeTransport(box, handlers));
    render(<Editor kind="Reply" source="1001" to={null} account={null} now={() => NOW} />);
    const from = (await screen.findByLabelText('From')) as HTMLSelectElement;
    await waitFor(() => expect(from.options[0]?.textContent).toBe('support@example.org'));
    fireEvent.click(screen.getByRole('button', { name: 'Signature' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Insert account signature' }));
    await waitFor(() => expect((screen.getByLabelText('Write your message') as HTMLTextAreaElement).value).toContain('The support team'));
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.save')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'compose.save')!.args.draft as Draft).identity_email).toBe('support@example.org');
  });
});
