// The official MCP TypeScript SDK calling the agent tools through the stdio bridge, against a core that
// synchronises a real account of the test Dovecot. One phase per run; the test checks the server between
// them. Usage: node real_servers_client.mjs <web dir> <bridge program> <bridge file> <token> <phase> <subject>
// <folder name>
// Prints one line of JSON: what the test needs of the answers. The phase "sweep" takes the path of a JSON
// file in place of the subject (see sweep_every_tool below).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [webDir, bridgeProgram, discovery, token, phase, subject, folderName] = process.argv.slice(2);
const require = createRequire(`${webDir}/package.json`);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

async function connected(bearer) {
  const c = new Client({ name: 'quillpost-real-servers', version: '1.0.0' });
  await c.connect(
    new StdioClientTransport({
      command: bridgeProgram,
      args: ['--agent-stdio', '--discovery', discovery],
      env: { QUILLPOST_AGENT_TOKEN: bearer },
      stderr: 'inherit',
    }),
  );
  return c;
}
const client = await connected(token);

let requests = 0;
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  return result.structuredContent;
}
const request = () => `${phase}-${process.pid}-${++requests}`;

// The whole answer of one call as the agent sees it: a result (error or not) or a protocol error.
async function answer(c, name, args) {
  try {
    const r = await c.callTool({ name, arguments: args });
    return { isError: r.isError ?? false, content: r.content, structuredContent: r.structuredContent ?? null };
  } catch (e) {
    return { thrown: e.code ?? null, message: String(e.message) };
  }
}

// The same arguments naming nothing that exists: every id, at any depth, becomes one no item has.
function unknownIds(value, key = '') {
  if (Array.isArray(value)) return value.map((v) => unknownIds(v, key));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, unknownIds(v, k)]));
  }
  if (typeof value === 'string' && /(^|_)id$/.test(key) && key !== 'request_id') return '987654321';
  return value;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const isoSeconds = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');

