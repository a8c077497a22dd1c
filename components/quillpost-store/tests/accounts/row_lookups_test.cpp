/*
 * Checks the small SQL lookups that other store operations build on, above all how they report
 * missing rows, NULLs, wrong parameter counts and numbers out of range. SetUp seeds the same
 * account, folders, threads and messages before each test. A test adds its own rows with write,
 * then passes a body to with_db, which lends it the database of the writer connection. Failures
 * are told apart by the condition inside the SQL error or by the store's not-found error.
 */
#include <string>

#include <gtest/gtest.h>

#include "row_lookups_internal.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::model::JobKind;
using quillpost_contracts::model::LocalOpKind;

/// Runs lookups on the writer connection, as the store operations that call them do.
class RowLookupsTest : public testing::StoreFixture {
 protected:
  // Several rows exist for one edge case: folder 2 has no remote id, folder 4 lies below folder 3,
  // threads 5 and 3 share a remote id, and message 11 has NULL where message 10 has a remote id
  // and sidecar.
  void SetUp() override {
    insert_account(1);
    write(
        "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES"
        "(1,1,'Inbox','Inbox','inbox','INBOX'),(2,1,'Drafts','Drafts','drafts',NULL),"
        "(3,1,'Projects','Projects',NULL,'p'),(4,1,'Q1','Projects/Q1',NULL,'q1');"
        "UPDATE folders SET parent_id=3 WHERE id=4;"
        "INSERT INTO threads(id,account_id,remote_thread_id) VALUES(5,1,'t'),(3,1,'t');"
        "INSERT INTO "
        "messages(id,account_id,folder_id,received_at,from_json,thread_id,remote_id,sidecar_json) VALUES"
        "(10,1,1,0,'[]',3,'m10','{\"discarded\":2}'),(11,1,1,0,'[]',3,NULL,NULL)");
  }

  // The connection is held until the body returns, so the body must not keep the reference. If no
  // connection is given, the ASSERT leaves only this helper: the body is skipped and the test is
  // marked as failed.
  template <class Body>
  void with_db(Body body) {
    auto writer = writer_connection(store);
    ASSERT_TRUE(writer.has_value());
    body(writer->db());
  }
};

TEST_F(RowLookupsTest, MissingRowsReachTheCallerAsTheNoRowsCondition) {
  with_db([](Database& db) {
    auto kind = account_kind(db, 99);
    ASSERT_FALSE(kind.has_value());
    EXPECT_TRUE(is_no_rows(kind.error()));
    EXPECT_EQ(account_kind(db, 1).value(), "imap");
    // No local account exists here; absent_when_no_rows turns that one condition into a successful
    // empty optional.
    EXPECT_EQ(absent_when_no_rows(local_account_id(db)).value(), std::nullopt);
    EXPECT_FALSE(has_mobile_device_policy(db).value());  // an EXISTS always yields its row
    EXPECT_EQ(account_profile_count(db).value(), 0);
    // This lookup reports a missing row as not_found instead of the no-rows condition. It also
    // accepts text: INBOX leads to folder 1, which has that remote id.
    EXPECT_EQ(query_folder(db, 99, 1).error(), StoreError::not_found());
    EXPECT_EQ(query_folder(db, 1, std::string_view("INBOX")).value().id.value(), 1);
  });
}

TEST_F(RowLookupsTest, NullIsAnErrorUnlessTheResultIsOptional) {
  with_db([](Database& db) {
    // Message 11 exists but has no blob hash, so the strict lookup fails on conversion, not on a
    // missing row, while the nullable one gives an empty optional.
    auto hash = message_blob_hash(db, 11);
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().sql_error()->condition, SqlCondition::ColumnConversion);
    EXPECT_EQ(message_blob_hash_nullable(db, 11).value(), std::nullopt);
    EXPECT_EQ(message_remote_id(db, 11).value(), std::nullopt);
    // Folder 2 is found as the drafts folder, but its remote id is NULL and this lookup demands a
    // value.
    auto drafts = drafts_folder_remote_id(db, 2, 1);
    ASSERT_FALSE(drafts.has_value());
    EXPECT_EQ(drafts.error().sql_error()->condition, SqlCondition::ColumnConversion);
    auto null_flag = lookup_value<bool>(db, "SELECT NULL");
    ASSERT_FALSE(null_flag.has_value());
    EXPECT_EQ(null_flag.error().sql_error()->condition, SqlCondition::ColumnConversion);
    EXPECT_TRUE(is_draft_discarded(db, 10).value());  // a stored 2 is true
    // A NULL sidecar reads as not discarded and raises no error.
    EXPECT_FALSE(is_draft_discarded(db, 11).value());
  });
}

