// Mail transfer jobs against the real Dovecot of tests/servers (CTest fixture "mailservers"): a move
// within one IMAP account, then a move of the same message into a second IMAP account; moves and copies
// interrupted at each of their server calls and run again.
// The interrupted moves and copies are in interrupted_transfer_test.cpp; the fixture in
// transfer_imap_fixture.hpp.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "imap_transfer_support.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "transfer_imap_fixture.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JobState;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;

TEST_F(TransferImapTest, MovesWithinOneAccountAndIntoAnotherAccount) {
  Account alice = connect("alice");
  Account bob = connect("bob");
  const std::string folder_name = unique("Transfers");
  auto made = run(alice.server->create_folder(std::nullopt, folder_name));
  ASSERT_TRUE(made) << made.error().display_text();
  apply_folders(alice);
  apply_folders(bob);
  ASSERT_TRUE(alice.folders.count("INBOX"));
  ASSERT_TRUE(bob.folders.count("INBOX"));

  // A message in Alice's Inbox, on the server and in the store (body not downloaded).
  const std::string subject = unique("Transfer test ");
  MailSpec spec;
  spec.subject = subject;
  spec.message_id = unique("transfer") + "@example.test";
  const std::string raw = crlf(build_mail(spec));
  quillpost_contracts::support::MessageImport import;
  import.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  import.raw = std::make_shared<const std::string>(raw);
  import.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  auto imported = run(
      alice.server->import_message(RemoteRef{LocalId::from_row(alice.id), "INBOX", std::nullopt}, import));
  ASSERT_TRUE(imported) << imported.error().display_text();
  const std::string inbox_id = imported->remote().remote_id;
  const auto message = add_message(alice.id, alice.folders["INBOX"], inbox_id, raw, 1'765'000'000, false);

  // Within Alice's account: imported into the target folder, read back, then deleted from the Inbox.
  const std::int64_t target = alice.folders[made->remote.remote_id];
  auto job = move_and_run(message, target);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::Done) << job->error.value_or("");
  // An IMAP message changes its id when it moves: the copy was imported and verified, the source
  // deleted; the source row is gone and the copy has its row in the target folder.
  EXPECT_FALSE(quillpost_store::get_message(core().store(), message));
  ASSERT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(target)), 1);
  const std::int64_t moved_row =
      query_int("SELECT id FROM messages WHERE folder_id=" + std::to_string(target));
  auto row = quillpost_store::get_message(core().store(), moved_row);
  ASSERT_TRUE(row);
  ASSERT_TRUE(has_remote_id(row->remote));
  const std::string moved_id = row->remote.remote_id;
  EXPECT_NE(moved_id, inbox_id);
  EXPECT_NE(raw_on(alice, moved_id).find(subject), std::string::npos);
  EXPECT_TRUE(raw_on(alice, inbox_id).empty());  // gone from the Inbox

  // Into Bob's Inbox: fetched from Alice's server, imported on Bob's, deleted at Alice's.
  auto across = move_and_run(moved_row, bob.folders["INBOX"]);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->state, JobState::Done) << across->error.value_or("");
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), across->id.value());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->items.size(), 1u);
  ASSERT_TRUE(journal->items.front().target_remote_id);
  EXPECT_NE(raw_on(bob, *journal->items.front().target_remote_id).find(subject), std::string::npos);
  EXPECT_TRUE(raw_on(alice, moved_id).empty());
  EXPECT_FALSE(quillpost_store::get_message(core().store(), moved_row));  // the source row is gone
}

