// @vitest-environment node
// The page reaches the back end only through the generated command map, and the fake back end is
// typed by the same map. The `@ts-expect-error` lines are the point of this file: `npm run typecheck`
// fails when one of them stops being an error, i.e. when a misspelled command or a wrong argument or
// answer would compile again. At run time each of them shows what would have happened instead.
import { describe, expect, it } from 'vitest';
import * as bridge from './bridge';
import { backend, call, CommandError, setTransport } from './bridge';
import { fakeHandlers, fakeTransport, makeMailbox } from './fake_bridge';

function useFake() {
  const box = makeMailbox(2);
  const h = fakeHandlers(box);
  setTransport(fakeTransport(box, h));
  return { box, h };
}

async function failure(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => null,
    (e: unknown) => e,
  );
}

describe('typed page calls', () => {
  it('keeps the untyped sender private to the bridge', () => {
    // @ts-expect-error the bridge exports no untyped invoke
    expect(bridge.invoke).toBeUndefined();
    // @ts-expect-error nor its private sender
    expect(bridge.send).toBeUndefined();
  });

  it('refuses a misspelled command, which the back end would answer as unknown', async () => {
    const { box } = useFake();
    // @ts-expect-error "messages.gett" is no command
    const e = await failure(call('messages.gett', { id: '1000' }));
    expect(e).toBeInstanceOf(CommandError);
    expect((e as CommandError).code).toBe('Unsupported');
    // @ts-expect-error no typed function of that name either
    expect(backend.messagesGett).toBeUndefined();
    expect(box.calls.map((c) => c.cmd)).toEqual(['messages.gett']);
  });

  it('refuses a wrong argument name or type, which would reach the back end as sent', async () => {
    const { box } = useFake();
    // @ts-expect-error a row id is a text of digits, not a number
    await failure(backend.messagesGet({ id: 1000 }));
    // @ts-expect-error "messages.delete" takes ids and permanent, not id
    await failure(backend.messagesDelete({ id: '1000', permanent: false }));
    // @ts-expect-error "folders.rename" needs the new name
    await failure(call('folders.rename', { id: '10' }));
    expect(box.calls.map((c) => c.args)).toEqual([{ id: 1000 }, { id: '1000', permanent: false }, { id: '10' }]);
  });

  it('types the result by the command', async () => {
    useFake();
    const count: number = await backend.messagesCount({
      query: {
        filters: null,
        profile_id: null,
        folder_id: '10',
        virtual: null,
        search: null,
        sort: null,
        group_by: null,
        conversation: false,
        offset: 0,
        limit: 100,
      },
    });
    expect(count).toBe(2);
    // @ts-expect-error "accounts.list" answers accounts, not a text
    const wrong: string = await backend.accountsList();
    expect(Array.isArray(wrong)).toBe(true);
  });
});

describe('typed fake back end', () => {
  it('refuses a handler for a misspelled command, which would never be called', async () => {
    const { box, h } = useFake();
    // @ts-expect-error "folders.renam" is no command
    h['folders.renam'] = () => null;
    await backend.foldersRename({ id: '10', name: 'Post' });
    expect(box.calls.map((c) => c.cmd)).toEqual(['folders.rename']);
  });

  it('refuses a handler reading a wrong argument or giving a wrong answer', async () => {
    const { h } = useFake();
    // @ts-expect-error "folders.rename" has no argument "title"
    h['folders.rename'] = (a) => (a.title ? null : null);
    // @ts-expect-error "folders.mark_all_read" answers a number of messages, not a text
    h['folders.mark_all_read'] = () => 'all';
    // @ts-expect-error "jobs.get" answers the job with its items, not the bare job
    h['jobs.get'] = () => ({ id: '1', state: 'done' });
    await expect(backend.foldersMarkAllRead({ id: '10' })).resolves.toBe('all');
  });
});
