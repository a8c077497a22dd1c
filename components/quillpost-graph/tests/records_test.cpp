// The pure rules of the Graph provider: addresses, throttle delays, rejection texts, continuation links,
// sync tokens and the message reader.

#include <gtest/gtest.h>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_graph/cursors.hpp"
#include "quillpost_graph/message_records.hpp"
#include "quillpost_graph/requests.hpp"

namespace quillpost_graph {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;

// The trailing slash matters when reading the expected values: segments are appended straight
// after "/v1.0/", so {"me"} gives "/v1.0/me" with no doubled slash. The parse result is
// dereferenced unchecked because the literal is a valid absolute URL.
Url root() { return *quillpost_net::url::parse("https://graph.microsoft.com/v1.0/"); }

// Each list entry must stay one path segment whatever it holds, so a slash inside an id becomes
// %2F instead of opening a new level. Escaping works byte by byte: the two UTF-8 bytes C3 A9
// become %C3%A9 and the control byte 01 becomes %01, while ' ( ) = , $ stay as they are. An empty
// last segment is allowed and leaves a trailing slash.
TEST(ResourceUrl, SegmentsAreEscapedAndDotSegmentsRefused) {
  struct Case {
    std::vector<std::string> segments;
    std::optional<std::string> path;  // none: refused
  };
  const Case cases[] = {
      {{"me", "mailFolders"}, "/v1.0/me/mailFolders"},
      {{"me", "messages", "AAMk/x?y#z%"}, "/v1.0/me/messages/AAMk%2Fx%3Fy%23z%25"},
      {{"me", "messages", "a b\"<>`\\{}"}, "/v1.0/me/messages/a%20b%22%3C%3E%60%5C%7B%7D"},
      {{"me", "messages", "x'()=,$"}, "/v1.0/me/messages/x'()=,$"},
      {{"me", "messages", "\xc3\xa9\x01"}, "/v1.0/me/messages/%C3%A9%01"},
      {{"me", "messages", ""}, "/v1.0/me/messages/"},
      // A dot segment would name the collection (or its parent) instead of the item.
      {{"me", "messages", "."}, std::nullopt},
      {{"me", "messages", ".."}, std::nullopt},
      {{"me", "messages", "..", "send"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = resource_url(root(), c.segments);
    if (c.path) {
      ASSERT_TRUE(url) << *c.path;
      EXPECT_EQ(url->path, *c.path);
      EXPECT_EQ(url->host, "graph.microsoft.com");
    } else {
      // A dot segment is refused wherever it stands, not just at the end: {"me", "messages", "..",
      // "send"} fails as well. The error is the same value that other readers here return for
      // malformed data.
      ASSERT_FALSE(url) << c.segments.back();
      EXPECT_EQ(url.error(), invalid_response_error());
    }
  }
  // Query names and values are escaped more strictly than path segments: the $ and the comma that
  // survive in a path turn into %24 and %2C here.
  EXPECT_EQ(with_query(*resource_url(root(), {"me"}), "$select", "id,mail").href(),
            "https://graph.microsoft.com/v1.0/me?%24select=id%2Cmail");
}

// Only a whole, non-negative decimal number counts, with an optional leading plus. Whatever else
// arrives, be it a trailing blank, a minus sign, an HTTP date or no header, falls back to 60
// seconds. Zero is raised to 1 so that a retry never follows at once. The largest 64-bit value,
// 18446744073709551615, is kept, and one more overflows and gives 60 instead of wrapping to 0.
TEST(RetryAfter, OneRuleForEveryThrottledAnswer) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 60},
      {"", 60},
      {"0", 1},
      {"+30", 30},
      {"120", 120},
      {"30 ", 60},
      {"-5", 60},
      {"+", 60},
      {"-", 60},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 60},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 60},
      {"3\x7f", 60},
  };
  for (const auto& [header, seconds] : cases) {
    // The view points into the string held by the table, which outlives the call. An absent header
    // stays distinct from an empty one, although both give 60.
    std::optional<std::string_view> view;
    if (header) view = *header;
    EXPECT_EQ(retry_after_seconds(view), seconds) << header.value_or("<none>");
  }
  // The same delay rule feeds the error object: "7" becomes 7 seconds. The server_delay mark is
  // set when the header supplied the delay and unset without a header, as in the 503 case below.
  auto error = throttled_error("7", 429, root());
  ASSERT_TRUE(error.throttle());
  EXPECT_EQ(error.throttle()->retry_after.seconds, 7u);
  EXPECT_TRUE(error.throttle()->server->server_delay);
  EXPECT_FALSE(throttled_error(std::nullopt, 503, root()).throttle()->server->server_delay);
}

