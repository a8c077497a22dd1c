// The connection check, matching accounts, guided setup, account sessions, account updates, identity
// signatures and job listings, over a real store with an in-memory keychain and a scripted provider.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_fixture.hpp"
#include "json_value_builders.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/account_setup/setup_attempts.hpp"
#include "quillpost_core/object/account_update.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_test_support/fake_provider.hpp"
#include "quillpost_test_support/imap_providers.hpp"

namespace {

using namespace quillpost_core;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JsonValue;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_core::testing::number;
using quillpost_core::testing::object;
using quillpost_core::testing::text;
using Request = scheduler::RecordingSyncScheduler::Request;
using Verified = std::expected<AccountSettings, ProviderError>;

// Passing endpoints replaces the whole default map instead of merging with it, so a test that
// passes just `imap_url` describes an account without an SMTP server. Several cases depend on
// that, for example the one that expects a missing `smtp_url` to count as a different account.
AccountSettings imap(std::string email, std::map<std::string, std::string> endpoints = {
                                            {"imap_url", "imaps://imap.example.test:993"},
                                            {"smtp_url", "smtps://smtp.example.test:465"}}) {
  AccountSettings s;
  s.kind = AccountKind::Imap;
  s.email = std::move(email);
  s.display_name = "Mail";
  s.colour = "#112233";
  s.endpoints = std::move(endpoints);
  return s;
}

// The default `verify` compares the whole credentials value with this one, so a wrong password and
// a wrong username are refused alike. A test that sends any other password and expects success has
// to replace `verify` first.
const Credentials kGood = Credentials::password("me", "right password");

// The scripted server: `verify` decides what the connection check answers; every check it saw is kept.
class AccountServices : public quillpost_core::testing::CoreFixture {
 protected:
  // The factory is put in place here, before `SetUp` opens the core with it. The lambda reads
  // `verify` through `this` at the time of the call, so a test can assign a new answer midway and
  // the next check uses it. The settings are recorded before the answer is made, so refused checks
  // appear in `checked` too.
  AccountServices() {
    providers = std::make_shared<quillpost_core::testing::ScriptedProviderFactory>(
        [this](const AccountSettings& s, const Credentials& c) -> Verified {
          checked.push_back(s);
          return verify(s, c);
        });
  }
  void SetUp() override { open_or_fail(); }

  // Saves straight through the account layer, not through guided setup, so no provider is built
  // and `checked` and `providers->created` stay as they were. The scheduler's record is cleared
  // afterwards, which lets tests compare `requests()` with exactly what their own calls caused. A
  // failed save is reported and gives a default `Account`, so the test goes on with an id that
  // names nothing it stored.
  Account add(const AccountSettings& s, bool with_password = true) {
    auto added =
        run(accounts::save_new_account(core().services(), s, with_password ? kGood : Credentials::none()));
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message);
    scheduler->clear();
    return added ? *added : Account{};
  }
  // Runs one whole guided setup to its end. Without an account the settings describe a new one;
  // with an account its stored settings are used and the argument is ignored. An attempt name can
  // be used for one run, so tests give a fresh name to each setup that is meant to start.
  std::expected<Account, CoreError> setup(std::string attempt, std::optional<LocalId> account,
                                          std::optional<AccountSettings> settings,
                                          Credentials credentials = kGood) {
    return run(account_setup::run_account_setup(core(), std::move(attempt), account, std::move(settings),
                                                std::move(credentials)));
  }
  // The list includes Local Folders, so a store to which nothing was added has size 1, not 0. The
  // function shares its name with the `accounts` namespace; that is no conflict, because a name
  // followed by `::` is looked up without regard to functions.
  std::vector<Account> accounts() {
    auto listed = run(list_accounts(core()));
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<Account>{};
  }
  // Flattens a status to one string so that two readings can be compared with a plain equality. An
  // error status gives its message, and an id that is not in the list gives "missing", so a
  // removed account can't be mistaken for one that is merely offline.
  std::string status_of(LocalId id) {
    for (const auto& a : accounts()) {
      if (a.id != id) continue;
      if (const auto* e = std::get_if<quillpost_contracts::model::AccountStatus::Error>(&a.status.value))
        return e->message;
      return a.status.is_offline() ? "offline" : "other";
    }
    return "missing";
  }

  // Accepts `kGood` and returns the settings unchanged, which the core takes as a confirmation of
  // what was entered. Anything else is refused as a sign-in failure, which reaches the caller as
  // code "Auth".
  std::function<Verified(const AccountSettings&, const Credentials&)> verify =
      [](const AccountSettings& s, const Credentials& c) -> Verified {
    if (c != kGood)
      return std::unexpected(ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
    return s;
  };
  // Holds the settings in the order the checks ran, so `back()` is the latest one. They are the
  // settings as the provider received them, before the server's answer changed anything.
  std::vector<AccountSettings> checked;
};

// --- the connection check ---------------------------------------------------------------------------

using ConnectionCheck = AccountServices;

TEST_F(ConnectionCheck, RefusalsBeforeAnyServerIsAsked) {
  struct Case {
    AccountSettings settings;
    Credentials credentials;
    CoreError expected;
  };
  // Each row breaks one rule and keeps the rest valid: a POP3 host on an IMAP account, an
  // unencrypted URL without the allowance, no credentials, and a bearer token where a password is
  // expected. The first two use `kGood`, which the scripted server would accept, so their errors
  // can come only from the core's own tests.
  const Case cases[] = {
      {imap("me@example.test", {{"pop3_host", "h"}}),
       kGood,
       {"Protocol", "Server hostname does not match the account type", false}},
      {imap("me@example.test", {{"imap_url", "imap://h:143"}}),
       kGood,
       {"Protocol", "Server URLs must use TLS and contain no credentials or query secrets", false}},
      {imap("me@example.test"), Credentials::none(), {"Protocol", "Enter a username and password", false}},
      {imap("me@example.test"),
       Credentials::bearer("token"),
       {"Unsupported", "Not supported: OAuth account setup", false}},
  };
  for (const auto& c : cases) {
    auto r = run(scheduler::verify_account_connection(core(), c.settings, c.credentials));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
  // The error texts alone would not show where a refusal came from. A count of zero proves that no
  // provider was built, so bad settings and missing credentials never cause a connection.
  EXPECT_EQ(providers->created, 0);
}

TEST_F(ConnectionCheck, AnswersWhatTheServerConfirmedUnderTheUsersOwnAllowance) {
  // Host names in, working URLs out.
  verify = [](const AccountSettings& s, const Credentials&) -> Verified {
    auto confirmed = s;
    confirmed.endpoints = {{"imap_url", "imaps://imap.example.test:993"},
                           {"smtp_url", "smtp+starttls://smtp.example.test:587"}};
    return confirmed;
  };
  auto ok = run(scheduler::verify_account_connection(
      core(), imap("me@example.test", {{"imap_host", "imap.example.test"}}), kGood));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok->endpoint("smtp_url"), "smtp+starttls://smtp.example.test:587");
  // `endpoint` answers a pointer that is null for a name that is not there. The provider must get
  // the entered `imap_host`, because turning host names into working URLs is its part of the
  // check.
  EXPECT_EQ(checked.back().endpoint("imap_host") != nullptr, true)
      << "the provider sees the settings as entered";

  // A server answer can never switch encryption off: the allowance is the one the user entered.
  verify = [](const AccountSettings& s, const Credentials&) -> Verified {
    auto confirmed = s;
    confirmed.endpoints = {{"imap_url", "imap://imap.example.test:143"}, {"allow_unencrypted", "true"}};
    return confirmed;
  };
  auto plain = run(scheduler::verify_account_connection(core(), imap("me@example.test"), kGood));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "Server URLs must use TLS and contain no credentials or query secrets");
  auto allowed =
      imap("me@example.test", {{"imap_url", "imap://imap.example.test:143"}, {"allow_unencrypted", "true"}});
  EXPECT_TRUE(run(scheduler::verify_account_connection(core(), allowed, kGood)))
      << "the user's own choice holds";
}

