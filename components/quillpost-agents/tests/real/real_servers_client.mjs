// The official MCP TypeScript SDK calling the agent tools over Streamable HTTP on loopback, against a core
// that synchronises a real account of the test Dovecot. One phase per run; the test checks the server
// between them. Usage: node real_servers_client.mjs <web dir> <port> <token> <phase> <subject> <folder name>
// Prints one line of JSON: what the test needs of the answers.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const [webDir, port, token, phase, subject, folderName] = process.argv.slice(2);
const require = createRequire(`${webDir}/package.json`);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const client = new Client({ name: 'quillpost-real-servers', version: '1.0.0' });
await client.connect(
  new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }),
);

let requests = 0;
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  return result.structuredContent;
}
const request = () => `${phase}-${process.pid}-${++requests}`;

try {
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
