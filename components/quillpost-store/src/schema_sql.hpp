#pragma once

// The SQL of the schema: the version-1 script and the scripts of the migration steps. Steps
// are never rewritten once released; their end state together is the current schema.

#include <string_view>

namespace quillpost_store::schema_sql {

inline constexpr std::string_view version_1 = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('corvane','ews','imap','pop3','gmail','local')),
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  colour TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_window_days INTEGER,
  settings_json TEXT NOT NULL,
  credential_ref TEXT,
  capabilities_json TEXT,
  status TEXT NOT NULL DEFAULT 'offline',
  status_detail TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE identities (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT,
  email TEXT NOT NULL,
  reply_to TEXT,
  signature_html TEXT,
  signature_text TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  remote_id TEXT
);
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  full_path TEXT NOT NULL,
  role TEXT CHECK (role IN ('inbox','drafts','sent','trash','junk','archive','outbox','all','flagged','important')),
  remote_id TEXT,
  remote_rev TEXT,
  sync_token TEXT,
  uidvalidity INTEGER,
  total_count INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  is_subscribed INTEGER NOT NULL DEFAULT 1,
  is_virtual INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  last_sync_at INTEGER,
  UNIQUE (account_id, remote_id)
);
CREATE INDEX folders_account ON folders(account_id, parent_id);
CREATE TABLE blobs (
  hash BLOB PRIMARY KEY,
  size INTEGER NOT NULL,
  stored_size INTEGER NOT NULL,
  compressed INTEGER NOT NULL DEFAULT 0,
  refcount INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE threads (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_thread_id TEXT,
  subject_norm TEXT,
  newest_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX threads_remote ON threads(account_id, remote_thread_id);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  remote_id TEXT,
  remote_rev TEXT,
  fingerprint BLOB,
  message_id TEXT,
  thread_id INTEGER REFERENCES threads(id),
  blob_hash BLOB REFERENCES blobs(hash),
  size INTEGER,
  received_at INTEGER NOT NULL,
  sent_at INTEGER,
  from_json TEXT NOT NULL,
  to_json TEXT,
  cc_json TEXT,
  bcc_json TEXT,
  reply_to_json TEXT,
  subject TEXT,
  snippet TEXT,
  seen INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  answered INTEGER NOT NULL DEFAULT 0,
  forwarded INTEGER NOT NULL DEFAULT 0,
  draft INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  junk INTEGER NOT NULL DEFAULT 0,
  importance INTEGER NOT NULL DEFAULT 0,
  keywords_json TEXT NOT NULL DEFAULT '[]',
  sidecar_json TEXT,
  followup_due INTEGER,
  followup_done INTEGER,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  attachments_json TEXT,
  body_cached INTEGER NOT NULL DEFAULT 0,
  in_flight_job_id INTEGER,
  UNIQUE (account_id, folder_id, remote_id)
);
CREATE INDEX messages_folder_date ON messages(folder_id, received_at DESC);
CREATE INDEX messages_fingerprint ON messages(fingerprint);
CREATE INDEX messages_message_id ON messages(account_id, message_id);
CREATE INDEX messages_thread ON messages(thread_id);
CREATE INDEX messages_flagged ON messages(flagged) WHERE flagged = 1;
CREATE TABLE message_folders (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  PRIMARY KEY (message_id, folder_id)
);
CREATE TABLE categories (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  colour TEXT NOT NULL,
  shortcut TEXT,
  keyword_mappings_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE message_categories (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  PRIMARY KEY (message_id, category_id)
);
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, from_text, to_text, body, attachment_names,
  content='', tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE messages_fts_map (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  fts_rowid INTEGER NOT NULL
);
CREATE TABLE calendars (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  colour TEXT NOT NULL,
  remote_id TEXT,
  remote_rev TEXT,
  sync_token TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  can_write INTEGER NOT NULL DEFAULT 1,
  is_shared INTEGER NOT NULL DEFAULT 0,
  owner TEXT,
  is_visible INTEGER NOT NULL DEFAULT 1,
  UNIQUE (account_id, remote_id)
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  calendar_id INTEGER NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
  remote_id TEXT,
  remote_rev TEXT,
  uid TEXT NOT NULL,
  recurrence_id TEXT,
  master_id INTEGER REFERENCES events(id),
  ical_blob_hash BLOB REFERENCES blobs(hash),
  title TEXT,
  description TEXT,
  location TEXT,
  start_utc INTEGER NOT NULL,
  end_utc INTEGER NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  tz TEXT,
  rrule TEXT,
  rdates_json TEXT,
  exdates_json TEXT,
  organizer_json TEXT,
  attendees_json TEXT,
  my_partstat TEXT,
  status TEXT,
  transparency TEXT,
  reminders_json TEXT,
  meet_json TEXT,
  attachments_json TEXT,
  UNIQUE (calendar_id, uid, recurrence_id)
);
CREATE INDEX events_range ON events(calendar_id, start_utc, end_utc);
CREATE TABLE addressbooks (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  remote_id TEXT,
  remote_rev TEXT,
  sync_token TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  can_write INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL DEFAULT 'personal' CHECK (kind IN ('personal','directory')),
  UNIQUE (account_id, remote_id)
);
CREATE TABLE contacts (
  id INTEGER PRIMARY KEY,
  addressbook_id INTEGER NOT NULL REFERENCES addressbooks(id) ON DELETE CASCADE,
  remote_id TEXT,
  remote_rev TEXT,
  uid TEXT NOT NULL,
  vcard_blob_hash BLOB REFERENCES blobs(hash),
  display_name TEXT,
  given TEXT,
  family TEXT,
  org TEXT,
  title TEXT,
  emails_json TEXT,
  phones_json TEXT,
  addresses_json TEXT,
  photo_blob_hash BLOB,
  notes TEXT,
  UNIQUE (addressbook_id, uid)
);
CREATE INDEX contacts_name ON contacts(display_name);
CREATE TABLE recent_recipients (
  email TEXT PRIMARY KEY,
  name TEXT,
  last_used INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE local_ops (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','inflight','done','failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX local_ops_pending ON local_ops(account_id, state, id);
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  source_json TEXT NOT NULL,
  target_json TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued','running','paused','failed','done','cancelled')),
  total INTEGER NOT NULL DEFAULT 0,
  done INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE job_items (
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  local_id INTEGER NOT NULL,
  fingerprint BLOB,
  source_folder_id INTEGER,
  target_folder_id INTEGER,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','staged','imported','verified','source_deleted','done','failed','skipped')),
  target_remote_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  reason TEXT,
  PRIMARY KEY (job_id, seq)
);
CREATE INDEX job_items_state ON job_items(job_id, state);
CREATE TABLE rules (
  id INTEGER PRIMARY KEY,
  account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  conditions_json TEXT NOT NULL,
  actions_json TEXT NOT NULL,
  stop_processing INTEGER NOT NULL DEFAULT 0,
  server_side INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE quick_steps (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  icon TEXT,
  shortcut TEXT,
  actions_json TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE trusted_certs (
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  fingerprint_sha256 TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (host, port)
);
CREATE TABLE remote_content_allow (
  sender_email TEXT PRIMARY KEY,
  added_at INTEGER NOT NULL
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);
)sql";

inline constexpr std::string_view step_2 = R"sql(
ALTER TABLE messages ADD COLUMN os_index_state TEXT DEFAULT NULL CHECK (os_index_state IN ('none','indexed','stale'));
ALTER TABLE messages ADD COLUMN os_index_at INTEGER DEFAULT NULL;
ALTER TABLE events ADD COLUMN os_index_state TEXT DEFAULT NULL CHECK (os_index_state IN ('none','indexed','stale'));
ALTER TABLE events ADD COLUMN os_index_at INTEGER DEFAULT NULL;
CREATE INDEX messages_os_pending ON messages(os_index_state) WHERE os_index_state IS NOT 'indexed';
CREATE INDEX events_os_pending ON events(os_index_state) WHERE os_index_state IS NOT 'indexed';
)sql";

inline constexpr std::string_view step_3 = R"sql(
INSERT INTO folders(account_id,name,full_path,role,is_virtual)
  SELECT a.id,'Outbox','Outbox','outbox',1 FROM accounts a
  WHERE a.kind<>'local'
    AND EXISTS(SELECT 1 FROM messages m WHERE m.account_id=a.id AND json_extract(m.sidecar_json,'$.submission') IS NOT NULL)
    AND NOT EXISTS(SELECT 1 FROM folders f WHERE f.account_id=a.id AND f.role='outbox' AND f.is_virtual=1);
INSERT OR IGNORE INTO message_folders(message_id,folder_id)
  SELECT m.id,f.id FROM messages m
  JOIN folders f ON f.account_id=m.account_id AND f.role='outbox' AND f.is_virtual=1
  WHERE json_extract(m.sidecar_json,'$.submission') IS NOT NULL;
)sql";

inline constexpr std::string_view step_3_outbox_accounts =
    "SELECT DISTINCT account_id FROM folders WHERE is_virtual=1 AND role='outbox'";

// A message counts in a folder when the folder is its home and the message is not also
// projected into its account's virtual Outbox, or when message_folders links it there.
inline constexpr std::string_view step_3_recount =
    "UPDATE folders SET "
    "total_count=(SELECT count(*) FROM messages m WHERE m.account_id=folders.account_id AND ("
    "(m.folder_id=folders.id AND NOT EXISTS(SELECT 1 FROM message_folders o JOIN folders v ON "
    "v.id=o.folder_id WHERE o.message_id=m.id AND v.account_id=m.account_id AND v.role='outbox' "
    "AND v.is_virtual=1)) OR EXISTS(SELECT 1 FROM message_folders l WHERE l.message_id=m.id AND "
    "l.folder_id=folders.id))),"
    "unread_count=(SELECT count(*) FROM messages m WHERE m.account_id=folders.account_id AND "
    "m.seen=0 AND ("
    "(m.folder_id=folders.id AND NOT EXISTS(SELECT 1 FROM message_folders o JOIN folders v ON "
    "v.id=o.folder_id WHERE o.message_id=m.id AND v.account_id=m.account_id AND v.role='outbox' "
    "AND v.is_virtual=1)) OR EXISTS(SELECT 1 FROM message_folders l WHERE l.message_id=m.id AND "
    "l.folder_id=folders.id))) "
    "WHERE account_id=?1";

inline constexpr std::string_view step_4 = R"sql(
CREATE TABLE message_images (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  source_hash BLOB NOT NULL CHECK(length(source_hash)=32),
  message_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
  image_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
  media_type TEXT NOT NULL CHECK(media_type IN ('image/png','image/jpeg','image/gif','image/webp')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (message_id, source_hash)
);
CREATE INDEX message_images_blob ON message_images(image_blob_hash);
CREATE INDEX message_images_canonical_blob ON message_images(message_blob_hash);
CREATE TRIGGER message_images_release AFTER DELETE ON message_images
BEGIN
  UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.image_blob_hash AND refcount>0;
END;
CREATE TRIGGER message_images_replace AFTER UPDATE OF image_blob_hash ON message_images
WHEN OLD.image_blob_hash IS NOT NEW.image_blob_hash
BEGIN
  UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.image_blob_hash AND refcount>0;
END;
CREATE TRIGGER message_images_invalidate BEFORE UPDATE OF blob_hash,body_cached ON messages
WHEN OLD.blob_hash IS NOT NEW.blob_hash OR NEW.body_cached=0
BEGIN
  DELETE FROM message_images WHERE message_id=OLD.id;
END;
)sql";

inline constexpr std::string_view step_5 = R"sql(
CREATE TABLE task_lists (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  remote_rev TEXT,
  name TEXT NOT NULL,
  colour TEXT NOT NULL DEFAULT '#367ac4',
  can_write INTEGER NOT NULL DEFAULT 0,
  sync_token TEXT,
  UNIQUE(account_id,remote_id)
);
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  list_id INTEGER NOT NULL REFERENCES task_lists(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  remote_id TEXT,
  remote_rev TEXT,
  vtodo_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  due_sort TEXT,
  data_json TEXT NOT NULL,
  UNIQUE(list_id,uid)
);
CREATE INDEX tasks_view ON tasks(list_id,status,due_sort,id);
CREATE TRIGGER tasks_release_blob AFTER DELETE ON tasks
BEGIN
  UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.vtodo_blob_hash AND refcount>0;
END;
)sql";

inline constexpr std::string_view step_6 = R"sql(
CREATE TABLE IF NOT EXISTS reminder_states (
  key TEXT PRIMARY KEY,
  snoozed_until TEXT,
  dismissed INTEGER NOT NULL DEFAULT 0 CHECK (dismissed IN (0,1)),
  updated_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view step_7 = R"sql(
CREATE TABLE notes (
  id TEXT PRIMARY KEY,
  creation_token TEXT UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  labels_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(labels_json)),
  source_message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL,
  revision INTEGER NOT NULL CHECK(revision >= 1),
  remote_id TEXT,
  remote_rev TEXT,
  sync_state TEXT NOT NULL DEFAULT 'local' CHECK(sync_state IN ('local','pending','synced','conflict')),
  deleted_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX notes_view ON notes(account_id,deleted_at,updated_at DESC);
CREATE TABLE note_versions (
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  labels_json TEXT NOT NULL CHECK(json_valid(labels_json)),
  changed_at TEXT NOT NULL,
  PRIMARY KEY (note_id,revision)
);
)sql";

inline constexpr std::string_view step_8 =
    "ALTER TABLE calendars ADD COLUMN colour_override TEXT DEFAULT NULL;";

inline constexpr std::string_view step_9 = R"sql(
CREATE TABLE accounts_next (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('corvane','ews','imap','caldav','pop3','gmail','local')),
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  colour TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_window_days INTEGER,
  settings_json TEXT NOT NULL,
  credential_ref TEXT,
  capabilities_json TEXT,
  status TEXT NOT NULL DEFAULT 'offline',
  status_detail TEXT,
  created_at INTEGER NOT NULL
);
INSERT INTO accounts_next(id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,credential_ref,capabilities_json,status,status_detail,created_at)
  SELECT id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,credential_ref,capabilities_json,status,status_detail,created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
)sql";

