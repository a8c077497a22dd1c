// Generated from the command bridge's type registry by scripts/gen-bindings. Do not edit: change the
// C++ records or the command table and run the script again; the unit tests fail while this file is stale.
//
// Records use their JSON member names; row identifiers are strings of decimal digits; date-times are
// RFC 3339 texts in UTC; an absent optional value is null.

/** An RFC 3339 date-time in UTC, e.g. "2026-03-01T09:30:00Z". */
export type DateTime = string;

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

export type AccountKind = 'Corvane' | 'ExchangeEws' | 'MicrosoftGraph' | 'Imap' | 'CalDav' | 'Pop3' | 'Gmail' | 'Local';

/**
 * Device-local account grouping; no account data is copied.
 */
export interface AccountProfile {
  id: LocalId;
  name: string;
  icon: string;
  colour: string;
  account_ids: LocalId[];
}

export interface AccountProfileInput {
  id: LocalId | null;
  name: string;
  icon: string;
  colour: string;
  account_ids: LocalId[];
}

/**
 * Atomic grouping intent for a newly connected account.
 */
export interface AccountProfileSelection {
  profile_ids: LocalId[];
  new_profile: NewAccountProfile | null;
}

export interface AccountProfileState {
  profiles: AccountProfile[];
  active_profile_id: LocalId | null;
  icons: string[];
  colours: string[];
}

export interface AccountSettings {
  kind: AccountKind;
  email: string;
  display_name: string;
  colour: string;
  sync_window: SyncWindow;
  endpoints: { [key: string]: string };
}

/**
 * Local message content totals, not server quota or physical disk allocation.
 */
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

export type AccountStatus = 'Connected' | 'Offline' | 'AuthRequired' | { Error: string };

export interface Address {
  name: string | null;
  email: string;
}

export interface AddressBook {
  id: LocalId;
  account_id: LocalId;
  name: string;
  remote: RemoteRef;
  sync_token: string | null;
  is_default: boolean;
  can_write: boolean;
  kind: AddressBookKind;
}

export type AddressBookKind = 'Personal' | 'Directory';

export interface AiBenchmark {
  model_id: string;
  model_sha256: string;
  generated_tokens: number;
  tokens_per_second: number;
  measured_at: string;
}

export type AiChoice = 'undecided' | 'later' | 'never' | 'enabled';

export interface AiDownload {
  id: string;
  filename: string;
  bytes: number;
  total: number;
  verified_bytes: number;
  verified: boolean;
}

export interface AiHardware {
  tier: string;
  memory_bytes: number | null;
  cpu_cores: number;
  free_disk_bytes: number | null;
}

export type AiPhase = 'disabled' | 'downloading' | 'paused' | 'verifying' | 'benchmarking' | 'models_ready' | 'error';

export interface AiStatus {
  choice: AiChoice;
  phase: AiPhase;
  hardware: AiHardware;
  language_model_id: string;
  downloads: AiDownload[];
  error: string | null;
  runtime_available: boolean;
  benchmarks: AiBenchmark[];
}

export interface AssistantAccountSelectionInput {
  plan_id: string;
  request_id: string;
  index: number;
  account_id: LocalId;
}

export interface AssistantAction {
  kind: AssistantActionKind;
  send_requested: boolean;
  status: AssistantActionStatus;
  account_id: LocalId | null;
  account_choices: LocalId[];
  calendar_id: LocalId | null;
  calendar_choices: LocalId[];
  recipient: AssistantRecipientResolution | null;
  attendees: AssistantRecipientResolution[];
  to: Address[];
  cc: Address[];
  bcc: Address[];
  attachment_names: string[];
  subject: string;
  body: string;
  /**
   * Full plain-text content that the saved draft will contain.
   */
  preview_body: string;
  /**
   * False when a long quote or signature requires review in the composer.
   */
  preview_complete: boolean;
  title: string;
  location: string;
  meet: MeetLink | null;
  start: string | null;
  end: string | null;
  timezone: string;
  question: string;
  search_query: string;
  source_message_id: LocalId | null;
  source_revision: string | null;
}

export interface AssistantActionChoice {
  index: number;
  account_id: LocalId | null;
  calendar_id: LocalId | null;
  location: string | null;
  recipient_email: string | null;
  attendee_emails: string[];
  send_now: boolean | null;
}

export type AssistantActionKind = 'compose_mail' | 'reply_mail' | 'revise_draft' | 'create_event' | 'summarize_thread' | 'find_mail' | 'needs_clarification';

export interface AssistantActionOutcome {
  index: number;
  status: string;
  message: string;
  draft_id: LocalId | null;
  event_id: LocalId | null;
  search_ids: LocalId[];
}

export type AssistantActionStatus = 'ready' | 'needs_choice' | 'needs_review' | 'unsupported';

export interface AssistantExecuteInput {
  plan_id: string;
  request_id: string;
  choices: AssistantActionChoice[];
  approve_once: boolean;
  action_indices: number[] | null;
}

export interface AssistantMailEditInput {
  plan_id: string;
  request_id: string;
  index: number;
  subject: string;
  body: string;
}

export interface AssistantPlan {
  id: string;
  request_id: string;
  instruction: string;
  created_at: string;
  expires_at: string;
  rule_generation: number;
  actions: AssistantAction[];
}

export interface AssistantPlanInput {
  instruction: string;
  request_id: string;
  source_message_id: LocalId | null;
  account_hint: LocalId | null;
  calendar_hint: LocalId | null;
  timezone: string;
}

export interface AssistantReceipt {
  plan_id: string;
  request_id: string;
  outcomes: AssistantActionOutcome[];
}

export interface AssistantRecipientCandidate {
  name: string;
  email: string;
  source: AssistantRecipientSource;
  account_id: LocalId | null;
  contact_id: LocalId | null;
  score: number;
}

export interface AssistantRecipientResolution {
  term: string;
  candidates: AssistantRecipientCandidate[];
  auto_selected: number | null;
  used_directory: boolean;
}

export type AssistantRecipientSource = 'explicit_address' | 'contact' | 'recent_mail' | 'directory';

export interface AssistantRules {
  generation: number;
  auto_create_drafts: boolean;
  auto_create_events: boolean;
  auto_send_invitations: boolean;
  auto_send_mail: boolean;
  send_account_ids: LocalId[];
  /**
   * Exact mailbox addresses or domains prefixed by @. No wildcards.
   */
  send_allowlist: string[];
  daily_send_limit: number;
}

export interface AttachmentMeta {
  part_id: string;
  filename: string | null;
  mime_type: string;
  size: number;
  content_id: string | null;
  blob_ref: Fingerprint | null;
}

export interface Attendee {
  address: Address;
  kind: AttendeeKind;
  role: AttendeeRole;
  partstat: PartStat;
  rsvp: boolean;
}

export type AttendeeKind = 'Individual' | 'Room' | 'Resource';

export type AttendeeRole = 'Chair' | 'Required' | 'Optional' | 'NonParticipant';

export interface AuthRequired {
  account_id: LocalId;
}

export interface Calendar {
  id: LocalId;
  account_id: LocalId;
  name: string;
  colour: string;
  remote: RemoteRef;
  sync_token: string | null;
  is_default: boolean;
  can_write: boolean;
  is_shared: boolean;
  owner: string | null;
}

export interface CalendarView {
  calendar: Calendar;
  is_visible: boolean;
  display_colour: string;
}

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

export interface Category {
  id: LocalId;
  name: string;
  colour: string;
  shortcut: string | null;
  keyword_mappings: { [key: string]: string };
}