TEST_F(ConnectionCheck, ServerFailuresAndIdentityChanges) {
  auto refused = run(scheduler::verify_account_connection(core(), imap("me@example.test"),
                                                          Credentials::password("me", "wrong")));
  EXPECT_EQ(refused.error(), (CoreError{"Auth", "Sign in required", false}));

  // A network failure keeps its own detail in the message and ends with `true`, where the refused
  // sign-in above ends with `false`. Both values are compared as part of the whole error, so a
  // change of that flag fails the test as well.
  verify = [](const AccountSettings&, const Credentials&) -> Verified {
    return std::unexpected(ProviderError{ProviderError::Network{"timed out"}});
  };
  auto offline = run(scheduler::verify_account_connection(core(), imap("me@example.test"), kGood));
  EXPECT_EQ(offline.error(), (CoreError{"Network", "Network unavailable: timed out", true}));

  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // would have different types and could not stand in one braced list. The first change alters
  // just the letter case of the address, and even that is refused here, although guided setup
  // treats such addresses as the same account when it looks for a stored one.
  for (auto change : {+[](AccountSettings& s) { s.email = "Me@example.test"; },
                      +[](AccountSettings& s) { s.kind = AccountKind::Pop3; }}) {
    // `change` is captured by value because `verify` keeps the lambda beyond this round of the
    // loop, when the loop variable is gone.
    verify = [change](const AccountSettings& s, const Credentials&) -> Verified {
      auto confirmed = s;
      change(confirmed);
      return confirmed;
    };
    auto moved = run(scheduler::verify_account_connection(core(), imap("me@example.test"), kGood));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), (CoreError{"Protocol", "Account verification changed its identity", false}));
  }
}

// Only a refused sign-in of an Exchange account carries the Exchange advice; every other refusal is the
// plain conversion of the provider's error.
TEST_F(ConnectionCheck, AnExchangeServerRefusingTheSignInGetsAdviceWhereToLook) {
  using quillpost_contracts::provider::AuthError;
  AccountSettings exchange;
  exchange.kind = AccountKind::ExchangeEws;
  exchange.email = "me@example.test";
  exchange.display_name = "Work";
  exchange.colour = "#112233";
  exchange.endpoints = {{"ews_url", "https://mail.example.test/EWS/Exchange.asmx"}};
  // The code is "AuthRequired", not the "Auth" that the plain conversion gives, so a caller can
  // tell this case from other refusals without reading the text.
  const CoreError advice{
      "AuthRequired",
      "Exchange did not accept the sign-in. Check the exact EWS URL and use DOMAIN\\username "
      "or your Exchange sign-in address, which can differ from your mailbox email. If these "
      "work on another computer, run the Windows EWS diagnostic to check authentication "
      "policy and transport support.",
      false};
  struct Case {
    const char* name;
    AccountSettings settings;
    ProviderError refusal;
    CoreError expected;
  };
  // The rows vary one thing at a time. The first four keep the Exchange account and change the
  // refusal; the last keeps the refused sign-in and changes the account to IMAP. Together they
  // show that both conditions are needed: an expired token or a denied permission on Exchange gets
  // no advice, and neither does IMAP.
  const Case cases[] = {
      {"Exchange, sign-in refused", exchange, ProviderError::auth(AuthError::SignInRequired), advice},
      {"Exchange, expired token",
       exchange,
       ProviderError::auth(AuthError::AccessTokenExpired),
       {"Auth", "Access token expired", false}},
      {"Exchange, permission denied",
       exchange,
       ProviderError::auth(AuthError::PermissionDenied),
       {"Auth", "Permission denied", false}},
      {"Exchange, unreachable",
       exchange,
       ProviderError::network("down"),
       {"Network", "Network unavailable: down", true}},
      {"IMAP, sign-in refused",
       imap("me@example.test"),
       ProviderError::auth(AuthError::SignInRequired),
       {"Auth", "Sign in required", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The credentials are ignored and the row's refusal is always returned, so `kGood` below
    // serves merely to get past the core's test for missing credentials. `c` refers into `cases`,
    // which lives longer than the calls that use it.
    verify = [&c](const AccountSettings&, const Credentials&) -> Verified {
      return std::unexpected(c.refusal);
    };
    auto refused = run(scheduler::verify_account_connection(core(), c.settings, kGood));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.expected);
  }
}

TEST(DefaultProviderFactory, BuildsImapAndRefusesKindsBuiltElsewhere) {
  auto registered = quillpost_test_support::imap_providers();
  DefaultProviderFactory& factory = *registered;
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  auto first = factory.create_provider(settings, AccountKind::Imap);
  auto second = factory.create_provider(settings, AccountKind::Imap);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->kind(), AccountKind::Imap);
  EXPECT_NE(first->get(), second->get()) << "every call builds a new provider";
  // These kinds have no builder in the factory that `imap_providers()` returns. The refusal is an
  // error value and not a null provider, so callers need to test just the one result.
  for (auto kind : {AccountKind::MicrosoftGraph, AccountKind::Gmail, AccountKind::Local}) {
    auto refused = factory.create_provider(settings, kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error(),
        (CoreError{"Unsupported", "Not supported: This account provider is not implemented yet", false}));
  }
}

TEST(DefaultProviderFactory, BuildsPop3ProvidersOfTheirAccount) {
  auto registered = quillpost_test_support::imap_providers();
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  auto made = registered->create_account_provider(settings, AccountKind::Pop3,
                                                  quillpost_contracts::identity::LocalId::from_row(5));
  ASSERT_TRUE(made.has_value());
  // The cast looks at the object the factory handed out. It succeeds because a POP3 provider is
  // passed on as built; a provider put behind a narrowing wrapper, as happens for kinds that lack
  // some part, would give null here.
  auto* pop3 = dynamic_cast<quillpost_pop3::Pop3Provider*>(made->get());
  ASSERT_NE(pop3, nullptr);
  // The id went in as the third argument of `create_account_provider` and must arrive in the
  // provider unchanged, because it is what ties the provider to its stored account.
  EXPECT_EQ(pop3->account_id().value(), 5);
  EXPECT_NE(pop3->mail(), nullptr);
}

