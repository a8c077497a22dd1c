import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { openAccountsWindow } from './accounts_window_opener';

afterEach(() => setTransport(null));

/** A shell whose window openings wait until the test lets them finish; it records every call in order. */
function slowShell(fails = false) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const finish: (() => void)[] = [];
  setTransport({
    post: (message) => {
      calls.push(message);
      if (message.cmd !== 'shell.open_window') return Promise.resolve({ ok: true, result: null });
      return new Promise((resolve) =>
        finish.push(() =>
          resolve(fails ? { ok: false, error: { code: 'Protocol', message: 'no window', retryable: false } } : { ok: true, result: { created: false } }),
        ),
      );
    },
  });
  return { calls, finishAll: () => finish.splice(0).forEach((f) => f()) };
}

describe('opening the accounts window', () => {
  it('tells an open window the account before bringing it forward, and a second request joins the first', async () => {
    const shell = slowShell();
    const first = openAccountsWindow('5');
    const second = openAccountsWindow('6');
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls.map((c) => c.cmd)).toEqual(['shell.emit_to', 'shell.open_window']);
    expect(shell.calls[0].args).toEqual({ label: 'accounts', event: 'quillpost:select-account', payload: '5' });
    expect(shell.calls[1].args).toMatchObject({ label: 'accounts', url: 'index.html?view=accounts&account=5', width: 860, height: 700 });
    shell.finishAll();
    await Promise.all([first, second]);
    const third = openAccountsWindow();
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls.map((c) => c.cmd)).toEqual(['shell.emit_to', 'shell.open_window', 'shell.open_window']);
    shell.finishAll();
    await third;
  });

  it('says so when the window could not be opened', async () => {
    const shell = slowShell(true);
    const opening = openAccountsWindow();
    await new Promise((r) => setTimeout(r, 0));
    shell.finishAll();
    await expect(opening).rejects.toThrow('Accounts could not be opened. Please retry.');
  });
});