inline constexpr std::string_view step_10 = R"sql(
CREATE INDEX IF NOT EXISTS messages_account_remote ON messages(account_id, remote_id);
CREATE INDEX IF NOT EXISTS messages_uncached_date ON messages(account_id, received_at DESC, id DESC) WHERE body_cached=0;
)sql";

inline constexpr std::string_view step_11 = R"sql(
ALTER TABLE folders ADD COLUMN pending_purge INTEGER REFERENCES local_ops(id);
ALTER TABLE messages ADD COLUMN pending_purge INTEGER REFERENCES local_ops(id);
CREATE INDEX messages_pending_purge ON messages(pending_purge) WHERE pending_purge IS NOT NULL;
)sql";

inline constexpr std::string_view step_12 = R"sql(
CREATE INDEX IF NOT EXISTS messages_visible_folder_date ON messages(folder_id, received_at DESC, id DESC)
  WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
CREATE INDEX IF NOT EXISTS message_folders_folder ON message_folders(folder_id, message_id);
)sql";

inline constexpr std::string_view step_13 = R"sql(
CREATE INDEX idx_account_message_statistics ON messages(account_id, body_cached, size, seen)
  WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
)sql";

inline constexpr std::string_view step_14 = R"sql(
CREATE TABLE configuration_accounts (
  uuid TEXT PRIMARY KEY,
  account_id INTEGER UNIQUE REFERENCES accounts(id) ON DELETE SET NULL
);
CREATE TABLE configuration_records (
  key TEXT PRIMARY KEY,
  counter INTEGER NOT NULL,
  device TEXT NOT NULL,
  value_json TEXT NOT NULL
);
CREATE TABLE configuration_meta (
  id INTEGER PRIMARY KEY CHECK(id=1),
  device TEXT NOT NULL,
  counter INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 0,
  directory TEXT,
  generation INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'off',
  last_exchange_at INTEGER,
  detail TEXT
);
)sql";

