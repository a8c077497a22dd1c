// The engine against the test Dovecot and Postfix: an account is added and synchronised, local
// changes reach the server, changes of another client reach the store, a scheduled send leaves at its
// time, a send the submission server refuses holds nothing back, and every account status shows up where
// it should.

#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"
#include "quillpost_test_support/wait.hpp"
#include "real_server_fixture.hpp"

namespace quillpost_sync::real {
namespace {

using namespace std::chrono_literals;

TEST_F(RealServerTest, AccountIsAddedSyncedAndKeptInStepBothWays) {
  const auto account =
      add_account(quillpost_test_support::test_account_settings(ports_, "bob"), "bob-secret");
  auto other = second_client("bob", account);
  const std::string name = unique("Engine");
  auto created = runtime_.block_on(other->create_folder(std::nullopt, name));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  const RemoteRef folder = created->remote;
  const auto first = import(*other, folder, raw_message(unique("m"), "first"));
  import(*other, folder, raw_message(unique("m"), "second"));
  const auto third = import(*other, folder, raw_message(unique("m"), "third"));

  // Add the account: first sync.
  schedule(account);
  auto seen = wait_for("idle", 180s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "connecting");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "syncing"), seen.end());
  EXPECT_EQ(stored_status(account), "connected");
  EXPECT_EQ(stored_folder(account, name), server_folder(*other, folder));
  EXPECT_EQ(stored_folder(account, name).size(), 3u);

