// Moving, "Not spam", deleting, emptying and marking read, over a store filled like synchronisation
// fills it (server accounts) and Local Folders rows.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/provider_lookup.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::FolderRole;

std::vector<LocalId> local_ids(const std::vector<std::int64_t>& ids) {
  std::vector<LocalId> out;
  for (auto id : ids) out.push_back(LocalId::from_row(id));
  return out;
}

// Sets up one server account whose folders differ in role, rights and owner, so that a test picks
// the rule it wants to meet by the folder's name.
class MailActionsTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    imap = add_account("me@example.org");
    folders = add_folders(imap, {{"INBOX", FolderRole::Inbox},
                                 {"Trash", FolderRole::Trash},
                                 {"Locked", std::nullopt, std::nullopt, false},
                                 {"Virtual"},
                                 {"Shared", std::nullopt, std::nullopt, true, true, true, "boss@example.org"},
                                 {"SharedTrash", std::nullopt, std::nullopt, true, true, true,
                                  "boss@example.org", FolderRole::Trash}});
  }

  // The folder must be one of the names from SetUp: the map's index operator would add an unknown
  // name with id 0 and not report it.
  std::int64_t mail(const std::string& folder, const std::string& remote) {
    return add_message(imap, folders[folder], remote, build_mail({}));
  }

  // A Local Folders message as the Local Folders provider stores it (body, index, server id).
  std::int64_t local_mail(std::int64_t folder, const std::string& subject) {
    // Goes through the provider and not through a plain insert, because deletion from Local
    // Folders later asks that provider to remove what it stored.
    auto provider = provider_for_account(core(), core().local_folders());
    EXPECT_TRUE(provider);
    auto stored = quillpost_store::get_folder(core().store(), folder);
    EXPECT_TRUE(stored);
    // The ASSERT macros cannot be used in a function that returns a value, so failed expectations
    // are followed by an explicit return of 0, which stands for no message.
    if (!provider || !stored) return 0;
    quillpost_contracts::support::MessageImport item;
    MailSpec spec;
    spec.subject = subject;
    item.raw = std::make_shared<const std::string>(build_mail(spec));
    // The fingerprint is computed from the item's bytes, so the raw message has to be set first.
    item.fingerprint = quillpost_contracts::identity::fingerprint_of(item.bytes());
    auto imported = run((*provider)->mail()->import_message(stored->remote, std::move(item)));
    EXPECT_TRUE(imported) << (imported ? "" : imported.error().display_text());
    if (!imported) return 0;
    // The row is found by folder and subject. A subject must therefore be unique in its folder and
    // contain no single quote, as it is placed in the SQL text directly.
    return query_int("SELECT id FROM messages WHERE folder_id=" + std::to_string(folder) + " AND subject='" +
                     subject + "'");
  }

  // Takes a table name with an optional WHERE clause, and returns the count as text. This is why
  // callers compare it with quoted numbers.
  std::string count(const std::string& where) {
    return std::to_string(query_int("SELECT count(*) FROM " + where));
  }

  std::int64_t imap = 0;
  std::map<std::string, std::int64_t> folders;
};

TEST_F(MailActionsTest, MovesWithinLocalFoldersAreImmediate) {
  const auto a = add_local_folder("A");
  const auto b = add_local_folder("B");
  const auto m1 = add_local_message(a, "one");
  const auto m2 = add_local_message(a, "two");
  auto moved = run(mail_actions::move_messages(core(), local_ids({m1, m2}), LocalId::from_row(b)));
  ASSERT_TRUE(moved) << moved.error().message;
  // The false result goes with a move that is already complete: both rows are in the target folder
  // at the next query.
  EXPECT_FALSE(*moved);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(b)), 2);
}