inline constexpr std::string_view step_15 = R"sql(
UPDATE configuration_meta SET enabled=1,state='waiting',detail=NULL WHERE generation=0;
ALTER TABLE configuration_accounts ADD COLUMN credential_sync_pending INTEGER NOT NULL DEFAULT -1;
)sql";

inline constexpr std::string_view step_16 = R"sql(
CREATE TABLE google_accounts (
  account_id INTEGER PRIMARY KEY,
  subject TEXT NOT NULL,
  email TEXT NOT NULL,
  client_id TEXT NOT NULL
);
CREATE TABLE google_provider_state (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value_json TEXT NOT NULL,
  PRIMARY KEY (account_id, key)
);
)sql";

inline constexpr std::string_view step_17 = R"sql(
CREATE TABLE mobile_device_policy (
  id INTEGER PRIMARY KEY CHECK (id=1),
  mail_cache_bytes INTEGER NOT NULL CHECK (mail_cache_bytes>0)
);
CREATE TABLE mobile_account_policy (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  mail_days INTEGER NOT NULL DEFAULT 30 CHECK (mail_days IN (7,30,90,180)),
  generation INTEGER NOT NULL DEFAULT 1 CHECK (generation>0),
  anchor_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE mobile_cache_blobs (
  hash BLOB PRIMARY KEY REFERENCES blobs(hash) ON DELETE CASCADE
);
CREATE TABLE mobile_deferred_bodies (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  required_bytes INTEGER NOT NULL CHECK(required_bytes>0)
);
)sql";

