/*
 * Pins the provider error type and three header parsers that support it: the retry delay, the
 * mail-style date and the rate limit policy. The tests are mostly tables of input and expected
 * answer, run by a loop that labels each row with a trace so that a failure names its input. The
 * delay function builds on the same date forms that the date parser test covers, and it takes the
 * current time and the fallback as arguments, so the results do not depend on the clock. No state
 * is shared between tests beyond two constants.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_contracts::provider {
namespace {

// One error with the code, text and retry answer expected of it. The code is a view, which is fine
// for the string literals used here.
struct TextCase {
  ProviderError error;
  std::string_view code;
  std::string text;
  bool retryable;
};

TEST(ProviderError, CodesDisplayTextsAndRetryability) {
  // Only the Network and Throttled rows are retryable. Both Throttled rows expect the same text,
  // so the delay and the server details must stay out of it. The larger size limit is the highest
  // unsigned 64-bit value, which would print as a negative number if it passed through a signed
  // type.
  const std::vector<TextCase> cases = {
      {ProviderError::auth(AuthError::SignInRequired), "Auth", "Sign in required", false},
      {ProviderError::auth(AuthError::AccessTokenExpired), "Auth", "Access token expired", false},
      {ProviderError::auth(AuthError::PermissionDenied), "Auth", "Permission denied", false},
      {ProviderError::network("connection reset"), "Network", "Network unavailable: connection reset", true},
      {ProviderError::tls("certificate has expired"), "Tls",
       "TLS certificate validation failed: certificate has expired", false},
      {ProviderError::unencrypted_connection("SMTP"), "UnencryptedConnection",
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection.",
       false},
      {ProviderError::unencrypted_connection("incoming mail"), "UnencryptedConnection",
       "Could not connect securely to incoming mail. Check the hostname or explicitly allow an unencrypted "
       "connection.",
       false},
      {ProviderError::throttled({Duration{0, 0}, std::nullopt}), "Throttled",
       "Provider temporarily throttled requests", true},
      {ProviderError::throttled({Duration{120, 5}, ServerThrottle{"mail.example.org", 429, true, true}}),
       "Throttled", "Provider temporarily throttled requests", true},
      {ProviderError::not_found(), "NotFound", "Item not found", false},
      {ProviderError::conflict(), "Conflict", "Item changed or conflicts with existing data", false},
      {ProviderError::sender_forbidden(), "SenderForbidden", "You are not allowed to send as this address",
       false},
      {ProviderError::too_large(104857600), "TooLarge", "Message exceeds the limit of 104857600 bytes",
       false},
      {ProviderError::too_large(18446744073709551615ULL), "TooLarge",
       "Message exceeds the limit of 18446744073709551615 bytes", false},
      {ProviderError::unsupported("Recent Inbox preview"), "Unsupported",
       "Not supported: Recent Inbox preview", false},
      {ProviderError::protocol("bad JSON"), "Protocol", "Invalid data or provider response: bad JSON", false},
      // Payload texts go in as they are: no quoting, no trimming.
      {ProviderError::protocol("  \"quoted\"\n"), "Protocol",
       "Invalid data or provider response:   \"quoted\"\n", false},
      {ProviderError::network(""), "Network", "Network unavailable: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display_text(), c.text);
    EXPECT_EQ(c.error.retryable(), c.retryable);
  }
}

TEST(ProviderError, VariantOrderAndPayloadAccess) {
  // The numeric positions of the kinds are part of what is tested: inserting or reordering a kind
  // between Auth at 0 and Protocol at 10 makes these checks fail.
  EXPECT_EQ(static_cast<int>(ProviderError::auth(AuthError::SignInRequired).kind()), 0);
  EXPECT_EQ(static_cast<int>(ProviderError::protocol("x").kind()), 10);
  EXPECT_EQ(static_cast<int>(ProviderError::unsupported("x").kind()), 9);
  EXPECT_EQ(code_of(ProviderErrorKind::UnencryptedConnection), "UnencryptedConnection");
  EXPECT_EQ(static_cast<int>(AuthError::PermissionDenied), 2);
  EXPECT_EQ(display_text(AuthError::AccessTokenExpired), "Access token expired");

  auto denied = ProviderError::auth(AuthError::PermissionDenied);
  EXPECT_EQ(denied.auth_error(), AuthError::PermissionDenied);
  // Asking for the payload of another kind is allowed and gives a null pointer here, or an empty
  // optional in the case of auth_error() below.
  EXPECT_EQ(denied.throttle(), nullptr);
  EXPECT_TRUE(denied.is(ProviderErrorKind::Auth));

  auto throttled =
      ProviderError::throttled({Duration{3, 0}, ServerThrottle{std::nullopt, 503, false, false}});
  // Has to be an ASSERT, because the following lines dereference the pointer.
  ASSERT_NE(throttled.throttle(), nullptr);
  EXPECT_EQ(throttled.throttle()->retry_after, (Duration{3, 0}));
  EXPECT_EQ(throttled.throttle()->server->status, 503);
  EXPECT_FALSE(throttled.auth_error().has_value());

  // Copies compare equal; different payloads do not.
  auto copy = throttled;
  EXPECT_EQ(copy, throttled);
  EXPECT_NE(ProviderError::network("a"), ProviderError::network("b"));
  // Equal payload text is not enough: the kind takes part in the comparison as well.
  EXPECT_NE(ProviderError::network("a"), ProviderError::protocol("a"));
}

// 2024-03-01T12:00:00Z, a Friday.
constexpr DateTime kNow{1709294400, 0};
// Equals the 60 s that the 12:01:00 GMT row really computes, so in that row only the server_delay
// flag distinguishes a parsed date from the fallback.
constexpr Duration kDefault{60, 0};

// A header value with the time it is read at and the expected result. An empty optional means the
// header is absent, and server_delay is false when the fallback was used.
struct DelayCase {
  std::optional<std::string_view> header;
  DateTime now;
  Duration delay;
  bool server_delay;
};

TEST(RetryAfterDelay, NumbersDatesAndFallbacks) {
  // A value is trimmed and read as a whole number or a date; if it is neither, the fallback
  // applies. Results from the server stay between 1 s and 4294967295 s, so "0" becomes 1 and
  // "4294967296" is cut. Zones are applied before subtracting: 07:05:00 -0500 is 12:05:00 GMT, 300
  // s after kNow.
  const std::vector<DelayCase> cases = {
      {std::nullopt, kNow, kDefault, false},
      {"", kNow, kDefault, false},
      {" \t ", kNow, kDefault, false},
      {"soon", kNow, kDefault, false},
      {"-5", kNow, kDefault, false},
      // One leading "+" is allowed, no more, and not alone.
      {"+5", kNow, {5, 0}, true},
      {" +120 ", kNow, {120, 0}, true},
      {"++5", kNow, kDefault, false},
      {"+", kNow, kDefault, false},
      {"+ 5", kNow, kDefault, false},
      {"1.5", kNow, kDefault, false},
      {"0", kNow, {1, 0}, true},
      {"1", kNow, {1, 0}, true},
      {"  120  ", kNow, {120, 0}, true},
      {"\t120\r\n", kNow, {120, 0}, true},
      // No-break space, ideographic space and line separator are white space too.
      {"\xC2\xA0"
       "120\xE3\x80\x80\xE2\x80\xA8",
       kNow,
       {120, 0},
       true},
      // Zero-width space is not White_Space: the value is neither number nor date.
      {"\xE2\x80\x8B"
       "120",
       kNow, kDefault, false},
      {"4294967295", kNow, {4294967295, 0}, true},
      {"4294967296", kNow, {4294967295, 0}, true},
      {"99999999999", kNow, {4294967295, 0}, true},
      {"18446744073709551615", kNow, {4294967295, 0}, true},
      // Does not fit 64 bits: it is no date either.
      {"18446744073709551616", kNow, kDefault, false},
      {"007", kNow, {7, 0}, true},
      // Dates: 1.5 s ahead rounds up to 2 s.
      {"Fri, 01 Mar 2024 12:00:02 GMT", DateTime{1709294400, 500'000'000}, {2, 0}, true},
      {"Fri, 01 Mar 2024 12:01:00 GMT", kNow, {60, 0}, true},
      {"Fri, 01 Mar 2024 13:00:00 +0100", kNow, {1, 0}, true},  // equal to now
      {"Fri, 01 Mar 2024 07:05:00 -0500", kNow, {300, 0}, true},
      {"Fri, 01 Mar 2024 07:05:00 EST", kNow, {300, 0}, true},
      {"1 Mar 2024 12:10 GMT", kNow, {600, 0}, true},
      {"Fri, 01 Mar 24 12:00:30 GMT", kNow, {30, 0}, true},
      {"Fri, 01 Mar 2024 12:00:30 GMT (comment)", kNow, {30, 0}, true},
      // In the past, or within a millisecond: one second.
      {"Thu, 29 Feb 2024 12:00:00 GMT", kNow, {1, 0}, true},
      {"Mon, 01 Jan 1990 00:00:00 GMT", kNow, {1, 0}, true},
      {"Fri, 01 Mar 2024 12:00:00 GMT", DateTime{1709294399, 999'000'000}, {1, 0}, true},
      {"Fri, 01 Mar 2024 12:00:01 GMT", DateTime{1709294400, 999'999'999}, {1, 0}, true},
      // 1001 ms ahead gives 2 s; 1000.9 ms truncates to 1000 ms, 1 s.
      {"Fri, 01 Mar 2024 12:00:02 GMT", DateTime{1709294400, 999'000'000}, {2, 0}, true},
      {"Fri, 01 Mar 2024 12:00:02 GMT", DateTime{1709294400, 999'099'100}, {1, 0}, true},
      // Far in the future: cut.
      {"Fri, 31 Dec 9999 23:59:59 GMT", kNow, {4294967295, 0}, true},
      // Not dates: wrong weekday, impossible day, other date forms.
      {"Sat, 01 Mar 2024 12:01:00 GMT", kNow, kDefault, false},
      {"Fri, 30 Feb 2024 12:01:00 GMT", kNow, kDefault, false},
      {"Friday, 01-Mar-24 12:01:00 GMT", kNow, kDefault, false},
      {"Fri Mar  1 12:01:00 2024", kNow, kDefault, false},
      {"2024-03-01T12:01:00Z", kNow, kDefault, false},
      {"Fri, 01 Mar 2024 12:01:00 GMT trailing", kNow, kDefault, false},
      {"Fri, 01 Mar 2024 24:00:00 GMT", kNow, kDefault, false},
  };
  for (const auto& c : cases) {
    // Gives the absent header its own label, so it cannot be confused with the empty string in the
    // trace.
    SCOPED_TRACE(c.header ? std::string(*c.header) : std::string("<absent>"));
    auto got = retry_after_delay(c.header, c.now, kDefault);
    EXPECT_EQ(got.delay, c.delay);
    EXPECT_EQ(got.server_delay, c.server_delay);
  }
}

TEST(RetryAfterDelay, NowFarFromTheDateDoesNotOverflow) {
  // The distance to the date is about 8e12 s. That is 8e15 ms, which fits a signed 64-bit integer,
  // but 8e21 ns, which does not, so the unit used for the subtraction matters. The result has to
  // be cut to the upper limit and must not wrap.
  auto far_past = DateTime{-8'000'000'000'000, 0};
  EXPECT_EQ(retry_after_delay("Fri, 01 Mar 2024 12:00:00 GMT", far_past, kDefault).delay,
            (Duration{4294967295, 0}));
  auto far_future = DateTime{8'000'000'000'000, 0};
  // The opposite direction: a date that lies far in the past gives the minimum of 1 s, not a
  // negative delay.
  EXPECT_EQ(retry_after_delay("Fri, 01 Mar 2024 12:00:00 GMT", far_future, kDefault).delay, (Duration{1, 0}));
}

TEST(Rfc2822Date, ReadsZonesAndObsoleteYears) {
  // The first five lines spell the same instant in different ways. For example, 00:49:37 PST is
  // eight hours behind, which gives 08:49:37 GMT, and letter case does not matter.
  EXPECT_EQ(parse_rfc2822_date("Sun, 06 Nov 1994 08:49:37 GMT"), (DateTime{784111777, 0}));
  EXPECT_EQ(parse_rfc2822_date("sun, 06 nov 1994 08:49:37 gmt"), (DateTime{784111777, 0}));
  EXPECT_EQ(parse_rfc2822_date("6 Nov 1994 09:49:37 +0100"), (DateTime{784111777, 0}));
  EXPECT_EQ(parse_rfc2822_date("06 Nov 94 00:49:37 PST"), (DateTime{784111777, 0}));
  // A three-digit year is counted from 1900, so 094 is 1994.
  EXPECT_EQ(parse_rfc2822_date("06 Nov 094 08:49:37 Z"), (DateTime{784111777, 0}));
  // Two-digit years split between the centuries: 49 is read as 2049, while 94 above is 1994.
  EXPECT_EQ(parse_rfc2822_date("01 Jan 49 00:00:00 +0000"), (DateTime{2493072000, 0}));
  EXPECT_FALSE(parse_rfc2822_date("06 Nov 1994 08:49:37 J"));
  // Rejected inputs differ from a good one in a single point: an unknown zone letter, an offset of
  // 24 hours, no zone, an unclosed comment, and a weekday without its comma.
  EXPECT_FALSE(parse_rfc2822_date("06 Nov 1994 08:49:37 +2400"));
  EXPECT_FALSE(parse_rfc2822_date("06 Nov 1994 08:49:37"));
  EXPECT_FALSE(parse_rfc2822_date("06 Nov 1994 08:49:37 GMT (unclosed"));
  EXPECT_FALSE(parse_rfc2822_date("Sun 06 Nov 1994 08:49:37 GMT"));
}

TEST(RateLimitPolicy, NamesUploadOnlyForTheQuotedUploadPolicies) {
  struct Case {
    std::string_view value;
    bool upload;
  };
  // A value counts when the quoted name at the start of one of its comma-separated items is
  // exactly an upload policy. Case matters, parameters are not searched, and spaces and tabs
  // around an item are skipped. A control or non-ASCII character voids the whole value, even after
  // a matching name.
  const std::vector<Case> cases = {
      {"\"blob-upload-files\";q=10;w=60", true},
      {"\"default\";q=100, \"blob-upload-bytes\";q=1000000", true},
      {" \t\"blob-upload-files\" \t", true},
      {"blob-upload-files;q=10", false},                           // not quoted
      {"\"blob-upload-files-x\";q=10", false},                     // a different policy
      {"\"default\";q=100;comment=\"blob-upload-files\"", false},  // only the policy name counts
      {"\"Blob-Upload-Files\"", false},
      {"\"blob-upload-files\"\x01", false},  // control character: the value is ignored
      {"\"blob-upload-files\" \xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(rate_limit_policy_names_upload(c.value), c.upload);
  }
  // The quoted name and comma take 20 characters, so this value is 8212 long and is rejected
  // although it names an upload policy.
  std::string long_value = "\"blob-upload-files\"," + std::string(8192, ' ');
  EXPECT_FALSE(rate_limit_policy_names_upload(std::string_view(long_value)));
  // Exactly 8192 characters, the longest length shown to be accepted. The blank item after the
  // comma does no harm.
  std::string just_fits = "\"blob-upload-files\"," + std::string(8192 - 20, ' ');
  EXPECT_TRUE(rate_limit_policy_names_upload(std::string_view(just_fits)));

  // With several header values one match is enough, even when it is not the first; once it is
  // removed, the remaining "default" policy gives false.
  std::vector<std::string> values = {"\"default\";q=1", "\"blob-upload-bytes\";q=5"};
  EXPECT_TRUE(rate_limit_policy_names_upload(std::span<const std::string>(values)));
  values.pop_back();
  EXPECT_FALSE(rate_limit_policy_names_upload(std::span<const std::string>(values)));
}

}  // namespace
}  // namespace quillpost_contracts::provider
