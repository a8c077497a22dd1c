// The DAV client against scripted servers on loopback: redirects, statuses, oversize answers, hostile XML
// and listings that change under the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_dav/discovery.hpp"
#include "quillpost_dav/exchange.hpp"
#include "quillpost_dav/resources.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace fake = quillpost_test_support::fake_https;
namespace support = quillpost_contracts::support;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_dav::CalDavProvider;
using quillpost_dav::CalDavSession;

// The account that owns the provider and all valid references in these tests. A reference with
// another row number, such as 8, must be refused.
const LocalId kAccount = LocalId::from_row(7);

// Gives errors the same text form in every expectation, which is also what the outcome helper
// compares.
std::string text_of(const quillpost_contracts::provider::ProviderError& e) { return e.display_text(); }

// A template so that one helper serves results of any value type. Success becomes a fixed word
// that no expected error text equals.
template <class T>
std::string outcome(const quillpost_dav::DavResult<T>& r) {
  return r ? std::string("(success)") : text_of(r.error());
}

// Several tests edit this text by searching for "UID:e1", "SUMMARY:Plan", "DTSTART" and
// "END:VCALENDAR" and replacing a fixed number of characters. Changing those parts here breaks the
// edits there.
const char* kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//"
    "EN\r\nBEGIN:VEVENT\r\nUID:e1\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nSUMMARY:Plan\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Declares the prefixes d and c for all fragments built by the helpers below. A fragment that uses
// another prefix, such as the address book one, has to declare it itself.
std::string multistatus(const std::string& responses) {
  return R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" + responses +
         "</d:multistatus>";
}

// Builds a writable calendar with the given comma-separated components. For "VEVENT,VTODO" the
// first pass takes 0 to 6 and moves to 7, the second takes 7 to 12 and moves to 13, past the end,
// which stops the loop. An empty string gives an empty component set, not a missing one.
std::string calendar_response(const std::string& href, const std::string& components = "VEVENT") {
  std::string comps;
  for (std::size_t start = 0; start < components.size();) {
    auto end = components.find(',', start);
    if (end == std::string::npos) end = components.size();
    comps += R"(<c:comp name=")" + components.substr(start, end - start) + R"("/>)";
    start = end + 1;
  }
  return "<d:response><d:href>" + href +
         "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
         "<d:displayname>Work</d:displayname><d:current-user-privilege-set><d:privilege><d:write/></"
         "d:privilege>"
         "</d:current-user-privilege-set><c:supported-calendar-component-set>" +
         comps +
         "</c:supported-calendar-component-set></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
         "</d:response>";
}

// The tag goes into the XML as it is. Quotes are fine in element text, but an ampersand or angle
// bracket would have to be escaped by the caller.
std::string etag_response(const std::string& href, const std::string& etag) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
         "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// Wraps a body as 207, the status WebDAV uses for a multistatus answer.
fake::Response dav(std::string body) {
  return fake::Response::text(207, std::move(body), "application/xml; charset=utf-8");
}

// Gives each test its own HTTPS server and runtime, so handlers and recorded requests don't carry
// over between tests. Helpers build sessions, URLs and account settings that point at that server.
class FakeDavTest : public ::testing::Test {
 protected:
  // Runs once per suite, ahead of the first test body, so the shared test certificate authority is
  // in the environment before any client is created.
  static void SetUpTestSuite() { fake::TestCa::shared().export_to_environment(); }

  // Builds a session directly, without connect and its discovery, for tests of the request layer.
  // The password contains a colon and a non-ASCII letter: in Basic credentials only the first
  // colon separates name from password, and the letter must travel as its UTF-8 bytes.
  std::shared_ptr<const CalDavSession> session(const std::string& base_path = "/cal/") {
    auto s = std::make_shared<CalDavSession>();
    s->base_url = *quillpost_net::url::parse(server.url(base_path));
    s->username = "alice";
    s->password = "p\xC3\xA4ss:word";
    s->http = *quillpost_net::http::HttpClient::create(rt.executor(), {});
    return s;
  }

  // Makes an absolute URL on this test's server. The port belongs to the running server, so paths
  // can't be written as fixed URLs.
  quillpost_net::url::Url at(const std::string& path) { return *quillpost_net::url::parse(server.url(path)); }

  // Takes the address as plain text and checks nothing, so tests can pass malformed or unwanted
  // URLs on to the provider.
  support::AccountSettings settings(std::string url) {
    support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::CalDav;
    s.endpoints[std::string(support::kEndpointCaldavUrl)] = std::move(url);
    return s;
  }

  // A server with one writable event calendar /cal/work/ under the home /cal/.
  void serve_calendar_home(const std::string& components = "VEVENT") {
    // The answer depends on the Depth header. Depth 1 lists the calendar; other depths get a
    // response without a principal or home set, so discovery has to fall back to the base address
    // itself. The components are captured by value because the handler runs after this helper has
    // returned.
    server.on("PROPFIND", "/cal/", [components](const fake::Request& r) {
      if (r.header("Depth") == "1") return dav(multistatus(calendar_response("/cal/work/", components)));
      return dav(multistatus("<d:response><d:href>/cal/</d:href></d:response>"));
    });
  }

  // Members are destroyed in reverse order, so the server goes before the runtime. A provider
  // declared in a derived fixture goes before both.
  quillpost_platform::Runtime rt;
  fake::FakeHttpsServer server;
};