TEST(DefaultProviderFactory, AccountProvidersCarryTheirAccount) {
  // References handed out by a stored account's provider must name that account; a provider built
  // without one would refuse every reference the store keeps for it.
  auto registered = quillpost_test_support::imap_providers();
  DefaultProviderFactory& factory = *registered;
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  auto made = factory.create_account_provider(settings, AccountKind::Imap,
                                              quillpost_contracts::identity::LocalId::from_row(7));
  ASSERT_TRUE(made.has_value());
  auto* imap_provider = dynamic_cast<quillpost_imap::ImapProvider*>(made->get());
  ASSERT_NE(imap_provider, nullptr);
  EXPECT_EQ(imap_provider->account_id().value(), 7);
  // Giving an account does not widen what the factory serves: a kind without a builder is refused
  // on this path just as on `create_provider`.
  auto refused = factory.create_account_provider(settings, AccountKind::Gmail,
                                                 quillpost_contracts::identity::LocalId::from_row(7));
  EXPECT_FALSE(refused.has_value());
}

TEST(DefaultProviderFactory, KindsWithoutARegisteredBuilderAreRefusedAlike) {
  // The core builds no provider of its own: until the program registers one, every kind is refused with the
  // answer the factory gives the kinds it never builds, and a registration serves its kind only.
  const CoreError unsupported{"Unsupported", "Not supported: This account provider is not implemented yet",
                              false};
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  DefaultProviderFactory empty;
  // Walks codes 0 to 7 by number, not by name. A kind with a code of 8 or more is not visited
  // until this bound is raised. Both creation paths are tried for each code, since they are
  // separate calls that have to give the same refusal.
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto kind = static_cast<AccountKind>(code);
    EXPECT_FALSE(empty.serves(kind));
    auto refused = empty.create_provider(settings, kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), unsupported);
    auto refused_account =
        empty.create_account_provider(settings, kind, quillpost_contracts::identity::LocalId::from_row(3));
    ASSERT_FALSE(refused_account.has_value());
    EXPECT_EQ(refused_account.error(), unsupported);
  }

  DefaultProviderFactory one;
  std::optional<quillpost_contracts::identity::LocalId> seen_account;
  std::shared_ptr<const AccountSettings> seen_settings;
  // The builder's two arguments are the shared settings and an optional account. It writes them to
  // locals of this test through references, so it must not be called after the test has returned.
  one.register_kind(AccountKind::Pop3, [&](auto given_settings, auto account) {
    seen_settings = given_settings;
    seen_account = account;
    return quillpost_test_support::FakeProvider::create();
  });
  EXPECT_TRUE(one.serves(AccountKind::Pop3));
  EXPECT_FALSE(one.serves(AccountKind::Imap));
  ASSERT_TRUE(one.create_account_provider(settings, AccountKind::Pop3,
                                          quillpost_contracts::identity::LocalId::from_row(3)));
  EXPECT_EQ(seen_account, quillpost_contracts::identity::LocalId::from_row(3));
  // Compares the two shared pointers, so it asks for the very same settings object and not for an
  // equal copy.
  EXPECT_EQ(seen_settings, settings) << "the builder gets the settings it is given";
  // This second call goes without an account and overwrites `seen_account`. The earlier value 3
  // must therefore be gone, which shows that the factory passes an empty optional and does not
  // keep the account of the previous call.
  ASSERT_TRUE(one.create_provider(settings, AccountKind::Pop3));
  EXPECT_FALSE(seen_account.has_value()) << "a provider without account identity is asked for without one";
  EXPECT_EQ(one.create_provider(settings, AccountKind::Imap).error(), unsupported);

  // A builder that answers nothing is a refusal, never an empty provider handed to the scheduler.
  one.register_kind(AccountKind::Pop3, [](auto, auto) { return nullptr; });
  EXPECT_EQ(one.create_provider(settings, AccountKind::Pop3).error(), unsupported);
}

// Tokens that are never asked for: the factory only hands them to the builder.
class UnusedTokens final : public quillpost_contracts::provider::AccessTokenSource {
 public:
  // Must stay a coroutine, because the interface answers with an awaitable. The value is never
  // compared in the tests below, so if a provider did ask for a token, it would get this string
  // and no test would notice.
  quillpost_contracts::provider::ProviderFuture<std::string> access_token() override {
    co_return std::string("unused");
  }
  boost::asio::awaitable<void> invalidate_token(std::string) override { co_return; }
};

TEST(DefaultProviderFactory, ATokenProviderThatFailsToBeBuiltAnswersItsOwnError) {
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  TokenProviderContext context;
  context.account = LocalId::from_row(5);
  context.tokens = std::make_shared<UnusedTokens>();
  const CoreError unsupported{"Unsupported", "Not supported: This account provider is not implemented yet",
                              false};
  struct Case {
    const char* name;
    DefaultProviderFactory::TokenBuilder build;
    std::optional<CoreError> refused;
  };
  const ProviderError broken = ProviderError::protocol("HTTPS root store unavailable");
  // A token builder can end in three ways. A provider is passed on, an error is converted with
  // `provider_error_to_core` so that its cause survives, and a null pointer becomes the general
  // "not implemented" refusal. The second and third must stay apart, or a broken setup would look
  // like an unsupported kind.
  const std::vector<Case> cases = {
      {"built", [](auto, auto) { return quillpost_test_support::FakeProvider::create(); }, std::nullopt},
      {"its construction fails", [broken](auto, auto) { return std::unexpected(broken); },
       provider_error_to_core(broken)},
      {"it cannot be built from this context", [](auto, auto) { return nullptr; }, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory for each row keeps the builder of the row before from answering.
    DefaultProviderFactory factory;
    factory.register_token_kind(AccountKind::MicrosoftGraph, c.build);
    auto made = factory.create_token_provider(settings, AccountKind::MicrosoftGraph, context);
    if (c.refused) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.refused);
    } else {
      EXPECT_TRUE(made.has_value());
    }
  }
  DefaultProviderFactory none;
  // The context is complete, with account and tokens, so the missing registration alone causes
  // this refusal.
  EXPECT_EQ(none.create_token_provider(settings, AccountKind::Gmail, context).error(), unsupported);
}

TEST(DefaultProviderFactory, AKindBeyondTheBuiltInCodesIsServedByItsOwnBuilder) {
  // Any code the registry of kinds may name takes a builder, and it serves that code alone.
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  // 200 lies outside the codes 0 to 7 that the test above walks through. The neighbouring 201 is
  // asked as well, to show that one registration does not open a range of codes.
  const auto kind = static_cast<AccountKind>(200);
  DefaultProviderFactory factory;
  int built = 0;
  factory.register_kind(kind, [&built](auto, auto) {
    ++built;
    return quillpost_test_support::FakeProvider::create();
  });
  EXPECT_TRUE(factory.serves(kind));
  EXPECT_FALSE(factory.serves(static_cast<AccountKind>(201)));
  EXPECT_FALSE(factory.serves(AccountKind::Imap));
  ASSERT_TRUE(
      factory.create_account_provider(settings, kind, quillpost_contracts::identity::LocalId::from_row(4)));
  // `serves` was asked three times before this, once for this very kind, and still just one
  // provider exists. Asking whether a kind is served must not build anything.
  EXPECT_EQ(built, 1);
  EXPECT_FALSE(factory.create_provider(settings, static_cast<AccountKind>(201)).has_value());
}

