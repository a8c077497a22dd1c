// The DAV side of workspace accounts against the stateful fake of fake_workspace_dav.hpp: the href check,
// the multistatus texts, discovery, conditional writes and deletes, the entity-tag synchronisation, the
// resource readers and the reference checks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dav.hpp"
#include "fake_workspace_dav.hpp"
#include "provider_fixture.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_vcard/vcard.hpp"
#include "workspace.hpp"

namespace {

namespace dav = quillpost_jmap::dav;
namespace workspace = quillpost_jmap::workspace;
namespace fake_https = quillpost_test_support::fake_https;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_jmap_test::FakeWorkspaceDav;
using quillpost_jmap_test::Json;
using quillpost_jmap_test::kAccount;

// Expected texts are joined to this prefix, which display_text() puts before the detail of a
// protocol error. Comparing the whole text therefore checks the kind of the error along with its
// detail: ProviderError::protocol("DAV reference exceeds limits") reads as this prefix followed by
// that detail.
const std::string kProtocol = "Invalid data or provider response: ";

// Both arguments go into the text as they are, without escaping or checking. Tests rely on that to
// store a name with a byte that is not UTF-8, and to set the size of a card exactly: a two-letter
// UID and a name of 300 characters give 350 bytes.
std::string card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEND:VCARD\r\n";
}
// Has the same signature as card(), so that a test can hold either one through a function pointer
// and run the same steps over contacts and tasks. With a two-letter UID and a summary of 300
// characters the text is 444 bytes, on which the sync limits below are reckoned.
std::string todo(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + summary + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// An unexpected success becomes the text "(success)", so that a comparison fails with a readable
// message. Calling error() on a result that holds a value would be undefined behaviour.
template <class T>
std::string error_text(const std::expected<T, ProviderError>& result) {
  return result ? std::string("(success)") : result.error().display_text();
}

TEST(WorkspaceDavHref, AcceptsOnlyPlainHttpsUrlsOfTheSessionOrigin) {
  // The path of the base matters as well as its origin: a relative href is resolved against the
  // directory /jmap/, so "card.vcf" becomes /jmap/card.vcf, while "/dav/books/" replaces the whole
  // path.
  auto base = *quillpost_net::url::parse("https://mail.example.test/jmap/session");
  struct Case {
    std::string href;
    std::string expected;  // the resolved URL, or the error text
  };
  const std::string untrusted = kProtocol + "Untrusted DAV URL";
  // The origin is scheme, host and port together. Port 443 is the default of https and is dropped,
  // so that URL is accepted, while 8443 or plain http makes another origin. Even an empty query
  // ("/dav/?") is refused, and so are percent-encoded slashes in either letter case, backslashes
  // and line feeds. The last href cannot be parsed at all, its bracket being open, and so gets a
  // text of its own.
  const Case cases[] = {
      {"/dav/books/", "https://mail.example.test/dav/books/"},
      {"card.vcf", "https://mail.example.test/jmap/card.vcf"},
      {"https://mail.example.test:443/dav/", "https://mail.example.test/dav/"},
      {"https://other.example.test/dav/", untrusted},
      {"https://mail.example.test:8443/dav/", untrusted},
      {"http://mail.example.test/dav/", untrusted},
      {"/dav/?", untrusted},
      {"/dav/#top", untrusted},
      {"https://jo@mail.example.test/dav/", untrusted},
      {"/dav/a%2fb/", untrusted},
      {"/dav/a%2Fb/", untrusted},
      {"/dav/a%5c/", untrusted},
      {"/dav/a%0A/", untrusted},
      {"https://[::1/dav/", kProtocol + "Invalid DAV URL"},
  };
  for (const auto& c : cases) {
    auto resolved = dav::resolve_server_href(base, c.href);
    EXPECT_EQ(resolved ? resolved->href() : resolved.error().display_text(), c.expected) << c.href;
  }
}

// The parser answers one error for the whole document and never a partial list: a response with a
// good href does not save a document whose next response has none.
TEST(WorkspaceDavMultistatus, RefusesUnsafeOrForeignDocumentsWithItsTexts) {
  auto base = *quillpost_net::url::parse("https://mail.example.test/jmap/session");
  struct Case {
    std::string body;
    std::string text;
  };
  // The two root cases differ in their reason. A multistatus without a namespace and a propfind
  // inside DAV: are both well-formed but not the expected element, whereas the prefix x was never
  // declared and fails earlier, as a namespace fault. The last case shows that hrefs inside a
  // document pass the same origin check as resolve_server_href.
  const Case cases[] = {
      {"", "Invalid DAV document"},
      {"  \n", "Invalid DAV document"},
      {R"(<!DOCTYPE m [<!ENTITY x "y">]><d:multistatus xmlns:d="DAV:"/>)", "DAV DTDs are not permitted"},
      {"<multistatus/>", "Expected DAV multistatus"},
      {R"(<d:propfind xmlns:d="DAV:"/>)", "Expected DAV multistatus"},
      {R"(<x:multistatus xmlns:d="DAV:"/>)", "Unknown DAV namespace"},
      {R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a/</d:href></d:response><d:response>)"
       R"(<d:propstat/></d:response></d:multistatus>)",
       "Missing DAV href"},
      {R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>https://evil.test/a/</d:href></d:response>)"
       R"(</d:multistatus>)",
       "Untrusted DAV URL"},
  };
  for (const auto& c : cases) {
    auto parsed = dav::parse_multistatus(base, c.body);
    EXPECT_EQ(error_text(parsed), kProtocol + c.text) << c.body;
  }
}

TEST(WorkspaceDavMultistatus, RefusesUnknownEntitiesAndDocumentsNestedDeeperThan32) {
  auto base = *quillpost_net::url::parse("https://mail.example.test/jmap/session");
  // The document element counts as the first level and both loops start at 1, so nested(32) is the
  // multistatus around 31 x elements. That is the deepest document accepted; nested(33) adds one
  // more and is refused.
  auto nested = [](int levels) {
    std::string body = R"(<d:multistatus xmlns:d="DAV:">)";
    for (int i = 1; i < levels; ++i) body += "<d:x>";
    for (int i = 1; i < levels; ++i) body += "</d:x>";
    return body + "</d:multistatus>";
  };
  EXPECT_TRUE(dav::parse_multistatus(base, nested(32)).has_value());
  EXPECT_EQ(error_text(dav::parse_multistatus(base, nested(33))), kProtocol + "DAV XML exceeds limits");
  // The later entries pair two faults to fix which one is reported. Entities, DTDs and namespaces
  // are judged while the text is read, so the first in the document wins: an undeclared prefix
  // before &nbsp; is reported, not the entity. A wrong document element or a missing href is
  // judged only after the whole text is read, so a bad entity behind it comes first. &nbsp;
  // belongs to HTML and is not predefined in XML, and &#0; names a character XML does not allow.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a&nbsp;/</d:href></d:response></d:multistatus>)",
       "Invalid DAV entity"},
      {R"(<d:multistatus xmlns:d="DAV:"/><d:multistatus xmlns:d="DAV:"/>)", "Invalid DAV document"},
      {R"(<!-- nothing but a comment -->)", "Invalid DAV document"},
      {"", "Invalid DAV document"},
      {R"(<d:multistatus xmlns:d="DAV:"><d:response>)", "Incomplete DAV XML"},
      {R"(<d:multistatus xmlns:d="DAV:"/> and <d:multistatus xmlns:d="DAV:"/>)", "Invalid DAV document"},
      {"only text", "Invalid DAV document"},
      // A reference outside the document element is judged where it stands, in the document's order.
      {R"(<d:multistatus xmlns:d="DAV:"/> &nbsp;)", "Invalid DAV entity"},
      {R"(&nbsp; <d:multistatus xmlns:d="DAV:"><x:y/></d:multistatus>)", "Invalid DAV entity"},
      {R"(<d:multistatus xmlns:d="DAV:"/> &#0;)", "Invalid DAV entity"},
      {R"(<d:multistatus xmlns:d="DAV:"><d:response/></d:multistatus> &nbsp;)", "Invalid DAV entity"},
      {R"(<multistatus/> &nbsp;)", "Invalid DAV entity"},
      {R"(<d:multistatus xmlns:d="DAV:"><x:y/></d:multistatus> &nbsp;)", "Unknown DAV namespace"},
      {R"(<!DOCTYPE m> &nbsp; <d:multistatus xmlns:d="DAV:"/>)", "DAV DTDs are not permitted"},
  };
  for (const auto& [body, text] : refused) {
    EXPECT_EQ(error_text(dav::parse_multistatus(base, body)), kProtocol + std::string(text)) << body;
  }
}

