// Microsoft Graph accounts added and signed in again through the browser, against a fake identity platform
// and Graph profile, with the xdg-open stand-in playing the browser; and the token source the program
// builds for a stored Graph account.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/removed_accounts.hpp"
#include "quillpost_core/object/accounts/token_sources.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_test_support/fake_cloud.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_core::microsoft {
namespace {

namespace fake = quillpost_test_support::fake_https;
namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;

// A lower-case version 4 UUID: the third group starts with 4 and the fourth with 9. The reader
// checks these properties, and several refused documents further down are this value with one of
// them changed. The fake platform is built with the same value, so both sides agree on the client.
const std::string kClient = "0f5b7c1e-3a2d-4e6f-9a8b-1c2d3e4f5a6b";
// Built from kClient during static initialisation, so it has to stay below it. The spaces and line
// breaks are deliberate: strict reading covers members and values, not layout.
const std::string kRegistration = "{\n  \"client_id\": \"" + kClient + "\"\n}\n";
const std::string& kFullScope = quillpost_test_support::fake_cloud::FakeMicrosoft::kFullScope;

using quillpost_test_support::fake_cloud::FakeMicrosoft;
using quillpost_test_support::fake_cloud::form_of;

// A Graph provider stand-in: its connection check asks the token source for a token and reports one
// identity; it remembers the tokens it was given.
class CheckingProvider final : public provider::AccountProvider {
 public:
  // Both pointers are shared because the core owns the provider while the fixture keeps reading
  // the list of tokens.
  explicit CheckingProvider(std::shared_ptr<provider::AccessTokenSource> tokens,
                            std::shared_ptr<std::vector<std::string>> seen)
      : tokens_(std::move(tokens)), seen_(std::move(seen)) {}
  model::AccountKind kind() const override { return model::AccountKind::MicrosoftGraph; }
  provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials,
      quillpost_contracts::support::AccountSettings settings) override {
    // A token error becomes the result of the connection check and leaves the list alone, so the
    // list's length counts the checks that got a token.
    auto token = co_await tokens_->access_token();
    if (!token) co_return std::unexpected(token.error());
    seen_->push_back(*token);
    quillpost_contracts::support::ConnectionProbe probe;
    model::Identity identity;
    identity.email = settings.email;
    identity.name = settings.display_name;
    probe.identities.push_back(identity);
    co_return probe;
  }
  boost::asio::awaitable<provider::CapabilitySet> capabilities() override {
    co_return provider::CapabilitySet{};
  }

 private:
  std::shared_ptr<provider::AccessTokenSource> tokens_;
  std::shared_ptr<std::vector<std::string>> seen_;
};

