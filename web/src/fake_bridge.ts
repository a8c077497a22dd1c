// An in-memory back end for tests and for running the page in a browser (index.html?fake=1).
import type { Account, AccountKind, AccountProfileState, Draft, Folder, Job, JsonValue, Message, MessageDetail, MessageQuery, MessageRow } from './bindings';
import type { ChannelCommands, Transport } from './bridge';
import { BODY_PART_LIMIT, bodyParts } from './mail/body_parts';
import { folderNodesOf } from './mail/folder_nodes';
import { behaviourOf, kindBehaviour } from './accounts/behaviour';

/** A command the channel carries: one of the back end's or one of the shell's. */
export type FakeCommand = keyof ChannelCommands;

/** How the fake answers one command: typed by the same command map the page calls through. */
export type FakeHandler<C extends FakeCommand> = (args: ChannelCommands[C]['args']) => ChannelCommands[C]['result'] | Promise<ChannelCommands[C]['result']>;

type DeepPartial<T> = T extends readonly (infer U)[] ? DeepPartial<U>[] : T extends object ? { [K in keyof T]?: DeepPartial<T[K]> } : T;

/**
 * An answer a test gives only in part (the members the page under test reads). The command name and the
 * member names are still checked against the command map; only leaving members out is allowed.
 */
export function partial<C extends FakeCommand>(value: DeepPartial<ChannelCommands[C]['result']>): ChannelCommands[C]['result'] {
  return value as ChannelCommands[C]['result'];
}

/** The agent commands answer plain JSON values; a test's typed records become one through this. */
export function asJson(value: object): JsonValue {
  return value as unknown as JsonValue;
}

/** The fake's answers by command name; a command without an answer replies as an unbuilt feature does. */
export type FakeHandlers = { [C in FakeCommand]?: FakeHandler<C> };

export class FakeError {
  constructor(
    readonly code: string,
    readonly message: string,
    readonly retryable = false,
  ) {}
}

const CAPS = {
  mail: true,
  mail_import: true,
  mail_push: false,
  server_threads: false,
  server_search: false,
  arbitrary_keywords: false,
  keyword_limit: null,
  max_message_size: null,
  folder_hierarchy: true,
  multi_folder_message: false,
  move_within_account: true,
  drafts_on_server: true,
  sent_on_server: true,
  vacation_response: false,
  server_rules: false,
  shared_mailboxes: false,
  calendar: false,
  calendar_ical_native: false,
  freebusy: false,
  scheduling: false,
  tasks: false,
  contacts: false,
  directory_search: false,
  oauth: false,
};

/** `a` made an account of `kind`. */
export function withKind(a: Account, kind: AccountKind): Account {
  return { ...a, kind };
}

function account(id: string, kind: AccountKind, name: string, email: string): Account {
  const behaviour = kindBehaviour(kind);
  return {
    id,
    kind,
    display_name: name,
    email,
    colour: '#185b94',
    order: Number(id),
    sync_window: 'All',
    capabilities: { ...CAPS },
    identities: behaviour.built_in ? [] : [{ name, email, signature_html: null, signature_text: null, reply_to: null, is_default: true }],
    credential_ref: null,
    oauth: null,
    status: behaviour.syncs_with_server ? 'Connected' : 'Offline',
  };
}

function folder(id: string, accountId: string, name: string, role: Folder['role'], total: number): Folder {
  return {
    id,
    account_id: accountId,
    parent_id: null,
    name,
    full_path: name,
    role,
    shared_role: null,
    owner: null,
    is_shared: false,
    can_write: true,
    can_mark_seen: true,
    can_mark_keywords: true,
    can_add_items: true,
    can_submit: true,
    can_remove_items: true,
    can_create_child: true,
    can_rename: true,
    can_delete: true,
    remote: { account_id: accountId, remote_id: name, remote_rev: null },
    sync_token: null,
    counts: { total, unread: 0 },
    is_subscribed: true,
    is_virtual: false,
  };
}

export interface FakeMailbox {
  accounts: Account[];
  folders: Folder[];
  messages: MessageRow[];
  bodies: Map<string, { html: string | null; text: string | null; cached: boolean }>;
  settings: { [key: string]: JsonValue };
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** When set, "messages.move" answers a running job of this id instead of moving at once. */
  moveJob: { id: string; state: Job['state'] } | null;
  jobs: Job[];
  /** Messages whose remote images are still blocked. */
  blockedImages: Set<string>;
  sync: { account_id: string; state: string; detail: string | null; progress: number | null; warnings?: string[] | null }[];
  /** What the shell's file and directory choosers answer (null: the user cancelled). */
  picked: { files: string[] | null; directory: string | null };
  /** Per account id, the stored mail download policy. */
  policies: Map<string, { download_on_open: boolean; window: Account['sync_window'] }>;
  profiles: AccountProfileState;
}