// Counterpart of the entity cases above: stray text before or after the document element is
// dropped, as long as the references in it are valid ones such as &amp;, &#65; and &#x42;. A
// second element there would still be refused.
TEST(WorkspaceDavMultistatus, IgnoresTextOutsideTheDocumentElement) {
  auto base = *quillpost_net::url::parse("https://mail.example.test/jmap/session");
  auto parsed = dav::parse_multistatus(
      base, R"(HTTP/1.1 207 <d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/a/</d:href></d:response>)"
            R"(</d:multistatus> trailing text &amp; &#65; &#x42;)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display_text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].href.href(), "https://mail.example.test/dav/a/");
}

TEST(WorkspaceDavMultistatus, KeepsTheTrimmedHrefAndOnlyPropertiesReportedWithStatus200) {
  auto base = *quillpost_net::url::parse("https://mail.example.test/jmap/session");
  // This document uses DAV: as its default namespace instead of a prefix, and surrounds the first
  // href with line breaks and spaces. The href is trimmed and its &amp; decoded before it is
  // resolved. The second response carries its status directly and has no propstat.
  auto parsed = dav::parse_multistatus(base, R"(<multistatus xmlns="DAV:"><response><href>
      /dav/a&amp;b/
    </href><propstat><prop><displayname>Kept</displayname></prop><status>HTTP/1.1 200 OK</status></propstat>
    <propstat><prop><getetag>"x"</getetag></prop><status>HTTP/1.1 404 Not Found</status></propstat>
    </response><response><href>/dav/c/</href><status>HTTP/1.1 200 OK</status></response></multistatus>)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display_text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].href.href(), "https://mail.example.test/dav/a&b/");
  // The entity tag was reported with 404, so of the two properties only the display name stays.
  // Keeping it would give a resource a tag that the server said it does not have.
  ASSERT_EQ((*parsed)[0].props.children.size(), 1u);
  EXPECT_EQ((*parsed)[0].props.children[0].name, "displayname");
  // A response without any propstat is kept with an empty property list and is not dropped, so
  // callers have to expect entries that have an href and nothing else.
  EXPECT_TRUE((*parsed)[1].props.children.empty());
}

TEST(WorkspaceDavCheckpoint, ReadsOnlyOneObjectWithEachMemberOnce) {
  // The tags are given with b before a and written with a before b. The text depends on the
  // content alone, which lets the tests compare checkpoints as strings.
  dav::Checkpoint checkpoint{"/dav/books/people/", {{"https://h/b", "\"2\""}, {"https://h/a", "\"1\""}}};
  const std::string written = dav::write_checkpoint(checkpoint).value();
  EXPECT_EQ(written,
            R"({"collection":"/dav/books/people/","etags":{"https://h/a":"\"1\"","https://h/b":"\"2\""}})");
  EXPECT_EQ(dav::read_checkpoint(written), checkpoint);
  struct Case {
    std::string text;
    bool valid;
  };
  // White space at the end, members in another order and unknown members are accepted. A repeated
  // member is refused even when both values agree, at the top level and inside etags alike, and a
  // tag has to be a string. Anything after the object, such as a single x, makes the text invalid.
  const Case cases[] = {
      {written + " \n", true},
      {R"({"other":1,"etags":{},"collection":"c"})", true},
      {R"({"collection":"c","collection":"c","etags":{}})", false},
      {R"({"collection":"c","etags":{},"etags":{}})", false},
      {R"({"collection":"c","etags":{"a":"\"1\"","a":"\"1\""}})", false},
      {R"({"collection":"c"})", false},
      {R"({"collection":"c","etags":{"a":1}})", false},
      {R"(["c",{}])", false},
      {written + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dav::read_checkpoint(c.text).has_value(), c.valid) << c.text;
}

TEST(WorkspaceDavCheckpoint, ATextThatIsNotUtf8IsRefusedInsteadOfThrown) {
  // The byte 0xFF occurs nowhere in UTF-8, and 0xC3 opens a sequence of two bytes that the quote
  // after it does not complete. One stands in the collection and the other in a tag, so both
  // members are covered. The caller gets an ordinary protocol error in its result.
  const dav::Checkpoint cases[] = {
      {"/dav/books/\xff/", {}},
      {"/dav/books/people/", {{"https://h/a", "\"\xc3\""}}},
  };
  for (const auto& checkpoint : cases) {
    auto written = dav::write_checkpoint(checkpoint);
    ASSERT_FALSE(written.has_value()) << checkpoint.collection;
    EXPECT_EQ(error_text(written), kProtocol + "Cannot serialize DAV checkpoint");
  }
}

TEST(WorkspaceDavReaders, AListingEndsAtTheFirstRefusedResourceOrFailedEntry) {
  using Entry = dav::DavResourceEntry;
  // Every resource built here carries the same tag "1", since the readers under test are judged by
  // the text, the href and the order of the entries.
  auto resource = [](std::string href, std::string text) {
    return Entry{Entry::Resource{std::move(href), "\"1\"", std::move(text)}};
  };
  std::string twice = todo("t2", "Two");
  // Puts a second VTODO of the same UID just before the end of the calendar, which leaves a
  // well-formed text with two tasks in it. The readers take one task per resource, so this
  // resource is refused although the ones before and after it are good.
  twice.insert(twice.find("END:VCALENDAR"), "BEGIN:VTODO\r\nUID:t2\r\nSUMMARY:Again\r\nEND:VTODO\r\n");
  auto refused =
      quillpost_jmap::task_from_vtodo({resource("/1.ics", todo("t1", "One")), resource("/2.ics", twice),
                                       resource("/3.ics", todo("t3", "Three"))},
                                      9);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display_text().find("One VTODO per resource"), std::string::npos);

  // A Skipped entry does not end the listing and leaves no gap: the third entry becomes the second
  // result. The number 9 is handed through as the collection of each task.
  auto listed =
      quillpost_jmap::task_from_vtodo({resource("/1.ics", todo("t1", "One")), Entry{Entry::Skipped{}},
                                       resource("/3.ics", todo("t3", "Three"))},
                                      9);
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].href, "/3.ics");
  EXPECT_EQ((*listed)[1].collection, 9u);

  // The failed entry stands before a text that is no card. The answer is Conflict and not a parse
  // error, which shows that entries are judged in order and that nothing behind the first failure
  // counts.
  auto failed =
      quillpost_jmap::contact_from_vcard({resource("/a.vcf", card("a", "A")),
                                          Entry{ProviderError::conflict()}, resource("/b.vcf", "not a card")},
                                         1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ProviderErrorKind::Conflict);

  // A card without a UID still gets one that is not empty, and parsing the same text again gives
  // the same value. Were it different at each reading, an unchanged card would look like a new
  // contact every time.
  const std::string nameless = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No Uid\r\nEND:VCARD\r\n";
  auto contacts = quillpost_jmap::contact_from_vcard({resource("/n.vcf", nameless)}, 1);
  ASSERT_TRUE(contacts.has_value()) << contacts.error().display_text();
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_FALSE((*contacts)[0].uid.empty());
  EXPECT_EQ((*contacts)[0].uid, quillpost_vcard::parse_vcard(nameless)->uid);
}

// Runs the DAV functions over real HTTPS requests against the fake server. GoogleTest builds a new
// fixture for each test, so stored resources, canned answers and recorded requests do not pass
// from one test to the next; within a test they stay until they are replaced or cleared.
class WorkspaceDavTest : public ::testing::Test {
 protected:
  // The certificate authority of the tests is exported before session() builds the HTTPS client,
  // so that it is in place before the client has any use for it.
  void SetUp() override {
    fake_https::TestCa::shared().export_to_environment();
    context = workspace::Context{kAccount, session(false)};
  }

