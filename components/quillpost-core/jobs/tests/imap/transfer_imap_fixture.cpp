// The fixture of transfer_imap_fixture.hpp, compiled once for the test sources that use it.

#include "transfer_imap_fixture.hpp"

#include <tuple>

#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::testing {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Opens a core for each test and links the folders and messages of the real server to rows in the
// store. The server environment is read once for the suite, and a test's set-up stops if it is
// empty. A test signs in through connect, then apply_folders records the account's folders and the
// row ids that move_and_run takes as targets; raw_on reads a message back from the server.
void TransferImapTest::SetUpTestSuite() {
  env_ = quillpost_test_support::read_mail_server_env(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
}

void TransferImapTest::SetUp() {
  ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)";
  CoreOptions options;
  options.spawn_job = [](const Core&, LocalId) {};  // the test runs each job itself
  auto opened = open_core(std::move(options));
  ASSERT_TRUE(opened) << opened.error().message;
  core_.emplace(std::move(*opened));
}

TransferImapTest::Account TransferImapTest::connect(const std::string& user) {
  Account account;
  std::tie(account.id, account.server) = signed_in<quillpost_imap::ImapProvider>(user);
  return account;
}

void TransferImapTest::apply_folders(Account& account) {
  auto listed = run(account.server->list_folders());
  ASSERT_TRUE(listed) << listed.error().display_text();
  auto applied = quillpost_store::remote::apply_server_folders(core().store(), account.id, *listed);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  for (const auto& folder : *applied) {
    // Kept in both directions: remote id to row id within the account, row id to remote id across
    // the fixture. A second call overwrites entries but removes none.
    account.folders[folder.remote.remote_id] = folder.id.value();
    folder_remote_[folder.id.value()] = folder.remote.remote_id;
  }
}

std::optional<quillpost_contracts::model::Job> TransferImapTest::move_and_run(std::int64_t message,
                                                                              std::int64_t target) {
  auto moved =
      run(mail_actions::move_messages(core(), {LocalId::from_row(message)}, LocalId::from_row(target)));
  // EXPECT rather than ASSERT, which can't be used in a function that returns a value; hence the
  // explicit return below.
  EXPECT_TRUE(moved && moved->has_value()) << (moved ? "no job" : moved.error().message);
  if (!moved || !moved->has_value()) return std::nullopt;
  auto ran = run(transfers::run_message_transfer(core(), (*moved)->id));
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  // Read again after the run, even a failed one, so the caller sees the state the run left in the
  // store.
  auto job = quillpost_store::transfers::get_job(core().store(), (*moved)->id.value());
  EXPECT_TRUE(job);
  if (!job) return std::nullopt;
  return *job;
}

std::string TransferImapTest::raw_on(Account& account, const std::string& remote_id) {
  auto raw = run(
      account.server->fetch_raw_message(RemoteRef{LocalId::from_row(account.id), remote_id, std::nullopt}));
  // A failed fetch gives an empty string and records no test failure.
  return raw ? **raw : std::string();
}

}  // namespace quillpost_core::testing
