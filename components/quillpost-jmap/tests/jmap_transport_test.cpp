// The JMAP session resource, URL templates, credentials and the mapping of statuses and method errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jmap_wire.hpp"
#include "mail.hpp"
#include "push_reader.hpp"
#include "quillpost_jmap/transport.hpp"

namespace {

using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_jmap::transport::Json;

Json session_document() {
  Json core{
      {"maxSizeUpload", 1000}, {"maxSizeRequest", 2000}, {"maxObjectsInGet", 500}, {"maxObjectsInSet", 20}};
  Json mail_caps{{"urn:ietf:params:jmap:mail", Json::object()}};
  return Json{
      {"capabilities",
       Json{{"urn:ietf:params:jmap:core", core}, {"urn:ietf:params:jmap:mail", Json::object()}}},
      {"accounts",
       Json{{"a", Json{{"name", "Work"},
                       {"isPersonal", false},
                       {"isReadOnly", false},
                       {"accountCapabilities", mail_caps}}},
            {"b", Json{{"name", "Zed"},
                       {"isPersonal", false},
                       {"isReadOnly", true},
                       {"accountCapabilities", mail_caps}}},
            {"c", Json{{"name", "Alpha"}, {"isReadOnly", false}, {"accountCapabilities", mail_caps}}},
            {"d", Json{{"name", "Cal"}, {"isReadOnly", false}, {"accountCapabilities", Json::object()}}}}},
      {"primaryAccounts", Json{{"urn:ietf:params:jmap:mail", "a"}}},
      {"apiUrl", "https://jmap.example.org/api"},
      {"uploadUrl", "https://jmap.example.org/up/{accountId}"},
      {"downloadUrl", "https://jmap.example.org/download/{accountId}/{blobId}/{name}?accept={type}"},
      {"eventSourceUrl", "https://jmap.example.org/ev?types={types}&closeafter={closeafter}&ping={ping}"},
      {"state", "s1"}};
}

const auto kSessionUrl = *quillpost_net::url::parse("https://jmap.example.org/.well-known/jmap");

TEST(JmapSession, ReadsAccountsLimitsAndCapabilities) {
  auto session = quillpost_jmap::transport::parse_session(session_document(), kSessionUrl, AccountSettings{});
  ASSERT_TRUE(session.has_value()) << session.error().display_text();
  std::vector<std::string> order;
  for (const auto& account : session->accounts) order.push_back(account.id);
  // The primary account counts as personal; the others by name; an account without mail is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_TRUE(session->accounts[0].personal);
  EXPECT_EQ(session->max_objects_in_get, 200u);
  EXPECT_EQ(session->max_objects_in_set, 20u);
  EXPECT_EQ(session->max_size_request, 2000u);
  EXPECT_TRUE(quillpost_jmap::transport::has_capability(*session, "urn:ietf:params:jmap:core"));
  EXPECT_FALSE(quillpost_jmap::transport::has_capability(*session, "urn:ietf:params:jmap:submission"));
}

// An account's name that is empty or Unicode white space alone is its id.
TEST(JmapSession, ABlankAccountNameIsTheAccountsId) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"", "a"},
      {" \t\r\n", "a"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", "a"},
      {"\u200b", "\u200b"},  // a zero-width space is no white space
      {" Team ", " Team "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = session_document();
    document["accounts"]["a"]["name"] = c.name;
    auto session = quillpost_jmap::transport::parse_session(document, kSessionUrl, AccountSettings{});
    ASSERT_TRUE(session.has_value()) << session.error().display_text();
    EXPECT_EQ(session->accounts[0].name, c.expected);
  }
}