TEST(DefaultProviderFactory, ProvidersHandOutOnlyThePartsTheirKindsRecordOffers) {
  // Each builder's provider implements every part; what the factory answers follows the kind's record.
  using quillpost_test_support::FakeProvider;
  auto settings = std::make_shared<const AccountSettings>(imap("me@example.test"));
  DefaultProviderFactory factory;
  std::shared_ptr<FakeProvider> built;
  // Makes a builder for one kind. `kind` is copied into the inner lambda because the outer call's
  // parameter is gone by the time the factory uses it, while `built` stays a reference to the
  // test's variable. As a result `built` always names the provider made last, so comparisons with
  // it must come before the next creation.
  auto builder = [&built](AccountKind kind) {
    return [&built, kind](auto, auto) {
      built = FakeProvider::create({.kind = kind, .extras = true});
      return built;
    };
  };
  factory.register_kind(AccountKind::CalDav, builder(AccountKind::CalDav));
  factory.register_kind(AccountKind::Imap, builder(AccountKind::Imap));
  factory.register_kind(AccountKind::Local, builder(AccountKind::Local));

  // A kind without mail hands out no mail interface, and the rest as the provider has them.
  auto caldav = factory.create_account_provider(settings, AccountKind::CalDav, LocalId::from_row(2));
  ASSERT_TRUE(caldav.has_value());
  EXPECT_EQ((*caldav)->kind(), AccountKind::CalDav);
  // The provider behind this one does implement mail, so the null comes from the factory applying
  // the kind's record. The parts that follow must be the same pointers as those of the built
  // provider: hiding one part may not copy or replace the others.
  EXPECT_EQ((*caldav)->mail(), nullptr);
  EXPECT_EQ((*caldav)->calendar(), built->calendar());
  EXPECT_EQ((*caldav)->contacts(), built->contacts());
  EXPECT_EQ((*caldav)->tasks(), built->tasks());
  EXPECT_EQ((*caldav)->extras(), built->extras());
  // The same narrowing applies on the path without an account. This call also overwrites `built`,
  // which is why the CalDAV comparisons stand above it.
  EXPECT_EQ(factory.create_provider(settings, AccountKind::CalDav).value()->mail(), nullptr);

  // A kind whose offer is fixed hands out only what it names: Local Folders keeps no tasks.
  auto local = factory.create_account_provider(settings, AccountKind::Local, LocalId::from_row(3));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ((*local)->tasks(), nullptr);
  EXPECT_EQ((*local)->mail(), built->mail());
  EXPECT_EQ((*local)->calendar(), built->calendar());
  EXPECT_EQ((*local)->contacts(), built->contacts());

  // A kind that offers every part gets the builder's provider itself.
  auto plain = factory.create_provider(settings, AccountKind::Imap);
  ASSERT_TRUE(plain.has_value());
  // Comparing the addresses shows that no wrapper is put around a provider with nothing to hide.
  // Code that casts to a concrete provider type depends on this.
  EXPECT_EQ(plain->get(), built.get());
}

// --- guided setup -------------------------------------------------------------------------------------

using GuidedSetup = AccountServices;

TEST_F(GuidedSetup, NewAccountIsCheckedStoredWithItsPasswordAndReconnected) {
  auto added = setup("attempt-new-1", std::nullopt, imap("me@example.test"));
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(added->email, "me@example.test");
  // The keychain entry's name is derived from the store and the account's id, and the account row
  // holds the same name. If the two differed, the password would be stored under a name that
  // nobody reads.
  const auto entry = accounts::account_credential_key(core().store(), added->id);
  EXPECT_EQ(added->credential_ref, entry);
  ASSERT_EQ(keychain->entries().count(entry), 1u);
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), added->id)), kGood);
  // Comparing the whole list demands exactly one request, so a second reconnect for the same setup
  // would fail here as well.
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{added->id.value(), true}}));
  // A successful attempt is used up for good. A different address does not help, because the name
  // of the attempt decides and not the settings sent with it.
  EXPECT_EQ(setup("attempt-new-1", std::nullopt, imap("other@example.test")).error().message,
            "Account setup attempt already used");
}

TEST_F(GuidedSetup, SettingsThatDescribeAStoredAccountRenewItsCredentials) {
  const auto existing = add(imap("me@example.test"));
  // Each round below sends a new password, which the default script would refuse because it is not
  // `kGood`.
  verify = [](const AccountSettings& s, const Credentials&) -> Verified { return s; };
  struct Case {
    AccountSettings settings;
    bool same_account;
  };
  auto renamed = imap("ME@Example.test");
  renamed.display_name = "Something else";
  renamed.colour = "#445566";
  renamed.sync_window = quillpost_contracts::model::SyncWindow::last_days(7);
  // Name, colour, offline period and ASCII letter case do not make a new account. Another port
  // does (994 instead of 993), and so do a missing SMTP server and the address with "é", which is
  // not folded to "e". In those cases the setup must save a separate account and leave the stored
  // one alone.
  const Case cases[] = {
      {renamed, true},
      {imap("me@example.test",
            {{"imap_url", "imaps://imap.example.test:994"}, {"smtp_url", "smtps://smtp.example.test:465"}}),
       false},
      {imap("me@example.test", {{"imap_url", "imaps://imap.example.test:993"}}), false},
      {imap("mé@example.test"), false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.email + " " + c.settings.endpoints.begin()->second);
    // Gives "password 1" to "password 4". Because the values differ, reading the credentials back
    // shows that this round wrote them and not an earlier one.
    const Credentials fresh = Credentials::password("me", "password " + std::to_string(++round));
    auto saved = setup("attempt-match-" + std::to_string(round), std::nullopt, c.settings, fresh);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(saved->id == existing.id, c.same_account);
    EXPECT_EQ(run(accounts::load_account_credentials(core().services(), saved->id)), fresh);
  }
  const auto listed = accounts();
  EXPECT_EQ(listed.size(), 5u) << "Local Folders, the stored account and one for each other server";
  for (const auto& a : listed) {
    if (a.id != existing.id) continue;
    EXPECT_EQ(a.display_name, "Mail") << "only the credentials of the stored account change";
    EXPECT_EQ(a.colour, "#112233");
    EXPECT_EQ(a.email, "me@example.test");
    EXPECT_EQ(a.sync_window, existing.sync_window);
  }
}

TEST_F(GuidedSetup, AGivenAccountIsCheckedWithItsStoredSettings) {
  const auto existing = add(imap("me@example.test"));
  auto updated = setup("attempt-given-1", existing.id, imap("someone-else@example.test"));
  ASSERT_TRUE(updated.has_value());
  // One check, although two accounts' worth of settings were in play: `add` asks no server, and
  // the setup checks once with the stored settings.
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].email, "me@example.test") << "the settings argument is ignored";
  // The two refusals differ: an unknown id is "NotFound", while Local Folders exists but has no
  // server to sign in to, so it is "Unsupported".
  EXPECT_EQ(setup("attempt-given-2", LocalId::from_row(4242), std::nullopt).error(),
            (CoreError{"NotFound", "Item not found", false}));
  EXPECT_EQ(setup("attempt-given-3", core().local_folders(), std::nullopt).error(),
            (CoreError{"Unsupported", "Not supported: Use the supported account sign-in route", false}));
}

