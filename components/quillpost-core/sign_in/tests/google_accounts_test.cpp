// Gmail accounts added and signed in again through the browser, and the deletion permission, on a Core
// over a throw-away data directory with the fake Google and the xdg-open stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core_fixture.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/removed_accounts.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_test_support/wait.hpp"
#include "sign_in_support.hpp"

namespace quillpost_core::google_accounts {
namespace {

using testing::FakeGoogle;
using testing::kGoogleClient;
namespace model = quillpost_contracts::model;

class GoogleAccountsTest : public testing::CoreFixture {
 protected:
  void SetUp() override {
    const std::string path = std::string(QP_FAKE_BIN_DIR) + ":" + saved_path_;
    setenv("PATH", path.c_str(), 1);
    setenv("QP_XDG_OPEN_BROWSE", "1", 1);
    setenv("QP_XDG_OPEN_CONNECT_TO", google_.connect_to().c_str(), 1);
    google_.set_user({"sub-1", "a@example.com", true, ""});
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("QP_XDG_OPEN_BROWSE");
    unsetenv("QP_XDG_OPEN_CONNECT_TO");
  }

  // Opens the Core with the Google client pointed at the fake; `configured` false leaves it without one.
  void open(bool configured = true, bool full_mail_permission = false) {
    CoreOptions options;
    if (configured) {
      oauth_ = testing::make_google_oauth(runtime, google_, keychain, clock_, kGoogleClient,
                                          google_oauth::google_full_scopes());
      testing::MakerState makers;
      makers.google = std::make_shared<GoogleAccounts>(oauth_, full_mail_permission);
      account_services = testing::program_account_services(std::move(makers));
    }
    auto opened = open_core(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  // Opens a migration instance of the program (its Google client pointed at the fake) with the migration
  // registration `registration` (none: a migration without one). `program_client` false opens it over a
  // program built without a Google client of its own, which keeps only what a client is made of.
  std::expected<Core, CoreError> open_migration_core(
      std::optional<google_oauth::GoogleClientRegistration> registration, bool program_client = true) {
    oauth_ = testing::make_google_oauth(runtime, google_, keychain, clock_, kGoogleClient,
                                        google_oauth::google_full_scopes());
    testing::MakerState makers;
    if (program_client) {
      makers.google = std::make_shared<GoogleAccounts>(oauth_, true);
    } else {
      google_oauth::GoogleOAuth::Parts parts = oauth_->parts();
      parts.registration = {};
      parts.scopes = {};
      makers.google = std::make_shared<GoogleAccounts>(std::move(parts));
    }
    account_services = testing::program_account_services(std::move(makers));
    CoreOptions options;
    options.migration_registration =
        registration
            ? std::make_shared<const google_oauth::GoogleClientRegistration>(std::move(*registration))
            : nullptr;
    return open_core(std::move(options));
  }
  void open_migration(std::optional<google_oauth::GoogleClientRegistration> registration,
                      bool program_client = true) {
    auto opened = open_migration_core(std::move(registration), program_client);
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
  }
  // The Google client of the core's Gmail services.
  std::shared_ptr<const google_oauth::GoogleOAuth> client() {
    return gmail_services(core().services())->sign_in().google();
  }

  std::expected<model::Account, CoreError> sign_in(
      std::optional<quillpost_contracts::identity::LocalId> id = {}) {
    return run(
        google_sign_in(core(), id, "  ", "#0A0b0C", model::SyncWindow::all(), std::nullopt, std::nullopt));
  }

  // On a migration instance: the core's client is the migration's `own` one, asking only for read-only
  // access, and a sign-in through it stores the read-only grant Google gave (it grants what was asked)
  // under that client.
  void expect_read_only_sign_in(const std::string& own) {
    ASSERT_NE(client(), nullptr);
    EXPECT_EQ(client()->registration().client_id, own);
    EXPECT_EQ(client()->scopes(), google_oauth::google_migration_scopes());
    EXPECT_FALSE(gmail_services(core().services())->sign_in().full_mail_permission());

    auto added = sign_in();
    ASSERT_TRUE(added) << added.error().message;
    const auto key = google_oauth::google_credential_key(*client(), "sub-1", "a@example.com");
    ASSERT_TRUE(key);
    const auto entries = keychain->entries();
    ASSERT_TRUE(entries.contains(*key));
    const auto grant = google_oauth::read_grant_json(entries.at(*key));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->client_id, own);
    EXPECT_EQ(grant->scopes, google_oauth::google_migration_scopes());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM google_accounts WHERE client_id='" + own + "'"), 1);
  }

  // The lock that a browser sign-in holds, kept by the Gmail account services.
  std::shared_ptr<quillpost_platform::AsyncMutex> sign_in_lock() {
    return gmail_services(core().services())->sign_in_lock(core().services());
  }

  std::string entry() { return *google_oauth::google_credential_key(*oauth_, "sub-1", "a@example.com"); }

  // A signed-in account whose identity row names another registration (a migration's), with that
  // registration's grant in the keychain: the account and the grant's entry.
  std::pair<decltype(model::Account::id), std::string> sign_in_through_another_registration() {
    open();
    auto added = sign_in();
    EXPECT_TRUE(added);
    const std::string other = "42-other.apps.googleusercontent.com";
    exec_sql("UPDATE google_accounts SET client_id='" + other + "'");
    std::string other_entry =
        google_oauth::grant_entry_name(accounts::profile_key(core().store()), other, "sub-1");
    EXPECT_TRUE(keychain->store_secret(other_entry, "grant"));
    return {added ? added->id : decltype(model::Account::id){}, std::move(other_entry)};
  }

  const std::string saved_path_ = std::getenv("PATH");
  FakeGoogle google_;
  std::shared_ptr<quillpost_platform::ManualClock> clock_ =
      std::make_shared<quillpost_platform::ManualClock>();
  std::shared_ptr<google_oauth::GoogleOAuth> oauth_;
};

TEST_F(GoogleAccountsTest, WithoutAClientRegistrationSignInIsNotConfigured) {
  open(false);
  auto added = sign_in();
  ASSERT_FALSE(added);
  EXPECT_EQ(
      added.error(),
      core_error("Unsupported", "Not supported: Google sign-in is not configured in this build", false));
  // A Gmail account kept from a build that had a registration cannot connect in this one, and says why
  // instead of asking for a sign-in that cannot work here.
  const GmailServices without(std::make_shared<const GoogleAccounts>(nullptr));
  auto source = without.token_source(core().services(), quillpost_contracts::identity::LocalId::from_row(42));
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(),
            core_error("Unsupported", "Not supported: This build has no Google desktop registration", false));
}

// A migration instance signs in under its own registration, asks Google only for read-only access and
// hands nothing to the scheduler.
TEST_F(GoogleAccountsTest, AMigrationSignsInWithItsOwnRegistrationAndReadOnlyScopes) {
  oauth_ = testing::make_google_oauth(runtime, google_, keychain, clock_, kGoogleClient,
                                      google_oauth::google_full_scopes());
  const auto program = std::make_shared<const GoogleAccounts>(oauth_);
  auto same = migration_sign_in(*program, google_oauth::GoogleClientRegistration{
                                              .client_id = kGoogleClient, .client_secret = std::nullopt});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), protocol_error("Migration requires its own Google desktop registration"));
  auto same_badly_formed = migration_sign_in(
      *program, google_oauth::GoogleClientRegistration{.client_id = kGoogleClient, .client_secret = "a b"});
  ASSERT_FALSE(same_badly_formed);
  EXPECT_EQ(same_badly_formed.error(),
            protocol_error("Migration requires its own Google desktop registration"));
  auto none = migration_sign_in(*program, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->google(), nullptr);
  auto refused = migration_sign_in(
      *program,
      google_oauth::GoogleClientRegistration{.client_id = "5678-mig.apps", .client_secret = std::nullopt});
  ASSERT_FALSE(refused.has_value()) << "an identifier that is not Google's kind";
  EXPECT_EQ(refused.error(), google_oauth::config_invalid_error());