TEST_F(RowLookupsTest, StatementsAreCheckedBeforeTheyRun) {
  with_db([](Database& db) {
    // A mismatch is refused both ways: two values for one placeholder, then one value for two.
    auto extra = lookup_value<std::int64_t>(db, "SELECT ?1", std::int64_t{1}, std::int64_t{2});
    EXPECT_EQ(extra.error().sql_error()->condition, SqlCondition::ParameterCount);
    auto missing = lookup_value<std::int64_t>(db, "SELECT ?1+?2", std::int64_t{1});
    EXPECT_EQ(missing.error().sql_error()->condition, SqlCondition::ParameterCount);
    // Text with two statements is refused as a whole. The name read back is still Inbox, so not
    // even the first update ran.
    auto two = run_update(db, "UPDATE folders SET name='x' WHERE id=1; UPDATE folders SET name='y'");
    EXPECT_EQ(two.error().sql_error()->condition, SqlCondition::InvalidQuery);
    EXPECT_EQ(lookup_value<std::string>(db, "SELECT name FROM folders WHERE id=1").value(), "Inbox");
    // The range is that of the requested type: 65535 still fits 16 bits, while 65536 is refused
    // instead of wrapping to 0, and -1 is refused for an unsigned type.
    EXPECT_EQ(lookup_value<std::uint16_t>(db, "SELECT 65535").value(), 65535);
    EXPECT_EQ(lookup_value<std::uint16_t>(db, "SELECT 65536").error().sql_error()->condition,
              SqlCondition::IntegerOutOfRange);
    EXPECT_EQ(lookup_value<std::uint32_t>(db, "SELECT -1").error().sql_error()->condition,
              SqlCondition::IntegerOutOfRange);
  });
}

TEST_F(RowLookupsTest, OrderedAndComputedLookups) {
  with_db([](Database& db) {
    // Threads 5 and 3 both match; the answer is 3, the lower id, although 5 was inserted first.
    EXPECT_EQ(thread_id_by_remote_thread(db, 1, "t").value(), 3);
    // Folder 3 is at the top, so the new name is the whole path. Folder 4 is at Projects/Q1, so
    // only its last part is replaced.
    EXPECT_EQ(folder_path_for_name(db, 3, "Work").value(), "Work");
    EXPECT_EQ(folder_path_for_name(db, 4, "Q2").value(), "Projects/Q2");
    // 32 hex digits stand for 16 bytes.
    EXPECT_EQ(random_token_hex(db).value().size(), 32u);
    // The last argument is the message to leave out: m10 belongs to message 10, so it is taken as
    // seen from 11 but free as seen from 10.
    EXPECT_TRUE(remote_id_used_by_other_message(db, 1, "m10", 11).value());
    EXPECT_FALSE(remote_id_used_by_other_message(db, 1, "m10", 10).value());
  });
}

TEST_F(RowLookupsTest, BlobReferenceIsGivenBackAtMostDownToZero) {
  write("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(32),1,1,1,0)");
  with_db([](Database& db) {
    const Bytes hash(32, 0);
    EXPECT_TRUE(blobs::blob_is_retained(db, hash).value());
    // The first release takes the count from 1 to 0 and returns 1. The second returns 0 and does
    // not push the count to -1; a hash without a row also returns 0 and is no error.
    EXPECT_EQ(blobs::release_blob_reference(db, hash).value(), 1);
    EXPECT_EQ(blobs::release_blob_reference(db, hash).value(), 0);
    EXPECT_EQ(blobs::release_blob_reference(db, Bytes(32, 7)).value(), 0);
    // Retained depends on the count, not on the row, which is still there with a count of 0.
    EXPECT_FALSE(blobs::blob_is_retained(db, hash).value());
    EXPECT_EQ(lookup_value<std::int64_t>(db, "SELECT refcount FROM blobs").value(), 0);
  });
}