class MicrosoftSignInTest : public testing::CoreFixture {
 protected:
  void SetUp() override {
    const std::string path = std::string(QP_FAKE_BIN_DIR) + ":" + saved_path_;
    setenv("PATH", path.c_str(), 1);
    setenv("QP_XDG_OPEN_BROWSE", "1", 1);
    // setenv copies its value, so the temporary string may end with this statement.
    setenv("QP_XDG_OPEN_CONNECT_TO", microsoft_.connect_to().c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left behind would reach later tests
  // run in it.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("QP_XDG_OPEN_BROWSE");
    unsetenv("QP_XDG_OPEN_CONNECT_TO");
  }

  // `migration`: the core of a migration, whose sign-in runs read-only with `registration` as the
  // read-only registration.
  // `with_http`: false plays a token client that could not be built at start-up.
  void open(std::string registration = kRegistration, bool migration = false, bool with_http = true) {
    quillpost_net::http::HttpClientOptions options;
    // The same overrides go to the token client here and to the Graph profile reader below. Both
    // have to reach the fake platform for a sign-in to complete.
    options.connect_overrides = microsoft_.overrides();
    options.connect_timeout = std::chrono::seconds(10);
    options.request_timeout = std::chrono::seconds(30);
    auto http = quillpost_net::http::HttpClient::create(runtime.executor(), options);
    ASSERT_TRUE(http);
    quillpost_graph::GraphOptions graph_options;
    graph_options.http.connect_overrides = microsoft_.overrides();
    // Replaces the Graph provider with the checking one. The lambda captures the shared lists, not
    // the fixture. It runs once for each provider built, so the list of modes also tells how many
    // were built.
    factory_->register_token_kind(
        model::AccountKind::MicrosoftGraph,
        [seen = seen_, modes = full_access_asked_](auto, TokenProviderContext context) {
          modes->push_back(context.full_access);
          return std::make_shared<CheckingProvider>(std::move(context.tokens), seen);
        });
    CoreOptions core_options;
    // A migration without a Google registration: the opening switches the program's Microsoft sign-in to
    // read-only by itself.
    if (migration) core_options.migration_registration.emplace();
    testing::MakerState makers;
    // The registration goes into just one of the two fields, chosen by `migration`. full_access
    // stays true in both cases, so when the migration test records false, that comes from the
    // opening and not from these parts. Without `with_http` only the token client is null; the
    // profile reader is still there.
    MicrosoftAccounts program(MicrosoftAccounts::Parts{
        .read_only_registration = migration ? registration : "",
        .full_registration = migration ? "" : registration,
        .full_access = true,
        .endpoints = {},
        .http = with_http ? *http : nullptr,
        .profile = quillpost_graph::identity_reader(runtime.executor(), graph_options),
        .clock = clock_,
    });
    makers.microsoft = std::make_shared<const MicrosoftAccounts>(program);
    core_options.account_services = testing::program_account_services(std::move(makers));
    core_options.scheduler = scheduler;
    auto opened =
        runtime.block_on(Core::open(&runtime, dir.path(), keychain, factory_, std::move(core_options)));
    // The ASSERT macros return from the enclosing function without a value, which is why open()
    // has to return void.
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  // Without an id this adds an account; with one it signs that saved account in again. The hint
  // ends up as login_hint in the authorization address.
  std::expected<model::Account, CoreError> sign_in(std::optional<LocalId> id = {},
                                                   std::optional<std::string> hint = {}) {
    return run(microsoft_sign_in(core(), id, std::move(hint)));
  }
  // The key combines the store's profile, the client and the user. Signing the same user in again
  // therefore meets the same keychain entry, while another user would get a separate one.
  std::string entry(const std::string& user = "user-1") {
    return microsoft_credential_key(accounts::profile_key(core().store()), kClient, user);
  }

  // Read while the fixture is constructed, before SetUp changes PATH; read any later, it would
  // save the altered value.
  const std::string saved_path_ = std::getenv("PATH");
  FakeMicrosoft microsoft_{kClient};
  std::shared_ptr<quillpost_platform::ManualClock> clock_ =
      std::make_shared<quillpost_platform::ManualClock>();
  std::shared_ptr<DefaultProviderFactory> factory_ = std::make_shared<DefaultProviderFactory>();
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  // Holds the full_access flag of each provider built, in order.
  std::shared_ptr<std::vector<bool>> full_access_asked_ = std::make_shared<std::vector<bool>>();
};

TEST_F(MicrosoftSignInTest, RegistrationDocumentsAreReadStrictly) {
  EXPECT_EQ(microsoft_client_registration(kRegistration).value(), kClient);
  // Each document breaks one rule. The one with client_id twice is refused even though both values
  // agree; an ordinary JSON parse into an object keeps a single member and would hide the
  // repetition.
  const std::string refused[] = {
      "{\"client_id\":\"" + kClient + "\",\"x\":1}",               // an unknown member
      "{\"client_id\":\"0F5B7C1E-3A2D-4E6F-9A8B-1C2D3E4F5A6B\"}",  // upper case
      "{\"client_id\":\"0f5b7c1e-3a2d-1e6f-9a8b-1c2d3e4f5a6b\"}",  // UUID version 1
      "{\"client_id\":\"0f5b7c1e-3a2d-4e6f-7a8b-1c2d3e4f5a6b\"}",  // wrong variant
      "{\"client_id\":\"" + kClient + "\",\"client_id\":\"" + kClient + "\"}",
      "",
  };
  for (const auto& document : refused) {
    auto read = microsoft_client_registration(document);
    ASSERT_FALSE(read) << document;
    EXPECT_EQ(read.error(), protocol_error("Microsoft sign-in returned an invalid response"));
  }
}

TEST_F(MicrosoftSignInTest, WithoutARegistrationSignInIsNotAvailable) {
  open("");
  EXPECT_FALSE(microsoft_availability(*graph_services(core().services())->sign_in()).available);
  // Availability is only advice to the caller: the sign-in makes its own check and refuses as
  // well.
  auto added = sign_in();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            core_error("Unsupported", "Not supported: Microsoft desktop sign-in required", false));
}

TEST_F(MicrosoftSignInTest, ATokenClientThatCouldNotBeBuiltFailsAtTheCodeExchange) {
  open(kRegistration, false, false);
  // Availability does not take the missing token client into account, so the failure appears only
  // once the sign-in runs.
  EXPECT_TRUE(microsoft_availability(*graph_services(core().services())->sign_in()).available);
  auto added = sign_in();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), protocol_error("Microsoft sign-in returned an invalid response"));
  EXPECT_TRUE(keychain->entries().empty());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM microsoft_accounts"), 0);
}