inline constexpr std::string_view step_18 = R"sql(
CREATE INDEX IF NOT EXISTS blobs_unreferenced ON blobs(hash) WHERE refcount=0;
CREATE INDEX IF NOT EXISTS messages_blob_reference ON messages(blob_hash) WHERE blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_blob_reference ON events(ical_blob_hash) WHERE ical_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS contacts_card_reference ON contacts(vcard_blob_hash) WHERE vcard_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS contacts_photo_reference ON contacts(photo_blob_hash) WHERE photo_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS tasks_blob_reference ON tasks(vtodo_blob_hash) WHERE vtodo_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS job_items_blob_reference ON job_items(fingerprint) WHERE fingerprint IS NOT NULL;
)sql";

inline constexpr std::string_view step_19 = R"sql(
CREATE TABLE account_profiles (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  icon TEXT NOT NULL,
  colour TEXT NOT NULL
);
CREATE TABLE account_profile_members (
  profile_id INTEGER NOT NULL REFERENCES account_profiles(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  PRIMARY KEY (profile_id, account_id)
);
CREATE INDEX account_profile_members_account ON account_profile_members(account_id);
CREATE TABLE mail_notification_floors (
  folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
  started_at INTEGER NOT NULL
);
INSERT INTO mail_notification_floors(folder_id,started_at)
  SELECT id,0 FROM folders WHERE sync_token IS NOT NULL AND is_virtual=0;
CREATE TABLE mail_notifications (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL UNIQUE REFERENCES messages(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  claimed INTEGER NOT NULL DEFAULT 0 CHECK(claimed IN (0,1))
);
CREATE INDEX mail_notifications_pending ON mail_notifications(created_at,message_id) WHERE claimed=0;
)sql";

inline constexpr std::string_view step_20 = R"sql(
CREATE TABLE configuration_profiles (
  uuid TEXT PRIMARY KEY,
  profile_id INTEGER UNIQUE REFERENCES account_profiles(id) ON DELETE SET NULL
);
)sql";

