// The fixture of synced_store_fixture.hpp, compiled once for the test sources that use it.

#include "synced_store_fixture.hpp"

#include <algorithm>
#include <random>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_ipc::testing {

using namespace std::chrono_literals;
namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// The generator is static, so it is seeded once for each process and later calls go on with the
// same sequence. The number lies below 1,000,000,000, so a prefix "move-me" might give
// "move-me-482913377". Tests find their own messages by such subjects even when the mailbox
// already holds others.
std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + "-" + std::to_string(rng() % 1'000'000'000);
}

// Builds the text by plain joining, without JSON escaping, so code and message must hold no quotes
// or backslashes. Callers compare whole answers as strings, which makes the order of the keys part
// of the check.
std::string record(std::string_view code, std::string_view message, bool retryable) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":)" + (retryable ? "true" : "false") + "}";
}

void SyncedStoreTest::SetUpTestSuite() {
  // The environment is static and read once for the suite; the tests take the server's ports from
  // it.
  env_ = quillpost_test_support::read_mail_server_env(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
}

void SyncedStoreTest::SetUp() {
  const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
  // A non-empty text is the reason the servers cannot be used. A fatal failure in SetUp keeps
  // GoogleTest from running the test body against them.
  ASSERT_TRUE(unusable.empty()) << unusable;
  auto providers = quillpost_test_support::imap_providers();
  // The scheduler has to exist before install_core, because the core is given a status source that
  // wraps this same scheduler.
  sync_scheduler_ = quillpost_core::scheduler::SupervisedSyncScheduler::create(
      quillpost_sync::SyncEnvironment::of(runtime), providers);
  real_scheduler = sync_scheduler_;
  use_real_providers();
  install_core(std::make_shared<SchedulerSyncStatuses>(sync_scheduler_));
}

qc::support::AccountSettings SyncedStoreTest::settings(const std::string& user) {
  return quillpost_test_support::test_account_settings(env_, user);
}

std::string SyncedStoreTest::settings_json(const std::string& user) {
  return R"({"kind":"Imap","email":")" + user + R"(@example.test","display_name":")" + user +
         R"(","colour":"#0078d4","sync_window":"All","endpoints":{"imap_url":"imaps://localhost:)" +
         env_.at("IMAPS_PORT") + R"(","smtp_url":"smtp+starttls://localhost:)" + env_.at("SUBMISSION_PORT") +
         R"("}})";
}

std::shared_ptr<quillpost_imap::ImapProvider> SyncedStoreTest::other_client(const std::string& user) {
  // The row 9999 is shared with folder_ref, so the references built there name the account this
  // provider was made with.
  auto provider = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(9999));
  auto probe = runtime.block_on(provider->connect(
      qc::support::Credentials::password(user + "@example.test", user + "-secret"), settings(user)));
  // An EXPECT, because ASSERT macros return without a value and cannot stand in a function that
  // returns one. After a failed connection the caller still gets the provider.
  EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
  return provider;
}

RemoteRef SyncedStoreTest::folder_ref(const std::string& name) {
  return RemoteRef{LocalId::from_row(9999), name, std::nullopt};
}

void SyncedStoreTest::ensure_folders(quillpost_imap::ImapProvider& client,
                                     std::initializer_list<const char*> names) {
  auto listed = runtime.block_on(client.list_folders());
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  for (const char* name : names) {
    // Folders left by an earlier run are kept and the missing ones created. The list is fetched
    // once before the loop, so a name passed twice would be created twice.
    const bool present =
        std::any_of(listed->begin(), listed->end(), [&](const auto& f) { return f.full_path == name; });
    if (!present) {
      auto created = runtime.block_on(client.create_folder(std::nullopt, name));
      ASSERT_TRUE(created.has_value()) << created.error().display_text();
    }
  }
}

void SyncedStoreTest::append(quillpost_imap::ImapProvider& client, const std::string& folder,
                             const std::string& subject) {
  // The subject also becomes the Message-ID, so a unique subject gives a unique id, and it must
  // hold no spaces or angle brackets. The empty line ends the headers.
  const std::string raw =
      "From: Carol <carol@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subject +
      "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
      "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Body of " +
      subject + "\r\n";
  qc::support::MessageImport item;
  // The fingerprint is taken from the very bytes that are imported, so any change to the text has
  // to come before this.
  item.fingerprint = qc::identity::fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(raw);
  item.meta.received_at = qc::DateTime::from_sys(std::chrono::system_clock::now());
  auto imported = runtime.block_on(client.import_message(folder_ref(folder), item));
  ASSERT_TRUE(imported.has_value()) << imported.error().display_text();
}

std::map<std::string, bool> SyncedStoreTest::server_subjects(quillpost_imap::ImapProvider& client,
                                                             const std::string& folder) {
  std::map<std::string, bool> out;
  auto changes =
      runtime.block_on(client.sync_folder(folder_ref(folder), std::nullopt, qc::model::SyncWindow::all()));
  EXPECT_TRUE(changes.has_value()) << changes.error().display_text();
  // A failed read gives an empty map and has already marked the test as failed, even when a later
  // poll succeeds.
  if (!changes) return out;
  // Subjects are the keys, so of several messages with one subject the last one's seen flag stays.
  for (const auto& m : changes->messages) out[m.subject] = m.flags.seen;
  return out;
}

bool SyncedStoreTest::server_eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The condition is evaluated again about every half second, so it must bear repeating. The
  // result is returned and not asserted; the caller decides what a time-out means.
  return quillpost_test_support::wait_until(done, limit, 500ms);
}

}  // namespace quillpost_ipc::testing