TEST_F(GuidedSetup, RefusalsStoreNothing) {
  auto gmail = imap("me@example.test");
  gmail.kind = AccountKind::Gmail;
  struct Case {
    std::string attempt;
    std::optional<AccountSettings> settings;
    Credentials credentials;
    CoreError expected;
  };
  // The rows fail at different stages: no settings at all, a kind that signs in by another route,
  // a password the server refuses, and an attempt name with a dot in it. The last one has good
  // settings and credentials, so the name must be what stops it.
  const Case cases[] = {
      {"attempt-refuse-1", std::nullopt, kGood, {"Protocol", "Provide account settings", false}},
      {"attempt-refuse-2",
       gmail,
       kGood,
       {"Unsupported", "Not supported: Use the supported account sign-in route", false}},
      {"attempt-refuse-3",
       imap("me@example.test"),
       Credentials::password("me", "wrong"),
       {"Auth", "Sign in required", false}},
      {"bad.attempt", imap("me@example.test"), kGood, {"Protocol", "Invalid account setup attempt", false}},
  };
  for (const auto& c : cases) {
    auto r = setup(c.attempt, std::nullopt, c.settings, c.credentials);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << c.attempt;
  }
  EXPECT_EQ(providers->created, 1) << "only the wrong password reached the server";
  EXPECT_EQ(accounts().size(), 1u);
  EXPECT_TRUE(keychain->entries().empty());
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(GuidedSetup, CancelledBeforeItBeganNeverAsksTheServer) {
  // Cancelling a name that has not started yet answers true and is remembered. The cancel can
  // therefore arrive before the setup it belongs to and still stop it.
  ASSERT_EQ(core().setup_attempts().cancel("attempt-early-1"), true);
  EXPECT_EQ(setup("attempt-early-1", std::nullopt, imap("me@example.test")).error(),
            account_setup::setup_cancelled_error());
  EXPECT_EQ(providers->created, 0);
}

// A server that takes its time: the check waits until the test cancels the attempt.
class SlowProviderFactory final : public ProviderFactory {
 public:
  class Provider final : public quillpost_contracts::provider::AccountProvider {
   public:
    explicit Provider(quillpost_platform::Notify& started) : started_(started) {}
    AccountKind kind() const override { return AccountKind::Imap; }
    quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
        Credentials, AccountSettings) override {
      co_return std::unexpected(ProviderError{ProviderError::NotFound{}});
    }
    quillpost_contracts::provider::ProviderFuture<AccountSettings> verify_settings(
        Credentials, AccountSettings settings) override {
      started_.notify_one();
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor);
      never.expires_after(std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return settings;
    }
    boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override {
      co_return quillpost_contracts::provider::CapabilitySet{};
    }

   private:
    quillpost_platform::Notify& started_;
  };
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> create_provider(
      std::shared_ptr<const AccountSettings>, AccountKind) override {
    return std::make_shared<Provider>(started);
  }
  quillpost_platform::Notify started;
};

// Waits for the signal before it cancels. Without the wait the cancel could come before the check
// began, which is the other case, tested above, and would not show that a running check can be
// interrupted. The core and the name are taken by value so that the coroutine holds its own copies
// while suspended.
boost::asio::awaitable<bool> cancel_once_checking(Core core, SlowProviderFactory* factory,
                                                  std::string attempt) {
  (void)co_await factory->started.notified();
  auto cancelled = core.setup_attempts().cancel(attempt);
  // True only if the cancel call itself succeeded and also reported that the attempt was
  // cancelled.
  co_return cancelled&&* cancelled;
}

boost::asio::awaitable<std::expected<Account, CoreError>> setup_and_cancel(Core core,
                                                                           SlowProviderFactory* factory) {
  std::optional<AccountSettings> settings = imap("me@example.test");
  std::string attempt = "attempt-slow-1";
  // Both have to run side by side: the setup does not end until it is cancelled, and the cancel
  // does not start until the setup reaches the server. Awaiting one after the other would block.
  // The results come back in the order of the arguments, so index 0 is the setup's.
  auto both = co_await quillpost_platform::when_all(
      account_setup::run_account_setup(core, attempt, std::nullopt, settings, kGood),
      cancel_once_checking(core, factory, attempt));
  EXPECT_TRUE(std::get<1>(both)) << "a running check can be cancelled";
  co_return std::get<0>(both);
}

TEST(GuidedSetupCancel, CancelWhileTheServerIsCheckedSavesNothing) {
  quillpost_core::testing::TempDir dir;
  quillpost_platform::Runtime runtime;
  auto keychain = std::make_shared<MemoryCredentialStore>();
  auto factory = std::make_shared<SlowProviderFactory>();
  auto opened = runtime.block_on(Core::open(&runtime, dir.path(), keychain, factory, CoreOptions{}));
  ASSERT_TRUE(opened.has_value());
  auto outcome = runtime.block_on(setup_and_cancel(*opened, factory.get()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), account_setup::setup_cancelled_error());
  auto listed = runtime.block_on(list_accounts(*opened));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(keychain->entries().empty());
  // A cancelled attempt goes on answering true, whereas one that ran to its end answers false, as
  // the next test shows. Repeating a cancel is therefore harmless.
  EXPECT_EQ(opened->setup_attempts().cancel("attempt-slow-1"), true) << "it stays cancelled";
}

TEST_F(GuidedSetup, AReconnectThatFailsIsTheAnswerAndTheAccountStaysSaved) {
  // Lets the save succeed and breaks the reconnect after it. The caller gets an error although the
  // account and its password are stored, so an error from setup does not prove that nothing was
  // saved.
  scheduler->fail_next_schedules(1);
  auto added = setup("attempt-status-1", std::nullopt, imap("me@example.test"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, "Sync scheduler unavailable");
  const auto listed = accounts();
  ASSERT_EQ(listed.size(), 2u);
  // The list has two entries, Local Folders and the new account, and the failed setup returned no
  // id. The new account is therefore taken as whichever entry is not Local Folders.
  const auto saved = listed[0].id == core().local_folders() ? listed[1].id : listed[0].id;
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), saved)), kGood);
  EXPECT_EQ(core().setup_attempts().cancel("attempt-status-1"), false) << "the attempt finished";
}

