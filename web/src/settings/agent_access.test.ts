// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { configurationText, grantInputOf, newGrantForm, recipientList, type GrantForm } from './agent_access';

const snippet = {
  command: '/opt/Quillpost/quillpost',
  args: ['--agent-stdio', '--discovery', '/home/me/.local/share/quillpost/agent-access/bridge.json'],
  discovery_path: '/home/me/.local/share/quillpost/agent-access/bridge.json',
};
const KEY = 'ab'.repeat(32);

describe('configurationText', () => {
  it('writes the Claude Desktop server entry as JSON with two-space indentation', () => {
    expect(configurationText('Claude Desktop', snippet, KEY)).toBe(
      [
        '{',
        '  "mcpServers": {',
        '    "quillpost": {',
        '      "command": "/opt/Quillpost/quillpost",',
        '      "args": [',
        '        "--agent-stdio",',
        '        "--discovery",',
        '        "/home/me/.local/share/quillpost/agent-access/bridge.json"',
        '      ],',
        '      "env": {',
        `        "QUILLPOST_AGENT_TOKEN": "${KEY}"`,
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    );
  });

  it('writes the Codex tables with the command, the arguments and the key as JSON values', () => {
    expect(configurationText('Codex', snippet, KEY)).toBe(
      [
        '[mcp_servers.quillpost]',
        'command = "/opt/Quillpost/quillpost"',
        'args = ["--agent-stdio","--discovery","/home/me/.local/share/quillpost/agent-access/bridge.json"]',
        '',
        '[mcp_servers.quillpost.env]',
        `QUILLPOST_AGENT_TOKEN = "${KEY}"`,
      ].join('\n'),
    );
  });

  it('escapes quotes and backslashes of a path in both formats', () => {
    const odd = { ...snippet, command: 'C:\\Quill "post"\\q' };
    expect(JSON.parse(configurationText('Claude Desktop', odd, KEY)).mcpServers.quillpost.command).toBe(odd.command);
    expect(configurationText('Codex', odd, KEY)).toContain('command = "C:\\\\Quill \\"post\\"\\\\q"');
  });
});

const FOLDERS = [
  { id: '10', account_id: '1', name: 'Inbox', full_path: 'Inbox' },
  { id: '11', account_id: '1', name: 'Drafts', full_path: 'Drafts' },
  { id: '30', account_id: '3', name: 'Inbox', full_path: 'Inbox' },
];

function form(patch: Partial<GrantForm>): GrantForm {
  return { ...newGrantForm(), name: 'Claude', ...patch };
}

describe('grantInputOf', () => {
  it.each<[string, Partial<GrantForm>, string]>([
    ['no name', { name: '' }, 'Enter a connection name.'],
    ['a blank name', { name: '   ' }, 'Enter a connection name.'],
    ['a name of 81 characters', { name: 'n'.repeat(81) }, 'Use at most 80 characters for the connection name.'],
    ['chosen mailboxes without an account', { scope: 'selected', accountIds: [] }, 'Choose at least one account.'],
    ['limited folders without a folder', { limitFolders: true, folderIds: [] }, 'Choose at least one folder.'],
    [
      'limited folders only of an account not chosen',
      { scope: 'selected', accountIds: ['1'], limitFolders: true, folderIds: ['30'] },
      'Choose at least one folder.',
    ],
    ['automatic sending without a recipient', { mode: 'automatic', recipients: ' \n ; , ' }, 'Enter at least one allowed recipient address.'],
  ])('refuses %s', (_, patch, error) => {
    expect(grantInputOf(form(patch), FOLDERS)).toEqual({ error });
  });

  // The recipients and the daily limit are the agent service's to check: the form sends what was entered.
  it.each<[string, Partial<GrantForm>, Partial<{ allowed_recipients: string[]; daily_limit: number }>]>([
    ['a domain as recipient', { mode: 'automatic', recipients: 'example.org' }, { allowed_recipients: ['example.org'] }],
    ['a daily limit of 1001', { dailyLimit: '1001' }, { daily_limit: 1001 }],
  ])('sends %s as entered', (_, patch, policy) => {
    const built = grantInputOf(form(patch), FOLDERS);
    expect('input' in built && built.input.send_policy).toMatchObject(policy);
  });

  it('builds a new connection with every mailbox, reading only and sends for approval', () => {
    expect(grantInputOf(form({ name: '  Claude  ' }), FOLDERS)).toEqual({
      input: {
        name: 'Claude',
        account_scope: 'all',
        account_ids: [],
        folder_ids: [],
        profile_id: null,
        permissions: { read: true, drafts: false, send: false, organize: false, attachments: false, calendar: false, contacts: false, tasks: false },
        send_policy: { mode: 'approval', allowed_recipients: [], daily_limit: 20 },
      },
    });
  });

  it('keeps only folders of the chosen accounts and splits recipients on lines, commas and semicolons', () => {
    const result = grantInputOf(
      form({
        name: 'n'.repeat(80),
        scope: 'selected',
        accountIds: ['1'],
        limitFolders: true,
        folderIds: ['11', '30'],
        mode: 'automatic',
        recipients: 'a@example.org, b@example.org;\na@example.org\n\n c@example.net ',
        dailyLimit: '5',
      }),
      FOLDERS,
    );
    expect(result).toMatchObject({
      input: {
        account_scope: 'selected',
        account_ids: ['1'],
        folder_ids: ['11'],
        send_policy: { mode: 'automatic', allowed_recipients: ['a@example.org', 'b@example.org', 'c@example.net'], daily_limit: 5 },
      },
    });
  });

  it('sends no account list for every mailbox, even when accounts were ticked before', () => {
    expect(grantInputOf(form({ scope: 'all', accountIds: ['1'] }), FOLDERS)).toMatchObject({ input: { account_ids: [] } });
  });
});

describe('recipientList', () => {
  it('drops empty entries and repeats', () => {
    expect(recipientList('x@y.org;;x@y.org,\n')).toEqual(['x@y.org']);
  });
});