TEST_F(FakeDavTest, RedirectsAreFollowedByHandInsideTheOrigin) {
  // A second server running at the same time has its own port, and a different port is a different
  // origin even on the same host.
  fake::FakeHttpsServer elsewhere;
  // A chain of redirects, each with the path that answers it, and the expected result.
  // elsewhere_requests stays 0 in all cases: the other origin must not be contacted, not merely
  // have its answer discarded.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, fake::Response>> hops;
    const char* outcome;
    std::size_t elsewhere_requests = 0;
  };
  const std::string other_origin = elsewhere.url("/x/");
  // The first chain also covers relative locations: "2" seen from /a/1 is /a/2, and "../a/3" seen
  // from /a/2 is /a/3. Three redirects are followed and the fourth is an error, whatever its
  // target would have answered. A location is held to the same rules as an href, so a query is
  // refused even on the same origin.
  const std::vector<Case> cases = {
      {"three redirects, then an answer",
       {{"/a/0", fake::Response::redirect(301, "/a/1")},
        {"/a/1", fake::Response::redirect(307, "2")},
        {"/a/2", fake::Response::redirect(308, "../a/3")},
        {"/a/3", dav(multistatus(""))}},
       "(success)"},
      {"a fourth redirect",
       {{"/a/0", fake::Response::redirect(302, "/a/1")},
        {"/a/1", fake::Response::redirect(302, "/a/2")},
        {"/a/2", fake::Response::redirect(302, "/a/3")},
        {"/a/3", fake::Response::redirect(302, "/a/4")}},
       "Invalid data or provider response: Too many CalDAV redirects"},
      {"a redirect to another origin",
       {{"/a/0", fake::Response::redirect(302, other_origin)}},
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
      {"a redirect to plain http on the same host",
       {{"/a/0",
         fake::Response::redirect(302, "http://localhost:" + std::to_string(server.port()) + "/a/1")}},
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
      {"a redirect with a query",
       {{"/a/0", fake::Response::redirect(302, "/a/1?x=1")}},
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
      {"a redirect without location",
       {{"/a/0", fake::Response::text(302, "")}},
       "Invalid data or provider response: CalDAV redirect lacks location"},
      {"a 304 without location",
       {{"/a/0", fake::Response::text(304, "")}},
       "Invalid data or provider response: CalDAV redirect lacks location"},
      {"a location with a byte above 0x7E",
       {{"/a/0", fake::Response::text(302, "").header("Location", "/a/\xC3\xA9")}},
       "Invalid data or provider response: CalDAV redirect lacks location"},
  };
  // The other server would answer with a valid multistatus, so a client that did follow the
  // redirect would show up as a success and as a recorded request.
  elsewhere.otherwise([](const fake::Request&) { return dav(multistatus("")); });
  for (const auto& c : cases) {
    // Clears the requests of the previous case, since the checks at the end of the loop look at
    // every recorded one. Each case sets its own answer for /a/0, where all chains start.
    server.clear_requests();
    for (const auto& [path, response] : c.hops) server.on("PROPFIND", path, response);
    auto s = session();
    // The method and body are given once and have to survive every hop, which the loop over the
    // recorded requests checks.
    auto r = rt.block_on(quillpost_dav::send_request(s, "PROPFIND", at("/a/0"), {}, std::string("<x/>")));
    // A response object alone is not proof of success here, because send_request can return one
    // with an error status. Only 207 counts, and any other status is reported with its number.
    if (r && r->status != 207) {
      ADD_FAILURE() << c.what << ": status " << r->status;
      continue;
    }
    EXPECT_EQ(outcome(r), c.outcome) << c.what;
    EXPECT_EQ(elsewhere.requests().size(), c.elsewhere_requests) << c.what;
    // Every hop carried the account's credentials and the same body.
    for (const auto& request : server.requests()) {
      // The credentials are expected on every hop. That is acceptable only because no hop leaves
      // the origin, which the refused cases above establish.
      EXPECT_EQ(request.header("Authorization"),
                "Basic " + quillpost_platform::base64_encode("alice:p\xC3\xA4ss:word"))
          << c.what;
      EXPECT_EQ(request.body, "<x/>") << c.what;
    }
  }
}

TEST_F(FakeDavTest, FirstTargetOutsideTheOriginIsNeverSent) {
  fake::FakeHttpsServer elsewhere;
  // The session belongs to one server and the target to the other. The check comes before the
  // first connection and has its own error text, different from the one for a redirect that leaves
  // the origin.
  auto r = rt.block_on(quillpost_dav::send_request(
      session(), "GET", *quillpost_net::url::parse(elsewhere.url("/x")), {}, std::nullopt));
  EXPECT_EQ(outcome(r), "Invalid data or provider response: CalDAV request left configured origin");
  // The error alone would not show that the credentials stayed at home; the empty request list
  // does.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(FakeDavTest, ASeeOtherRepeatsThePutWithItsBody) {
  // HTTP clients commonly turn a 303 into a GET without a body. Here that would fetch b.ics and
  // look like a success although nothing was written, so the method and body must be kept.
  server.on("PUT", "/cal/work/a.ics", fake::Response::redirect(303, "/cal/work/b.ics"));
  server.on("PUT", "/cal/work/b.ics", fake::Response::text(201, ""));
  auto r = rt.block_on(
      quillpost_dav::send_request(session(), "PUT", at("/cal/work/a.ics"), {}, std::string(kEvent)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 201);
  auto requests = server.requests();
  // Fatal, because the second request is indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, kEvent);
}

TEST_F(FakeDavTest, StatusesAndBodySizes) {
  // A complete answer and the outcome expected after both the head and the body have been handled.
  struct Case {
    fake::Response response;
    const char* outcome;
  };
  // Statuses 401, 403, 404 and 412 have errors of their own; the others, a 429 with its retry hint
  // included, share one rejection text. The size limit is inclusive: 4,194,304 bytes (4 MiB) pass
  // and one more byte fails.
  std::vector<Case> cases = {
      {fake::Response::text(401, "no"), "Sign in required"},
      {fake::Response::text(403, "no"), "Permission denied"},
      {fake::Response::text(404, "no"), "Item not found"},
      {fake::Response::text(412, "no"), "Item changed or conflicts with existing data"},
      {fake::Response::text(409, "no"),
       "Invalid data or provider response: CalDAV server rejected the request"},
      {fake::Response::retry_after(429, "5"),
       "Invalid data or provider response: CalDAV server rejected the request"},
      {fake::Response::text(503, "no"),
       "Invalid data or provider response: CalDAV server rejected the request"},
      {fake::Response::oversize(4194304), "(success)"},
      {fake::Response::oversize(4194305), "Message exceeds the limit of 4194304 bytes"},
  };
  // An answer that is no success is judged by its status alone, however long its body; a redirect's body
  // is never read either.
  const std::string long_page(4194305, 'x');
  const std::vector<std::pair<int, const char*>> long_refusals = {
      {401, "Sign in required"},
      {404, "Item not found"},
      {503, "Invalid data or provider response: CalDAV server rejected the request"}};
  // Adds the same refusals with the long page as body. The expected texts equal those of the short
  // answers, so the length has no influence.
  for (const auto& [status, text] : long_refusals)
    cases.push_back({fake::Response::text(status, long_page), text});
  server.on("GET", "/cal/moved", fake::Response::text(200, "here"));
  // The redirect's own body is over the limit, yet the run succeeds with the short body of
  // /cal/moved.
  cases.push_back({fake::Response::text(302, long_page).header("Location", "/cal/moved"), "(success)"});
  auto dropped = fake::Response::text(200, std::string(4096, 'x'));
  // The connection is reset after 100 of 4096 body bytes. A success status has already arrived by
  // then, so the failure has to come from reading the body and must not pass as a shorter text.
  dropped.reset_after = 100;
  cases.push_back({dropped, "Network unavailable: CalDAV connection failed"});
  for (const auto& c : cases) {
    server.on("GET", "/cal/x", c.response);
    // Works in two steps: send_request obtains the head, then read_response judges the status and
    // reads the body. An error from the first step is carried into the same result type, so one
    // comparison covers both.
    auto sent = rt.block_on(quillpost_dav::send_request(session(), "GET", at("/cal/x"), {}, std::nullopt));
    auto body = sent ? quillpost_dav::read_response(std::move(*sent))
                     : quillpost_dav::DavResult<std::string>(std::unexpected(sent.error()));
    EXPECT_EQ(outcome(body), c.outcome) << c.response.status;
  }
}

TEST_F(FakeDavTest, AccountSettingsAreCheckedBeforeAnyRequest) {
  // Settings and credentials passed to connect, and the error expected. Exactly one of the two is
  // at fault in each case.
  struct Case {
    const char* what;
    support::AccountSettings settings;
    support::Credentials credentials;
    const char* outcome;
  };
  // The valid starting point. Each variant below changes one thing, so the reported error can only
  // come from that change.
  auto good = [&] { return settings(server.url("/cal/")); };
  auto imap = good();
  imap.kind = quillpost_contracts::model::AccountKind::Imap;
  auto no_url = good();
  no_url.endpoints.clear();
  auto pw = support::Credentials::password("alice", "secret");
  // The fragment case is a bare "#" with nothing after it, which is refused as well. An empty
  // address counts as an invalid URL, while a missing one is reported as required. Credentials
  // that are not a non-empty password all give "Sign in required", a bearer token included.
  const std::vector<Case> cases = {
      {"another kind", imap, pw, "Invalid data or provider response: Expected CalDAV account"},
      {"no address", no_url, pw, "Invalid data or provider response: CalDAV URL is required"},
      {"empty address", settings(""), pw, "Invalid data or provider response: Invalid CalDAV URL"},
      {"plain http", settings("http://localhost/cal/"), pw,
       "Invalid data or provider response: CalDAV needs a plain HTTPS URL without credentials"},
      {"user name", settings("https://bob@localhost/cal/"), pw,
       "Invalid data or provider response: CalDAV needs a plain HTTPS URL without credentials"},
      {"user and password", settings("https://bob:pw@localhost/cal/"), pw,
       "Invalid data or provider response: CalDAV needs a plain HTTPS URL without credentials"},
      {"query", settings("https://localhost/cal/?a"), pw,
       "Invalid data or provider response: CalDAV needs a plain HTTPS URL without credentials"},
      {"fragment", settings("https://localhost/cal/#"), pw,
       "Invalid data or provider response: CalDAV needs a plain HTTPS URL without credentials"},
      {"access token", good(), support::Credentials::bearer("t"), "Sign in required"},
      {"no credentials", good(), support::Credentials::none(), "Sign in required"},
      {"empty password", good(), support::Credentials::password("alice", ""), "Sign in required"},
  };
  for (const auto& c : cases) {
    // A new provider for each case, so that no state from an earlier connect can affect the
    // result.
    CalDavProvider provider(kAccount);
    auto r = rt.block_on(provider.connect(c.credentials, c.settings));
    EXPECT_EQ(r ? std::string("(success)") : text_of(r.error()), c.outcome) << c.what;
  }
  // The credential cases use the real server address, so this would catch a check that runs only
  // after a first request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeDavTest, ConnectNeedsAnEventCalendarAndLeavesTheProviderUnconnectedOnFailure) {
  CalDavProvider provider(kAccount);
  auto pw = support::Credentials::password("alice", "secret");
  // Upper-case scheme and host with an explicit port are normalised by parsing.
  auto address = server.url("/cal/");
  address.replace(0, 17, "HTTPS://LOCALHOST");
  serve_calendar_home();
  // The first connect succeeds on purpose: the later steps need an existing session to show that a
  // failed connect removes it.
  auto connected = rt.block_on(provider.connect(pw, settings(address)));
  ASSERT_TRUE(connected.has_value()) << text_of(connected.error());
  EXPECT_TRUE(connected->capabilities.calendar);
  EXPECT_TRUE(connected->identities.empty());
  auto calendars = rt.block_on(provider.list_calendars());
  ASSERT_TRUE(calendars.has_value());
  // Fatal, because the next lines index the only calendar.
  ASSERT_EQ(calendars->size(), 1u);
  // The remote id is the normalised URL in lower case, even though the account address was given
  // in upper case. Ids stored for a calendar therefore don't depend on how the user typed the
  // address.
  EXPECT_EQ((*calendars)[0].remote.remote_id, server.url("/cal/work/"));
  EXPECT_TRUE((*calendars)[0].is_default);

  // A server whose only calendar holds tasks: refused, and the earlier session is gone.
  serve_calendar_home("VTODO");
  auto refused = rt.block_on(provider.connect(pw, settings(server.url("/cal/"))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of(refused.error()), "Not supported: No VEVENT calendars at the CalDAV URL");
  // A failed connect does not fall back to the previous session. "Sign in required" is what a
  // provider without a session answers.
  EXPECT_EQ(outcome(rt.block_on(provider.list_calendars())), "Sign in required");

  // A server whose answers give an element more attributes than any DAV property has: refused before they
  // are read (libxml2 took about half a minute of an I/O thread for each such answer of 120,000).
  std::string flood = "<d:displayname";
  for (int i = 0; i < 2000; ++i) flood += " a" + std::to_string(i) + "=\"\"";
  flood += ">Work</d:displayname>";
  // The lambda refers to the local flood text, so that string has to live as long as requests can
  // arrive.
  server.on("PROPFIND", "/cal/", [&](const fake::Request&) {
    std::string answer = calendar_response("/cal/work/");
    // 35 is the length of the complete displayname element, tags included (15 + 4 + 16).
    answer.replace(answer.find("<d:displayname>Work</d:displayname>"), 35, flood);
    return dav(multistatus(answer));
  });
  auto flooded = rt.block_on(provider.connect(pw, settings(server.url("/cal/"))));
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(text_of(flooded.error()), "Invalid data or provider response: DAV XML exceeds limits");

  // A server whose answer opens 30 elements of 250 namespace declarations each around 90,000 elements of
  // the outermost namespace: refused before it is read (libxml2 walked every declaration in scope for each
  // element, some 25 s of CPU for an account added at such a server).
  std::string nest;
  std::string unnest;
  for (int level = 0; level < 30; ++level) {
    nest += "<d:x";
    for (int n = 0; n < 250; ++n) {
      nest += " xmlns:n" + std::to_string(level) + "_" + std::to_string(n) + "=\"urn:n:" + std::to_string(n) +
              "\"";
    }
    nest += ">";
    unnest += "</d:x>";
  }
  // The many small elements sit inside all 30 levels, so each of them has every one of the 7500
  // declarations in scope.
  for (int i = 0; i < 90000; ++i) nest += "<d:y/>";
  server.on("PROPFIND", "/cal/", [&](const fake::Request&) {
    return dav(multistatus(nest + unnest + calendar_response("/cal/work/")));
  });
  auto declared = rt.block_on(provider.connect(pw, settings(server.url("/cal/"))));
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(text_of(declared.error()), "Invalid data or provider response: DAV XML exceeds limits");

  // A refused password.
  server.on("PROPFIND", "/cal/", fake::Response::text(401, ""));
  auto wrong = rt.block_on(
      provider.connect(support::Credentials::password("alice", "wrong"), settings(server.url("/cal/"))));
  EXPECT_EQ(wrong ? std::string("(success)") : text_of(wrong.error()), "Sign in required");

  // Refusals that never reach the server.
  server.clear_requests();
  // A well-formed reference with a strong tag, so the refusals below are about the operation and
  // not about the reference.
  RemoteRef event{kAccount, server.url("/cal/work/e.ics"), "\"1\""};
  EXPECT_EQ(outcome(rt.block_on(provider.respond_to_invitation(event, {}, std::nullopt))),
            "Not supported: CalDAV invitation response");
  EXPECT_EQ(outcome(rt.block_on(provider.free_busy({"a@b.test"}, {}))), "Not supported: CalDAV free-busy");
  // Here the last argument is true, which other tests pass as false. With true the save is refused
  // before anything is sent, instead of storing the event without the requested scheduling.
  EXPECT_EQ(outcome(rt.block_on(provider.save_event(event, kEvent, std::nullopt, true))),
            "Not supported: CalDAV scheduling has not been verified");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeDavTest, DiscoveryFollowsThePrincipalToItsHomeSets) {
  // Builds a response with arbitrary properties under one successful propstat, for shapes that
  // calendar_response can't produce.
  auto prop_response = [](const std::string& href, const std::string& props) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  };
  const std::string calendar = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>";
  const std::string write =
      "<d:current-user-privilege-set><d:privilege><d:write/></d:privilege>"
      "</d:current-user-privilege-set>";
  // The privilege "all" has to count as write access; home/b uses it and is expected to be
  // writable.
  const std::string all =
      "<d:current-user-privilege-set><d:privilege><d:all/></d:privilege>"
      "</d:current-user-privilege-set>";
  // An empty name gives a component set that is present but empty, which excludes the calendar. A
  // calendar without the element is accepted, as home/b, home/d and home/h show.
  auto comps = [](const std::string& names) {
    std::string out = "<c:supported-calendar-component-set>";
    if (!names.empty()) out += R"(<c:comp name=")" + names + R"("/>)";
    return out + "</c:supported-calendar-component-set>";
  };
  // The handler captures this by reference. Assigning a new value at the end of the test changes
  // the server's answer without registering another handler.
  std::string principal_href = "/p/";
  server.on("PROPFIND", "/dav/", [&](const fake::Request&) {
    return dav(multistatus(prop_response("/dav/", "<d:current-user-principal><d:href>" + principal_href +
                                                      "</d:href></d:current-user-principal>")));
  });
  // The principal also names an address book home that fails: calendars never ask it.
  server.on(
      "PROPFIND", "/p/",
      dav(multistatus(prop_response("/p/",
                                    "<c:calendar-home-set><d:href>/home/</d:href><d:href>/ignored/</d:href>"
                                    "</c:calendar-home-set><a:addressbook-home-set xmlns:a=\"urn:ietf:params:"
                                    "xml:ns:carddav\"><d:href>/books/</d:href></a:addressbook-home-set>"))));
  server.on("PROPFIND", "/books/", fake::Response::text(500, ""));
  // Listed with b before a, while the expected result is ordered by address. Entry d has an empty
  // displayname and keeps it, whereas h has none at all and gets the fallback name "Calendar".
  // Neither states a privilege, so both are read-only.
  server.on(
      "PROPFIND", "/home/",
      dav(multistatus(
          prop_response("/home/", "<d:resourcetype><d:collection/></d:resourcetype>") +
          prop_response("/home/b/", calendar + all + "<d:displayname>B</d:displayname>") +
          prop_response("/home/a/", calendar + write + comps("VEVENT") + "<d:displayname>A</d:displayname>") +
          prop_response("/home/c/", calendar + write + comps("VTODO") + "<d:displayname>C</d:displayname>") +
          prop_response("/home/d/", calendar + "<d:displayname></d:displayname>") +
          prop_response("/home/e/", calendar + comps("")) + prop_response("/home/f", calendar + write) +
          prop_response("/home/h/", calendar) +
          prop_response("/home/g/",
                        "<d:resourcetype><d:collection/><a:addressbook "
                        "xmlns:a=\"urn:ietf:params:xml:ns:carddav\"/></d:resourcetype>" +
                            write + "<d:displayname>G</d:displayname>"))));
  // Starts at /dav/, which is neither the principal nor the home, so the calendars can be found
  // only by following the links.
  auto s = session("/dav/");
  auto found = rt.block_on(quillpost_dav::discover_calendars(s));
  ASSERT_TRUE(found.has_value()) << text_of(found.error());
  using C = quillpost_dav::DiscoveredCalendar;
  // Hides the fixture's helper of the same name: the comparisons need the URL as a string, not as
  // a parsed object.
  auto at = [&](const std::string& path) { return server.url(path); };
  // Calendars only: not the task list (c), the empty component set (e), the path without final "/" (f) or
  // the address book (g).
  EXPECT_EQ(*found, (std::vector<C>{
                        {at("/home/a/"), "A", true},
                        {at("/home/b/"), "B", true},
                        {at("/home/d/"), "", false},
                        {at("/home/h/"), "Calendar", false},
                    }));
  // The calendar home is asked at Depth 1, the address book home never.
  std::vector<std::string> asked;
  // Joins path and depth, so one comparison checks the order, the number and the depth of all
  // requests.
  for (const auto& r : server.requests()) asked.push_back(r.path + " " + r.header("Depth").value_or(""));
  EXPECT_EQ(asked, (std::vector<std::string>{"/dav/ 0", "/dav/ 0", "/p/ 0", "/home/ 1"}));

  // A read-only calendar takes no writes, and nothing is sent to it.
  CalDavProvider provider(kAccount);
  // The provider runs the same discovery again during connect, so its requests are cleared before
  // the write is tried.
  auto connected = rt.block_on(
      provider.connect(support::Credentials::password("alice", "secret"), settings(server.url("/dav/"))));
  ASSERT_TRUE(connected.has_value()) << text_of(connected.error());
  server.clear_requests();
  EXPECT_EQ(outcome(rt.block_on(
                provider.save_event({kAccount, at("/home/d/"), std::nullopt}, kEvent, std::nullopt, false))),
            "Permission denied");
  // The refusal comes from the privileges that discovery reads, so PROPFIND requests are expected.
  // A PUT or GET here would mean the write had been started.
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "PROPFIND");

  // A principal on another host ends discovery.
  principal_href = "https://evil.test/p/";
  EXPECT_EQ(outcome(rt.block_on(quillpost_dav::discover_calendars(s))),
            "Invalid data or provider response: CalDAV returned an untrusted URL");
}

// Adds a connected provider and helpers that script one calendar: listing sets what the REPORT
// returns, resource sets a member, and sync runs one synchronization against them.
class FakeDavSyncTest : public FakeDavTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can take a connected
  // provider for granted.
  void SetUp() override {
    serve_calendar_home();
    auto connected = rt.block_on(
        provider.connect(support::Credentials::password("alice", "secret"), settings(server.url("/cal/"))));
    ASSERT_TRUE(connected.has_value()) << text_of(connected.error());
  }

  void listing(std::string responses) {
    // The report text is changed by the test and read by the handler while a request is served, so
    // both sides take the lock.
    std::lock_guard guard(lock);
    report = multistatus(responses);
    // The handler reads the fixture's member and not a copy, so each call replaces the listing for
    // requests that follow.
    server.on("REPORT", "/cal/work/", [this](const fake::Request&) {
      std::lock_guard guard(lock);
      return dav(report);
    });
  }

  void resource(const std::string& path, const std::string& etag, std::string text = kEvent) {
    // The GET is answered without looking at If-Match. A test that needs the condition to matter
    // has to register its own status or check the recorded request.
    server.on("GET", path, fake::Response::text(200, std::move(text), "text/calendar").header("ETag", etag));
  }

  quillpost_dav::DavResult<support::EventChanges> sync(std::optional<std::string> checkpoint) {
    // Without a checkpoint this is a full run; with one, only the differences from it are
    // answered.
    return rt.block_on(
        provider.sync_events({kAccount, server.url("/cal/work/"), std::nullopt}, std::move(checkpoint), {}));
  }

  // Connected in SetUp and kept for the whole test, so any state left by one call is present in
  // the next.
  CalDavProvider provider{kAccount};
  std::mutex lock;
  std::string report;
};

// Every fault of the listing or of a member's answer fails the whole run with its error; nothing of the run
// is answered and the caller keeps its checkpoint.
TEST_F(FakeDavSyncTest, AnyBadListingEntryOrMemberFailsTheRun) {
  // The common start of the error texts. Cases without it expect an error of another kind, such as
  // a conflict or a missing item.
  const std::string why = "Invalid data or provider response: ";
  // The server names the tag property but reports it as 404, so no tag is listed. The reader drops
  // such a propstat, and the missing tag is noticed when the listing is evaluated.
  const std::string no_tag =
      "<d:response><d:href>/cal/work/e.ics</d:href><d:propstat><d:prop><d:getetag/></d:prop>"
      "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>";
  std::string mixed = kEvent;
  // Adds a complete second event with another UID inside the same calendar object, so the text
  // parses and only the mixed UIDs are wrong.
  mixed.insert(
      mixed.find("END:VCALENDAR"),
      "BEGIN:VEVENT\r\nUID:other\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260102T090000Z\r\nEND:VEVENT\r\n");
  const std::string todo =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTODO\r\nUID:t1\r\n"
      "DTSTAMP:20260101T000000Z\r\nSUMMARY:Task\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  // A member as a well-behaved server returns it, with the tag of the listing by default. Cases
  // override the text or the tag to introduce one fault.
  const auto get = [](std::string text, const std::string& etag = "\"1\"") {
    return fake::Response::text(200, std::move(text), "text/calendar").header("ETag", etag);
  };
  // A text that breaks off after its head, and one sent without a length that runs past the limit: the
  // head is judged before the body.
  const auto broken = [&](fake::Response r) {
    // Replaces the body with 4096 bytes and cuts the connection after 100. The headers given by
    // the caller stay, so the tag can still be judged.
    r.body = std::string(4096, 'x');
    r.reset_after = 100;
    return r;
  };
  const auto endless = [&](fake::Response r) {
    // Five chunks of 1 MiB are 5,242,880 bytes, over the limit of 4,194,304. No length is
    // announced, so the excess is found only by counting while reading.
    r.chunks.assign(5, std::string(1 << 20, 'x'));
    return r;
  };
  // The listing, the one member it may lead to, and the expected error. When the listing itself is
  // at fault the member stays valid, so the error can't come from the GET.
  struct Case {
    const char* what;
    std::string report;
    fake::Response member;
    std::string outcome;
  };
  // The tag is compared twice. The listed one must be usable as a condition, and the one on the
  // GET must be strong and equal to it. A 200 answer with tag "2" for a member listed with "1" is
  // therefore a conflict, which also covers a server that ignores If-Match. In the last two cases
  // the head and the body are both bad, and the head's error must win.
  const std::vector<Case> cases = {
      {"document type declaration", "<!DOCTYPE x><d:multistatus xmlns:d=\"DAV:\"/>", get(kEvent),
       why + "DAV DTDs are forbidden"},
      {"the same resource twice",
       multistatus(etag_response("/cal/work/e.ics", "\"1\"") + etag_response("/cal/work/e.ics", "\"1\"")),
       get(kEvent), why + "Duplicate or excessive CalDAV resources"},
      {"the collection itself", multistatus(etag_response("/cal/work/", "\"1\"")), get(kEvent),
       why + "CalDAV resource is outside its collection"},
      {"a member of another calendar", multistatus(etag_response("/cal/home/e.ics", "\"1\"")), get(kEvent),
       why + "CalDAV resource is outside its collection"},
      {"a member on another server", multistatus(etag_response("https://evil.test/cal/work/e.ics", "\"1\"")),
       get(kEvent), why + "CalDAV returned an untrusted URL"},
      {"no tag listed", multistatus(no_tag), get(kEvent), why + "CalDAV resource lacks ETag"},
      {"a weak tag", multistatus(etag_response("/cal/work/e.ics", "W/\"1\"")), get(kEvent),
       why + "CalDAV resource lacks a usable ETag"},
      {"a tag with a space", multistatus(etag_response("/cal/work/e.ics", "\"a b\"")), get(kEvent),
       why + "CalDAV resource lacks a usable ETag"},
      {"a bare token of 129 characters", multistatus(etag_response("/cal/work/e.ics", std::string(129, 'a'))),
       get(kEvent), why + "CalDAV resource lacks a usable ETag"},
      {"a refused GET", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       fake::Response::text(500, "broken"), why + "CalDAV server rejected the request"},
      {"a member gone since the listing", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       fake::Response::text(404, ""), "Item not found"},
      {"a member changed since the listing", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       get(kEvent, "\"2\""), "Item changed or conflicts with existing data"},
      {"a GET without a strong tag", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       get(kEvent, "W/\"1\""), why + "CalDAV resource lacks a strong ETag"},
      {"a text that is not UTF-8", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       get("BEGIN:VCALENDAR\r\nX-NAME:caf\xe9\r\nEND:VCALENDAR\r\n"), why + "Calendar resource is not UTF-8"},
      {"two UIDs in one resource", multistatus(etag_response("/cal/work/e.ics", "\"1\"")), get(mixed),
       why + "Calendar resource contains mixed UIDs"},
      {"a task listed by a server that ignores the filter",
       multistatus(etag_response("/cal/work/e.ics", "\"1\"")), get(todo), why + "Invalid calendar resource"},
      {"a text the reader refuses", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       get("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n"), why + "Invalid calendar resource"},
      {"a text over the limit", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       fake::Response::oversize(4194305).header("ETag", "\"1\""),
       "Message exceeds the limit of 4194304 bytes"},
      {"a text over the limit without its length", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       endless(get("")), "Message exceeds the limit of 4194304 bytes"},
      {"a text that breaks off", multistatus(etag_response("/cal/work/e.ics", "\"1\"")), broken(get("")),
       "Network unavailable: CalDAV connection failed"},
      {"a broken text without a strong tag", multistatus(etag_response("/cal/work/e.ics", "\"1\"")),
       broken(get("", "W/\"1\"")), why + "CalDAV resource lacks a strong ETag"},
      {"an endless text of a member changed since the listing",
       multistatus(etag_response("/cal/work/e.ics", "\"1\"")), endless(get("", "\"2\"")),
       "Item changed or conflicts with existing data"},
  };
  for (const auto& c : cases) {
    // Both answers are replaced for every case, so nothing is left over from the one before.
    server.on("REPORT", "/cal/work/", dav(c.report));
    server.on("GET", "/cal/work/e.ics", c.member);
    EXPECT_EQ(outcome(sync(std::nullopt)), c.outcome) << c.what;
  }
  // The listing itself: over the limit of one answer, or refused (a server without the report included).
  server.on("REPORT", "/cal/work/", fake::Response::oversize(4194305));
  EXPECT_EQ(outcome(sync(std::nullopt)), "Message exceeds the limit of 4194304 bytes");
  for (int status : {400, 405, 500, 501}) {
    server.on("REPORT", "/cal/work/", fake::Response::text(status, ""));
    EXPECT_EQ(outcome(sync(std::nullopt)), why + "CalDAV server rejected the request") << status;
  }
  server.clear_requests();
  (void)sync(std::nullopt);
  // Discovery still sends PROPFIND to the home. What must not happen is a PROPFIND on the calendar
  // itself as a substitute for the refused report.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.method == "PROPFIND" && r.path == "/cal/work/");
}

// A calendar of 10,000 resources is read; one more fails the run, even when every member is unchanged.
TEST_F(FakeDavSyncTest, TenThousandResourcesPassAndOneMoreFails) {
  // Holds the same addresses and tags as the listing, so all 10,000 members count as unchanged and
  // no GET is needed.
  std::map<std::string, std::string> known;
  std::string responses;
  // At six elements per response and about 160 bytes each, the listing has some 60,000 elements
  // and 1.6 MB. It stays below the XML and size limits, so only the resource count can refuse the
  // longer one.
  for (int i = 0; i < 10000; ++i) {
    const std::string path = "/cal/work/" + std::to_string(i) + ".ics";
    known[server.url(path)] = "\"1\"";
    responses += etag_response(path, "\"1\"");
  }
  // Written with the library's own function, so the text can be compared byte for byte with the
  // checkpoint that comes back.
  const auto checkpoint = quillpost_dav::write_checkpoint({server.url("/cal/work/"), known});
  listing(responses);
  auto all = sync(checkpoint);
  ASSERT_TRUE(all.has_value()) << text_of(all.error());
  EXPECT_EQ(all->checkpoint, checkpoint);
  // The extra member is the 10,001st. The limit counts what the listing holds, not what has to be
  // fetched.
  listing(responses + etag_response("/cal/work/extra.ics", "\"1\""));
  EXPECT_EQ(outcome(sync(checkpoint)),
            "Invalid data or provider response: Duplicate or excessive CalDAV resources");
}

// A synchronization answers once, with every member it read.
TEST_F(FakeDavSyncTest, AFirstSyncAnswersEveryMemberAtOnce) {
  std::string responses;
  std::vector<std::string> uids;
  for (int i = 0; i < 250; ++i) {
    // Numbers without leading zeros make the listing order differ from byte order: b2 is listed
    // before b10 but sorts after it. The final comparison therefore proves that listing order is
    // kept.
    uids.push_back("b" + std::to_string(i));
    std::string text = kEvent;
    // Each member gets its own UID, since the result is identified by UID. The six characters of
    // "UID:e1" are replaced whatever the length of the new one.
    text.replace(text.find("UID:e1"), 6, "UID:" + uids.back());
    responses += etag_response("/cal/work/" + uids.back() + ".ics", "\"1\"");
    resource("/cal/work/" + uids.back() + ".ics", "\"1\"", text);
  }
  listing(responses);
  RemoteRef calendar{kAccount, server.url("/cal/work/"), std::nullopt};
  auto whole = rt.block_on(provider.sync_events(calendar, std::nullopt, {}));
  ASSERT_TRUE(whole.has_value()) << text_of(whole.error());
  std::vector<std::string> seen;
  for (const auto& event : whole->created) seen.push_back(event.uid);
  // Compares order and completeness together: a missing, repeated or moved member would make the
  // lists differ.
  EXPECT_EQ(seen, uids);
}

// New and changed members are read by one GET each, in the order of the listing, conditional on the listed
// tag; a bare token is the tag in quotes. Removed members come in byte order of their address.
TEST_F(FakeDavSyncTest, RunsReadWhatMovedOneByOneAndNameWhatWent) {
  // Gives each resource a UID equal to its file name, so the results can be traced back to their
  // members.
  const auto event = [](const std::string& uid) {
    std::string text = kEvent;
    text.replace(text.find("UID:e1"), 6, "UID:" + uid);
    return text;
  };
  // The order z, b, a, y is neither sorted nor reversed, so a client that sorts in either
  // direction is noticed.
  listing(etag_response("/cal/work/z.ics", "\"1\"") + etag_response("/cal/work/b.ics", "tok-1") +
          etag_response("/cal/work/a.ics", "\"1\"") + etag_response("/cal/work/y.ics", "\"1\""));
  for (const char* name : {"z", "a", "y"})
    resource(std::string("/cal/work/") + name + ".ics", "\"1\"", event(name));
  // The GET answers with the quoted form of the bare token from the listing. The run succeeds only
  // if the listed token is quoted before the two are compared.
  resource("/cal/work/b.ics", "\"tok-1\"", event("b"));
  // Drops the requests made by SetUp, so the GETs collected below belong to this run.
  server.clear_requests();
  auto first = sync(std::nullopt);
  ASSERT_TRUE(first.has_value()) << text_of(first.error());
  std::vector<std::string> uids;
  for (const auto& item : first->created) uids.push_back(item.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"z", "b", "a", "y"}));
  EXPECT_TRUE(first->updated.empty() && first->removed.empty());
  // The event keeps the quoted tag, which is the form a later conditional write has to send.
  EXPECT_EQ(first->created[1].remote.remote_rev, "\"tok-1\"");
  std::vector<std::pair<std::string, std::string>> gets;
  // The value of If-Match is recorded with each path. An absent header becomes an empty string and
  // fails the comparison.
  for (const auto& r : server.requests())
    if (r.method == "GET") gets.emplace_back(r.path, r.header("If-Match").value_or(""));
  EXPECT_EQ(gets, (std::vector<std::pair<std::string, std::string>>{{"/cal/work/z.ics", "\"1\""},
                                                                    {"/cal/work/b.ics", "\"tok-1\""},
                                                                    {"/cal/work/a.ics", "\"1\""},
                                                                    {"/cal/work/y.ics", "\"1\""}}));
  // Spelled out by hand to fix the stored format. Members are in byte order here although they
  // were fetched in listing order, and the bare token is stored with quotes.
  EXPECT_EQ(first->checkpoint, "{\"calendar\":\"" + server.url("/cal/work/") + "\",\"etags\":{\"" +
                                   server.url("/cal/work/a.ics") + "\":\"\\\"1\\\"\",\"" +
                                   server.url("/cal/work/b.ics") + "\":\"\\\"tok-1\\\"\",\"" +
                                   server.url("/cal/work/y.ics") + "\":\"\\\"1\\\"\",\"" +
                                   server.url("/cal/work/z.ics") + "\":\"\\\"1\\\"\"}}");

  // The same listing again: no GET, nothing changed, the same checkpoint.
  server.clear_requests();
  auto again = sync(first->checkpoint);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->created.empty() && again->updated.empty() && again->removed.empty());
  // An unchanged calendar gives back an identical text, so the bare token has to be quoted again
  // before it is compared with the stored tag. Otherwise b.ics would count as changed on every
  // run.
  EXPECT_EQ(again->checkpoint, first->checkpoint);
  for (const auto& r : server.requests()) EXPECT_NE(r.method, "GET");

  // b.ics changed; z.ics and a.ics went (named in byte order, whatever the listing's order before).
  listing(etag_response("/cal/work/b.ics", "\"2\"") + etag_response("/cal/work/y.ics", "\"1\""));
  // The tag must follow the listing. Left at the old value, the GET would end the run as a
  // conflict.
  resource("/cal/work/b.ics", "\"2\"", event("b"));
  // Starts from the first checkpoint, which knows four members. Of these y.ics is unchanged, b.ics
  // has a new tag, and a.ics and z.ics are missing from the listing.
  auto moved = sync(first->checkpoint);
  ASSERT_TRUE(moved.has_value()) << text_of(moved.error());
  EXPECT_TRUE(moved->created.empty());
  ASSERT_EQ(moved->updated.size(), 1u);
  EXPECT_EQ(moved->updated[0].remote.remote_rev, "\"2\"");
  EXPECT_EQ(moved->removed,
            (std::vector<std::string>{server.url("/cal/work/a.ics"), server.url("/cal/work/z.ics")}));

  // Checkpoints that cannot be used ask for a full run; other members, their order and white space do not
  // matter.
  for (std::string bad : {std::string("{}"), quillpost_dav::write_checkpoint({server.url("/cal/home/"), {}}),
                          std::string(4194305, ' ')}) {
    auto r = sync(bad);
    ASSERT_FALSE(r.has_value());
    // Three reasons give the same answer: a text without the required members, a checkpoint of
    // another calendar, and one a byte over 4 MiB. A conflict lets the caller drop the checkpoint,
    // whereas an empty result would look as if nothing had changed.
    EXPECT_EQ(r.error().kind(), quillpost_contracts::provider::ProviderErrorKind::Conflict);
  }
  // The set of tags is empty but the calendar is right, so this is a valid checkpoint that knows
  // no members.
  const std::string reordered =
      "{ \"extra\": 1, \"etags\": {}, \"calendar\": \"" + server.url("/cal/work/") + "\" }";
  auto read = sync(reordered);
  ASSERT_TRUE(read.has_value()) << text_of(read.error());
  // Both members now in the listing, b.ics and y.ics, are new to a checkpoint without tags.
  // Nothing is reported as removed, because it named nothing.
  EXPECT_EQ(read->created.size(), 2u);
}