TEST_F(GuidedSetup, AKeychainThatRefusesLeavesNoAccountBehind) {
  keychain->fail_next(1);
  auto r = setup("attempt-keychain-1", std::nullopt, imap("me@example.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (CoreError{"Protocol", "Could not store credentials in the OS keychain", false}));
  EXPECT_EQ(accounts().size(), 1u);
  // Counts the "deleted/" records whose configuration entry no longer points to an account and
  // compares that with the number of "account/" records. For example, one shared record left by
  // the undone account needs one tombstone to go with it.
  EXPECT_EQ(query_int("SELECT count(*) FROM configuration_records r JOIN configuration_accounts c ON "
                      "r.key='deleted/'||c.uuid WHERE c.account_id IS NULL"),
            query_int("SELECT count(*) FROM configuration_records WHERE key LIKE 'account/%'"))
      << "a shared record of the undone account is followed by its tombstone";
  // Counts the table's rows directly, so a half-saved row that the account list might leave out
  // would show up too.
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts"), 1);
}

// Builds a choice of existing profiles and, when a request name is given, one new profile. The
// spaces around " Family " are deliberate: a test below looks for the trimmed name. No duplicate
// is removed here, because one test has to send the same id twice.
quillpost_contracts::model::AccountProfileSelection selection(
    std::vector<std::int64_t> ids, std::optional<std::string> new_request = std::nullopt) {
  quillpost_contracts::model::AccountProfileSelection s;
  for (auto id : ids) s.profile_ids.push_back(LocalId::from_row(id));
  if (new_request) {
    s.new_profile = quillpost_contracts::model::NewAccountProfile{
        *new_request, " Family ", std::string(quillpost_contracts::model::kProfileIcons[1]),
        std::string(quillpost_contracts::model::kProfileColours[1])};
  }
  return s;
}

class SetupWithProfiles : public AccountServices {
 protected:
  // The base class has to run first, because the row can be inserted only once the store is open.
  // Profile 5 is written directly, which gives the tests a fixed id to choose.
  void SetUp() override {
    AccountServices::SetUp();
    exec_sql("INSERT INTO account_profiles(id,name,icon,colour) VALUES(5,'Work','" +
             std::string(quillpost_contracts::model::kProfileIcons[0]) + "','" +
             std::string(quillpost_contracts::model::kProfileColours[0]) + "')");
  }
  std::expected<Account, CoreError> setup_with(std::string attempt, std::optional<LocalId> account,
                                               quillpost_contracts::model::AccountProfileSelection profiles,
                                               Credentials credentials = kGood) {
    return run(account_setup::run_account_setup(core(), std::move(attempt), account, imap("me@example.test"),
                                                std::move(credentials), std::move(profiles)));
  }
  std::int64_t memberships(LocalId account) {
    return query_int("SELECT count(*) FROM account_profile_members WHERE account_id=" +
                     std::to_string(account.value()));
  }
};

TEST_F(SetupWithProfiles, ANewAccountJoinsAndCreatesItsProfilesInTheSameWrite) {
  auto added = setup_with("attempt-prof-1", std::nullopt, selection({5}, "request-family-1"));
  ASSERT_TRUE(added.has_value()) << added.error().message;
  // Two memberships: one in the existing profile 5 and one in the profile created by the same
  // request.
  EXPECT_EQ(memberships(added->id), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM account_profiles WHERE name='Family'"), 1) << "stored trimmed";
  EXPECT_EQ(added->credential_ref, accounts::account_credential_key(core().store(), added->id));
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), added->id)), kGood);
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{added->id.value(), true}}));
}

TEST_F(SetupWithProfiles, ABadChoiceIsRefusedBeforeTheAttemptBegins) {
  // The same attempt name goes through three refused calls and then a successful one. If a refusal
  // used it up, the last call would answer "Account setup attempt already used", so the profile
  // choice has to be examined before the attempt is claimed.
  EXPECT_EQ(setup_with("attempt-prof-2", std::nullopt, selection({5, 5})).error(),
            (CoreError{"Protocol", "Choose different profiles", false}));
  EXPECT_EQ(setup_with("attempt-prof-2", std::nullopt, selection({77})).error().code.name(), "NotFound");
  auto bad_request = selection({}, "short");
  EXPECT_EQ(setup_with("attempt-prof-2", std::nullopt, bad_request).error().message,
            "Invalid profile creation request");
  EXPECT_EQ(providers->created, 0);
  EXPECT_TRUE(setup_with("attempt-prof-2", std::nullopt, selection({5}))) << "the attempt was never used";
}

TEST_F(SetupWithProfiles, AKeychainRefusalUsesUpTheReservedIdAndStoresNothing) {
  const auto first = add(imap("first@example.test"));
  keychain->fail_next(1);
  auto refused = setup_with("attempt-prof-3", std::nullopt, selection({5}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Could not store credentials in the OS keychain");
  EXPECT_EQ(accounts().size(), 2u);
  EXPECT_EQ(query_int("SELECT count(*) FROM account_profile_members"), 0);
  auto next = setup_with("attempt-prof-4", std::nullopt, selection({5}));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  // The id reserved for the refused account is not given out again. If the first account has id 2,
  // the refused one took 3 and the next gets 4. Since keychain entries are named after the id, a
  // leftover entry could never come to belong to a later account.
  EXPECT_EQ(next->id.value(), first.id.value() + 2);
}

TEST_F(SetupWithProfiles, AnExistingAccountGetsItsCredentialsAndProfilesOrKeepsItsOldSecret) {
  const auto mine = add(imap("me@example.test"));
  const auto other = add(imap("other@example.test"));
  const Credentials fresh = Credentials::password("me", "fresh password");
  verify = [](const AccountSettings& s, const Credentials&) -> Verified { return s; };
  auto joined = setup_with("attempt-prof-5", mine.id, selection({5}, "request-family-2"), fresh);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(joined->id, mine.id);
  EXPECT_EQ(memberships(mine.id), 2);
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), mine.id)), fresh);

  // The same creation request for another account is refused in the write; that account's old secret is
  // put back.
  auto clash = setup_with("attempt-prof-6", other.id, selection({}, "request-family-2"), fresh);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(
      clash.error(),
      (CoreError{"Conflict", "Profile creation request changed. Try adding the account again.", false}));
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), other.id)), kGood);
  EXPECT_EQ(memberships(other.id), 0);
}

// --- account sessions ---------------------------------------------------------------------------------

using AccountSession = AccountServices;

TEST_F(AccountSession, OnlyAConnectedAccountHasOne) {
  const auto account = add(imap("me@example.test"));
  auto missing = account_setup::require_account_session(core(), account.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (CoreError{"Network", "Connect this account before using this server feature.", true}));
  auto made = providers->create_provider(nullptr, AccountKind::Imap);
  ASSERT_TRUE(made.has_value());
  // Gives the recording scheduler a live provider for this account. The session asked for below
  // must be that same object, not a second connection.
  scheduler->set_session(account.id, *made);
  auto live = account_setup::require_account_session(core(), account.id);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->get(), made->get());
}

// --- account update -------------------------------------------------------------------------------------

JsonValue password_patch(std::string user, std::string password) {
  return object({{"credentials", object({{"Password", object({{"username", text(std::move(user))},
                                                              {"password", text(std::move(password))}})}})}});
}

class AccountUpdate : public AccountServices {
 protected:
  // The accounts are added in the order a, b, c, and Local Folders comes after them, so their
  // positions are 0, 1, 2 and 3. The expected orders below start from this.
  void SetUp() override {
    AccountServices::SetUp();
    a = add(imap("a@example.test")).id;
    b = add(imap("b@example.test")).id;
    c = add(imap("c@example.test")).id;
  }
  std::vector<std::int64_t> order() {
    std::vector<std::int64_t> ids;
    for (const auto& account : accounts()) ids.push_back(account.id.value());
    return ids;
  }
  std::expected<Account, CoreError> update(LocalId id, JsonValue patch) {
    return run(update_account(core(), id, std::move(patch)));
  }
  LocalId a, b, c;
};