  // Each call makes a separate session with its own client on the shared runtime. Read-only is a
  // property of the session and not of the account, so one test can hold a writing and a reading
  // session of the same account against the same server.
  dav::SessionPtr session(bool read_only) {
    auto s = std::make_shared<quillpost_jmap::transport::JmapSession>();
    s->base_url = *quillpost_net::url::parse(fake.session_url());
    s->credentials = quillpost_contracts::support::Credentials::password("alice", "secret");
    s->client = *quillpost_jmap::transport::build_https_client(rt.executor());
    s->read_only = read_only;
    return s;
  }

  // The path becomes an absolute URL of the fake server, as the remote ids in results are. Leaving
  // out the tag suits a collection; put_resource refuses to overwrite an existing resource through
  // a reference without one.
  RemoteRef ref(const std::string& path, std::optional<std::string> etag = std::nullopt) {
    return {kAccount, fake.url(path), std::move(etag)};
  }

  // The order of these members matters, as they are destroyed in reverse: first the context with
  // its session and client, then the runtime whose executor the client was built on, and last the
  // server. A member that uses another one has to be declared after it.
  FakeWorkspaceDav fake;
  quillpost_platform::Runtime rt;
  workspace::Context context;
};

TEST_F(WorkspaceDavTest, DiscoveryFallsBackToDavAndListsBooksAndTaskCalendars) {
  auto found = rt.block_on(dav::discover_dav_collections(context.session));
  ASSERT_TRUE(found.has_value()) << found.error().display_text();
  // The comparison also fixes the order, address books before task lists. A book without a usable
  // name is listed as "Unnamed collection" and not left out. Its first flag is false, in line with
  // the write test below, where the archive is the read-only book.
  std::vector<dav::DavCollection> expected{
      {fake.url("/dav/books/people/"), "People", true, false, true},
      {fake.url("/dav/books/archive/"), "Unnamed collection", false, false, true},
      {fake.url("/dav/calendars/todo/"), "Todo", true, true, false},
  };
  EXPECT_EQ(*found, expected);
  // Each PROPFIND carries the Depth the step needs and the credentials.
  auto propfinds = fake.requests("PROPFIND");
  ASSERT_FALSE(propfinds.empty());
  EXPECT_EQ(propfinds[0].path, "/.well-known/carddav");
  EXPECT_EQ(propfinds[1].path, "/dav/");
  // Depth 0 asks about the resource itself and not its members, which is enough to learn where the
  // discovery goes next.
  EXPECT_EQ(propfinds[1].header("Depth"), "0");
  EXPECT_TRUE(propfinds[1].header("Authorization").has_value());

  // A refusal of the sign-in at the entry point ends the discovery: no fallback is asked.
  fake.server().clear_requests();
  fake.set_answer("/.well-known/carddav", fake_https::Response::text(401, ""));
  // A 401 would meet the same credentials at any other address of the server, so it is reported as
  // Auth at once, unlike the failing entry point above, which led on to /dav/.
  auto refused = rt.block_on(dav::discover_dav_collections(context.session));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Auth);
  EXPECT_EQ(fake.requests("PROPFIND").size(), 1u);
}

TEST_F(WorkspaceDavTest, DiscoveryFailsOnACollectionWithoutFinalSlash) {
  // The listed address book has a path without a final slash. With the slash, the path marks
  // exactly what lies below it; without it, "/dav/books/people" would also be the beginning of
  // "/dav/books/people-old/a.vcf". The whole discovery fails, the collection is not silently left
  // out.
  fake.set_answer("/dav/books/",
                  fake_https::Response::text(
                      207, FakeWorkspaceDav::multistatus(FakeWorkspaceDav::ok_response(
                               "/dav/books/people", "<d:resourcetype><a:addressbook/></d:resourcetype>"))));
  auto found = rt.block_on(dav::discover_dav_collections(context.session));
  EXPECT_EQ(error_text(found), kProtocol + "Invalid DAV collection path");
}

TEST_F(WorkspaceDavTest, DiscoveryTrimsUnicodeWhiteSpaceAroundNamesAndHomeSets) {
  // No-break and ideographic spaces around a home set and a display name are passed over as a plain space is.
  fake.set_answer(
      "/dav/principals/alice/",
      fake_https::Response::text(207, FakeWorkspaceDav::multistatus(FakeWorkspaceDav::ok_response(
                                          "/dav/principals/alice/",
                                          "<a:addressbook-home-set><d:href>\u00a0/dav/team/\u3000</d:href>"
                                          "</a:addressbook-home-set>"))));
  // The listed book reports no privileges. It is still offered, but with its first flag false:
  // without a stated right to write, a collection counts as read-only.
  fake.set_answer(
      "/dav/team/",
      fake_https::Response::text(207, FakeWorkspaceDav::multistatus(FakeWorkspaceDav::ok_response(
                                          "/dav/team/shared/",
                                          "<d:resourcetype><d:collection/><a:addressbook/></d:resourcetype>"
                                          "<d:displayname>\u2003Team\u00a0</d:displayname>"))));
  auto found = rt.block_on(dav::discover_dav_collections(context.session));
  ASSERT_TRUE(found.has_value()) << found.error().display_text();
  std::vector<dav::DavCollection> expected{{fake.url("/dav/team/shared/"), "Team", false, false, true}};
  EXPECT_EQ(*found, expected);
}

// Redirects are followed by the DAV code itself, with a bound and with the origin checked at each
// step, because every request carries the credentials of the account.
TEST_F(WorkspaceDavTest, PropfindFollowsThreeRedirectsOnTheOriginOnly) {
  struct Case {
    int hops;
    std::string last;  // where the last redirect points
    std::string expected;
  };
  // With three hops the requests go /hop0/, /hop1/, /hop2/ and then /dav/, which answers; a fourth
  // redirect is one too many. The last case turns the https of the fake's own URL into http by
  // replacing its first five characters, so host and port stay the same and the scheme alone makes
  // it foreign.
  const Case cases[] = {
      {3, "/dav/", "1 response"},
      {4, "/dav/", kProtocol + "Too many DAV discovery redirects"},
      {1, "https://elsewhere.test/dav/", kProtocol + "Untrusted DAV URL"},
      {1, fake.url("/dav/").replace(0, 5, "http"), kProtocol + "Untrusted DAV URL"},
  };
  for (const auto& c : cases) {
    // Builds the chain /hop0/ to /hop1/ and so on, the final hop pointing at c.last. Answers of
    // earlier cases stay on the server, but every case sets /hop0/ anew, so a chain of one hop
    // never reaches the old /hop1/.
    for (int hop = 0; hop < c.hops; ++hop) {
      std::string next = hop + 1 == c.hops ? c.last : "/hop" + std::to_string(hop + 1) + "/";
      fake.set_answer("/hop" + std::to_string(hop) + "/", fake_https::Response::redirect(301, next));
    }
    auto responses = rt.block_on(dav::propfind(context.session, "/hop0/", "0"));
    EXPECT_EQ(responses ? std::to_string(responses->size()) + " response" : responses.error().display_text(),
              c.expected)
        << c.hops << " " << c.last;
  }
  // A 301 without a Location header is an error of its own and is not taken for an answer with no
  // responses in it.
  fake.set_answer("/hop0/", fake_https::Response::text(301, ""));
  EXPECT_EQ(error_text(rt.block_on(dav::propfind(context.session, "/hop0/", "0"))),
            kProtocol + "DAV redirect has no destination");
}

