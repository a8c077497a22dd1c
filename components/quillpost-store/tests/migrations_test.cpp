/*
 * Exercises the schema migrations of the message store on real SQLite databases in temporary
 * directories. A test builds a database at a chosen version, fills it with rows of that version
 * through the insert helpers, runs one step, a range of steps, the list index builder or the
 * conversion of a later build, and then reads the result back as single numbers or concatenated
 * texts. Failure tests check that the old version, the old schema and foreign key enforcement
 * survive. The helpers use fixed ids, which the expectations repeat, so a changed row there shifts
 * counts and orders in several tests.
 */
#include <set>

#include <zlib.h>

#include <gtest/gtest.h>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using testing::exec;
using testing::query_plan;
using testing::scalar;
using testing::text;

// Rows every schema version can hold, written with the columns of that version.
void insert_common_rows(Database& db, int version) {
  // The ids and values are chosen for the checks that follow. Sort orders 1, 2 and 0 put account 5
  // ahead of account 1, folders 10 and 50 have a sync token while 11 and 20 have none, and
  // messages 101 and 200 carry a submission in their sidecar, one in a server account and one in
  // the local one. Parents are inserted before children because foreign keys may be enforced at
  // this point.
  exec(
      db,
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) VALUES "
      "(1,'imap','Work','w@example.org','#112233',1,'{\"kind\":\"Imap\",\"email\":\"w@example.org\"}',11),"
      "(2,'local','Local Folders','','#185b94',2,'{}',12),"
      "(5,'corvane','Home','h@example.org','#445566',0,'{\"kind\":\"Corvane\"}',13);"
      "INSERT INTO folders(id,account_id,name,full_path,role,sync_token) VALUES "
      "(10,1,'Inbox','INBOX','inbox','tok'),(11,1,'Drafts','Drafts','drafts',NULL),"
      "(20,2,'Inbox','Inbox','inbox',NULL),(50,5,'Inbox','Inbox','inbox','t5');"
      "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES (zeroblob(32),42,42,1,0);"
      "INSERT INTO threads(id,account_id,subject_norm) VALUES (3,1,'hello');"
      "INSERT INTO "
      "messages(id,account_id,folder_id,remote_id,received_at,from_json,subject,seen,blob_hash,body_cached,"
      "thread_id,sidecar_json) VALUES "
      "(100,1,10,'r100',1000,'[{\"email\":\"a@x\"}]','Hello',0,zeroblob(32),1,3,NULL),"
      "(101,1,11,'r101',1001,'[]','Queued',0,NULL,0,NULL,'{\"submission\":\"7\"}'),"
      "(200,2,20,'200',1002,'[]','Local queued',1,NULL,0,NULL,'{\"submission\":\"8\"}');"
      "INSERT INTO calendars(id,account_id,name,colour) VALUES (4,1,'Cal','#abcdef');"
      "INSERT INTO events(id,calendar_id,uid,title,start_utc,end_utc) VALUES (40,4,'uid-40','Meeting',10,20);"
      "INSERT INTO addressbooks(id,account_id,name) VALUES (6,1,'Contacts');"
      "INSERT INTO contacts(id,addressbook_id,uid,display_name) VALUES (60,6,'c-60','Ann');"
      "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES (70,1,'\"Send\"','{}',5);"
      "INSERT INTO settings(key,value_json) VALUES "
      "('ui.preferences','{\"appearance.language\":\"de\",\"mail.preview\":true}');");
  // The version gates follow the tables: inserting into one that the given version does not have
  // yet would fail the whole setup. A caller that passes latest_schema_version gets all the
  // optional rows.
  if (version >= 5) {
    exec(db,
         "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES (8,1,'list','Tasks');"
         "INSERT INTO tasks(id,list_id,uid,vtodo_blob_hash,title,status,data_json) VALUES "
         "(80,8,'t-80',zeroblob(32),'Do it','\"NeedsAction\"','{}');");
  }
  // The hash is that of the blob of size 42 above, which is what makes the byte count of
  // content_usage predictable in the migration test.
  if (version >= 17) exec(db, "INSERT INTO mobile_cache_blobs(hash) VALUES (zeroblob(32));");
  if (version >= 19) {
    // The second insert names no columns, so it depends on the table having exactly two columns at
    // each version from 19 on.
    exec(db,
         "INSERT INTO account_profiles(id,name,icon,colour) VALUES (1,'Office','briefcase','#E1190E');"
         "INSERT INTO account_profile_members VALUES (1,1);");
  }
}

// The common rows and, for the rebuilds of the accounts table, accounts of the two kinds added later with
// rows that hang on them.
void insert_account_rebuild_rows(Database& db, int version) {
  // The common rows use accounts 1, 2 and 5, which leaves 7 and 8 free for the later kinds. The
  // database must already accept 'graph' and 'caldav' and have the microsoft_accounts and
  // configuration_accounts tables.
  insert_common_rows(db, version);
  // Account 7 has a status detail and account 8 has NULL there, so the comparison text covers both
  // a kept value and a kept NULL. Each of the two, like account 5, gets a dependent row in another
  // table, so that a rebuild which loses or cascades away references is noticed.
  exec(
      db,
      "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at,status,status_detail) "
      "VALUES (7,'graph','Graph','g@example.org','#778899','{}',14,'error','Sign in again'),"
      "(8,'caldav','Dav','d@example.org','#000000','{}',15,'offline',NULL);"
      "INSERT INTO microsoft_accounts VALUES (7,'user-7','client');"
      "INSERT INTO configuration_accounts(uuid,account_id) VALUES ('u-5',5);"
      "INSERT INTO calendars(id,account_id,name,colour) VALUES (9,8,'Dav cal','#123456');");
}

// Every column of every account, in id order.
const std::string kEveryAccountColumn =
    "SELECT group_concat(id||'/'||kind||'/'||display_name||'/'||email||'/'||colour||'/'||sort_order||'/'||"
    "coalesce(sync_window_days,'-')||'/'||settings_json||'/'||status||'/'||coalesce(status_detail,'-')||'/'||"
    "created_at, '|') FROM (SELECT * FROM accounts ORDER BY id)";