TEST(JmapSession, RefusesMalformedOrUntrustedDocuments) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    ProviderError expected;
    std::map<std::string, std::string> endpoints{};
  };
  const Case cases[] = {
      {"no mail primary", [](Json& d) { d["primaryAccounts"] = Json::object(); },
       ProviderError::unsupported("JMAP mail account")},
      {"primary missing", [](Json& d) { d["primaryAccounts"]["urn:ietf:params:jmap:mail"] = "zz"; },
       ProviderError::protocol("JMAP primary account is missing")},
      {"account without isReadOnly", [](Json& d) { d["accounts"]["b"].erase("isReadOnly"); },
       ProviderError::protocol("Malformed JMAP session")},
      {"state null", [](Json& d) { d["state"] = nullptr; },
       ProviderError::protocol("Malformed JMAP session")},
      {"no core", [](Json& d) { d["capabilities"].erase("urn:ietf:params:jmap:core"); },
       ProviderError::protocol("JMAP core capability is missing")},
      {"zero set limit",
       [](Json& d) { d["capabilities"]["urn:ietf:params:jmap:core"]["maxObjectsInSet"] = 0; },
       ProviderError::protocol("Invalid JMAP server limits")},
      {"fraction limit",
       [](Json& d) { d["capabilities"]["urn:ietf:params:jmap:core"]["maxObjectsInSet"] = 2.5; },
       ProviderError::protocol("Invalid JMAP server limits")},
      {"text limit",
       [](Json& d) { d["capabilities"]["urn:ietf:params:jmap:core"]["maxObjectsInSet"] = "50"; },
       ProviderError::protocol("Invalid JMAP server limits")},
      {"state too long", [](Json& d) { d["state"] = std::string(4097, 's'); },
       ProviderError::protocol("Invalid JMAP account or session state")},
      {"api on another host", [](Json& d) { d["apiUrl"] = "https://api.example.net/api"; },
       ProviderError::protocol("JMAP endpoint origin is not configured as trusted")},
      {"plain http api", [](Json& d) { d["apiUrl"] = "http://jmap.example.org/api"; },
       ProviderError::protocol("Endpoints must use HTTPS without embedded credentials or fragments")},
      {"push template on another host", [](Json& d) { d["eventSourceUrl"] = "https://evil.example/ev"; },
       ProviderError::protocol("JMAP endpoint origin is not configured as trusted")},
      {"unknown template variable",
       [](Json& d) { d["uploadUrl"] = "https://jmap.example.org/up/{?accountId}"; },
       ProviderError::protocol("Unknown JMAP URL template parameter")},
      {"bad override",
       [](Json&) {},
       ProviderError::protocol("Endpoints must use HTTPS without embedded credentials or fragments"),
       {{"jmap_events", "http://x.example/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = session_document();
    c.change(document);
    AccountSettings settings;
    settings.endpoints = c.endpoints;
    auto session = quillpost_jmap::transport::parse_session(document, kSessionUrl, settings);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.expected);
  }
}

// The session and its accounts may be given as the arrays of their members' values, in their order.
TEST(JmapSession, TheArrayFormReadsAsTheObject) {
  const Json document = session_document();
  Json values = Json::array();
  for (const char* name : {"capabilities", "accounts", "primaryAccounts", "apiUrl", "uploadUrl",
                           "downloadUrl", "eventSourceUrl", "state"})
    values.push_back(document[name]);
  const Json& work = document["accounts"]["a"];
  values[1]["a"] =
      Json::array({work["name"], work["isPersonal"], work["accountCapabilities"], work["isReadOnly"]});
  auto session = quillpost_jmap::transport::parse_session(values, kSessionUrl, AccountSettings{});
  ASSERT_TRUE(session.has_value()) << session.error().display_text();
  std::vector<std::string> order;
  for (const auto& account : session->accounts) order.push_back(account.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(session->accounts[0].name, "Work");

  Json short_account = values;
  short_account[1]["a"].erase(3);
  Json short_session = values;
  short_session.erase(7);
  for (const Json& refused : {short_account, short_session}) {
    auto answer = quillpost_jmap::transport::parse_session(refused, kSessionUrl, AccountSettings{});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::protocol("Malformed JMAP session"));
  }
}

TEST(JmapSession, AnEndpointOverrideWidensTheTrustedOrigins) {
  Json document = session_document();
  document["apiUrl"] = "https://api.example.net:443/api";
  AccountSettings settings;
  settings.endpoints["jmap_events"] = "https://api.example.net/events";
  auto session = quillpost_jmap::transport::parse_session(document, kSessionUrl, settings);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->api_url.href(), "https://api.example.net/api");
}

