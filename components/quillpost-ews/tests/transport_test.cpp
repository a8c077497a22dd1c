// The Exchange transport's reading of HTTP answers and connection failures, against fixed answers of the
// fake HTTPS kit.

#include <gtest/gtest.h>

#include "quillpost_ews/transport.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

#include "ews_test_support.hpp"

namespace {

namespace fake_https = quillpost_test_support::fake_https;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::protocol_text;

// Gives each test a runtime and a way to send one request against a chosen answer. GoogleTest
// builds a new fixture for each test, so the test certificate authority is exported before each
// test body runs.
class EwsTransportTest : public ::testing::Test {
 protected:
  EwsTransportTest() { fake_https::TestCa::shared().export_to_environment(); }

  // Sets the answer for the Exchange path, builds a new transport and sends one small request,
  // returning the reply text or the mapped error. A later call on the same server replaces the
  // answer, which lets one server run through many cases.
  std::expected<std::string, ProviderError> post(fake_https::FakeHttpsServer& server,
                                                 fake_https::Response answer) {
    server.on("POST", "/EWS/Exchange.asmx", std::move(answer));
    auto transport = quillpost_ews::transport::validate_ews_url(server.url("/EWS/Exchange.asmx"), "jo", "pw",
                                                                rt_.executor());
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
    // in a function that returns one.
    EXPECT_TRUE(transport);
    return rt_.block_on(quillpost_ews::transport::send_with_retries(
        *transport, quillpost_ews::xml::soap_envelope("<m:CreateItem/>")));
  }