// In the discovery, a redirect away from the origin counts as an entry point that is of no use,
// and /dav/ is tried next. It differs in this from a direct propfind, which reports the untrusted
// URL, and from a 401, which ends the discovery.
TEST_F(WorkspaceDavTest, ARedirectToAnotherHostFallsBackToDav) {
  fake.set_answer("/.well-known/carddav", fake_https::Response::redirect(301, "https://elsewhere.test/"));
  auto found = rt.block_on(dav::discover_dav_collections(context.session));
  ASSERT_TRUE(found.has_value()) << found.error().display_text();
  EXPECT_EQ(found->size(), 3u);
  // The path of the redirect's target is "/". A client that followed the path while staying on
  // this server would show up here as a request for it.
  for (const auto& r : fake.server().requests()) EXPECT_NE(r.path, "/") << "nothing may follow the redirect";
}

TEST_F(WorkspaceDavTest, ANewContactIsNamedAfterItsUidAndARepeatedCreationFindsIt) {
  const std::string book = fake.url("/dav/books/people/");
  const std::string text = card("ada-1", "Ada");
  // No existing reference means a creation, and the last argument selects cards and not tasks.
  auto written = rt.block_on(dav::put_resource(context.session, book, "ada-1", text, std::nullopt, false));
  ASSERT_TRUE(written.has_value()) << written.error().display_text();
  // The file name depends on the UID alone, so a repeated creation aims at the same path. That is
  // what makes the server able to refuse a second card, and what makes the repeat below find the
  // first.
  const std::string path =
      "/dav/books/people/85c710b082731909225f7177f92d17f90be6f82b699483a50823212051609913.vcf";
  EXPECT_EQ(written->href, fake.url(path));
  auto puts = fake.requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  // "If-None-Match: *" lets the server store the card only if nothing exists under that name yet.
  // If-Match belongs to edits and has to be absent here.
  EXPECT_EQ(puts[0].header("If-None-Match"), "*");
  EXPECT_EQ(puts[0].header("Content-Type"), "text/vcard; charset=utf-8");
  EXPECT_FALSE(puts[0].header("If-Match").has_value());
  EXPECT_EQ(puts[0].body, text);

  // The server answers the repeat with 412; it holds the same card, so the write counts.
  auto again = rt.block_on(dav::put_resource(context.session, book, "ada-1", text, std::nullopt, false));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  EXPECT_EQ(again->href, written->href);
  EXPECT_EQ(again->etag, written->etag);

  // Another text stored under that name meanwhile, another item or the same card in other bytes (its lines
  // in another order): the creation is a conflict, and nothing is overwritten.
  const std::string reordered = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nUID:ada-1\r\nEND:VCARD\r\n";
  for (const std::string& stored : {card("ada-1", "Somebody Else"), reordered}) {
    // The fake's put stores the text directly, as another client would have done, and gives it a
    // new tag. After the 412, the stored text is compared with the sent one byte for byte; nothing
    // weighs what the cards mean.
    fake.put(path, stored);
    auto clash = rt.block_on(dav::put_resource(context.session, book, "ada-1", text, std::nullopt, false));
    ASSERT_FALSE(clash.has_value()) << stored;
    EXPECT_EQ(clash.error().kind(), ProviderErrorKind::Conflict);
    EXPECT_EQ(fake.body(path), stored);
  }
  // An edit of a card removed meanwhile: refused by its condition (412), then the read-back finds nothing.
  const std::string tag = fake.put(path, text);
  fake.remove(path);
  auto gone = rt.block_on(dav::put_resource(context.session, book, "ada-1", text, ref(path, tag), false));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ProviderErrorKind::NotFound);
}

// Every case is refused on this side, before a PUT goes out. The reason is the collection (its
// path, its rights, its kind), the reference to the existing resource, or the size of the body.
TEST_F(WorkspaceDavTest, WritesAreRefusedBeforeSendingOutsideAWritableCollectionOfTheKind) {
  struct Case {
    std::string name;
    std::string collection;
    std::optional<RemoteRef> existing;
    bool tasks;
    std::string body;
    std::string expected;
  };
  const std::string task = todo("task-1", "T");
  // A resource to be overwritten has to lie strictly below the collection, so neither a card of
  // another book nor the collection's own path will do. If-Match compares tags strongly, and a
  // weak tag can never satisfy it, so it is refused like a missing one. 4 MiB is 4 x 1024 x 1024 =
  // 4,194,304 bytes; the last body is one byte longer.
  const Case cases[] = {
      {"no trailing slash", fake.url("/dav/books/people"), std::nullopt, false, card("a", "A"),
       "Permission denied"},
      {"read-only book", fake.url("/dav/books/archive/"), std::nullopt, false, card("a", "A"),
       "Permission denied"},
      {"event calendar", fake.url("/dav/calendars/events/"), std::nullopt, true, task, "Permission denied"},
      {"book for a task", fake.url("/dav/books/people/"), std::nullopt, true, task, "Permission denied"},
      {"resource elsewhere", fake.url("/dav/books/people/"), ref("/dav/books/archive/a.vcf", "\"1\""), false,
       card("a", "A"), "Permission denied"},
      {"the collection itself", fake.url("/dav/books/people/"), ref("/dav/books/people/", "\"1\""), false,
       card("a", "A"), "Permission denied"},
      {"weak tag", fake.url("/dav/books/people/"), ref("/dav/books/people/a.vcf", "W/\"1\""), false,
       card("a", "A"), "Conflict with the current server state"},
      {"no tag", fake.url("/dav/books/people/"), ref("/dav/books/people/a.vcf"), false, card("a", "A"),
       "Conflict with the current server state"},
      {"over 4 MiB", fake.url("/dav/books/people/"), std::nullopt, false, std::string(4'194'305, 'x'),
       "Too large: the limit is 4194304 bytes"},
  };
  for (const auto& c : cases) {
    auto written =
        rt.block_on(dav::put_resource(context.session, c.collection, "a", c.body, c.existing, c.tasks));
    ASSERT_FALSE(written.has_value()) << c.name;
    // The expected kind is derived from the expected text: "Permission denied" means Auth, a text
    // that starts with "Conflict" means Conflict, and the one case left, the body over the limit,
    // means TooLarge.
    EXPECT_EQ(written.error().kind(), c.expected == "Permission denied"    ? ProviderErrorKind::Auth
                                      : c.expected.starts_with("Conflict") ? ProviderErrorKind::Conflict
                                                                           : ProviderErrorKind::TooLarge)
        << c.name << ": " << written.error().display_text();
  }
  // Only PUT requests are looked at, as finding out the kind and the rights of a collection may
  // need requests of its own.
  EXPECT_TRUE(fake.requests("PUT").empty());
}

TEST_F(WorkspaceDavTest, DeletesAreConditionalAndA404CountsAsRemoved) {
  const std::string path = "/dav/books/people/a.vcf";
  const std::string etag = fake.put(path, card("a", "A"));
  struct Case {
    std::string name;
    RemoteRef resource;
    std::optional<ProviderErrorKind> error;
  };
  // The cases share one stored card and have to run in this order: the stale tag must leave the
  // card in place, the current tag removes it, and the repeat then meets a path that holds
  // nothing. No error stands for success.
  const Case cases[] = {
      {"the collection itself", ref("/dav/books/people/", etag), ProviderErrorKind::Auth},
      {"read-only book", ref("/dav/books/archive/a.vcf", etag), ProviderErrorKind::Auth},
      {"weak tag", ref(path, "W/" + etag), ProviderErrorKind::Conflict},
      {"stale tag", ref(path, "\"old\""), ProviderErrorKind::Conflict},
      {"current tag", ref(path, etag), std::nullopt},
      // The server judges If-Match first (RFC 7232 section 3.1) and refuses the repeat with 412.
      {"already gone, refused by its condition", ref(path, etag), ProviderErrorKind::Conflict},
  };
  for (const auto& c : cases) {
    auto done = rt.block_on(dav::delete_resource(context.session, c.resource, false));
    // Success is turned into an empty optional, so that one comparison covers both outcomes and an
    // unexpected error shows its kind.
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error().kind()), c.error) << c.name;
  }
  auto deletes = fake.requests("DELETE");
  // Only the stale, the current and the repeated delete are sent, and nothing else.
  ASSERT_EQ(deletes.size(), 3u) << "no DELETE for a reference refused before sending";
  // Index 0 is the delete with the stale tag, 1 the one with the current tag and 2 its repeat.
  // That no GET was sent shows a difference from put_resource: a delete refused with 412 is
  // reported as Conflict without reading the resource back.
  EXPECT_EQ(deletes[1].header("If-Match"), etag);
  EXPECT_TRUE(fake.requests("GET").empty());
  EXPECT_FALSE(fake.body(path).has_value());
  // A server that answers 404 for a resource already gone: removed.
  fake.set_answer("/dav/books/people/b.vcf", fake_https::Response::text(404, "", "text/plain"));
  // With 404 the server states that the resource is absent, which is what the caller wanted, so
  // this counts as success. The 412 above says only that the condition failed, which may as well
  // mean a changed card.
  EXPECT_TRUE(rt.block_on(dav::delete_resource(context.session, ref("/dav/books/people/b.vcf", etag), false))
                  .has_value());
}