// After a rebuild of the accounts table by `step`: every account as `before`, every reference intact and
// foreign keys on again.
void expect_accounts_rebuilt(Database& db, int step, const std::string& before) {
  // The caller must take `before` with kEveryAccountColumn prior to the rebuild. That query wraps
  // the nullable columns in coalesce because one NULL would turn an account's whole text NULL, and
  // group_concat skips NULLs, so a missing account could go unseen on both sides.
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), step);
  EXPECT_EQ(text(db, kEveryAccountColumn), before);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  // Enforcement is a setting of the connection, not of the file. A rebuild that switched it off
  // and did not restore it would let later statements on this connection break references without
  // an error.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
}

// The parameter is the version the old database starts from. Several expectations depend on it,
// because a step only transforms rows that were there when it ran: rows inserted at version k have
// missed the data work of steps 1 to k.
class MigrateFromVersion : public ::testing::TestWithParam<int> {};

// A database built by the steps up to k, holding data, is carried to the current version with its data intact
// and ends with the same shape as a new database.
TEST_P(MigrateFromVersion, CarriesDataToTheCurrentVersion) {
  const int from = GetParam();
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "old.db", from);
  // Checked before any row is written, since the version gates of the insert helper and all later
  // branches rely on the database really being at this version.
  ASSERT_EQ(scalar(db, "SELECT version FROM schema_version"), from);
  insert_common_rows(db, from);

  QP_ASSERT_OK(migrate_schema(db, from, latest_schema_version));

  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), latest_schema_version);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  // The inner query does the sorting because group_concat itself promises no order. The ids must
  // survive unchanged, as folders, calendars and configuration rows refer to accounts by id.
  EXPECT_EQ(text(db, "SELECT group_concat(id||kind, ',') FROM (SELECT id,kind FROM accounts ORDER BY id)"),
            "1imap,2local,5corvane");
  // One text checks the message together with its folder, blob and thread. The 32 bytes of the
  // hash print as 64 hex digits, and a NULL in any part would make the whole concatenation NULL.
  EXPECT_EQ(
      text(db,
           "SELECT subject||'/'||folder_id||'/'||hex(blob_hash)||'/'||thread_id FROM messages WHERE id=100"),
      "Hello/10/" + std::string(64, '0') + "/3");
  // The join proves more than the survival of the event: it fails to count 1 if the calendar was
  // lost or was given another id.
  EXPECT_EQ(
      scalar(db, "SELECT count(*) FROM events e JOIN calendars c ON c.id=e.calendar_id WHERE e.uid='uid-40'"),
      1);
  EXPECT_EQ(text(db, "SELECT display_name FROM contacts WHERE id=60"), "Ann");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM local_ops WHERE id=70"), 1);
  if (from >= 5) {
    EXPECT_EQ(text(db, "SELECT title FROM tasks WHERE id=80"), "Do it");
  }

  // The kinds added by the rebuilds are accepted now.
  exec(db,
       "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES "
       "('caldav','D','d@x','#1','{}',0),('graph','G','g@x','#1','{}',0)");

  // Queued submissions reach the Outbox only through step 3.
  const auto outboxes = scalar(db, "SELECT count(*) FROM folders WHERE role='outbox' AND is_virtual=1");
  // With a start at version 1 or 2, account 1 gets one Outbox for message 101. Account 2 also has
  // a queued message but is local and gets none, and account 5 has nothing queued. From version 3
  // on the rows arrive after the step has run, so no Outbox appears.
  EXPECT_EQ(outboxes, from < 3 ? 1 : 0);

  // Synchronised real folders got their notification floor when the table was made.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM mail_notification_floors"), from < 19 ? 2 : 0);

  // The configuration row exists once and was switched on by step 15.
  EXPECT_EQ(text(db, "SELECT enabled||state FROM configuration_meta"), "1waiting");
  // The device id is generated, so the test can check its form but not its value.
  auto device = text(db, "SELECT device FROM configuration_meta");
  EXPECT_TRUE(configuration::is_portable_id(device)) << device;
  // Accounts and settings present before step 14 are turned into configuration rows and records.
  // For later starting versions the accounts are inserted afterwards, so these counts would not
  // hold.
  if (from < 14) {
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_accounts"), 2);  // not Local Folders
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_records WHERE key LIKE 'account/%'"), 2);
    EXPECT_EQ(text(db, "SELECT value_json FROM configuration_records WHERE key='preference/mail.preview'"),
              "true");
    // The settings row holds both a language and a preview preference. Only the preview may become
    // a shared record; the language stays out of the records.
    EXPECT_EQ(
        scalar(db, "SELECT count(*) FROM configuration_records WHERE key='preference/appearance.language'"),
        0);
    // The order follows sort order: account 5 before account 1.
    EXPECT_EQ(text(db, "SELECT value_json FROM configuration_records WHERE key='order'"),
              "[\"" + text(db, "SELECT uuid FROM configuration_accounts WHERE account_id=5") + "\",\"" +
                  text(db, "SELECT uuid FROM configuration_accounts WHERE account_id=1") + "\"]");
    // Records are stamped from the counter in configuration_meta. If the stored counter lagged
    // behind the highest record, a later change could be given a number that is already in use.
    EXPECT_EQ(scalar(db, "SELECT max(counter) FROM configuration_records"),
              scalar(db, "SELECT counter FROM configuration_meta"));
  }
  // Version 19 is the one start where this holds: earlier versions have no profile rows to insert,
  // and from version 20 on the profile is inserted after the step that copies profiles into the
  // configuration tables.
  if (from == 19) {
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_profiles WHERE profile_id=1"), 1);
    EXPECT_EQ(
        text(
            db,
            "SELECT json_extract(value_json,'$.name') FROM configuration_records WHERE key LIKE 'profile/%'"),
        "Office");
  }
  // The 42 bytes are those of the single blob listed in mobile_cache_blobs, a row the helper
  // writes from version 17 on. Its size and stored size are both 42, so this check does not tell
  // which of the two is summed. Databases starting at 22 or later receive the blob after the usage
  // was worked out.
  if (from >= 17 && from < 22) {
    EXPECT_EQ(scalar(db, "SELECT bytes FROM content_usage"), 42);
  }

  testing::TempDir fresh_dir;
  Database fresh = testing::database_at_version(fresh_dir.path() / "new.db", latest_schema_version);
  // Comparing with a database that never held data catches leftovers of a rebuild, such as a
  // helper table, and indexes or triggers that were dropped with the old table and not created
  // again. The column comparison below names the table in its message, which makes a mismatch
  // easier to place.
  EXPECT_EQ(testing::schema_objects(db), testing::schema_objects(fresh));
  for (const char* table : {"accounts", "folders", "messages", "events", "configuration_accounts"}) {
    EXPECT_EQ(testing::columns_of(db, table), testing::columns_of(fresh, table)) << table;
  }
}

