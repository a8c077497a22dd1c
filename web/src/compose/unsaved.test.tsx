import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, newDraft, type FakeMailbox } from '../fake_bridge';
import { Editor } from './Editor';
import { RestoreOffer } from './RestoreOffer';
import { KEEP_AFTER_MS, readUnsavedCopy, type UnsavedCopy } from './unsaved';

const NOW = new Date('2026-03-10T12:00:00');

function copyOf(box: FakeMailbox): UnsavedCopy {
  expect(box.unsaved.size).toBe(1);
  const copy = readUnsavedCopy([...box.unsaved.values()][0]);
  expect(copy).not.toBeNull();
  return copy!;
}

function keptCopy(key: string, subject: string, text: string, draft = newDraft('1')): UnsavedCopy {
  return {
    version: 1,
    key,
    kind: 'New',
    source: null,
    formatted: false,
    draft,
    fields: {
      accountId: '1',
      senderMode: 'Own',
      delegatedOwner: null,
      to: 'bob@example.org',
      cc: '',
      bcc: '',
      subject,
      text,
      priority: 'Normal',
      readReceipt: false,
      deliveryReceipt: false,
    },
  };
}

async function openEditor(change?: (h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const handlers = fakeHandlers(box);
  change?.(handlers);
  setTransport(fakeTransport(box, handlers));
  render(<Editor kind="New" source={null} to="friend@example.org" account={null} now={() => NOW} />);
  await waitFor(() => expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('friend@example.org'));
  return box;
}

const keeps = (box: FakeMailbox) => box.calls.filter((c) => c.cmd === 'compose.keep_unsaved');

describe('the copy of unsaved typing', () => {
  afterEach(() => vi.useRealTimers());

  it('is written a moment after a change, holds what was typed, and goes once saved', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const box = await openEditor();
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Plans' } });
    await act(async () => vi.advanceTimersByTime(KEEP_AFTER_MS - 500));
    fireEvent.change(screen.getByLabelText('Write your message'), { target: { value: 'See you at noon.' } });
    expect(keeps(box)).toHaveLength(0);
    // Typing on does not put the write off: at most that moment is lost.
    await act(async () => vi.advanceTimersByTime(600));
    await waitFor(() => expect(keeps(box)).toHaveLength(1));
    const copy = copyOf(box);
    expect(copy.fields).toMatchObject({ to: 'friend@example.org', subject: 'Plans', text: 'See you at noon.' });
    expect(copy.draft).toMatchObject({ subject: 'Plans', text: 'See you at noon.', to: [{ name: null, email: 'friend@example.org' }] });

    fireEvent.click(screen.getByRole('button', { name: 'Save (Cmd/Ctrl S)' }));
    await waitFor(() => expect(box.unsaved.size).toBe(0));
    expect(screen.getByRole('status').textContent).toBe('Saved in Drafts');
    // Nothing changed since: nothing is written again.
    await act(async () => vi.advanceTimersByTime(KEEP_AFTER_MS * 2));
    expect(keeps(box)).toHaveLength(1);
  });

  it('stays on this computer when the server cannot take the draft, and the editor says so', async () => {
    const box = await openEditor((h) => {
      h['compose.save'] = () => {
        throw new FakeError('Protocol', "Synchronize this account's Drafts folder first");
      };
    });
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Do not lose this' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await screen.findByText("Saved on this computer: Synchronize this account's Drafts folder first");
    expect(copyOf(box).fields.subject).toBe('Do not lose this');
    expect(box.calls.some((c) => c.cmd === 'compose.send')).toBe(false);
  });

  it.each([
    ['sent', 'Send (Cmd/Ctrl Enter)', null],
    ['thrown away', 'Discard', 'Discard draft'],
  ])('goes once the message is %s', async (_, button, confirm) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const box = await openEditor();
    box.unsaved.set('other-window', JSON.stringify(keptCopy('other-window', 'Another', '')));
    fireEvent.change(screen.getByLabelText('Subject'), { target: { value: 'Short' } });
    await act(async () => vi.advanceTimersByTime(KEEP_AFTER_MS));
    await waitFor(() => expect(box.unsaved.size).toBe(2));
    fireEvent.click(screen.getByRole('button', { name: button }));
    if (confirm) fireEvent.click(await screen.findByRole('button', { name: confirm }));
    await waitFor(() => expect([...box.unsaved.keys()]).toEqual(['other-window']));
  });
});

describe('a message taken up from its copy', () => {
  it('opens as it was typed, is kept again under its key, and sends', async () => {
    const box = makeMailbox(0);
    const saved = { ...newDraft('1'), id: '5001', revision: 2 };
    box.unsaved.set('w1', JSON.stringify(keptCopy('w1', 'Kept through a crash', 'Every word of it.', saved)));
    setTransport(fakeTransport(box));
    render(<Editor kind="New" source={null} to={null} account={null} restore="w1" now={() => NOW} />);
    await waitFor(() => expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('Kept through a crash'));
    expect((screen.getByLabelText('Write your message') as HTMLTextAreaElement).value).toBe('Every word of it.');
    expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('bob@example.org');
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Unsaved changes'));
    await waitFor(() => expect(keeps(box).map((c) => c.args.key)).toEqual(['w1']));
    expect(box.calls.some((c) => c.cmd === 'compose.new')).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Send (Cmd/Ctrl Enter)' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'compose.send')).toBe(true));
    const save = box.calls.find((c) => c.cmd === 'compose.save')!;
    expect(save.args.draft).toMatchObject({ id: '5001', revision: 2, subject: 'Kept through a crash', text: 'Every word of it.' });
    await waitFor(() => expect(box.unsaved.size).toBe(0));
  });

  it('says so when its copy is gone', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<Editor kind="New" source={null} to={null} account={null} restore="gone" now={() => NOW} />);
    await screen.findByText('The message is unavailable. It may have been moved or deleted.');
  });
});

describe('the offer at the start', () => {
  it('offers each copy a crash left: restore, discard or later', async () => {
    const box = makeMailbox(0);
    box.unsaved.set('a', JSON.stringify(keptCopy('a', 'First', 'one')));
    box.unsaved.set('damaged', '{"version":1,"key":"damaged"');
    box.unsaved.set('b', JSON.stringify(keptCopy('b', '', 'two')));
    box.unsaved.set('c', JSON.stringify(keptCopy('c', 'Third', 'three')));
    setTransport(fakeTransport(box));
    const restored: string[] = [];
    render(<RestoreOffer onRestore={(c) => restored.push(c.key)} onError={() => undefined} />);
    await screen.findByRole('alertdialog', { name: 'Restore the message you were writing?' });
    expect(screen.getByText('First')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    expect(restored).toEqual(['a']);
    // A message without a subject says so; thrown away, its copy goes.
    await screen.findByText('No subject');
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(box.unsaved.has('b')).toBe(false));
    await screen.findByText('Third');
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(box.unsaved.has('c')).toBe(true);
    expect(restored).toEqual(['a']);
  });

  it.each([
    ['not JSON', 'not json'],
    ['another version', JSON.stringify({ ...keptCopy('k', 's', 't'), version: 2 })],
    ['a key that names another place', JSON.stringify({ ...keptCopy('k', 's', 't'), key: '../k' })],
    ['fields that are not text', JSON.stringify({ ...keptCopy('k', 's', 't'), fields: { subject: 3 } })],
    ['no draft', JSON.stringify({ ...keptCopy('k', 's', 't'), draft: null })],
  ])('reads %s as no copy', (_, text) => {
    expect(readUnsavedCopy(text)).toBeNull();
  });
});