TEST_F(MicrosoftSignInTest, AddsTheAccountAndLeavesNoTokenInTheDataDirectory) {
  open();
  auto added = sign_in(std::nullopt, "ann@contoso.example");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->kind, model::AccountKind::MicrosoftGraph);
  EXPECT_EQ(added->email, "ann@contoso.example");
  EXPECT_EQ(added->display_name, "ann@contoso.example");
  EXPECT_EQ(added->colour, "#0865b9");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM microsoft_accounts WHERE user_id='user-1' AND client_id='" +
                      kClient + "'"),
            1);
  // A successful sign-in hands the new account to the scheduler, which is how its first
  // synchronisation gets requested.
  EXPECT_EQ(scheduler->requests().back().account, added->id.value());
  // The connection check ran with the new access token, before anything was stored.
  ASSERT_EQ(seen_->size(), 1u);
  EXPECT_TRUE(seen_->front().starts_with("eyJ-access-"));
  // at() throws when the entry is missing, so this also proves that the grant was stored under the
  // key entry() computes.
  auto grant = decode_grant(keychain->entries().at(entry()));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->client, kClient);
  EXPECT_EQ(grant->user, "user-1");
  EXPECT_TRUE(grant->refresh.starts_with("0.refresh-"));

  // The authorization address carries the PKCE challenge and the hint, and no secret of the attempt.
  const std::string authorization = microsoft_.last_authorization();
  // Keeps what follows the question mark: "/authorize?scope=a&prompt=b" gives "scope=a&prompt=b".
  // With no question mark, find returns npos, adding 1 wraps to 0, and the whole address is
  // parsed.
  const auto query = form_of(authorization.substr(authorization.find('?') + 1));
  EXPECT_EQ(query.at("code_challenge_method"), "S256");
  EXPECT_EQ(query.at("prompt"), "select_account");
  EXPECT_EQ(query.at("login_hint"), "ann@contoso.example");
  EXPECT_EQ(query.at("scope"), kFullScope);
  EXPECT_EQ(*full_access_asked_, std::vector<bool>{true}) << "the connection check's provider writes too";
  // Only the beginning is compared, because the port after it is not fixed by the test.
  EXPECT_TRUE(query.at("redirect_uri").starts_with("http://localhost:"));

  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream bytes;
    // Each file gets a fresh stream. An empty file inserts nothing and sets the stream's fail bit,
    // which is harmless here: str() is then empty and the stream is not used again.
    bytes << in.rdbuf();
    for (const auto& secret : microsoft_.issued())
      EXPECT_EQ(bytes.str().find(secret), std::string::npos) << file.path();
  }

  // The program's token source of the stored account refreshes with the stored grant.
  auto tokens =
      accounts::account_token_source(core().services(), added->id, model::AccountKind::MicrosoftGraph);
  // Building the source can already fail, before a token is requested, when the account's identity
  // row is gone or names another client; later tests rely on that.
  ASSERT_TRUE(tokens) << tokens.error().message;
  auto token = run((*tokens)->access_token());
  ASSERT_TRUE(token) << token.error().display_text();
  EXPECT_TRUE(token->starts_with("eyJ-access-"));
}