// Range excludes its end, so the parameters run from 1 to latest_schema_version - 1 and a new
// schema version adds a case without an edit here.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, MigrateFromVersion, ::testing::Range(1, latest_schema_version));

// Covers the three situations step 3 can meet: an account with a queued message and no Outbox (1),
// a local account with a queued message (2), and an account whose Outbox is already there (5).
// Message membership and the folder counts must agree afterwards.
TEST(MigrationStepTest, StepThreeProjectsQueuedSubmissionsOnce) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "v2.db", 2);
  insert_common_rows(db, 2);
  // Account 5 already has its virtual Outbox and a queued message.
  exec(db,
       "INSERT INTO folders(id,account_id,name,full_path,role,is_virtual) VALUES "
       "(55,5,'Outbox','Outbox','outbox',1);"
       "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,sidecar_json) VALUES "
       "(500,5,50,0,'[]','{\"submission\":\"9\"}');");
  QP_ASSERT_OK(run_migration_step(db, 3));
  // The existing Outbox 55 is reused; a second one would split the account's queued mail over two
  // folders.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders WHERE account_id=5 AND role='outbox'"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders WHERE account_id=2 AND role='outbox'"), 0);
  // The new folder's id is assigned by the database, so it is looked up here and spliced into the
  // queries below.
  const auto outbox1 =
      scalar(db, "SELECT id FROM folders WHERE account_id=1 AND role='outbox' AND is_virtual=1");
  // The link is a row in message_folders.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM message_folders WHERE message_id=101 AND folder_id=" +
                           std::to_string(outbox1)),
            1);
  // Drafts no longer counts the queued message; the Outbox does; the Inbox is unchanged.
  EXPECT_EQ(text(db, "SELECT total_count||'/'||unread_count FROM folders WHERE id=11"), "0/0");
  EXPECT_EQ(
      text(db, "SELECT total_count||'/'||unread_count FROM folders WHERE id=" + std::to_string(outbox1)),
      "1/1");
  EXPECT_EQ(text(db, "SELECT total_count||'/'||unread_count FROM folders WHERE id=10"), "1/1");
  // Message 500 sits in Inbox 50 and is counted in the existing Outbox 55, which shows that the
  // reused folder gets its counts refreshed as well.
  EXPECT_EQ(scalar(db, "SELECT total_count FROM folders WHERE id=55"), 1);
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 3);
}

// The parameter is the step that rebuilds the accounts table. Each case starts from the version
// just before it.
class AccountRebuild : public ::testing::TestWithParam<int> {};

// Runs the step twice on the same database, first with a dangling reference and then without it.
// The second run also proves that the failed one left nothing behind that would block a retry.
TEST_P(AccountRebuild, BrokenReferencesStopTheStepAndLeaveNothing) {
  const int step = GetParam();
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "broken.db", step - 1);
  insert_common_rows(db, step - 1);
  exec(db,
       "PRAGMA foreign_keys=0;"
       "INSERT INTO messages(id,account_id,folder_id,received_at,from_json) VALUES (900,1,999,0,'[]');"
       "PRAGMA foreign_keys=1;");
  auto result = run_migration_step(db, step);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StoreError::invalid("Account migration broke references"));
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), step - 1);
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  // The new table is built under this name first. A leftover would make the next attempt fail when
  // it creates the table again.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='accounts_next'"), 0);
  // Step 9 introduces 'caldav' and step 24 introduces 'graph'. The insert must still be refused,
  // which shows that the old table with its old list of kinds is the one in place.
  const char* added = step == 9 ? "caldav" : "graph";
  EXPECT_FALSE(quillpost_store::testing::raw_sql(db)
                   .execute("INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) "
                            "VALUES (?1,'x','x','x','{}',0)",
                            added)
                   .has_value());
  // Step 24 also creates microsoft_accounts, so its absence shows that the rollback covers the
  // whole step and not just the accounts table.
  if (step == 24) {
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='microsoft_accounts'"), 0);
  }

  // With the reference repaired the step goes through and keeps the ids.
  exec(db, "DELETE FROM messages WHERE id=900");
  QP_ASSERT_OK(run_migration_step(db, step));
  EXPECT_EQ(text(db, "SELECT group_concat(id, ',') FROM (SELECT id FROM accounts ORDER BY id)"), "1,2,5");
  // Dropping a parent table while foreign keys are enforced deletes its rows first, and that
  // cascades to the children. Messages 100 and 101 still being there shows that the rebuild did
  // not trigger this.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages WHERE account_id=1"), 2);
}

INSTANTIATE_TEST_SUITE_P(BothRebuilds, AccountRebuild, ::testing::Values(9, 24));