// The code from the response body reaches the displayed text only if it looks like a plain
// identifier. Letters, underscore and dot pass, while a hyphen, a blank, an empty code or 129
// characters drop it. The message then keeps just the HTTP status, as it does for a body that is
// not JSON or whose "error" is not an object.
TEST(RejectionText, OnlyAPlainGraphCodeIsShown) {
  const std::string long_code(129, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"code":"ErrorInvalidIdMalformed","message":"Id is malformed."}})",
       "Microsoft Graph rejected the request (HTTP 400, ErrorInvalidIdMalformed)"},
      {R"({"error":{"code":"Request_BadRequest.x"}})",
       "Microsoft Graph rejected the request (HTTP 400, Request_BadRequest.x)"},
      {R"({"error":{"code":"Bad-Request"}})", "Microsoft Graph rejected the request (HTTP 400)"},
      {R"({"error":{"code":"Bad Request"}})", "Microsoft Graph rejected the request (HTTP 400)"},
      {R"({"error":{"code":""}})", "Microsoft Graph rejected the request (HTTP 400)"},
      {R"({"error":{"code":")" + long_code + "\"}}", "Microsoft Graph rejected the request (HTTP 400)"},
      {"<html>Bad Request</html>", "Microsoft Graph rejected the request (HTTP 400)"},
      {R"({"error":"x"})", "Microsoft Graph rejected the request (HTTP 400)"},
      // The code only completes after 8192 bytes: the body is read as cut there.
      {R"({"pad":")" + std::string(8200, 'x') + R"(","error":{"code":"Late"}})",
       "Microsoft Graph rejected the request (HTTP 400)"},
  };
  // Printing only the first 60 bytes keeps the 8200-byte padding out of a failure report.
  for (const auto& [body, text] : cases) EXPECT_EQ(rejection_text(400, body), text) << body.substr(0, 60);
}

// A link must agree with the service root in scheme, host and port, carry no user info or
// fragment, and name the same resource as the expected URL. An explicit :443 equals the https
// default, whereas :8443 is another origin. The query is not compared: the expected URL has $top,
// yet links with a delta token, a skip token or no query are accepted. A relative link is refused,
// and so is one with a 32768-character query value.
TEST(ContinuationUrl, OnlyLinksOfTheServiceAndTheRequestPath) {
  const Url expected = *quillpost_net::url::parse(
      "https://graph.microsoft.com/v1.0/me/mailFolders/AAMkAD1/messages/delta?%24top=200");
  // The second entry holds because mailFolders/AAMkAD1 and mailFolders('AAMkAD1') address the same
  // folder, so both spellings match the expected path. Another id in that position does not.
  const std::pair<std::string, bool> cases[] = {
      {"https://graph.microsoft.com/v1.0/me/mailFolders/AAMkAD1/messages/delta?$deltatoken=abc", true},
      {"https://graph.microsoft.com/v1.0/me/mailFolders('AAMkAD1')/messages/delta?$skiptoken=x", true},
      {"https://graph.microsoft.com:443/v1.0/me/mailFolders/AAMkAD1/messages/delta", true},
      {"https://evil.example/v1.0/me/mailFolders/AAMkAD1/messages/delta", false},
      {"https://graph.microsoft.com:8443/v1.0/me/mailFolders/AAMkAD1/messages/delta", false},
      {"http://graph.microsoft.com/v1.0/me/mailFolders/AAMkAD1/messages/delta", false},
      {"https://user:pw@graph.microsoft.com/v1.0/me/mailFolders/AAMkAD1/messages/delta", false},
      {"https://graph.microsoft.com/v1.0/me/mailFolders/AAMkAD1/messages/delta#frag", false},
      {"https://graph.microsoft.com/v1.0/me/mailFolders/OTHER/messages/delta", false},
      {"https://graph.microsoft.com/v1.0/me/messages", false},
      {"/v1.0/me/mailFolders/AAMkAD1/messages/delta", false},
      {"https://graph.microsoft.com/v1.0/me/mailFolders/AAMkAD1/messages/delta?x=" + std::string(32768, 'a'),
       false},
  };
  for (const auto& [link, accepted] : cases)
    EXPECT_EQ(continuation_url(root(), link, expected).has_value(), accepted) << link.substr(0, 100);

  // An apostrophe in the id is doubled in the key form.
  const Url quoted =
      *quillpost_net::url::parse("https://graph.microsoft.com/v1.0/me/mailFolders/a'b/messages");
  // Here the id a'b has to match the key form 'a''b', so a plain text comparison of the two paths
  // would wrongly reject the link.
  EXPECT_TRUE(
      continuation_url(root(), "https://graph.microsoft.com/v1.0/me/mailFolders('a''b')/messages", quoted));
}

