// The official MCP TypeScript SDK as an outside agent of the running program, through the stdio bridge: the
// server's name, the tools listed and the accounts mail_accounts answers, printed as one line of JSON.
// Usage: node agent_sdk_client.mjs <web dir> <token> <bridge command> <discovery file>
import { createRequire } from 'node:module';

const [webDir, token, command, discovery] = process.argv.slice(2);
const require = createRequire(`${webDir}/package.json`);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

async function session(transport) {
  const client = new Client({ name: 'quillpost-flow-sdk', version: '1.0.0' });
  await client.connect(transport);
  try {
    const { tools } = await client.listTools();
    const accounts = await client.callTool({ name: 'mail_accounts', arguments: {} });
    return {
      server: client.getServerVersion()?.name,
      tools: tools.map((tool) => tool.name).sort(),
      accounts: accounts.isError ? null : accounts.structuredContent.accounts.map((a) => a.email),
    };
  } finally {
    await client.close();
  }
}

const stdio = await session(
  new StdioClientTransport({
    command,
    args: ['--agent-stdio', '--discovery', discovery],
    env: { ...process.env, QUILLPOST_AGENT_TOKEN: token },
    stderr: 'ignore',
  }),
);
console.log(JSON.stringify({ stdio }));