// A migration signs in with the read-only registration, asks only to read mail and the profile, checks the
// connection with a provider that only reads, and hands nothing to the scheduler.
TEST_F(MicrosoftSignInTest, AMigrationSignsInReadOnlyAndSynchronisesNothing) {
  open(kRegistration, true);
  ASSERT_FALSE(core().standard_instance());
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  const std::string authorization = microsoft_.last_authorization();
  EXPECT_EQ(form_of(authorization.substr(authorization.find('?') + 1)).at("scope"),
            "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read offline_access");
  EXPECT_EQ(*full_access_asked_, std::vector<bool>{false});
  auto grant = decode_grant(keychain->entries().at(entry()));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->client, kClient);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM microsoft_accounts WHERE client_id='" + kClient + "'"), 1);
  // Contrast with the ordinary sign-in, which leaves a request for the new account here.
  EXPECT_TRUE(scheduler->requests().empty()) << "a migration instance synchronises nothing";
}

TEST_F(MicrosoftSignInTest, AddingTwiceKeepsTheGrantAndReconnectingChecksTheUser) {
  open();
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  const std::string before = keychain->entries().at(entry());

  // No id is passed, so this is a second attempt to add the same user. It must fail without
  // touching the stored grant, hence the comparison of the raw entry before and after.
  auto twice = sign_in();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "This Microsoft account is already added. Reconnect the saved account.");
  EXPECT_EQ(keychain->entries().at(entry()), before);

  // With the id, the same user is accepted: the account keeps its id, the scheduler is told it is
  // a reconnection, and the grant is replaced under the same key.
  auto reconnected = sign_in(added->id);
  ASSERT_TRUE(reconnected) << reconnected.error().message;
  EXPECT_EQ(reconnected->id, added->id);
  EXPECT_TRUE(scheduler->requests().back().reconnect);
  const std::string renewed = keychain->entries().at(entry());
  EXPECT_NE(renewed, before);

  // From here on the fake platform answers as a different person, while the id still names the
  // account of user-1.
  microsoft_.user = {"user-2", "bob@contoso.example"};
  auto other = sign_in(added->id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            core_error("IdentityMismatch",
                       "Choose the original Microsoft account. Your saved data is unchanged.", false));
  EXPECT_EQ(keychain->entries().at(entry()), renewed);
  // Comparing user-1's entry is not enough: a grant stored for user-2 would have its own key and
  // show up only in the count.
  EXPECT_EQ(keychain->entries().size(), 1u);
}

TEST_F(MicrosoftSignInTest, FailuresStoreNothing) {
  open();
  struct Case {
    const char* name;
    std::function<void(FakeMicrosoft&)> arrange;
    CoreError expected;
  };
  const Case cases[] = {
      {"refused in the browser", [](FakeMicrosoft& m) { m.deny = true; },
       core_error("Cancelled", "Microsoft sign-in was not authorized. No account was changed.", false)},
      {"token endpoint unavailable", [](FakeMicrosoft& m) { m.token_status = 503; },
       core_error("Network", "Microsoft sign-in is temporarily unavailable", true)},
      {"token answer broken off", [](FakeMicrosoft& m) { m.cut_token_answer = true; },
       core_error("Network", "Microsoft response interrupted", true)},
      {"token endpoint refuses", [](FakeMicrosoft& m) { m.token_status = 400; },
       core_error("AuthRequired", "Sign in to Microsoft again. Your saved data is preserved.", false)},
      {"no refresh token", [](FakeMicrosoft& m) { m.issue_refresh = false; },
       core_error("AuthRequired", "Sign in to Microsoft again. Your saved data is preserved.", false)},
  };
  for (const auto& c : cases) {
    // All cases share one fake, so every switch a case may set is reset first. Otherwise the 400
    // of "token endpoint refuses" would carry over into "no refresh token", which expects the same
    // AuthRequired error and would pass for the wrong reason. A new switch needs a reset here too.
    microsoft_.deny = false;
    microsoft_.token_status = 200;
    microsoft_.issue_refresh = true;
    microsoft_.cut_token_answer = false;
    c.arrange(microsoft_);
    // Running the cases on one core also shows that a failed attempt gives up the sign-in lock; if
    // it did not, the next case would report that a sign-in is already open.
    auto failed = sign_in();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.expected) << c.name;
    EXPECT_TRUE(keychain->entries().empty()) << c.name;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM microsoft_accounts"), 0) << c.name;
  }
}