TEST_F(RowLookupsTest, IdentityAddressesCompareExactlyAndNeverOnLocalFolders) {
  // The address of account 2 matches exactly below, so the false answer comes from its kind,
  // local.
  insert_account(2, "local");
  write("INSERT INTO identities(account_id,name,email) VALUES(1,'A','Ann@x.org'),(2,'L','l@x.org')");
  with_db([](Database& db) {
    EXPECT_TRUE(account_has_identity_email(db, 1, "Ann@x.org").value());
    EXPECT_FALSE(account_has_identity_email(db, 1, "ann@x.org").value());
    EXPECT_FALSE(account_has_identity_email(db, 2, "l@x.org").value());
  });
}

TEST_F(RowLookupsTest, JobChecksDifferInHowTheyCompareTheAccount) {
  // The source account is text in jobs 1 and 3 but a number in job 2, and the states differ too:
  // failed, queued and done.
  write(R"(INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES)"
        R"((1,'"CopyMessages"','{"account_id":"1"}','{"account_id":"9"}','failed',0,0),)"
        R"((2,'"CopyMessages"','{"account_id":2}','{"account_id":"9"}','queued',0,0),)"
        R"((3,'"CopyMessages"','{"account_id":"3"}','{"account_id":"9"}','done',0,0))");
  with_db([](Database& db) {
    // The key check finds the text "1" but misses the number 2, while the other check finds both
    // forms. A failed job counts as unfinished, a done one does not.
    EXPECT_TRUE(has_unfinished_jobs_for_account_key(db, 1).value());
    EXPECT_FALSE(has_unfinished_jobs_for_account_key(db, 2).value());
    EXPECT_TRUE(has_unfinished_jobs_for_account(db, 1).value());
    EXPECT_TRUE(has_unfinished_jobs_for_account(db, 2).value());
    EXPECT_FALSE(has_unfinished_jobs_for_account(db, 3).value());
  });
}

TEST_F(RowLookupsTest, MessageQueriesTakeTheirStatementFromTheCaller) {
  // Fills the columns of message 10 before it is read as a whole record; the blob goes in first,
  // so its hash exists when the message names it.
  write(
      "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(32),0,0,1,0);"
      "UPDATE messages SET blob_hash=zeroblob(32),subject='Hi',snippet='',size=4,to_json='[]',cc_json='[]',"
      "bcc_json='[]',reply_to_json='[]',keywords_json='[]',attachments_json='[]' WHERE id=10");
  with_db([](Database& db) {
    // Each value binds by its own kind; the count reads as an unsigned 32-bit number.
    const std::vector<SqlValue> values{std::int64_t{1}, std::string("m10"), std::monostate{}, 0.5,
                                       Bytes{1, 2}};
    // Both messages count: 10 matches by remote id, and 11 matches because IS is true for two
    // NULLs, where = would not be.
    EXPECT_EQ(count_message_query(db,
                                  "SELECT count(*) FROM messages WHERE account_id=?1 AND (remote_id=?2 OR "
                                  "remote_id IS ?3) AND ?4<1 AND length(?5)=2",
                                  values)
                  .value(),
              2u);
    auto miscounted = count_message_query(db, "SELECT count(*) FROM messages WHERE account_id=?1", {});
    ASSERT_FALSE(miscounted);
    EXPECT_EQ(miscounted.error().sql_error()->condition, SqlCondition::ParameterCount);
    // A negative count is refused instead of wrapping to a large unsigned number.
    auto negative = count_message_query(db, "SELECT -1", {});
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().sql_error()->condition, SqlCondition::IntegerOutOfRange);

    auto record = query_message_record(db, "SELECT * FROM messages WHERE id=?1", 10);
    ASSERT_TRUE(record) << record.error().debug_string();
    EXPECT_EQ(record->subject, "Hi");
    // The two message lookups differ on a missing row: this one gives not_found, while
    // query_message_by_id below passes on the no-rows condition.
    EXPECT_EQ(query_message_record(db, "SELECT * FROM messages WHERE id=?1", 99).error(),
              StoreError::not_found());

    // A selected display_folder_id takes the place of the stored folder: message 10 lies in folder
    // 1, yet the row says 2.
    auto row = query_message_by_id(db, "SELECT *,2 AS display_folder_id FROM messages WHERE id=?1", 10);
    ASSERT_TRUE(row) << row.error().debug_string();
    EXPECT_EQ(row->folder_id.value(), 2);
    auto missing = query_message_by_id(db, "SELECT * FROM messages WHERE id=?1", 99);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_no_rows(missing.error()));
  });
}

