/*
 * Checks the account rules mostly as tables: each row holds an input and its expected result, and
 * a loop feeds it to the function under test. The rules covered are the stored forms of kinds,
 * statuses and sync windows, what capabilities permit, the listing order, the checks of settings,
 * URLs and credentials, and the registered type descriptions. Small builders make accounts and
 * settings that are valid apart from what a row changes, so a refusal can be traced to that
 * change. In the settings tables an empty expected error means accepted. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_contracts {
namespace {

using identity::LocalId;
using model::Account;
using model::AccountKind;
using model::AccountStatus;
using model::SyncWindow;
using provider::CapabilitySet;

// --- credentials never leave the process in any written or printed form ----------------------

template <class T>
concept Streamable = requires(std::ostream& os, const T& value) {
  // Only has to compile, it is never run. The concept is false when no `operator<<` accepts the
  // type, so a printing operator added for credentials would break the build at the assertion
  // below.
  os << value;
};

// Checked while compiling, so giving credentials a written form stops the build rather than
// failing a test run.
static_assert(reflect::NeverWritten<support::Credentials>);
// The `std::string` half is a control: it proves that the concept can be true, so the negative
// half is not true merely because the concept never matches. The next assertion does the same for
// fmt.
static_assert(Streamable<std::string> && !Streamable<support::Credentials>);
static_assert(fmt::is_formattable<std::string>::value && !fmt::is_formattable<support::Credentials>::value);
// The other control: account settings may be written, so `NeverWritten` tells the two types apart.
static_assert(!reflect::NeverWritten<support::AccountSettings>);

// --- kinds, statuses and windows in their stored forms ----------------------------------------

TEST(AccountKindStore, TextsAndCodesFollowTheKindTable) {
  // A kind has two spellings. `text` is what the store column holds and `name` is what
  // descriptions use; for code 1 they are "ews" and "ExchangeEws".
  struct Case {
    AccountKind kind;
    std::string_view text;
    std::uint8_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {AccountKind::Corvane, "corvane", 0, "Corvane"},
      {AccountKind::ExchangeEws, "ews", 1, "ExchangeEws"},
      {AccountKind::MicrosoftGraph, "graph", 2, "MicrosoftGraph"},
      {AccountKind::Imap, "imap", 3, "Imap"},
      {AccountKind::CalDav, "caldav", 4, "CalDav"},
      {AccountKind::Pop3, "pop3", 5, "Pop3"},
      {AccountKind::Gmail, "gmail", 6, "Gmail"},
      {AccountKind::Local, "local", 7, "Local"},
  };
  // Taken as a constant, so the compile-time description is compared with the same rows as the
  // runtime lookups and the two cannot drift apart unnoticed.
  constexpr auto d = reflect::description_of<AccountKind>;
  // Each row is checked in both directions, value to text or code and back, so two kinds sharing a
  // text or code would fail on the way back.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(model::to_store_text(c.kind), c.text);
    EXPECT_EQ(model::account_kind_from_store_text(c.text), c.kind);
    EXPECT_EQ(model::stored_account_kind(c.text), c.kind);
    EXPECT_EQ(model::account_kind_code(c.kind), c.code);
    EXPECT_EQ(model::account_kind_from_code(c.code), c.kind);
    EXPECT_EQ(d.name_of(c.kind), c.name);
    EXPECT_EQ(model::account_kind_name(c.kind), c.name);
    EXPECT_EQ(model::account_kind_from_name(c.name), c.kind);
  }
  // The compiled codes end at 7, so 8 is the first free one. A kind registered with code 8 in this
  // binary would break these lines.
  EXPECT_EQ(model::account_kind_from_code(8), std::nullopt);
  // A code no record names has no texts, and no text finds it.
  EXPECT_EQ(model::to_store_text(static_cast<AccountKind>(8)), "");
  EXPECT_EQ(model::account_kind_name(static_cast<AccountKind>(8)), "");
  // "imap" is a valid store text but not a name. The two spellings are looked up separately, and
  // case counts.
  EXPECT_EQ(model::account_kind_from_name("imap"), std::nullopt);
  EXPECT_EQ(model::account_kind_from_name(""), std::nullopt);
}

TEST(AccountKindStore, AnyOtherStoredTextReadsAsImap) {
  // Matching is exact: "IMAP" differs in case, "Imap" is the name rather than the store text, and
  // "local " has a trailing blank. The strict lookup reports nothing found, while the lenient one
  // for stored rows falls back to Imap.
  for (std::string_view text : {"", "IMAP", "Imap", "exchange", "local ", "jmap"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(model::account_kind_from_store_text(text), std::nullopt);
    EXPECT_EQ(model::stored_account_kind(text), AccountKind::Imap);
  }
}

TEST(AccountStatusStore, ReadsAndWritesTheStatusColumns) {
  struct Case {
    std::string_view status;
    // Mirrors a nullable column: no value and an empty text are different inputs.
    std::optional<std::string> detail;
    AccountStatus expected;
  };
  // The detail matters only beside "error", where a missing one becomes an empty message. An
  // unknown status reads as offline and its detail is dropped, as the "syncing" row shows;
  // "Connected" is unknown too, because case counts.
  const Case cases[] = {
      {"connected", std::nullopt, AccountStatus::connected()},
      {"offline", std::nullopt, AccountStatus::offline()},
      {"auth_required", std::nullopt, AccountStatus::auth_required()},
      {"error", std::string("Server closed the connection"),
       AccountStatus::error("Server closed the connection")},
      {"error", std::nullopt, AccountStatus::error("")},
      {"", std::nullopt, AccountStatus::offline()},
      {"Connected", std::nullopt, AccountStatus::offline()},
      {"syncing", std::string("ignored"), AccountStatus::offline()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status));
    EXPECT_EQ(model::account_status_from_store(c.status, c.detail), c.expected);
  }
  // Writing fills the detail column for an error alone. The other three statuses leave it null, so
  // no old message stays beside a status that has none.
  EXPECT_EQ(model::to_store(AccountStatus::connected()),
            (model::StoredAccountStatus{"connected", std::nullopt}));
  EXPECT_EQ(model::to_store(AccountStatus::offline()), (model::StoredAccountStatus{"offline", std::nullopt}));
  EXPECT_EQ(model::to_store(AccountStatus::auth_required()),
            (model::StoredAccountStatus{"auth_required", std::nullopt}));
  EXPECT_EQ(model::to_store(AccountStatus::error("No route")),
            (model::StoredAccountStatus{"error", "No route"}));
  EXPECT_EQ(*AccountStatus::error("x").error_message(), "x");
  // The message comes back as a pointer, null for a status that carries none, so callers must test
  // it before reading through it.
  EXPECT_EQ(AccountStatus::offline().error_message(), nullptr);
  EXPECT_TRUE(AccountStatus{}.is_offline());
}

TEST(SyncWindowStore, NullableColumnAndZeroDayRule) {
  // An absent value means opposite things on the two sides: as the argument it is the null column
  // and stands for all mail, as the result it says the number could not be read.
  EXPECT_EQ(model::sync_window_from_store(std::nullopt), SyncWindow::all());
  EXPECT_EQ(model::sync_window_from_store(30), SyncWindow::last_days(30));
  EXPECT_EQ(model::sync_window_from_store(1), SyncWindow::last_days(1));
  // The day count is a 16-bit unsigned number, as the registered description confirms further
  // down, so 65535 is the largest window.
  EXPECT_EQ(model::sync_window_from_store(65535), SyncWindow::last_days(65535));
  // Numbers no window could have written are not silently turned into some other window.
  EXPECT_EQ(model::sync_window_from_store(0), std::nullopt);
  // Cut down to 16 bits, -3 would become 65533 and 65536 would become 0. The range therefore has
  // to be judged on the wide number before it is narrowed.
  EXPECT_EQ(model::sync_window_from_store(-3), std::nullopt);
  EXPECT_EQ(model::sync_window_from_store(65536), std::nullopt);

  // Here the absent value is the column's null again, so that writing all mail and reading it back
  // gives all mail.
  EXPECT_EQ(model::sync_window_to_store(SyncWindow::all()), std::nullopt);
  EXPECT_EQ(model::sync_window_to_store(SyncWindow::last_days(30)), 30);

  EXPECT_TRUE(model::check_sync_window(SyncWindow::all()));
  EXPECT_TRUE(model::check_sync_window(SyncWindow::last_days(1)));
  // `last_days(0)` can be constructed, so the zero-day rule holds only where this check is called.
  // Building a window proves nothing about it.
  EXPECT_EQ(model::check_sync_window(SyncWindow::last_days(0)).error(),
            "Choose at least one day of offline mail");
  EXPECT_TRUE(SyncWindow{}.is_all());
}

// --- capability rules -------------------------------------------------------------------------

TEST(CapabilitySetRules, NothingRecordedMeansNothingOffered) {
  const CapabilitySet none{};
  EXPECT_FALSE(none.mail || none.mail_import || none.calendar || none.oauth || none.directory_search);
  EXPECT_EQ(none.keyword_limit, std::nullopt);
  EXPECT_EQ(none.max_message_size, std::nullopt);
  // A new account offers nothing until capabilities are recorded, so code that forgets to fill
  // them in gets refusals rather than permissions.
  EXPECT_EQ(Account{}.capabilities, none);
}

TEST(CapabilitySetRules, TransferSizeLimitIsCappedAt100MiB) {
  struct Case {
    std::optional<std::uint64_t> stated;
    std::uint64_t limit;
  };
  // The cap is 100 * 1024 * 1024 = 104857600. The rows lie one below, on and one above it, and the
  // largest 64-bit value must come down to it as well. With no stated size the cap itself is the
  // limit, not zero and not unlimited.
  const Case cases[] = {
      {std::nullopt, 104857600}, {1024, 1024},           {104857599, 104857599},
      {104857600, 104857600},    {104857601, 104857600}, {~std::uint64_t{0}, 104857600},
  };
  for (const auto& c : cases) {
    CapabilitySet set;
    set.max_message_size = c.stated;
    EXPECT_EQ(provider::transfer_message_size_limit(set), c.limit);
  }
}

// Two accounts built with the same `id` count as one account in the transfer rules. The table
// below uses 5 and 5 for a move within an account, 5 and 6 for a move between two.
Account account(std::int64_t id, AccountKind kind, CapabilitySet caps = {}) {
  Account a;
  a.id = LocalId::from_row(id);
  a.kind = kind;
  a.capabilities = caps;
  return a;
}

// Mail is always on here. The two flags are the ones the transfer rule weighs: import on the
// target, and moving within one account.
CapabilitySet mail_caps(bool import, bool move_within = false) {
  CapabilitySet caps;
  caps.mail = true;
  caps.mail_import = import;
  caps.move_within_account = move_within;
  return caps;
}

TEST(CapabilitySetRules, MailTransferNeedsMailOnBothAndImportOnTheTarget) {
  // Source and target are full accounts because the rule reads their kinds and ids as well as
  // their capabilities. `is_move` separates a move from a copy.
  struct Case {
    const char* what;
    Account source;
    Account target;
    bool is_move;
    bool allowed;
  };
  // The usual way needs mail on both sides and import on the target. Pop3 on either side and
  // CalDav as target are refused even with every needed capability set, so the kind is judged as
  // well. The exception is a Graph move within one account, allowed without import. The three rows
  // after it change one condition each, to a copy, another account or the Imap kind, and each is
  // then refused.
  const Case cases[] = {
      {"imap to imap", account(1, AccountKind::Imap, mail_caps(true)),
       account(2, AccountKind::Imap, mail_caps(true)), false, true},
      {"target lacks import", account(1, AccountKind::Imap, mail_caps(true)),
       account(2, AccountKind::Imap, mail_caps(false)), false, false},
      {"source lacks mail", account(1, AccountKind::Imap, {}), account(2, AccountKind::Imap, mail_caps(true)),
       false, false},
      {"pop3 source with mail", account(1, AccountKind::Pop3, mail_caps(true)),
       account(2, AccountKind::Imap, mail_caps(true)), false, false},
      {"pop3 target", account(1, AccountKind::Imap, mail_caps(true)),
       account(2, AccountKind::Pop3, mail_caps(true)), false, false},
      {"caldav target", account(1, AccountKind::Imap, mail_caps(true)),
       account(2, AccountKind::CalDav, mail_caps(true)), false, false},
      {"graph move within one account", account(5, AccountKind::MicrosoftGraph, mail_caps(false, true)),
       account(5, AccountKind::MicrosoftGraph, mail_caps(false, true)), true, true},
      {"graph copy within one account", account(5, AccountKind::MicrosoftGraph, mail_caps(false, true)),
       account(5, AccountKind::MicrosoftGraph, mail_caps(false, true)), false, false},
      {"graph move to another account", account(5, AccountKind::MicrosoftGraph, mail_caps(false, true)),
       account(6, AccountKind::MicrosoftGraph, mail_caps(false, true)), true, false},
      {"imap move within one account", account(5, AccountKind::Imap, mail_caps(false, true)),
       account(5, AccountKind::Imap, mail_caps(false, true)), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = model::check_mail_transfer(c.source, c.target, c.is_move);
    EXPECT_EQ(result.has_value(), c.allowed);
    // The error may be read only when the result holds no value, so the text is compared inside
    // this branch. The refusals share one text whatever their reason.
    if (!result) {
      EXPECT_EQ(result.error(), "This account does not support mail transfer");
    }
  }
}

TEST(CapabilitySetRules, ComposerAndCalendarTransferEligibility) {
  // Mail without import, plus drafts on the server, is enough for composing. The last of the three
  // checks has import but no server drafts and is refused, so import does not stand in for drafts.
  CapabilitySet sending = mail_caps(false);
  sending.drafts_on_server = true;
  EXPECT_TRUE(model::offered_for_compose(account(1, AccountKind::Imap, sending)));
  // Same capabilities as the accepted Imap account, so this refusal comes from the kind alone.
  EXPECT_FALSE(model::offered_for_compose(account(1, AccountKind::Local, sending)));
  EXPECT_FALSE(model::offered_for_compose(account(1, AccountKind::Imap, mail_caps(true))));

  // Calendar is the only capability set. Gmail is refused although it has it, so the kind decides
  // there, while the ExchangeEws account is built without it.
  CapabilitySet calendar;
  calendar.calendar = true;
  EXPECT_TRUE(model::supports_calendar_transfer(account(1, AccountKind::CalDav, calendar)));
  EXPECT_TRUE(model::supports_calendar_transfer(account(1, AccountKind::Local, calendar)));
  EXPECT_FALSE(model::supports_calendar_transfer(account(1, AccountKind::Gmail, calendar)));
  EXPECT_FALSE(model::supports_calendar_transfer(account(1, AccountKind::ExchangeEws, {})));

  EXPECT_TRUE(model::kind_sends_invitations(AccountKind::Gmail));
  EXPECT_FALSE(model::kind_sends_invitations(AccountKind::CalDav));
}

TEST(AccountListing, LocalFoldersLastOtherwiseByOrderThenId) {
  // Adds the order to the shared builder, so the kind, the order and the id are the only things
  // that differ between the listed accounts.
  auto with_order = [](std::int64_t id, AccountKind kind, std::int32_t order) {
    Account a = account(id, kind);
    a.order = order;
    return a;
  };
  // The local account has the lowest order, -5, and would come first if order alone counted.
  // Accounts 4 and 2 share order 2 and are entered with the higher id first, so the id has to
  // settle the tie.
  std::vector<Account> accounts = {with_order(1, AccountKind::Local, -5), with_order(4, AccountKind::Imap, 2),
                                   with_order(3, AccountKind::Gmail, 0), with_order(2, AccountKind::Imap, 2),
                                   with_order(7, AccountKind::CalDav, -1)};
  // `std::sort` does not keep equal elements in place, so the comparison must break ties itself
  // for the listing to be the same each time. Worked through: 7 (-1), 3 (0), 2 and 4 (both 2),
  // then local 1.
  std::sort(accounts.begin(), accounts.end(), model::listed_before);
  std::vector<std::int64_t> ids;
  for (const auto& a : accounts) ids.push_back(a.id.value());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 3, 2, 4, 1}));
}

// --- settings checks ----------------------------------------------------------------------------

support::AccountSettings settings(AccountKind kind, std::map<std::string, std::string> endpoints,
                                  std::string email = "me@example.org") {
  // Name and colour are valid fixed values, so a refusal must come from the kind, the endpoints or
  // the address that the row supplies. Tests that need a bad name, colour or window change the
  // result afterwards.
  support::AccountSettings s;
  s.kind = kind;
  s.email = std::move(email);
  s.display_name = "Work";
  s.colour = "#185b94";
  s.endpoints = std::move(endpoints);
  return s;
}

// One row for the tests that check a whole settings object. `error` is a view, so the text behind
// it must live as long as the table; the rows use string literals and the constants of `support`.
struct SettingsCase {
  const char* what;
  support::AccountSettings settings;
  std::string_view error;  // empty: accepted
};

// Calls the check without naming a treatment of host keys. The result is then that of
// `HostKeys::checked` in the next test: "imap.example.org/inbox" gives `kHostOnly`, neither
// accepted nor judged as a URL.
TEST(AccountSettingsCheck, UrlSchemesAllowanceHostsAndAddresses) {
  // The one error for a URL that can be read but may not be used: a plain scheme without
  // allowance, a user name, a query, a fragment or no host. Text that cannot be read as a URL gets
  // `kInvalidServerUrl` instead.
  const std::string_view tls = support::kServerUrlNotSafe;
  const SettingsCase cases[] = {
      {"imaps and smtps",
       settings(AccountKind::Imap, {{"imap_url", "imaps://mail.example.org:993"},
                                    {"smtp_url", "smtp+starttls://mail.example.org:587"}}),
       ""},
      {"plain imap without allowance",
       settings(AccountKind::Imap, {{"imap_url", "imap://mail.example.org:143"}}), tls},
      {"plain imap with allowance",
       settings(AccountKind::Imap,
                {{"allow_unencrypted", "true"}, {"imap_url", "imap://mail.example.org:143"}}),
       ""},
      {"plain smtp on pop3 with allowance",
       settings(AccountKind::Pop3, {{"allow_unencrypted", "true"}, {"smtp_url", "smtp://mail.example.org"}}),
       ""},
      {"plain imap scheme on a pop3 account",
       settings(AccountKind::Pop3, {{"allow_unencrypted", "true"}, {"imap_url", "imap://mail.example.org"}}),
       tls},
      {"plain pop3 scheme under the smtp key",
       settings(AccountKind::Pop3, {{"allow_unencrypted", "true"}, {"smtp_url", "pop3://mail.example.org"}}),
       tls},
      {"allowance yes", settings(AccountKind::Imap, {{"allow_unencrypted", "yes"}}),
       support::kInvalidAllowance},
      {"allowance True", settings(AccountKind::Imap, {{"allow_unencrypted", "True"}}),
       support::kInvalidAllowance},
      {"allowance on exchange", settings(AccountKind::ExchangeEws, {{"allow_unencrypted", "true"}}),
       support::kInvalidAllowance},
      {"allowance sorts before a bad url",
       settings(AccountKind::Imap, {{"allow_unencrypted", "false"}, {"imap_url", "not a url"}}),
       support::kInvalidAllowance},
      {"user name", settings(AccountKind::Imap, {{"imap_url", "imaps://me@mail.example.org"}}), tls},
      {"user and password", settings(AccountKind::Imap, {{"imap_url", "imaps://me:pw@mail.example.org"}}),
       tls},
      {"query", settings(AccountKind::ExchangeEws, {{"ews_url", "https://ex.example.org/EWS?token=1"}}), tls},
      {"empty query", settings(AccountKind::ExchangeEws, {{"ews_url", "https://ex.example.org/EWS?"}}), tls},
      {"empty fragment", settings(AccountKind::ExchangeEws, {{"ews_url", "https://ex.example.org/EWS#"}}),
       tls},
      {"plain http", settings(AccountKind::CalDav, {{"caldav_url", "http://dav.example.org/"}}), tls},
      {"no host", settings(AccountKind::Imap, {{"imap_url", "imaps:///inbox"}}), tls},
      {"capital scheme", settings(AccountKind::Imap, {{"imap_url", "IMAPS://mail.example.org"}}), ""},
      {"ipv6 host", settings(AccountKind::Imap, {{"imap_url", "imaps://[2001:db8::1]:993"}}), ""},
      {"not a url", settings(AccountKind::ExchangeEws, {{"ews_url", "ex.example.org/EWS"}}),
       support::kInvalidServerUrl},
      {"port out of range",
       settings(AccountKind::ExchangeEws, {{"ews_url", "https://ex.example.org:70000/"}}),
       support::kInvalidServerUrl},
      {"white space inside", settings(AccountKind::ExchangeEws, {{"ews_url", "https://ex example.org/"}}),
       support::kInvalidServerUrl},
      {"pop3_host on imap", settings(AccountKind::Imap, {{"pop3_host", "pop.example.org"}}),
       support::kHostKindMismatch},
      {"smtp_host on exchange", settings(AccountKind::ExchangeEws, {{"smtp_host", "smtp.example.org"}}),
       support::kHostKindMismatch},
      {"imap and smtp hosts",
       settings(AccountKind::Imap,
                {{"imap_host", "imap.example.org"}, {"smtp_host", "smtp.example.org:587"}}),
       ""},
      {"host with port 0", settings(AccountKind::Imap, {{"imap_host", "imap.example.org:0"}}),
       support::kPortOutOfRange},
      {"host with port 65536", settings(AccountKind::Imap, {{"imap_host", "imap.example.org:65536"}}),
       support::kPortOutOfRange},
      {"host with path", settings(AccountKind::Imap, {{"imap_host", "imap.example.org/inbox"}}),
       support::kHostOnly},
      {"host with space", settings(AccountKind::Imap, {{"imap_host", "imap example.org"}}),
       support::kHostOnly},
      {"host with scheme", settings(AccountKind::Imap, {{"imap_host", "imaps://imap.example.org"}}),
       support::kHostOnly},
      {"empty host", settings(AccountKind::Imap, {{"imap_host", ""}}), support::kHostOnly},
      {"no at sign", settings(AccountKind::Gmail, {}, "me.example.org"), support::kInvalidEmail},
      {"control character in address", settings(AccountKind::Gmail, {}, "me@exam\nple.org"),
       support::kInvalidEmail},
      {"C1 control in address", settings(AccountKind::Gmail, {}, "me@exam\xC2\x85ple.org"),
       support::kInvalidEmail},
      {"only an at sign", settings(AccountKind::Gmail, {}, "@"), ""},
      {"local kind", settings(AccountKind::Local, {}), support::kLocalFoldersExists},
      {"local kind before address", settings(AccountKind::Local, {}, "nope"), support::kLocalFoldersExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = support::check_account_settings(c.settings);
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the expectation fails, so `error()` is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Must be an ASSERT: reading `error()` from a result that holds a value is undefined. It
      // also ends the test, leaving later rows unchecked, so repair the first failing row before
      // judging the rest.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Settings with several faults, under each treatment of the host keys: the host keys' fit is decided
// before the kind and the address, and a server named by its host key is not judged by its URL.
TEST(AccountSettingsCheck, HostKeyTreatmentAndTheOrderOfFaults) {
  using support::HostKeys;
  const std::string_view tls = support::kServerUrlNotSafe;
  // The last three members are the errors expected from the same settings under the three
  // treatments of host keys. Empty means accepted.
  struct Case {
    const char* what;
    support::AccountSettings settings;
    std::string_view refused;
    std::string_view accepted;
    std::string_view checked;
  };
  // When refused, a host key's value is judged as if it were a URL, after the kind and the
  // address. "imap.example.org/inbox" has no scheme and is no URL, while "smtp.example.org:587"
  // reads as a scheme with no host and so gets the other error. When accepted or checked, a misfit
  // comes first, even before the form of its own value: "bad/path" gives `kHostKindMismatch`, not
  // `kHostOnly`. `imap_host` replaces `imap_url`, but `pop3_host` does not excuse a plain
  // `smtp_url`.
  const Case cases[] = {
      {"host key on the local kind", settings(AccountKind::Local, {{"pop3_host", "pop.example.org"}}),
       support::kLocalFoldersExists, support::kHostKindMismatch, support::kHostKindMismatch},
      {"misfit host key and a bad address",
       settings(AccountKind::ExchangeEws, {{"smtp_host", "smtp.example.org"}}, "no-at-sign"),
       support::kInvalidEmail, support::kHostKindMismatch, support::kHostKindMismatch},
      {"the second host key misfits after a fitting one",
       settings(AccountKind::Pop3, {{"pop3_host", "pop.example.org"}, {"imap_host", "bad/path"}}),
       support::kInvalidServerUrl, support::kHostKindMismatch, support::kHostKindMismatch},
      {"host key stands for its server's URL",
       settings(AccountKind::Imap,
                {{"imap_host", "imap.example.org"}, {"imap_url", "http://x.example.org/?q"}}),
       support::kInvalidServerUrl, "", ""},
      {"host name with a path", settings(AccountKind::Imap, {{"imap_host", "imap.example.org/inbox"}}),
       support::kInvalidServerUrl, "", support::kHostOnly},
      {"host name with a port", settings(AccountKind::Imap, {{"smtp_host", "smtp.example.org:587"}}), tls, "",
       ""},
      {"allowance sorts before a host key",
       settings(AccountKind::Imap, {{"allow_unencrypted", "no"}, {"imap_host", "imap.example.org/x"}}),
       support::kInvalidAllowance, support::kInvalidAllowance, support::kInvalidAllowance},
      {"a host key leaves the other servers' URLs judged",
       settings(AccountKind::Pop3,
                {{"pop3_host", "pop.example.org"}, {"smtp_url", "smtp://smtp.example.org"}}),
       support::kInvalidServerUrl, tls, tls},
      {"URLs only", settings(AccountKind::Imap, {{"imap_url", "imaps://imap.example.org"}}), "", "", ""},
  };
  // Turns a result into the form the table uses, an empty view for accepted, and reads `error()`
  // only when there is one.
  auto error_of = [](const std::expected<void, std::string_view>& r) {
    return r ? std::string_view{} : r.error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same settings go through all three treatments, so a difference between the columns can
    // only come from the treatment.
    EXPECT_EQ(error_of(support::check_account_settings(c.settings, HostKeys::refused)), c.refused);
    EXPECT_EQ(error_of(support::check_account_settings(c.settings, HostKeys::accepted)), c.accepted);
    EXPECT_EQ(error_of(support::check_account_settings(c.settings, HostKeys::checked)), c.checked);
  }
}

// The portable form has its own set of errors and is stricter in places: it takes no host keys at
// all and it limits lengths. The cleartext allowance follows the same rule of kind, key and exact
// text as the ordinary check.
TEST(AccountSettingsCheck, PortableFormTakesTheCleartextAllowanceByItsRule) {
  const std::string long_url = "https://example.org/" + std::string(2048 - 20 + 1, 'a');
  // Takes the settings by value and returns the changed copy, so it can wrap the builder inside a
  // table row.
  auto named = [](support::AccountSettings s, std::string name, std::string colour) {
    s.display_name = std::move(name);
    s.colour = std::move(colour);
    return s;
  };
  // Built outside the table because the builder has no parameter for the window. Zero days can be
  // constructed, and the check has to catch it.
  auto zero_days = settings(AccountKind::Imap, {});
  zero_days.sync_window = SyncWindow::last_days(0);
  // A key that does not belong to the kind is an unsupported endpoint: `drive_url` fits Corvane
  // and not Imap. An overlong URL gets that same error, not the one for a malformed URL. The long
  // address is 2 + 319 = 321 bytes. A colour is "#" and six hex digits in either case; "1234567"
  // has the right length and still fails, so length alone does not decide. A local account cannot
  // be carried and gets the general settings error.
  const SettingsCase cases[] = {
      {"tls urls",
       settings(AccountKind::Imap,
                {{"imap_url", "imaps://m.example.org"}, {"smtp_url", "smtps://m.example.org"}}),
       ""},
      {"plain imap with the allowance",
       settings(AccountKind::Imap, {{"allow_unencrypted", "true"}, {"imap_url", "imap://m.example.org"}}),
       ""},
      {"plain pop3 and smtp with the allowance",
       settings(AccountKind::Pop3, {{"allow_unencrypted", "true"},
                                    {"pop3_url", "pop3://m.example.org"},
                                    {"smtp_url", "smtp://m.example.org"}}),
       ""},
      {"plain imap without the allowance",
       settings(AccountKind::Imap, {{"imap_url", "imap://m.example.org"}}), support::kSharedUrlNotSafe},
      {"plain pop3 under the imap key",
       settings(AccountKind::Imap, {{"allow_unencrypted", "true"}, {"imap_url", "pop3://m.example.org"}}),
       support::kSharedUrlNotSafe},
      {"plain http with the allowance",
       settings(AccountKind::Imap, {{"allow_unencrypted", "true"}, {"imap_url", "http://m.example.org"}}),
       support::kSharedUrlNotSafe},
      {"allowance false", settings(AccountKind::Imap, {{"allow_unencrypted", "false"}}),
       support::kSharedInvalidAllowance},
      {"allowance on gmail", settings(AccountKind::Gmail, {{"allow_unencrypted", "true"}}),
       support::kSharedInvalidAllowance},
      {"host key", settings(AccountKind::Imap, {{"imap_host", "m.example.org"}}),
       support::kSharedUnsupportedEndpoint},
      {"drive on imap", settings(AccountKind::Imap, {{"drive_url", "https://d.example.org"}}),
       support::kSharedUnsupportedEndpoint},
      {"drive on corvane", settings(AccountKind::Corvane, {{"drive_url", "https://d.example.org"}}), ""},
      {"meet_url is carried", settings(AccountKind::Corvane, {{"meet_url", "https://meet.example.org"}}), ""},
      {"url over 2048 bytes", settings(AccountKind::ExchangeEws, {{"ews_url", long_url}}),
       support::kSharedUnsupportedEndpoint},
      {"not a url", settings(AccountKind::ExchangeEws, {{"ews_url", "nothing"}}), support::kSharedInvalidUrl},
      // Hosts as the URL Standard reads them.
      {"ipv4 part over 255", settings(AccountKind::ExchangeEws, {{"ews_url", "https://1.2.3.256/EWS"}}),
       support::kSharedInvalidUrl},
      {"short ipv6", settings(AccountKind::ExchangeEws, {{"ews_url", "https://[1:2:3]/x"}}),
       support::kSharedInvalidUrl},
      {"numeric last label", settings(AccountKind::ExchangeEws, {{"ews_url", "https://foo.123/x"}}),
       support::kSharedInvalidUrl},
      {"percent-encoded host", settings(AccountKind::ExchangeEws, {{"ews_url", "https://ex%41mple.com/x"}}),
       ""},
      {"percent-encoded opaque host", settings(AccountKind::Imap, {{"imap_url", "imaps://h%41st:993"}}), ""},
      {"fragment", settings(AccountKind::ExchangeEws, {{"ews_url", "https://e.example.org/#x"}}),
       support::kSharedUrlNotSafe},
      {"local", settings(AccountKind::Local, {}), support::kSharedInvalidSettings},
      {"address of 321 bytes", settings(AccountKind::Imap, {}, "a@" + std::string(319, 'b')),
       support::kSharedInvalidSettings},
      {"blank name", named(settings(AccountKind::Imap, {}), "   ", "#185b94"),
       support::kSharedInvalidSettings},
      {"upper-case colour", named(settings(AccountKind::Imap, {}), "Work", "#ABCDEF"), ""},
      {"five digit colour", named(settings(AccountKind::Imap, {}), "Work", "#ABCDE"),
       support::kSharedInvalidSettings},
      {"colour without hash", named(settings(AccountKind::Imap, {}), "Work", "1234567"),
       support::kSharedInvalidSettings},
      {"zero days", zero_days, support::kSharedInvalidSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = support::check_portable_account_settings(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Stops before `error()` is read from a result that holds a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }

  // On success the check returns settings rather than a bare yes, so what it keeps matters. The
  // URL here is already a TLS one and does not need the allowance, yet the allowance must survive.
  auto kept = support::check_portable_account_settings(
      settings(AccountKind::Pop3, {{"allow_unencrypted", "true"}, {"pop3_url", "pop3s://m.example.org"}}));
  ASSERT_TRUE(kept.has_value());
  // The lookup returns a pointer, so null is ruled out before the next line reads through it.
  ASSERT_NE(kept->endpoint("allow_unencrypted"), nullptr);
  EXPECT_EQ(*kept->endpoint("allow_unencrypted"), "true");
  EXPECT_NE(kept->endpoint("pop3_url"), nullptr);
}

TEST(AccountSettingsCheck, EndpointUrlParts) {
  auto url = support::parse_endpoint_url("IMAP+STARTTLS://Mail.Example.org:1143/");
  ASSERT_TRUE(url.has_value());
  // The scheme is lower-cased, so callers can compare it with lower-case names, but the host of a
  // scheme that is not a web one keeps its capitals. Code that compares hosts must allow for this.
  EXPECT_EQ(url->scheme, "imap+starttls");
  EXPECT_EQ(url->host, "Mail.Example.org");
  EXPECT_EQ(url->port, 1143);
  EXPECT_FALSE(url->has_user_info || url->has_query || url->has_fragment);

  // An "@" counts as the end of a user name only before the path begins. Searching the whole text
  // for it would refuse this valid address.
  auto with_at_in_path = support::parse_endpoint_url("https://h.example.org/a@b");
  ASSERT_TRUE(with_at_in_path.has_value());
  EXPECT_FALSE(with_at_in_path->has_user_info);

  for (std::string_view bad :
       {"", "://x", "1https://x", "https://", "https://h:99999/", "https://h:8a/", "https://[zz]/",
        "https://h x/", "https://h\x7F/", "https:///", "https://1.2.3.999/", "https://foo.123/",
        "https://[1:2]/", "imaps://@", "http://", "imaps://mail.example.com\\x"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(support::parse_endpoint_url(bad), std::nullopt);
  }

  // Absolute URLs as a web browser reads them: outer blanks and inner tabs and line breaks dropped,
  // a web scheme's authority found behind any slashes, an empty user name and password no credential.
  struct Read {
    // `host` is the text after reading, which may differ from what stands in `text`.
    std::string_view text;
    std::string_view host;
    bool user_info;
  };
  // Web schemes are forgiving: "https:h.example.org" has a host without its slashes, while
  // "imaps:h.example.org" is read with an empty one. For https "%61" is decoded to "a"; for imaps
  // "%41" stays as written and the byte 0x01 is turned into "%01". A blank is allowed in the path
  // but not in the host. A user name or a password alone counts as user information, but "@" and
  // ":@" with nothing in them do not.
  const Read reads[] = {
      {" https://h.example.org/ ", "h.example.org", false},
      {"https://h.exa\tmple.org/\n", "h.example.org", false},
      {"https://h.example.org/a b", "h.example.org", false},
      {"https:h.example.org/ews", "h.example.org", false},
      {"HTTPS:\\\\h.example.org", "h.example.org", false},
      {"https://@h.example.org/", "h.example.org", false},
      {"https://:@h.example.org/", "h.example.org", false},
      {"https://u@h.example.org/", "h.example.org", true},
      {"https://:p@h.example.org/", "h.example.org", true},
      {"imaps:h.example.org", "", false},
      {"https://ex%61mple.com/", "example.com", false},
      {"imaps://ex%41mple.com", "ex%41mple.com", false},
      {"imaps://h\x01st.example.org", "h%01st.example.org", false},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(std::string(r.text));
    auto read = support::parse_endpoint_url(r.text);
    // Guards the reads through `read` below, which need a value.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->host, r.host);
    EXPECT_EQ(read->has_user_info, r.user_info);
  }
}

// The URL and host-key rules the core's own checks of entered and confirmed settings call.
TEST(AccountSettingsCheck, OneServerUrlAndHostKeyRuleForEveryCaller) {
  // The allowance is passed as a plain flag, so the URL rule is tested apart from the rule on how
  // `allow_unencrypted` must be written.
  struct Case {
    std::string_view key;
    std::string_view value;
    AccountKind kind;
    bool plain_allowed;
    std::string_view error;  // empty: accepted
  };
  const std::string_view kNotUrl = support::kInvalidServerUrl;
  const std::string_view kUnsafe = support::kServerUrlNotSafe;
  // Plain IMAP passes for an Imap account under `imap_url` and fails for Pop3, while plain SMTP
  // passes for both kinds. The flag never covers http, as the `caldav_url` row shows. "imaps:" has
  // a scheme but no host and is unsafe; "m.example.org" has no scheme and is no URL.
  const Case cases[] = {
      {"imap_url", "imaps://m.example.org", AccountKind::Imap, false, ""},
      {"ews_url", "https://m.example.org/EWS", AccountKind::ExchangeEws, false, ""},
      {"smtp_url", "smtp+starttls://m.example.org:587", AccountKind::Pop3, false, ""},
      {"imap_url", "imap://m.example.org", AccountKind::Imap, false, kUnsafe},
      {"imap_url", "imap://m.example.org", AccountKind::Imap, true, ""},
      {"imap_url", "imap://m.example.org", AccountKind::Pop3, true, kUnsafe},  // plain only on its own kind
      {"pop3_url", "pop3://m.example.org", AccountKind::Pop3, true, ""},
      {"smtp_url", "smtp://m.example.org", AccountKind::Imap, true, ""},
      {"smtp_url", "smtp://m.example.org", AccountKind::Pop3, true, ""},
      {"imap_url", "smtp://m.example.org", AccountKind::Imap, true, kUnsafe},  // plain only under its own key
      {"caldav_url", "http://m.example.org", AccountKind::Imap, true, kUnsafe},
      {"imap_url", "imaps://me@m.example.org", AccountKind::Imap, false, kUnsafe},
      {"imap_url", "imaps://m.example.org/?token=1", AccountKind::Imap, false, kUnsafe},
      {"imap_url", "imaps://m.example.org/#x", AccountKind::Imap, false, kUnsafe},
      {"imap_url", "imaps:", AccountKind::Imap, false, kUnsafe},  // no host
      {"imap_url", "m.example.org", AccountKind::Imap, false, kNotUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.value));
    auto checked = support::check_server_url(c.key, c.value, c.kind, c.plain_allowed);
    // Both sides of the choice must be views. The empty one stands for accepted, as in the rows.
    EXPECT_EQ(checked ? std::string_view() : checked.error(), c.error);
  }

  // Each reading protocol's host key fits its own kind alone, while `smtp_host` fits both, since
  // either kind of account sends through SMTP.
  EXPECT_TRUE(support::host_key_fits("imap_host", AccountKind::Imap));
  EXPECT_FALSE(support::host_key_fits("imap_host", AccountKind::Pop3));
  EXPECT_TRUE(support::host_key_fits("pop3_host", AccountKind::Pop3));
  EXPECT_FALSE(support::host_key_fits("pop3_host", AccountKind::Imap));
  for (auto kind : {AccountKind::Imap, AccountKind::Pop3})
    EXPECT_TRUE(support::host_key_fits("smtp_host", kind));
  // Kinds without these mail servers take none of the three keys, and the key is printed because
  // the loop sets no trace of its own.
  for (auto key : {"imap_host", "pop3_host", "smtp_host"}) {
    EXPECT_FALSE(support::host_key_fits(key, AccountKind::ExchangeEws)) << key;
    EXPECT_FALSE(support::host_key_fits(key, AccountKind::Local)) << key;
  }
}

TEST(CredentialsCheck, PasswordNeedsBothPartsAndAPrintableUserName) {
  // Having no credentials is accepted, and so is a bearer token. The rule about two parts concerns
  // passwords only.
  EXPECT_TRUE(support::check_new_account_credentials(support::Credentials::none()));
  EXPECT_TRUE(support::check_new_account_credentials(support::Credentials::password("me", "pw")));
  EXPECT_TRUE(support::check_new_account_credentials(support::Credentials::bearer("token")));
  // "\xC2\x9F" is U+009F, a control character outside ASCII, and "\xE3\x80\x80" is U+3000, a wide
  // blank, so the check must decode UTF-8 rather than look at single bytes. The last literal is
  // split because "e" is a hex digit and would otherwise be taken into the "\xFF" escape.
  for (const auto& bad :
       {support::Credentials::password("", "pw"), support::Credentials::password("me", ""),
        support::Credentials::password("m\te", "pw"), support::Credentials::password("me\xC2\x9F", "pw"),
        // A user name of white space alone, ASCII or not, and one that is not UTF-8.
        support::Credentials::password("   ", "pw"), support::Credentials::password("\xE3\x80\x80", "pw"),
        support::Credentials::password("m\xFF"
                                       "e",
                                       "pw")}) {
    auto result = support::check_new_account_credentials(bad);
    ASSERT_FALSE(result.has_value());
    // One text for every fault, so the message does not tell which part was wrong.
    EXPECT_EQ(result.error(), "Enter a username and password");
  }
  const auto creds = support::Credentials::password("me", "secret");
  // The accessors return null when the credentials are of another form, so the pointer is tested
  // before the password is read through it.
  ASSERT_NE(creds.if_password(), nullptr);
  EXPECT_EQ(creds.if_password()->password, "secret");
  EXPECT_EQ(creds.if_bearer(), nullptr);
  EXPECT_TRUE(support::Credentials{}.is_none());
}

// --- registry descriptions -------------------------------------------------------------------

const types::RecordDesc& record_of(const types::TypeRegistry& registry, std::string_view path) {
  // Looks a type up by its full path. The returned reference points into the registered
  // description, so the registry must outlive it. `std::get` throws if the type was registered
  // with another shape, which fails the test.
  const auto* entry = registry.find(path);
  EXPECT_NE(entry, nullptr) << path;
  return std::get<types::RecordDesc>(entry->description->kind);
}

// The counterpart of `record_of` for enumerations, with the same condition on the registry's
// lifetime.
const types::EnumDesc& enum_of(const types::TypeRegistry& registry, std::string_view path) {
  const auto* entry = registry.find(path);
  EXPECT_NE(entry, nullptr) << path;
  return std::get<types::EnumDesc>(entry->description->kind);
}

TEST(AccountDescriptions, AccountAndItsPartsRegisterWithTheirShapes) {
  types::TypeRegistry registry;
  // Describing the account also registers the types it refers to. The lookups below for the
  // window, the status, the capabilities and the kind depend on that, as none of them is described
  // directly.
  types::describe_use<Account>(registry);
  types::describe_use<model::AccountStatistics>(registry);

  const auto& account = record_of(registry, "quillpost_contracts::model::Account");
  std::vector<std::string> names;
  for (const auto& f : account.fields.fields) {
    names.push_back(f.name);
    EXPECT_TRUE(f.markers.empty()) << f.name;
  }
  // Compares names and order together. The indexes used next (5 is `order`, 7 is `capabilities`,
  // 10 is `oauth`) are positions in this list, so inserting a field means changing them too.
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "kind", "display_name", "email", "colour", "order", "sync_window",
                                      "capabilities", "identities", "credential_ref", "oauth", "status"}));
  EXPECT_EQ(std::get<types::Primitive>(account.fields.fields[5].type->kind), types::Primitive::i32);
  // A field of a registered type holds a reference by path, not a copy of the description, so the
  // details have to be looked up separately.
  EXPECT_EQ(std::get<types::ReferenceDesc>(account.fields.fields[7].type->kind).path,
            "quillpost_contracts::provider::CapabilitySet");
  EXPECT_TRUE(std::holds_alternative<types::OptionalDesc>(account.fields.fields[10].type->kind));

  const auto& window = enum_of(registry, "quillpost_contracts::model::SyncWindow");
  ASSERT_EQ(window.variants.size(), 2u);
  EXPECT_EQ(window.variants[0].name, "Days");
  EXPECT_EQ(window.variants[0].fields.kind, types::FieldsKind::unnamed);
  // The unsigned 16-bit payload is where the upper bound of 65535 days in the store test comes
  // from.
  EXPECT_EQ(std::get<types::Primitive>(window.variants[0].fields.fields[0].type->kind),
            types::Primitive::u16);
  EXPECT_EQ(window.variants[1].fields.kind, types::FieldsKind::unit);

  const auto& status = enum_of(registry, "quillpost_contracts::model::AccountStatus");
  // The count is asserted before indexing. Three of the stored statuses carry nothing; the last
  // variant has an unnamed payload, the error's message.
  ASSERT_EQ(status.variants.size(), 4u);
  EXPECT_EQ(status.variants[2].name, "AuthRequired");
  EXPECT_EQ(status.variants[2].fields.kind, types::FieldsKind::unit);
  EXPECT_EQ(status.variants[3].fields.kind, types::FieldsKind::unnamed);

  const auto& caps = record_of(registry, "quillpost_contracts::provider::CapabilitySet");
  // 24 fields give the indexes 0 to 23, and the check on 23 below pins the last one. A new
  // capability changes the count and may shift the indexes.
  ASSERT_EQ(caps.fields.fields.size(), 24u);
  EXPECT_EQ(caps.fields.fields[6].name, "keyword_limit");
  // The optional wrapper is its own layer in the description, so the number type is reached
  // through `inner`. The keyword limit is 32 bits wide and the message size after it 64.
  EXPECT_EQ(
      std::get<types::Primitive>(std::get<types::OptionalDesc>(caps.fields.fields[6].type->kind).inner->kind),
      types::Primitive::u32);
  EXPECT_EQ(
      std::get<types::Primitive>(std::get<types::OptionalDesc>(caps.fields.fields[7].type->kind).inner->kind),
      types::Primitive::u64);
  EXPECT_EQ(caps.fields.fields[23].name, "oauth");

  // The leading blank is part of the stored text and has to match. A type without documentation
  // has an empty text, as the next check shows.
  EXPECT_EQ(registry.find("quillpost_contracts::model::AccountStatistics")->doc,
            " Local message content totals, not server quota or physical disk allocation.");
  EXPECT_EQ(registry.find("quillpost_contracts::model::Account")->doc, "");
  // Eight counts the compiled kinds. A kind registered in this test binary would appear here as
  // well and make it nine.
  EXPECT_EQ(enum_of(registry, "quillpost_contracts::model::AccountKind").variants.size(), 8u);
}

TEST(AccountDescriptions, SettingsAndCredentials) {
  types::TypeRegistry registry;
  types::describe_use<support::AccountSettings>(registry);
  types::describe_use<support::Credentials>(registry);

  const auto& settings_desc = record_of(registry, "quillpost_contracts::support::AccountSettings");
  ASSERT_EQ(settings_desc.fields.fields.size(), 6u);
  // The last of the six fields is the endpoint map, described as a reference to "std::map".
  EXPECT_EQ(std::get<types::ReferenceDesc>(settings_desc.fields.fields[5].type->kind).path, "std::map");

  // Credentials have a description although they can never be written: it gives the shape of the
  // type and holds no values.
  const auto* entry = registry.find("quillpost_contracts::support::Credentials");
  ASSERT_NE(entry, nullptr);
  // The adjacent literals join into one string, so the line breaks here are not part of the
  // expected text.
  EXPECT_EQ(entry->doc,
            " Credentials are never made printable for debugging nor serialisable, so that they cannot be "
            "logged or "
            "stored by accident.");
  const auto& creds = std::get<types::EnumDesc>(entry->description->kind);
  // The order is none, password, bearer token. The payload fields are checked by name, so renaming
  // `username`, `password` or `access_token` fails here.
  ASSERT_EQ(creds.variants.size(), 3u);
  EXPECT_EQ(creds.variants[0].fields.kind, types::FieldsKind::unit);
  EXPECT_EQ(creds.variants[1].name, "Password");
  ASSERT_EQ(creds.variants[1].fields.fields.size(), 2u);
  EXPECT_EQ(creds.variants[1].fields.fields[0].name, "username");
  EXPECT_EQ(creds.variants[1].fields.fields[1].name, "password");
  EXPECT_EQ(creds.variants[2].fields.fields[0].name, "access_token");
}

}  // namespace
}  // namespace quillpost_contracts