// Writing has one fixed form: no blanks, members in the order account, user, folder, url, and the
// account number as a string. Reading what was written gives an equal cursor, and writing that
// again gives the same bytes.
TEST(Cursor, WrittenCompactlyAndReadStrictly) {
  const Cursor cursor{LocalId::from_row(7), "user-1", "F\"1", "https://graph.microsoft.com/v1.0/x?a=1"};
  const std::string text = write_cursor(cursor);
  EXPECT_EQ(
      text,
      R"({"account":"7","user":"user-1","folder":"F\"1","url":"https://graph.microsoft.com/v1.0/x?a=1"})");
  EXPECT_EQ(read_cursor(text), cursor);
  EXPECT_EQ(write_cursor(*read_cursor(text)), text);

  // Strict reading means four string members, each exactly once, with nothing after the closing
  // brace. A positional array of the four values is also accepted, and blanks around the document
  // are ignored. The account has to be all digits and not zero, so "0" and "7a" fail, as does the
  // bare number 7.
  const std::pair<std::string, bool> cases[] = {
      {R"({"account":"007","user":"u","folder":"f","url":"x"})", true},
      {R"( ["7","u","f","x"] )", true},
      {R"({"account":7,"user":"u","folder":"f","url":"x"})", false},
      {R"({"account":"0","user":"u","folder":"f","url":"x"})", false},
      {R"({"account":"7a","user":"u","folder":"f","url":"x"})", false},
      {R"({"account":"7","user":"u","folder":"f","url":"x","extra":1})", false},
      {R"({"account":"7","user":"u","folder":"f"})", false},
      {R"({"account":"7","user":"u","folder":"f","url":"x","url":"y"})", false},
      {R"({"account":"7","user":"u","folder":"f","url":null})", false},
      {R"({"account":"7","user":"u","folder":"f","url":"x"} x)", false},
      {"", false},
      // Exactly the four members.
      {R"({"account":"7","user":"u","folder":"f","url":"x","pages":3,"items":600})", false},
      {R"(["7","u","f","x",3,600])", false},
  };
  for (const auto& [token, ok] : cases) EXPECT_EQ(read_cursor(token).has_value(), ok) << token;
  // Leading zeros are dropped on reading: "007" is row 7, so writing this cursor again would give
  // "7" and not the original text.
  EXPECT_EQ(read_cursor(R"({"account":"007","user":"u","folder":"f","url":"x"})")->account,
            LocalId::from_row(7));

  // Builds a valid token of exactly kLongestCursor bytes. The 2 subtracted from the filler length
  // leaves room for the closing quote and brace.
  std::string at_limit = R"({"account":"7","user":"u","folder":"f","url":")";
  at_limit += std::string(kLongestCursor - at_limit.size() - 2, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), kLongestCursor);
  EXPECT_TRUE(read_cursor(at_limit));
  // Inserting before the last two bytes lengthens the url value, so the token is still well-formed
  // JSON and its length alone causes the refusal.
  at_limit.insert(at_limit.size() - 2, "a");
  EXPECT_EQ(read_cursor(at_limit).error(), invalid_response_error());
}