inline constexpr std::string_view step_21 = R"sql(
CREATE INDEX IF NOT EXISTS messages_visible_date ON messages(received_at DESC, id DESC)
  WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
)sql";

inline constexpr std::string_view step_22 = R"sql(
CREATE TABLE IF NOT EXISTS desktop_content_policy (
  id INTEGER PRIMARY KEY CHECK(id=1),
  mail_cache_bytes INTEGER NOT NULL CHECK(mail_cache_bytes>0)
);
CREATE TABLE IF NOT EXISTS content_access (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  used_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS content_access_lru ON content_access(used_at,message_id);
CREATE TABLE IF NOT EXISTS cache_staging (
  id TEXT PRIMARY KEY,
  hash BLOB NOT NULL REFERENCES blobs(hash),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS content_usage (
  id INTEGER PRIMARY KEY CHECK(id=1),
  bytes INTEGER NOT NULL CHECK(bytes>=0)
);
INSERT OR IGNORE INTO content_usage(id,bytes)
  SELECT 1,coalesce(sum(b.stored_size),0) FROM mobile_cache_blobs c JOIN blobs b ON b.hash=c.hash;
CREATE TRIGGER IF NOT EXISTS content_usage_admit AFTER INSERT ON mobile_cache_blobs
BEGIN
  UPDATE content_usage SET bytes=bytes+(SELECT stored_size FROM blobs WHERE hash=NEW.hash) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS content_usage_release AFTER DELETE ON mobile_cache_blobs
BEGIN
  UPDATE content_usage SET bytes=bytes-coalesce((SELECT stored_size FROM blobs WHERE hash=OLD.hash),0) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS content_usage_collect BEFORE DELETE ON blobs
BEGIN
  DELETE FROM mobile_cache_blobs WHERE hash=OLD.hash;
END;
CREATE TRIGGER IF NOT EXISTS content_usage_size AFTER UPDATE OF stored_size ON blobs
WHEN EXISTS(SELECT 1 FROM mobile_cache_blobs WHERE hash=NEW.hash)
BEGIN
  UPDATE content_usage SET bytes=bytes+NEW.stored_size-OLD.stored_size WHERE id=1;
END;
)sql";

inline constexpr std::string_view step_23 = R"sql(
CREATE TABLE IF NOT EXISTS reminder_notification_receipts (
  key TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  generation TEXT NOT NULL,
  action_key TEXT NOT NULL,
  claimed_at TEXT NOT NULL
);
)sql";

