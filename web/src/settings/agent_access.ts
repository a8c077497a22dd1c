// Records of agent access as the agent commands answer them, the grant editor's checks and the
// client configuration text. Nothing here keeps an access key: callers pass it in and drop it.
import type { Account, AccountProfileState, Folder, FolderNode, JsonValue } from '../bindings';
import { msg, t } from '../i18n';
import { behaviourOf } from '../accounts/behaviour';

// The agent commands take and answer plain JSON values; these are the shapes the back end reads and
// answers them in.
export type AgentAccountScope = 'all' | 'selected';

export interface AgentApproval {
  id: string;
  grant_id: string;
  agent_name: string;
  draft_id: string;
  revision: number;
  account_id: string;
  subject: string;
  from: string;
  to: AgentApprovalAddress[];
  cc: AgentApprovalAddress[];
  bcc: AgentApprovalAddress[];
  text: string;
  html: string | null;
  attachments: AgentApprovalAttachment[];
  send_at: string | null;
  created_at: string;
  status: string;
  snapshot_hash: string;
  request_id: string;
}

export interface AgentApprovalAddress {
  name: string | null;
  email: string;
}

export interface AgentApprovalAttachment {
  filename: string | null;
  mime_type: string;
  size: number;
}

export interface AgentApprovalReviewed {
  status: string;
  approval_id: string | null;
  draft_id: string | null;
  operation_id: string | null;
  send_at_unix: number | null;
  delivery_guaranteed: boolean | null;
}

export interface AgentAuditEntry {
  id: string;
  agent_name: string;
  grant_id: string;
  request_id: string | null;
  status: string;
  target_ids: string[];
  time: string;
  tool: string;
}

export interface AgentConnection {
  grant: AgentGrant;
  retrievable: boolean;
  rotation_required: boolean;
  token: string | null;
}

export interface AgentConnectionSnippet {
  command: string;
  args: string[];
  discovery_path: string;
}

export interface AgentGrant {
  id: string;
  name: string;
  account_scope: AgentAccountScope;
  token_generation: number;
  account_ids: string[];
  folder_ids: string[];
  profile_id: string | null;
  profile_uuid: string | null;
  permissions: AgentPermissions;
  send_policy: AgentSendPolicy;
  revoked: boolean;
  created_at: string;
}

export interface AgentGrantCreated {
  grant: AgentGrant;
  token: string;
}

export interface AgentGrantInput {
  name: string;
  account_scope: AgentAccountScope | null;
  account_ids: string[] | null;
  folder_ids: string[] | null;
  profile_id: string | null;
  permissions: AgentPermissions | null;
  send_policy: AgentSendPolicy | null;
}

export interface AgentGrantRevoked {
  revoked: boolean;
  credential_cleanup_pending: boolean;
}

export interface AgentJournalRepaired {
  repaired: boolean;
  moved_to: string;
}

export interface AgentPermissions {
  read: boolean;
  drafts: boolean;
  send: boolean;
  organize: boolean;
  attachments: boolean;
  calendar: boolean;
  contacts: boolean;
  tasks: boolean;
}

export interface AgentScopeAccount {
  display_name: string;
  email: string;
  id: string;
}

export type AgentSendMode = 'approval' | 'automatic';

export interface AgentSendPolicy {
  mode: AgentSendMode;
  allowed_recipients: string[];
  daily_limit: number;
}

export interface AgentStatus {
  accounts: AgentScopeAccount[];
  approvals: AgentApproval[];
  audit: AgentAuditEntry[];
  connection: AgentConnectionSnippet | null;
  error: string | null;
  folders: Folder[];
  grants: AgentGrant[];
  profiles: AccountProfileState;
  running: boolean;
}

export interface AgentTokenRotated {
  grant: AgentGrant;
  token: string;
  credential_cleanup_pending: boolean;
}

/** An agent command's answer, read as the record it is answered in. */
export function answerAs<T>(answer: Promise<JsonValue>): Promise<T> {
  return answer as Promise<unknown> as Promise<T>;
}

/** A grant input as the JSON value the commands take. */
export function grantInputValue(input: AgentGrantInput): JsonValue {
  return input as unknown as JsonValue;
}

export const PERMISSION_NAMES = [
  'read',
  'drafts',
  'send',
  'organize',
  'attachments',
  'calendar',
  'contacts',
  'tasks',
] as const satisfies readonly (keyof AgentPermissions)[];
export type PermissionName = (typeof PERMISSION_NAMES)[number];

/** What a grant may be limited to of a folder: its account, its name and its path. */
export type AgentFolder = Pick<Folder, 'id' | 'account_id' | 'name' | 'full_path'>;

/** What "agents_status" answers while the agent journal cannot be read. */
export const JOURNAL_UNAVAILABLE = 'Agent journal unavailable. Access remains disabled until repaired.';

/** Whether a failed "agents_status" says that the journal cannot be read: the section then offers its repair. */
export function isJournalDamage(error: unknown): boolean {
  return error instanceof Error && error.message === JOURNAL_UNAVAILABLE;
}

/** The accounts a grant can name: every account but the folders kept on this computer. */
export function agentAccountsOf(accounts: Account[]): AgentStatus['accounts'] {
  return accounts.filter((a) => behaviourOf(a).syncs_with_server).map((a) => ({ id: a.id, email: a.email, display_name: a.display_name }));
}

/** The name a grant shows for one of its accounts; an account no longer listed (removed meanwhile) says so. */
export function grantAccountName(accounts: AgentStatus['accounts'], id: string): string {
  const a = accounts.find((x) => x.id === id);
  return a ? a.display_name || a.email : t('Unavailable account');
}