TEST_F(AccountUpdate, ReorderMovesWithinTheServerAccountsOnly) {
  const auto local = core().local_folders().value();
  // Moves c from position 2 to 0, and a and b each shift down by one. The positions are those of
  // the list without c, and Local Folders stays last.
  ASSERT_TRUE(update(c, object({{"order", number(0)}})));
  EXPECT_EQ(order(), (std::vector<std::int64_t>{c.value(), a.value(), b.value(), local}));
  ASSERT_TRUE(update(c, object({{"order", number(0)}}))) << "the same place writes nothing and succeeds";
  const CoreError out{"Protocol", "Account position is out of range", false};
  // With three server accounts the valid positions are 0 to 2, so 3 is the first one refused.
  // Local Folders itself can't be moved to any place, not even to 0, and gets the same error.
  EXPECT_EQ(update(a, object({{"order", number(3)}})).error(), out) << "the place of Local Folders";
  EXPECT_EQ(update(core().local_folders(), object({{"order", number(0)}})).error(), out);
  EXPECT_EQ(update(LocalId::from_row(999), object({{"order", number(0)}})).error().code.name(), "NotFound");
  EXPECT_EQ(order(), (std::vector<std::int64_t>{c.value(), a.value(), b.value(), local}));
}

TEST_F(AccountUpdate, SettingsChangeChecksThenWritesWhatChanged) {
  struct Case {
    JsonValue patch;
    std::string expected;
  };
  // 256 bytes pass, but 256 and a trailing space do not: the limit counts the text as sent, before
  // trimming. A name of nothing but spaces is refused, wide Unicode spaces included, and so is the
  // control character U+0085 inside a name. Its literal is split because "\x85b" would be read as
  // one longer escape. The valid rows are really stored, so later rows work on the changed
  // account.
  const Case cases[] = {
      {object({{"display_name", text(std::string(256, 'n'))}}), ""},
      {object({{"display_name", text(std::string(256, 'n') + " ")}}),
       "Enter an account name of 1 to 256 bytes"},
      {object({{"display_name", text("   ")}}), "Enter an account name of 1 to 256 bytes"},
      {object({{"display_name", text("\u2003\u00a0\u3000")}}), "Enter an account name of 1 to 256 bytes"},
      {object({{"display_name", text("a\xc2\x85"
                                     "b")}}),
       "Enter an account name of 1 to 256 bytes"},
      {object({{"colour", text("#AbCdEf")}}), ""},
      {object({{"colour", text("abcdef1")}}), "Account colour must be a six-digit hex colour"},
      {object({{"colour", text("#abcdeg")}}), "Account colour must be a six-digit hex colour"},
      {object({{"sync_window", object({{"Days", number(0)}})}}), "Choose at least one day of offline mail"},
  };
  for (const auto& c : cases) {
    auto r = update(a, c.patch);
    EXPECT_EQ(r ? "" : r.error().message, c.expected);
  }
  auto renamed = update(a, object({{"display_name", text("  Work  ")}}));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->display_name, "Work");
  // Non-ASCII spaces at either end are trimmed just as ordinary ones are, while the space inside
  // the name stays.
  renamed = update(a, object({{"display_name", text("\u00a0Work mail\u2003")}}));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->display_name, "Work mail");
  EXPECT_EQ(update(core().local_folders(), object({{"display_name", text("Mine")}})).error().message,
            "Local Folders settings are managed by Quillpost");
  EXPECT_TRUE(scheduler->requests().empty()) << "no sync is requested for a settings change";
}

TEST_F(AccountUpdate, OfflinePeriodResetsSyncTokensOnlyWhenItChanges) {
  // The folder is written directly with a sync token, so the test can see whether a change clears
  // it. A cleared token makes the next sync start afresh, which a new offline period needs and an
  // unchanged one should not cost.
  exec_sql("INSERT INTO folders(id,account_id,name,full_path,sync_token) VALUES(50," +
           std::to_string(a.value()) + ",'Inbox','INBOX','tok')");
  ASSERT_TRUE(update(a, object({{"sync_window", text("All")}}))) << "the stored period is All already";
  EXPECT_EQ(query_int("SELECT sync_token IS NOT NULL FROM folders WHERE id=50"), 1);
  auto changed = update(a, object({{"sync_window", object({{"Days", number(30)}})}}));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->sync_window, quillpost_contracts::model::SyncWindow::last_days(30));
  EXPECT_EQ(query_int("SELECT sync_token IS NULL FROM folders WHERE id=50"), 1);
}

TEST_F(AccountUpdate, OfflinePeriodChangeIsBusyWhileOutboundWorkHoldsTheAccount) {
  // Takes the lock that outbound work on account a would hold, under the path the store derives
  // for that account. The change of period is then answered with "Busy" at once instead of
  // waiting.
  auto held =
      quillpost_store::LockFile::open(quillpost_store::outbound_lock_path(dir.path(), a.value()), 0600);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->try_lock_exclusive(), true);
  EXPECT_EQ(
      update(a, object({{"sync_window", object({{"Days", number(30)}})}})).error(),
      (CoreError{"Busy", "This account is still processing another operation. Try again shortly.", true}));
  EXPECT_TRUE(update(a, object({{"display_name", text("Still fine")}}))) << "only the period needs the lock";
  // Closing the file releases the lock, and the same patch that was refused now succeeds, so the
  // refusal left nothing behind that blocks a later try.
  held->close();
  EXPECT_TRUE(update(a, object({{"sync_window", object({{"Days", number(30)}})}})));
}

TEST_F(AccountUpdate, CredentialChangeIsCheckedWithTheStoredSettingsBeforeItIsStored) {
  const auto entry = accounts::account_credential_key(core().store(), a);
  // A copy of the stored value, not a reference into the keychain, so the comparison after the
  // refused change is with the old content.
  const auto before = keychain->entries().at(entry);
  auto refused = update(a, password_patch("me", "wrong"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (CoreError{"Auth", "Sign in required", false}));
  EXPECT_EQ(keychain->entries().at(entry), before) << "a wrong password leaves the keychain unchanged";
  EXPECT_TRUE(scheduler->requests().empty());

  // From here on every password is accepted. The new one is not `kGood`, so the default script
  // would have refused it like the one above.
  verify = [](const AccountSettings& s, const Credentials&) -> Verified { return s; };
  auto changed = update(a, password_patch("me", "second password"));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(checked.back().email, "a@example.test");
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), a)),
            Credentials::password("me", "second password"));
  // One request in all, caused by the accepted change. The refused one before it added none,
  // because the reconnect comes after the check and the save.
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{a.value(), true}}));

  EXPECT_EQ(update(core().local_folders(), password_patch("me", "x")).error(),
            (CoreError{"Protocol", "Local Folders needs no credentials", false}));
}

