import { describe, expect, it } from 'vitest';
import { AI_STATUS_CHANGED, backend, call, CommandError, dispatch, installDispatch, listen, listenShell, setTransport } from './bridge';

describe('call', () => {
  it('sends the name and arguments and returns the result', async () => {
    const sent: unknown[] = [];
    setTransport({ post: async (m) => (sent.push(m), { ok: true, result: { n: 3 } }) });
    await expect(call('folders.rename', { id: '7', name: 'Projects' })).resolves.toEqual({ n: 3 });
    await expect(backend.foldersRename({ id: '8', name: 'Old' })).resolves.toEqual({ n: 3 });
    expect(sent).toEqual([
      { cmd: 'folders.rename', args: { id: '7', name: 'Projects' } },
      { cmd: 'folders.rename', args: { id: '8', name: 'Old' } },
    ]);
  });

  it('turns an error record into a CommandError keeping code, message and retryable', async () => {
    setTransport({ post: async () => ({ ok: false, error: { code: 'BodyNotCached', message: 'Not here', retryable: true } }) });
    const e = await backend.messagesGet({ id: '1' }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect(e).toMatchObject({ code: 'BodyNotCached', message: 'Not here', retryable: true });
  });

  it('passes a failure of the channel through as it came', async () => {
    const failure = new TypeError('handler gone');
    setTransport({ post: async () => Promise.reject(failure) });
    await expect(backend.accountsList()).rejects.toBe(failure);
  });

  it('does not mistake a malformed reply for a result or an error record', async () => {
    setTransport({ post: async () => ({ ok: false, error: { code: 'X' } }) });
    const e = await backend.accountsList().catch((x: unknown) => x);
    expect(e).not.toBeInstanceOf(CommandError);
  });

  it('reaches the shell through the WebKit message handler when no transport is set', async () => {
    const w = window as unknown as { webkit?: unknown };
    w.webkit = { messageHandlers: { quillpost: { postMessage: async () => ({ ok: true, result: 7 }) } } };
    try {
      await expect(backend.tasklistsList()).resolves.toBe(7);
    } finally {
      delete w.webkit;
    }
  });
});

describe('events', () => {
  it('delivers dispatched events to listeners until they unsubscribe', () => {
    installDispatch();
    const seen: unknown[] = [];
    const off = listen('store:changed', (p) => seen.push(p));
    const shellDispatch = (window as unknown as { __quillpostDispatch: (e: string, p: unknown) => void }).__quillpostDispatch;
    shellDispatch('store:changed', { scope: 'messages', account_id: null, folder_id: null, ids: null });
    off();
    dispatch('store:changed', { scope: 'folders' });
    expect(seen).toEqual([{ scope: 'messages', account_id: null, folder_id: null, ids: null }]);
  });

  it('keeps delivering to other listeners when one throws', () => {
    const seen: string[] = [];
    const offA = listen('notification', () => {
      throw new Error('boom');
    });
    const offB = listen('notification', (n) => seen.push(n.title));
    const quiet = console.error;
    console.error = () => undefined;
    dispatch('notification', { kind: 'error', title: 'T', body: 'B', action: null });
    console.error = quiet;
    offA();
    offB();
    expect(seen).toEqual(['T']);
  });
});

describe('the AI status signal', () => {
  // Every answer of a command that may change the AI status, also a refusal, is said in this page and, from
  // any other window, to the main window; reading the status says nothing (it would ask again for ever).
  it.each([
    ['the main window', 'main', 'ai.choice', true, 1, []],
    ['the settings window', 'settings', 'ai.activate', false, 1, ['main']],
    ['the editor', 'compose-1', 'ai.rewrite_selection', true, 1, ['main']],
    ['a status read', 'settings', 'ai.status', true, 0, []],
    ['a reminder claim', 'main', 'ai.reminder_claim', true, 0, []],
    ['another family', 'settings', 'accounts.list', true, 0, []],
  ])('after a call in %s', async (_name, label, cmd, ok, signals, told) => {
    const w = window as unknown as { __quillpostWindowLabel?: string };
    w.__quillpostWindowLabel = label;
    const sent: { cmd: string; args: Record<string, unknown> }[] = [];
    setTransport({
      post: async (m) => {
        sent.push(m);
        return m.cmd.startsWith('shell.') || ok ? { ok: true, result: null } : { ok: false, error: { code: 'Protocol', message: 'No', retryable: false } };
      },
    });
    let seen = 0;
    const off = listenShell(AI_STATUS_CHANGED, () => (seen += 1));
    try {
      await call(cmd as 'ai.choice', { choice: 'later' } as never).catch(() => undefined);
      expect(seen).toBe(signals);
      expect(sent.filter((m) => m.cmd === 'shell.emit_to').map((m) => m.args)).toEqual(
        told.map((to) => ({ label: to, event: AI_STATUS_CHANGED, payload: null })),
      );
    } finally {
      off();
      delete w.__quillpostWindowLabel;
    }
  });
});
