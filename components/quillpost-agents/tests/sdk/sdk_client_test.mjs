// The official MCP TypeScript SDK against the agent server through the stdio bridge run as a separate
// process; and requests that skip the bridge's identity exchange, refused. Usage: node sdk_client_test.mjs <test server> <bridge program> <web dir>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import readline from 'node:readline';

const [serverProgram, bridgeProgram, webDir] = process.argv.slice(2);
const require = createRequire(`${webDir}/package.json`);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const server = spawn(serverProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: server.stdout });
const [first] = await once(lines, 'line');
const info = JSON.parse(first);

async function checkSession(transport, label) {
  const client = new Client({ name: 'quillpost-test', version: '1.0.0' });
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, 'quillpost', label);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['echo'], `${label}: only the tools of the grant`);
  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hello' } });
  assert.equal(echoed.isError, false, label);
  assert.deepEqual(echoed.structuredContent, { text: 'hello' }, label);
  const outside = await client.callTool({ name: 'mail_send', arguments: { request_id: 'request-0001' } });
  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(outside.isError, true, label);
  assert.deepEqual(outside, unknown, `${label}: a tool outside the grant answers as an unknown one`);
  assert.equal(outside.structuredContent.code, 'Forbidden', label);
  await client.close();
}

try {
  // A tool call posted straight to the server, without the identity exchange, is refused before the token
  // is looked at, whatever its route; from a browser page it is refused for its origin.
  const call = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'tools/call',
    params: { name: 'echo', arguments: { text: 'hello' } },
  });
  const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${info.token}` };
  for (const route of ['/mcp', '/request']) {
    const url = new URL(`http://127.0.0.1:${info.port}${route}`);
    const direct = await fetch(url, { method: 'POST', body: call, headers });
    assert.equal(direct.status, 400, `${route} without the identity exchange`);
    assert.deepEqual(await direct.json(), { error: 'Server identity check required' });
    const fromPage = await fetch(url, { method: 'POST', body: call, headers: { ...headers, Origin: 'https://mail.example.net' } });
    assert.equal(fromPage.status, 403, 'a browser page origin is refused');
    assert.deepEqual(await fromPage.json(), { error: 'Origin or host rejected' });
  }

  await checkSession(
    new StdioClientTransport({
      command: bridgeProgram,
      args: ['--agent-stdio', '--discovery', info.discovery],
      env: { QUILLPOST_AGENT_TOKEN: info.token },
      stderr: 'inherit',
    }),
    'stdio',
  );
  const refused = new Client({ name: 'quillpost-test', version: '1.0.0' });
  await refused.connect(
    new StdioClientTransport({
      command: bridgeProgram,
      args: ['--agent-stdio', '--discovery', info.discovery],
      env: { QUILLPOST_AGENT_TOKEN: info.revoked_token },
      stderr: 'ignore',
    }),
  ).then(
    async () => {
      await assert.rejects(refused.listTools(), 'a revoked token gets no tools through the bridge');
      await refused.close();
    },
    () => {},
  );
  console.log('MCP SDK session through the stdio bridge: ok');
} finally {
  server.stdin.end();
  await once(server, 'exit');
}