  const std::string own = "5678-migration.apps.googleusercontent.com";
  open_migration(
      google_oauth::GoogleClientRegistration{.client_id = own, .client_secret = "GOCSPX-migration"});
  ASSERT_FALSE(core().standard_instance());
  ASSERT_NO_FATAL_FAILURE(expect_read_only_sign_in(own));
  EXPECT_FALSE(keychain->entries().contains(entry())) << "nothing under the program's own client";
  EXPECT_TRUE(scheduler->requests().empty()) << "a migration instance synchronises nothing";
}

// A program built without a Google client of its own still gives a migration instance a Google sign-in under
// the migration's registration, read-only; only the registration's form can refuse it there.
TEST_F(GoogleAccountsTest, AMigrationOfAProgramWithoutAClientSignsInUnderItsOwnRegistration) {
  auto refused = open_migration_core(
      google_oauth::GoogleClientRegistration{.client_id = "5678-mig.apps", .client_secret = std::nullopt},
      false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), google_oauth::config_invalid_error());

  const std::string own = "5678-migration.apps.googleusercontent.com";
  open_migration(
      google_oauth::GoogleClientRegistration{.client_id = own, .client_secret = "GOCSPX-migration"}, false);
  ASSERT_NO_FATAL_FAILURE(expect_read_only_sign_in(own));
}