// A DAV answer's status reads as a JMAP answer's does: a throttled one waits what the server asks.
TEST_F(WorkspaceDavTest, AThrottledAnswerWaitsWhatTheServerAsks) {
  const std::string path = "/dav/books/people/a.vcf";
  const std::string etag = fake.put(path, card("a", "A"));
  // This answer stands in for the path whatever is stored there, so the delete is sent with a
  // valid tag and fails for the throttling alone.
  fake.set_answer(path, fake_https::Response::retry_after(429, "7"));
  auto done = rt.block_on(dav::delete_resource(context.session, ref(path, etag), false));
  ASSERT_FALSE(done.has_value());
  // throttle() gives a null pointer for an error of another kind, hence the check before it is
  // used. Besides the 7 seconds, the error keeps the status and marks the delay as one the server
  // named.
  const auto* throttle = done.error().throttle();
  ASSERT_NE(throttle, nullptr) << done.error().display_text();
  EXPECT_EQ(throttle->retry_after.seconds, 7u);
  ASSERT_TRUE(throttle->server.has_value());
  EXPECT_EQ(throttle->server->status, 429);
  EXPECT_TRUE(throttle->server->server_delay);
}

// The sync compares the listed tags with those in the checkpoint: an unknown member is new, one
// with another tag has changed, and one known but no longer listed was deleted. Only the first two
// are fetched.
TEST_F(WorkspaceDavTest, SyncFetchesOnlyWhatIsNewOrChangedAndNamesWhatWent) {
  const std::string book = fake.url("/dav/books/people/");
  fake.put("/dav/books/people/a.vcf", card("a", "A"));
  fake.put("/dav/books/people/b.vcf", card("b", "B"));
  // Without a checkpoint every member is new, so both cards are fetched and both stand in created.
  // That set only marks which members of changed were unknown before; the texts are in changed.
  auto first = rt.block_on(dav::sync_collection(context.session, std::nullopt, book, false));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  ASSERT_EQ(first->changed.size(), 2u);
  EXPECT_EQ(first->created, (std::set<std::string>{fake.url("/dav/books/people/a.vcf"),
                                                   fake.url("/dav/books/people/b.vcf")}));
  EXPECT_TRUE(first->deleted.empty());
  // The fake numbers its tags by each put, so the two cards have "e1" and "e2". They appear in the
  // checkpoint with their quotes, because the tag is later sent back exactly as the server gave
  // it.
  EXPECT_EQ(first->checkpoint, R"({"collection":")" + book + R"(","etags":{")" +
                                   fake.url("/dav/books/people/a.vcf") + R"(":"\"e1\"",")" +
                                   fake.url("/dav/books/people/b.vcf") + R"(":"\"e2\""}})");
  auto report = fake.requests("REPORT");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].header("Depth"), "1");
  EXPECT_NE(report[0].body.find("<a:addressbook-query"), std::string::npos);

  fake.server().clear_requests();
  // The third put gives a.vcf the tag "e3". The checkpoint knows it under "e1", so it is changed
  // but not created, and b.vcf is in the checkpoint but missing from the new listing, so it is
  // reported as deleted.
  fake.put("/dav/books/people/a.vcf", card("a", "A2"));
  fake.remove("/dav/books/people/b.vcf");
  auto second = rt.block_on(dav::sync_collection(context.session, first->checkpoint, book, false));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  ASSERT_EQ(second->changed.size(), 1u);
  EXPECT_EQ(second->changed[0].body, card("a", "A2"));
  EXPECT_TRUE(second->created.empty());
  EXPECT_EQ(second->deleted, std::vector<std::string>{fake.url("/dav/books/people/b.vcf")});
  auto gets = fake.requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  // The fetch is bound to the tag from the listing. A text that was replaced in between is then
  // refused by the server, and the checkpoint never pairs a tag with the text of another version.
  EXPECT_EQ(gets[0].header("If-Match"), "\"e3\"");

  // A checkpoint of another collection, or an unreadable one, is a conflict before anything is sent.
  fake.server().clear_requests();
  for (const std::string& token : {std::string(R"({"collection":"/other/","etags":{}})"), std::string("{")}) {
    auto refused = rt.block_on(dav::sync_collection(context.session, token, book, false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
  }
  EXPECT_TRUE(fake.server().requests().empty());
}

TEST_F(WorkspaceDavTest, SyncRefusesListingsItCannotTrust) {
  const std::string book = fake.url("/dav/books/people/");
  auto etag = [](const std::string& value) { return "<d:getetag>" + value + "</d:getetag>"; };
  struct Case {
    std::string responses;
    std::string text;
  };
  // A weak tag is answered like a missing one, since it could not serve in If-Match later. The
  // collection's own path is no member of it, so listing it is a fault too. The last case names
  // a.vcf twice with different tags, which leaves open which one holds.
  const Case cases[] = {
      {FakeWorkspaceDav::ok_response("/dav/books/people/a.vcf", etag("W/\"1\"")), "Missing DAV query ETag"},
      {FakeWorkspaceDav::ok_response("/dav/books/people/a.vcf", ""), "Missing DAV query ETag"},
      {FakeWorkspaceDav::ok_response("/dav/books/archive/a.vcf", etag("\"1\"")),
       "DAV query returned an item outside the collection"},
      {FakeWorkspaceDav::ok_response("/dav/books/people/", etag("\"1\"")),
       "DAV query returned an item outside the collection"},
      {FakeWorkspaceDav::ok_response("/dav/books/people/a.vcf", etag("\"1\"")) +
           FakeWorkspaceDav::ok_response("/dav/books/people/a.vcf", etag("\"2\"")),
       "Duplicate or excessive DAV resources"},
  };
  // The checkpoint knows a.vcf under "1", so that a listing of it is not fetched.
  const std::string knows_a = R"({"collection":")" + book + R"(","etags":{")" +
                              fake.url("/dav/books/people/a.vcf") + R"(":"\"1\""}})";
  for (const auto& c : cases) {
    fake.set_report(FakeWorkspaceDav::multistatus(c.responses));
    auto synced = rt.block_on(dav::sync_collection(context.session, knows_a, book, false));
    EXPECT_EQ(error_text(synced), kProtocol + c.text) << c.responses;
  }
  // More than 10,000 resources in one collection are refused at the 10,001st, the 10,000 before known and
  // unchanged.
  std::string many;
  Json known = Json::object();
  // The loop lists members 0 to 10,000, which makes 10,001, and puts all but the last into the
  // checkpoint with the listed tag. Only the last one would need a fetch, so the empty list of GET
  // requests shows that the count is judged first.
  for (int i = 0; i <= 10'000; ++i) {
    const std::string member = "/dav/books/people/" + std::to_string(i) + ".vcf";
    many += FakeWorkspaceDav::ok_response(member, etag("\"1\""));
    if (i < 10'000) known[fake.url(member)] = "\"1\"";
  }
  // Written by hand in the form of write_checkpoint, a collection and an object of tags by URL, so
  // that it is accepted as a token of this book.
  const std::string token = Json{{"collection", book}, {"etags", known}}.dump();
  fake.set_report(FakeWorkspaceDav::multistatus(many));
  fake.server().clear_requests();
  EXPECT_EQ(error_text(rt.block_on(dav::sync_collection(context.session, token, book, false))),
            kProtocol + "Duplicate or excessive DAV resources");
  EXPECT_TRUE(fake.requests("GET").empty());
  // Listed in order: a member fetched before a listing fault is found is fetched, and the fault still ends
  // the sync.
  const std::string a_tag = fake.put("/dav/books/people/a.vcf", card("a", "A"));
  fake.set_report(FakeWorkspaceDav::multistatus(
      FakeWorkspaceDav::ok_response("/dav/books/people/a.vcf", etag(a_tag)) +
      FakeWorkspaceDav::ok_response("/dav/books/archive/b.vcf", etag("\"1\""))));
  fake.server().clear_requests();
  EXPECT_EQ(error_text(rt.block_on(dav::sync_collection(context.session, std::nullopt, book, false))),
            kProtocol + "DAV query returned an item outside the collection");
  EXPECT_EQ(fake.requests("GET").size(), 1u);

  // A resource that changed between the listing and its fetch fails the sync (the caller keeps its token).
  fake.put("/dav/books/people/a.vcf", card("a", "A"));
  fake.set_report(FakeWorkspaceDav::multistatus(
      FakeWorkspaceDav::ok_response("/dav/books/people/a.vcf", etag("\"listed\""))));
  auto moved = rt.block_on(dav::sync_collection(context.session, std::nullopt, book, false));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), ProviderErrorKind::Conflict);
}