inline constexpr std::string_view step_24 = R"sql(
CREATE TABLE accounts_next (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('corvane','ews','imap','caldav','pop3','gmail','graph','local')),
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  colour TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_window_days INTEGER,
  settings_json TEXT NOT NULL,
  credential_ref TEXT,
  capabilities_json TEXT,
  status TEXT NOT NULL DEFAULT 'offline',
  status_detail TEXT,
  created_at INTEGER NOT NULL
);
INSERT INTO accounts_next(id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,credential_ref,capabilities_json,status,status_detail,created_at)
  SELECT id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,credential_ref,capabilities_json,status,status_detail,created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
CREATE TABLE microsoft_accounts (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  client_id TEXT NOT NULL
);
)sql";

inline constexpr std::string_view step_25 = R"sql(
CREATE TABLE assistant_action_receipts (
  request_key TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  action_index INTEGER NOT NULL,
  action_kind TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('claimed','completed','uncertain')),
  result_json TEXT,
  claimed_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX assistant_action_receipts_claimed_at ON assistant_action_receipts(claimed_at);
)sql";

inline constexpr std::string_view step_26_guard =
    "SELECT count(*) FROM pragma_table_info('folders') WHERE name IN ('owner','is_shared',"
    "'can_write','can_mark_seen','can_mark_keywords','can_add_items','can_remove_items',"
    "'can_create_child','can_rename','can_delete','shared_role')";