// The step looks at which sharing columns the folders table already has. With all of them present
// it has nothing to add, and with just some of them it refuses, because it cannot tell what state
// the table is in.
TEST(MigrationStepTest, SharingColumnsAreAddedOnceOrRefusedWhenHalfThere) {
  testing::TempDir dir;
  {
    Database db = testing::database_at_version(dir.path() / "half.db", 25);
    // One column out of the set is enough to make the table half migrated. The version must stay
    // at 25 so that the step is not taken as done.
    exec(db, "ALTER TABLE folders ADD COLUMN owner TEXT");
    auto result = run_migration_step(db, 26);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StoreError::invalid("Incomplete shared folder migration"));
    EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 25);
  }
  {
    Database db = testing::database_at_version(dir.path() / "full.db", 25);
    // All eleven present already, in an order of their own: the step adds nothing.
    exec(db,
         "ALTER TABLE folders ADD COLUMN shared_role TEXT; ALTER TABLE folders ADD COLUMN owner TEXT;"
         "ALTER TABLE folders ADD COLUMN is_shared INTEGER NOT NULL DEFAULT 0;"
         "ALTER TABLE folders ADD COLUMN can_write INTEGER; ALTER TABLE folders ADD COLUMN can_mark_seen "
         "INTEGER;"
         "ALTER TABLE folders ADD COLUMN can_mark_keywords INTEGER; ALTER TABLE folders ADD COLUMN "
         "can_add_items INTEGER;"
         "ALTER TABLE folders ADD COLUMN can_remove_items INTEGER; ALTER TABLE folders ADD COLUMN "
         "can_create_child INTEGER;"
         "ALTER TABLE folders ADD COLUMN can_rename INTEGER; ALTER TABLE folders ADD COLUMN can_delete "
         "INTEGER;"
         "ALTER TABLE folders ADD COLUMN can_submit INTEGER NOT NULL DEFAULT 0;");
    auto before = testing::columns_of(db, "folders");
    // The range covers steps 26 and 27, so the unchanged column list below holds for both, while
    // the version still moves on by two.
    QP_ASSERT_OK(migrate_schema(db, 25, 27));
    EXPECT_EQ(testing::columns_of(db, "folders"), before);
    EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 27);
  }
}

// A database with mail gets the subject index of the folder list from the list's indexes, keeps its
// messages and its version, and a folder page sorted by subject (either direction, first page or after a
// cursor) is read from that index without sorting the folder.
TEST(ListIndexTest, TheSubjectOrderOfVisibleFolderMailIsIndexed) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "v27.db", 27);
  insert_common_rows(db, 27);
  // The rows set traps for the order and the filter. 'Apple' and 'apple' are equal without regard
  // to case, so the id must decide between them. Messages 114 (discarded), 115 (to be purged) and
  // 116 (another folder) have subjects that would sort at or near the front if the filter let them
  // through.
  exec(db,
       "INSERT INTO "
       "messages(id,account_id,folder_id,received_at,from_json,subject,sidecar_json,pending_purge) "
       "VALUES (110,1,10,5,'[]','banana',NULL,NULL),(111,1,10,6,'[]','Apple',NULL,NULL),"
       "(112,1,10,7,'[]','cherry',NULL,NULL),(113,1,10,8,'[]','apple',NULL,NULL),"
       "(114,1,10,9,'[]','Aardvark','{\"discarded\":true}',NULL),(115,1,10,10,'[]','aaa',NULL,70),"
       "(116,1,11,11,'[]','Abacus',NULL,NULL)");
  // Guards the test itself: were the index there already, the checks after the call would prove
  // nothing about it.
  ASSERT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='messages_visible_folder_subject'"), 0);

  QP_ASSERT_OK(add_list_indexes(db));

  // The list indexes are not a schema step, so adding them must not move the version.
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 27);
  EXPECT_EQ(scalar(db,
                   "SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                   "name='messages_visible_folder_subject' AND tbl_name='messages'"),
            1);
  // Three messages come from the common rows and seven from the insert above.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages"), 10);
  EXPECT_EQ(
      text(
          db,
          "SELECT group_concat(subject, ',') FROM (SELECT subject FROM messages WHERE id BETWEEN 110 AND 116 "
          "ORDER BY id)"),
      "banana,Apple,cherry,apple,Aardvark,aaa,Abacus");
  EXPECT_EQ(text(db, "PRAGMA integrity_check(messages)"), "ok");

  // The page queries repeat the filter of the message list. Whether SQLite can use the index
  // depends on how a query words its expressions, so this text has to change together with the
  // index definition.
  const std::string visible =
      "pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 AND folder_id=10";
  // One page request: keyset is the extra condition that continues after a cursor, empty for the
  // first page, and ids is the expected result in order.
  struct Case {
    const char* name;
    std::string keyset;
    const char* direction;
    const char* ids;
  };
  // Five messages are visible in folder 10: Apple 111, apple 113, banana 110, cherry 112 and Hello
  // 100. A cursor on apple with id 111 going up continues with 113, the other row with an equal
  // subject. Going down from id 113, just 111 is left. A cursor on the subject alone would skip or
  // repeat such rows.
  const std::vector<Case> cases{
      {"first page ascending", "", "ASC", "111,113,110,112,100"},
      {"first page descending", "", "DESC", "100,112,110,113,111"},
      {"after a cursor ascending",
       " AND (subject COLLATE NOCASE>'apple' OR (subject COLLATE NOCASE='apple' AND id>111))", "ASC",
       "113,110,112,100"},
      {"after a cursor descending",
       " AND (subject COLLATE NOCASE<'apple' OR (subject COLLATE NOCASE='apple' AND id<113))", "DESC", "111"},
  };
  for (const auto& c : cases) {
    // The id follows the same direction as the subject. With opposite directions a single pass
    // over the index could not deliver the order and SQLite would have to sort.
    const std::string page = "SELECT id, subject COLLATE NOCASE AS sort_key FROM messages WHERE " + visible +
                             c.keyset + " ORDER BY sort_key COLLATE NOCASE " + c.direction + ", id " +
                             c.direction + " LIMIT 50";
    const std::string plan = query_plan(db, page);
    EXPECT_NE(plan.find("USING INDEX messages_visible_folder_subject"), std::string::npos)
        << c.name << ": " << plan;
    // SQLite reports a separate sorting pass in its plan as a temporary B-tree. Its absence means
    // the rows leave the index in the requested order, so a page can stop at its limit without
    // reading the whole folder.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.name << ": " << plan;
    EXPECT_EQ(text(db, "SELECT group_concat(id, ',') FROM (" + page + ")"), c.ids) << c.name;
  }
}