TEST_F(FakeDavSyncTest, CollectionsOutsideDiscoveryOrWithoutFinalSlashAreNotFound) {
  // The first path is the known calendar without its final slash. Addresses are compared exactly,
  // so it is as unknown as a calendar that does not exist.
  for (const char* path : {"/cal/work", "/cal/other/"}) {
    auto r = rt.block_on(provider.sync_events({kAccount, server.url(path), std::nullopt}, std::nullopt, {}));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), quillpost_contracts::provider::ProviderErrorKind::NotFound) << path;
  }
  // The address is valid and only the account differs. Ownership has its own error, so a foreign
  // reference is not reported as a missing calendar.
  auto foreign = rt.block_on(
      provider.sync_events({LocalId::from_row(8), server.url("/cal/work/"), std::nullopt}, std::nullopt, {}));
  EXPECT_EQ(outcome(foreign), "Permission denied");
}

// Nothing of a discovery is kept: every listing and every synchronization asks the base address for the
// principal and home sets and lists the home again (three requests when the server names neither), so that
// a calendar made on the server is listed and read at once.
TEST_F(FakeDavSyncTest, EveryListingAndSynchronizationDiscoversAfresh) {
  listing(etag_response("/cal/work/a.ics", "\"1\""));
  resource("/cal/work/a.ics", "\"1\"");
  // Collects only the PROPFIND requests to the home, so the REPORT and GET of a synchronization
  // don't disturb the comparison.
  auto discovery = [&] {
    std::vector<std::string> asked;
    for (const auto& r : server.requests())
      if (r.method == "PROPFIND" && r.path == "/cal/") asked.push_back(r.header("Depth").value_or(""));
    return asked;
  };
  // Two requests at Depth 0 look for the principal and the home sets, and one at Depth 1 lists the
  // calendars.
  const std::vector<std::string> once{"0", "0", "1"};
  // The second round matters: a client that remembered the first discovery would send fewer
  // requests here.
  for (int round = 0; round < 2; ++round) {
    server.clear_requests();
    auto calendars = rt.block_on(provider.list_calendars());
    ASSERT_TRUE(calendars.has_value()) << text_of(calendars.error());
    EXPECT_EQ(calendars->size(), 1u);
    EXPECT_EQ(discovery(), once) << "round " << round;
    server.clear_requests();
    auto events = sync(std::nullopt);
    ASSERT_TRUE(events.has_value()) << text_of(events.error());
    EXPECT_EQ(events->created.size(), 1u);
    EXPECT_EQ(discovery(), once) << "round " << round;
  }

  // From now on the home lists a second calendar that was not there when the provider connected.
  server.on("PROPFIND", "/cal/", [](const fake::Request& r) {
    if (r.header("Depth") == "1")
      return dav(multistatus(calendar_response("/cal/new/") + calendar_response("/cal/work/")));
    return dav(multistatus("<d:response><d:href>/cal/</d:href></d:response>"));
  });
  server.on("REPORT", "/cal/new/", dav(multistatus(etag_response("/cal/new/a.ics", "\"1\""))));
  resource("/cal/new/a.ics", "\"1\"");
  // The new calendar is synchronized without a new connect and without listing the calendars
  // first. Its address is accepted because the call runs its own discovery.
  auto added =
      rt.block_on(provider.sync_events({kAccount, server.url("/cal/new/"), std::nullopt}, std::nullopt, {}));
  ASSERT_TRUE(added.has_value()) << text_of(added.error());
  EXPECT_EQ(added->created.size(), 1u);
  auto calendars = rt.block_on(provider.list_calendars());
  ASSERT_TRUE(calendars.has_value()) << text_of(calendars.error());
  EXPECT_EQ(calendars->size(), 2u);
}