// Every tool of the full grant's tools/list, in an order where each step has what it needs: within the
// grant with arguments naming real items (the answer is not an error and, where cheap, shows the effect),
// and first outside it: the narrowed grant (other folders, other accounts) must answer with the forbidden
// record, and the grant without permissions exactly as it does for a tool that does not exist.
async function sweep_every_tool(config) {
  const narrow = await connected(config.narrow_token);
  const none = await connected(config.none_token);
  const problems = [];
  const called = [];
  const ctx = {};
  const noTool = await answer(none, 'no_such_tool', {});
  const fullNoTool = await answer(client, 'no_such_tool', {});
  if (!fullNoTool.isError && !fullNoTool.thrown) problems.push(`an unknown tool answered ${JSON.stringify(fullNoTool)}`);

  // outside: 'same' (the narrowed grant with these arguments), 'account' (the arguments with the account
  // outside the narrowed grant), or a function checking the narrowed grant's listing.
  const steps = [
    { tool: 'mail_accounts', args: () => ({}),
      outside: (out) => out.structuredContent.accounts.every((a) => a.email === 'alice@example.test'),
      then: (out) => { ctx.account = out.accounts.find((a) => a.email === 'alice@example.test').id; } },
    { tool: 'mail_folders', args: () => ({ account_id: ctx.account }), outside: 'account',
      then: (out) => {
        ctx.target = out.data.find((f) => f.name === config.folder_name).id;
        ctx.folders = out.data;
      } },
    { tool: 'mail_search', args: () => ({ account_id: ctx.account, query: config.subjects.a }), outside: 'account',
      then: (out) => {
        if (out.rows.length !== 1) throw new Error(`one message found: ${JSON.stringify(out)}`);
        ctx.a = out.rows[0].id;
      } },
    { tool: 'mail_search_prepare', args: () => ({ account_id: ctx.account, request_id: request() }),
      outside: 'account' },
    { tool: 'mail_download', args: () => ({ id: ctx.a, request_id: request() }), outside: 'same',
      then: (out) => assert.equal(out.status, 'cached') },
    { tool: 'mail_read', args: () => ({ id: ctx.a }), outside: 'same',
      then: (out) => {
        const part = out.attachments.find((p) => p.filename === config.attachment.filename);
        if (!part) throw new Error(`the attachment among ${JSON.stringify(out.attachments)}`);
        ctx.part = part.part_id;
      } },
    { tool: 'mail_thread', args: () => ({ id: ctx.a }), outside: 'same',
      then: (out) => assert.ok(out.rows.some((r) => r.id === ctx.a), JSON.stringify(out)) },
    { tool: 'attachment_read', args: () => ({ id: ctx.a, part_id: ctx.part }), outside: 'same',
      then: (out) => assert.equal(Buffer.from(out.data_base64, 'base64').toString(), config.attachment.text) },
    { tool: 'mail_set_flags', args: () => ({ id: ctx.a, flagged: true, request_id: request() }), outside: 'same' },
    { tool: 'draft_create', outside: 'account',
      args: () => ({ account_id: ctx.account, to: [{ email: 'bob@example.test', name: 'Bob' }],
                     subject: config.subjects.draft, text: 'First words', request_id: request() }),
      then: (out) => { ctx.draft = out; } },
    { tool: 'draft_get', args: () => ({ id: ctx.draft.id }), outside: 'same',
      then: (out) => assert.equal(out.revision, ctx.draft.revision, JSON.stringify(out)) },
    { tool: 'draft_update', outside: 'same',
      args: () => ({ id: ctx.draft.id, revision: ctx.draft.revision, subject: `${config.subjects.draft} changed`,
                     text: 'Second words', request_id: request() }),
      then: async (out) => {
        assert.notEqual(out.revision, ctx.draft.revision, 'a change makes a new revision');
        const read = (await client.callTool({ name: 'draft_get', arguments: { id: ctx.draft.id } })).structuredContent;
        assert.equal(read.revision, out.revision, JSON.stringify(read));
        assert.ok(JSON.stringify(read).includes(`${config.subjects.draft} changed`), JSON.stringify(read));
        ctx.draft.revision = out.revision;
      } },
    { tool: 'draft_attach', outside: 'same',
      args: () => ({ id: ctx.draft.id, revision: ctx.draft.revision, filename: 'plan.txt',
                     data_base64: Buffer.from('The plan').toString('base64'), request_id: request() }),
      then: (out) => {
        assert.notEqual(out.revision, ctx.draft.revision, 'an attachment makes a new revision');
        ctx.draft.revision = out.revision;
      } },
    { tool: 'mail_send', args: () => ({ id: ctx.draft.id, revision: ctx.draft.revision, request_id: request() }),
      outside: 'same', then: (out) => assert.equal(out.status, 'queued', JSON.stringify(out)) },
    { tool: 'mail_send_status', args: () => ({ id: ctx.draft.id }), outside: 'same' },
    { tool: 'draft_discard', outside: 'same',
      before: async () => {
        ctx.spare = await call('draft_create', { account_id: ctx.account, subject: config.subjects.spare,
                                                 request_id: request() });
      },
      args: () => ({ id: ctx.spare.id, revision: ctx.spare.revision, request_id: request() }),
      // The discard runs as an operation of the core; the test checks the store once it ran.
      then: async () => {
        const gone = await answer(client, 'draft_get', { id: ctx.spare.id });
        assert.ok(gone.isError, `a discarded draft reads no more: ${JSON.stringify(gone)}`);
      } },
    { tool: 'mail_archive', outside: 'same',
      before: async () => { ctx.b = (await call('mail_search', { account_id: ctx.account, query: config.subjects.b })).rows[0].id; },
      args: () => ({ id: ctx.b, request_id: request() }) },
    { tool: 'mail_trash', outside: 'same',
      before: async () => { ctx.c = (await call('mail_search', { account_id: ctx.account, query: config.subjects.c })).rows[0].id; },
      args: () => ({ id: ctx.c, request_id: request() }) },
    { tool: 'mail_move', args: () => ({ id: ctx.a, folder_id: ctx.target, request_id: request() }), outside: 'same' },
    { tool: 'calendars_list', args: () => ({}), outside: (out) => out.structuredContent.data.length === 0,
      then: (out) => { ctx.calendar = out.data.find((c) => (c.calendar ?? c).name === config.collections.calendar)?.calendar?.id
                                      ?? out.data.find((c) => c.name === config.collections.calendar).id; } },
    { tool: 'events_upsert', outside: 'same',
      args: () => ({ draft: { ...config.event, calendar_id: ctx.calendar }, request_id: request() }),
      then: (out) => { ctx.event = out.id; } },
    { tool: 'events_get', args: () => ({ id: ctx.event }), outside: 'same',
      then: (out) => assert.ok(JSON.stringify(out).includes(config.event.title), JSON.stringify(out)) },
    { tool: 'events_list', outside: 'same',
      args: () => ({ calendar_id: ctx.calendar, from: isoSeconds(config.event_start - 86400),
                     to: isoSeconds(config.event_start + 86400) }),
      then: (out) => assert.ok(JSON.stringify(out).includes(config.event.title), JSON.stringify(out)) },
    { tool: 'addressbooks_list', args: () => ({}), outside: (out) => out.structuredContent.data.length === 0,
      then: (out) => { ctx.book = out.data.find((b) => b.name === config.collections.book).id; } },
    { tool: 'contacts_upsert', outside: 'same',
      args: () => ({ draft: { ...config.contact, addressbook_id: ctx.book }, request_id: request() }),
      then: (out) => { ctx.contact = out.id; } },
    { tool: 'contacts_get', args: () => ({ id: ctx.contact }), outside: 'same',
      then: (out) => assert.ok(JSON.stringify(out).includes(config.contact.display_name), JSON.stringify(out)) },
    { tool: 'contacts_list', args: () => ({ addressbook_id: ctx.book }), outside: 'same',
      then: (out) => assert.ok(JSON.stringify(out).includes(config.contact.display_name), JSON.stringify(out)) },
    { tool: 'tasklists_list', args: () => ({}), outside: (out) => out.structuredContent.data.length === 0,
      then: (out) => { ctx.list = out.data.find((l) => l.name === config.collections.list).id; } },
    { tool: 'tasks_upsert', outside: 'same',
      args: () => ({ draft: { ...config.task, list_id: ctx.list }, request_id: request() }),
      then: (out) => { ctx.task = out.id ?? out.task?.id; } },
    { tool: 'tasks_get', args: () => ({ id: ctx.task }), outside: 'same',
      then: (out) => assert.ok(JSON.stringify(out).includes(config.task.title), JSON.stringify(out)) },
    { tool: 'tasks_list', args: () => ({ list_id: ctx.list }), outside: 'same',
      then: (out) => assert.ok(JSON.stringify(out).includes(config.task.title), JSON.stringify(out)) },
  ];

  // Each call of a change has its own request id (a repeated one answers for the first call).
  const fresh = (args) => ('request_id' in args ? { ...args, request_id: request() } : args);
  for (const step of steps) {
    called.push(step.tool);
    try {
      if (step.before) await step.before();
      const args = step.args();
      // Outside the grant first, so that nothing the call within it changes or removes is missing.
      const without = await answer(none, step.tool, fresh(args));
      if (!same(without, noTool)) {
        problems.push({ tool: step.tool, grant: 'no permission', answer: without, unknown_tool: noTool });
      }
      const unknown = unknownIds(args);
      const unknownAnswer = await answer(narrow, step.tool, fresh(unknown));
      if (typeof step.outside === 'function') {
        const listed = await answer(narrow, step.tool, fresh(args));
        if (listed.isError || listed.thrown || !step.outside(listed)) {
          problems.push({ tool: step.tool, grant: 'narrowed', answer: listed });
        }
      } else {
        const outsideArgs = fresh(step.outside === 'account' ? { ...args, account_id: config.other_account } : args);
        const outside = await answer(narrow, step.tool, outsideArgs);
        const asUnknown = await answer(narrow, step.tool,
          fresh(step.outside === 'account' ? { ...unknown, account_id: '987654321' } : unknown));
        // Outside the grant: the forbidden record; an item that does not exist: an error of its own.
        if (!outside.isError || outside.structuredContent?.code !== 'Forbidden' || !(asUnknown.isError || asUnknown.thrown)) {
          problems.push({ tool: step.tool, grant: 'narrowed', answer: outside, unknown_item: asUnknown });
        }
      }
      // The unknown item within the grant answers as an error too (the comparison above is not empty).
      if (!unknownAnswer.isError && !unknownAnswer.thrown && typeof step.outside !== 'function') {
        problems.push({ tool: step.tool, grant: 'narrowed', unknown_item_answered: unknownAnswer });
      }
      const out = await call(step.tool, args);
      if (step.then) await step.then(out);
    } catch (e) {
      problems.push({ tool: step.tool, failed: String(e.message ?? e) });
    }
  }
  const listed = (await client.listTools()).tools.map((t) => t.name).sort();
  await narrow.close();
  await none.close();
  return { listed, called: [...called].sort(), problems, ids: { a: ctx.a, b: ctx.b, c: ctx.c, draft: ctx.draft?.id,
           spare: ctx.spare?.id, target: ctx.target } };
}

