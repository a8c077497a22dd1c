// Types of the records, command results and events that the interface exchanges with the back end.
//
// This file will be generated from the C++ type registry (quillpost_contracts reflection); until the
// generator exists it is written by hand. Field names are exactly those of the JSON forms:
// snake_case members, row identifiers (LocalId) as strings of decimal digits, enumerations as their
// JSON names, date-times as RFC 3339 texts in UTC.

/** A stored row identifier: a string of decimal digits, never a number (64-bit values). */
export type LocalId = string;
/** RFC 3339 date-time in UTC, e.g. "2026-03-01T09:30:00Z". */
export type DateTime = string;

export type AccountKind =
  | 'Corvane'
  | 'ExchangeEws'
  | 'MicrosoftGraph'
  | 'Imap'
  | 'CalDav'
  | 'Pop3'
  | 'Gmail'
  | 'Local';

/** "All" or {"Days": n}. */
export type SyncWindow = 'All' | { Days: number };

/** "Connected", "Offline", "AuthRequired" or {"Error": message}. */
export type AccountStatus = 'Connected' | 'Offline' | 'AuthRequired' | { Error: string };

export interface CapabilitySet {
  mail: boolean;
  mail_import: boolean;
  mail_push: boolean;
  server_threads: boolean;
  server_search: boolean;
  arbitrary_keywords: boolean;
  keyword_limit: number | null;
  max_message_size: number | null;
  folder_hierarchy: boolean;
  multi_folder_message: boolean;
  move_within_account: boolean;
  drafts_on_server: boolean;
  sent_on_server: boolean;
  vacation_response: boolean;
  server_rules: boolean;
  shared_mailboxes: boolean;
  calendar: boolean;
  calendar_ical_native: boolean;
  freebusy: boolean;
  scheduling: boolean;
  tasks: boolean;
  contacts: boolean;
  directory_search: boolean;
  oauth: boolean;
}

export interface Identity {
  name: string;
  email: string;
  signature_html: string | null;
  signature_text: string | null;
  reply_to: string | null;
  is_default: boolean;
}

export interface OAuthState {
  provider: string;
  scopes: string[];
  expires_at: DateTime | null;
}

export interface Account {
  id: LocalId;
  kind: AccountKind;
  display_name: string;
  email: string;
  colour: string;
  order: number;
  sync_window: SyncWindow;
  capabilities: CapabilitySet;
  identities: Identity[];
  credential_ref: string | null;
  oauth: OAuthState | null;
  status: AccountStatus;
}

export interface AccountStatistics {
  messages: number;
  unread: number;
  cached_messages: number;
  known_message_bytes: number;
  cached_message_bytes: number;
  folders: number;
  checkpointed_folders: number;
  last_checked_at: number | null;
}

export interface AccountProfile {
  id: LocalId;
  name: string;
  icon: string;
  colour: string;
  account_ids: LocalId[];
}

export interface AccountProfileState {
  profiles: AccountProfile[];
  active_profile_id: LocalId | null;
  icons: string[];
  colours: string[];
}

export type FolderRole =
  | 'inbox'
  | 'drafts'
  | 'sent'
  | 'junk'
  | 'trash'
  | 'archive'
  | 'outbox'
  | 'all'
  | 'flagged'
  | 'important';

export interface FolderCounts {
  total: number;
  unread: number;
}

/** A folder as "folders.tree" lists it (the tree is flat; `parent_id` links it). */
export interface Folder {
  id: LocalId;
  account_id: LocalId;
  parent_id: LocalId | null;
  name: string;
  full_path: string;
  role: FolderRole | null;
  shared_role?: FolderRole | null;
  owner?: string | null;
  is_shared?: boolean;
  can_write?: boolean;
  can_mark_seen?: boolean;
  can_mark_keywords?: boolean;
  can_add_items?: boolean;
  can_submit?: boolean;
  can_remove_items?: boolean;
  can_create_child?: boolean;
  can_rename?: boolean;
  can_delete?: boolean;
  counts: FolderCounts;
  is_subscribed: boolean;
  is_virtual: boolean;
}

export interface Flags {
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  forwarded: boolean;
  draft: boolean;
  deleted: boolean;
  junk: boolean;
}

export interface Address {
  name: string | null;
  email: string;
}

export type Importance = 'Low' | 'Normal' | 'High';

export interface AttachmentMeta {
  part_id: string;
  filename: string | null;
  mime_type: string;
  size: number;
  content_id: string | null;
}

/** One row of "messages.page". */
export interface MessageRow {
  id: LocalId;
  account_id: LocalId;
  folder_id: LocalId;
  from: Address[];
  subject: string | null;
  snippet: string | null;
  received_at: DateTime;
  flags: Flags;
  has_attachments: boolean;
  body_cached: boolean;
}

export interface MessagePage {
  rows: MessageRow[];
  next_cursor: string | null;
}

export type SortField =
  | 'received'
  | 'sent'
  | 'from'
  | 'to'
  | 'subject'
  | 'size'
  | 'flagged'
  | 'seen'
  | 'attachments'
  | 'importance';