TEST_F(WorkspaceDavTest, ReferencesAreCheckedBeforeAnyRequest) {
  struct Case {
    RemoteRef reference;
    std::string text;
  };
  // The first reference belongs to another account, the second is one character over the bound of
  // 4096. Reading, deleting and syncing are all tried with both, as each of them has to make this
  // check itself before it sends anything.
  const Case cases[] = {
      {RemoteRef{LocalId::from_row(8), fake.url("/dav/books/people/a.vcf"), "\"1\""}, "Permission denied"},
      {RemoteRef{kAccount, std::string(4097, 'a'), "\"1\""}, kProtocol + "DAV reference exceeds limits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(rt.block_on(workspace::fetch_contact(context, c.reference))), c.text);
    EXPECT_EQ(error_text(rt.block_on(workspace::delete_task(context, c.reference))), c.text);
    EXPECT_EQ(error_text(rt.block_on(workspace::sync_contacts(context, c.reference, std::nullopt))), c.text);
  }
  // Exactly 4096 characters pass, although they form no URL: check_reference judges the account
  // and the length, not whether the reference can be resolved.
  EXPECT_TRUE(
      workspace::check_reference(context, RemoteRef{kAccount, std::string(4096, 'a'), {}}).has_value());
  // The reference is good here; the UID in the card, ada-1, is not the one the caller named,
  // ada-2. This too is found from the arguments alone.
  EXPECT_EQ(error_text(rt.block_on(workspace::import_contact(context, ref("/dav/books/people/"),
                                                             card("ada-1", "Ada"), "ada-2"))),
            kProtocol + "Contact UID mismatch");
  EXPECT_TRUE(fake.server().requests().empty());
}

// The workspace layer parses the texts that dav::sync_collection fetched and sorts them by its
// created set, so that callers get new and changed items in separate lists with a reference that
// holds the tag.
TEST_F(WorkspaceDavTest, ContactsAndTasksSplitIntoCreatedAndUpdated) {
  auto book = ref("/dav/books/people/");
  fake.put("/dav/books/people/a.vcf", card("a", "A"));
  auto first = rt.block_on(workspace::sync_contacts(context, book, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  ASSERT_EQ(first->created.size(), 1u);
  EXPECT_EQ(first->created[0].uid, "a");
  EXPECT_EQ(first->created[0].remote, ref("/dav/books/people/a.vcf", "\"e1\""));

  // The card a.vcf is known to the first checkpoint and comes back as updated; b.vcf is not and
  // comes back as created. The checkpoint has to be handed from one sync to the next for this to
  // work.
  fake.put("/dav/books/people/a.vcf", card("a", "A2"));
  fake.put("/dav/books/people/b.vcf", card("b", "B"));
  auto second = rt.block_on(workspace::sync_contacts(context, book, first->checkpoint));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  ASSERT_EQ(second->updated.size(), 1u);
  ASSERT_EQ(second->created.size(), 1u);
  EXPECT_EQ(second->updated[0].uid, "a");
  EXPECT_EQ(second->created[0].uid, "b");

  // Creating a task twice answers the same resource; the read-only session writes nothing.
  auto list = ref("/dav/calendars/todo/");
  auto created = rt.block_on(workspace::create_task(context, list, todo("task-1", "T")));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  EXPECT_EQ(
      created->remote_id,
      fake.url("/dav/calendars/todo/7afaa346b4bf92bf9dc21e9ae809887412a86beb766842e99df7fee6573a4781.ics"));
  // The same reference comes back, tag included, and the count of one PUT shows that the repeat
  // found the UID in the collection and did not send the task again.
  auto again = rt.block_on(workspace::create_task(context, list, todo("task-1", "T")));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(fake.requests("PUT").size(), 1u);

  // A second context for the same account, over a read-only session. Save and delete are refused
  // with the same text as a missing right on the server, and the count of PUT requests stays at
  // the one from the creation above.
  workspace::Context reader{kAccount, session(true)};
  EXPECT_EQ(error_text(rt.block_on(workspace::save_task(reader, list, todo("task-2", "U"), std::nullopt))),
            "Permission denied");
  EXPECT_EQ(error_text(rt.block_on(workspace::delete_task(reader, *created))), "Permission denied");
  EXPECT_EQ(fake.requests("PUT").size(), 1u);
  EXPECT_TRUE(fake.requests("DELETE").empty());
}

// Each step takes the account's session as it stands then: an account that closes while a creation reads
// its collection meets the missing session at the write, and nothing is written.
TEST_F(WorkspaceDavTest, ACreationTakesTheSessionAgainForItsWrite) {
  int asked = 0;
  workspace::Context closing{kAccount, nullptr};
  // With this function set, the context hands out what it returns: the open session at the first
  // call and none at later ones. The session is captured by value and stays alive; the counter is
  // captured by reference, so the test can read and reset it.
  closing.current = [&asked, open = context.session]() -> dav::SessionPtr {
    return ++asked == 1 ? open : nullptr;
  };
  const ProviderError sign_in = ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired);
  auto contact =
      rt.block_on(workspace::import_contact(closing, ref("/dav/books/people/"), card("new", "New"), "new"));
  ASSERT_FALSE(contact.has_value());
  EXPECT_EQ(contact.error(), sign_in);
  // Two calls, one for reading the collection and one for the write. A creation that kept its
  // first session would ask once and then write for an account that is already closed.
  EXPECT_EQ(asked, 2);
  // Set back to zero so that the task creation also finds an open session at its first step and
  // loses it at the second.
  asked = 0;
  auto task = rt.block_on(workspace::create_task(closing, ref("/dav/calendars/todo/"), todo("new", "New")));
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error(), sign_in);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fake.requests("PUT").empty());
}

// An idempotent creation looks through the whole collection, also when it holds more than one sync reads: a
// contact or task of the UID among the members a sync leaves for the next is found, and nothing is written.
TEST_F(WorkspaceDavTest, ACreationFindsItsUidBeyondWhatOneSyncReads) {
  for (const char* uid : {"c0", "c1", "c2"}) {
    fake.put(std::string("/dav/books/people/") + uid + ".vcf", card(uid, std::string(300, 'n')));
    fake.put(std::string("/dav/calendars/todo/") + uid + ".ics", todo(uid, std::string(300, 's')));
  }
  workspace::Context small = context;
  // A padded task is 444 bytes, which makes the limit 454. A padded card is 350 bytes. One text of
  // either kind fits and a second does not, as two take 888 or 700 bytes, so a single sync leaves
  // two of the three members unread.
  small.sync_limit = todo("c0", std::string(300, 's')).size() + 10;  // one text a sync
  auto contact =
      rt.block_on(workspace::import_contact(small, ref("/dav/books/people/"), card("c2", "Another"), "c2"));
  ASSERT_TRUE(contact.has_value()) << contact.error().display_text();
  // The card found has another name than the one to be imported; the UID alone decides. The result
  // points at the stored card and says that nothing was imported, and the stored text is left as
  // it was.
  EXPECT_FALSE(contact->is_imported());
  EXPECT_EQ(contact->remote().remote_id, fake.url("/dav/books/people/c2.vcf"));
  auto task = rt.block_on(workspace::create_task(small, ref("/dav/calendars/todo/"), todo("c2", "Other")));
  ASSERT_TRUE(task.has_value()) << task.error().display_text();
  EXPECT_EQ(task->remote_id, fake.url("/dav/calendars/todo/c2.ics"));
  EXPECT_TRUE(fake.requests("PUT").empty());
  for (const char* uid : {"c0", "c1", "c2"}) {
    fake.remove(std::string("/dav/books/people/") + uid + ".vcf");
    fake.remove(std::string("/dav/calendars/todo/") + uid + ".ics");
  }
}