inline constexpr std::string_view step_26 = R"sql(
ALTER TABLE folders ADD COLUMN owner TEXT;
ALTER TABLE folders ADD COLUMN is_shared INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN can_write INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_mark_seen INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_mark_keywords INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_add_items INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_remove_items INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_create_child INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_rename INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN can_delete INTEGER NOT NULL DEFAULT 1;
ALTER TABLE folders ADD COLUMN shared_role TEXT CHECK (shared_role IN ('inbox','drafts','sent','trash','junk','archive','outbox','all','flagged','important'));
)sql";

inline constexpr std::string_view step_27_guard =
    "SELECT count(*) FROM pragma_table_info('folders') WHERE name='can_submit'";

inline constexpr std::string_view step_27 =
    "ALTER TABLE folders ADD COLUMN can_submit INTEGER NOT NULL DEFAULT 0;";

// The message list's order indexes, kept beside the schema for speed alone: every result stays what a
// scan would give. Each sort the list offers on its header (date, sender, subject, size) reads its first
// page from an index range instead of sorting the view: per folder for a folder's list, over all folders
// for the unified views and the search results (which walk it and pass the messages of other folders),
// and over the flagged messages alone for the flagged view, whose few rows would otherwise be passed among
// all the others. The conditions are the list's own visibility conditions (and its flagged filter), and
// the sender expression is the list's sender sort key, so the list's queries can use them (it names them
// with INDEXED BY). Two more serve counts that run over every message of an account: the cached and known
// bodies counted before every download batch, and the folder totals recounted after staged headers.
struct ListIndex {
  std::string_view name;
  std::string_view sql;
};

inline constexpr ListIndex list_indexes[] = {
    {"messages_visible_folder_subject",
     "CREATE INDEX IF NOT EXISTS messages_visible_folder_subject ON messages(folder_id, subject COLLATE "
     "NOCASE, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_account_cached",
     "CREATE INDEX IF NOT EXISTS messages_account_cached ON messages(account_id, body_cached) WHERE "
     "remote_id IS NOT NULL"},
    {"messages_visible_membership",
     "CREATE INDEX IF NOT EXISTS messages_visible_membership ON messages(account_id, folder_id, seen, "
     "in_flight_job_id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_visible_folder_sender",
     "CREATE INDEX IF NOT EXISTS messages_visible_folder_sender ON messages(folder_id, "
     "COALESCE(NULLIF(json_extract(from_json,'$[0].name'),''),json_extract(from_json,'$[0].email'),'') "
     "COLLATE NOCASE, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_visible_folder_size",
     "CREATE INDEX IF NOT EXISTS messages_visible_folder_size ON messages(folder_id, size, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_visible_subject",
     "CREATE INDEX IF NOT EXISTS messages_visible_subject ON messages(subject COLLATE NOCASE, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_visible_sender",
     "CREATE INDEX IF NOT EXISTS messages_visible_sender ON "
     "messages(COALESCE(NULLIF(json_extract(from_json,'$[0].name'),''),json_extract(from_json,'$[0].email'),'"
     "') COLLATE NOCASE, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_visible_size",
     "CREATE INDEX IF NOT EXISTS messages_visible_size ON messages(size, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"},
    {"messages_flagged_date",
     "CREATE INDEX IF NOT EXISTS messages_flagged_date ON messages(received_at DESC, id DESC) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 AND flagged=1"},
    {"messages_flagged_subject",
     "CREATE INDEX IF NOT EXISTS messages_flagged_subject ON messages(subject COLLATE NOCASE, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 AND flagged=1"},
    {"messages_flagged_sender",
     "CREATE INDEX IF NOT EXISTS messages_flagged_sender ON "
     "messages(COALESCE(NULLIF(json_extract(from_json,'$[0].name'),''),json_extract(from_json,'$[0].email'),'"
     "') COLLATE NOCASE, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 AND flagged=1"},
    {"messages_flagged_size",
     "CREATE INDEX IF NOT EXISTS messages_flagged_size ON messages(size, id) "
     "WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 AND flagged=1"},
};