TEST_F(FakeDavSyncTest, WritesAreConditionalAndStayInTheirCalendar) {
  // Counts writes to prove that refused calls send none. It is atomic because the handler that
  // raises it may run on another thread than the test that reads it.
  std::atomic<int> puts{0};
  std::string stored_text;
  // Serves every path without a handler of its own, so the test needs no knowledge of the name the
  // client picks for a new resource. Discovery still gets the answers registered in SetUp.
  server.otherwise([&](const fake::Request& r) {
    if (r.method == "PUT") {
      ++puts;
      stored_text = r.body;
      return fake::Response::text(201, "");
    }
    if (r.method == "GET")
      return fake::Response::text(200, stored_text, "text/calendar").header("ETag", "\"s1\"");
    return fake::Response::text(404, "");
  });
  RemoteRef calendar{kAccount, server.url("/cal/work/"), std::nullopt};
  auto created = rt.block_on(provider.save_event(calendar, kEvent, std::nullopt, false));
  ASSERT_TRUE(created.has_value()) << text_of(created.error());
  // The file name is the hex fingerprint of the UID, so saving the same event again leads to the
  // same address and can't create a second copy under another name.
  EXPECT_EQ(created->remote_id,
            server.url("/cal/work/") +
                quillpost_contracts::identity::fingerprint_to_hex(
                    quillpost_contracts::identity::fingerprint_of(std::string_view("e1"))) +
                ".ics");
  // The answer to the PUT carries no ETag, so the revision can only come from reading the resource
  // back.
  EXPECT_EQ(created->remote_rev, "\"s1\"");
  auto put = server.requests();
  auto first_put =
      std::find_if(put.begin(), put.end(), [](const fake::Request& r) { return r.method == "PUT"; });
  ASSERT_NE(first_put, put.end());
  // With "*" the server must refuse the PUT if anything already exists at the address, so a
  // creation can't overwrite another item.
  EXPECT_EQ(first_put->header("If-None-Match"), "*");
  EXPECT_EQ(first_put->header("Content-Type"), "text/calendar; charset=utf-8");

  // Replacing needs a strong stored tag; an event of another calendar or account is refused.
  int before = puts;
  // A missing tag and a weak one are both conflicts. If-Match compares strongly, so neither could
  // protect a change made by someone else in the meantime.
  for (auto rev : {std::optional<std::string>{}, std::optional<std::string>{"W/\"s1\""}}) {
    auto r = rt.block_on(
        provider.save_event(calendar, kEvent, RemoteRef{kAccount, created->remote_id, rev}, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), quillpost_contracts::provider::ProviderErrorKind::Conflict);
  }
  // The event to replace has a strong tag and the right account, but it lies under another
  // calendar than the one given.
  EXPECT_EQ(outcome(rt.block_on(provider.save_event(
                calendar, kEvent, RemoteRef{kAccount, server.url("/cal/home/x.ics"), "\"s1\""}, false))),
            "Permission denied");
  // The address lies directly in the home and below no discovered calendar, so it is refused even
  // though it is on the right server.
  EXPECT_EQ(outcome(rt.block_on(
                provider.delete_event(RemoteRef{kAccount, server.url("/cal/x.ics"), "\"s1\""}, false))),
            "Permission denied");
  EXPECT_EQ(puts, before);
}