// A collection whose texts pass what one sync may read arrives over several: each stops before the text that
// would pass the bound, names the members it left, and the next reads them; none is counted as removed.
TEST_F(WorkspaceDavTest, ACollectionLargerThanOneSyncArrivesOverSeveral) {
  const std::string book = fake.url("/dav/books/people/");
  std::set<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    const std::string uid = "c" + std::to_string(i);
    // Each name is filled with a letter of its own, so the texts differ while their length stays
    // the same, 350 bytes. The number of cards that fit into a sync is then the same each time.
    fake.put("/dav/books/people/" + uid + ".vcf", card(uid, std::string(300, 'a' + i)));
    expected.insert(fake.url("/dav/books/people/" + uid + ".vcf"));
  }
  // Two cards of 350 bytes and 10 spare make 710. Two fit with 700 bytes and a third would reach
  // 1050, so seven cards arrive as 2, 2, 2 and 1, which is the four syncs counted below.
  const std::uint64_t limit = 2 * card("c0", std::string(300, 'a')).size() + 10;
  std::set<std::string> read;
  std::optional<std::string> checkpoint;
  int syncs = 0;
  // The loop goes on while a sync names members it left for later. The bound of ten ends the test
  // with a wrong count, and not in an endless loop, should that list never become empty.
  for (bool more = true; more && syncs < 10; ++syncs) {
    auto synced = rt.block_on(dav::sync_collection(context.session, checkpoint, book, false, limit));
    ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
    // Every sync has to bring at least one member, otherwise repeating it would lead nowhere. A
    // member left for later must not appear in deleted either, although it was listed and its text
    // has not been read.
    EXPECT_FALSE(synced->changed.empty());
    EXPECT_LE(synced->changed.size(), 2u);
    EXPECT_TRUE(synced->deleted.empty());
    for (const auto& resource : synced->changed)
      EXPECT_TRUE(read.insert(resource.href).second) << resource.href;
    more = !synced->deferred.empty();
    checkpoint = synced->checkpoint;
  }
  EXPECT_EQ(syncs, 4);
  EXPECT_EQ(read, expected);
  for (int i = 0; i < 7; ++i) fake.remove("/dav/books/people/c" + std::to_string(i) + ".vcf");
}

// A card or task that cannot be read (its text is not UTF-8, or its reader refuses it) holds back neither its
// address book nor its task list: it is named unreadable and the others arrive. It is not counted as removed
// and is read again next time, so that it arrives once it is mended.
TEST_F(WorkspaceDavTest, AnItemThatCannotBeReadIsNamedAndTheOthersArrive) {
  // One row per kind of collection: its path, the suffix of its files and the function that writes
  // a valid text for it.
  struct Case {
    const char* collection;
    const char* suffix;
    std::string (*make)(const std::string&, const std::string&);
  };
  const Case cases[] = {{"/dav/books/people/", ".vcf", &card}, {"/dav/calendars/todo/", ".ics", &todo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    const std::string base = c.collection;
    // Contacts and tasks come back in different result types. This brings both into one small
    // struct, so that the steps below are written once for the two.
    const auto sync = [&](std::optional<std::string> token) {
      struct Synced {
        std::vector<std::string> uids;  // what arrived, by UID (a task by its path)
        std::vector<std::string> unreadable, removed;
        std::string checkpoint;
      };
      Synced out;
      if (base.find("books") != std::string::npos) {
        auto synced = rt.block_on(workspace::sync_contacts(context, ref(base), std::move(token)));
        // ASSERT_TRUE returns without a value and cannot be used in a lambda that returns one, so
        // the failure is recorded here and the next line leaves with an empty result. The message
        // is built only when the check fails, which is when error() may be read.
        EXPECT_TRUE(synced.has_value()) << synced.error().display_text();
        if (!synced) return out;
        // Created and updated are merged, as the test asks what arrived and not in which of the
        // two lists.
        for (const auto* list : {&synced->created, &synced->updated})
          for (const auto& item : *list) out.uids.push_back(item.uid);
        out.unreadable = synced->unreadable;
        out.removed = synced->removed;
        out.checkpoint = synced->checkpoint;
      } else {
        auto synced = rt.block_on(workspace::sync_tasks(context, ref(base), std::move(token)));
        EXPECT_TRUE(synced.has_value()) << synced.error().display_text();
        if (!synced) return out;
        for (const auto* list : {&synced->created, &synced->updated})
          for (const auto& item : *list) out.uids.push_back(item.remote.remote_id);
        out.unreadable = synced->unreadable;
        out.removed = synced->removed;
        out.checkpoint = synced->checkpoint;
      }
      // Sorted so that the comparisons do not depend on the order in which the server lists its
      // members.
      std::ranges::sort(out.uids);
      std::ranges::sort(out.unreadable);
      return out;
    };
    const bool cards = base.find("books") != std::string::npos;
    // Gives the name under which sync() reports an item: the UID for a card, the full URL for a
    // task.
    const auto id = [&](const std::string& name) { return cards ? name : fake.url(base + name + c.suffix); };
    fake.put(base + "good" + c.suffix, c.make("good", "Good"));
    // In UTF-8 the byte 0xE9 opens a sequence of three bytes, but a line end follows it, so the
    // text is invalid. The next item is plain ASCII and is refused by the reader for its content,
    // which covers the second way of being unreadable.
    fake.put(base + "bytes" + c.suffix, c.make("bytes", "Caf\xe9"));
    fake.put(base + "refused" + c.suffix, "BEGIN:NOTHING\r\nEND:NOTHING\r\n");
    auto first = sync(std::nullopt);
    EXPECT_EQ(first.uids, std::vector<std::string>{id("good")});
    EXPECT_EQ(first.unreadable, (std::vector<std::string>{fake.url(base + "bytes" + c.suffix),
                                                          fake.url(base + "refused" + c.suffix)}));

    // Mended on the server, the item arrives; the one still unreadable is named again, and neither went.
    fake.put(base + "bytes" + c.suffix, c.make("bytes", "Cafe"));
    // The good item is unchanged and does not arrive again. The refused one is unchanged as well
    // and is still named, so the checkpoint does not count it as settled by its tag.
    auto second = sync(first.checkpoint);
    EXPECT_EQ(second.uids, std::vector<std::string>{id("bytes")});
    EXPECT_EQ(second.unreadable, std::vector<std::string>{fake.url(base + "refused" + c.suffix)});
    EXPECT_TRUE(second.removed.empty());
    auto third = sync(second.checkpoint);
    // The mended item is now known like the good one, so nothing arrives any more, and the item
    // that still cannot be read is not mistaken for a removed one.
    EXPECT_TRUE(third.uids.empty());
    EXPECT_TRUE(third.removed.empty());
    for (const char* name : {"good", "bytes", "refused"}) fake.remove(base + name + c.suffix);
  }
}

}  // namespace