// A database with mail gets the two counting ranges of the message table (the counts of cached bodies and
// of visible mail per folder read them) and keeps its messages; a second call changes nothing.
TEST(ListIndexTest, TheCountingRangesAreAddedOnceAndKeepTheMail) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "v27.db", 27);
  insert_common_rows(db, 27);

  QP_ASSERT_OK(add_list_indexes(db));
  // The snapshot is taken after the first call, so the comparison shows that a repeat neither
  // fails on existing indexes nor adds anything.
  const auto objects = testing::schema_objects(db);
  QP_ASSERT_OK(add_list_indexes(db));
  EXPECT_EQ(testing::schema_objects(db), objects);

  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 27);
  EXPECT_EQ(
      scalar(db,
             "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='messages' AND name IN "
             "('messages_account_cached','messages_visible_membership')"),
      2);
  // Only message 100 has a cached body. The values are compared one by one because one of the new
  // indexes serves the count of cached bodies.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id||':'||body_cached, ',') FROM (SELECT id,body_cached FROM "
                 "messages ORDER BY id)"),
            "100:1,101:0,200:0");
  EXPECT_EQ(text(db, "PRAGMA integrity_check(messages)"), "ok");
}

// A database with mail, measured by the planner, gets the list's indexes, measured too, and the message
// list's page statements for
// the sender and size orders of a folder, and for every order of the views over all folders and of the
// flagged view, read their first page from an index range without sorting.
TEST(ListIndexTest, EveryOrderOfEveryViewIsIndexedAndMeasured) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "v27.db", 27);
  insert_common_rows(db, 27);
  // Message 111 has an empty sender name and 113 has none, so both must fall back to the address.
  // Messages 111 and 113 share size 10 to test the tie on id. Messages 114 and 115 are flagged but
  // hidden, and would show up in the flagged views if the visibility filter were missing.
  exec(db,
       "INSERT INTO "
       "messages(id,account_id,folder_id,received_at,from_json,subject,size,flagged,sidecar_json,pending_"
       "purge) "
       "VALUES (110,1,10,5,'[{\"name\":\"bea\",\"email\":\"z@x\"}]','banana',30,1,NULL,NULL),"
       "(111,1,10,6,'[{\"name\":\"\",\"email\":\"Carl@x\"}]','Apple',10,0,NULL,NULL),"
       "(112,1,11,7,'[{\"name\":\"Abe\",\"email\":\"y@x\"}]','cherry',20,1,NULL,NULL),"
       "(113,1,10,8,'[{\"email\":\"ann@x\"}]','apple',10,1,NULL,NULL),"
       "(114,1,10,9,'[{\"name\":\"Aaron\"}]','Aardvark',5,1,'{\"discarded\":true}',NULL),"
       "(115,1,10,10,'[{\"name\":\"Aaron\"}]','aaa',1,1,NULL,70)");
  // The planner has measured the older indexes: the new ones must be measured too, or it would take
  // one of them, believing it narrower, for queries the measured ones serve.
  exec(db, "ANALYZE");

  QP_ASSERT_OK(add_list_indexes(db));

  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 27);
  // A row in sqlite_stat1 is the proof of measurement. The second query below looks for the same
  // nine names in the schema, which separates an index that was not created from one that was
  // created but not measured.
  EXPECT_EQ(
      scalar(db,
             "SELECT count(*) FROM sqlite_stat1 WHERE tbl='messages' AND idx IN "
             "('messages_visible_folder_sender','messages_visible_folder_size','messages_visible_subject',"
             "'messages_visible_sender','messages_visible_size','messages_flagged_date',"
             "'messages_flagged_subject','messages_flagged_sender','messages_flagged_size')"),
      9);
  EXPECT_EQ(
      scalar(db,
             "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='messages' AND name IN "
             "('messages_visible_folder_sender','messages_visible_folder_size','messages_visible_subject',"
             "'messages_visible_sender','messages_visible_size','messages_flagged_date',"
             "'messages_flagged_subject','messages_flagged_sender','messages_flagged_size')"),
      9);
  EXPECT_EQ(text(db, "PRAGMA integrity_check(messages)"), "ok");

  const std::string visible =
      "pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0";
  // The sender shown is the first author's name, or the address when the name is empty or missing,
  // or else an empty text. SQLite matches an index on an expression only when the query uses the
  // same expression, so this wording is part of what is tested.
  const std::string sender =
      "COALESCE(NULLIF(json_extract(from_json,'$[0].name'),''),json_extract(from_json,'$[0].email'),'') "
      "COLLATE NOCASE";
  // One view and order of the message list. collate is kept apart from key because it has to be
  // repeated in ORDER BY, and stays empty for the numeric keys.
  struct Case {
    const char* name;
    std::string key;
    std::string collate;
    std::string from;  // the table, and the index the list names for the views over all folders
    std::string where;
    const char* direction;
    const char* index;
    const char* ids;
  };
  // Traced for all folders by sender, ascending: 101 and 200 have no author and sort first as
  // empty texts, then a@x (100), Abe (112), ann@x (113), bea (110) and Carl@x (111). By size, the
  // three common messages were stored without one and come before the two of size 10, where the id
  // decides: 111, then 113 when ascending.
  const std::vector<Case> cases{
      {"folder by sender", sender, " COLLATE NOCASE", "messages", visible + " AND folder_id=10", "ASC",
       "messages_visible_folder_sender", "100,113,110,111"},
      {"folder by size", "size", "", "messages", visible + " AND folder_id=10", "DESC",
       "messages_visible_folder_size", "110,113,111,100"},
      {"all folders by subject", "subject COLLATE NOCASE", " COLLATE NOCASE",
       "messages INDEXED BY messages_visible_subject", visible, "DESC", "messages_visible_subject",
       "101,200,100,112,110,113,111"},
      {"all folders by sender", sender, " COLLATE NOCASE", "messages INDEXED BY messages_visible_sender",
       visible, "ASC", "messages_visible_sender", "101,200,100,112,113,110,111"},
      {"all folders by size", "size", "", "messages INDEXED BY messages_visible_size", visible, "ASC",
       "messages_visible_size", "100,101,200,111,113,112,110"},
      {"flagged by date", "received_at", "", "messages INDEXED BY messages_flagged_date",
       visible + " AND flagged=1", "DESC", "messages_flagged_date", "113,112,110"},
      {"flagged by subject", "subject COLLATE NOCASE", " COLLATE NOCASE",
       "messages INDEXED BY messages_flagged_subject", visible + " AND flagged=1", "ASC",
       "messages_flagged_subject", "113,110,112"},
      {"flagged by sender", sender, " COLLATE NOCASE", "messages INDEXED BY messages_flagged_sender",
       visible + " AND flagged=1", "DESC", "messages_flagged_sender", "110,113,112"},
      {"flagged by size", "size", "", "messages INDEXED BY messages_flagged_size", visible + " AND flagged=1",
       "DESC", "messages_flagged_size", "110,112,113"},
  };
  for (const auto& c : cases) {
    // INDEXED BY in the from part makes SQLite reject the statement if that index cannot serve it,
    // so for the views over all folders a mismatch appears as an error and not as a slow query.
    // The folder views leave the choice to the planner, which is where the measurements matter.
    const std::string page = "SELECT id, " + c.key + " AS sort_key FROM " + c.from + " WHERE " + c.where +
                             " ORDER BY sort_key" + c.collate + " " + c.direction + ", id " + c.direction +
                             " LIMIT 50";
    const std::string plan = query_plan(db, page);
    EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << c.name << ": " << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.name << ": " << plan;
    EXPECT_EQ(text(db, "SELECT group_concat(id, ',') FROM (" + page + ")"), c.ids) << c.name;
  }
}