// What the server holds after a write decides its outcome: the item written (in the server's own form or
// not) is done, another item is a conflict. A refused condition is read once; a resource gone since is
// not found. A creation looks the calendar up twice (once to check it, once to name the resource).
TEST_F(FakeDavSyncTest, WhatTheServerHoldsAfterAWriteDecidesItsOutcome) {
  std::string reordered = kEvent;  // SUMMARY moved before DTSTART, as a re-serialising server writes it
  // 14 is the length of the summary line with its CRLF. The line is then put back before DTSTART,
  // so both texts hold the same properties in a different order.
  reordered.erase(reordered.find("SUMMARY:Plan\r\n"), 14);
  reordered.insert(reordered.find("DTSTART"), "SUMMARY:Plan\r\n");
  // A real difference in content, against which the merely reordered form is contrasted.
  std::string other = kEvent;
  other.replace(other.find("SUMMARY:Plan"), 12, "SUMMARY:Other");
  // One combination of PUT status and stored text, with the outcome the caller must see. An empty
  // stored text stands for a resource that has disappeared.
  struct Case {
    const char* what;
    int put_status;
    std::optional<std::string> stored;  // the text a GET answers; none: 404
    std::string outcome;
    int gets = 1;  // the read-back; a second when a successful write reads back another item
  };
  // The status of the PUT does not settle the matter. A 412 with the same item in place is a
  // success, as after a write whose answer was lost, and a 201 with a different item in place is a
  // conflict.
  const std::vector<Case> cases = {
      {"stored as sent", 201, kEvent, "(success)"},
      {"stored in the server's form", 201, reordered, "(success)"},
      {"stored as another item", 201, other, "Item changed or conflicts with existing data", 2},
      {"refused, the same item there", 412, kEvent, "(success)"},
      {"refused, another item there", 412, other, "Item changed or conflicts with existing data"},
      {"refused, the resource gone", 412, std::nullopt, "Item not found"},
  };
  // The calendar itself is the target and no existing event is passed, so every case is a
  // creation.
  RemoteRef calendar{kAccount, server.url("/cal/work/"), std::nullopt};
  for (const auto& c : cases) {
    // Registered anew for each case, since it refers to the loop variable of the current one.
    server.otherwise([&](const fake::Request& r) {
      if (r.method == "PUT") return fake::Response::text(c.put_status, "");
      if (r.method == "GET" && c.stored)
        return fake::Response::text(200, *c.stored, "text/calendar").header("ETag", "\"s2\"");
      return fake::Response::text(404, "");
    });
    server.clear_requests();
    auto saved = rt.block_on(provider.save_event(calendar, kEvent, std::nullopt, false));
    EXPECT_EQ(outcome(saved), c.outcome) << c.what;
    if (saved) {
      // The revision is the tag of the stored text, including the case where the PUT was refused
      // with 412.
      EXPECT_EQ(saved->remote_rev, "\"s2\"") << c.what;
    }
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) asked.push_back(r.method + " " + r.header("Depth").value_or(""));
    // Two discoveries of three requests each come before the write. Requests without a Depth
    // header leave a trailing space, which is why "PUT " and "GET " end in one.
    std::vector<std::string> expected{"PROPFIND 0", "PROPFIND 0", "PROPFIND 1", "PROPFIND 0",
                                      "PROPFIND 0", "PROPFIND 1", "PUT "};
    // Appends as many reads as the case states: one after a refused condition, so 8 requests in
    // all, and 9 where a successful write reads back another item.
    expected.insert(expected.end(), c.gets, "GET ");
    EXPECT_EQ(asked, expected) << c.what;
  }
}