namespace quillpost_jmap_test {
namespace {

// The account's contacts and tasks are offered as its DAV collections hold them when it connects.
class WorkspaceProviderTest : public JmapProviderTest {
 protected:
  // Has to run before connect(), as the collections are looked up while the account connects. Here
  // the well-known address names the home of the address books itself, so neither a principal nor
  // /dav/ is needed on the way. The book reports no privileges.
  void serve_address_book() {
    auto xml = [](std::string body) {
      return fake_https::Response::text(207, std::move(body), "application/xml; charset=utf-8");
    };
    jmap_.server().on("PROPFIND", "/.well-known/carddav",
                      xml(FakeWorkspaceDav::multistatus(FakeWorkspaceDav::ok_response(
                          "/.well-known/carddav",
                          "<a:addressbook-home-set><d:href>/dav/books/</d:href></a:addressbook-home-set>"))));
    jmap_.server().on("PROPFIND", "/dav/books/",
                      xml(FakeWorkspaceDav::multistatus(FakeWorkspaceDav::ok_response(
                          "/dav/books/people/",
                          "<d:resourcetype><d:collection/><a:addressbook/></d:resourcetype>"
                          "<d:displayname>People</d:displayname>"))));
    // A valid answer with no responses in it: the server is asked for calendars and names no home
    // for them, so the account ends up without tasks and without an error.
    jmap_.server().on("PROPFIND", "/.well-known/caldav", xml(FakeWorkspaceDav::multistatus("")));
  }
  // Changes the session document the server hands out, so it has to be called before connect().
  // The capability is entered in both places, for the session and for the account u1.
  void grant_contacts() {
    Json session = jmap_.default_session();
    // As RFC 9610 has it: a session capability, and an account capability of the account that has it.
    session["capabilities"]["urn:ietf:params:jmap:contacts"] = Json::object();
    session["accounts"]["u1"]["accountCapabilities"]["urn:ietf:params:jmap:contacts"] = Json::object();
    jmap_.set_session(session);
  }
  std::size_t propfinds() {
    std::size_t n = 0;
    for (const auto& r : jmap_.server().requests()) n += r.method == "PROPFIND";
    return n;
  }
};

TEST_F(WorkspaceProviderTest, ASessionWithoutContactsIsNotAskedForDavCollections) {
  // The address book is served on purpose. That no PROPFIND arrives then shows that the missing
  // capability held the discovery back, and not that there was nothing to find.
  serve_address_book();
  connect();
  auto caps = run(provider_->capabilities());
  EXPECT_FALSE(caps.contacts || caps.tasks);
  EXPECT_EQ(propfinds(), 0u);
  // Still the provider's own contacts and tasks: the capability set tells that there are none.
  EXPECT_NE(provider_->contacts(), nullptr);
  EXPECT_NE(provider_->tasks(), nullptr);
}

TEST_F(WorkspaceProviderTest, TheDiscoveredAddressBookIsOfferedAndListed) {
  serve_address_book();
  grant_contacts();
  connect();
  auto caps = run(provider_->capabilities());
  EXPECT_TRUE(caps.contacts);
  EXPECT_FALSE(caps.tasks);
  // The provider offers its tasks object even though the capability set says there are no tasks,
  // so callers have to go by the capabilities and not by the pointer.
  EXPECT_NE(provider_->tasks(), nullptr);
  auto* contacts = provider_->contacts();
  ASSERT_NE(contacts, nullptr);
  auto books = run(contacts->list_address_books());
  ASSERT_TRUE(books.has_value()) << books.error().display_text();
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ((*books)[0].name, "People");
  // The reference of a book is its absolute URL without a tag, in the form in which sync and save
  // operations expect it. The book cannot be written to, since the server reported no privileges
  // for it.
  EXPECT_EQ((*books)[0].remote,
            (RemoteRef{kAccount, jmap_.server().url("/dav/books/people/"), std::nullopt}));
  EXPECT_FALSE((*books)[0].can_write);
  auto search = run(contacts->search_directory("ada", 10));
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().display_text(), "Not supported: DAV directory search");
}

template <class T>
std::optional<ProviderError> failure_of(std::expected<T, ProviderError> answer) {
  if (answer) return std::nullopt;
  return std::move(answer.error());
}

// Before the account is connected, each contacts and tasks operation answers its own checks first (a
// reference of another account or too long, text its reader refuses, a card of another UID); only an
// operation that passes them meets the missing session.
TEST_F(WorkspaceProviderTest, OperationsCheckWhatTheyAreGivenBeforeTakingTheSession) {
  // connect() is not called in this test, yet the provider already hands out both objects.
  auto* contacts = provider_->contacts();
  auto* tasks = provider_->tasks();
  ASSERT_TRUE(contacts && tasks);
  const RemoteRef foreign{LocalId::from_row(8), jmap_.server().url("/dav/books/people/a.vcf"), "\"1\""};
  const RemoteRef too_long{kAccount, std::string(4097, 'a'), std::nullopt};
  const RemoteRef book{kAccount, jmap_.server().url("/dav/books/people/"), std::nullopt};
  const ProviderError denied =
      ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied);
  const ProviderError limits = ProviderError::protocol("DAV reference exceeds limits");
  const ProviderError sign_in = ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired);
  // The expected error is taken from the parser itself, so the test shows that a refusal is passed
  // on unchanged and need not repeat its text.
  const ProviderError bad_card = quillpost_vcard::parse_vcard("not a card").error();
  const ProviderError bad_task = quillpost_ical::edits::parse_task_calendar("not a task").error();
  struct Case {
    const char* name;
    std::optional<ProviderError> answer;
    ProviderError expected;
  };
  // All operations run while this table is being filled, before the loop looks at the first row.
  // Each row has a single fault: the card saved into the foreign book is a good one, and the text
  // that is no card goes to a good book. Listing takes no arguments to check and so meets the
  // missing session at once.
  const Case cases[] = {
      {"sync of a foreign book", failure_of(run(contacts->sync_contacts(foreign, std::nullopt))), denied},
      {"sync of a long reference", failure_of(run(tasks->sync_tasks(too_long, std::nullopt))), limits},
      {"export of a foreign card", failure_of(run(contacts->export_contact(foreign))), denied},
      {"fetch of a long reference", failure_of(run(tasks->fetch_task(too_long))), limits},
      {"deletion of a foreign card", failure_of(run(contacts->delete_contact(foreign))), denied},
      {"deletion of a long reference", failure_of(run(tasks->delete_task(too_long))), limits},
      {"save into a foreign book",
       failure_of(run(contacts->save_contact(foreign, card("a", "A"), std::nullopt))), denied},
      {"save of a card that is none",
       failure_of(run(contacts->save_contact(book, "not a card", std::nullopt))), bad_card},
      {"update of a foreign task", failure_of(run(tasks->update_task(book, todo("t", "T"), foreign))),
       denied},
      {"import of another UID", failure_of(run(contacts->import_contact(book, card("a", "A"), "b"))),
       ProviderError::protocol("Contact UID mismatch")},
      {"creation of a task that is none", failure_of(run(tasks->create_task(book, "not a task"))), bad_task},
      {"save that passes its checks",
       failure_of(run(contacts->save_contact(book, card("a", "A"), std::nullopt))), sign_in},
      {"listing", failure_of(run(contacts->list_address_books())), sign_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops before the optional is read, in case an operation succeeded although there is no
    // session.
    ASSERT_TRUE(c.answer.has_value());
    EXPECT_EQ(*c.answer, c.expected) << c.answer->display_text();
  }
  EXPECT_TRUE(jmap_.server().requests().empty());
}

TEST_F(WorkspaceProviderTest, AFailedDiscoveryLeavesTheAccountConnectedWithoutContacts) {
  grant_contacts();
  // The capability is granted, so the discovery is tried and meets this 500 at its entry point.
  // The failure costs the account its contacts and tasks for this connection; connecting itself
  // goes through. The answer has to be set before connect().
  jmap_.server().on("PROPFIND", "/.well-known/carddav", fake_https::Response::text(500, ""));
  connect();
  auto caps = run(provider_->capabilities());
  EXPECT_FALSE(caps.contacts || caps.tasks);
  EXPECT_NE(provider_->contacts(), nullptr);
}

}  // namespace
}  // namespace quillpost_jmap_test