  // A local flag change is replayed to the server.
  auto reader = qs::reader_connection(*store_);
  auto remote_id = quillpost_store::testing::raw_sql(reader->db())
                       .query_value<std::string>(
                           "SELECT remote_id FROM messages WHERE account_id=?1 AND subject='first'", account);
  reader.value().reset();
  ASSERT_TRUE(remote_id.has_value());
  qs::FlagPayload payload;
  payload.messages = {RemoteRef{LocalId::from_row(account), *remote_id, std::nullopt}};
  payload.patch.seen = true;
  auto queued = qs::run_write_transaction(*store_, [&](qs::Database& db, qs::PendingChanges&) {
    return qs::insert_local_op_json(db, account, qc::model::LocalOpKind::SetFlags,
                                    qs::write_flag_payload(payload));
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  sync_and_wait(account);
  auto on_server = server_folder(*other, folder);
  EXPECT_EQ(std::count_if(on_server.begin(), on_server.end(), [](const auto& e) { return e.second; }), 1);

  // Changes of the second client are seen after the next pass.
  std::vector<RemoteRef> gone{third};
  ASSERT_TRUE(runtime_.block_on(other->delete_messages(gone, true)).has_value());
  import(*other, folder, raw_message(unique("m"), "fourth"));
  std::vector<RemoteRef> flag{first};
  qc::support::FlagsPatch unseen;
  unseen.seen = false;
  unseen.flagged = true;
  ASSERT_TRUE(runtime_.block_on(other->set_flags(flag, unseen)).has_value());
  sync_and_wait(account);
  EXPECT_EQ(stored_folder(account, name), server_folder(*other, folder));
  EXPECT_EQ(stored_folder(account, name).size(), 3u);
}

TEST_F(RealServerTest, APermanentDeletionReachesTheServerAndARefusedRenameIsShown) {
  const auto account =
      add_account(quillpost_test_support::test_account_settings(ports_, "bob"), "bob-secret");
  auto other = second_client("bob", account);
  const std::string name = unique("Purge");
  auto created = runtime_.block_on(other->create_folder(std::nullopt, name));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  const RemoteRef folder = created->remote;
  import(*other, folder, raw_message(unique("m"), "doomed"));
  import(*other, folder, raw_message(unique("m"), "kept"));
  schedule(account);
  wait_for("idle", 180s);
  ASSERT_EQ(stored_folder(account, name).size(), 2u);

  auto reader = qs::reader_connection(*store_);
  const auto doomed = quillpost_store::testing::raw_sql(reader->db())
                          .query_value<std::int64_t>(
                              "SELECT id FROM messages WHERE account_id=?1 AND subject='doomed'", account);
  const auto folder_id =
      quillpost_store::testing::raw_sql(reader->db())
          .query_value<std::int64_t>("SELECT id FROM folders WHERE account_id=?1 AND remote_id=?2", account,
                                     name);
  reader.value().reset();
  ASSERT_TRUE(doomed.has_value());
  ASSERT_TRUE(folder_id.has_value());
  auto queued = qs::queue_permanent_deletion(*store_, {*doomed});
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  sync_and_wait(account);
  EXPECT_EQ(server_folder(*other, folder).size(), 1u) << "expunged on the server";
  EXPECT_EQ(stored_folder(account, name), server_folder(*other, folder));

  // This server's provider cannot rename folders: a queued rename is refused once, shown, and the folder
  // stays. (The revision stands for what a preparing step records.)
  auto renamed = qs::trash::queue_folder_rename(*store_, *folder_id, unique("Renamed"),
                                                RemoteRef{LocalId::from_row(account), name, "1"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().debug_string();
  for (;;) {
    auto old = rx_->try_recv();
    if (!old && old.error().kind != quillpost_platform::RecvError::Kind::Lagged) break;
  }
  schedule(account);
  std::string detail;
  wait_for("error", 120s, &detail);
  EXPECT_EQ(detail, outbound::kFolderActionRejectedText);
  auto check = qs::reader_connection(*store_);
  EXPECT_EQ(quillpost_store::testing::raw_sql(check->db())
                .query_value<std::string>(
                    "SELECT state FROM local_ops WHERE account_id=?1 AND kind='\"RenameFolder\"'", account)
                .value_or("?"),
            "failed");
  EXPECT_EQ(
      quillpost_store::testing::raw_sql(check->db())
          .query_value<std::int64_t>(
              "SELECT COUNT(*) FROM folders WHERE account_id=?1 AND remote_id=?2 AND pending_purge IS NULL",
              account, name)
          .value_or(-1),
      1)
      << "shown again under its name";
  check.value().reset();
  EXPECT_EQ(stored_folder(account, name).size(), 1u);
  // The next pass goes on normally.
  sync_and_wait(account);
}

TEST_F(RealServerTest, AScheduledSendLeavesAtItsTime) {
  const auto [account, other] = synced_sender("bob");
  // A managed draft in the account's Drafts, queued for a time a few seconds ahead.
  const auto at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) +
      8s;
  const auto op = queue_send(account, *other, "bob", unique("scheduled"), qc::DateTime{at.count(), 0});
  ASSERT_FALSE(HasFailure());
  schedule(account);  // what the core does after queueing a send
  EXPECT_EQ(op_state(op), "pending") << "not before its time";
  quillpost_test_support::wait_until([&] { return op_state(op) == "done"; }, 120s, 200ms);
  ASSERT_EQ(op_state(op), "done");
  EXPECT_GE(std::chrono::system_clock::now().time_since_epoch(), at) << "left no earlier than scheduled";
}

// henry's submission server refuses his password while his IMAP server takes it: the send is closed as not
// confirmed (nothing reached alice), stays in the Outbox, and the account's new mail keeps arriving.
TEST_F(RealServerTest, ARefusedSubmissionPasswordClosesTheSendAndNewMailStillArrives) {
  const auto [account, other] = synced_sender("henry");
  const std::string marker = unique("refused");
  const auto op = queue_send(account, *other, "henry", marker);
  ASSERT_FALSE(HasFailure());
  const std::string fresh = unique("fresh");
  const RemoteRef inbox{LocalId::from_row(account), "INBOX", std::nullopt};
  import(*other, inbox, raw_message(fresh, "arrives meanwhile"));

  schedule(account);  // what the core does after queueing a send
  quillpost_test_support::wait_until([&] { return op_state(op) == "failed"; }, 120s, 200ms);
  ASSERT_EQ(op_state(op), "failed") << "closed, not queued again";
  auto result = qs::send_replay::load_send_result(*store_, op);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->error, std::optional<std::string>(qs::send_replay::kUnconfirmedDeliveryText));
  auto check = qs::reader_connection(*store_);
  EXPECT_EQ(quillpost_store::testing::raw_sql(check->db())
                .query_value<std::int64_t>(
                    "SELECT COUNT(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
                    "f.account_id=?1 AND f.role='outbox'",
                    account)
                .value_or(-1),
            1)
      << "the draft waits in the Outbox";
  check.value().reset();
  // The pass that follows at once ends showing the text, until the account is woken again.
  std::string detail;
  wait_for("error", std::chrono::seconds(120), &detail);
  EXPECT_EQ(detail, qs::send_replay::kUnconfirmedDeliveryText);

  sync_and_wait(account);
  const auto stored = stored_folder(account, "INBOX");
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                          [&](const auto& m) { return m.first.find(fresh) != std::string::npos; }),
            1)
      << "new mail is not held back by the failed send";
  EXPECT_EQ(stored, server_folder(*other, inbox));
  auto alice = second_client("alice", account);
  const auto delivered = server_folder(*alice, RemoteRef{LocalId::from_row(account), "INBOX", std::nullopt});
  EXPECT_EQ(std::count_if(delivered.begin(), delivered.end(),
                          [&](const auto& m) { return m.first.find(marker) != std::string::npos; }),
            0)
      << "nothing was submitted";
}