TEST_F(RowLookupsTest, LocalOperationChecksUseTheStoredKindTexts) {
  // Kinds are stored as JSON strings, so the quotes belong to the text that is compared. Each
  // operation has a different role: a pending contact change, a send held back by its time, and an
  // event change already done.
  write(R"(INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES)"
        R"((1,1,'"UpsertContact"','{}','pending',0),)"
        R"((2,1,'"Send"','{"not_before":99999999999}','pending',0),)"
        R"((3,1,'"UpsertEvent"','{}','done',0))");
  with_db([](Database& db) {
    EXPECT_TRUE(has_pending_collaboration_ops(db, 1, CollaborationKind::Contacts).value());
    EXPECT_FALSE(has_pending_collaboration_ops(db, 1, CollaborationKind::Tasks).value());
    // A change the server refused as a conflict is unfinished but waits for nothing to be sent.
    ASSERT_TRUE(run_update(db, R"(UPDATE local_ops SET state='failed' WHERE id=1)").has_value());
    EXPECT_FALSE(has_pending_collaboration_ops(db, 1, CollaborationKind::Contacts).value());
    EXPECT_FALSE(has_pending_event_ops(db, 1).value());
    EXPECT_TRUE(has_unfinished_local_ops(db, 1).value());
    // A send scheduled for later is not replayable yet.
    EXPECT_FALSE(has_replayable_local_ops(db, 1).value());
    // Only the time changes. Operation 1 is failed and 3 is done, so the new answer comes from the
    // send, whose time has now passed.
    ASSERT_TRUE(
        run_update(db, R"(UPDATE local_ops SET payload_json='{"not_before":1}' WHERE id=2)").has_value());
    EXPECT_TRUE(has_replayable_local_ops(db, 1).value());
    // A time that is not a number does not hold the send back.
    ASSERT_TRUE(run_update(db, R"(UPDATE local_ops SET payload_json='{"not_before":"soon"}' WHERE id=2)")
                    .has_value());
    EXPECT_TRUE(has_replayable_local_ops(db, 1).value());
    // The one stored send names no folder, and no move is stored, so both checks are false.
    EXPECT_FALSE(has_active_folder_op(db, 1, LocalOpKind::Send, 4).value());
    EXPECT_FALSE(is_verified_local_move_item(db, 1, 1, 10, JobKind::MoveMessages).value());
  });
}

TEST_F(RowLookupsTest, OnlyCorvaneExchangeAndGmailServersSendInvitationsThemselves) {
  const std::pair<std::string, bool> kinds[] = {{"corvane", true}, {"ews", true},     {"gmail", true},
                                                {"graph", false},  {"caldav", false}, {"imap", false},
                                                {"local", false}};
  // Each round adds two accounts of one kind: ids 21 to 27 record the scheduling capability, ids
  // 121 to 127 do not.
  std::int64_t id = 20;
  for (const auto& [kind, sends] : kinds) {
    SCOPED_TRACE(kind);
    insert_account(++id, kind);
    write("UPDATE accounts SET capabilities_json='{\"scheduling\":true}' WHERE id=" + std::to_string(id));
    insert_account(id + 100, kind);
    with_db([&](Database& db) {
      // Kind and capability must both fit: gmail with scheduling gives true, graph with scheduling
      // gives false, and gmail without it gives false.
      EXPECT_EQ(account_sends_scheduling_messages(db, id).value(), sends);
      EXPECT_FALSE(account_sends_scheduling_messages(db, id + 100).value());  // no scheduling recorded
    });
  }
}

}  // namespace
}  // namespace quillpost_store
