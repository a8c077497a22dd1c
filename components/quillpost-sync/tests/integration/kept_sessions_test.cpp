// The engine with the account's kept IMAP sessions against the real Dovecot: connections the server ends
// between two passes (kicked) or in the middle of one (the server restarts) never leave the store behind
// the server, and passes without changes sign in no more than the sessions the account keeps.

#include <thread>

#include "quillpost_imap/imap_session.hpp"
#include "real_server_fixture.hpp"

namespace quillpost_sync::real {
namespace {

using namespace std::chrono_literals;

TEST_F(RealServerTest, KeptSessionsSurviveKickedConnectionsAndARestartMidPass) {
  const auto account =
      add_account(quillpost_test_support::test_account_settings(ports_, "alice"), "alice-secret");
  auto other = second_client("alice", account);
  std::vector<RemoteRef> folders;
  for (int f = 0; f < 3; ++f) {
    auto created = runtime_.block_on(other->create_folder(std::nullopt, unique("Kept")));
    ASSERT_TRUE(created.has_value()) << created.error().display_text();
    folders.push_back(created->remote);
    for (int i = 0; i < 15; ++i) import(*other, created->remote, raw_message(unique("kept")));
  }
  schedule(account);
  wait_for("idle", 180s);

  // Passes without changes: the kept session serves them all.
  const auto before = quillpost_imap::imap_traffic();
  sync_and_wait(account);
  sync_and_wait(account);
  EXPECT_EQ(quillpost_imap::imap_traffic().sessions - before.sessions, 0u);

  // The server ends the account's connections between two passes: the next pass works on new ones.
  import(*other, folders[0], raw_message(unique("after-kick")));
  ASSERT_TRUE(quillpost_test_support::kick_imap_user(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR), "alice@example.test"));
  sync_and_wait(account);
  EXPECT_EQ(stored_status(account), "connected");
  EXPECT_EQ(stored_folder(account, folders[0].remote_id), server_folder(*other, folders[0]));

  // The server restarts while a pass runs: that pass may fail, the following one brings the store level.
  for (int i = 0; i < 10; ++i) import(*other, folders[1], raw_message(unique("mid-pass")));
  schedule(account);
  wait_for("syncing");
  ASSERT_TRUE(quillpost_test_support::restart_imap_server(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR)));
  other = second_client("alice", account);
  sync_and_wait(account);
  sync_and_wait(account);
  EXPECT_EQ(stored_status(account), "connected");
  for (const auto& f : folders) {
    auto stored = stored_folder(account, f.remote_id);
    EXPECT_FALSE(stored.contains("<duplicate>")) << f.remote_id;
    EXPECT_EQ(stored, server_folder(*other, f)) << f.remote_id;
  }
}

}  // namespace
}  // namespace quillpost_sync::real