  // The transports run on this runtime's executor. As a member of the fixture it outlives those
  // that a test body holds as local variables.
  quillpost_platform::Runtime rt_;
};

// Covers how an answer's status, headers and body together decide the error. The status alone is
// not enough: a 500 fails as malformed when its body is broken HTML, but passes when it is a
// well-formed SOAP envelope.
TEST_F(EwsTransportTest, HttpAnswersMapToProviderErrors) {
  fake_https::FakeHttpsServer server;
  const std::string soap_ok =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>";
  struct Case {
    const char* name;
    fake_https::Response answer;
    ProviderErrorKind kind;
    const char* text;  // Protocol only
  };
  // HTTP 204 is a success code but still an error here. The HTML page holds a bare ampersand, so
  // it cannot be read as XML and is reported as such, not as HTTP 500. The 401 answers end as Auth
  // whichever scheme they name.
  const Case cases[] = {
      {"redirect", fake_https::Response::redirect(302, "https://elsewhere.test/"),
       ProviderErrorKind::Protocol, "EWS redirected the request"},
      {"no content", fake_https::Response::text(204, ""), ProviderErrorKind::Protocol,
       "EWS returned HTTP 204"},
      {"html error page",
       fake_https::Response::text(500, "<html><body>Oops & more</body></html>", "text/html"),
       ProviderErrorKind::Protocol, "Malformed EWS XML"},
      {"forbidden", fake_https::Response::text(403, "no"), ProviderErrorKind::Auth, ""},
      {"wrong password",
       fake_https::Response::text(401, "no").header("WWW-Authenticate", "Basic realm=\"x\""),
       ProviderErrorKind::Auth, ""},
      // NTLM is tried; a server that then sends no challenge refuses it; a scheme not offered is not tried.
      {"ntlm without a challenge", fake_https::Response::text(401, "no").header("WWW-Authenticate", "NTLM"),
       ProviderErrorKind::Auth, ""},
      {"negotiate only", fake_https::Response::text(401, "no").header("WWW-Authenticate", "Negotiate"),
       ProviderErrorKind::Auth, ""},
      {"too many requests", fake_https::Response::retry_after(429, "0"), ProviderErrorKind::Throttled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = post(server, c.answer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    // The other kinds are checked by kind alone; their empty text in the table is not compared
    // with anything.
    if (c.kind == ProviderErrorKind::Protocol) {
      EXPECT_EQ(protocol_text(result.error()), c.text);
    }
  }
  // Retry-After 0 counts as one second, from the server; of two, the last counts.
  auto throttled = post(server, fake_https::Response::retry_after(429, "0"));
  EXPECT_EQ(throttled.error().throttle()->retry_after.seconds, 1u);
  auto twice = post(server, fake_https::Response::retry_after(503, "120").header("Retry-After", "7"));
  EXPECT_EQ(twice.error().throttle()->retry_after.seconds, 7u);
  EXPECT_TRUE(twice.error().throttle()->server->server_delay);
  auto no_header = post(server, fake_https::Response::text(503, "busy"));
  // Without the header the wait is 30 seconds, and server_delay is false to mark that the server
  // did not name it. A caller can thus tell this wait from one of 30 seconds that the server asked
  // for.
  EXPECT_EQ(no_header.error().throttle()->retry_after.seconds, 30u);
  EXPECT_FALSE(no_header.error().throttle()->server->server_delay);
  // A well-formed SOAP answer with HTTP 500 and no fault is for the caller's response check.
  EXPECT_TRUE(post(server, fake_https::Response::text(500, soap_ok, "text/xml")));
  // No credentials go out before the server asks for them.
  auto request = server.requests().back();
  // The last request is the one answered with a plain 500. It met no challenge, so it went out
  // once and without credentials.
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-8");
}

// Only the final answer's headers count: a Retry-After of the 401 that asked for the sign-in does not.
TEST_F(EwsTransportTest, TheRetryAfterOfTheSignInsChallengeDoesNotCount) {
  fake_https::FakeHttpsServer server;
  // Answers by the request's header and not with a fixed reply: a request without the expected
  // credentials gets the 401 with Retry-After 120, and the signed-in repeat gets a 503 that has no
  // Retry-After at all.
  server.on("POST", "/EWS/Exchange.asmx", [&](const fake_https::Request& request) {
    if (request.header("Authorization") == "Basic am86cHc=") return fake_https::Response::text(503, "busy");
    return fake_https::Response::text(401, "no")
        .header("WWW-Authenticate", "Basic realm=\"x\"")
        .header("Retry-After", "120");
  });
  auto transport = quillpost_ews::transport::validate_ews_url(server.url("/EWS/Exchange.asmx"), "jo", "pw",
                                                              rt_.executor());
  ASSERT_TRUE(transport);
  auto busy = rt_.block_on(quillpost_ews::transport::send_with_retries(
      *transport, quillpost_ews::xml::soap_envelope("<m:CreateItem/>")));
  ASSERT_FALSE(busy);
  // throttle() returns a pointer, so it is checked before the lines below read through it.
  ASSERT_NE(busy.error().throttle(), nullptr);
  // The 503 falls back to the 30 seconds used when no header is given. Were the headers of both
  // answers gathered together, this would be 120 and server_delay would be true.
  EXPECT_EQ(busy.error().throttle()->retry_after.seconds, 30u);
  EXPECT_FALSE(busy.error().throttle()->server->server_delay);
}

// Follows the sign-in on the wire: an attempt without credentials, the server's challenge, then
// the same request with Basic.
TEST_F(EwsTransportTest, AServerOfferingOnlyBasicGetsItAfterItsChallenge) {
  fake_https::FakeHttpsServer server;
  const std::string soap_ok =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>";
  server.on("POST", "/EWS/Exchange.asmx", [&](const fake_https::Request& request) {
    if (request.header("Authorization") == "Basic am86cHc=")
      return fake_https::Response::text(200, soap_ok, "text/xml");
    return fake_https::Response::text(401, "no").header("WWW-Authenticate", "Basic realm=\"x\"");
  });
  auto transport = quillpost_ews::transport::validate_ews_url(server.url("/EWS/Exchange.asmx"), "jo", "pw",
                                                              rt_.executor());
  ASSERT_TRUE(transport);
  // Both sends share one transport, which shows that the scheme learned by the first is not
  // carried over to the second.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(rt_.block_on(quillpost_ews::transport::send_with_retries(
        *transport, quillpost_ews::xml::soap_envelope("<m:CreateItem/>"))));
  }
  // Each request learns the server's scheme from its challenge, and then carries its body with Basic.
  auto requests = server.requests();
  // Two sends make four requests, each a challenged attempt followed by a signed-in one. The
  // Authorization header is therefore missing at indexes 0 and 2 and present at 1 and 3.
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("Authorization").has_value(), i % 2 == 1);
    // The body is complete on the challenged attempts too, not only on those that carry
    // credentials.
    EXPECT_EQ(requests[i].body, quillpost_ews::xml::soap_envelope("<m:CreateItem/>"));
  }
}