// Earlier builds of this program carried the schema on to version 35. Their stores are brought back to
// the schema above by the statements below (see later_build_schema.cpp).

// The accounts table with the fixed list of the eight kinds, in place of the table of kinds and the two
// triggers that versions 31 to 33 kept (the triggers go with the old table).
inline constexpr std::string_view later_build_accounts = R"sql(
CREATE TABLE accounts_next (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('corvane','ews','imap','caldav','pop3','gmail','graph','local')),
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  colour TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_window_days INTEGER,
  settings_json TEXT NOT NULL,
  credential_ref TEXT,
  capabilities_json TEXT,
  status TEXT NOT NULL DEFAULT 'offline',
  status_detail TEXT,
  created_at INTEGER NOT NULL
);
INSERT INTO accounts_next(id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,credential_ref,capabilities_json,status,status_detail,created_at)
  SELECT id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,credential_ref,capabilities_json,status,status_detail,created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
DROP TABLE account_kinds;
)sql";

// A message's search terms, which versions 32 to 35 kept in a column of their own once something wrote
// them after the message's first row, go back into the sidecar's `index` (its other members stay), and the
// column goes.
inline constexpr std::string_view later_build_terms_rows =
    "SELECT id,search_terms_json FROM messages WHERE search_terms_json IS NOT NULL ORDER BY id";
inline constexpr std::string_view later_build_terms_into_sidecar =
    "UPDATE messages SET "
    "sidecar_json=json_set(coalesce(sidecar_json,'{\"received_at\":null,\"index\":null}'),"
    "'$.index',json(?2)),search_terms_json=NULL WHERE id=?1";
inline constexpr std::string_view later_build_drop_terms =
    "ALTER TABLE messages DROP COLUMN search_terms_json;";

// The state words that builds before version 33 (appointments) and 35 (tasks) wrote, as the JSON texts of
// their values, and a due instant ending in Z with its UTC offset written out. Rows that hold the JSON texts
// already, or nothing, are left alone.
inline constexpr std::string_view later_build_row_texts = R"sql(
UPDATE events SET status=CASE status WHEN 'TENTATIVE' THEN '"Tentative"' WHEN 'CONFIRMED' THEN '"Confirmed"'
  WHEN 'CANCELLED' THEN '"Cancelled"' ELSE status END WHERE status IN ('TENTATIVE','CONFIRMED','CANCELLED');
UPDATE events SET transparency=CASE transparency WHEN 'TRANSPARENT' THEN '"Free"' ELSE '"Busy"' END
  WHERE transparency IN ('TRANSPARENT','OPAQUE');
UPDATE events SET my_partstat=CASE my_partstat WHEN 'NEEDS-ACTION' THEN '"NeedsAction"'
  WHEN 'ACCEPTED' THEN '"Accepted"' WHEN 'DECLINED' THEN '"Declined"' WHEN 'TENTATIVE' THEN '"Tentative"'
  ELSE '"Delegated"' END WHERE my_partstat IN ('NEEDS-ACTION','ACCEPTED','DECLINED','TENTATIVE','DELEGATED');
UPDATE tasks SET status=CASE status WHEN 'NEEDS-ACTION' THEN '"NeedsAction"' WHEN 'IN-PROCESS' THEN '"InProgress"'
  WHEN 'COMPLETED' THEN '"Completed"' ELSE '"Cancelled"' END
  WHERE status IN ('NEEDS-ACTION','IN-PROCESS','COMPLETED','CANCELLED');
UPDATE tasks SET due_sort=substr(due_sort,1,length(due_sort)-1)||'+00:00' WHERE due_sort GLOB '????-??-??T*Z';
)sql";

}  // namespace quillpost_store::schema_sql