// The migration registration of the opening: one that reuses the program's client identifier is refused
// before its own form is looked at, a badly formed one is refused as the client refuses it, and a present
// but empty one opens a migration instance without Google sign-in.
TEST_F(GoogleAccountsTest, TheOpeningRefusesAMigrationRegistrationItCannotSignInUnder) {
  using Registration = google_oauth::GoogleClientRegistration;
  const CoreError own_needed = protocol_error("Migration requires its own Google desktop registration");
  const struct {
    const char* name;
    Registration registration;
    CoreError error;
  } rows[] = {
      {"the program's client", Registration{.client_id = kGoogleClient, .client_secret = std::nullopt},
       own_needed},
      {"the program's client, badly formed", Registration{.client_id = kGoogleClient, .client_secret = "a b"},
       own_needed},
      {"an identifier that is not Google's kind",
       Registration{.client_id = "5678-mig.apps", .client_secret = std::nullopt},
       google_oauth::config_invalid_error()},
  };
  for (const auto& row : rows) {
    auto opened = open_migration_core(row.registration);
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error(), row.error) << row.name;
  }

  open_migration(std::nullopt);
  EXPECT_FALSE(core().standard_instance());
  EXPECT_EQ(client(), nullptr);
  auto added = sign_in();
  ASSERT_FALSE(added);
  EXPECT_EQ(
      added.error(),
      core_error("Unsupported", "Not supported: Google sign-in is not configured in this build", false));
}

// A migration registration may carry a redirect address of its own: the sign-in sends the browser there
// instead of binding a listener, still asks only for read-only access, and ends without storing anything,
// since no listener of this program receives the answer.
TEST_F(GoogleAccountsTest, AMigrationRegistrationWithAFixedRedirectAddressSignsInThroughNoListener) {
  oauth_ = testing::make_google_oauth(runtime, google_, keychain, clock_, kGoogleClient,
                                      google_oauth::google_full_scopes());
  const std::string fixed = "com.googleusercontent.apps.5678-migration:/oauth2redirect";
  google_oauth::GoogleClientRegistration registration{
      .client_id = "5678-migration.apps.googleusercontent.com",
      .client_secret = std::nullopt,
      .fixed_redirect_uri = quillpost_net::url::parse(fixed).value()};
  open_migration(registration);
  ASSERT_NE(client(), nullptr);
  EXPECT_EQ(client()->registration().fixed_redirect_uri, registration.fixed_redirect_uri);
  EXPECT_EQ(client()->scopes(), google_oauth::google_migration_scopes());
  const std::string log = dir.path().string() + "/opened-urls";
  setenv("QP_XDG_OPEN_LOG", log.c_str(), 1);

  auto added = sign_in();
  unsetenv("QP_XDG_OPEN_LOG");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            core_error("Unsupported", "Not supported: iOS Google sign-in requires an iPhone or iPad", false));
  std::ifstream in(log);
  std::string opened_url;
  ASSERT_TRUE(std::getline(in, opened_url));
  auto query = quillpost_net::form::decode(opened_url.substr(opened_url.find('?') + 1));
  std::map<std::string, std::string> fields(query.begin(), query.end());
  EXPECT_EQ(fields["redirect_uri"], fixed);
  std::string read_only;
  for (const auto& scope : google_oauth::google_migration_scopes())
    read_only += (read_only.empty() ? "" : " ") + scope;
  EXPECT_EQ(fields["scope"], read_only);
  EXPECT_TRUE(google_.token_requests().empty());
  EXPECT_TRUE(keychain->entries().empty());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM google_accounts"), 0);
}