// Tests the size limit at its edge, and the running count of received bytes that the transport
// keeps beside it.
TEST_F(EwsTransportTest, AReplyMayHoldTheLimitAndEveryByteReceivedCounts) {
  fake_https::FakeHttpsServer server;
  // One transport serves all three sends, because received_bytes adds up over its lifetime; a new
  // transport for each send would start the count again.
  auto transport = quillpost_ews::transport::validate_ews_url(server.url("/EWS/Exchange.asmx"), "jo", "pw",
                                                              rt_.executor());
  ASSERT_TRUE(transport);
  const std::uint64_t limit = quillpost_ews::transport::MAX_RESPONSE_BYTES;
  auto send = [&](std::uint64_t size) {
    // The reply is a run of plain letters and no XML, yet it is returned whole. A 200 body is
    // therefore handed to the caller without being parsed.
    server.on("POST", "/EWS/Exchange.asmx", fake_https::Response::text(200, std::string(size, 'a')));
    return rt_.block_on(quillpost_ews::transport::send_with_retries(
        *transport, quillpost_ews::xml::soap_envelope("<m:CreateItem/>")));
  };
  auto whole = send(limit);
  ASSERT_TRUE(whole) << whole.error().display_text();
  EXPECT_EQ(whole->size(), limit);
  // The count equals the limit exactly, so it started at zero and the reply was counted once.
  EXPECT_EQ(transport->received_bytes->load(), limit);
  auto over = send(limit + 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ProviderErrorKind::TooLarge)) << over.error().display_text();
  // The bytes of the refused reply count too, the piece that passed the limit among them.
  EXPECT_GT(transport->received_bytes->load(), limit + limit / 2);
  // The next request goes through.
  EXPECT_TRUE(send(10));
}

// An expired certificate and one for another host give the same message. Both fail before HTTP
// begins, so the answer set on the server plays no part.
TEST_F(EwsTransportTest, CertificateFailuresAreInvalidProviderData) {
  for (auto kind : {fake_https::TestCa::CertKind::Expired, fake_https::TestCa::CertKind::WrongHost}) {
    // The certificate is an option given when the server is built, so each kind needs a server of
    // its own.
    fake_https::FakeHttpsServer server(fake_https::FakeHttpsServer::Options{.cert = kind});
    auto result = post(server, fake_https::Response::text(200, ""));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display_text(),
              "Invalid data or provider response: Exchange TLS certificate validation failed. Check the "
              "server certificate and the device's trusted certificates.");
  }
}

