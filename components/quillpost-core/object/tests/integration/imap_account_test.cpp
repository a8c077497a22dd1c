// Adding and setting up an IMAP account end to end: the real Dovecot and Postfix of tests/servers (CTest
// fixture "mailservers") check the sign-in, the password goes to the real keychain (a private
// gnome-keyring, see keyring_session.sh), and neither the data directory nor anything the program printed
// holds the password afterwards.

#include <gtest/gtest.h>
#include <unistd.h>
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "core_fixture.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/account_update.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/os_keychain.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"

namespace {

using namespace quillpost_core;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using Request = scheduler::RecordingSyncScheduler::Request;

// The test servers' users (tests/servers/mailservers.sh).
constexpr const char* kAlice = "alice@example.test";
constexpr const char* kAlicePassword = "alice-secret";
constexpr const char* kBob = "bob@example.test";
constexpr const char* kBobPassword = "bob-secret";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sends this process's standard output and error into a file while it lives (everything the core, the
// store, the IMAP code or a library prints ends up there), so that the test can search it afterwards.
class CapturedOutput {
 public:
  explicit CapturedOutput(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    std::FILE* sink = std::fopen(file_.c_str(), "wb");
    if (sink != nullptr) {
      ::dup2(::fileno(sink), 1);
      ::dup2(::fileno(sink), 2);
      std::fclose(sink);
    }
  }
  ~CapturedOutput() { restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  /// Ends the capture and answers what was written.
  std::string finish() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

  std::filesystem::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Every file under `dir` whose bytes contain `needle`.
std::vector<std::string> files_containing(const std::filesystem::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (read_file(entry.path()).find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

class ImapAccountEndToEnd : public quillpost_core::testing::CoreFixture {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
    // The real keychain and the real provider factory; only the scheduler records what it is asked.
    os_keychain = std::make_shared<OsKeychain>();
    open_real_core();
  }

  void open_real_core() {
    core_.reset();
    CoreOptions options;
    options.scheduler = scheduler;
    auto opened = runtime.block_on(Core::open(&runtime, dir.path(), os_keychain,
                                              quillpost_test_support::imap_providers(), std::move(options)));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  static AccountSettings settings_for(std::string email) {
    AccountSettings s;
    s.kind = AccountKind::Imap;
    s.email = std::move(email);
    s.display_name = "Test mail";
    s.colour = "#0078d4";
    // Host names as a user types them: the connection check finds the working URLs.
    s.endpoints = {{"imap_host", "localhost:" + env_.at("IMAPS_PORT")},
                   {"smtp_host", "localhost:" + env_.at("SUBMISSION_PORT")}};
    return s;
  }

  std::size_t account_count() {
    auto accounts = run(list_accounts(core()));
    EXPECT_TRUE(accounts.has_value());
    return accounts ? accounts->size() : 0;
  }

  static inline std::map<std::string, std::string> env_;
  std::shared_ptr<OsKeychain> os_keychain;
};

TEST_F(ImapAccountEndToEnd, GuidedSetupStoresThePasswordOnlyInTheKeychain) {
  quillpost_core::testing::TempDir scratch;
  CapturedOutput output(scratch.path() / "output.txt");

  // A wrong password is refused by the server: nothing is saved anywhere.
  auto refused =
      run(account_setup::run_account_setup(core(), "attempt-wrong-1", std::nullopt, settings_for(kAlice),
                                           Credentials::password(kAlice, "not-the-password")));
  // A new account: the server confirms the settings, the account and its keychain entry are written, and
  // the account is handed to the scheduler for a fresh connection.
  auto added =
      run(account_setup::run_account_setup(core(), "attempt-alice-1", std::nullopt, settings_for(kAlice),
                                           Credentials::password(kAlice, kAlicePassword)));
  // The account set up again by its id gets its credentials checked and stored again, nothing more.
  auto again = run(account_setup::run_account_setup(
      core(), "attempt-alice-2", added ? std::optional<LocalId>(added->id) : std::nullopt, std::nullopt,
      Credentials::password(kAlice, kAlicePassword)));
  std::optional<Credentials> loaded;
  if (added) {
    auto read = run(accounts::load_account_credentials(core().services(), added->id));
    if (read) loaded = *read;
  }
  const std::string printed = output.finish();

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code.name(), "Auth") << refused.error().message;
  ASSERT_TRUE(added.has_value()) << added.error().code << ": " << added.error().message;
  EXPECT_EQ(added->kind, AccountKind::Imap);
  EXPECT_EQ(added->email, kAlice);
  const std::string entry = accounts::account_credential_key(core().store(), added->id);
  EXPECT_EQ(added->credential_ref, entry);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->id, added->id);
  EXPECT_EQ(account_count(), 2u) << "Local Folders and the one IMAP account";
  EXPECT_EQ(scheduler->requests(),
            (std::vector<Request>{{added->id.value(), true}, {added->id.value(), true}}));

  // The settings saved are the ones the server confirmed.
  auto stored = run(load_account_settings(core(), added->id));
  ASSERT_TRUE(stored.has_value());
  ASSERT_NE(stored->endpoint("imap_url"), nullptr);
  EXPECT_EQ(*stored->endpoint("imap_url"), "imaps://localhost:" + env_.at("IMAPS_PORT"));
  EXPECT_EQ(stored->endpoint("allow_unencrypted"), nullptr);

  // The password is in the keychain, and it is what the account connects with.
  auto secret = os_keychain->read_secret(entry);
  ASSERT_TRUE(secret.has_value() && secret->has_value());
  EXPECT_NE((*secret)->find(kAlicePassword), std::string::npos);
  EXPECT_EQ(loaded, Credentials::password(kAlice, kAlicePassword));

  // ... and nowhere else.
  EXPECT_EQ(files_containing(dir.path(), kAlicePassword), std::vector<std::string>{});
  EXPECT_EQ(printed.find(kAlicePassword), std::string::npos) << printed;
  EXPECT_EQ(printed.find("not-the-password"), std::string::npos) << printed;
}

TEST_F(ImapAccountEndToEnd, AddedAccountConnectsAgainAfterARestart) {
  quillpost_core::testing::TempDir scratch;
  CapturedOutput output(scratch.path() / "output.txt");

  // The add route: connection check, then the account and its keychain entry, then a sync request.
  auto confirmed = run(scheduler::verify_account_connection(core(), settings_for(kBob),
                                                            Credentials::password(kBob, kBobPassword)));
  std::expected<quillpost_contracts::model::Account, CoreError> added =
      std::unexpected(protocol_error("not added"));
  if (confirmed) {
    added = run(
        accounts::save_new_account(core().services(), *confirmed, Credentials::password(kBob, kBobPassword)));
  }
  std::expected<void, CoreError> synced = std::unexpected(protocol_error("not requested"));
  if (added) synced = run(request_sync(core(), added->id));
  // A restart over the same data directory finds the same keychain entry.
  open_real_core();
  std::expected<Credentials, CoreError> loaded = std::unexpected(protocol_error("not loaded"));
  if (added) loaded = run(accounts::load_account_credentials(core().services(), added->id));
  const std::string printed = output.finish();

  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_TRUE(synced.has_value());
  EXPECT_EQ(loaded, Credentials::password(kBob, kBobPassword));
  EXPECT_EQ(files_containing(dir.path(), kBobPassword), std::vector<std::string>{});
  EXPECT_EQ(printed.find(kBobPassword), std::string::npos) << printed;

  // Removing the entry leaves the account asking for a new sign-in.
  ASSERT_TRUE(os_keychain->remove_secret(accounts::account_credential_key(core().store(), added->id)));
  auto missing = run(accounts::load_account_credentials(core().services(), added->id));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (CoreError{"Auth", "Sign in required", false}));
}

// The sign-in of an existing account changed from its account window: the server checks the new user name
// and password against the stored servers before anything is written, a refusal keeps the old sign-in, and
// the account (its id and servers) stays the same one throughout.
TEST_F(ImapAccountEndToEnd, ChangedSignInOfAnAccountIsCheckedBeforeItReplacesTheOld) {
  auto added =
      run(account_setup::run_account_setup(core(), "attempt-change-1", std::nullopt, settings_for(kAlice),
                                           Credentials::password(kAlice, kAlicePassword)));
  ASSERT_TRUE(added.has_value()) << added.error().message;
  auto before = run(load_account_settings(core(), added->id));
  ASSERT_TRUE(before.has_value());

  struct Refused {
    const char* what;
    Credentials credentials;
    std::string code;
  };
  int attempt = 0;
  for (const auto& r : std::vector<Refused>{
           {"another user's name", Credentials::password(kBob, kAlicePassword), "Auth"},
           {"a wrong password", Credentials::password(kAlice, "not-the-password"), "Auth"},
           {"no password", Credentials::password(kAlice, ""), "Protocol"},
       }) {
    auto refused = run(account_setup::run_account_setup(
        core(), "attempt-refused-" + std::to_string(++attempt), added->id, std::nullopt, r.credentials));
    ASSERT_FALSE(refused.has_value()) << r.what;
    EXPECT_EQ(refused.error().code.name(), r.code) << r.what << ": " << refused.error().message;
    auto kept = run(accounts::load_account_credentials(core().services(), added->id));
    ASSERT_TRUE(kept.has_value()) << r.what;
    EXPECT_EQ(*kept, Credentials::password(kAlice, kAlicePassword)) << r.what;
  }

  // Servers given with an existing account are not taken: the account keeps the servers it was set up with.
  AccountSettings elsewhere = settings_for(kAlice);
  elsewhere.endpoints = {{"imap_host", "localhost:1"}, {"smtp_host", "localhost:1"}};
  auto renewed = run(account_setup::run_account_setup(core(), "attempt-change-2", added->id, elsewhere,
                                                      Credentials::password(kAlice, kAlicePassword)));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
  EXPECT_EQ(renewed->id, added->id);
  auto after = run(load_account_settings(core(), added->id));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->endpoints, before->endpoints);
  EXPECT_EQ(account_count(), 2u) << "Local Folders and the one IMAP account";
}

}  // namespace