export type UnifiedFolder = 'unified_inbox' | 'unified_drafts' | 'unified_sent' | 'unified_trash';

/** The `query` argument of "messages.page" and "messages.count". */
export interface MessageQuery {
  profile_id: LocalId | null;
  folder_id: LocalId | null;
  virtual: UnifiedFolder | null;
  search: string | null;
  sort: string;
  group_by: null;
  filters: { unread: true | null; flagged: true | null; attachments: true | null };
  conversation: boolean;
  offset: number;
  limit: number;
}

export interface MessageHeaders {
  id: LocalId;
  account_id: LocalId;
  folder_id: LocalId;
  flags: Flags;
  from: Address[];
  to: Address[];
  cc: Address[];
  bcc?: Address[];
  reply_to?: Address[];
  subject: string | null;
  received_at: DateTime;
  sent_at: DateTime | null;
}

/** The result of "messages.get". */
export interface MessageDetail {
  headers: MessageHeaders;
  attachments: AttachmentMeta[];
  text: string | null;
  html: string | null;
  remote_content_blocked: boolean;
}

/** "messages.folder_counts": per unified folder role a number. */
export type FolderCountsByRole = Partial<Record<'inbox' | 'drafts' | 'sent' | 'trash', number>>;

export type JobKind =
  | 'CopyMessages'
  | 'MoveMessages'
  | 'CopyFolder'
  | 'MoveFolder'
  | 'CopyEvents'
  | 'MoveEvents'
  | 'CopyContacts'
  | 'MoveContacts'
  | 'Migrate'
  | 'ImportFile'
  | 'ExportFile'
  | 'SaveDrive';

export type JobState = 'queued' | 'running' | 'paused' | 'failed' | 'done' | 'cancelled';

export interface JobProgress {
  total: number;
  done: number;
  failed: number;
  skipped: number;
}

export interface JobScope {
  account_id: LocalId | null;
  folder_ids: LocalId[];
  calendar_ids: LocalId[];
  addressbook_ids: LocalId[];
  recursive: boolean;
}

export interface Job {
  id: LocalId;
  kind: JobKind;
  source: JobScope;
  target: JobScope;
  options: unknown;
  state: JobState;
  created_at: DateTime;
  updated_at: DateTime;
  progress: JobProgress;
  error: string | null;
}

export type ComposeKind = 'New' | 'Reply' | 'ReplyAll' | 'Forward';

export interface ComposeOptions {
  priority: Importance;
  request_read_receipt: boolean;
  request_delivery_receipt: boolean;
  [more: string]: unknown;
}

export interface DraftAttachment {
  source_id: LocalId | null;
  fingerprint: string | null;
  part_id: string;
  filename: string;
  mime_type: string;
  size: number;
  content_id: string | null;
}

export interface Draft {
  options: ComposeOptions;
  id: LocalId | null;
  revision: number | null;
  account_id: LocalId;
  identity_email: string;
  to: Address[];
  cc: Address[];
  bcc: Address[];
  subject: string;
  text: string;
  html: string | null;
  in_reply_to: string | null;
  references: string[];
  attachments: DraftAttachment[];
}

export interface StorageStatus {
  cached_bytes: number;
  cache_limit: number;
  max_limit: number;
  over_limit: boolean;
}

export interface ConfigurationStatus {
  configuration_sync_available: boolean;
  enabled: boolean;
  directory: string | null;
  suggested_directory: string | null;
  state: string;
  last_exchange_at: number | null;
  detail: string | null;
  pending_removals: number;
  credential_sync_available: boolean;
  credential_sync_detail: string | null;
}

export interface MailDownloadPolicy {
  download_on_open: boolean;
  window: SyncWindow;
}

/** The preferences object of "settings.get" / "settings.set" (`ui.preferences`). */
export type Preferences = Record<string, unknown>;

// --- Events -------------------------------------------------------------------------------------

export interface StoreChanged {
  scope: string;
  account_id: LocalId | null;
  folder_id: LocalId | null;
  ids: LocalId[] | null;
}

export interface JobProgressEvent {
  job_id: LocalId;
  state: JobState;
  progress: JobProgress;
}

export interface SyncStatusEvent {
  account_id: LocalId;
  state: string;
  detail: string | null;
  [more: string]: unknown;
}

export interface NotificationEvent {
  kind: string;
  title: string;
  body: string;
  action: unknown;
}

export interface SendResult {
  ok: boolean;
  error: string | null;
  [more: string]: unknown;
}

export interface ReminderOpen {
  source_id: LocalId;
  when: DateTime;
  task: boolean;
}

export interface EventPayloads {
  'store:changed': StoreChanged;
  'job:progress': JobProgressEvent;
  'sync:status': SyncStatusEvent;
  notification: NotificationEvent;
  'reminder:open': ReminderOpen;
  'send:result': SendResult;
  'account:auth_required': unknown;
  'account:oauth_completed': unknown;
  /** Shell event addressed to the accounts window: an account id. */
  'quillpost:select-account': LocalId;
}

export type EventName = keyof EventPayloads;