TEST_F(AccountUpdate, AReconnectThatFailsIsTheAnswerAndTheNewCredentialsStayStored) {
  verify = [](const AccountSettings& s, const Credentials&) -> Verified { return s; };
  const auto status_before = status_of(b);
  // The check and the keychain write both succeed and then the reconnect fails. The new password
  // stays, because the server has already accepted it, and putting the old one back would leave
  // the account with one that may no longer work.
  scheduler->fail_next_schedules(1);
  auto changed = update(b, password_patch("me", "third password"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "Sync scheduler unavailable");
  EXPECT_EQ(run(accounts::load_account_credentials(core().services(), b)),
            Credentials::password("me", "third password"));
  EXPECT_EQ(status_of(b), status_before) << "the failure is answered, not written as the account's status";
}

TEST_F(AccountUpdate, CredentialChangeOfAnAccountBeingRemovedIsRefused) {
  ASSERT_TRUE(run(remove_account(core(), c)));
  EXPECT_EQ(update(c, password_patch("me", "x")).error(), (CoreError{"NotFound", "Item not found", false}));
  // The removal is noticed before the password is checked, so no server is asked on behalf of an
  // account that is going away.
  EXPECT_EQ(providers->created, 0);
}

// --- identity signatures ----------------------------------------------------------------------------------

using IdentitySignature = AccountServices;

TEST_F(IdentitySignature, StoresTheTextOfExactlyOneIdentity) {
  const auto account = add(imap("me@example.test"));
  const auto id = std::to_string(account.id.value());
  // The identity starts with an HTML signature, so the test can show that storing a text signature
  // clears the HTML one; with both present, a reader could not tell which is current.
  exec_sql("INSERT INTO identities(id,account_id,name,email,signature_html,is_default) VALUES(7," + id +
           ",'Me','me@example.test','<b>old</b>',1)");
  auto signed_ = run(set_identity_signature(core(), account.id, "me@example.test", "Regards,\n\tMe"));
  ASSERT_TRUE(signed_.has_value()) << signed_.error().message;
  ASSERT_EQ(signed_->identities.size(), 1u);
  EXPECT_EQ(
      query_int(
          "SELECT signature_html IS NULL AND signature_text='Regards,\n\tMe' FROM identities WHERE id=7"),
      1);

  struct Case {
    LocalId account;
    std::string email;
    std::string text;
    CoreError expected;
  };
  const CoreError too_long{"Protocol", "Enter a signature of up to 16 KiB", false};
  const CoreError missing{"NotFound", "Item not found", false};
  const Case cases[] = {
      {account.id, "me@example.test", std::string(16385, 'x'), too_long},
      {account.id, "me@example.test", "bell\a", too_long},
      {account.id, "me@example.test", "c1\xc2\x9b", too_long},
      {account.id, "ME@example.test", "x", missing},
      {core().local_folders(), "me@example.test", "x", missing},
  };
  for (const auto& c : cases) {
    auto r = run(set_identity_signature(core(), c.account, c.email, c.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << c.email;
  }
  EXPECT_TRUE(run(set_identity_signature(core(), account.id, "me@example.test", std::string(16384, 'x'))));
}

// --- jobs
// ---------------------------------------------------------------------------------------------------

const std::string kScope =
    R"('{"account_id":"1","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false}')";

using JobListing = AccountServices;

TEST_F(JobListing, TheNewestFiveHundredNewestFirst) {
  // Writes 600 finished jobs whose times equal their ids, so the newest job also has the highest
  // id. With 500 returned, the list runs from 600 down to 600 - 500 + 1 = 101.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "SELECT i,'\"CopyMessages\"'," +
      kScope + "," + kScope + ",'done',i,i FROM n");
  auto jobs = run(list_jobs(core()));
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 500u);
  EXPECT_EQ(jobs->front().id.value(), 600);
  EXPECT_EQ(jobs->back().id.value(), 101);
}

TEST(JobRecovery, StateAndKindDecide) {
  using quillpost_contracts::model::Job;
  using quillpost_contracts::model::JobKind;
  using quillpost_contracts::model::JobState;
  // Makes a job with just the fields the decision depends on. Unless a row says otherwise it has
  // no error and default progress.
  auto job = [](JobKind kind, JobState state, std::optional<std::string> error = std::nullopt,
                quillpost_contracts::model::JobProgress progress = {}) {
    Job j;
    j.kind = kind;
    j.state = state;
    j.error = std::move(error);
    j.progress = progress;
    return j;
  };
  struct Case {
    Job job;
    bool restarts;
  };
  // A paused move needs an error to restart, while a paused drive save does not. A cancelled copy
  // restarts if its figures leave something open: with {10, 4, 3, 3} the last three add up to 10
  // and nothing is left, with {10, 4, 3, 2} they make 9. In the row of largest values a 32-bit sum
  // would wrap to 4294967293, which is less than the total, and the job would wrongly restart.
  const Case cases[] = {
      {job(JobKind::CopyMessages, JobState::Queued), true},
      {job(JobKind::ImportFile, JobState::Running), true},
      {job(JobKind::SaveDrive, JobState::Queued), true},
      {job(JobKind::CopyFolder, JobState::Queued), false},
      {job(JobKind::MoveContacts, JobState::Running), false},
      {job(JobKind::Migrate, JobState::Running), false},
      {job(JobKind::SaveDrive, JobState::Paused), true},
      {job(JobKind::MoveMessages, JobState::Paused), false},
      {job(JobKind::MoveMessages, JobState::Paused, "Network unavailable"), true},
      {job(JobKind::ExportFile, JobState::Paused, "x"), false},
      {job(JobKind::CopyEvents, JobState::Cancelled), true},
      {job(JobKind::CopyMessages, JobState::Cancelled, std::nullopt, {10, 4, 3, 3}), false},
      {job(JobKind::CopyMessages, JobState::Cancelled, std::nullopt, {10, 4, 3, 2}), true},
      {job(JobKind::CopyMessages, JobState::Cancelled, std::nullopt,
           {4294967295u, 4294967295u, 4294967295u, 4294967295u}),
       false},
      {job(JobKind::SaveDrive, JobState::Cancelled), false},
      {job(JobKind::CopyMessages, JobState::Failed), false},
      {job(JobKind::MoveEvents, JobState::Done), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(jobs::restarts_at_opening(cases[i].job), cases[i].restarts) << "case " << i;
  }
}

TEST_F(JobListing, OpeningRestartsUnfinishedJobsPageByPage) {
  // Exactly 500 jobs: the second page comes back empty. The ones to restart sit on both sides of the
  // newest-first page boundary.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "SELECT i,'\"CopyFolder\"'," +
      kScope + "," + kScope + ",'queued',i,i FROM n");
  // The other jobs stay queued as CopyFolder, a kind that does not restart, so three of the 500
  // are left to find: the newest, the oldest and one in between.
  exec_sql("UPDATE jobs SET kind='\"CopyMessages\"' WHERE id IN (1,500)");
  exec_sql("UPDATE jobs SET kind='\"SaveDrive\"',state='paused' WHERE id=250");
  // Closes the core before the store is opened a second time; restarting jobs is part of opening,
  // so it can be seen only on a new one.
  core_.reset();
  std::vector<std::int64_t> restarted;
  CoreOptions options;
  options.scheduler = scheduler;
  // Records the ids in place of running the jobs. The list is compared right after opening, so the
  // callback has to be called before `open_core` returns, and the order shows that the jobs are
  // handed over newest first.
  options.spawn_job = [&restarted](const Core&, LocalId id) { restarted.push_back(id.value()); };
  auto opened = open_core(std::move(options));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(restarted, (std::vector<std::int64_t>{500, 250, 1}));
}

}  // namespace