// The statuses of all four accounts share one broadcast; each wait reads until its state arrives.
TEST_F(RealServerTest, StatusesFollowTheAccount) {
  // Wrong password: the server refuses the sign-in.
  const auto refused =
      add_account(quillpost_test_support::test_account_settings(ports_, "alice"), "not-her-password");
  schedule(refused);
  std::string detail;
  wait_for("auth_required", 120s, &detail);
  EXPECT_EQ(stored_status(refused), "auth_required");
  EXPECT_EQ(scheduler_->account_session(LocalId::from_row(refused))->get(), nullptr);

  // Nothing listens on the port: the account backs off and retries.
  auto dead = quillpost_test_support::test_account_settings(ports_, "dave");
  dead.endpoints["imap_url"] = "imaps://localhost:1";
  dead.email = "dave@example.test";
  const auto unreachable = add_account(dead, "dave-secret");
  schedule(unreachable);
  wait_for("backoff", 120s, &detail);
  EXPECT_EQ(stored_status(unreachable), "offline");

  // A kind this build cannot connect: an error the user sees.
  auto exchange = quillpost_test_support::test_account_settings(ports_, "carol");
  exchange.kind = qc::model::AccountKind::ExchangeEws;
  exchange.endpoints = {{"ews_url", "https://localhost:1/EWS/Exchange.asmx"}};
  auto added = qs::add_account(*store_, exchange, std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  schedule(added->id.value());
  wait_for("error", 120s, &detail);
  EXPECT_EQ(stored_status(added->id.value()), "error");

  // An account of a kind that signs in through the browser, in a build without that sign-in's registration:
  // signing in again cannot help, so it is an error the user sees, not a request to sign in.
  auto gmail = quillpost_test_support::test_account_settings(ports_, "carol");
  gmail.kind = qc::model::AccountKind::Gmail;
  gmail.endpoints.clear();
  auto unsigned_in = qs::add_account(*store_, gmail, std::nullopt);
  ASSERT_TRUE(unsigned_in.has_value()) << unsigned_in.error().debug_string();
  schedule(unsigned_in->id.value());
  wait_for("error", 120s, &detail);
  EXPECT_EQ(stored_status(unsigned_in->id.value()), "error");
  EXPECT_NE(detail.find("This build has no Google desktop registration"), std::string::npos) << detail;

  // And a good account is syncing, then idle.
  const auto good =
      add_account(quillpost_test_support::test_account_settings(ports_, "carol"), "carol-secret");
  schedule(good);
  auto seen = wait_for("idle", 180s);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "syncing"), seen.end());
}

}  // namespace
}  // namespace quillpost_sync::real