/** The folders of a folder tree, parents before their children. */
export function agentFoldersOf(nodes: FolderNode[]): Folder[] {
  const out: Folder[] = [];
  const walk = (list: FolderNode[]) => {
    for (const node of list) {
      out.push(node.folder);
      walk(node.children);
    }
  };
  walk(nodes);
  return out;
}

/** The clients whose configuration the settings can write. */
export const AGENT_CLIENTS = ['Claude Desktop', 'Codex'] as const;
export type AgentClient = (typeof AGENT_CLIENTS)[number];

/**
 * The ready-to-paste configuration of a client: for Claude Desktop its MCP server entry as JSON with
 * two-space indentation, for Codex the two TOML tables with `command`, `args` and the key as JSON values.
 */
export function configurationText(client: AgentClient, snippet: AgentConnectionSnippet, key: string): string {
  if (client === 'Claude Desktop') {
    const entry = { mcpServers: { quillpost: { command: snippet.command, args: snippet.args, env: { QUILLPOST_AGENT_TOKEN: key } } } };
    return JSON.stringify(entry, null, 2);
  }
  return [
    '[mcp_servers.quillpost]',
    `command = ${JSON.stringify(snippet.command)}`,
    `args = ${JSON.stringify(snippet.args)}`,
    '',
    '[mcp_servers.quillpost.env]',
    `QUILLPOST_AGENT_TOKEN = ${JSON.stringify(key)}`,
  ].join('\n');
}

export const NAME_LIMIT = 80;
export const DEFAULT_DAILY_LIMIT = 20;

/** What the grant editor holds. */
export interface GrantForm {
  name: string;
  scope: 'all' | 'selected';
  accountIds: string[];
  limitFolders: boolean;
  folderIds: string[];
  permissions: AgentPermissions;
  mode: 'approval' | 'automatic';
  recipients: string;
  dailyLimit: string;
}

export function readOnlyPermissions(): AgentPermissions {
  return { read: true, drafts: false, send: false, organize: false, attachments: false, calendar: false, contacts: false, tasks: false };
}

/** A new connection: every mailbox, reading only, sends waiting for approval. */
export function newGrantForm(): GrantForm {
  return {
    name: '',
    scope: 'all',
    accountIds: [],
    limitFolders: false,
    folderIds: [],
    permissions: readOnlyPermissions(),
    mode: 'approval',
    recipients: '',
    dailyLimit: String(DEFAULT_DAILY_LIMIT),
  };
}

export function grantFormOf(grant: AgentGrant): GrantForm {
  const permissions = readOnlyPermissions();
  for (const p of PERMISSION_NAMES) permissions[p] = grant.permissions?.[p] === true;
  return {
    name: grant.name,
    scope: grant.account_scope === 'selected' ? 'selected' : 'all',
    accountIds: [...(grant.account_ids ?? [])],
    limitFolders: (grant.folder_ids ?? []).length > 0,
    folderIds: [...(grant.folder_ids ?? [])],
    permissions,
    mode: grant.send_policy?.mode === 'automatic' ? 'automatic' : 'approval',
    recipients: (grant.send_policy?.allowed_recipients ?? []).join('\n'),
    dailyLimit: String(grant.send_policy?.daily_limit ?? DEFAULT_DAILY_LIMIT),
  };
}

/** The addresses entered one per line; commas and semicolons separate too. */
export function recipientList(text: string): string[] {
  const seen = new Set<string>();
  for (const part of text.split(/[\n\r,;]+/)) {
    const address = part.trim();
    if (address) seen.add(address);
  }
  return [...seen];
}

/**
 * The folders a grant may be limited to: those of the accounts in its scope. With "Choose mailboxes"
 * and nothing chosen there are none.
 */
export function foldersInScope(form: GrantForm, folders: AgentFolder[]): AgentFolder[] {
  if (form.scope === 'all') return folders;
  const chosen = new Set(form.accountIds);
  return folders.filter((f) => chosen.has(f.account_id));
}

/**
 * Checks the form and builds the grant input; `error` is the source text of the first check that
 * fails. Folders outside the chosen accounts are left out.
 */
export function grantInputOf(form: GrantForm, folders: AgentFolder[]): { input: AgentGrantInput } | { error: string } {
  const name = form.name.trim();
  if (!name) return { error: msg('Enter a connection name.') };
  if ([...name].length > NAME_LIMIT) return { error: msg('Use at most 80 characters for the connection name.') };
  if (form.scope === 'selected' && form.accountIds.length === 0) return { error: msg('Choose at least one account.') };
  const allowedFolders = new Set(foldersInScope(form, folders).map((f) => f.id));
  const folderIds = form.limitFolders ? form.folderIds.filter((id) => allowedFolders.has(id)) : [];
  if (form.limitFolders && folderIds.length === 0) return { error: msg('Choose at least one folder.') };
  const recipients = recipientList(form.recipients);
  if (form.mode === 'automatic' && recipients.length === 0) return { error: msg('Enter at least one allowed recipient address.') };
  const limit = Number(form.dailyLimit.trim());
  return {
    input: {
      name,
      account_scope: form.scope,
      account_ids: form.scope === 'selected' ? [...form.accountIds] : [],
      folder_ids: folderIds,
      profile_id: null,
      permissions: { ...form.permissions },
      send_policy: { mode: form.mode, allowed_recipients: recipients, daily_limit: limit },
    },
  };
}
