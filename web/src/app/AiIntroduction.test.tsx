import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AiChoice, AiStatus } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeMailbox } from '../fake_bridge';
import { MainWindow } from '../mail/MainWindow';
import { SettingsWindow } from '../settings/SettingsWindow';
import { introductionWanted } from './AiIntroduction';

afterEach(() => vi.useRealTimers());

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));
const TITLE = 'Smart writing help, entirely on your computer';

/** A back end whose AI choice starts undecided and changes only through "ai.choice" / "ai.activate". */
function aiBackEnd(change?: (box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(3);
  const h = fakeHandlers(box);
  const state = { choice: 'undecided', statusReads: 0 };
  h['ai.status'] = () => {
    state.statusReads += 1;
    return {
      choice: state.choice as AiChoice,
      phase: 'disabled',
      runtime_available: false,
      error: null,
      downloads: [],
      hardware: { tier: 'standard', memory_bytes: null, cpu_cores: 4, free_disk_bytes: null },
      language_model_id: '',
      benchmarks: [],
    };
  };
  h['ai.choice'] = (a) => {
    state.choice = String(a.choice);
    return null as unknown as AiStatus;
  };
  h['ai.activate'] = () => {
    state.choice = 'enabled';
    return null as unknown as AiStatus;
  };
  change?.(box, h);
  setTransport(fakeTransport(box, h));
  return { box, state };
}

/**
 * Lets `polls` questions of the indicator pass; an undecided choice is a settled status, asked again when the
 * window is focused again (after a choice made in another window, for instance).
 */
async function passPolls(state: { statusReads: number }, polls: number) {
  // The question under way is answered first.
  await act(async () => vi.advanceTimersByTimeAsync(0));
  const target = state.statusReads + polls;
  for (let i = 0; i < polls; i += 1) {
    const before = state.statusReads;
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    await waitFor(() => expect(state.statusReads).toBeGreaterThan(before));
  }
  await waitFor(() => expect(state.statusReads).toBeGreaterThanOrEqual(target));
}

describe('introductionWanted', () => {
  it.each([
    ['undecided', ['Local', 'Imap'], true],
    ['undecided', ['CalDav'], true],
    ['undecided', ['Local'], false],
    ['undecided', [], false],
    ['later', ['Imap'], false],
    [null, ['Imap'], false],
  ] as const)('choice %j with accounts %j: %s', (choice, kinds, wanted) => {
    expect(
      introductionWanted(
        choice,
        kinds.map((kind) => ({ kind })),
      ),
    ).toBe(wanted);
  });
});

describe('AI introduction in the main window', () => {
  it('opens with its four paragraphs, sends "later" and never opens again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { box, state } = aiBackEnd();
    render(<MainWindow now={NOW} />);
    const dialog = await screen.findByRole('dialog', { name: TITLE });
    for (const text of [
      'Quillpost can help you compose and rewrite emails, and suggest tasks, appointments and notes.',
      'AI runs entirely on this computer. Your emails, calendar and notes are never sent to a server or AI company.',
      'An AI model is downloaded once for this. Quillpost automatically chooses the model that fits this computer.',
      'For better answers, the assistant can analyze earlier emails locally. You can erase that analysis at any time.',
    ]) {
      expect(within(dialog).getByText(text)).toBeTruthy();
    }
    fireEvent.click(within(dialog).getByRole('button', { name: 'Later' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull());
    expect(box.calls.filter((c) => c.cmd === 'ai.choice').map((c) => c.args)).toEqual([{ choice: 'later' }]);
    await passPolls(state, 2);
    expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull();
  });

  it('enables the AI only after the embedding terms are accepted', async () => {
    const { box } = aiBackEnd();
    render(<MainWindow now={NOW} />);
    const dialog = await screen.findByRole('dialog', { name: TITLE });
    const enable = within(dialog).getByRole('button', { name: 'Enable AI' }) as HTMLButtonElement;
    expect(enable.disabled).toBe(true);
    fireEvent.click(within(dialog).getByLabelText('I accept the Gemma terms of use for EmbeddingGemma.'));
    fireEvent.click(enable);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull());
    expect(box.calls.filter((c) => c.cmd === 'ai.activate').map((c) => c.args)).toEqual([{ acceptEmbeddingTerms: true }]);
  });

  it('shows the choice on the indicator as soon as it is made, without the window being focused again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let phase = 'disabled';
    const { state } = aiBackEnd((_box, h) => {
      const read = h['ai.status'];
      h['ai.status'] = (a) =>
        ({
          ...(read!(a) as AiStatus),
          phase,
          downloads: phase === 'downloading' ? [{ id: 'm', filename: 'm.gguf', bytes: 25, total: 100, verified_bytes: 0, verified: false }] : [],
        }) as AiStatus;
      h['ai.activate'] = () => {
        state.choice = 'enabled';
        phase = 'downloading';
        return null as unknown as AiStatus;
      };
    });
    render(<MainWindow now={NOW} />);
    const dialog = await screen.findByRole('dialog', { name: TITLE });
    expect(await screen.findByRole('button', { name: 'AI: inactive' })).toBeTruthy();
    fireEvent.click(within(dialog).getByLabelText('I accept the Gemma terms of use for EmbeddingGemma.'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enable AI' }));
    expect(await screen.findByRole('button', { name: 'AI: downloading 25%' })).toBeTruthy();
  });

  it('closes without choosing anything and stays closed while the choice is still open', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { box, state } = aiBackEnd();
    render(<MainWindow now={NOW} />);
    const dialog = await screen.findByRole('dialog', { name: TITLE });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull();
    await passPolls(state, 2);
    expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull();
    expect(box.calls.some((c) => c.cmd === 'ai.choice' || c.cmd === 'ai.activate')).toBe(false);
    expect(state.choice).toBe('undecided');
  });

  it('stays open while the status cannot be read, and goes when a choice was made elsewhere', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let failing = false;
    const { state } = aiBackEnd((_box, h) => {
      const read = h['ai.status'];
      h['ai.status'] = (a) => {
        if (!failing) return read!(a);
        state.statusReads += 1;
        throw new FakeError('Unavailable', 'AI state could not be read');
      };
    });
    render(<MainWindow now={NOW} />);
    const dialog = await screen.findByRole('dialog', { name: TITLE });
    fireEvent.click(within(dialog).getByLabelText('I accept the Gemma terms of use for EmbeddingGemma.'));
    failing = true;
    await passPolls(state, 1);
    await screen.findByRole('button', { name: /^AI: error/ });
    expect(
      (within(screen.getByRole('dialog', { name: TITLE })).getByLabelText('I accept the Gemma terms of use for EmbeddingGemma.') as HTMLInputElement).checked,
    ).toBe(true);
    failing = false;
    state.choice = 'never';
    await passPolls(state, 1);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull());
  });

  it('shows why a choice failed, keeps the dialog and cannot be closed while the choice is sent', async () => {
    let answer: (v: unknown) => void = () => undefined;
    aiBackEnd((_box, h) => {
      h['ai.choice'] = () =>
        new Promise((_resolve, reject) => {
          answer = () => reject(new FakeError('Unsupported', 'Not supported: ai.choice is not available in Phase 0'));
        });
    });
    render(<MainWindow now={NOW} />);
    const dialog = await screen.findByRole('dialog', { name: TITLE });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Never' }));
    await waitFor(() => expect((within(dialog).getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(true));
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('dialog', { name: TITLE })).toBeTruthy();
    await act(async () => answer(null));
    expect((await within(dialog).findByRole('alert')).textContent).toBe(
      'Could not change the AI setting. Not supported: ai.choice is not available in Phase 0',
    );
    expect((within(dialog).getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('is not offered with Local Folders only, nor when the status cannot be read', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { state } = aiBackEnd((box) => {
      box.accounts = box.accounts.filter((a) => a.kind === 'Local');
    });
    render(<MainWindow now={NOW} />);
    await passPolls(state, 1);
    expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull();

    const box = makeMailbox(3);
    const h = fakeHandlers(box);
    h['ai.status'] = () => {
      throw new FakeError('Storage', 'Local storage operation failed');
    };
    setTransport(fakeTransport(box, h));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    await screen.findByRole('button', { name: /^AI: error/ });
    expect(screen.queryByRole('dialog', { name: TITLE })).toBeNull();
  });
});

describe('AI settings section', () => {
  async function openSection(change?: (box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) => void) {
    const back = aiBackEnd(change);
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /^AI assistant/ }));
    return back;
  }

  it('offers the same choice controls while the AI is not enabled', async () => {
    const { box } = await openSection();
    expect(await screen.findByText('AI: inactive')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Never' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'ai.choice' && c.args.choice === 'never')).toBe(true));
  });

  it('pauses a download and switches the AI off with or without its models', async () => {
    const { box } = await openSection((_box, h) => {
      h['ai.status'] = () => ({
        choice: 'enabled',
        phase: 'downloading',
        runtime_available: true,
        error: null,
        downloads: [{ id: 'm', filename: 'm.gguf', bytes: 1, total: 4, verified_bytes: 0, verified: false }],
        hardware: { tier: 'standard', memory_bytes: null, cpu_cores: 4, free_disk_bytes: null },
        language_model_id: '',
        benchmarks: [],
      });
    });
    expect(await screen.findByText('AI: downloading 25%')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Enable AI' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    await screen.findByText('Could not change the AI setting. Not supported: ai.download_pause is not available in Phase 0');
    fireEvent.click(screen.getByRole('button', { name: 'Disable AI and remove models' }));
    await waitFor(() => expect(box.calls.find((c) => c.cmd === 'ai.deactivate')?.args).toEqual({ removeModels: true }));
  });

  it("shows the back end's error when the status cannot be read", async () => {
    await openSection((_box, h) => {
      h['ai.status'] = () => {
        throw new FakeError('Unsupported', 'Not supported: ai.status is not available in Phase 0');
      };
    });
    expect(await screen.findByText('Could not load AI status. Not supported: ai.status is not available in Phase 0')).toBeTruthy();
  });
});