TEST_F(MicrosoftSignInTest, OneSignInAtATimeAndRemovalForgetsTheGrant) {
  open();
  {
    // The test itself holds the lock, so a sign-in that waited for it would never finish; it has
    // to refuse at once. The inner braces release the lock before the real sign-in below.
    auto held = graph_services(core().services())->sign_in_lock(core().services())->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(sign_in().error(), protocol_error("Microsoft sign-in is already open"));
  }
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(keychain->entries().contains(entry()));
  // The grant goes first, while the identity row still exists: that row holds the client and user
  // from which the keychain key is made. Purging the account comes after.
  ASSERT_TRUE(run(accounts::remove_row_bound_sign_ins(core().services(), added->id)));
  EXPECT_FALSE(keychain->entries().contains(entry()));
  ASSERT_TRUE(run(accounts::purge_removed_account(core().services(), added->id)));

  // A stored account whose identity is gone, or never was, must sign in again.
  auto tokens =
      accounts::account_token_source(core().services(), added->id, model::AccountKind::MicrosoftGraph);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().code.name(), "AuthRequired");
}

// An account signed in with a registration other than the build's own cannot refresh with this build: it
// must sign in again before it connects, and its saved data stays.
TEST_F(MicrosoftSignInTest, AnAccountOfAnotherRegistrationMustSignInAgain) {
  open();
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  // No WHERE is needed, as this fresh store has a single Microsoft account. The new value is a
  // well-formed version 4 UUID too, so the refusal comes from the difference between clients and
  // not from the format.
  exec_sql("UPDATE microsoft_accounts SET client_id='1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d'");
  auto tokens =
      accounts::account_token_source(core().services(), added->id, model::AccountKind::MicrosoftGraph);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(),
            core_error("AuthRequired", "Sign in to Microsoft again. Your saved data is preserved.", false));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM accounts WHERE id=" + std::to_string(added->id.value())), 1);
}

TEST_F(MicrosoftSignInTest, TheBackgroundErasureOfARemovedAccountForgetsItsGrant) {
  open();
  auto added = sign_in();
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(keychain->entries().contains(entry()));
  ASSERT_TRUE(run(remove_account(core(), added->id)));
  // The settings key that marks a removal in progress; account 7 would have
  // "internal.account_removal.7".
  const std::string mark = "internal.account_removal." + std::to_string(added->id.value());
  // The erasure goes on in the background after remove_account returns. The checks below would
  // race with it, so the test polls every 20 milliseconds, for up to 20 seconds, until the mark is
  // gone.
  ASSERT_TRUE(quillpost_test_support::wait_until(
      [&] { return query_int("SELECT count(*) FROM settings WHERE key='" + mark + "'") == 0; },
      std::chrono::seconds(20), std::chrono::milliseconds(20)));
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + std::to_string(added->id.value())), 0);
  // entry() still gives the right key here, because it is computed from the profile, client and
  // user and does not read the deleted account.
  EXPECT_FALSE(keychain->entries().contains(entry())) << "the grant outlived the account's identity row";
}

}  // namespace
}  // namespace quillpost_core::microsoft
