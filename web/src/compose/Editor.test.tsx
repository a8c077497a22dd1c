import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Draft } from '../bindings';
import { setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { Editor, checkSendLater, parseRecipients } from './Editor';

const NOW = new Date('2026-03-10T12:00:00');

async function openEditor(change?: (h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const handlers = fakeHandlers(box);
  change?.(handlers);
  setTransport(fakeTransport(box, handlers));
  render(<Editor kind="New" source={null} to="friend@example.org" account={null} now={() => NOW} />);
  await waitFor(() => expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('friend@example.org'));
  return box;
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

  it('refuses a send-later time in the past before saving anything', async () => {
    const box = await openEditor();
    fireEvent.click(screen.getByLabelText('Send later'));
    fireEvent.change(screen.getByLabelText('Date and time'), { target: { value: '2026-03-10T11:59' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await screen.findByText('Choose a future date and time, or turn off Send later.');
    expect(box.calls.some((c) => c.cmd === 'compose.save' || c.cmd === 'compose.send')).toBe(false);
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
