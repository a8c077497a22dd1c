import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { openMessageWindow } from './message_windows';

afterEach(() => setTransport(null));

/** A shell whose window creations wait until the test lets them finish. */
function slowShell(fails = false) {
  const opened: Record<string, unknown>[] = [];
  const finish: (() => void)[] = [];
  setTransport({
    post: ({ cmd, args }) => {
      if (cmd !== 'shell.open_window') return Promise.resolve({ ok: true, result: null });
      opened.push(args);
      return new Promise((resolve) =>
        finish.push(() =>
          resolve(fails ? { ok: false, error: { code: 'Protocol', message: 'no window', retryable: false } } : { ok: true, result: { created: true } }),
        ),
      );
    },
  });
  return { opened, finishAll: () => finish.splice(0).forEach((f) => f()) };
}

describe('opening a message window', () => {
  it.each(['0123', '12345678901234567890', '', '12a', '-5'])('refuses the id %j before asking the shell', async (id) => {
    const shell = slowShell();
    await expect(openMessageWindow(id, 'system')).rejects.toThrow('Invalid message reference.');
    expect(shell.opened).toHaveLength(0);
  });

  it('opens a 19-digit id, and a second request while it opens joins the first', async () => {
    const shell = slowShell();
    const first = openMessageWindow('1234567890123456789', 'dark');
    const second = openMessageWindow('1234567890123456789', 'dark');
    expect(shell.opened).toHaveLength(1);
    expect(shell.opened[0]).toMatchObject({
      label: 'message-1234567890123456789',
      url: 'index.html?view=message&id=1234567890123456789&theme=dark',
      width: 840,
      height: 720,
      minWidth: 480,
      minHeight: 420,
    });
    shell.finishAll();
    await Promise.all([first, second]);
    // Once it is open, a new request asks the shell again (which brings the window forward).
    const third = openMessageWindow('1234567890123456789', 'dark');
    expect(shell.opened).toHaveLength(2);
    shell.finishAll();
    await third;
  });

  it('tells both requests when the window could not be opened', async () => {
    const shell = slowShell(true);
    const both = [openMessageWindow('7', 'system'), openMessageWindow('7', 'system')];
    shell.finishAll();
    for (const request of both) await expect(request).rejects.toThrow('The message window could not be opened. Try again.');
  });
});
