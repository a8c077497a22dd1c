// Settings validation, the password record, the keychain's retry, setup attempts and account patches.

#include <gtest/gtest.h>

#include <chrono>

#include "core_fixture.hpp"
#include "json_value_builders.hpp"
#include "quillpost_core/object/account_setup/password_record.hpp"
#include "quillpost_core/object/account_setup/settings_validation.hpp"
#include "quillpost_core/object/account_setup/setup_attempts.hpp"
#include "quillpost_core/object/account_update.hpp"
#include "quillpost_core/object/os_keychain.hpp"

namespace {

using namespace quillpost_core;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JsonValue;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_core::testing::number;
using quillpost_core::testing::object;
using quillpost_core::testing::text;

// Name and colour are fixed, so a case varies only the kind, the endpoints and the address. The
// default address passes the address rule, which lets a case that leaves it out reach the endpoint
// rules.
AccountSettings settings(AccountKind kind, std::map<std::string, std::string> endpoints,
                         std::string email = "me@example.test") {
  AccountSettings s;
  s.kind = kind;
  s.email = std::move(email);
  s.display_name = "Me";
  s.colour = "#123456";
  s.endpoints = std::move(endpoints);
  return s;
}

// Success becomes the empty string, so one expected column can hold both accepted and refused
// settings.
std::string message_of(const std::expected<void, CoreError>& r) { return r ? "" : r.error().message; }

TEST(SettingsValidation, FirstBrokenRuleDecides) {
  const std::string tls = "Server URLs must use TLS and contain no credentials or query secrets";
  struct Case {
    AccountSettings settings;
    std::string expected;
  };
  // An address needs little more than its at sign: "@" alone passes, even with no endpoints. The
  // allowance must be spelled exactly "true" and is refused for Exchange even beside an https URL.
  // On a POP3 account it does not excuse a plain imap URL. A bare "?" or "#" already counts as a
  // query or fragment, while the case of the scheme does not matter. In the last row both values
  // are bad and the allowance is reported, not the URL.
  const Case cases[] = {
      {settings(AccountKind::Local, {}), "Local Folders already exists"},
      {settings(AccountKind::Imap, {}, "no-at-sign"), "Enter a valid email address"},
      {settings(AccountKind::Imap, {}, "@"), ""},
      {settings(AccountKind::Imap, {{"imap_url", "imap://h:143"}}), tls},
      {settings(AccountKind::Imap, {{"imap_url", "imap://h:143"}, {"allow_unencrypted", "true"}}), ""},
      {settings(AccountKind::Imap, {{"imap_url", "imaps://h"}, {"allow_unencrypted", "True"}}),
       "Invalid unencrypted connection allowance"},
      {settings(AccountKind::ExchangeEws, {{"ews_url", "https://h/ews"}, {"allow_unencrypted", "true"}}),
       "Invalid unencrypted connection allowance"},
      {settings(AccountKind::Pop3, {{"imap_url", "imap://h"}, {"allow_unencrypted", "true"}}), tls},
      {settings(AccountKind::Imap, {{"imap_url", "imaps://user@h"}}), tls},
      {settings(AccountKind::Imap, {{"imap_url", "imaps://h/?"}}), tls},
      {settings(AccountKind::Imap, {{"imap_url", "imaps://h/#"}}), tls},
      {settings(AccountKind::Imap, {{"imap_url", "IMAPS://h:993"}}), ""},
      {settings(AccountKind::Imap, {{"imap_url", "not a url"}}), "Invalid server URL"},
      {settings(AccountKind::Imap, {{"allow_unencrypted", "false"}, {"imap_url", "not a url"}}),
       "Invalid unencrypted connection allowance"},
  };
  for (const auto& c : cases) {
    // The empty check guards begin(), which must not be dereferenced on an empty map. Keys are
    // sorted, so where an allowance is present the failure text shows its value instead of the
    // URL.
    EXPECT_EQ(message_of(account_setup::validate_account_settings(c.settings)), c.expected)
        << c.settings.email << " "
        << (c.settings.endpoints.empty() ? "" : c.settings.endpoints.begin()->second);
  }
  // A host key of another protocol is refused, whereas an IMAP account may name an SMTP host
  // beside its own, with no URL for either.
  EXPECT_EQ(message_of(account_setup::check_server_hosts(settings(AccountKind::Imap, {{"pop3_host", "h"}}))),
            "Server hostname does not match the account type");
  EXPECT_EQ(message_of(account_setup::check_server_hosts(
                settings(AccountKind::Imap, {{"imap_host", "h"}, {"smtp_host", "s"}}))),
            "");
}

// check_server_hosts looks at the host keys before the rules shared with
// validate_account_settings, so a row that breaks both must report the mismatch.
TEST(SettingsValidation, HostFormSettingsFirstCheckTheHostKeysFit) {
  const std::string mismatch = "Server hostname does not match the account type";
  struct Case {
    const char* what;
    AccountSettings settings;
    std::string expected;
  };
  const Case cases[] = {
      {"misfit before the local kind", settings(AccountKind::Local, {{"smtp_host", "s"}}), mismatch},
      {"misfit before the address", settings(AccountKind::CalDav, {{"imap_host", "h"}}, "nope"), mismatch},
      {"fitting host, then the address", settings(AccountKind::Pop3, {{"pop3_host", "h"}}, "nope"),
       "Enter a valid email address"},
      {"the host stands for its server's URL",
       settings(AccountKind::Imap, {{"imap_host", "h"}, {"imap_url", "imap://h:143"}}), ""},
      {"the host name is the connection's to judge", settings(AccountKind::Imap, {{"imap_host", "h/inbox"}}),
       ""},
      {"other servers' URLs are still judged",
       settings(AccountKind::Imap, {{"imap_host", "h"}, {"smtp_url", "smtp://s:25"}}),
       "Server URLs must use TLS and contain no credentials or query secrets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(account_setup::check_server_hosts(c.settings)), c.expected) << c.what;
  }
  // The same host-only settings pass check_server_hosts, so the two checks are not
  // interchangeable.
  EXPECT_EQ(
      message_of(account_setup::validate_account_settings(settings(AccountKind::Imap, {{"imap_host", "h"}}))),
      "Invalid server URL")
      << "settings to be stored name their servers by URL";
}

TEST(SettingsValidation, UnencryptedAllowanceComesOnlyFromTheUser) {
  auto entered = settings(AccountKind::Imap, {{"imap_url", "imaps://h"}});
  auto answered = settings(AccountKind::Imap, {{"imap_url", "imap://h:143"}, {"allow_unencrypted", "true"}});
  // The allowance is taken from the second argument. The entered settings have none, so the "true"
  // in the answer is dropped and the lookup gives a null pointer.
  auto kept = account_setup::keep_user_allowance(answered, entered);
  EXPECT_EQ(kept.endpoint("allow_unencrypted"), nullptr);
  // The refusal also shows that the plain imap URL of the answer was kept; the entered imaps URL
  // would have passed.
  EXPECT_FALSE(account_setup::validate_account_settings(kept)) << "a server cannot switch encryption off";
}

TEST(PasswordRecord, EncodesCompactlyAndDecodesEitherForm) {
  auto text = account_setup::encode_password_record(Credentials::password(" me ", "p\"w\n"));
  // The outer test rules out an error and the inner one an absent record. Both must hold before
  // the double dereference below.
  ASSERT_TRUE(text && *text);
  // The exact text is compared, which fixes the key order, the lack of spacing and the escapes.
  // The blanks around the username are kept.
  EXPECT_EQ(**text, R"({"version":1,"username":" me ","password":"p\"w\n"})");
  EXPECT_EQ(account_setup::decode_password_record(**text), Credentials::password(" me ", "p\"w\n"));
  // Reading is looser than writing: keys may come in another order and the unknown "x" is ignored.
  EXPECT_EQ(account_setup::decode_password_record(R"({"password":"b","username":"a","version":1,"x":0})"),
            Credentials::password("a", "b"));
  // The array form is positional: version, username, password.
  EXPECT_EQ(account_setup::decode_password_record(R"([1,"a","b"])"), Credentials::password("a", "b"));
  // A readable record with another version asks for a new sign-in, which is a different error from
  // text that cannot be parsed.
  EXPECT_EQ(account_setup::decode_password_record(R"({"version":2,"username":"a","password":"b"})").error(),
            (CoreError{"Auth", "Sign in required", false}));
  EXPECT_EQ(account_setup::decode_password_record("not json").error(),
            (CoreError{"Protocol", "Stored credentials could not be decoded; sign in again", false}));
}

TEST(PasswordRecord, RefusesWhatCannotBeStored) {
  const CoreError enter{"Protocol", "Enter a username and password", false};
  // A username of blanks alone counts as missing, although blanks around a real name are stored
  // untouched.
  EXPECT_EQ(account_setup::encode_password_record(Credentials::password("   ", "x")).error(), enter);
  EXPECT_EQ(account_setup::encode_password_record(Credentials::password("a\tb", "x")).error(), enter);
  // The bytes C2 85 are the UTF-8 form of the control character U+0085, so control characters
  // beyond ASCII are refused too. The literal is split because a hex escape takes in every hex
  // digit that follows, and "b" is one.
  EXPECT_EQ(account_setup::encode_password_record(Credentials::password("a\xc2\x85"
                                                                        "b",
                                                                        "x"))
                .error(),
            enter);
  EXPECT_EQ(account_setup::encode_password_record(Credentials::password("a", "")).error(), enter);
  // The username rules do not apply to the password: only an empty one is refused, and a tab and
  // newline pass.
  EXPECT_TRUE(account_setup::encode_password_record(Credentials::password("a", "\t\n")));
  EXPECT_EQ(account_setup::encode_password_record(Credentials::bearer("t")).error(),
            (CoreError{"Unsupported", "Not supported: OAuth account setup", false}));
  // Having no credentials is a success without a record when encoding, but check_credentials
  // treats it as an error.
  EXPECT_EQ(account_setup::encode_password_record(Credentials::none()).value(), std::optional<std::string>{});
  EXPECT_EQ(account_setup::check_credentials(Credentials::none()).error(), enter);
}

TEST(OsKeychainSetUp, AKeychainThatCouldNotBeReachedAtFirstUseIsNotAskedAgain) {
  int attempts = 0;
  bool ready = false;
  // The callback captures by reference, so it counts its calls and would see a later change of the
  // flag.
  OsKeychain keychain([&] {
    ++attempts;
    return ready;
  });
  EXPECT_EQ(keychain.read_secret("e").error(),
            (CoreError{"Protocol", "Could not read credentials from the OS keychain", false}));
  // From here a second set-up would succeed, so the two failures below can only come from the
  // remembered first result. Each operation still reports its own message.
  ready = true;
  EXPECT_EQ(keychain.store_secret("e", "s").error(),
            (CoreError{"Protocol", "Could not store credentials in the OS keychain", false}));
  EXPECT_EQ(keychain.remove_secret("e").error(),
            (CoreError{"Protocol", "Could not remove credentials from the OS keychain", false}));
  EXPECT_EQ(attempts, 1) << "the failed set-up is kept";
}

TEST(SetupAttempts, LifecycleOfAnAttempt) {
  // The registry reads this variable through its clock callback, so adding to it moves time
  // without waiting.
  auto now = std::chrono::steady_clock::time_point{};
  account_setup::SetupAttemptRegistry registry([&] { return now; });
  EXPECT_EQ(registry.begin("short").error().message, "Invalid account setup attempt");
  EXPECT_EQ(registry.begin("dotted.attempt").error().message, "Invalid account setup attempt");
  {
    // The guard stands for the running attempt, and leaving the block ends the run. The id stays
    // taken both during the run and after it.
    auto guard = registry.begin("attempt-1");
    ASSERT_TRUE(guard);
    EXPECT_EQ(registry.begin("attempt-1").error().message, "Account setup attempt already used");
    EXPECT_TRUE(registry.commit(*guard));
    EXPECT_EQ(registry.cancel("attempt-1"), false) << "a committed attempt is not cancelled";
  }
  EXPECT_EQ(registry.begin("attempt-1").error().message, "Account setup attempt already used");
  // Exactly 300 seconds is enough for the id to become free again.
  now += std::chrono::seconds(300);
  EXPECT_TRUE(registry.begin("attempt-1")) << "a finished attempt is forgotten after 300 s";

  // Cancelling an id that has not begun is accepted and remembered, so the begin that arrives
  // later is refused.
  EXPECT_EQ(registry.cancel("attempt-2"), true);
  EXPECT_EQ(registry.begin("attempt-2").error(), account_setup::setup_cancelled_error());
  auto running = registry.begin("attempt-3");
  ASSERT_TRUE(running);
  EXPECT_EQ(registry.cancel("attempt-3"), true);
  // A cancel during the run shows up at commit, which must therefore be checked before the attempt
  // counts as done.
  EXPECT_EQ(registry.commit(*running).error(), account_setup::setup_cancelled_error());
}

TEST(SetupAttempts, ACancelledAttemptIsKept300SecondsFromItsCancel) {
  auto now = std::chrono::steady_clock::time_point{};
  account_setup::SetupAttemptRegistry registry([&] { return now; });
  {
    auto guard = registry.begin("attempt-4");
    ASSERT_TRUE(guard);
    EXPECT_EQ(registry.cancel("attempt-4"), true);
    // The cancel happens at 0 s and the guard ends the run at 200 s.
    now += std::chrono::seconds(200);
  }
  // At 299 s the entry still holds; one second later it is gone. Had the end of the run restarted
  // the period, the id would stay blocked until 500 s.
  now += std::chrono::seconds(99);
  auto again = registry.begin("attempt-4");
  ASSERT_FALSE(again) << "the run ended cancelled";
  EXPECT_EQ(again.error(), account_setup::setup_cancelled_error());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(registry.begin("attempt-4")) << "the end of the run does not stamp the cancelled entry again";
}

TEST(AccountPatchReading, RefusalsBeforeAnyEffect) {
  // 70000 is above 65535, the largest unsigned 16-bit value, and is refused as invalid, not
  // shortened to fit.
  const JsonValue days70000 = object({{"Days", number(70000)}});
  const JsonValue credentials =
      object({{"Password", object({{"username", text("a")}, {"password", text("b")}})}});
  struct Case {
    JsonValue patch;
    std::string expected;
  };
  // A field set to null counts as not given, so a patch of nulls is refused like an empty one.
  // Unknown keys, an order given as text and a negative order are invalid. The last two rows
  // combine parts that belong in separate patches.
  const Case cases[] = {
      {text("x"), "Provide account settings to update"},
      {object({}), "Provide non-null account settings to update"},
      {object({{"display_name", JsonValue{}}}), "Provide non-null account settings to update"},
      {object({{"name", text("x")}}), "Provide valid account settings or credentials"},
      {object({{"sync_window", days70000}}), "Provide valid account settings or credentials"},
      {object({{"order", text("1")}}), "Provide valid account settings or credentials"},
      {object({{"order", JsonValue{quillpost_contracts::model::JsonNumber(std::int64_t{-1})}}}),
       "Provide valid account settings or credentials"},
      {object({{"credentials", credentials}, {"order", number(1)}}),
       "Save account settings separately from sign-in credentials"},
      {object({{"order", number(1)}, {"colour", text("#abcdef")}}),
       "Save account order separately from account settings"},
  };
  for (const auto& c : cases) {
    auto read = read_account_patch(c.patch);
    EXPECT_EQ(read ? "" : read.error().message, c.expected);
  }
  // The same credentials are accepted alone, so the refusal in the table comes from combining them
  // with an order.
  auto ok = read_account_patch(object({{"credentials", credentials}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->credentials, Credentials::password("a", "b"));
}

}  // namespace