TEST_F(GoogleAccountsTest, AddsTheAccountAndLeavesNoTokenInTheDataDirectory) {
  open();
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->kind, model::AccountKind::Gmail);
  EXPECT_EQ(added->email, "a@example.com");
  EXPECT_EQ(added->display_name, "a@example.com");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM google_accounts WHERE subject='sub-1' AND client_id='" +
                      kGoogleClient + "'"),
            1);
  EXPECT_EQ(scheduler->requests().back().account, added->id.value());
  EXPECT_TRUE(keychain->entries().contains(entry()));

  // No access or refresh token in any file of the data directory.
  ASSERT_FALSE(google_.issued_secrets().empty());
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    for (const auto& secret : google_.issued_secrets())
      EXPECT_EQ(bytes.str().find(secret), std::string::npos) << file.path();
  }
}

// A profile choice the store refuses ends the adding before the browser opens: no grant in the keychain,
// no account, and Google never asked.
TEST_F(GoogleAccountsTest, ARefusedProfileSelectionLeavesNoGrant) {
  open();
  model::NewAccountProfile bad_icon;
  bad_icon.request_id = "request-0001";
  bad_icon.name = "Work";
  bad_icon.icon = "no-such-icon";
  bad_icon.colour = std::string(model::kProfileColours[0]);
  struct Case {
    const char* name;
    model::AccountProfileSelection selection;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"a profile that does not exist",
       {{quillpost_contracts::identity::LocalId::from_row(999)}, std::nullopt},
       "NotFound",
       "Item not found"},
      {"a new profile outside the catalogue",
       {{}, bad_icon},
       "Protocol",
       "Choose an icon and colour from the profile catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asked = google_.server().requests().size();
    auto added = run(google_sign_in(core(), std::nullopt, "Ann", "#0A0b0C", model::SyncWindow::all(),
                                    std::nullopt, c.selection));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code.name(), c.code);
    EXPECT_EQ(added.error().message, c.message);
    EXPECT_TRUE(keychain->entries().empty());
    EXPECT_EQ(google_.server().requests().size(), asked);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM accounts WHERE kind='gmail'"), 0);
  }
  // The sign-in permit is free again.
  EXPECT_TRUE(sign_in_lock()->try_lock());
}

TEST_F(GoogleAccountsTest, AddingAnAccountTwiceKeepsTheExistingGrant) {
  open();
  ASSERT_TRUE(sign_in());
  const std::string before = keychain->entries().at(entry());
  auto again = sign_in();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code.name(), "Conflict");
  EXPECT_EQ(again.error().message, "This Google account is already added. Sign in to the existing account.");
  EXPECT_EQ(keychain->entries().at(entry()), before);
}

TEST_F(GoogleAccountsTest, SignsAnExistingAccountInAgainAndRefusesAnotherGoogleAccount) {
  open();
  auto added = sign_in();
  ASSERT_TRUE(added);
  auto renewed = sign_in(added->id);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(renewed->id, added->id);
  EXPECT_TRUE(scheduler->requests().back().reconnect);

  const std::string before = keychain->entries().at(entry());
  google_.set_user({"sub-2", "b@example.com", true, ""});
  auto other = sign_in(added->id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code.name(), "IdentityMismatch");
  EXPECT_EQ(keychain->entries().at(entry()), before);
  EXPECT_EQ(keychain->entries().size(), 1u);
}

TEST_F(GoogleAccountsTest, OneGoogleSignInAtATime) {
  open();
  {
    auto held = sign_in_lock()->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(sign_in().error().message, "Google sign-in is already open. Complete it in your browser.");
  }
}