// A store that an earlier build left at versions 31 to 33 (the accounts table without its fixed kinds, a
// table of kinds and two triggers) is brought back to the fixed list of the eight kinds: every account and
// everything that hangs on it stays, the table of kinds and its triggers go, and a row of another kind is
// refused by the table's own check.
TEST(LaterBuildTest, TheAccountsTableGetsItsFixedKindsBack) {
  // Versions 31 and 33 have the table of kinds with its triggers; 34 is the first version after
  // that range. All three must end in the same shape.
  for (int version : {31, 33, 34}) {
    SCOPED_TRACE(version);
    testing::TempDir dir;
    Database db = testing::database_of_later_build(dir.path() / "later.db", version);
    // The version given here only opens the gates of the insert helper. The rows themselves go
    // into the schema of the later build.
    insert_account_rebuild_rows(db, latest_schema_version);
    // Taken before the conversion, while the later build's accounts table is still in place, so
    // the comparison covers each column of all five accounts.
    const std::string before = text(db, kEveryAccountColumn);

    QP_ASSERT_OK(bring_later_build_back(db, version));

    expect_accounts_rebuilt(db, latest_schema_version, before);
    EXPECT_EQ(scalar(db,
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('accounts_next','account_kinds',"
                     "'accounts_kind_insert','accounts_kind_update')"),
              0);
    EXPECT_NE(text(db, "SELECT sql FROM sqlite_master WHERE name='accounts'")
                  .find("CHECK (kind IN ('corvane','ews','imap','caldav','pop3','gmail','graph','local'))"),
              std::string::npos);

    // Deleting is a test of the references. Rows hanging on 1, 7 and 8 vanish only if the other
    // tables still point at the rebuilt accounts table with their cascades intact. Account 5 is
    // kept to show that its configuration row is not swept away with them.
    exec(db, "DELETE FROM accounts WHERE id IN (1,7,8)");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM microsoft_accounts"), 0);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM folders WHERE account_id=1"), 0);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM calendars WHERE account_id IN (1,8)"), 0);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_accounts WHERE account_id=5"), 1);

    // All other values are acceptable, so the kind is the one reason for refusal. The error text
    // is checked as well, since a leftover trigger could also refuse the row but with a different
    // message.
    auto refused = quillpost_store::testing::raw_sql(db).execute_batch(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
        "(20,'ledger','L','l@x','#1','{}',0)");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().debug_string().find("CHECK constraint failed"), std::string::npos)
        << refused.error().debug_string();
  }
}

// A rebuilt accounts table that would leave a reference broken stops the conversion: nothing of it stays,
// the version is the earlier build's and foreign keys are on again.
TEST(LaterBuildTest, BrokenReferencesStopTheConversionAndLeaveNothing) {
  testing::TempDir dir;
  Database db = testing::database_of_later_build(dir.path() / "broken.db", 33);
  insert_common_rows(db, latest_schema_version);
  exec(db,
       "PRAGMA foreign_keys=0;"
       "INSERT INTO messages(id,account_id,folder_id,received_at,from_json) VALUES (900,1,999,0,'[]');"
       "PRAGMA foreign_keys=1;");
  // The snapshot includes the later build's own tables and triggers, which must all be back after
  // the failure, even those the conversion had already dropped.
  const auto objects = testing::schema_objects(db);
  auto result = bring_later_build_back(db, 33);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StoreError::invalid("Account migration broke references"));
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 33);
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(testing::schema_objects(db), objects);
  // The column for search terms belongs to the later build and is the last one of the table.
  // Finding it still there shows that the work on messages is undone, or not begun, along with the
  // work on accounts.
  EXPECT_EQ(testing::columns_of(db, "messages").back(), "search_terms_json");
}