try {
  if (phase === 'sweep') {
    console.log(JSON.stringify(await sweep_every_tool(JSON.parse(readFileSync(subject, 'utf8')))));
    await client.close();
    process.exit(0);
  }
  if (phase === 'attempt') {
    // One change that may be refused: the whole answer, error or not.
    const args = JSON.parse(folderName);
    console.log(JSON.stringify(await answer(client, subject, { ...args, request_id: request() })));
    await client.close();
    process.exit(0);
  }
  if (phase === 'upsert' || phase === 'call') {
    // One call of a tool with the arguments the test made: argv holds the tool and its arguments as JSON;
    // a change gets a new request id.
    const args = JSON.parse(folderName);
    const answer = await call(subject, phase === 'upsert' ? { ...args, request_id: request() } : args);
    console.log(JSON.stringify(answer));
    await client.close();
    process.exit(0);
  }
  if (phase === 'collections') {
    const calendars = (await call('calendars_list', {})).data;
    const books = (await call('addressbooks_list', {})).data;
    const lists = (await call('tasklists_list', {})).data;
    console.log(JSON.stringify({ calendars, books, lists }));
    await client.close();
    process.exit(0);
  }
  const { accounts } = await call('mail_accounts', {});
  const alice = accounts.find((a) => a.email === 'alice@example.test');
  assert.ok(alice, `the synchronised account among ${JSON.stringify(accounts)}`);
  const account = alice.id;
  if (phase === 'send') {
    // A new message to Bob, saved as a draft, then sent within the grant's allowlist.
    const draft = await call('draft_create', {
      account_id: account,
      to: [{ email: 'bob@example.test', name: 'Bob' }],
      subject,
      text: `Sent by an agent: ${subject}`,
      request_id: request(),
    });
    const sent = await call('mail_send', { id: draft.id, revision: draft.revision, request_id: request() });
    console.log(JSON.stringify({ draft: draft.id, sent }));
    await client.close();
    process.exit(0);
  }
  const folders = (await call('mail_folders', { account_id: account })).data;
  const target = folders.find((f) => f.name === folderName);
  assert.ok(target, `the folder ${folderName} made on the server before the synchronisation`);
  const found = await call('mail_search', { account_id: account, query: subject });
  assert.equal(found.rows.length, 1, `one message with the subject: ${JSON.stringify(found)}`);
  const id = found.rows[0].id;
  const out = { account, id, target: target.id };
  if (phase === 'read') {
    // The body comes from the server now, through the account's connection, then reads from the store.
    const downloaded = await call('mail_download', { id, request_id: request() });
    assert.equal(downloaded.status, 'cached');
    const read = await call('mail_read', { id });
    out.text = read.text;
    out.untrusted = read.content_is_untrusted;
    out.flags = await call('mail_set_flags', { id, flagged: true, seen: true, request_id: request() });
  } else if (phase === 'move') {
    out.moved = await call('mail_move', { id, folder_id: target.id, request_id: request() });
  }
  console.log(JSON.stringify(out));
} finally {
  await client.close();
}