TEST_F(GoogleAccountsTest, PermanentDeletionFollowsTheStoredGrant) {
  open(true, true);
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  const std::string account = std::to_string(added->id.value());
  exec_sql("INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES(900," + account +
           ",'Trash','Trash','trash','TRASH')");
  exec_sql("INSERT INTO threads(id,account_id) VALUES(900," + account + ")");
  exec_sql(
      "INSERT INTO messages(id,account_id,folder_id,remote_id,received_at,from_json,to_json,cc_json,bcc_json,"
      "reply_to_json,keywords_json,attachments_json,subject,snippet,size,thread_id) VALUES(901," +
      account + ",900,'g-1',0,'[]','[]','[]','[]','[]','[]','[]','Old','',4,900)");
  const std::vector<quillpost_contracts::identity::LocalId> ids{
      quillpost_contracts::identity::LocalId::from_row(901)};

  auto refused = run(mail_actions::delete_messages(core(), ids, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "GoogleDeletionPermissionRequired");
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind LIKE '%Delete%'"), 0);

  // Once Google granted the permission, the deletion is queued for the server.
  ASSERT_TRUE(run(authorize_deletion(core(), added->id)));
  auto deleted = run(mail_actions::delete_messages(core(), ids, true));
  ASSERT_TRUE(deleted) << deleted.error().code.name() << " " << deleted.error().message;
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind LIKE '%Delete%'"), 1);
}

TEST_F(GoogleAccountsTest, DeletionPermissionIsAskedForInTheBrowser) {
  open(true, true);
  auto added = sign_in();
  ASSERT_TRUE(added);
  auto missing = run(require_deletion_permission(core(), added->id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.name(), "GoogleDeletionPermissionRequired");

  ASSERT_TRUE(run(authorize_deletion(core(), added->id)));
  auto granted = google_oauth::read_grant_json(keychain->entries().at(entry()));
  EXPECT_EQ(granted->scopes, google_oauth::google_deletion_scopes());
  EXPECT_TRUE(run(require_deletion_permission(core(), added->id)));
  // Signing in again keeps asking for the permission the account already has.
  ASSERT_TRUE(sign_in(added->id));
  EXPECT_EQ(google_oauth::read_grant_json(keychain->entries().at(entry()))->scopes,
            google_oauth::google_deletion_scopes());
}

TEST_F(GoogleAccountsTest, DeletionPermissionSwitchedOffOpensNoBrowser) {
  open(true, false);
  auto added = sign_in();
  ASSERT_TRUE(added);
  const auto authorizations = google_.server().requests().size();
  auto refused = run(authorize_deletion(core(), added->id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core_error("Unsupported",
                                        "New permanent Gmail deletion permission is awaiting Google "
                                        "verification. You can move mail to Deleted Items.",
                                        false));
  EXPECT_EQ(google_.server().requests().size(), authorizations);
  EXPECT_TRUE(sign_in_lock()->try_lock());
}

TEST_F(GoogleAccountsTest, RemovalForgetsTheGrantAndTheIdentity) {
  open();
  auto added = sign_in();
  ASSERT_TRUE(added);
  const google_oauth::GoogleIdentity who{"sub-1", "a@example.com"};
  ASSERT_TRUE(run(google_oauth::refresh_google_token(oauth_, who)));
  ASSERT_TRUE(run(remove_account(core(), added->id)));
  // The removal's own background cleanup runs beside this purge. While one of its message steps holds
  // the account's outbound lock a purge is refused as busy at once, so the test tries again after a
  // pause, as the cleanup does. That cleanup may also have purged the account first: purges hold the
  // sign-in and credential locks throughout, so a purge that no longer finds the account ran after
  // that cleanup had finished.
  std::expected<void, CoreError> purged;
  quillpost_test_support::wait_until(
      [&] {
        purged = run(accounts::purge_removed_account(core().services(), added->id));
        return purged || purged.error().code != "Busy";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  if (!purged && purged.error().code == "NotFound") purged = {};
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_FALSE(keychain->entries().contains(entry()));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM google_accounts"), 0);
  // The cached token is gone with it, and the next sign-in starts from a new generation.
  EXPECT_EQ(run(google_oauth::refresh_google_token(oauth_, who)).error().code.name(), "AuthRequired");
}

// A grant made through another registration (a migration's) is not this build's sign-in: its own entry
// goes, and this registration's entry of the same user stays.
TEST_F(GoogleAccountsTest, RemovalForgetsTheGrantOfAnotherRegistration) {
  const auto [account, other_entry] = sign_in_through_another_registration();
  ASSERT_TRUE(run(accounts::purge_removed_account(core().services(), account)));
  EXPECT_FALSE(keychain->entries().contains(other_entry));
  EXPECT_TRUE(keychain->entries().contains(entry()));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM google_accounts"), 0);
}

// The keychain refusing to let that grant go answers the keychain's own failure, as for any plain entry;
// the identity row stays, so that a later removal finds the grant again.
TEST_F(GoogleAccountsTest, AKeychainThatRefusesTheOtherRegistrationsGrantSaysSo) {
  const auto [account, other_entry] = sign_in_through_another_registration();
  keychain->fail_next(1);
  const GmailServices gmail(nullptr);
  auto forgotten = run(gmail.forget_sign_in(core().services(), account));
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), protocol_error("Could not remove credentials from the OS keychain"));
  EXPECT_TRUE(keychain->entries().contains(other_entry));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM google_accounts"), 1);
}

}  // namespace
}  // namespace quillpost_core::google_accounts
