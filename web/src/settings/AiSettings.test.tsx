import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AiBenchmark } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { AiIndicator } from '../app/assistant';
import { AiModelFacts, AiSettingsSection, aiSizeText } from './AiSettings';

const GIB = 1024 * 1024 * 1024;

function aiStatus(phase: string, error: string | null, bytes = 0, total = 0) {
  return {
    choice: 'enabled',
    phase,
    hardware: { tier: 'A', memory_bytes: null, cpu_cores: 4, free_disk_bytes: null },
    language_model_id: 'big',
    downloads: total > 0 ? [{ id: 'big', filename: 'big.gguf', bytes, total, verified_bytes: 0, verified: false }] : [],
    error,
    runtime_available: false,
    benchmarks: [] as AiBenchmark[],
  };
}

/** The section against a back end whose status `next` answers at each poll. */
function showSection(next: () => ReturnType<typeof aiStatus>) {
  const box = makeMailbox(0);
  const h = fakeHandlers(box);
  h['ai.status'] = () => next() as never;
  h['ai.download_pause'] = () => aiStatus('paused', null) as never;
  h['ai.download_resume'] = () => aiStatus('downloading', null) as never;
  h['ai.deactivate'] = () => aiStatus('disabled', null) as never;
  setTransport(fakeTransport(box, h));
  render(<AiSettingsSection />);
  return box;
}

afterEach(() => vi.useRealTimers());

describe('checking the downloaded models', () => {
  it.each([
    ['verifying', true],
    ['models_ready', false],
  ])('in phase %s says it verifies the files: %s', async (phase, shown) => {
    showSection(() => aiStatus(phase, null, GIB, GIB));
    await screen.findByText('Selected language model: big');
    expect(screen.queryByText('Verifying SHA-256') !== null).toBe(shown);
  });
});

describe('the selected language model', () => {
  const bench = (model_id: string, tokens_per_second: number) => ({
    model_id,
    model_sha256: '',
    generated_tokens: 64,
    tokens_per_second,
    measured_at: '2026-03-10T12:00:00Z',
  });
  it.each([
    ['no measurement', [], false],
    ['the selected model measured slow', [bench('big', 3)], false],
    ['another model measured fast enough', [bench('standard', 8)], false],
    ['another model measured below 8 tokens per second', [bench('standard', 7.9), bench('big', 20)], true],
  ])('names the model; with %s it says the lighter one replaced the default: %s', async (_name, benchmarks, switched) => {
    showSection(() => ({ ...aiStatus('models_ready', null), benchmarks }));
    await screen.findByText('Selected language model: big');
    const text = 'Quillpost automatically switched to the lighter model because the default model achieved fewer than 8 tokens per second.';
    expect(screen.queryByText(text) !== null).toBe(switched);
  });
});