/** A small mailbox: one IMAP account and Local Folders, `count` messages in the IMAP inbox. */
export function makeMailbox(count = 40, base = Date.UTC(2026, 2, 10, 12, 0, 0)): FakeMailbox {
  const messages: MessageRow[] = [];
  const bodies = new Map<string, { html: string | null; text: string | null; cached: boolean }>();
  for (let i = 0; i < count; i += 1) {
    const id = String(1000 + i);
    const receivedAt = new Date(base - i * 3_600_000).toISOString().replace(/\.\d{3}Z$/, 'Z');
    messages.push({
      id,
      account_id: '1',
      folder_id: '10',
      remote: { account_id: '1', remote_id: String(i + 1), remote_rev: null },
      message_id: `<m${i}@example.org>`,
      thread_id: id,
      size: 2048,
      received_at: receivedAt,
      sent_at: receivedAt,
      from: [{ name: `Sender ${i % 17}`, email: `sender${i % 17}@example.org` }],
      to: [],
      cc: [],
      subject: `Message number ${i}`,
      snippet: `Preview text of message ${i}`,
      flags: { seen: i % 3 !== 0, flagged: i % 11 === 0, answered: false, forwarded: false, draft: false, deleted: false, junk: false },
      keywords: [],
      importance: 'Normal',
      has_attachments: i % 7 === 0,
      body_cached: i % 13 !== 5,
    });
    bodies.set(id, { html: `<p>Hello from message ${i}.</p>`, text: `Hello from message ${i}.`, cached: i % 13 !== 5 });
  }
  return {
    accounts: [account('1', 'Imap', 'Work', 'me@example.org'), account('2', 'Local', 'Local Folders', '')],
    folders: [
      folder('10', '1', 'Inbox', 'inbox', count),
      folder('11', '1', 'Drafts', 'drafts', 0),
      folder('12', '1', 'Deleted Items', 'trash', 0),
      folder('13', '1', 'Archive', 'archive', 0),
      folder('20', '2', 'Local Folders', null, 0),
    ],
    messages,
    bodies,
    settings: {
      'appearance.theme': 'system',
      'appearance.density': 'normal',
      'mail.mark_read_on_open': true,
      'mail.download_external_images': false,
    },
    calls: [],
    moveJob: null,
    jobs: [],
    blockedImages: new Set(),
    sync: [{ account_id: '1', state: 'idle', detail: null, progress: null }],
    picked: { files: null, directory: null },
    policies: new Map(),
    profiles: { profiles: [], active_profile_id: null, icons: [], colours: [] },
  };
}

export function job(id: string, state: Job['state']): Job {
  const scope = { account_id: '1', folder_ids: [], calendar_ids: [], addressbook_ids: [], recursive: false };
  return {
    id,
    kind: 'MoveMessages',
    source: scope,
    target: scope,
    options: {},
    state,
    created_at: '2026-03-10T12:00:00Z',
    updated_at: '2026-03-10T12:00:00Z',
    progress: { total: 1, done: state === 'done' ? 1 : 0, failed: 0, skipped: 0 },
    error: null,
  };
}

function matches(row: MessageRow, query: MessageQuery): boolean {
  if (query.folder_id && row.folder_id !== query.folder_id) return false;
  if (query.virtual === 'unified_drafts' || query.virtual === 'unified_sent' || query.virtual === 'unified_trash') return false;
  const filters = query.filters;
  if (filters?.unread && row.flags.seen) return false;
  if (filters?.flagged && !row.flags.flagged) return false;
  if (filters?.attachments && !row.has_attachments) return false;
  if (typeof query.search === 'string' && !(row.subject ?? '').toLowerCase().includes(query.search.toLowerCase())) return false;
  return true;
}

/** An empty new message of the account, as "compose.new" answers it. */
export function newDraft(accountId: string): Draft {
  return {
    options: {
      priority: 'Normal',
      request_read_receipt: false,
      request_delivery_receipt: false,
      sender_mode: 'Own',
      delegated_owner: null,
      delegated_identity: null,
    },
    id: null,
    revision: null,
    account_id: accountId,
    identity_email: 'me@example.org',
    to: [],
    cc: [],
    bcc: [],
    subject: '',
    text: '',
    html: null,
    in_reply_to: null,
    references: [],
    attachments: [],
  };
}