// The moved message is recorded at the destination as soon as its copy is verified, with what the user
// set on it; the destination's next sync finds that row instead of adding a second one.
TEST_F(TransferImapTest, AMoveIntoAnotherAccountRecordsTheDestinationRowThatTheNextSyncKeeps) {
  Account alice = connect("alice");
  Account bob = connect("bob");
  apply_folders(alice);
  apply_folders(bob);
  MailSpec spec;
  spec.subject = unique("Recorded at once ");
  spec.message_id = unique("recorded") + "@example.test";
  const std::string raw = crlf(build_mail(spec));
  quillpost_contracts::support::MessageImport import;
  import.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  import.raw = std::make_shared<const std::string>(raw);
  import.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  auto placed = run(
      alice.server->import_message(RemoteRef{LocalId::from_row(alice.id), "INBOX", std::nullopt}, import));
  ASSERT_TRUE(placed) << placed.error().display_text();
  const auto message =
      add_message(alice.id, alice.folders["INBOX"], placed->remote().remote_id, raw, 1'765'000'000, false);
  exec_sql("INSERT OR IGNORE INTO categories(id,name,colour) VALUES(57,'Receipts','#0a0')");
  exec_sql("INSERT INTO message_categories(message_id,category_id) VALUES(" + std::to_string(message) +
           ",57)");
  exec_sql("UPDATE messages SET seen=1,importance=1,followup_due=1766000000,followup_done=0 WHERE id=" +
           std::to_string(message));

  // A folder of Bob's of its own, so that only this test's message is in it.
  auto made = run(bob.server->create_folder(std::nullopt, unique("Received ")));
  ASSERT_TRUE(made) << made.error().display_text();
  apply_folders(bob);
  const std::int64_t target = bob.folders[made->remote.remote_id];
  auto job = move_and_run(message, target);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->state, JobState::Done) << job->error.value_or("");
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->items.front().target_remote_id);
  const std::string copy_id = *journal->items.front().target_remote_id;

  const std::string in_target = "messages WHERE folder_id=" + std::to_string(target);
  ASSERT_EQ(query_int("SELECT count(*) FROM " + in_target), 1);
  const std::int64_t row = query_int("SELECT id FROM " + in_target);
  auto recorded = quillpost_store::get_message(core().store(), row);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->remote.remote_id, copy_id);
  EXPECT_EQ(recorded->account_id.value(), bob.id);
  EXPECT_EQ(recorded->subject, spec.subject);
  EXPECT_TRUE(recorded->flags.seen);
  const std::string where = " FROM messages WHERE id=" + std::to_string(row);
  EXPECT_EQ(query_int("SELECT body_cached" + where), 1);
  EXPECT_EQ(query_int("SELECT importance" + where), 1);
  EXPECT_EQ(query_int("SELECT followup_due" + where), 1766000000);
  EXPECT_EQ(query_int("SELECT followup_done" + where), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM message_categories WHERE category_id=57 AND message_id=" +
                      std::to_string(row)),
            1);
  EXPECT_EQ(query_int("SELECT total_count FROM folders WHERE id=" + std::to_string(target)), 1);
  // The copy is found by a search at once.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts_map WHERE message_id=" + std::to_string(row)), 1);

  // Bob's sync reads the folder from the start: it finds the recorded row.
  auto listed =
      run(bob.server->sync_folder(made->remote, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(listed) << listed.error().display_text();
  ASSERT_EQ(listed->messages.size(), 1u);
  EXPECT_EQ(listed->messages.front().remote.remote_id, copy_id);
  std::vector<quillpost_store::FolderDeltaBatch> batch{
      quillpost_store::FolderDeltaBatch{*listed, LocalId::from_row(target), std::nullopt}};
  auto applied =
      quillpost_store::apply_server_mail_delta(core().store(), bob.id, batch, true, std::nullopt, false);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  EXPECT_EQ(query_int("SELECT count(*) FROM " + in_target), 1);
  EXPECT_EQ(query_int("SELECT id FROM " + in_target), row);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + std::to_string(bob.id) +
                      " AND remote_id='" + copy_id + "'"),
            1);
}

TEST_F(TransferImapTest, CreatesAFolderOnTheServerUnderTheOutboundLock) {
  Account alice = connect("alice");
  apply_folders(alice);
  const std::string name = unique("Created ");
  auto created = run(folders::create_folder(core(), LocalId::from_row(alice.id), std::nullopt, name));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->name, name);
  auto listed = run(alice.server->list_folders());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& f) {
    return f.remote.remote_id == created->remote.remote_id && f.name == name;
  }));
  // Asking again finds the folder instead of creating a second one.
  auto again = run(folders::create_folder(core(), LocalId::from_row(alice.id), std::nullopt, name));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, created->id);
  // An IMAP rename is prepared on the server and recorded for the replay, which carries it out.
  auto renamed = run(folders::rename_folder(core(), created->id, name + " 2"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE account_id=" + std::to_string(alice.id) +
                      " AND kind='\"RenameFolder\"' AND state='pending'"),
            1);
}

}  // namespace
}  // namespace quillpost_core::testing
