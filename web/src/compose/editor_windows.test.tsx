import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import { setCatalogueLoaders, setLanguage } from '../i18n';
import { fakeHandlers, fakeTransport, makeMailbox, type FakeMailbox } from '../fake_bridge';
import { useMailWindows } from '../mail/use_mail_windows';
import { Editor } from './Editor';
import { EDITOR_DRAFT_EVENT, draftEditorLabel, readEditorDraft } from './editor_windows';

const LABEL = /^compose-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function Opener(props: { kind: 'New' | 'Reply' | 'ReplyAll' | 'Forward'; source: string | null }) {
  const windows = useMailWindows(null, () => undefined);
  return (
    <button type="button" onClick={() => windows.openCompose(props.kind, props.source)}>
      open
    </button>
  );
}

function openedLabels(box: FakeMailbox): string[] {
  return box.calls.filter((c) => c.cmd === 'shell.open_window').map((c) => (c.args as { label: string }).label);
}

function mainWindow(kind: 'New' | 'Reply' | 'ReplyAll' | 'Forward', source: string | null) {
  const box = makeMailbox(0);
  setTransport(fakeTransport(box, fakeHandlers(box)));
  render(<Opener kind={kind} source={source} />);
  return box;
}

describe('editor windows of saved drafts', () => {
  it('names the editor of a draft after the draft, in the form of a window label', () => {
    expect(draftEditorLabel('1')).toBe('compose-00000000-0000-0000-0000-000000000001');
    expect(draftEditorLabel('9223372036854775807')).toBe('compose-00000000-0000-0000-7fff-ffffffffffff');
    expect(draftEditorLabel('5000')).toMatch(LABEL);
  });

  it('opens a draft twice in one editor window, which the shell brings forward', async () => {
    const box = mainWindow('New', '5000');
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    await waitFor(() => expect(openedLabels(box)).toHaveLength(2));
    const [first, second] = openedLabels(box);
    expect(first).toBe(second);
    expect(first).toMatch(LABEL);
  });

  it('opens a draft in the editor that said it holds it (a new message saved there)', async () => {
    const box = mainWindow('New', '5000');
    const label = 'compose-0f0e0d0c-0b0a-4909-8807-060504030201';
    act(() => dispatch(EDITOR_DRAFT_EVENT, { label, draftId: '5000' }));
    // What is not an editor's announcement changes nothing.
    act(() => dispatch(EDITOR_DRAFT_EVENT, { label: 'main', draftId: '5000' }));
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    await waitFor(() => expect(openedLabels(box)).toEqual([label]));
  });

  it('still opens a new editor for every reply', async () => {
    const box = mainWindow('Reply', '42');
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    await waitFor(() => expect(openedLabels(box)).toHaveLength(2));
    expect(new Set(openedLabels(box)).size).toBe(2);
  });

  it.each([
    [{ label: 'compose-0f0e0d0c-0b0a-4909-8807-060504030201', draftId: '12' }, true],
    [{ label: 'compose-0f0e0d0c-0b0a-4909-8807-060504030201', draftId: '012' }, false],
    [{ label: 'message-12', draftId: '12' }, false],
    [null, false],
  ])('reads %j as an announcement: %s', (payload, taken) => {
    expect(readEditorDraft(payload) !== null).toBe(taken);
  });
});

describe('editor window titles', () => {
  // A catalogue whose title of a new message is not the composed one shows which text the window takes.
  setCatalogueLoaders({
    './locales/nl.json': async () => ({
      default: {
        'New message': 'Nieuw bericht',
        'New message, Quillpost': 'Nieuw bericht — Quillpost',
        Reply: 'Beantwoorden',
        'Reply all': 'Allen beantwoorden',
        Forward: 'Doorsturen',
      },
    }),
  });
  afterEach(async () => {
    await setLanguage('system');
  });

  it.each([
    ['en', 'New', 'New message, Quillpost'],
    ['en', 'Reply', 'Reply, Quillpost'],
    ['en', 'ReplyAll', 'Reply all, Quillpost'],
    ['en', 'Forward', 'Forward, Quillpost'],
    ['nl', 'New', 'Nieuw bericht — Quillpost'],
    ['nl', 'ReplyAll', 'Allen beantwoorden, Quillpost'],
  ] as const)('%s: an editor of kind %s is titled %s', async (language, kind, title) => {
    await setLanguage(language);
    const box = mainWindow(kind, kind === 'New' ? null : '42');
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.open_window')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'shell.open_window')!.args as { title: string }).title).toBe(title);
  });
});

describe('an editor window', () => {
  const w = window as unknown as { __quillpostWindowLabel?: string };
  afterEach(() => {
    delete w.__quillpostWindowLabel;
  });

  it('tells the main window which draft it holds once the message is saved', async () => {
    const label = 'compose-0f0e0d0c-0b0a-4909-8807-060504030201';
    w.__quillpostWindowLabel = label;
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, { ...fakeHandlers(box), 'shell.emit_to': () => null }));
    render(<Editor kind="New" source={null} to="friend@example.org" account={null} />);
    fireEvent.change(await screen.findByLabelText('Subject'), { target: { value: 'Plans' } });
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.emit_to')).toBe(true));
    const saved = box.calls.find((c) => c.cmd === 'compose.save');
    expect(saved).toBeDefined();
    expect(box.calls.find((c) => c.cmd === 'shell.emit_to')!.args).toEqual({
      label: 'main',
      event: EDITOR_DRAFT_EVENT,
      payload: { label, draftId: expect.stringMatching(/^[1-9][0-9]*$/) },
    });
  });
});