// A message's search terms, which versions 32 to 35 kept in a column of their own (deflated when long, as
// JSON text when short or as text), go back into the sidecar's `index`, the sidecar's other members kept,
// and the column goes. The full-text entry is then removed with exactly the values it was indexed with;
// terms that do not inflate leave the row without terms rather than with others.
TEST(LaterBuildTest, SearchTermsGoBackIntoTheSidecarAndTheirColumnGoes) {
  testing::TempDir dir;
  Database db = testing::database_of_later_build(dir.path() / "later.db", 35);
  insert_common_rows(db, latest_schema_version);
  // Builds at least 40,000 bytes, long enough for the deflated form, and includes characters of
  // two and three bytes in UTF-8, so that a length counted in characters instead of bytes would
  // give a wrong result.
  std::string long_body;
  for (int i = 0; long_body.size() < 40'000; ++i)
    long_body += "word" + std::to_string(i % 997) + " Grüße über ☃ line " + std::to_string(i) + "\n";
  // The result goes into an x'..' literal, which carries arbitrary bytes without any quoting.
  // Taking each byte as unsigned keeps the shift from producing a negative index for bytes above
  // 127.
  const auto hex_of = [](const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char ch : bytes) {
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    return hex;
  };
  // The deflated form: a mark, the text's length (four bytes, least significant first), the zlib stream.
  const auto deflated = [](const std::string& json) {
    // compressBound gives the worst case size, so the buffer cannot be too small. compress2 then
    // replaces length with the size it really used, and the resize below cuts off the unused rest.
    uLongf length = compressBound(static_cast<uLong>(json.size()));
    std::string packed(5 + length, '\0');
    packed[0] = '\x01';
    // The size stored is that of the text before compression. A text of 300 bytes gives 44, 1, 0,
    // 0, since 300 = 44 + 1 * 256.
    for (std::size_t i = 0; i < 4; ++i) packed[1 + i] = static_cast<char>((json.size() >> (8 * i)) & 0xFFU);
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data() + 5), &length,
                        reinterpret_cast<const Bytef*>(json.data()), static_cast<uLong>(json.size()), 1),
              Z_OK);
    packed.resize(5 + length);
    return packed;
  };
  // The four shapes the column can have. JsonBlob and JsonText hold the same characters but differ
  // in SQLite's storage type, which the conversion must cope with.
  enum class Form { Deflated, JsonBlob, JsonText, Damaged };
  struct Case {
    int id;
    std::string body;
    Form form;
    const char* sidecar;  // the sidecar the earlier build left beside the column
  };
  // The sidecars differ on purpose. Message 120 has an index with other terms that must be
  // replaced, 121 has a null index beside a member that must be kept, 122 has no sidecar so one
  // must be made, and 123 has a null index that must stay null.
  const Case cases[] = {
      {120, "a few words brief", Form::JsonBlob,
       R"({"received_at":null,"index":{"subject":"s","from_text":"","to_text":"","body":"","attachment_names":""}})"},
      {121, long_body + " kumquat", Form::Deflated, R"({"received_at":null,"index":null,"discarded":true})"},
      {122, long_body + " quince", Form::JsonText, nullptr},
      {123, "damaged words", Form::Damaged, R"({"received_at":null,"index":null})"},
  };
  for (const Case& c : cases) {
    const SearchDocument terms{"Subject " + std::to_string(c.id), "alice", "bob", c.body, "notes.txt"};
    const std::string json = quillpost_contracts::json::to_json_text(terms);
    // The cast turns the same hex bytes into a text value. The damaged value keeps the leading
    // mark of the deflated form but has too little behind it to inflate.
    const std::string column = c.form == Form::Deflated   ? "x'" + hex_of(deflated(json)) + "'"
                               : c.form == Form::JsonBlob ? "x'" + hex_of(json) + "'"
                               : c.form == Form::JsonText ? "CAST(x'" + hex_of(json) + "' AS TEXT)"
                                                          : "x'01ffff0000789c00'";
    exec(db,
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,sidecar_json,search_terms_json) "
         "VALUES (" +
             std::to_string(c.id) + ",1,10,0,'[]'," +
             (c.sidecar ? "'" + std::string(c.sidecar) + "'" : std::string("NULL")) + "," + column + ")");
    // The damaged row gets no full-text entry, because its terms could not be recovered to remove
    // it again, and the final checks would then find it.
    if (c.form != Form::Damaged) {
      QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute(
          "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
          "VALUES(?1,?2,?3,?4,?5,?6)",
          c.id, terms.subject, terms.from_text, terms.to_text, terms.body, terms.attachment_names));
    }
  }

  QP_ASSERT_OK(bring_later_build_back(db, 35));

  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), latest_schema_version);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name='search_terms_json'"),
            0);
  EXPECT_EQ(scalar(db, "SELECT json_extract(sidecar_json,'$.discarded') FROM messages WHERE id=121"), 1);
  // json_type returns the text 'null' for a JSON null and SQL NULL for a missing member, so this
  // also proves that the member is still there.
  EXPECT_EQ(text(db, "SELECT json_type(sidecar_json,'$.index') FROM messages WHERE id=123"), "null");
  for (const Case& c : cases) {
    if (c.form == Form::Damaged) continue;
    SCOPED_TRACE(c.id);
    auto sidecar = load_message_sidecar(db, c.id);
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error().debug_string();
    // Asserted before the index is read below, since dereferencing an empty optional is undefined.
    ASSERT_TRUE(sidecar->index.has_value());
    EXPECT_EQ(sidecar->index->body, c.body);
    const SearchDocument& indexed = *sidecar->index;
    // The 'delete' command of FTS5 does not look up what was indexed; it removes the terms of the
    // values it is given. If the restored terms differed from the original ones, words would stay
    // in the index and still match.
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute(
        "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,attachment_names) "
        "VALUES('delete',?1,?2,?3,?4,?5,?6)",
        c.id, indexed.subject, indexed.from_text, indexed.to_text, indexed.body, indexed.attachment_names));
  }
  // Each body contributes a word of its own, and 'alice' is the sender in all of them, so one
  // query covers the three messages and a second column.
  EXPECT_EQ(
      scalar(
          db,
          "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kumquat OR brief OR quince OR alice'"),
      0);
  // FTS5 raises an error here if its index is inconsistent, which would expose a removal with
  // wrong values that the few searched words do not reveal.
  exec(db, "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

// The state words that rows of earlier builds hold become the JSON texts of their values: appointments
// (before version 33) held the calendar format's words (CONFIRMED, OPAQUE, ACCEPTED), tasks saved on this
// device (before version 35) its status word and a due instant ending in Z, which is written as a server's
// listing writes it. Rows that hold the new form already, or nothing, are left alone.
TEST(LaterBuildTest, RowTextsOfEarlierBuildsAreRewritten) {
  // version is the later build's version to start from, rows is the insert, and read gathers the
  // converted rows into one text to compare with expected.
  struct Case {
    int version;
    std::string rows;
    std::string read;
    std::string expected;
  };
  // Versions 32 and 34 are the last ones that hold the old words for events and for tasks. Event
  // 44 mixes a status in the new form, no transparency and an old participation word, so each
  // column must be judged by itself. Task 82 keeps its fraction: 14:30:00.5Z becomes
  // 14:30:00.5+00:00, while the due value of 83, a day without a time, stays as it is.
  const Case cases[] = {
      {32,
       "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc,status,transparency,my_partstat) VALUES "
       "(41,4,'a',1,2,'CONFIRMED','OPAQUE','ACCEPTED'),(42,4,'b',1,2,'CANCELLED','TRANSPARENT','NEEDS-ACTION'"
       "),"
       "(43,4,'c',1,2,'TENTATIVE','OPAQUE','DELEGATED'),(44,4,'d',1,2,'\"Confirmed\"',NULL,'TENTATIVE')",
       "SELECT group_concat(id||' '||coalesce(status,'-')||' '||coalesce(transparency,'-')||' '||"
       "coalesce(my_partstat,'-'),'|') FROM (SELECT * FROM events ORDER BY id)",
       "40 - - -|41 \"Confirmed\" \"Busy\" \"Accepted\"|42 \"Cancelled\" \"Free\" \"NeedsAction\"|"
       "43 \"Tentative\" \"Busy\" \"Delegated\"|44 \"Confirmed\" - \"Tentative\""},
      {34,
       "INSERT INTO tasks(id,list_id,uid,vtodo_blob_hash,title,status,due_sort,data_json) VALUES "
       "(81,8,'a',zeroblob(32),'a','NEEDS-ACTION','2026-03-14T14:30:00Z','{}'),"
       "(82,8,'b',zeroblob(32),'b','IN-PROCESS','2026-03-14T14:30:00.5Z','{}'),"
       "(83,8,'c',zeroblob(32),'c','COMPLETED','2026-05-01','{}'),"
       "(84,8,'d',zeroblob(32),'d','CANCELLED',NULL,'{}'),"
       "(85,8,'e',zeroblob(32),'e','\"Completed\"','2026-03-14T14:30:00+00:00','{}')",
       "SELECT group_concat(id||' '||status||' '||coalesce(due_sort,'-'),'|') FROM "
       "(SELECT * FROM tasks ORDER BY id)",
       "80 \"NeedsAction\" -|81 \"NeedsAction\" 2026-03-14T14:30:00+00:00|"
       "82 \"InProgress\" 2026-03-14T14:30:00.5+00:00|83 \"Completed\" 2026-05-01|84 \"Cancelled\" -|"
       "85 \"Completed\" 2026-03-14T14:30:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testing::TempDir dir;
    Database db = testing::database_of_later_build(dir.path() / "later.db", c.version);
    // Adds event 40 without any state words and task 80 in the new form, which appear first in the
    // expected texts and must come through unchanged.
    insert_common_rows(db, latest_schema_version);
    exec(db, c.rows);
    QP_ASSERT_OK(bring_later_build_back(db, c.version));
    EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), latest_schema_version);
    EXPECT_EQ(text(db, c.read), c.expected);
  }
}