// Baseline message for the envelope tests. Several values are deliberately awkward but legal:
// doubled angle brackets, an offset time, a null subject, a repeated category, and recipients with
// a missing and an empty name. There is no ccRecipients member. Changing a value here affects both
// envelope tests.
nlohmann::json message_object() {
  return nlohmann::json::parse(R"({
    "id":"m1","changeKey":"ck1","parentFolderId":"inbox-id",
    "internetMessageId":"<<abc@x>>","conversationId":"c1",
    "receivedDateTime":"2026-03-01T12:00:00+02:00","sentDateTime":"2026-03-01T09:00:00Z",
    "from":{"emailAddress":{"name":"Ann","address":"ann@example.com"}},
    "toRecipients":[{"emailAddress":{"address":"bob@example.com"}},{"emailAddress":{"name":"","address":"c@x"}}],
    "subject":null,"bodyPreview":"  Hi  ","isRead":true,"isDraft":false,
    "flag":{"flagStatus":"flagged"},"categories":["Red","Red"],"importance":"high","hasAttachments":true})");
}

// An empty string is returned as it is. The error is for a value of another type, a missing
// member, or a JSON value that is not an object at all.
TEST(RequiredStringField, OnlyANonEmptyString) {
  // The double braces build an object: nlohmann reads a list whose elements are all pairs starting
  // with a string as members, so this is {"id":"m1"}.
  EXPECT_EQ(required_string_field(nlohmann::json{{"id", "m1"}}, "id"), "m1");
  EXPECT_EQ(required_string_field(nlohmann::json{{"id", ""}}, "id"), "");
  for (const auto& value : {nlohmann::json{{"id", 7}}, nlohmann::json::object(), nlohmann::json::array()})
    EXPECT_EQ(required_string_field(value, "id"), std::unexpected(invalid_response_error())) << value.dump();
}

// Accepted times are normalised to UTC: 09:00 at +02:00 becomes 07:00Z, and 09:00 at -05:30
// becomes 14:30Z. A lowercase t or a blank may separate date and time, but a lowercase z is
// refused. The zone is mandatory and its offset needs a colon. Calendar validity is checked too,
// so 30 February fails.
TEST(DateTimeField, OnlyTheRfc3339Form) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2026-03-02T09:00:00Z", "2026-03-02T09:00:00Z"},
      {"2026-03-02t09:00:00.1234567+02:00", "2026-03-02T07:00:00.123456700Z"},
      {"2026-03-02 09:00:00-05:30", "2026-03-02T14:30:00Z"},
      {"2026-03-02T09:00:00z", std::nullopt},
      {"2026-03-02T09:00:00UTC", std::nullopt},
      {"2026-03-02T09:00:00 Z", std::nullopt},
      {"2026-03-02T09:00:00+0200", std::nullopt},
      {"2026-03-02T09:00:00Z ", std::nullopt},
      {"2026-03-02T09:00:00.Z", std::nullopt},
      {"2026-03-02T09:00:00", std::nullopt},
      {"2026-3-02T09:00:00Z", std::nullopt},
      {"2026-02-30T09:00:00Z", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_date_time_field(nlohmann::json{{"at", text}}, "at");
    if (expected) {
      ASSERT_TRUE(read) << text;
      EXPECT_EQ(quillpost_contracts::json::format_date_time(*read), *expected) << text;
    } else {
      EXPECT_EQ(read, std::unexpected(invalid_response_error())) << text;
    }
  }
}

// Checks how optional and odd values land in the envelope. The account comes from the folder
// argument, since the JSON carries none, and changeKey becomes the third part of the remote
// reference.
TEST(MessageEnvelope, ReadsTheEnvelopeProjection) {
  const RemoteRef folder{LocalId::from_row(3), "inbox-id", std::nullopt};
  auto m = read_message_envelope(message_object(), folder);
  ASSERT_TRUE(m) << m.error().display_text();
  EXPECT_EQ(m->remote, (RemoteRef{LocalId::from_row(3), "m1", "ck1"}));
  EXPECT_EQ(m->folder, folder);
  // Both layers of angle brackets are removed, so "<<abc@x>>" is stored as the bare id.
  EXPECT_EQ(m->message_id, "abc@x");
  EXPECT_EQ(m->thread_id, "c1");
  EXPECT_EQ(quillpost_contracts::json::format_date_time(m->received_at), "2026-03-01T10:00:00Z");
  ASSERT_EQ(m->from.size(), 1u);
  EXPECT_EQ(m->from[0].name, "Ann");
  ASSERT_EQ(m->to.size(), 2u);
  // A missing name and an empty name stay distinguishable: the first recipient has no value, the
  // second has an empty string.
  EXPECT_EQ(m->to[0].name, std::nullopt);
  EXPECT_EQ(m->to[1].name, "");
  EXPECT_TRUE(m->cc.empty());
  // A null subject becomes an empty string, while the preview below keeps its surrounding blanks
  // and repeated categories are not merged.
  EXPECT_EQ(m->subject, "");
  EXPECT_EQ(m->snippet, "  Hi  ");
  EXPECT_TRUE(m->flags.seen);
  EXPECT_TRUE(m->flags.flagged);
  EXPECT_EQ(m->keywords, (std::vector<std::string>{"Red", "Red"}));
  EXPECT_EQ(m->importance, quillpost_contracts::model::Importance::High);
  EXPECT_TRUE(m->has_attachments);
  // The JSON has no size member, and the envelope reports 0 rather than failing.
  EXPECT_EQ(m->size, 0u);
}

