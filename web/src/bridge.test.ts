import { describe, expect, it } from 'vitest';
import { backend, call, CommandError, dispatch, installDispatch, listen, setTransport } from './bridge';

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