// An empty range of steps must succeed without touching the schema, so opening a current database
// costs nothing. A step number past the last one is an error and not a silent success, which would
// leave a version that no step stands behind.
TEST(MigrationStepTest, CurrentVersionNeedsNoStepAndTheNextIsRefused) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "current.db", latest_schema_version);
  auto before = testing::schema_objects(db);
  QP_ASSERT_OK(migrate_schema(db, latest_schema_version, latest_schema_version));
  EXPECT_EQ(testing::schema_objects(db), before);
  auto next = run_migration_step(db, latest_schema_version + 1);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), StoreError::invalid("Unsupported schema version"));
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), latest_schema_version);
}

// Shows that a step is atomic and that a run stops at the first step that fails. The failure comes
// in the middle of the step, after it has already created something.
TEST(MigrationStepTest, FailedStepLeavesThePreviousVersionAndNothingOfItself) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "v4.db", 4);
  exec(db, "CREATE TABLE tasks(x)");  // step 5 creates task_lists, then fails on tasks
  auto result = migrate_schema(db, 4, latest_schema_version);
  ASSERT_FALSE(result.has_value());
  // The error is the one from SQLite, passed on by kind, in contrast to the errors that the steps
  // raise themselves for data they refuse.
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Sql);
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 4);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='task_lists'"), 0);
  // Autocommit is off while a transaction is open. Were the failed step's transaction still
  // pending, later writes on this connection would silently join it.
  EXPECT_TRUE(db.is_autocommit());
}

// Step 20 copies the profiles into configuration records and checks them on the way. One bad
// profile stops the whole step instead of being skipped.
TEST(MigrationStepTest, ProfileThatBreaksTheSharedRulesStopsStepTwenty) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "v19.db", 19);
  // The leading space in the name is the broken rule. The table of version 19 accepts it, so the
  // refusal comes from the step and not from this insert.
  exec(db, "INSERT INTO account_profiles(id,name,icon,colour) VALUES (1,' padded','star','#E1190E')");
  auto result = run_migration_step(db, 20);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StoreError::invalid("Invalid shared profile"));
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 19);
  // The table belongs to the step, so its absence confirms the rollback.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='configuration_profiles'"), 0);
}

// Without accounts or settings the steps have nothing to turn into records, yet the single
// configuration row must still be created and enabled.
TEST(MigrationStepTest, NewDatabaseEndsWithConfigurationSwitchedOn) {
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "new.db", latest_schema_version);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_meta"), 1);
  // The text joins enabled 1, state waiting, generation 0 and counter 0. A counter of 0 fits the
  // empty record table checked next.
  EXPECT_EQ(text(db, "SELECT enabled||state||generation||counter FROM configuration_meta"), "1waiting00");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM configuration_records"), 0);
}

}  // namespace
}  // namespace quillpost_store