TEST(JmapUrlTemplate, ExpandsAndRefuses) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"accountId", "A1"}, {"blobId", "b-1"}, {"name", "message.eml"}, {"type", "message/rfc822"}};
  struct Case {
    std::string url_template;
    std::string expected;  // the URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://h.example/download/{accountId}/{blobId}/{name}?accept={type}",
       "https://h.example/download/A1/b%2D1/message%2Eeml?accept=message%2Frfc822", true},
      {"https://h.example/fixed", "https://h.example/fixed", true},
      {"https://h.example/{accountId}/{accountId}", "https://h.example/A1/A1", true},
      {"https://h.example/{?accountId}", "Unknown JMAP URL template parameter", false},
      {"https://h.example/{accountId", "Invalid JMAP URL template", false},
      {"https://h.example/}x", "Invalid JMAP URL template", false},
      {"https://h.example/" + std::string(8193 - 18, 'a'), "JMAP URL template is too long", false},
      {"https://h.example/" + std::string(8192 - 18, 'a'), "https://h.example/" + std::string(8192 - 18, 'a'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_template.substr(0, 60));
    auto url = quillpost_jmap::transport::expand_url_template(c.url_template, values);
    ASSERT_EQ(url.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(url->href(), c.expected);
    } else {
      EXPECT_EQ(url.error(), ProviderError::protocol(c.expected));
    }
  }
}