// Separates properties whose absence or wrong type rejects the whole message from those read
// leniently. Each case changes one baseline message, apart from the first, which plants two faults
// to fix the order of checks: a foreign parent folder must give Conflict even though isRead is
// also broken.
TEST(MessageEnvelope, FaultyPropertiesAreRefused) {
  const RemoteRef folder{LocalId::from_row(3), "inbox-id", std::nullopt};
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::optional<ProviderErrorKind> error;  // none: read
  };
  const Case cases[] = {
      {"another folder wins over later faults",
       [](auto& j) {
         j["parentFolderId"] = "other";
         j["isRead"] = nullptr;
       },
       ProviderErrorKind::Conflict},
      {"empty parent", [](auto& j) { j["parentFolderId"] = ""; }, ProviderErrorKind::Protocol},
      {"no change key", [](auto& j) { j.erase("changeKey"); }, ProviderErrorKind::Protocol},
      {"isRead null", [](auto& j) { j["isRead"] = nullptr; }, ProviderErrorKind::Protocol},
      {"categories missing", [](auto& j) { j.erase("categories"); }, ProviderErrorKind::Protocol},
      {"category number",
       [](auto& j) {
         // Unlike the pair lists above, this braced list holds plain values, so nlohmann builds
         // the array ["a", 1] and the number inside it is what gets refused.
         j["categories"] = {"a", 1};
       },
       ProviderErrorKind::Protocol},
      {"empty sent time", [](auto& j) { j["sentDateTime"] = ""; }, ProviderErrorKind::Protocol},
      {"bad received time", [](auto& j) { j["receivedDateTime"] = "yesterday"; },
       ProviderErrorKind::Protocol},
      {"empty address", [](auto& j) { j["from"]["emailAddress"]["address"] = ""; },
       ProviderErrorKind::Protocol},
      {"sent time absent", [](auto& j) { j.erase("sentDateTime"); }, std::nullopt},
      {"single object as To", [](auto& j) { j["toRecipients"] = j["from"]; }, std::nullopt},
      {"importance in capitals", [](auto& j) { j["importance"] = "HIGH"; }, std::nullopt},
      {"flag complete", [](auto& j) { j["flag"]["flagStatus"] = "complete"; }, std::nullopt},
      {"no attachments flag", [](auto& j) { j.erase("hasAttachments"); }, ProviderErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    // A fresh copy for every case keeps one change from leaking into the next.
    auto j = message_object();
    c.change(j);
    auto m = read_message_envelope(j, folder);
    if (c.error) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().kind(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(m) << c.what;
    }
  }
  // Acceptance alone does not show which values the lenient cases produce, so they are combined
  // here: "HIGH" is not matched and gives Normal, "complete" does not count as flagged, and a
  // single recipient object is read as a list of one.
  auto j = message_object();
  j["importance"] = "HIGH";
  j["flag"]["flagStatus"] = "complete";
  j["toRecipients"] = j["from"];
  auto m = read_message_envelope(j, folder);
  EXPECT_EQ(m->importance, quillpost_contracts::model::Importance::Normal);
  EXPECT_FALSE(m->flags.flagged);
  EXPECT_EQ(m->to.size(), 1u);
  // Only brackets at the two ends are stripped, layer by layer, so inner ones survive: "<a<b>c>"
  // gives "a<b>c". A text made of brackets alone ends up empty.
  EXPECT_EQ(strip_message_id("<a<b>c>"), "a<b>c");
  EXPECT_EQ(strip_message_id("<<>>"), "");
}

}  // namespace
}  // namespace quillpost_graph
