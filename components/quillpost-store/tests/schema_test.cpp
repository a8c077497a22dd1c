/*
 * Checks the newest database schema by running plain SQL against it: first which tables, indexes,
 * triggers and columns exist, then how its keys, checks, cascades and triggers act on real rows.
 * Google Test builds a new fixture for each test, so each one starts from its own temporary
 * database with the same few rows and none depends on another's changes. Statements that have to
 * work go through exec, those that have to be refused go through fails, and the outcome is read
 * back with scalar or text. The rules under test live in the database itself, so a migration can
 * break these tests without any change to the C++ that uses the tables.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using testing::exec;
using testing::scalar;

// The tests refer to the seeded rows by fixed numbers: account 1, folder 10 and message 100.
// Changing those ids, or the sizes and reference counts of the two blobs, changes the expected
// numbers in the tests below.
class SchemaTest : public ::testing::Test {
 protected:
  // Has to stay declared before db: the initialiser of db uses its path, and members are destroyed
  // in reverse order, so the database is closed before its directory goes away.
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "schema.db", latest_schema_version);

  void SetUp() override {
    // Rows are inserted parents first, so that each foreign key finds its target. The two blobs
    // are told apart by stored size. The 100-byte one has the all-zero hash, which later SQL can
    // write as zeroblob(32); the 7-byte one has a random hash, so tests find it with
    // stored_size=7. Both have size 1, which keeps a sum over the wrong column from matching the
    // expected totals.
    exec(db,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES (1,'imap','A','a@example.org','#000000','{}',0);"
         "INSERT INTO folders(id,account_id,name,full_path,role) VALUES (10,1,'Inbox','INBOX','inbox');"
         "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
         "(zeroblob(32),1,100,2,0),(randomblob(32),1,7,1,0);"
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,blob_hash,body_cached) "
         "VALUES (100,1,10,0,'[]',zeroblob(32),1);");
  }

  // Gives one answer for the whole batch: true as soon as one of its statements is refused,
  // without telling which one or why. A case with preparing statements therefore only means
  // something while those statements are valid themselves.
  bool fails(const std::string& sql) {
    return !quillpost_store::testing::raw_sql(db).execute_batch(sql).has_value();
  }
};

// The number appears in the test's name alone; the checks compare with latest_schema_version. A
// migration that adds, drops or renames an object has to change the lists here too, since both a
// missing and an additional object break the equality.
TEST_F(SchemaTest, VersionTwentySevenHasExactlyTheseObjects) {
  // The full-text table messages_fts is listed without the shadow tables SQLite keeps behind it,
  // so the comparison relies on schema_objects leaving those out.
  const std::vector<std::string> tables{"account_profile_members",
                                        "account_profiles",
                                        "accounts",
                                        "addressbooks",
                                        "assistant_action_receipts",
                                        "blobs",
                                        "cache_staging",
                                        "calendars",
                                        "categories",
                                        "configuration_accounts",
                                        "configuration_meta",
                                        "configuration_profiles",
                                        "configuration_records",
                                        "contacts",
                                        "content_access",
                                        "content_usage",
                                        "desktop_content_policy",
                                        "events",
                                        "folders",
                                        "google_accounts",
                                        "google_provider_state",
                                        "identities",
                                        "job_items",
                                        "jobs",
                                        "local_ops",
                                        "mail_notification_floors",
                                        "mail_notifications",
                                        "message_categories",
                                        "message_folders",
                                        "message_images",
                                        "messages",
                                        "messages_fts",
                                        "messages_fts_map",
                                        "microsoft_accounts",
                                        "mobile_account_policy",
                                        "mobile_cache_blobs",
                                        "mobile_deferred_bodies",
                                        "mobile_device_policy",
                                        "note_versions",
                                        "notes",
                                        "quick_steps",
                                        "recent_recipients",
                                        "reminder_notification_receipts",
                                        "reminder_states",
                                        "remote_content_allow",
                                        "rules",
                                        "schema_version",
                                        "settings",
                                        "task_lists",
                                        "tasks",
                                        "threads",
                                        "trusted_certs"};
  const std::vector<std::string> indexes{"account_profile_members_account",
                                         "assistant_action_receipts_claimed_at",
                                         "blobs_unreferenced",
                                         "contacts_card_reference",
                                         "contacts_name",
                                         "contacts_photo_reference",
                                         "content_access_lru",
                                         "events_blob_reference",
                                         "events_os_pending",
                                         "events_range",
                                         "folders_account",
                                         "idx_account_message_statistics",
                                         "job_items_blob_reference",
                                         "job_items_state",
                                         "local_ops_pending",
                                         "mail_notifications_pending",
                                         "message_folders_folder",
                                         "message_images_blob",
                                         "message_images_canonical_blob",
                                         "messages_account_remote",
                                         "messages_blob_reference",
                                         "messages_fingerprint",
                                         "messages_flagged",
                                         "messages_folder_date",
                                         "messages_message_id",
                                         "messages_os_pending",
                                         "messages_pending_purge",
                                         "messages_thread",
                                         "messages_uncached_date",
                                         "messages_visible_date",
                                         "messages_visible_folder_date",
                                         "notes_view",
                                         "tasks_blob_reference",
                                         "tasks_view",
                                         "threads_remote"};
  const std::vector<std::string> triggers{
      "content_usage_admit",       "content_usage_collect",  "content_usage_release",  "content_usage_size",
      "message_images_invalidate", "message_images_release", "message_images_replace", "tasks_release_blob"};
  // Each name gets its kind as a prefix, so a table and an index of the same name could not stand
  // in for each other. Sorting after the prefixes are added puts "index:" before "table:" before
  // "trigger:", and makes the order inside the three lists above irrelevant.
  std::vector<std::string> expected;
  for (const auto& t : tables) expected.push_back("table:" + t);
  for (const auto& i : indexes) expected.push_back("index:" + i);
  for (const auto& t : triggers) expected.push_back("trigger:" + t);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::schema_objects(db), expected);
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), latest_schema_version);
  // The version is kept as a single row that is replaced or updated, not as a history with one row
  // for each migration.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_version"), 1);

  // Beside them, the message list's order indexes, and nothing else.
  QP_ASSERT_OK(add_list_indexes(db));
  for (const char* index :
       {"messages_account_cached", "messages_flagged_date", "messages_flagged_sender",
        "messages_flagged_size", "messages_flagged_subject", "messages_visible_folder_sender",
        "messages_visible_folder_size", "messages_visible_folder_subject", "messages_visible_membership",
        "messages_visible_sender", "messages_visible_size", "messages_visible_subject"}) {
    expected.push_back("index:" + std::string(index));
  }
  // The new index names were appended behind the triggers, so the list has to be sorted again
  // before it can equal the sorted result.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::schema_objects(db), expected);
  // Adding the list indexes is not a migration: the objects change but the recorded version stays
  // where it was.
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), latest_schema_version);
}

TEST_F(SchemaTest, FoldersCarryTheSharingAndSubmitColumnsLast) {
  auto columns = testing::columns_of(db, "folders");
  // Names and order both count. The 13 names are compared with the last 13 columns of folders, so
  // a column added after can_submit fails here until it is put at the end of this list.
  const std::vector<std::string> tail{
      "pending_purge",     "owner",         "is_shared",        "can_write",        "can_mark_seen",
      "can_mark_keywords", "can_add_items", "can_remove_items", "can_create_child", "can_rename",
      "can_delete",        "shared_role",   "can_submit"};
  // Has to be an ASSERT: with fewer columns than names, the subtraction below would step in front
  // of the first element.
  ASSERT_GE(columns.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(columns.end() - static_cast<long>(tail.size()), columns.end()), tail);
  // For accounts only the number of columns is fixed, not their names or order.
  EXPECT_EQ(testing::columns_of(db, "accounts").size(), 13u);
}

// A message's search terms live in its sidecar: the row has no column of its own for them.
TEST_F(SchemaTest, MessagesEndWithTheirPendingPurge) {
  // Only the last column is compared, so any column appended to messages fails this, whether or
  // not it has to do with searching.
  EXPECT_EQ(testing::columns_of(db, "messages").back(), "pending_purge");
}

TEST_F(SchemaTest, ChecksAndKeysRefuseBadRows) {
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  // The accepted rows matter as much as the refused ones, because they show that the common part
  // of the statement is valid. The graph and fax accounts use the same columns, so the refusal of
  // fax comes down to its kind. Likewise mail_days 90 passes where 14 does not. Two folders
  // without a remote id pass because SQLite treats NULLs in a unique index as different from each
  // other.
  const Case cases[] = {
      {"graph account",
       "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES "
       "('graph','G','g@x','#1','{}',0)",
       true},
      {"caldav account",
       "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES "
       "('caldav','C','c@x','#1','{}',0)",
       true},
      {"unknown kind",
       "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES "
       "('fax','F','f@x','#1','{}',0)",
       false},
      {"a kind's name instead of its store text",
       "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES "
       "('Imap','I','i@x','#1','{}',0)",
       false},
      {"a row changed to an unknown kind", "UPDATE accounts SET kind='fax'", false},
      {"two NULL remote ids", "INSERT INTO folders(account_id,name,full_path) VALUES (1,'a','a'),(1,'b','b')",
       true},
      {"same remote id twice",
       "INSERT INTO folders(account_id,name,full_path,remote_id) VALUES (1,'a','a','r'),(1,'b','b','r')",
       false},
      {"short image source hash",
       "INSERT INTO message_images VALUES (100,zeroblob(31),zeroblob(32),zeroblob(32),'image/png',0)", false},
      {"svg image",
       "INSERT INTO message_images VALUES (100,zeroblob(32),zeroblob(32),zeroblob(32),'image/svg+xml',0)",
       false},
      {"task without blob",
       "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES (1,1,'l','L'); INSERT INTO "
       "tasks(list_id,uid,title,status,data_json) VALUES (1,'u','t','\"NeedsAction\"','{}')",
       false},
      {"task with unknown blob",
       "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES (1,1,'l','L'); INSERT INTO "
       "tasks(list_id,uid,vtodo_blob_hash,title,status,data_json) VALUES (1,'u',x'01','t','s','{}')",
       false},
      {"note labels not JSON",
       "INSERT INTO notes(id,account_id,title,body,labels_json,revision,created_at,updated_at) VALUES "
       "('n',1,'t','b','[',1,'x','x')",
       false},
      {"note revision 0",
       "INSERT INTO notes(id,account_id,title,body,revision,created_at,updated_at) VALUES "
       "('n',1,'t','b',0,'x','x')",
       false},
      {"dismissed 2", "INSERT INTO reminder_states(key,dismissed,updated_at) VALUES ('k',2,'x')", false},
      {"second configuration_meta row", "INSERT INTO configuration_meta(id,device) VALUES (2,'d')", false},
      {"second content_usage row", "INSERT INTO content_usage(id,bytes) VALUES (2,0)", false},
      {"second desktop policy row",
       "INSERT INTO desktop_content_policy VALUES (1,5); INSERT INTO desktop_content_policy VALUES (2,5)",
       false},
      {"second device policy row",
       "INSERT INTO mobile_device_policy VALUES (1,5); INSERT INTO mobile_device_policy VALUES (2,5)", false},
      {"mail_days 14", "INSERT INTO mobile_account_policy(account_id,mail_days) VALUES (1,14)", false},
      {"mail_days 90", "INSERT INTO mobile_account_policy(account_id,mail_days) VALUES (1,90)", true},
      {"cache bytes 0", "INSERT INTO mobile_device_policy VALUES (1,0)", false},
      {"job state word",
       "INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) VALUES "
       "('\"CopyMessages\"','{}','{}','\"queued\"',0,0)",
       false},
  };
  for (const auto& c : cases) {
    // Each case runs in its own savepoint so that nothing it inserted reaches the next one. Both
    // task cases first insert task list 1; if the first list stayed, the second case would be
    // refused for the duplicate id and not for its blob. The savepoint also means that a refusal
    // has to come from the statement itself: a foreign key deferred until commit would not be
    // noticed by fails.
    exec(db, "SAVEPOINT c");
    EXPECT_EQ(!fails(c.sql), c.accepted) << c.name;
    // ROLLBACK TO undoes the rows but leaves the savepoint open, so RELEASE is needed to end it. A
    // plain constraint failure undoes just the failing statement, which is why the savepoint still
    // exists after a refused case.
    exec(db, "ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(SchemaTest, DeletingAnAccountCascadesButKeepsGoogleIdentityAndConfigurationLink) {
  // Hangs one row on the account in each table that is checked afterwards, some directly and some
  // through a folder, message or task list. The task takes over the single reference the 7-byte
  // blob was seeded with: inserting it does not raise the count, so removing it has to bring 1
  // down to 0.
  exec(db,
       "INSERT INTO identities(account_id,email) VALUES (1,'a@example.org');"
       "INSERT INTO folders(id,account_id,parent_id,name,full_path) VALUES (11,1,10,'Sub','INBOX/Sub');"
       "INSERT INTO threads(id,account_id) VALUES (5,1);"
       "UPDATE messages SET thread_id=5 WHERE id=100;"
       "INSERT INTO message_folders VALUES (100,11);"
       "INSERT INTO account_profiles(id,name,icon,colour) VALUES (1,'P','star','#E1190E');"
       "INSERT INTO account_profile_members VALUES (1,1);"
       "INSERT INTO google_accounts VALUES (1,'sub','a@example.org','client');"
       "INSERT INTO google_provider_state VALUES (1,'k','{}');"
       "INSERT INTO microsoft_accounts VALUES (1,'u','c');"
       "INSERT INTO mail_notifications(id,message_id,created_at) VALUES (1,100,0);"
       "INSERT INTO configuration_accounts(uuid,account_id) VALUES ('u-1',1);"
       "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES (1,1,'l','L');"
       "INSERT INTO tasks(list_id,uid,vtodo_blob_hash,title,status,data_json) SELECT 1,'u',hash,'t','s','{}' "
       "FROM blobs WHERE size=1 AND stored_size=7;"
       "INSERT INTO local_ops(account_id,kind,payload_json,created_at) VALUES (1,'\"Send\"','{}',0);");
  // One statement does all the removing. SQLite follows cascades only while foreign key
  // enforcement is on for the connection, so this also depends on how the database was opened.
  exec(db, "DELETE FROM accounts WHERE id=1");
  for (const char* table : {"identities", "folders", "messages", "message_folders", "threads",
                            "account_profile_members", "google_provider_state", "microsoft_accounts",
                            "mail_notifications", "tasks", "task_lists", "local_ops"}) {
    EXPECT_EQ(scalar(db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The Google row outlives its account although its provider state, checked above, does not. The
  // configuration row stays as well, but its account_id is cleared, so it no longer points at a
  // deleted account.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM google_accounts"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_accounts WHERE account_id IS NULL"), 1);
  // The removed task gave back its reference on the VTODO blob.
  EXPECT_EQ(scalar(db, "SELECT refcount FROM blobs WHERE stored_size=7"), 0);
}

TEST_F(SchemaTest, PendingPurgeKeepsItsLocalOperation) {
  exec(db,
       "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES (7,1,'\"Delete\"','{}',0);"
       "UPDATE messages SET pending_purge=7 WHERE id=100;");
  // While message 100 names operation 7 in pending_purge, the operation can't be deleted. Once the
  // mark is cleared, the same delete goes through, so code that finishes a purge has to clear the
  // mark or remove the message first.
  EXPECT_TRUE(fails("DELETE FROM local_ops WHERE id=7"));
  exec(db, "UPDATE messages SET pending_purge=NULL; DELETE FROM local_ops WHERE id=7;");
}

TEST_F(SchemaTest, MessageImagesGiveTheirReferenceBack) {
  // The image row holds the all-zero hash in both its third and fourth values, yet only one
  // reference is given back: the blob goes from 2 to 1 when the images are dropped.
  exec(db, "INSERT INTO message_images VALUES (100,randomblob(32),zeroblob(32),zeroblob(32),'image/png',0);");
  exec(db, "UPDATE messages SET body_cached=0 WHERE id=100");  // invalidates the images
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM message_images"), 0);
  EXPECT_EQ(scalar(db, "SELECT refcount FROM blobs WHERE hash=zeroblob(32)"), 1);
  // Takes the other way out, by deleting the message instead of marking its body as not cached.
  // The count is forced to 0 after the insert, so the release finds nothing left to subtract and
  // has to stop at 0.
  exec(db,
       "UPDATE messages SET body_cached=1 WHERE id=100;"
       "INSERT INTO message_images VALUES (100,randomblob(32),zeroblob(32),zeroblob(32),'image/png',0);"
       "UPDATE blobs SET refcount=0 WHERE hash=zeroblob(32);"
       "DELETE FROM messages WHERE id=100;");
  EXPECT_EQ(scalar(db, "SELECT refcount FROM blobs WHERE hash=zeroblob(32)"), 0);  // never below 0
}

TEST_F(SchemaTest, ContentUsageFollowsTheCachedBlobs) {
  // The blobs already exist at this point, yet the total is 0: only blobs listed in
  // mobile_cache_blobs count. Listing both gives 100 + 7 = 107, and growing the small one by 10
  // gives 117.
  ASSERT_EQ(scalar(db, "SELECT bytes FROM content_usage WHERE id=1"), 0);  // filled by the migration
  exec(db, "INSERT INTO mobile_cache_blobs SELECT hash FROM blobs");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM content_usage"), 107);
  exec(db, "UPDATE blobs SET stored_size=stored_size+10 WHERE stored_size=7");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM content_usage"), 117);
  // Messages go first so that message 100 no longer refers to the 100-byte blob when that blob is
  // deleted. The total falls to 117 - 100 = 17, and the blob's entry in mobile_cache_blobs
  // disappears with it.
  exec(db, "DELETE FROM messages; DELETE FROM blobs WHERE stored_size=100");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM content_usage"), 17);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM mobile_cache_blobs"), 1);
  // A change that would take the total below 0 fails as a whole.
  exec(db, "UPDATE content_usage SET bytes=5");
  // The remaining blob takes 17 bytes but the total was set to 5, so deleting it would give -12.
  // The refusal also undoes the delete, and the blob is still there.
  EXPECT_TRUE(fails("DELETE FROM blobs"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM blobs"), 1);
}

TEST_F(SchemaTest, ContentlessIndexEntryGoesWithItsIndexedValues) {
  // The index and the map are filled separately: the first holds the terms, the second ties the
  // message to its index row. The search below joins them, so it needs both.
  exec(db,
       "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
       "VALUES (100,'Quarterly résumé','Ann a@x','Bob b@x','numbers inside','sheet.ods');"
       "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES (100,100);");
  const std::string match =
      "SELECT count(*) FROM messages_fts JOIN messages_fts_map ON messages_fts.rowid=fts_rowid "
      "WHERE messages_fts MATCH 'resume'";
  EXPECT_EQ(scalar(db, match), 1);  // diacritics removed
  // Naming the table as its own first column is how FTS5 takes commands. A contentless index does
  // not keep the original text, so the delete has to repeat exactly the values that were indexed;
  // other values would leave stale terms behind. The map row stays, so the count of 0 below comes
  // from the index alone.
  exec(db,
       "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,attachment_names) "
       "VALUES('delete',100,'Quarterly résumé','Ann a@x','Bob b@x','numbers inside','sheet.ods')");
  EXPECT_EQ(scalar(db, match), 0);
}

TEST_F(SchemaTest, SeriesMasterGoesOnlyWithItsExceptions) {
  exec(db,
       "INSERT INTO calendars(id,account_id,name,colour) VALUES (1,1,'C','#1');"
       "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES (1,1,'u',0,1);"
       "INSERT INTO events(id,calendar_id,uid,recurrence_id,master_id,start_utc,end_utc) VALUES "
       "(2,1,'u','r',1,0,1);");
  // Event 2 points at event 1 through master_id, so the master can't go alone. Deleting both in
  // one statement works because SQLite checks such a key at the end of the statement; a key
  // declared RESTRICT would refuse as soon as the master was removed.
  EXPECT_TRUE(fails("DELETE FROM events WHERE id=1"));
  exec(db, "DELETE FROM events WHERE id IN (1,2)");
}

TEST_F(SchemaTest, DefaultsOfTaskListsAndSettingsUpsert) {
  // Leaves out colour and can_write on purpose, so the values read back are the column defaults. A
  // new task list is read-only until something sets can_write.
  exec(db, "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES (3,1,'r','L')");
  EXPECT_EQ(testing::text(db, "SELECT colour FROM task_lists WHERE id=3"), "#367ac4");
  EXPECT_EQ(scalar(db, "SELECT can_write FROM task_lists WHERE id=3"), 0);
  QP_ASSERT_OK(put_setting(db, "k", "1"));
  // Writing the same key again replaces the value in place: one row remains and it holds the later
  // value.
  QP_ASSERT_OK(put_setting(db, "k", "2"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings WHERE key='k'"), 1);
  EXPECT_EQ(testing::text(db, "SELECT value_json FROM settings WHERE key='k'"), "2");
}

TEST_F(SchemaTest, NoteOutlivesTheMessageItCameFrom) {
  // Deleting the source message clears source_message_id and leaves the note itself, so code that
  // reads notes has to expect a NULL source.
  exec(db,
       "INSERT INTO notes(id,account_id,title,body,source_message_id,revision,created_at,updated_at) "
       "VALUES ('n',1,'t','b',100,1,'x','x'); DELETE FROM messages WHERE id=100;");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM notes WHERE source_message_id IS NULL"), 1);
}

}  // namespace
}  // namespace quillpost_store