export function fakeHandlers(box: FakeMailbox): FakeHandlers {
  let nextDraft = 5000;
  let nextFolder = 100;
  // The last draft saved, so that attaching answers the whole draft as the back end does.
  let lastSaved: Draft | null = null;
  const detailOf = (id: string): MessageDetail => {
    const row = box.messages.find((m) => m.id === id);
    if (!row) throw new FakeError('NotFound', 'Message not found');
    const body = box.bodies.get(row.id);
    if (!body?.cached) throw new FakeError('BodyNotCached', 'Message body is not downloaded', true);
    const headers: Message = {
      id: row.id,
      account_id: row.account_id,
      folder_id: row.folder_id,
      remote: row.remote,
      fingerprint: [],
      message_id: row.message_id,
      thread_id: row.thread_id,
      blob_ref: [],
      size: row.size,
      received_at: row.received_at,
      sent_at: row.received_at,
      from: row.from,
      to: [{ name: 'Me', email: 'me@example.org' }],
      cc: [],
      bcc: [],
      reply_to: [],
      subject: row.subject,
      snippet: row.snippet,
      flags: row.flags,
      keywords: row.keywords,
      categories: [],
      follow_up: null,
      importance: row.importance,
      has_attachments: row.has_attachments,
      attachments: [],
      body_cached: true,
      os_index_state: null,
      os_index_at: null,
    };
    return {
      headers,
      body_html_sanitised: body.html,
      body_text: body.text ?? '',
      body_truncated: false,
      attachments: [],
      remote_content_blocked: box.blockedImages.has(row.id),
      image_summary: { total: 0, cached: 0 },
    };
  };
  const byIds = (ids: readonly string[]) => box.messages.filter((m) => ids.includes(m.id));
  return {
    'settings.get': () => ({ ...box.settings }),
    // No calendars: the overview beside the mail shows an empty day.
    'events.range': () => [],
    'settings.set': (a) => {
      if (typeof a.patch === 'object' && a.patch !== null && !Array.isArray(a.patch)) Object.assign(box.settings, a.patch);
      return null;
    },
    'accounts.list': () => box.accounts,
    'folders.tree': () => folderNodesOf(box.folders),
    'profiles.get': () => box.profiles,
    'profiles.select': (a) => {
      box.profiles.active_profile_id = a.id ?? null;
      return box.profiles;
    },
    'messages.folder_counts': () => ({ inbox: box.messages.filter((m) => !m.flags.seen).length, drafts: 0, sent: 0, trash: 0 }),
    'messages.page': (a) => {
      const all = box.messages.filter((m) => matches(m, a.query));
      const start = a.cursor ? Number(a.cursor) : 0;
      const limit = a.query.limit ?? 100;
      const rows = all.slice(start, start + limit);
      return { rows, next_cursor: start + limit < all.length ? String(start + limit) : null };
    },
    'messages.count': (a) => box.messages.filter((m) => matches(m, a.query)).length,
    'messages.get': (a) => detailOf(a.id),
    'messages.get_whole': (a) => detailOf(a.id),
    'messages.leave_whole': () => null,
    'messages.get_whole_part': (a) => {
      const detail = detailOf(a.id);
      const html = detail.body_html_sanitised;
      const parts = bodyParts(html ?? detail.body_text, BODY_PART_LIMIT, html !== null);
      if (a.part >= parts.length) {
        throw new FakeError(
          'NotFound',
          `No part ${a.part} in this message: its whole body has ${parts.length} ${parts.length === 1 ? 'part' : 'parts'}, numbered from 0`,
          false,
        );
      }
      const shown = parts[a.part];
      return {
        part: a.part,
        count: parts.length,
        html: html !== null ? shown : null,
        text: html !== null ? null : shown,
        remote_content_blocked: detail.remote_content_blocked,
        image_summary: detail.image_summary,
      };
    },
    'messages.load_images': (a) => {
      box.blockedImages.delete(a.id);
      return detailOf(a.id);
    },
    'messages.download': (a) => {
      const body = box.bodies.get(a.id);
      if (body) body.cached = true;
      return null;
    },
    'messages.set_flags': (a) => {
      // Only the flags the patch names change; the rest keep their values.
      const patch = Object.fromEntries(Object.entries(a.patch).filter(([, v]) => v !== null && v !== undefined));
      for (const m of byIds(a.ids)) Object.assign(m.flags, patch);
      return null;
    },
    'messages.delete': (a) => {
      box.messages = box.messages.filter((m) => !a.ids.includes(m.id));
      return null;
    },
    'messages.move': (a) => {
      for (const m of byIds(a.ids)) m.folder_id = a.targetFolderId;
      return box.moveJob ? job(box.moveJob.id, box.moveJob.state) : null;
    },
    'messages.copy': (a) => {
      const copies = byIds(a.ids).map((m, i) => ({ ...structuredClone(m), id: String(9000 + box.messages.length + i), folder_id: a.targetFolderId }));
      box.messages.push(...copies);
      return job(`copy-${copies.length}`, 'done');
    },
    'messages.open_part': () => null,
    'messages.save_parts': (a) => ({ saved: a.partIds.map((p) => ({ part_id: p, path: `${a.dir}/${p}` })), failed: [] }),
    'shell.pick_directory': () => box.picked.directory,
    'shell.pick_files': () => box.picked.files,
    'folders.create': (a) => {
      const parent = box.folders.find((f) => f.id === a.parentId);
      const created = folder(String(nextFolder++), a.accountId, a.name, null, 0);
      return { ...created, parent_id: a.parentId ?? null, full_path: parent ? `${parent.full_path}/${a.name}` : a.name };
    },
    'folders.rename': () => null,
    'folders.mark_all_read': () => 0,
    'jobs.get': (a) => {
      if (!box.moveJob || box.moveJob.id !== a.id) throw new FakeError('NotFound', 'Job not found');
      return { job: job(box.moveJob.id, box.moveJob.state), items_failed: [], items_skipped: [] };
    },
    'jobs.list': () => box.jobs,
    'sync.status': () => box.sync.map((s) => ({ transfer: null, warnings: null, ...s })),
    'accounts.reconnect': () => null,
    'sync.now': () => null,
    'configuration.status': () => ({
      configuration_sync_available: false,
      enabled: false,
      directory: null,
      suggested_directory: null,
      state: 'off',
      last_exchange_at: null,
      detail: null,
      pending_removals: 0,
      credential_sync_available: false,
      credential_sync_detail: null,
    }),
    'compose.accounts': () => box.accounts.filter((x) => behaviourOf(x).syncs_with_server),
    'compose.new': (a) => newDraft(a.accountId ?? '1'),
    'compose.save': (a) => {
      lastSaved = { ...a.draft, id: a.draft.id ?? String(nextDraft++), revision: (a.draft.revision ?? 0) + 1 };
      return lastSaved;
    },
    'compose.send': () => null,
    'compose.attach': (a) => {
      const added = a.paths.map((path, i) => ({
        source_id: a.draftId,
        fingerprint: [],
        part_id: String(100 + i),
        filename: path.split('/').pop() ?? path,
        mime_type: 'application/octet-stream',
        size: 2048,
        content_id: null,
      }));
      const base = lastSaved?.id === a.draftId ? lastSaved : newDraft('1');
      return { ...base, id: a.draftId, attachments: added, revision: 9 };
    },
    'compose.images': () => [],
    'compose.discard': () => null,
    'accounts.update': (a) => {
      const acc = box.accounts.find((x) => x.id === a.id);
      if (!acc) throw new FakeError('NotFound', 'Account not found');
      Object.assign(acc, a.patch);
      return acc;
    },
    'mail.download_policy': (a) => box.policies.get(a.account) ?? { download_on_open: true, window: 'All' },
    'mail.set_download_policy': (a) => {
      box.policies.set(a.account, a.policy);
      return a.policy;
    },
    'accounts.remove': (a) => {
      box.accounts = box.accounts.filter((x) => x.id !== a.id);
      return null;
    },
    'accounts.cancel_transfers_and_remove': (a) => {
      box.accounts = box.accounts.filter((x) => x.id !== a.id);
      return null;
    },
    'shell.open_window': () => ({ created: true }),
    'shell.close_window': () => null,
    'shell.page_painted': () => null,
    'shell.set_theme': () => null,
    reminder_fallback_enabled: () => false,
  };
}

/** A transport answering from `handlers`; unknown commands answer as unbuilt back-end features do. */
export function fakeTransport(box: FakeMailbox, handlers: FakeHandlers = fakeHandlers(box)): Transport {
  return {
    async post({ cmd, args }) {
      box.calls.push({ cmd, args });
      const h = handlers[cmd as FakeCommand] as ((args: unknown) => unknown) | undefined;
      if (!h) return { ok: false, error: { code: 'Unsupported', message: `Not supported: ${cmd} is not available in Phase 0`, retryable: false } };
      try {
        return { ok: true, result: structuredClone((await h(args)) ?? null) };
      } catch (e) {
        if (e instanceof FakeError) return { ok: false, error: { code: e.code, message: e.message, retryable: e.retryable } };
        throw e;
      }
    },
  };
}