export interface ComposeImagePreview {
  content_id: string;
  data_url: string;
}

export interface ComposeInstructionInput {
  mode: string;
  instruction: string;
  kind: ComposeKind;
  source_id: LocalId | null;
  account_id: LocalId;
  subject: string;
  recipients: string[];
  existing_text: string;
  language: string;
  desired_length: number;
}

export interface ComposeInstructionResult {
  text: string;
  sources_used: number;
}

export type ComposeKind = 'New' | 'Reply' | 'ReplyAll' | 'Forward';

export interface ComposeOptions {
  priority: Importance;
  request_read_receipt: boolean;
  request_delivery_receipt: boolean;
  sender_mode: SenderMode;
  delegated_owner: string | null;
  delegated_identity: string | null;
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

export interface Contact {
  id: LocalId;
  addressbook_id: LocalId;
  remote: RemoteRef;
  uid: string;
  vcard_blob_ref: Fingerprint;
  display_name: string;
  given: string;
  family: string;
  org: string;
  title: string;
  emails: Labelled[];
  phones: Labelled[];
  addresses: Labelled[];
  photo_blob_ref: Fingerprint | null;
  notes: string;
  etag: string | null;
}

export interface ContactDraft {
  id: LocalId | null;
  addressbook_id: LocalId;
  expected_revision: Fingerprint | null;
  creation_token: string | null;
  display_name: string;
  given: string;
  family: string;
  org: string;
  title: string;
  notes: string;
  emails: Labelled[];
  phones: Labelled[];
  addresses: Labelled[];
}

export interface ContentCacheStatus {
  cache_limit: number;
  cached_bytes: number;
  max_limit: number;
  over_limit: boolean;
}

export interface CoreError {
  code: string;
  message: string;
  retryable: boolean;
}

/**
 * Credentials are never made printable for debugging nor serialisable, so that they cannot be logged or stored by accident.
 */
export type Credentials = 'None' | { Password: { username: string; password: string; } } | { Bearer: { access_token: string; } };

export interface CursorMessagePage {
  rows: MessageRow[];
  next_cursor: string | null;
}

export interface DateRange {
  from: string;
  to: string;
}

export interface DirectoryEntry {
  display_name: string;
  emails: string[];
  phones: string[];
  org: string | null;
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

export interface DraftAttachment {
  source_id: LocalId;
  fingerprint: Fingerprint;
  part_id: string;
  filename: string | null;
  mime_type: string;
  size: number;
  content_id: string | null;
}

export interface DriveLinkStatus {
  url: string;
  linked_as: string | null;
  linking: boolean;
  error: string | null;
}

export interface DriveNode {
  id: string;
  space_id: string;
  parent_id: string | null;
  name: string;
  kind: string;
  size_bytes: number;
}

export interface DriveRecentFolder {
  folder_id: string;
  space_id: string;
  space_name: string;
  path: string[];
}

export interface DriveSpace {
  id: string;
  name: string;
  kind: string;
  permission: string;
  root_node_id: string;
}

export interface Event {
  id: LocalId;
  calendar_id: LocalId;
  remote: RemoteRef;
  uid: string;
  ical_blob_ref: Fingerprint;
  title: string;
  description: string;
  location: string;
  start: string;
  end: string;
  all_day: boolean;
  tz: string | null;
  recurrence: Recurrence | null;
  recurrence_id: string | null;
  master_id: LocalId | null;
  organizer: Address | null;
  attendees: Attendee[];
  my_partstat: PartStat | null;
  reminders: Reminder[];
  status: EventStatus;
  transparency: Transparency;
  meet: MeetLink | null;
  attachments: AttachmentMeta[];
  etag: string | null;
  os_index_state: OsIndexState | null;
  os_index_at: string | null;
}

export interface EventDetail {
  event: Event;
  revision: Fingerprint;
}

/**
 * Client-editable content only. Core resolves ownership and canonical storage.
 */
export interface EventDraft {
  id: LocalId | null;
  calendar_id: LocalId;
  expected_revision: Fingerprint | null;
  creation_token: string | null;
  uid: string | null;
  title: string;
  description: string;
  location: string;
  start: string;
  end: string;
  all_day: boolean;
  tz: string | null;
  recurrence: Recurrence | null;
  recurrence_id: string | null;
  organizer: Address | null;
  attendees: Attendee[];
  reminders: Reminder[];
  status: EventStatus;
  transparency: Transparency;
  meet: MeetLink | null;
  attachments: AttachmentMeta[];
}

export interface EventInstance {
  event: Event;
  start: string;
  end: string;
  /**
   * Original iCalendar recurrence identity, not the possibly moved start.
   */
  recurrence_id: string | null;
}

export type EventStatus = 'Tentative' | 'Confirmed' | 'Cancelled';

export interface FailedPart {
  part_id: string;
  message: string;
}

export type Fingerprint = number[];

export interface Flags {
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  forwarded: boolean;
  draft: boolean;
  deleted: boolean;
  junk: boolean;
}

export interface FlagsPatch {
  seen: boolean | null;
  flagged: boolean | null;
  answered: boolean | null;
  forwarded: boolean | null;
  draft: boolean | null;
  deleted: boolean | null;
  junk: boolean | null;
}

export interface Folder {
  id: LocalId;
  account_id: LocalId;
  parent_id: LocalId | null;
  name: string;
  full_path: string;
  role: FolderRole | null;
  shared_role: FolderRole | null;
  owner: string | null;
  is_shared: boolean;
  can_write: boolean;
  can_mark_seen: boolean;
  can_mark_keywords: boolean;
  can_add_items: boolean;
  can_submit: boolean;
  can_remove_items: boolean;
  can_create_child: boolean;
  can_rename: boolean;
  can_delete: boolean;
  remote: RemoteRef;
  sync_token: string | null;
  counts: FolderCounts;
  is_subscribed: boolean;
  is_virtual: boolean;
}

export interface FolderCounts {
  total: number;
  unread: number;
}

export interface FolderNode {
  folder: Folder;
  children: FolderNode[];
}

export type FolderRole = 'inbox' | 'drafts' | 'sent' | 'junk' | 'trash' | 'archive' | 'outbox' | 'all' | 'flagged' | 'important';

export interface FollowUp {
  due: string;
  done: boolean;
}

export interface FreeBusy {
  attendee: string;
  busy: DateRange[];
}

export interface GoogleAvailability {
  available: boolean;
  detail: string | null;
}

export interface Identity {
  name: string;
  email: string;
  signature_html: string | null;
  signature_text: string | null;
  reply_to: string | null;
  is_default: boolean;
}

export type ImageLoadMode = 'once' | 'automatic';

export interface ImageSummary {
  total: number;
  cached: number;
}

export type Importance = 'Low' | 'Normal' | 'High';

export interface InvitationAcceptance {
  /**
   * True when this action imported an event that was not in the calendar.
   */
  added: boolean;
  /**
   * True only after the provider accepted the RSVP or the event was already accepted.
   */
  accepted: boolean;
}

export interface InvitationConflict {
  title: string;
  start: string;
  end: string;
  calendar: string;
}

export type ItemKind = 'Message' | 'Event' | 'Contact';

export interface Job {
  id: LocalId;
  kind: JobKind;
  source: Scope;
  target: Scope;
  options: JsonValue;
  state: JobState;
  created_at: string;
  updated_at: string;
  progress: JobProgress;
  error: string | null;
}

export interface JobDetail {
  job: Job;
  items_failed: JobItem[];
  items_skipped: JobItem[];
}

export interface JobItem {
  job_id: LocalId;
  seq: number;
  kind: ItemKind;
  local_id: LocalId;
  fingerprint: Fingerprint | null;
  state: JobItemState;
  target_remote_id: string | null;
  attempts: number;
  last_error: string | null;
}

export type JobItemState = 'Pending' | 'Staged' | 'Imported' | 'Verified' | 'SourceDeleted' | 'Done' | { Failed: string } | { Skipped: string };

export type JobKind = 'CopyMessages' | 'MoveMessages' | 'CopyFolder' | 'MoveFolder' | 'CopyEvents' | 'MoveEvents' | 'CopyContacts' | 'MoveContacts' | 'Migrate' | 'ImportFile' | 'ExportFile' | 'SaveDrive';

export interface JobProgress {
  total: number;
  done: number;
  failed: number;
  skipped: number;
}

export interface JobProgressEvent {
  job_id: LocalId;
  state: JobState;
  progress: JobProgress;
}

export type JobState = 'queued' | 'running' | 'paused' | 'failed' | 'done' | 'cancelled';

/**
 * Named, recursive description of a plain JSON value; the inline generic JSON description recurses.
 * Payloads already kept in the store remain generic JSON values with unchanged serialisation.
 */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface Labelled {
  label: string;
  value: string;
}

/**
 * SQLite row ID, represented as a decimal string across IPC.
 */
export type LocalId = string;

export interface LocalOp {
  id: LocalId;
  account_id: LocalId;
  kind: LocalOpKind;
  payload: JsonValue;
  state: LocalOpState;
  attempts: number;
  created_at: string;
}

export type LocalOpKind = 'SetFlags' | 'SetKeywords' | 'Move' | 'Copy' | 'Delete' | 'CreateDraft' | 'UpdateDraft' | 'Send' | 'CreateFolder' | 'RenameFolder' | 'DeleteFolder' | 'EmptyTrash' | 'UpsertEvent' | 'DeleteEvent' | 'UpsertContact' | 'DeleteContact' | 'UpsertTask' | 'DeleteTask' | 'SetOof';

export type LocalOpState = 'Pending' | 'InFlight' | 'Done' | 'Failed';

export interface MailDownloadPolicy {
  download_on_open: boolean;
  window: SyncWindow;
}

export interface MailInvitation {
  title: string;
  start: string;
  end: string;
  organizer: Address;
  already_in_calendar: boolean;
  already_accepted: boolean;
  can_respond: boolean;
  /**
   * None means local availability could not be checked.
   */
  conflicts: InvitationConflict[] | null;
  conflict_count: number;
}

export interface MeetLink {
  provider: MeetProvider;
  url: string;
  room_id: string | null;
}

export type MeetProvider = 'Corvane' | 'Other';

export interface Message {
  id: LocalId;
  account_id: LocalId;
  folder_id: LocalId;
  remote: RemoteRef;
  fingerprint: Fingerprint;
  message_id: string | null;
  thread_id: LocalId;
  blob_ref: Fingerprint;
  size: number;
  received_at: string;
  sent_at: string | null;
  from: Address[];
  to: Address[];
  cc: Address[];
  bcc: Address[];
  reply_to: Address[];
  subject: string;
  snippet: string;
  flags: Flags;
  keywords: string[];
  categories: LocalId[];
  follow_up: FollowUp | null;
  importance: Importance;
  has_attachments: boolean;
  attachments: AttachmentMeta[];
  body_cached: boolean;
  os_index_state: OsIndexState | null;
  os_index_at: string | null;
}

export interface MessageDetail {
  headers: Message;
  body_html_sanitised: string | null;
  body_text: string;
  body_truncated: boolean;
  attachments: AttachmentMeta[];
  remote_content_blocked: boolean;
  image_summary: ImageSummary;
}

export interface MessageFilters {
  unread: boolean | null;
  flagged: boolean | null;
  attachments: boolean | null;
}

export interface MessagePage {
  rows: MessageRow[];
  total: number;
}

export interface MessageQuery {
  filters: MessageFilters | null;
  profile_id: LocalId | null;
  folder_id: LocalId | null;
  virtual: string | null;
  search: string | null;
  sort: string | null;
  group_by: string | null;
  conversation: boolean;
  offset: number;
  limit: number;
}

/**
 * The IPC MessageRow projection exists before raw MIME has been downloaded.
 * A row deliberately contains no fabricated fingerprint or blob reference.
 */
export interface MessageRow {
  id: LocalId;
  account_id: LocalId;
  folder_id: LocalId;
  remote: RemoteRef;
  message_id: string | null;
  thread_id: LocalId;
  size: number;
  received_at: string;
  sent_at: string | null;
  from: Address[];
  to: Address[];
  cc: Address[];
  subject: string;
  snippet: string;
  flags: Flags;
  keywords: string[];
  importance: Importance;
  has_attachments: boolean;
  body_cached: boolean;
}

export interface NewAccountProfile {
  request_id: string;
  name: string;
  icon: string;
  colour: string;
}

export interface Note {
  id: string;
  account_id: LocalId;
  title: string;
  body: string;
  labels: string[];
  source_message_id: LocalId | null;
  revision: number;
  sync_state: string;
  deleted_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface NoteDraft {
  id: string | null;
  creation_token: string | null;
  account_id: LocalId;
  expected_revision: number | null;
  title: string;
  body: string;
  labels: string[];
  source_message_id: LocalId | null;
}

export interface NoteVersion {
  revision: number;
  title: string;
  body: string;
  labels: string[];
  changed_at: string;
}

export interface Notification {
  kind: string;
  title: string;
  body: string;
  action: string | null;
}

export interface OAuthCompleted {
  account_id: LocalId;
  ok: boolean;
  error: string | null;
}

export interface OAuthState {
  provider: string;
  scopes: string[];
  expires_at: string | null;
}

export interface OofSettings {
  enabled: boolean;
  from: string | null;
  to: string | null;
  subject: string;
  text: string;
  html: string | null;
}

/**
 * Derived metadata only; NULL/None means the item has never been indexed.
 */
export type OsIndexState = 'none' | 'indexed' | 'stale';

export interface OsSearchStatus {
  indexed: number;
  pending: number;
  last_run: string | null;
}

export interface PartPath {
  path: string;
}

export type PartStat = 'NeedsAction' | 'Accepted' | 'Declined' | 'Tentative' | 'Delegated';

export interface ProbeResult {
  kind: AccountKind;
  settings: AccountSettings;
  suggested_username: string | null;
  needs: string[];
}

export interface Recurrence {
  rrule: string | null;
  rdates: string[];
  exdates: string[];
}

export interface RecurrenceOptions {
  frequency: string;
  interval: number;
  /**
   * ISO weekdays: Monday = 1, Sunday = 7.
   */
  weekdays: number[];
  count: number | null;
  /**
   * Inclusive calendar date in the event's time zone.
   */
  until_date: string | null;
  start: string;
  all_day: boolean;
  tz: string | null;
}

export interface Reminder {
  minutes_before: number;
  description: string | null;
}

export interface ReminderNotice {
  key: string;
  event_id: LocalId;
  calendar_id: LocalId;
  title: string;
  start: string;
  trigger: string;
  minutes_before: number;
  meeting_url: string | null;
}

export interface ReminderOpen {
  source_id: LocalId;
  when: string;
  task: boolean;
}

export interface RemoteRef {
  account_id: LocalId;
  remote_id: string;
  remote_rev: string | null;
}

export interface RewriteInput {
  selection: string;
  surrounding: string;
  language: string;
  preset: string;
}

export interface RewriteResult {
  text: string;
  changed: boolean;
}

export interface SavePartsResult {
  saved: SavedPart[];
  failed: FailedPart[];
}

export interface SavedPart {
  part_id: string;
  path: string;
}

export interface Scope {
  account_id: LocalId;
  folder_ids: LocalId[];
  calendar_ids: LocalId[];
  addressbook_ids: LocalId[];
  recursive: boolean;
}

export interface SendOptions {
  send_at: string | null;
}

export interface SendResult {
  draft_id: LocalId;
  ok: boolean;
  error: string | null;
}

export type SenderMode = 'Own' | 'OnBehalf' | 'SendAs';

export interface StoreChanged {
  scope: string;
  account_id: LocalId | null;
  folder_id: LocalId | null;
  ids: LocalId[] | null;
}

export interface SyncStatus {
  account_id: LocalId;
  state: string;
  detail: string | null;
  progress: number | null;
  transfer: TransferStatus | null;
  warnings: string[] | null;
}

export interface SyncStatusEvent {
  account_id: LocalId;
  state: string;
  detail: string | null;
  progress: number | null;
}

export type SyncWindow = { Days: number } | 'All';

export interface Task {
  id: LocalId;
  list_id: LocalId;
  uid: string;
  remote: RemoteRef;
  vtodo_blob_ref: Fingerprint;
  title: string;
  description: string;
  start: TaskDate | null;
  due: TaskDate | null;
  tz: string | null;
  status: TaskStatus;
  percent_complete: number;
  priority: number;
  completed_at: string | null;
}

export type TaskDate = { Date: string } | { Instant: string };

export interface TaskDetail {
  task: Task;
  revision: Fingerprint;
  sync_state: string;
}

export interface TaskDraft {
  id: LocalId | null;
  list_id: LocalId;
  expected_revision: Fingerprint | null;
  creation_token: string | null;
  title: string;
  description: string;
  start: TaskDate | null;
  due: TaskDate | null;
  tz: string | null;
  status: TaskStatus;
  percent_complete: number;
  priority: number;
}

export interface TaskList {
  id: LocalId;
  account_id: LocalId;
  remote: RemoteRef;
  name: string;
  colour: string;
  can_write: boolean;
  sync_token: string | null;
}

export interface TaskReminderNotice {
  key: string;
  task_id: LocalId;
  list_id: LocalId;
  title: string;
  due: string;
}

export type TaskStatus = 'NeedsAction' | 'InProgress' | 'Completed' | 'Cancelled';

export interface Thread {
  id: LocalId;
  account_id: LocalId;
  remote_thread_id: string | null;
  message_ids: LocalId[];
  newest_at: string;
  subject_norm: string;
}

export interface TransferStatus {
  received_bytes: number;
  bytes_per_second: number;
}

export type Transparency = 'Free' | 'Busy';

export interface UnifiedFolderCounts {
  inbox: number;
  drafts: number;
  sent: number;
  trash: number;
}

export interface WholeBodyPart {
  part: number;
  count: number;
  html: string | null;
  text: string | null;
  remote_content_blocked: boolean;
  image_summary: ImageSummary;
}

// --- Commands ---------------------------------------------------------------------------------

/** Arguments (lower camel case keys) and success value of every command. A failing command rejects with
 * the error record {code, message, retryable}, or with a text when the call itself was malformed. */
export interface Commands {
  'accounts.list': { args: {}; result: Account[] };
  'accounts.statistics': { args: { id: LocalId; }; result: AccountStatistics };
  'accounts.add': { args: { settings: AccountSettings; credentials: Credentials; profileSelection?: AccountProfileSelection | null; }; result: Account };
  'accounts.setup': { args: { settings?: AccountSettings | null; credentials: Credentials; attemptId: string; accountId?: LocalId | null; profileSelection?: AccountProfileSelection | null; }; result: Account };
  'accounts.cancel_setup': { args: { attemptId: string; }; result: boolean };
  'accounts.remove': { args: { id: LocalId; }; result: null };
  'accounts.cancel_transfers_and_remove': { args: { id: LocalId; }; result: null };
  'accounts.probe': { args: { email: string; }; result: ProbeResult };
  'accounts.probe_workspace': { args: { email: string; }; result: ProbeResult };
  'accounts.icloud_settings': { args: { email: string; }; result: ProbeResult };
  'accounts.probe_exchange': { args: { email: string; ewsUrl: string; }; result: ProbeResult };
  'accounts.update': { args: { id: LocalId; patch: JsonValue; }; result: Account };
  'accounts.set_signature': { args: { account: LocalId; identityEmail: string; signatureText: string; }; result: Account };
  'accounts.oauth_start': { args: { kind: AccountKind; email: string; }; result: JsonValue };
  'accounts.microsoft_availability': { args: {}; result: GoogleAvailability };
  'accounts.microsoft_sign_in': { args: { id?: LocalId | null; loginHint?: string | null; }; result: Account };
  'accounts.google_availability': { args: {}; result: GoogleAvailability };
  'accounts.google_sign_in': { args: { id?: LocalId | null; displayName: string; colour: string; syncWindow: SyncWindow; loginHint?: string | null; profileSelection?: AccountProfileSelection | null; }; result: Account };
  'accounts.google_authorize_deletion': { args: { id: LocalId; }; result: null };
  'accounts.reconnect': { args: { id: LocalId; }; result: null };
  'agents_status': { args: {}; result: JsonValue };
  'agents_connection': { args: { id: string; }; result: JsonValue };
  'agents_rotate_token': { args: { id: string; }; result: JsonValue };
  'agents_create_grant': { args: { input: JsonValue; }; result: JsonValue };
  'agents_update_grant': { args: { id: string; input: JsonValue; }; result: JsonValue };
  'agents_revoke_grant': { args: { id: string; }; result: JsonValue };
  'agents_repair_journal': { args: {}; result: JsonValue };
  'agents_review_approval': { args: { id: string; approve: boolean; }; result: JsonValue };
  'ai.status': { args: {}; result: AiStatus };
  'ai.activate': { args: { acceptEmbeddingTerms: boolean; }; result: AiStatus };
  'ai.choice': { args: { choice: AiChoice; }; result: AiStatus };
  'ai.reminder_claim': { args: {}; result: boolean };
  'ai.download_pause': { args: {}; result: AiStatus };
  'ai.download_resume': { args: {}; result: AiStatus };
  'ai.download_cancel': { args: {}; result: AiStatus };
  'ai.deactivate': { args: { removeModels: boolean; }; result: AiStatus };
  'ai.rewrite_selection': { args: { input: RewriteInput; }; result: RewriteResult };
  'ai.compose_instruction': { args: { input: ComposeInstructionInput; }; result: ComposeInstructionResult };
  'ai.assistant_plan': { args: { input: AssistantPlanInput; }; result: AssistantPlan };
  'ai.assistant_select_account': { args: { input: AssistantAccountSelectionInput; }; result: AssistantPlan };
  'ai.assistant_update_content': { args: { input: AssistantMailEditInput; }; result: AssistantPlan };
  'ai.assistant_execute': { args: { input: AssistantExecuteInput; }; result: AssistantReceipt };
  'ai.assistant_rules': { args: {}; result: AssistantRules };
  'ai.assistant_update_rules': { args: { rules: AssistantRules; }; result: AssistantRules };
  'app.open_external': { args: { url: string; }; result: null };
  'app.reveal_log': { args: {}; result: null };
  'ossearch.rebuild': { args: { accountId?: LocalId | null; }; result: null };
  'ossearch.status': { args: {}; result: OsSearchStatus };
  'categories.list': { args: {}; result: Category[] };
  'categories.save': { args: { category: Category; }; result: null };
  'categories.delete': { args: { id: LocalId; }; result: null };
  'compose.new': { args: { kind: ComposeKind; sourceId?: LocalId | null; accountId?: LocalId | null; }; result: Draft };
  'compose.accounts': { args: {}; result: Account[] };
  'compose.thread_history': { args: { sourceId: LocalId; }; result: MessageRow[] };
  'compose.save': { args: { draft: Draft; }; result: Draft };
  'compose.discard': { args: { draftId: LocalId; expectedRevision: number; }; result: null };
  'compose.send': { args: { draftId: LocalId; options: SendOptions; }; result: null };
  'compose.attach': { args: { draftId: LocalId; paths: string[]; }; result: Draft };
  'compose.attach_inline': { args: { draftId: LocalId; path: string; }; result: Draft };
  'compose.images': { args: { draftId: LocalId; }; result: ComposeImagePreview[] };
  'compose.autocomplete': { args: { prefix: string; }; result: Address[] };
  'settings.get': { args: {}; result: JsonValue };
  'settings.set': { args: { patch: JsonValue; }; result: null };
  'configuration.status': { args: {}; result: ConfigurationStatus };
  'configuration.configure': { args: { enabled: boolean; directory?: string | null; }; result: ConfigurationStatus };
  'configuration.sync_now': { args: {}; result: null };
  'addressbooks.list': { args: {}; result: AddressBook[] };
  'contacts.list': { args: { abIds?: LocalId[] | null; query?: string | null; offset: number; limit: number; }; result: Contact[] };
  'contacts.get': { args: { id: LocalId; }; result: Contact };
  'contacts.upsert': { args: { contact: ContactDraft; }; result: Contact };
  'contacts.delete': { args: { id: LocalId; expectedRevision: Fingerprint; }; result: null };
  'contacts.directory_search': { args: { accountId: LocalId; q: string; }; result: DirectoryEntry[] };
  'contacts.move': { args: { ids: LocalId[]; targetAbId: LocalId; }; result: Job };
  'contacts.copy': { args: { ids: LocalId[]; targetAbId: LocalId; }; result: Job };
  'drive.status': { args: { account: LocalId; }; result: DriveLinkStatus };
  'drive.start_link': { args: { account: LocalId; }; result: DriveLinkStatus };
  'drive.unlink': { args: { account: LocalId; }; result: DriveLinkStatus };
  'drive.set_url': { args: { account: LocalId; url: string; }; result: DriveLinkStatus };
  'drive.recent_folders': { args: { account: LocalId; }; result: DriveRecentFolder[] };
  'drive.spaces': { args: { account: LocalId; }; result: DriveSpace[] };
  'drive.children': { args: { account: LocalId; folder: string; pageToken?: string | null; }; result: [DriveNode[], string | null] };
  'drive.search': { args: { account: LocalId; query: string; }; result: DriveNode[] };
  'drive.save_messages': { args: { account: LocalId; ids: LocalId[]; folder: string; }; result: Job };
  'drive.attach_copy': { args: { account: LocalId; node: DriveNode; draft: LocalId; }; result: Draft };
  'drive.create_link': { args: { account: LocalId; node: string; days: number; }; result: string };
  'drive.open_item': { args: { account: LocalId; node: string; }; result: null };
  'calendars.list': { args: {}; result: CalendarView[] };
  'calendars.palette': { args: {}; result: string[] };
  'calendars.set_colour': { args: { id: LocalId; colour: string; }; result: null };
  'calendars.set_visible': { args: { id: LocalId; visible: boolean; }; result: null };
  'events.range': { args: { from: string; to: string; calendarIds?: LocalId[] | null; }; result: EventInstance[] };
  'events.get': { args: { id: LocalId; }; result: EventDetail };
  'events.upsert': { args: { event: EventDraft; sendInvites: boolean; }; result: EventDetail };
  'events.delete': { args: { id: LocalId; expectedRevision: Fingerprint; recurrenceId?: string | null; notify: boolean; }; result: null };
  'events.respond': { args: { id: LocalId; partstat: PartStat; comment?: string | null; }; result: null };
  'events.freebusy': { args: { attendees: Address[]; from: string; to: string; }; result: FreeBusy[] };
  'events.add_meet': { args: { id: LocalId; }; result: MeetLink };
  'events.new_meet_link': { args: {}; result: MeetLink };
  'events.recurrence_from_options': { args: { options: RecurrenceOptions; }; result: Recurrence };
  'events.reminders_due': { args: {}; result: ReminderNotice[] };
  'events.reminder_snooze': { args: { key: string; minutes: number; }; result: null };
  'events.reminder_dismiss': { args: { key: string; }; result: null };
  'events.move': { args: { ids: LocalId[]; targetCalendarId: LocalId; }; result: Job };
  'events.copy': { args: { ids: LocalId[]; targetCalendarId: LocalId; }; result: Job };
  'folders.tree': { args: { accountId?: LocalId | null; }; result: FolderNode[] };
  'folders.set_shared_sync': { args: { id: LocalId; enabled: boolean; }; result: null };
  'folders.create': { args: { accountId: LocalId; parentId?: LocalId | null; name: string; }; result: Folder };
  'folders.rename': { args: { id: LocalId; name: string; }; result: null };
  'folders.mark_all_read': { args: { id: LocalId; }; result: number };
  'folders.empty': { args: { id: LocalId; permanent: boolean; }; result: number };
  'folders.delete': { args: { id: LocalId; permanent?: boolean | null; }; result: null };
  'folders.move_to_account': { args: { folderId: LocalId; targetAccountId: LocalId; targetParentId?: LocalId | null; }; result: Job };
  'folders.copy_to_account': { args: { folderId: LocalId; targetAccountId: LocalId; targetParentId?: LocalId | null; }; result: Job };
  'jobs.list': { args: {}; result: Job[] };
  'jobs.get': { args: { id: LocalId; }; result: JobDetail };
  'jobs.pause': { args: { id: LocalId; }; result: null };
  'jobs.resume': { args: { id: LocalId; }; result: null };
  'jobs.cancel': { args: { id: LocalId; }; result: null };
  'jobs.retry_failed': { args: { id: LocalId; }; result: null };
  'messages.unread_count': { args: { profileId?: LocalId | null; }; result: number };
  'messages.folder_counts': { args: { profileId?: LocalId | null; }; result: UnifiedFolderCounts };
  'storage.status': { args: {}; result: ContentCacheStatus };
  'storage.set_cache_limit': { args: { bytes: number; }; result: ContentCacheStatus };
  'messages.list': { args: { query: MessageQuery; }; result: MessagePage };
  'messages.download': { args: { id: LocalId; }; result: null };
  'mail.download_policy': { args: { account: LocalId; }; result: MailDownloadPolicy };
  'mail.set_download_policy': { args: { account: LocalId; policy: MailDownloadPolicy; }; result: MailDownloadPolicy };
  'messages.page': { args: { query: MessageQuery; cursor?: string | null; }; result: CursorMessagePage };
  'messages.count': { args: { query: MessageQuery; }; result: number };
  'messages.get': { args: { id: LocalId; }; result: MessageDetail };
  'messages.get_whole': { args: { id: LocalId; }; result: MessageDetail };
  'messages.get_whole_part': { args: { id: LocalId; part: number; }; result: WholeBodyPart };
  'messages.leave_whole': { args: { id: LocalId; }; result: null };
  'messages.invitation': { args: { id: LocalId; }; result: MailInvitation | null };
  'messages.accept_invitation': { args: { id: LocalId; }; result: InvitationAcceptance };
  'messages.load_images': { args: { id: LocalId; mode: ImageLoadMode; }; result: MessageDetail };
  'messages.search': { args: { query: string; scope?: LocalId | null; }; result: MessagePage };
  'messages.set_flags': { args: { ids: LocalId[]; patch: FlagsPatch; }; result: null };
  'messages.mark_not_junk': { args: { ids: LocalId[]; }; result: null };
  'messages.delete': { args: { ids: LocalId[]; permanent: boolean; }; result: null };
  'messages.import_files': { args: { paths: string[]; folderId: LocalId; }; result: Job };
  'messages.export_eml': { args: { ids: LocalId[]; dir: string; }; result: Job };
  'messages.part': { args: { id: LocalId; partId: string; }; result: PartPath };
  'messages.open_part': { args: { id: LocalId; partId: string; }; result: null };
  'messages.save_parts': { args: { id: LocalId; partIds: string[]; dir: string; }; result: SavePartsResult };
  'messages.set_categories': { args: { ids: LocalId[]; add: LocalId[]; remove: LocalId[]; }; result: null };
  'messages.set_followup': { args: { ids: LocalId[]; due?: string | null; done?: boolean | null; }; result: null };
  'messages.move': { args: { ids: LocalId[]; targetFolderId: LocalId; }; result: Job | null };
  'messages.copy': { args: { ids: LocalId[]; targetFolderId: LocalId; }; result: Job };
  'notes.list': { args: { accountId?: LocalId | null; }; result: Note[] };
  'notes.get': { args: { id: string; }; result: Note };
  'notes.versions': { args: { id: string; }; result: NoteVersion[] };
  'notes.upsert': { args: { draft: NoteDraft; }; result: Note };
  'notes.delete': { args: { id: string; expectedRevision: number; }; result: null };
  'oof.get': { args: { accountId: LocalId; }; result: OofSettings };
  'oof.set': { args: { accountId: LocalId; settings: OofSettings; }; result: null };
  'profiles.get': { args: {}; result: AccountProfileState };
  'profiles.reorder': { args: { ids: LocalId[]; }; result: AccountProfileState };
  'profiles.save': { args: { input: AccountProfileInput; }; result: AccountProfileState };
  'profiles.select': { args: { id?: LocalId | null; }; result: AccountProfileState };
  'profiles.delete': { args: { id: LocalId; }; result: AccountProfileState };
  'rules.list': { args: { accountId: LocalId; }; result: JsonValue[] };
  'rules.save': { args: { rule: JsonValue; }; result: null };
  'rules.delete': { args: { id: LocalId; }; result: null };
  'rules.run_now': { args: { ruleId: LocalId; folderId: LocalId; }; result: null };
  'quicksteps.list': { args: {}; result: JsonValue[] };
  'quicksteps.save': { args: { qs: JsonValue; }; result: null };
  'quicksteps.run': { args: { qsId: LocalId; messageIds: LocalId[]; }; result: null };
  'sync.now': { args: { accountId?: LocalId | null; }; result: null };
  'sync.status': { args: {}; result: SyncStatus[] };
  'tasklists.list': { args: {}; result: TaskList[] };
  'tasks.list': { args: { listIds?: LocalId[] | null; status?: TaskStatus | null; query?: string | null; offset: number; limit: number; }; result: TaskDetail[] };
  'tasks.get': { args: { id: LocalId; }; result: TaskDetail };
  'tasks.reminders_due': { args: {}; result: TaskReminderNotice[] };
  'tasks.reminder_snooze': { args: { key: string; minutes: number; }; result: null };
  'tasks.reminder_dismiss': { args: { key: string; }; result: null };
  'tasks.upsert': { args: { draft: TaskDraft; }; result: TaskDetail };
  'tasks.delete': { args: { id: LocalId; expectedRevision: Fingerprint; }; result: null };
}

export type CommandName = keyof Commands;

/** Sends one command and resolves with its success value. */
export type Invoke = <C extends CommandName>(command: C, args: Commands[C]['args']) => Promise<Commands[C]['result']>;

/** One typed wrapper per command. */
export function commands(invoke: Invoke) {
  return {
    accountsList: () => invoke('accounts.list', {}),
    accountsStatistics: (args: Commands['accounts.statistics']['args']) => invoke('accounts.statistics', args),
    accountsAdd: (args: Commands['accounts.add']['args']) => invoke('accounts.add', args),
    accountsSetup: (args: Commands['accounts.setup']['args']) => invoke('accounts.setup', args),
    accountsCancelSetup: (args: Commands['accounts.cancel_setup']['args']) => invoke('accounts.cancel_setup', args),
    accountsRemove: (args: Commands['accounts.remove']['args']) => invoke('accounts.remove', args),
    accountsCancelTransfersAndRemove: (args: Commands['accounts.cancel_transfers_and_remove']['args']) => invoke('accounts.cancel_transfers_and_remove', args),
    accountsProbe: (args: Commands['accounts.probe']['args']) => invoke('accounts.probe', args),
    accountsProbeWorkspace: (args: Commands['accounts.probe_workspace']['args']) => invoke('accounts.probe_workspace', args),
    accountsIcloudSettings: (args: Commands['accounts.icloud_settings']['args']) => invoke('accounts.icloud_settings', args),
    accountsProbeExchange: (args: Commands['accounts.probe_exchange']['args']) => invoke('accounts.probe_exchange', args),
    accountsUpdate: (args: Commands['accounts.update']['args']) => invoke('accounts.update', args),
    accountsSetSignature: (args: Commands['accounts.set_signature']['args']) => invoke('accounts.set_signature', args),
    accountsOauthStart: (args: Commands['accounts.oauth_start']['args']) => invoke('accounts.oauth_start', args),
    accountsMicrosoftAvailability: () => invoke('accounts.microsoft_availability', {}),
    accountsMicrosoftSignIn: (args: Commands['accounts.microsoft_sign_in']['args']) => invoke('accounts.microsoft_sign_in', args),
    accountsGoogleAvailability: () => invoke('accounts.google_availability', {}),
    accountsGoogleSignIn: (args: Commands['accounts.google_sign_in']['args']) => invoke('accounts.google_sign_in', args),
    accountsGoogleAuthorizeDeletion: (args: Commands['accounts.google_authorize_deletion']['args']) => invoke('accounts.google_authorize_deletion', args),
    accountsReconnect: (args: Commands['accounts.reconnect']['args']) => invoke('accounts.reconnect', args),
    agentsStatus: () => invoke('agents_status', {}),
    agentsConnection: (args: Commands['agents_connection']['args']) => invoke('agents_connection', args),
    agentsRotateToken: (args: Commands['agents_rotate_token']['args']) => invoke('agents_rotate_token', args),
    agentsCreateGrant: (args: Commands['agents_create_grant']['args']) => invoke('agents_create_grant', args),
    agentsUpdateGrant: (args: Commands['agents_update_grant']['args']) => invoke('agents_update_grant', args),
    agentsRevokeGrant: (args: Commands['agents_revoke_grant']['args']) => invoke('agents_revoke_grant', args),
    agentsRepairJournal: () => invoke('agents_repair_journal', {}),
    agentsReviewApproval: (args: Commands['agents_review_approval']['args']) => invoke('agents_review_approval', args),
    aiStatus: () => invoke('ai.status', {}),
    aiActivate: (args: Commands['ai.activate']['args']) => invoke('ai.activate', args),
    aiChoice: (args: Commands['ai.choice']['args']) => invoke('ai.choice', args),
    aiReminderClaim: () => invoke('ai.reminder_claim', {}),
    aiDownloadPause: () => invoke('ai.download_pause', {}),
    aiDownloadResume: () => invoke('ai.download_resume', {}),
    aiDownloadCancel: () => invoke('ai.download_cancel', {}),
    aiDeactivate: (args: Commands['ai.deactivate']['args']) => invoke('ai.deactivate', args),
    aiRewriteSelection: (args: Commands['ai.rewrite_selection']['args']) => invoke('ai.rewrite_selection', args),
    aiComposeInstruction: (args: Commands['ai.compose_instruction']['args']) => invoke('ai.compose_instruction', args),
    aiAssistantPlan: (args: Commands['ai.assistant_plan']['args']) => invoke('ai.assistant_plan', args),
    aiAssistantSelectAccount: (args: Commands['ai.assistant_select_account']['args']) => invoke('ai.assistant_select_account', args),
    aiAssistantUpdateContent: (args: Commands['ai.assistant_update_content']['args']) => invoke('ai.assistant_update_content', args),
    aiAssistantExecute: (args: Commands['ai.assistant_execute']['args']) => invoke('ai.assistant_execute', args),
    aiAssistantRules: () => invoke('ai.assistant_rules', {}),
    aiAssistantUpdateRules: (args: Commands['ai.assistant_update_rules']['args']) => invoke('ai.assistant_update_rules', args),
    appOpenExternal: (args: Commands['app.open_external']['args']) => invoke('app.open_external', args),
    appRevealLog: () => invoke('app.reveal_log', {}),
    ossearchRebuild: (args: Commands['ossearch.rebuild']['args']) => invoke('ossearch.rebuild', args),
    ossearchStatus: () => invoke('ossearch.status', {}),
    categoriesList: () => invoke('categories.list', {}),
    categoriesSave: (args: Commands['categories.save']['args']) => invoke('categories.save', args),
    categoriesDelete: (args: Commands['categories.delete']['args']) => invoke('categories.delete', args),
    composeNew: (args: Commands['compose.new']['args']) => invoke('compose.new', args),
    composeAccounts: () => invoke('compose.accounts', {}),
    composeThreadHistory: (args: Commands['compose.thread_history']['args']) => invoke('compose.thread_history', args),
    composeSave: (args: Commands['compose.save']['args']) => invoke('compose.save', args),
    composeDiscard: (args: Commands['compose.discard']['args']) => invoke('compose.discard', args),
    composeSend: (args: Commands['compose.send']['args']) => invoke('compose.send', args),
    composeAttach: (args: Commands['compose.attach']['args']) => invoke('compose.attach', args),
    composeAttachInline: (args: Commands['compose.attach_inline']['args']) => invoke('compose.attach_inline', args),
    composeImages: (args: Commands['compose.images']['args']) => invoke('compose.images', args),
    composeAutocomplete: (args: Commands['compose.autocomplete']['args']) => invoke('compose.autocomplete', args),
    settingsGet: () => invoke('settings.get', {}),
    settingsSet: (args: Commands['settings.set']['args']) => invoke('settings.set', args),
    configurationStatus: () => invoke('configuration.status', {}),
    configurationConfigure: (args: Commands['configuration.configure']['args']) => invoke('configuration.configure', args),
    configurationSyncNow: () => invoke('configuration.sync_now', {}),
    addressbooksList: () => invoke('addressbooks.list', {}),
    contactsList: (args: Commands['contacts.list']['args']) => invoke('contacts.list', args),
    contactsGet: (args: Commands['contacts.get']['args']) => invoke('contacts.get', args),
    contactsUpsert: (args: Commands['contacts.upsert']['args']) => invoke('contacts.upsert', args),
    contactsDelete: (args: Commands['contacts.delete']['args']) => invoke('contacts.delete', args),
    contactsDirectorySearch: (args: Commands['contacts.directory_search']['args']) => invoke('contacts.directory_search', args),
    contactsMove: (args: Commands['contacts.move']['args']) => invoke('contacts.move', args),
    contactsCopy: (args: Commands['contacts.copy']['args']) => invoke('contacts.copy', args),
    driveStatus: (args: Commands['drive.status']['args']) => invoke('drive.status', args),
    driveStartLink: (args: Commands['drive.start_link']['args']) => invoke('drive.start_link', args),
    driveUnlink: (args: Commands['drive.unlink']['args']) => invoke('drive.unlink', args),
    driveSetUrl: (args: Commands['drive.set_url']['args']) => invoke('drive.set_url', args),
    driveRecentFolders: (args: Commands['drive.recent_folders']['args']) => invoke('drive.recent_folders', args),
    driveSpaces: (args: Commands['drive.spaces']['args']) => invoke('drive.spaces', args),
    driveChildren: (args: Commands['drive.children']['args']) => invoke('drive.children', args),
    driveSearch: (args: Commands['drive.search']['args']) => invoke('drive.search', args),
    driveSaveMessages: (args: Commands['drive.save_messages']['args']) => invoke('drive.save_messages', args),
    driveAttachCopy: (args: Commands['drive.attach_copy']['args']) => invoke('drive.attach_copy', args),
    driveCreateLink: (args: Commands['drive.create_link']['args']) => invoke('drive.create_link', args),
    driveOpenItem: (args: Commands['drive.open_item']['args']) => invoke('drive.open_item', args),
    calendarsList: () => invoke('calendars.list', {}),
    calendarsPalette: () => invoke('calendars.palette', {}),
    calendarsSetColour: (args: Commands['calendars.set_colour']['args']) => invoke('calendars.set_colour', args),
    calendarsSetVisible: (args: Commands['calendars.set_visible']['args']) => invoke('calendars.set_visible', args),
    eventsRange: (args: Commands['events.range']['args']) => invoke('events.range', args),
    eventsGet: (args: Commands['events.get']['args']) => invoke('events.get', args),
    eventsUpsert: (args: Commands['events.upsert']['args']) => invoke('events.upsert', args),
    eventsDelete: (args: Commands['events.delete']['args']) => invoke('events.delete', args),
    eventsRespond: (args: Commands['events.respond']['args']) => invoke('events.respond', args),
    eventsFreebusy: (args: Commands['events.freebusy']['args']) => invoke('events.freebusy', args),
    eventsAddMeet: (args: Commands['events.add_meet']['args']) => invoke('events.add_meet', args),
    eventsNewMeetLink: () => invoke('events.new_meet_link', {}),
    eventsRecurrenceFromOptions: (args: Commands['events.recurrence_from_options']['args']) => invoke('events.recurrence_from_options', args),
    eventsRemindersDue: () => invoke('events.reminders_due', {}),
    eventsReminderSnooze: (args: Commands['events.reminder_snooze']['args']) => invoke('events.reminder_snooze', args),
    eventsReminderDismiss: (args: Commands['events.reminder_dismiss']['args']) => invoke('events.reminder_dismiss', args),
    eventsMove: (args: Commands['events.move']['args']) => invoke('events.move', args),
    eventsCopy: (args: Commands['events.copy']['args']) => invoke('events.copy', args),
    foldersTree: (args: Commands['folders.tree']['args']) => invoke('folders.tree', args),
    foldersSetSharedSync: (args: Commands['folders.set_shared_sync']['args']) => invoke('folders.set_shared_sync', args),
    foldersCreate: (args: Commands['folders.create']['args']) => invoke('folders.create', args),
    foldersRename: (args: Commands['folders.rename']['args']) => invoke('folders.rename', args),
    foldersMarkAllRead: (args: Commands['folders.mark_all_read']['args']) => invoke('folders.mark_all_read', args),
    foldersEmpty: (args: Commands['folders.empty']['args']) => invoke('folders.empty', args),
    foldersDelete: (args: Commands['folders.delete']['args']) => invoke('folders.delete', args),
    foldersMoveToAccount: (args: Commands['folders.move_to_account']['args']) => invoke('folders.move_to_account', args),
    foldersCopyToAccount: (args: Commands['folders.copy_to_account']['args']) => invoke('folders.copy_to_account', args),
    jobsList: () => invoke('jobs.list', {}),
    jobsGet: (args: Commands['jobs.get']['args']) => invoke('jobs.get', args),
    jobsPause: (args: Commands['jobs.pause']['args']) => invoke('jobs.pause', args),
    jobsResume: (args: Commands['jobs.resume']['args']) => invoke('jobs.resume', args),
    jobsCancel: (args: Commands['jobs.cancel']['args']) => invoke('jobs.cancel', args),
    jobsRetryFailed: (args: Commands['jobs.retry_failed']['args']) => invoke('jobs.retry_failed', args),
    messagesUnreadCount: (args: Commands['messages.unread_count']['args']) => invoke('messages.unread_count', args),
    messagesFolderCounts: (args: Commands['messages.folder_counts']['args']) => invoke('messages.folder_counts', args),
    storageStatus: () => invoke('storage.status', {}),
    storageSetCacheLimit: (args: Commands['storage.set_cache_limit']['args']) => invoke('storage.set_cache_limit', args),
    messagesList: (args: Commands['messages.list']['args']) => invoke('messages.list', args),
    messagesDownload: (args: Commands['messages.download']['args']) => invoke('messages.download', args),
    mailDownloadPolicy: (args: Commands['mail.download_policy']['args']) => invoke('mail.download_policy', args),
    mailSetDownloadPolicy: (args: Commands['mail.set_download_policy']['args']) => invoke('mail.set_download_policy', args),
    messagesPage: (args: Commands['messages.page']['args']) => invoke('messages.page', args),
    messagesCount: (args: Commands['messages.count']['args']) => invoke('messages.count', args),
    messagesGet: (args: Commands['messages.get']['args']) => invoke('messages.get', args),
    messagesGetWhole: (args: Commands['messages.get_whole']['args']) => invoke('messages.get_whole', args),
    messagesGetWholePart: (args: Commands['messages.get_whole_part']['args']) => invoke('messages.get_whole_part', args),
    messagesLeaveWhole: (args: Commands['messages.leave_whole']['args']) => invoke('messages.leave_whole', args),
    messagesInvitation: (args: Commands['messages.invitation']['args']) => invoke('messages.invitation', args),
    messagesAcceptInvitation: (args: Commands['messages.accept_invitation']['args']) => invoke('messages.accept_invitation', args),
    messagesLoadImages: (args: Commands['messages.load_images']['args']) => invoke('messages.load_images', args),
    messagesSearch: (args: Commands['messages.search']['args']) => invoke('messages.search', args),
    messagesSetFlags: (args: Commands['messages.set_flags']['args']) => invoke('messages.set_flags', args),
    messagesMarkNotJunk: (args: Commands['messages.mark_not_junk']['args']) => invoke('messages.mark_not_junk', args),
    messagesDelete: (args: Commands['messages.delete']['args']) => invoke('messages.delete', args),
    messagesImportFiles: (args: Commands['messages.import_files']['args']) => invoke('messages.import_files', args),
    messagesExportEml: (args: Commands['messages.export_eml']['args']) => invoke('messages.export_eml', args),
    messagesPart: (args: Commands['messages.part']['args']) => invoke('messages.part', args),
    messagesOpenPart: (args: Commands['messages.open_part']['args']) => invoke('messages.open_part', args),
    messagesSaveParts: (args: Commands['messages.save_parts']['args']) => invoke('messages.save_parts', args),
    messagesSetCategories: (args: Commands['messages.set_categories']['args']) => invoke('messages.set_categories', args),
    messagesSetFollowup: (args: Commands['messages.set_followup']['args']) => invoke('messages.set_followup', args),
    messagesMove: (args: Commands['messages.move']['args']) => invoke('messages.move', args),
    messagesCopy: (args: Commands['messages.copy']['args']) => invoke('messages.copy', args),
    notesList: (args: Commands['notes.list']['args']) => invoke('notes.list', args),
    notesGet: (args: Commands['notes.get']['args']) => invoke('notes.get', args),
    notesVersions: (args: Commands['notes.versions']['args']) => invoke('notes.versions', args),
    notesUpsert: (args: Commands['notes.upsert']['args']) => invoke('notes.upsert', args),
    notesDelete: (args: Commands['notes.delete']['args']) => invoke('notes.delete', args),
    oofGet: (args: Commands['oof.get']['args']) => invoke('oof.get', args),
    oofSet: (args: Commands['oof.set']['args']) => invoke('oof.set', args),
    profilesGet: () => invoke('profiles.get', {}),
    profilesReorder: (args: Commands['profiles.reorder']['args']) => invoke('profiles.reorder', args),
    profilesSave: (args: Commands['profiles.save']['args']) => invoke('profiles.save', args),
    profilesSelect: (args: Commands['profiles.select']['args']) => invoke('profiles.select', args),
    profilesDelete: (args: Commands['profiles.delete']['args']) => invoke('profiles.delete', args),
    rulesList: (args: Commands['rules.list']['args']) => invoke('rules.list', args),
    rulesSave: (args: Commands['rules.save']['args']) => invoke('rules.save', args),
    rulesDelete: (args: Commands['rules.delete']['args']) => invoke('rules.delete', args),
    rulesRunNow: (args: Commands['rules.run_now']['args']) => invoke('rules.run_now', args),
    quickstepsList: () => invoke('quicksteps.list', {}),
    quickstepsSave: (args: Commands['quicksteps.save']['args']) => invoke('quicksteps.save', args),
    quickstepsRun: (args: Commands['quicksteps.run']['args']) => invoke('quicksteps.run', args),
    syncNow: (args: Commands['sync.now']['args']) => invoke('sync.now', args),
    syncStatus: () => invoke('sync.status', {}),
    tasklistsList: () => invoke('tasklists.list', {}),
    tasksList: (args: Commands['tasks.list']['args']) => invoke('tasks.list', args),
    tasksGet: (args: Commands['tasks.get']['args']) => invoke('tasks.get', args),
    tasksRemindersDue: () => invoke('tasks.reminders_due', {}),
    tasksReminderSnooze: (args: Commands['tasks.reminder_snooze']['args']) => invoke('tasks.reminder_snooze', args),
    tasksReminderDismiss: (args: Commands['tasks.reminder_dismiss']['args']) => invoke('tasks.reminder_dismiss', args),
    tasksUpsert: (args: Commands['tasks.upsert']['args']) => invoke('tasks.upsert', args),
    tasksDelete: (args: Commands['tasks.delete']['args']) => invoke('tasks.delete', args),
  };
}

// --- Events -----------------------------------------------------------------------------------

export interface EventPayloads {
  'store:changed': StoreChanged;
  'job:progress': JobProgressEvent;
  'sync:status': SyncStatusEvent;
  'notification': Notification;
  'reminder:open': ReminderOpen;
  'account:auth_required': AuthRequired;
  'account:oauth_completed': OAuthCompleted;
  'send:result': SendResult;
}

export type EventName = keyof EventPayloads;

export const eventNames: readonly EventName[] = ['store:changed', 'job:progress', 'sync:status', 'notification', 'reminder:open', 'account:auth_required', 'account:oauth_completed', 'send:result'];