TEST_F(MailActionsTest, MoveRefusals) {
  const auto m = mail("INBOX", "m1");
  const auto locked = mail("Locked", "m2");
  // A virtual folder (like the Outbox) that would accept items.
  exec_sql("UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(folders["Virtual"]));
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::int64_t target;
    CoreError error;
  };
  // The second case puts a movable message beside a locked one, so the refusal has to cover the
  // whole selection. The first target accepts items by its rights and is refused only for being
  // virtual.
  const std::vector<Case> cases = {
      {"virtual target", {m}, folders["Virtual"], core_error("Auth", "Permission denied", false)},
      {"source without remove right",
       {m, locked},
       folders["Trash"],
       core_error("Auth", "Permission denied", false)},
      {"no ids", {}, folders["Trash"], protocol_error("Select between 1 and 256 messages")},
      {"unknown message", {424242}, folders["Trash"], core_error("NotFound", "Item not found", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = run(mail_actions::move_messages(core(), local_ids(c.ids), LocalId::from_row(c.target)));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
  }
  // The message from INBOX has not moved, although it was part of refused selections that could
  // have been carried out in part.
  EXPECT_EQ(query_int("SELECT folder_id FROM messages WHERE id=" + std::to_string(m)), folders["INBOX"]);
}

TEST_F(MailActionsTest, NotSpamNeedsAWritableJmapAccount) {
  const auto m = mail("INBOX", "m1");
  auto refused = run(mail_actions::mark_not_junk(core(), local_ids({m})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error("Unsupported", "Not supported: Not spam requires a writable JMAP account", false));
  // The account would be refused as unsupported, but the size error comes back, so the number of
  // ids is checked first. The 257 ids are all the same, which shows that repeated ids are counted
  // and not merged.
  refused = run(mail_actions::mark_not_junk(core(), std::vector<LocalId>(257, LocalId::from_row(m))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("Select between 1 and 256 messages"));
}

TEST_F(MailActionsTest, NotSpamOnJmapClearsJunkOfMessagesInTheInbox) {
  const auto jmap = add_account("j@example.org", AccountKind::Corvane);
  // The account has a Junk folder and no Inbox yet, so there is no place to move the message to.
  auto none = add_folders(jmap, {{"Junk", FolderRole::Junk}});
  const auto junk = add_message(jmap, none["Junk"], "j1", build_mail({}));
  auto refused = run(mail_actions::mark_not_junk(core(), local_ids({junk})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            protocol_error("Synchronize this account's Inbox before marking mail as not spam"));

  auto jf = add_folders(jmap, {{"Junk", FolderRole::Junk}, {"INBOX", FolderRole::Inbox}});
  const auto in_inbox = add_message(jmap, jf["INBOX"], "j2", build_mail({}));
  // The message already lies in the Inbox and has just its junk mark set, so clearing the mark is
  // all that remains to be done.
  exec_sql("UPDATE messages SET junk=1 WHERE id=" + std::to_string(in_inbox));
  auto cleared = run(mail_actions::mark_not_junk(core(), local_ids({in_inbox})));
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(query_int("SELECT junk FROM messages WHERE id=" + std::to_string(in_inbox)), 0);

  // The second message belongs to the IMAP account, which makes the selection span two accounts.
  // That error is reported here, not the one about the account's kind.
  const auto other = mail("INBOX", "o1");
  refused = run(mail_actions::mark_not_junk(core(), local_ids({in_inbox, other})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("Select messages from one account"));
}

TEST_F(MailActionsTest, DeleteSelectionRules) {
  const auto own = mail("INBOX", "m1");
  const auto shared = mail("Shared", "m2");
  const auto locked = mail("Locked", "m3");
  const auto other_account = add_account("x@example.org");
  const auto other =
      add_message(other_account, add_folders(other_account, {{"INBOX", FolderRole::Inbox}})["INBOX"], "x1",
                  build_mail({}));
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    CoreError error;
  };
  // Every selection breaks one rule. Two mailboxes are refused even within one account, as INBOX
  // and Shared show, and 257 copies of one id are over the limit of 256.
  const std::vector<Case> cases = {
      {"none", {}, protocol_error("Select between 1 and 256 messages")},
      {"too many", std::vector<std::int64_t>(257, own), protocol_error("Select between 1 and 256 messages")},
      {"two accounts", {own, other}, protocol_error("Select messages from one account")},
      {"two mailboxes", {own, shared}, protocol_error("Select messages from one mailbox")},
      {"no remove right", {locked}, core_error("Auth", "Permission denied", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rule has to hold both for a move to the trash and for permanent deletion, with the same
    // error.
    for (bool permanent : {false, true}) {
      auto deleted = run(mail_actions::delete_messages(core(), local_ids(c.ids), permanent));
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), c.error);
    }
  }
  // A refusal must come before anything is recorded, since a recorded operation would be carried
  // out later.
  EXPECT_EQ(count("local_ops WHERE kind LIKE '%Delete%'"), "0");
}

TEST_F(MailActionsTest, PermanentDeletionIsRecordedAndHidesTheMessages) {
  const auto a = mail("INBOX", "m1");
  const auto b = mail("INBOX", "m2");
  // Drops the requests made while the messages were added, so that the check at the end sees those
  // of the deletion alone.
  scheduler->clear();
  auto deleted = run(mail_actions::delete_messages(core(), local_ids({a, b}), true));
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Two messages give one recorded operation, whose payload is an array with both of them, and not
  // one operation each.
  EXPECT_EQ(count("local_ops WHERE kind LIKE '%Delete%' AND account_id=" + std::to_string(imap)), "1");
  const auto payload =
      query_int("SELECT json_array_length(payload_json) FROM local_ops WHERE kind LIKE '%Delete%'");
  EXPECT_EQ(payload, 2);
  // The rows are still in the store and only carry a mark, because the deletion on the server has
  // yet to happen.
  EXPECT_EQ(count("messages WHERE pending_purge IS NOT NULL"), "2");
  // The recorded operation needs a synchronisation to carry it out, so the deletion has to ask the
  // scheduler for one.
  EXPECT_FALSE(scheduler->requests().empty());
}

TEST_F(MailActionsTest, PermanentDeletionRefusesUnsentAndUnsupportedMessages) {
  const auto unsent = mail("INBOX", "m1");
  // Without a remote id the server cannot be told which message to delete, so the request is
  // refused and not recorded.
  exec_sql("UPDATE messages SET remote_id=NULL WHERE id=" + std::to_string(unsent));
  auto refused = run(mail_actions::delete_messages(core(), local_ids({unsent}), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("Message has not reached the server"));

  const auto pop = add_account("pop@example.org", AccountKind::Pop3);
  // This message does have a remote id, so the refusal comes from the kind of account and not from
  // the check above.
  const auto popped =
      add_message(pop, add_folders(pop, {{"INBOX", FolderRole::Inbox}})["INBOX"], "p1", build_mail({}));
  refused = run(mail_actions::delete_messages(core(), local_ids({popped}), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core_error("Unsupported", "Not supported: Remote deletion provider", false));
  EXPECT_EQ(count("local_ops WHERE kind LIKE '%Delete%'"), "0");
}

TEST_F(MailActionsTest, GmailPermanentDeletionNeedsTheGrant) {
  // A Gmail account without a stored Google sign-in has no grant at all: it must sign in first.
  const auto gmail = add_account("g@gmail.example", AccountKind::Gmail);
  auto gf = add_folders(gmail, {{"INBOX", FolderRole::Inbox}, {"Trash", FolderRole::Trash}});
  const auto m = add_message(gmail, gf["Trash"], "g1", build_mail({}));
  auto refused = run(mail_actions::delete_messages(core(), local_ids({m}), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Auth");
  EXPECT_EQ(count("local_ops WHERE kind LIKE '%Delete%'"), "0");
  // Emptying the trash permanently needs the same grant as deleting single messages, and gives the
  // very same error.
  auto emptied = run(mail_actions::empty_folder(core(), LocalId::from_row(gf["Trash"]), true));
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error(), refused.error());
  // Missing folder rights also give an Auth error, with this text. The comparison makes sure that
  // the refusal is about the sign-in.
  EXPECT_NE(refused.error().message, "Permission denied");
  EXPECT_EQ(count("local_ops"), "0");
}

// The grant is asked for before the folder's messages are read (and counted against the folder limit).
TEST_F(MailActionsTest, GmailEmptyingAsksForTheGrantBeforeCountingTheMessages) {
  const auto gmail = add_account("g@gmail.example", AccountKind::Gmail);
  auto gf = add_folders(gmail, {{"INBOX", FolderRole::Inbox},
                                {"Theirs", std::nullopt, std::nullopt, true, true, true, "boss@example.org",
                                 FolderRole::Trash}});
  const auto first = add_message(gmail, gf["Theirs"], "g1", build_mail({}));
  // The recursive query counts from 1 to 10000 and copies the first message once for each number,
  // so the folder holds 10,001 messages. Had they been counted first, the error would concern the
  // folder's size and not the sign-in.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
      "INSERT INTO messages(account_id,folder_id,thread_id,size,received_at,to_json,cc_json,subject,snippet,"
      "from_json) SELECT account_id,folder_id,thread_id,10,0,'[]','[]','x','','[]' FROM messages, n WHERE "
      "id=" +
      std::to_string(first));
  auto refused = run(mail_actions::empty_folder(core(), LocalId::from_row(gf["Theirs"]), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Auth");
  EXPECT_EQ(count("local_ops"), "0");
}

TEST_F(MailActionsTest, LocalFoldersDeletionIsImmediate) {
  const auto a = add_local_folder("A");
  // The message is stored through the provider, since the deletion is carried out by the provider
  // as well.
  const auto m1 = local_mail(a, "one");
  auto deleted = run(mail_actions::delete_messages(core(), local_ids({m1}), true));
  ASSERT_TRUE(deleted) << deleted.error().code << " " << deleted.error().message;
  // The row is gone when the call returns, not merely marked, and no operation is left for later:
  // there is no server to tell.
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m1)), "0");
  EXPECT_EQ(count("local_ops"), "0");
}

// The Local Folders provider removes the messages, and keeps one that a job holds.
TEST_F(MailActionsTest, LocalFoldersPermanentDeletionGoesThroughItsProvider) {
  const auto a = add_local_folder("A");
  const auto m = local_mail(a, "one");
  // The provider keeps a message that a job holds.
  exec_sql("UPDATE messages SET in_flight_job_id=" + std::to_string(m) + " WHERE id=" + std::to_string(m));
  auto held = run(mail_actions::delete_messages(core(), local_ids({m}), true));
  ASSERT_FALSE(held);
  // A held message gives an error and not a success with nothing deleted, so the caller learns
  // that the message is still there.
  EXPECT_EQ(held.error().code.name(), "Conflict");
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), "1");
}

TEST_F(MailActionsTest, DeleteToTrashWithoutTrashFolderIsNotFound) {
  // The account has an Inbox and no trash folder. A deletion that is not permanent is a move to
  // the trash, so it has no target and is refused; it does not turn into a permanent one.
  const auto bare = add_account("bare@example.org");
  const auto m =
      add_message(bare, add_folders(bare, {{"INBOX", FolderRole::Inbox}})["INBOX"], "b1", build_mail({}));
  auto refused = run(mail_actions::delete_messages(core(), local_ids({m}), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core_error("NotFound", "Item not found", false));
}

TEST_F(MailActionsTest, EmptyAndMarkReadRules) {
  auto refused = run(mail_actions::empty_folder(core(), LocalId::from_row(folders["INBOX"]), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("Permanent folder emptying is only available in Deleted Items"));
  // Emptying that is not permanent is not limited to the trash, so what stops it here is the
  // missing right to remove messages from Locked.
  refused = run(mail_actions::empty_folder(core(), LocalId::from_row(folders["Locked"]), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core_error("Auth", "Permission denied", false));

  auto none = run(mail_actions::mark_folder_read(core(), LocalId::from_row(folders["INBOX"])));
  ASSERT_TRUE(none) << none.error().message;
  // A folder with nothing to mark is a success with the count 0, not an error.
  EXPECT_EQ(*none, 0u);
  mail("INBOX", "u1");
  mail("INBOX", "u2");
  const auto read = mail("INBOX", "r1");
  // One of the three messages is already read, so the result of 2 shows that only messages whose
  // state changes are counted.
  exec_sql("UPDATE messages SET seen=1 WHERE id=" + std::to_string(read));
  auto marked = run(mail_actions::mark_folder_read(core(), LocalId::from_row(folders["INBOX"])));
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(*marked, 2u);
  EXPECT_EQ(count("messages WHERE seen=0"), "0");

  // The right to mark messages as read is separate from the right to remove them, and is taken
  // away here after the earlier call has succeeded.
  exec_sql("UPDATE folders SET can_mark_seen=0 WHERE id=" + std::to_string(folders["INBOX"]));
  auto no_right = run(mail_actions::mark_folder_read(core(), LocalId::from_row(folders["INBOX"])));
  ASSERT_FALSE(no_right);
  EXPECT_EQ(no_right.error(), core_error("Auth", "Permission denied", false));
}

TEST_F(MailActionsTest, LocalTrashEmptiesInBatches) {
  // The trash of Local Folders was not created by this test, so it is found by its role and
  // account.
  const auto trash = query_int("SELECT id FROM folders WHERE role='trash' AND account_id=" +
                               std::to_string(core().local_folders().value()));
  // 300 is more than the 256 messages that one deletion accepts, so the folder cannot be emptied
  // in a single step.
  for (int i = 0; i < 300; ++i) local_mail(trash, "m" + std::to_string(i));
  auto emptied = run(mail_actions::empty_folder(core(), LocalId::from_row(trash), true));
  ASSERT_TRUE(emptied) << emptied.error().message;
  // The number returned is the total over all batches, not the size of the last one.
  EXPECT_EQ(*emptied, 300u);
  EXPECT_EQ(count("messages WHERE folder_id=" + std::to_string(trash)), "0");
}

}  // namespace
}  // namespace quillpost_core::testing