describe('the AI setting', () => {
  // The back end's own text is what the user reads (English shows it as it stands), with Retry.
  it.each([
    'AI model checksum or size did not match the manifest',
    'AI model download interrupted',
    'AI model download failed',
    'The local AI runtime could not load the model',
    'The local AI runtime is not available',
    'The local AI runtime stopped repeatedly',
    'AI model files could not be accessed',
  ])('says what failed ("%s") in the back end\'s words, with Retry', async (error) => {
    const box = showSection(() => aiStatus('error', error));
    const alert = await screen.findByRole('alert');
    expect(alert.querySelector('.error-text')!.textContent).toBe(error);
    fireEvent.click(within(alert).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'ai.download_resume')).toBe(true));
  });

  it('offers Reload status when the status could not be read, and reads it again', async () => {
    let asked = 0;
    const box = showSection(() => {
      asked += 1;
      if (asked === 1) throw new FakeError('Protocol', 'Local AI state could not be read');
      return aiStatus('models_ready', null);
    });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('Could not load AI status.');
    fireEvent.click(within(alert).getByRole('button', { name: 'Reload status' }));
    await waitFor(() => expect(screen.queryByText('Could not load AI status.', { exact: false })).toBeNull());
    expect(box.calls.filter((c) => c.cmd === 'ai.status').length).toBeGreaterThanOrEqual(2);
  });

  it('says that the disk is too full when activation is refused for it', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['ai.status'] = () => ({ ...aiStatus('disabled', null), choice: 'later' }) as never;
    h['ai.activate'] = () => {
      throw new FakeError('Protocol', 'There is not enough free space for the AI models');
    };
    setTransport(fakeTransport(box, h));
    render(<AiSettingsSection />);
    fireEvent.click(await screen.findByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: 'Enable AI' }));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('Could not change the AI setting. There is not enough free space for the AI models');
    expect((screen.getByRole('button', { name: 'Enable AI' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('removes the models at once on Disable AI and remove models, and Disable AI is the button in front', async () => {
    const box = showSection(() => aiStatus('models_ready', null, 3 * GIB, 3 * GIB));
    const remove = await screen.findByRole('button', { name: 'Disable AI and remove models' });
    const buttons = remove.parentElement!.querySelectorAll('button');
    expect(buttons[buttons.length - 1].textContent).toBe('Disable AI');
    fireEvent.click(remove);
    await waitFor(() => expect(box.calls.find((c) => c.cmd === 'ai.deactivate')?.args).toEqual({ removeModels: true }));
    expect(screen.queryByRole('group', { name: 'Disable AI and remove models' })).toBeNull();
  });

  it('shows the bytes of the total and the speed, and a download that receives nothing stays a download', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let bytes = 100 * 1024 * 1024;
    showSection(() => aiStatus('downloading', null, bytes, 4 * GIB));
    expect(await screen.findByText('Downloaded 100.0 MiB of 4.00 GiB')).toBeTruthy();
    bytes += 30 * 1024 * 1024;
    await act(async () => vi.advanceTimersByTime(3000));
    expect(await screen.findByText(/^Downloaded 130\.0 MiB of 4\.00 GiB at \d+\.\d MiB\/s$/)).toBeTruthy();
    for (let waited = 0; waited <= 30_000; waited += 3000) await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('AI: downloading 3%');
  });

  it("names the back end's failure on the header indicator, which opens the settings", async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['ai.status'] = () => aiStatus('error', 'The local AI runtime is not available') as never;
    setTransport(fakeTransport(box, h));
    const open = vi.fn();
    render(<AiIndicator onOpenSettings={open} />);
    const chip = await screen.findByRole('button', { name: 'AI: error: The local AI runtime is not available' });
    fireEvent.click(chip);
    expect(open).toHaveBeenCalled();
  });

  it('shows a download that fails at once as failed, without Pause or Cancel', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    // The download is taken up again and fails at once: the hub cannot be reached.
    let answers = [aiStatus('error', 'AI model download failed', 0, 4 * GIB)];
    showSection(() => (answers.length > 1 ? answers.shift()! : answers[0]));
    const alert = await screen.findByRole('alert');
    answers = [aiStatus('downloading', null, 0, 4 * GIB), aiStatus('error', 'AI model download failed', 0, 4 * GIB)];
    fireEvent.click(within(alert).getByRole('button', { name: 'Retry' }));
    expect(await screen.findByRole('button', { name: 'Pause' })).toBeTruthy();
    // Well within the next ordinary poll (3 s).
    await act(async () => vi.advanceTimersByTimeAsync(400));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByRole('button', { name: 'Pause' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Cancel download' })).toBeNull();
    expect(screen.getByRole('alert').textContent).toContain('AI model download failed');
  });

  it('says nothing of the download size before the user agrees to it', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    const status = aiStatus('disabled', null);
    h['ai.status'] = () =>
      ({
        ...status,
        choice: 'later',
        downloads: [
          { id: 'big', filename: 'big.gguf', bytes: 0, total: 4215695776, verified_bytes: 0, verified: false },
          { id: 'embed', filename: 'embed.gguf', bytes: 0, total: 333590944, verified_bytes: 0, verified: false },
        ],
      }) as never;
    setTransport(fakeTransport(box, h));
    render(<AiSettingsSection />);
    expect(((await screen.findByRole('button', { name: 'Enable AI' })) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText(/4\.24 GiB/)).toBeNull();
  });

  it('says Starting… on Enable AI while the activation is asked for', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['ai.status'] = () => ({ ...aiStatus('disabled', null), choice: 'later' }) as never;
    h['ai.activate'] = () => new Promise(() => undefined) as never;
    setTransport(fakeTransport(box, h));
    render(<AiSettingsSection />);
    fireEvent.click(await screen.findByRole('checkbox', { name: 'I accept the Gemma terms of use for EmbeddingGemma.' }));
    fireEvent.click(screen.getByRole('button', { name: 'Enable AI' }));
    const starting = await screen.findByRole('button', { name: 'Starting…' });
    expect((starting as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Enable AI' })).toBeNull();
  });

  const measured = { model_id: 'big', model_sha256: 'ab', generated_tokens: 128, tokens_per_second: 12.34, measured_at: '2027-01-01T10:00:00Z' };
  const machine = { tier: 'B', memory_bytes: 16 * GIB, cpu_cores: 8, free_disk_bytes: null };
  it.each([
    ['benchmarking', true, [], ['Measuring speed', 'This computer: 8 CPU cores, 16.00 GiB memory, tier B']],
    [
      'models_ready',
      true,
      [measured],
      [
        'Model verified and speed measured',
        '12.3 tokens per second, measured with 128 output tokens.',
        'This computer: 8 CPU cores, 16.00 GiB memory, tier B',
        'AI uses the verified local model. Your instructions and mail content stay on this computer.',
      ],
    ],
    [
      'models_ready',
      false,
      [measured],
      [
        'Model ready, local runtime missing',
        '12.3 tokens per second, measured with 128 output tokens.',
        'This computer: 8 CPU cores, 16.00 GiB memory, tier B',
      ],
    ],
    ['downloading', false, [], ['This computer: 8 CPU cores, 16.00 GiB memory, tier B']],
  ] as const)('tells the model state %s (runtime %s) with its measured speed and the hardware', (phase, runtime, benchmarks, lines) => {
    const status = { ...aiStatus(phase, null), hardware: machine, runtime_available: runtime, benchmarks: [...benchmarks] } as Parameters<
      typeof AiModelFacts
    >[0]['status'];
    const { container } = render(<AiModelFacts status={status} />);
    expect([...container.querySelectorAll('p')].map((p) => p.textContent)).toEqual(lines);
  });

  it('writes sizes in MiB below a GiB and in GiB from there', () => {
    expect(aiSizeText(333590944)).toBe('318.1 MiB');
    expect(aiSizeText(4215695776)).toBe('3.93 GiB');
  });
});