// A transfer that fails says which failure of the transport it was, by libcurl's code.
TEST_F(EwsTransportTest, TransferFailuresNameTheTransportCode) {
  using quillpost_net::http::HttpError;
  using quillpost_net::http::HttpErrorKind;
  // Pairs the client's error kind and transport code with the provider error they must become.
  // Both inputs are needed, since neither settles the result alone.
  struct Case {
    HttpErrorKind kind;
    int code;
    ProviderErrorKind want;
    std::string text;  // the display text
  };
  const std::string certificate =
      "Invalid data or provider response: Exchange TLS certificate validation failed. Check the server "
      "certificate and the device's trusted certificates.";
  // The code can outweigh the kind. Among the Tls rows, 60 is a certificate failure reported as
  // Protocol, 35 is a handshake failure reported as Network, and 59 falls back to the general
  // interrupted message. Code 67 becomes a sign-in error although its kind is Network.
  const std::vector<Case> cases = {
      {HttpErrorKind::Connect, 6, ProviderErrorKind::Network,
       "Network unavailable: Exchange could not resolve the server (transport code 6)"},
      {HttpErrorKind::Connect, 7, ProviderErrorKind::Network,
       "Network unavailable: Exchange could not connect to the server (transport code 7)"},
      {HttpErrorKind::Timeout, 28, ProviderErrorKind::Network,
       "Network unavailable: Exchange timed out (transport code 28)"},
      {HttpErrorKind::Tls, 35, ProviderErrorKind::Network,
       "Network unavailable: Exchange TLS handshake failed; check the server certificate and certificate "
       "revocation access (transport code 35)"},
      {HttpErrorKind::Tls, 58, ProviderErrorKind::Protocol, certificate},
      {HttpErrorKind::Tls, 60, ProviderErrorKind::Protocol, certificate},
      {HttpErrorKind::Tls, 83, ProviderErrorKind::Protocol, certificate},
      {HttpErrorKind::Network, 4, ProviderErrorKind::Unsupported,
       "Not supported: This build lacks an authentication or TLS feature required by Exchange. Update "
       "Quillpost and check the EWS transport diagnostics."},
      {HttpErrorKind::Network, 67, ProviderErrorKind::Auth, "Sign in required"},
      {HttpErrorKind::Network, 56, ProviderErrorKind::Network,
       "Network unavailable: Exchange connection interrupted (transport code 56)"},
      {HttpErrorKind::Protocol, 8, ProviderErrorKind::Network,
       "Network unavailable: Exchange connection interrupted (transport code 8)"},
      {HttpErrorKind::Tls, 59, ProviderErrorKind::Network,
       "Network unavailable: Exchange connection interrupted (transport code 59)"},
      {HttpErrorKind::RedirectRefused, 47, ProviderErrorKind::Network,
       "Network unavailable: Exchange connection interrupted (transport code 47)"},
      // Failures of the client itself carry no code.
      {HttpErrorKind::TooLarge, 0, ProviderErrorKind::TooLarge,
       "Message exceeds the limit of 134217728 bytes"},
      {HttpErrorKind::Cancelled, 0, ProviderErrorKind::Network,
       "Network unavailable: EWS request worker stopped"},
      {HttpErrorKind::InvalidRequest, 0, ProviderErrorKind::Network,
       "Network unavailable: Could not prepare EWS request"},
      {HttpErrorKind::Protocol, 0, ProviderErrorKind::Network,
       "Network unavailable: Exchange connection interrupted (transport code 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The detail text is filled in so that a leak would show: the word libcurl appears in none of
    // the expected messages.
    const HttpError error{
        .kind = c.kind, .during_connect = false, .detail = "libcurl", .transport_code = c.code};
    const ProviderError mapped = quillpost_ews::transport::map_transfer_error(error);
    EXPECT_EQ(mapped.kind(), c.want);
    EXPECT_EQ(mapped.display_text(), c.text);
  }
  // Stands apart from the table because it is compared through the detail helper and not through
  // the display text.
  EXPECT_EQ(
      quillpost_ews::testing::detail(quillpost_ews::transport::map_transfer_error(HttpError{
          .kind = HttpErrorKind::Network, .during_connect = false, .detail = "", .transport_code = 94})),
      "Exchange authentication negotiation failed (transport code 94). On Windows, use DOMAIN\\username or "
      "your sign-in address and ask your administrator to check NTLM policy and Exchange Extended "
      "Protection. This error does not prove the password is wrong.");

  // The code comes from the transfer itself: a server that is no longer listening refuses the connection.
  std::string url;
  {
    // The server lives only in this block. The URL is copied out first, so after the block it
    // names a port where the server has stopped listening.
    fake_https::FakeHttpsServer gone;
    url = gone.url("/EWS/Exchange.asmx");
  }
  auto transport = quillpost_ews::transport::validate_ews_url(url, "jo", "pw", rt_.executor());
  // Building the transport succeeds with no server behind the URL, so this step opens no
  // connection; the failure shows up only when a request is sent.
  ASSERT_TRUE(transport);
  auto refused = rt_.block_on(quillpost_ews::transport::send_with_retries(
      *transport, quillpost_ews::xml::soap_envelope("<m:CreateItem/>")));
  ASSERT_FALSE(refused);
  // The same text as the table's row for code 7, this time from a real refused connection and not
  // from an error made by hand.
  EXPECT_EQ(refused.error().display_text(),
            "Network unavailable: Exchange could not connect to the server (transport code 7)");
}

// The decision is taken from the finished envelope text, so the operation element inside the SOAP
// body has to be found first.
TEST(EwsReadOnly, OnlyReadingOperationsCount) {
  using quillpost_ews::transport::is_read_only_operation;
  using quillpost_ews::xml::soap_envelope;
  for (const char* reading :
       {"<m:GetItem/>", "<m:SyncFolderItems/>", "<m:GetUserAvailabilityRequest/>", "<m:FindFolder/>"}) {
    EXPECT_TRUE(is_read_only_operation(soap_envelope(reading))) << reading;
  }
  for (const char* writing :
       {"<m:CreateItem/>", "<m:UpdateItem/>", "<m:SendItem/>", "<m:MoveItem/>", "<m:DeleteItem/>"}) {
    EXPECT_FALSE(is_read_only_operation(soap_envelope(writing))) << writing;
  }
  // Text that breaks off inside the tag does not count as reading, even though it names GetItem.
  // Whatever cannot be read here is treated like a write.
  EXPECT_FALSE(is_read_only_operation("<m:GetItem"));
}

}  // namespace