TEST_F(FakeDavSyncTest, WritesKeepAScheduleServerFromMailingAndReadsGiveTheUsersText) {
  // An event with an organizer and an attendee, which is what makes a server with scheduling
  // support send messages on its own.
  const std::string invitation =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:e1\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nSUMMARY:Plan\r\n"
      "ORGANIZER;CN=Alice:mailto:alice@example.test\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.test"
      "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::string stored_text;
  // Stores whatever the client sends and returns it unchanged, so the test can compare the form on
  // the server with the form handed to the user.
  server.otherwise([&](const fake::Request& r) {
    if (r.method == "PUT") {
      stored_text = r.body;
      return fake::Response::text(201, "");
    }
    if (r.method == "GET")
      return fake::Response::text(200, stored_text, "text/calendar").header("ETag", "\"s1\"");
    if (r.method == "DELETE") return fake::Response::text(204, "");
    return fake::Response::text(404, "");
  });
  RemoteRef calendar{kAccount, server.url("/cal/work/"), std::nullopt};
  auto created = rt.block_on(provider.save_event(calendar, invitation, std::nullopt, false));
  ASSERT_TRUE(created.has_value()) << text_of(created.error());
  // iCalendar folds long lines with a CRLF and a space. With its marker the attendee line has 76
  // octets, one more than the recommended 75, so a search in the folded text could miss it.
  std::string unfolded = stored_text;
  for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n "))
    unfolded.erase(at, 3);
  // SCHEDULE-AGENT=CLIENT tells a scheduling server that the client takes care of the messages. It
  // is added after the existing parameters, and those have to stay as they were.
  EXPECT_NE(unfolded.find("ORGANIZER;CN=Alice;SCHEDULE-AGENT=CLIENT:mailto:alice@example.test\r\n"),
            std::string::npos);
  EXPECT_NE(unfolded.find("ATTENDEE;PARTSTAT=NEEDS-ACTION;SCHEDULE-AGENT=CLIENT:mailto:bob@example.test"),
            std::string::npos);

  // Saving the same appointment again finds it stored, although the server holds the marked form.
  auto again = rt.block_on(provider.save_event(calendar, invitation, std::nullopt, false));
  ASSERT_TRUE(again.has_value()) << text_of(again.error());
  // An import is given the UID separately, and it too must accept the appointment that is already
  // there.
  EXPECT_EQ(rt.block_on(provider.import_event(calendar, invitation, "e1")).has_value(), true);

  // What is read back is the user's text.
  EXPECT_EQ(rt.block_on(provider.fetch_event(*created)).value_or(""), invitation);
  EXPECT_EQ(rt.block_on(provider.export_event(*created)).value_or(""), invitation);
  listing(etag_response("/cal/work/a.ics", "\"s1\""));
  // Serves the marked text under a listed address, so the synchronization path is tested with the
  // same stored form as the single reads.
  server.on("GET", "/cal/work/a.ics", [&](const fake::Request&) {
    return fake::Response::text(200, stored_text, "text/calendar").header("ETag", "\"s1\"");
  });
  auto first = sync(std::nullopt);
  ASSERT_TRUE(first.has_value()) << text_of(first.error());
  ASSERT_EQ(first->created.size(), 1u);
  // Synchronized events go through the same clean-up. Otherwise the local copy would carry a
  // parameter the user never wrote.
  EXPECT_EQ(first->created[0].ical, invitation);

  // A removal asks for no reply to the organizer.
  ASSERT_TRUE(rt.block_on(provider.delete_event(*created, false)).has_value());
  auto sent = server.requests();
  auto removal =
      std::find_if(sent.begin(), sent.end(), [](const fake::Request& r) { return r.method == "DELETE"; });
  ASSERT_NE(removal, sent.end());
  // Deleting an invitation can make a scheduling server tell the organizer that it was declined;
  // the value "F" turns that off.
  EXPECT_EQ(removal->header("Schedule-Reply"), "F");
  // The removal is conditional on the tag returned by the save, so an event that has changed since
  // is not deleted.
  EXPECT_EQ(removal->header("If-Match"), "\"s1\"");
}

}  // namespace