TEST(JmapCredentials, ValidatesAndAppliesOnlyToTrustedOrigins) {
  struct Case {
    const char* name;
    Credentials credentials;
    bool valid;
  };
  const Case cases[] = {
      {"none", Credentials::none(), false},
      {"password", Credentials::password("jo", "line\nbreak"), true},
      {"colon in user", Credentials::password("jo:x", "pw"), false},
      {"empty user", Credentials::password("", "pw"), false},
      {"empty password", Credentials::password("jo", ""), false},
      {"control in user", Credentials::password("j\x7fo", "pw"), false},
      {"C1 control in user", Credentials::password("j\xC2\x85o", "pw"), false},
      {"bearer", Credentials::bearer("tok"), true},
      {"bearer with tab", Credentials::bearer("t\tok"), false},
      {"empty bearer", Credentials::bearer(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = quillpost_jmap::transport::validate_credentials(c.credentials);
    EXPECT_EQ(result.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(result.error(), ProviderError::auth(AuthError::SignInRequired));
    }
  }

  const std::vector<quillpost_net::url::Origin> trusted = {{"https", "jmap.example.org", 443}};
  quillpost_net::http::HttpRequest request;
  request.url = "https://jmap.example.org/api";
  ASSERT_TRUE(
      quillpost_jmap::transport::apply_credentials(request, Credentials::password("jo", "pw"), trusted));
  const auto& line = request.headers.lines().front();
  EXPECT_EQ(line.value, "Basic am86cHc=");
  EXPECT_TRUE(line.sensitive);

  quillpost_net::http::HttpRequest elsewhere;
  elsewhere.url = "https://jmap.example.org:8443/api";
  EXPECT_FALSE(quillpost_jmap::transport::apply_credentials(elsewhere, Credentials::bearer("tok"), trusted));
  EXPECT_FALSE(elsewhere.headers.contains("Authorization"));
}

TEST(JmapHttpStatus, MapsToProviderErrors) {
  using quillpost_contracts::provider::ProviderErrorKind;
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    ProviderErrorKind kind;
    std::string text;  // display text, checked when not empty
    std::uint64_t retry_seconds = 0;
    bool server_delay = false;
    bool upload_limit = false;
  };
  const Case cases[] = {
      {302,
       {},
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: JMAP redirect requires an explicitly configured endpoint"},
      {399,
       {},
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: JMAP redirect requires an explicitly configured endpoint"},
      {401, {}, ProviderErrorKind::Auth, "Sign in required"},
      {403, {}, ProviderErrorKind::Auth, "Permission denied"},
      {404, {}, ProviderErrorKind::NotFound, ""},
      {409, {}, ProviderErrorKind::Conflict, ""},
      {412, {}, ProviderErrorKind::Conflict, ""},
      {413, {}, ProviderErrorKind::TooLarge, "Message exceeds the limit of 104857600 bytes"},
      {100,
       {},
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: Mail server rejected the request"},
      {600,
       {},
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: Mail server rejected the request"},
      {500, {}, ProviderErrorKind::Network, "Network unavailable: Mail server is temporarily unavailable"},
      {599, {}, ProviderErrorKind::Network, "Network unavailable: Mail server is temporarily unavailable"},
      {429, {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, ProviderErrorKind::Throttled, "", 1, true},
      {429, {{"Retry-After", "12\x01"}}, ProviderErrorKind::Throttled, "", 60, false},
      {418,
       {},
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: Mail server rejected the request"},
      {400,
       {},
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: Mail server rejected the request"},
      {502, {}, ProviderErrorKind::Network, "Network unavailable: Mail server is temporarily unavailable"},
      {429, {{"Retry-After", "120"}}, ProviderErrorKind::Throttled, "", 120, true},
      {429, {{"Retry-After", "+120"}}, ProviderErrorKind::Throttled, "", 120, true},
      {503, {{"Retry-After", "0"}}, ProviderErrorKind::Throttled, "", 1, true},
      {503, {{"Retry-After", "soon"}}, ProviderErrorKind::Throttled, "", 60, false},
      {503, {}, ProviderErrorKind::Throttled, "", 60, false},
      {429,
       {{"RateLimit-Policy", "\"blob-upload-bytes\";q=1000;w=3600"}},
       ProviderErrorKind::Throttled,
       "",
       60,
       false,
       true},
      {429,
       {{"RateLimit-Policy", "blob-upload-bytes;q=1000"}},
       ProviderErrorKind::Throttled,
       "",
       60,
       false,
       false},
      {429,
       {{"RateLimit-Policy", "\"other\";q=1"}, {"RateLimit-Policy", "\"x\", \"blob-upload-files\";q=2"}},
       ProviderErrorKind::Throttled,
       "",
       60,
       false,
       true},
      {503,
       {{"RateLimit-Policy", "\"blob-upload-bytes\";q=1000"}},
       ProviderErrorKind::Throttled,
       "",
       60,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    quillpost_net::http::HttpResponse head;
    head.status = c.status;
    head.url = "https://jmap.example.org/api";
    for (const auto& [name, value] : c.headers) head.headers.add(name, value);
    auto result = quillpost_jmap::transport::check_http_status(head);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().display_text(), c.text);
    }
    if (c.kind == ProviderErrorKind::Throttled) {
      const auto& throttle = std::get<ProviderError::Throttled>(result.error().value).throttle;
      EXPECT_EQ(throttle.retry_after.seconds, c.retry_seconds);
      ASSERT_TRUE(throttle.server.has_value());
      EXPECT_EQ(throttle.server->status, c.status);
      EXPECT_EQ(throttle.server->host, "jmap.example.org");
      EXPECT_EQ(throttle.server->server_delay, c.server_delay);
      EXPECT_EQ(throttle.server->upload_limit, c.upload_limit);
    }
  }
}

TEST(JmapMethodError, MapsEachType) {
  struct Case {
    Json error;
    ProviderError expected;
  };
  const Case cases[] = {
      {Json{{"type", "notFound"}}, ProviderError::not_found()},
      {Json{{"type", "blobNotFound"}}, ProviderError::not_found()},
      {Json{{"type", "tooLarge"}}, ProviderError::too_large(104857600)},
      {Json{{"type", "accountReadOnly"}}, ProviderError::auth(AuthError::PermissionDenied)},
      {Json{{"type", "forbiddenToSend"}}, ProviderError::sender_forbidden()},
      {Json{{"type", "overQuota"}}, ProviderError::protocol("Account storage quota is exceeded")},
      {Json{{"type", "serverUnavailable"}},
       ProviderError::network("Mail server could not complete the operation")},
      {Json{{"type", "stateMismatch"}}, ProviderError::conflict()},
      {Json{{"type", "cannotCalculateChanges"}}, ProviderError::conflict()},
      {Json{{"type", "unknownCapability"}}, ProviderError::unsupported("JMAP server method")},
      {Json{{"type", "invalidArguments"}}, ProviderError::protocol("JMAP server rejected the operation")},
      // A refused state condition is no different from any other refused argument.
      {Json{{"type", "invalidArguments"}, {"arguments", Json::array({"ifInState"})}},
       ProviderError::protocol("JMAP server rejected the operation")},
      {Json{{"type", 5}}, ProviderError::protocol("JMAP server rejected the operation")},
      {Json("notFound"), ProviderError::protocol("JMAP server rejected the operation")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.dump());
    EXPECT_EQ(quillpost_jmap::transport::map_method_error(c.error), c.expected);
  }
}

TEST(JmapTransportError, CertificateFailuresAreNetworkErrors) {
  using quillpost_contracts::provider::ProviderErrorKind;
  using quillpost_net::http::HttpErrorKind;
  struct Case {
    HttpErrorKind kind;
    ProviderErrorKind expected;
  };
  const Case cases[] = {
      {HttpErrorKind::Timeout, ProviderErrorKind::Network},
      {HttpErrorKind::Tls, ProviderErrorKind::Network},
      {HttpErrorKind::Connect, ProviderErrorKind::Network},
      {HttpErrorKind::Network, ProviderErrorKind::Network},
      {HttpErrorKind::TooLarge, ProviderErrorKind::TooLarge},
      {HttpErrorKind::Protocol, ProviderErrorKind::Network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(quillpost_jmap::transport::map_transport_error({c.kind, false, "x"}, 10).kind(), c.expected);
  }
  EXPECT_EQ(quillpost_jmap::transport::map_transport_error({HttpErrorKind::Tls, false, "x"}, 10),
            ProviderError::network("Cannot establish a trusted HTTPS connection to the mail server"));
  EXPECT_TRUE(quillpost_jmap::transport::is_idempotent_method("Email/queryChanges"));
  EXPECT_FALSE(quillpost_jmap::transport::is_idempotent_method("EmailSubmission/set"));
  EXPECT_FALSE(quillpost_jmap::transport::is_idempotent_method("get"));
}

TEST(JmapRemoteId, RoundTripsAndChecksTheAccount) {
  auto session =
      *quillpost_jmap::transport::parse_session(session_document(), kSessionUrl, AccountSettings{});
  EXPECT_EQ(quillpost_jmap::encode_remote_id("a", "M:1"), "j1:1:a:M:1");
  auto resolved = quillpost_jmap::resolve_remote_id(session, "j1:1:a:M:1");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->account_id, "a");
  EXPECT_EQ(resolved->object_id, "M:1");
  struct Case {
    const char* id;
    ProviderError expected;
  };
  const Case cases[] = {
      {"j1:1:d:x", ProviderError::auth(AuthError::PermissionDenied)},
      {"j1:1:z:x", ProviderError::auth(AuthError::PermissionDenied)},
      {"j1:2:a:x", ProviderError::protocol("Invalid JMAP remote ID")},
      {"j1:1:a:", ProviderError::protocol("Invalid JMAP remote ID")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto bad = quillpost_jmap::resolve_remote_id(session, c.id);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), c.expected);
  }
  // Texts of no written form name an object of the primary account: ids stored before they named their
  // account, and the listing's virtual folders.
  for (const char* plain : {"M42", "j2:1:a:x", "jv:shared", "jv:1:c"}) {
    SCOPED_TRACE(plain);
    auto own = quillpost_jmap::resolve_remote_id(session, plain);
    ASSERT_TRUE(own.has_value()) << own.error().display_text();
    EXPECT_EQ(own->account_id, "a");
    EXPECT_EQ(own->object_id, plain);
  }
}

// Every reference the provider is given: of its own local account first, then an id of 1 to 1,024 bytes
// without control characters (C0, DEL and C1); the revision is not looked at.
TEST(JmapRemoteId, ReferencesAreOfTheAccountAndWithinTheIdLimits) {
  using quillpost_contracts::identity::LocalId;
  using quillpost_contracts::identity::RemoteRef;
  const LocalId own = LocalId::from_row(7);
  const ProviderError invalid = ProviderError::protocol("Invalid remote item ID");
  const ProviderError denied = ProviderError::auth(AuthError::PermissionDenied);
  struct Case {
    const char* name;
    RemoteRef ref;
    std::optional<ProviderError> expected;
  };
  const Case cases[] = {
      {"1,024 bytes", {own, std::string(1024, 'x'), std::nullopt}, std::nullopt},
      {"one byte, any revision", {own, "m", std::string("\t")}, std::nullopt},
      {"a written id", {own, "j1:2:u1:M42", std::nullopt}, std::nullopt},
      {"non-ASCII text", {own, "j1:2:u1:\u00e9t\u00e9", std::nullopt}, std::nullopt},
      {"1,025 bytes", {own, std::string(1025, 'x'), std::nullopt}, invalid},
      {"empty", {own, "", std::nullopt}, invalid},
      {"a tab", {own, "j1:2:u1:M\t42", std::nullopt}, invalid},
      {"U+0085", {own, "j1:2:u1:M\u008542", std::nullopt}, invalid},
      {"DEL", {own, "M\x7f", std::nullopt}, invalid},
      {"another account", {LocalId::from_row(8), "j1:2:u1:M42", std::nullopt}, denied},
      {"another account, before its id", {LocalId::from_row(8), "", std::nullopt}, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = quillpost_jmap::validate_remote_ref(own, c.ref);
    if (!c.expected) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display_text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.expected);
    }
  }
}

TEST(JmapRemoteId, ReadsTheWrittenFormByItsLength) {
  using Parts = std::pair<std::string, std::string>;
  const auto decode = [](std::string_view id) -> std::optional<Parts> {
    auto parts = quillpost_jmap::decode_remote_id(id, "primary");
    if (!parts) {
      EXPECT_EQ(parts.error(), ProviderError::protocol("Invalid JMAP remote ID"));
      return std::nullopt;
    }
    return Parts(parts->account_id, parts->object_id);
  };
  EXPECT_EQ(decode("j1:2:u1:M42"), Parts("u1", "M42"));
  EXPECT_EQ(decode("j1:3:a:b:M42"),
            Parts("a:b", "M42"));  // the length, not the first colon, ends the account
  EXPECT_EQ(decode("j1:3:acc:it:em"), Parts("acc", "it:em"));
  // Lengths no writer produces are still read.
  EXPECT_EQ(decode("j1:+2:u1:M42"), Parts("u1", "M42"));
  EXPECT_EQ(decode("j1:02:u1:M42"), Parts("u1", "M42"));
  // Ids of any length the reference check lets through.
  const std::string long_account(300, 'a');
  const std::string long_object(600, 'o');
  EXPECT_EQ(decode(quillpost_jmap::encode_remote_id(long_account, long_object)),
            Parts(long_account, long_object));
  // Without the mark, the whole text in the default account.
  EXPECT_EQ(decode("M42"), Parts("primary", "M42"));
  EXPECT_EQ(decode("J1:3:acc:item"), Parts("primary", "J1:3:acc:item"));
  EXPECT_EQ(decode("jv:shared"), Parts("primary", "jv:shared"));
  EXPECT_EQ(decode("j1"), Parts("primary", "j1"));
  EXPECT_EQ(quillpost_jmap::qualify_remote_ids({"E1", "a:b"}, "u1"),
            (std::vector<std::string>{"j1:2:u1:E1", "j1:2:u1:a:b"}));
  EXPECT_TRUE(quillpost_jmap::qualify_remote_ids({}, "u1").empty());
  for (const std::string& id : std::vector<std::string>{
           "j1:", "j1:x:u1:M42", "j1:0::M42", "j1:2:u1:", "j1:9:u1:M42", "j1:5:u1:M42", "j1:2:u1M42",
           "j1::u1:M42", "j1:+:u1:M42", "j1:-:u1:M42", "j1:-2:u1:M42", "j1:++2:u1:M42", "j1:2 :u1:M42",
           "j1:18446744073709551616:u1:M42", "j1:18446744073709551615:u1:M42", "j1:2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(decode(id), std::nullopt);
  }
}

TEST(JmapRemoteId, StoredIdsOfTheEarlierFormTakeTheOwnAccountsPrefix) {
  using quillpost_contracts::support::RemoteFolder;
  using quillpost_contracts::support::ServerIdUpgrade;
  const auto listed = [](std::string id, bool shared = false, bool is_virtual = false) {
    RemoteFolder folder;
    folder.remote.remote_id = std::move(id);
    folder.is_shared = shared;
    folder.is_virtual = is_virtual;
    return folder;
  };
  struct Case {
    const char* name;
    std::vector<RemoteFolder> listing;
    std::optional<ServerIdUpgrade> expected;
  };
  const Case cases[] = {
      {"the own account's folder",
       {listed("j1:2:u1:inbox"), listed("j1:2:u1:sent")},
       ServerIdUpgrade{"j1:", "j1:2:u1:"}},
      {"shared folders first",
       {listed("jv:shared", true, true), listed("jv:2:u2", true, true), listed("j1:2:u2:t-inbox", true),
        listed("j1:5:owner:inbox")},
       ServerIdUpgrade{"j1:", "j1:5:owner:"}},
      {"a malformed id is passed over",
       {listed("j1:9:u1:inbox"), listed("j1:1:a:inbox")},
       ServerIdUpgrade{"j1:", "j1:1:a:"}},
      {"shared folders only",
       {listed("jv:shared", true, true), listed("j1:2:u2:t-inbox", true)},
       std::nullopt},
      {"ids of the earlier form", {listed("inbox"), listed("sent")}, std::nullopt},
      {"nothing listed", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quillpost_jmap::folder_id_upgrade(c.listing), c.expected);
  }
}

// The push channel's body, chunk by chunk: each "state" event naming mail data of a session account is one
// signal; the stream's own rules (lines, data, UTF-8, JSON of a state event) end it when broken.
TEST(JmapPushStream, EventsLinesAndLimits) {
  const std::string mail = "data: {\"changed\":{\"u1\":{\"Email\":\"s2\"}}}\n";
  const std::string state = "event: state\n" + mail + "\n";
  const std::string line_limit = "Mail push line exceeds its size limit";
  const std::string event_limit = "Mail push event exceeds its size limit";
  const auto repeated = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // Two lines whose values and line feeds fill an event's data.
  const std::string half = "data: " + std::string(32767, 'x') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t signals;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"a state event in pieces", {"event: st", "ate\n" + mail.substr(0, 9), mail.substr(9), "\n"}, 1, {}},
      {"lines ended by CR LF", {"event: state\r\n" + mail.substr(0, mail.size() - 1) + "\r\n\r\n"}, 1, {}},
      {"two events in one chunk", {state + state}, 2, {}},
      {"data over two lines",
       {"event: state\ndata: {\"changed\":\ndata: {\"u1\":{\"Mailbox\":\"m\"}}}\n\n"},
       1,
       {}},
      {"a value without its space", {"event:state\ndata:{\"changed\":{\"u1\":{\"Thread\":1}}}\n\n"}, 1, {}},
      {"pings, comments, other fields", {": hi\nevent: ping\ndata: {}\n\nid: 7\nretry: 10\n\n"}, 0, {}},
      {"an event without a type", {mail + "\n"}, 0, {}},
      {"a state event without data", {"event: state\n\n"}, 0, {}},
      {"another account", {"event: state\ndata: {\"changed\":{\"u9\":{\"Email\":\"s\"}}}\n\n"}, 0, {}},
      {"calendar data only",
       {"event: state\ndata: {\"changed\":{\"u1\":{\"CalendarEvent\":\"s\"}}}\n\n"},
       0,
       {}},
      {"changed that is not an object", {"event: state\ndata: {\"changed\":[1]}\n\n"}, 0, {}},
      {"a ping that is not JSON", {"event: ping\ndata: nope\n\n"}, 0, {}},
      {"a state event that is not JSON",
       {state + "event: state\ndata: {nope\n\n" + state},
       1,
       "Malformed mail push event"},
      {"a line that is not UTF-8", {state + "data: \xff\n"}, 1, "Mail push stream is not UTF-8"},
      {"the longest line", {"data" + std::string(65531, ' ') + "\n"}, 0, {}},
      {"one byte more", {"data" + std::string(65532, ' ') + "\n"}, 0, line_limit},
      {"a line that never ends", {std::string(40000, 'x'), std::string(25536, 'x'), "x"}, 0, line_limit},
      {"short lines in a chunk too large to hold", {state, repeated(": p\n", 16385)}, 1, line_limit},
      {"the most data of an event", {half, half, "\n"}, 0, {}},
      {"one byte more of data", {half, half, "data:\n"}, 0, event_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillpost_jmap::push::EventStreamReader reader({"u1", "u2"});
    std::size_t signals = 0;
    std::optional<std::string> failure;
    for (const auto& chunk : c.chunks) {
      auto read = reader.feed(chunk);
      signals += read.signals;
      if (read.failure) {
        EXPECT_EQ(read.failure->kind(), quillpost_contracts::provider::ProviderErrorKind::Protocol);
        failure = read.failure->display_text();
        break;
      }
    }
    EXPECT_EQ(signals, c.signals);
    EXPECT_EQ(failure, c.failure
                           ? std::optional<std::string>("Invalid data or provider response: " + *c.failure)
                           : std::nullopt);
    // A stream that failed takes nothing more.
    if (failure) {
      EXPECT_EQ(reader.feed(state).signals, 0u);
    }
  }
}

}  // namespace

namespace {

// A record lacking a required member and holding a member of the wrong type is refused at the wrong type,
// whichever comes first in the record; of several absent members the first in the record's order is named;
// of several wrong members, the first by the bytes of its name (the order the answer's object holds them
// in), whatever order the record declares them in, while the array form is judged position by position; an
// empty id is an id.
TEST(JmapRecords, MembersAreJudgedBeforeWhatIsAbsent) {
  const Json email{{"id", "m1"},
                   {"blobId", "b1"},
                   {"threadId", "t1"},
                   {"mailboxIds", Json{{"inbox", true}}},
                   {"keywords", Json::object()},
                   {"size", 10},
                   {"receivedAt", "2026-12-01T10:00:00Z"},
                   {"hasAttachment", false}};
  const Json mailbox{
      {"id", "inbox"}, {"name", "Inbox"}, {"totalEmails", 1}, {"unreadEmails", 0}, {"isSubscribed", true}};
  // The record without the members `absent`, `member` set to `value` (when named), as read from the wire
  // (where a number without sign reads as unsigned).
  auto edited = [](Json record, std::vector<std::string> absent, const std::string& member = "",
                   Json value = nullptr) {
    for (const auto& name : absent) record.erase(name);
    if (!member.empty()) record[member] = std::move(value);
    return Json::parse(Json{{"list", Json::array({record})}}.dump());
  };
  // The record with these members set.
  auto with = [](Json record, const Json& members) {
    for (const auto& [name, value] : members.items()) record[name] = value;
    return Json::parse(Json{{"list", Json::array({record})}}.dump());
  };
  struct Case {
    const char* name;
    bool mailboxes;
    Json result;
    std::string location;  // empty: the record reads
  };
  const Case cases[] = {
      {"absent blobId, a text for size", false, edited(email, {"blobId"}, "size", "ten"), "[0].size"},
      {"absent blobId, a bad address", false,
       edited(email, {"blobId"}, "from", Json::array({Json{{"email", 7}}})), "[0].from[0].email"},
      {"absent blobId, an address without email", false,
       edited(email, {"blobId"}, "from", Json::array({Json{{"name", "Bo"}}})), "[0].from[0].email"},
      {"absent blobId and size", false, edited(email, {"size", "blobId"}), "[0].blobId"},
      {"an empty email id", false, edited(email, {}, "id", ""), ""},
      {"a time with an offset", false, edited(email, {}, "receivedAt", "2026-12-01T10:00:00.25+02:00"), ""},
      {"a time in lower case", false, edited(email, {}, "receivedAt", "2026-12-01t10:00:00z"), ""},
      {"a time without offset", false, edited(email, {}, "receivedAt", "2026-12-01T10:00:00"),
       "[0].receivedAt"},
      {"a time in UTC by name", false, edited(email, {}, "receivedAt", "2026-12-01T10:00:00UTC"),
       "[0].receivedAt"},
      {"an offset without colon", false, edited(email, {}, "receivedAt", "2026-12-01T10:00:00+0200"),
       "[0].receivedAt"},
      {"a time with blanks", false, edited(email, {}, "receivedAt", " 2026-12-01T10:00:00Z"),
       "[0].receivedAt"},
      {"a sent time with a space for T", false, edited(email, {}, "sentAt", "2026-12-01 10:00:00Z"),
       "[0].sentAt"},
      {"absent name, a text for totalEmails", true, edited(mailbox, {"name"}, "totalEmails", "one"),
       "[0].totalEmails"},
      {"an empty mailbox id", true, edited(mailbox, {}, "id", ""), ""},
      {"wrong keywords and threadId", false, with(email, {{"keywords", "x"}, {"threadId", 5}}),
       "[0].keywords"},
      {"a wrong attachment and a wrong sender", false,
       with(email, {{"from", Json::array({Json{{"email", 7}}})},
                    {"attachments", Json::array({Json{{"size", "x"}, {"type", "text/plain"}}})}}),
       "[0].attachments[0].size"},
      {"an address with a wrong name and email", false,
       with(email, {{"from", Json::array({Json{{"name", 5}, {"email", 6}}})}}), "[0].from[0].email"},
      {"wrong isSubscribed and name", true, with(mailbox, {{"isSubscribed", "x"}, {"name", 5}}),
       "[0].isSubscribed"},
      {"two wrong rights", true, with(mailbox, {{"myRights", Json{{"maySubmit", "x"}, {"mayRename", 1}}}}),
       "[0].myRights.mayRename"},
      {"wrong rights and name", true, with(mailbox, {{"myRights", Json{{"mayRename", 1}}}, {"name", 5}}),
       "[0].myRights.mayRename"},
      {"the array form in its positions", true,
       Json{{"list", Json::array({Json::array({"inbox", 5, nullptr, nullptr, "x", 0, true})})}}, "[0][1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<quillpost_contracts::provider::ProviderError> error;
    if (c.mailboxes) {
      auto read = quillpost_jmap::mail::read_mailbox_list(c.result);
      if (!read) error = read.error();
    } else {
      auto read = quillpost_jmap::mail::read_email_list(c.result);
      if (!read) error = read.error();
    }
    if (c.location.empty()) {
      EXPECT_FALSE(error.has_value()) << error->display_text();
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display_text(), quillpost_contracts::provider::ProviderError::protocol(
                                         "JMAP returned malformed records at " + c.location)
                                         .display_text());
  }
}

}  // namespace
