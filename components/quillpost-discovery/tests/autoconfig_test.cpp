// Reading autoconfiguration documents into settings, and fetching them from a domain's three locations.

#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>

#include <optional>
#include <string>
#include <vector>

#include "quillpost_discovery/autoconfig.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

using quillpost_contracts::model::AccountKind;
using quillpost_discovery::FoundSettings;
using quillpost_discovery::parse_autoconfig;

std::string server(std::string_view element, std::string_view type, std::string_view host,
                   std::string_view port, std::string_view socket, std::string_view user) {
  std::string out = "<" + std::string(element);
  if (!type.empty()) out += " type=\"" + std::string(type) + "\"";
  out += "><hostname>" + std::string(host) + "</hostname><port>" + std::string(port) + "</port><socketType>" +
         std::string(socket) + "</socketType><username>" + std::string(user) + "</username></" +
         std::string(element) + ">";
  return out;
}

std::string in(std::string_view type, std::string_view host, std::string_view port, std::string_view socket,
               std::string_view user = "%EMAILADDRESS%") {
  return server("incomingServer", type, host, port, socket, user);
}

std::string out(std::string_view host, std::string_view port, std::string_view socket,
                std::string_view user = "%EMAILADDRESS%") {
  return server("outgoingServer", "smtp", host, port, socket, user);
}

std::string document(const std::vector<std::string>& providers, std::string_view root = "clientConfig") {
  std::string text = "<?xml version=\"1.0\"?>\n<" + std::string(root) + " version=\"1.1\">";
  for (const std::string& p : providers)
    text += "<emailProvider id=\"example.org\"><domain>example.org</domain>" + p + "</emailProvider>";
  return text + "</" + std::string(root) + ">";
}

const std::string kImaps = in("imap", "imap.example.org", "993", "SSL");
const std::string kSmtps = out("smtp.example.org", "465", "SSL");

struct Expectation {
  AccountKind kind;
  std::string incoming_key;
  std::string incoming;
  std::string smtp;
  std::string user;
};

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<AccountKind> wanted;
  std::optional<Expectation> expected;
  std::string email = "jo.ann@example.org";
};

TEST(ParseAutoconfig, ChoosesServersAndFillsSettings) {
  const ParseCase cases[] = {
      {"imaps and smtps",
       document({kImaps + kSmtps}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      {"any root element name",
       document({kImaps + kSmtps}, "whatever"),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      {"IMAP before POP3, implicit TLS before STARTTLS",
       document({in("pop3", "pop.example.org", "995", "SSL") +
                 in("imap", "a.example.org", "143", "STARTTLS") + in("imap", "b.example.org", "993", "SSL") +
                 kSmtps}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://b.example.org:993", "smtps://smtp.example.org:465",
                   "jo.ann@example.org"}},
      {"POP3 when asked for",
       document({in("pop3", "pop.example.org", "995", "SSL") + in("imap", "b.example.org", "993", "SSL") +
                 kSmtps}),
       AccountKind::Pop3,
       Expectation{AccountKind::Pop3, "pop3_url", "pop3s://pop.example.org:995",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      {"STARTTLS submission when it is the only one",
       document({kImaps + out("smtp.example.org", "587", "STARTTLS")}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtp+starttls://smtp.example.org:587", "jo.ann@example.org"}},
      {"SSL submission wins over an earlier STARTTLS one",
       document({kImaps + out("a.example.org", "587", "STARTTLS") + out("b.example.org", "465", "SSL")}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993", "smtps://b.example.org:465",
                   "jo.ann@example.org"}},
      {"local part placeholder",
       document({in("imap", "imap.example.org", "993", "SSL", "%EMAILLOCALPART%") +
                 out("smtp.example.org", "465", "SSL", "%EMAILLOCALPART%")}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann"}},
      {"local part, dot, domain",
       document({in("imap", "imap.example.org", "993", "SSL", "%EMAILLOCALPART%.%EMAILDOMAIN%") +
                 out("smtp.example.org", "465", "SSL", "%EMAILLOCALPART%.%EMAILDOMAIN%")}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann.example.org"}},
      {"port with leading zeros",
       document({in("imap", "imap.example.org", "000993", "SSL") + kSmtps}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      {"an entry without type is passed over",
       document({in("", "x.example.org", "993", "SSL") + kImaps + kSmtps}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      {"second provider when the first has no outgoing server",
       document({kImaps, kImaps + kSmtps}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      {"other elements between servers of one list",
       document({in("imap", "a.example.org", "143", "STARTTLS") + "<documentation/>" + kImaps +
                 "<documentation/>" + kSmtps}),
       {},
       Expectation{AccountKind::Imap, "imap_url", "imaps://imap.example.org:993",
                   "smtps://smtp.example.org:465", "jo.ann@example.org"}},
      // Nothing usable.
      {"plain socket type only", document({in("imap", "imap.example.org", "143", "plain") + kSmtps}), {}, {}},
      {"socket type in another letter case",
       document({in("imap", "imap.example.org", "993", "ssl") + kSmtps}),
       {},
       {}},
      {"user names differ",
       document({in("imap", "imap.example.org", "993", "SSL", "%EMAILADDRESS%") +
                 out("smtp.example.org", "465", "SSL", "%EMAILLOCALPART%")}),
       {},
       {}},
      {"a placeholder in the host name",
       document({in("imap", "imap.%EMAILDOMAIN%", "993", "SSL") + kSmtps}),
       {},
       {}},
      {"port 0", document({in("imap", "imap.example.org", "0", "SSL") + kSmtps}), {}, {}},
      {"underscore in the host", document({in("imap", "imap_1.example.org", "993", "SSL") + kSmtps}), {}, {}},
      {"port 70000", document({in("imap", "imap.example.org", "70000", "SSL") + kSmtps}), {}, {}},
      {"port -1", document({in("imap", "imap.example.org", "-1", "SSL") + kSmtps}), {}, {}},
      {"port 99x", document({in("imap", "imap.example.org", "99x", "SSL") + kSmtps}), {}, {}},
      {"port beyond 16 bits in many digits",
       document({in("imap", "imap.example.org", "99999999999999999999993", "SSL") + kSmtps}),
       {},
       {}},
      {"a server without user name spoils the document",
       document({"<incomingServer type=\"imap\"><hostname>h.example.org</hostname><port>993</port>"
                 "<socketType>SSL</socketType></incomingServer>" +
                     kSmtps,
                 kImaps + kSmtps}),
       {},
       {}},
      {"a field given twice",
       document({"<incomingServer "
                 "type=\"imap\"><hostname>a.example.org</hostname><hostname>b.example.org</hostname>"
                 "<port>993</port><socketType>SSL</socketType><username>x</username></incomingServer>" +
                 kSmtps}),
       {},
       {}},
      {"port with a plus sign", document({in("imap", "imap.example.org", "+993", "SSL") + kSmtps}), {}, {}},
      {"port with line breaks around it",
       document({in("imap", "imap.example.org", "\n993\r\n", "SSL") + kSmtps}),
       {},
       {}},
      {"host name with spaces around it",
       document({in("imap", " imap.example.org ", "993", "SSL") + kSmtps}),
       {},
       {}},
      {"socket type with a line break after it",
       document({in("imap", "imap.example.org", "993", "SSL\n") + kSmtps}),
       {},
       {}},
      {"an incoming server after the outgoing ones began",
       document({in("imap", "a.example.org", "143", "STARTTLS") + kSmtps + kImaps}),
       {},
       {}},
      {"an outgoing server after the incoming ones began again",
       document({kSmtps + kImaps + kSmtps}),
       {},
       {}},
      {"another element between two providers",
       "<clientConfig><emailProvider>" + kImaps + kSmtps + "</emailProvider><webMail/><emailProvider>" +
           kImaps + kSmtps + "</emailProvider></clientConfig>",
       {},
       {}},
      {"no provider", "<clientConfig/>", {}, {}},
      {"a document type declaration", "<!DOCTYPE clientConfig>" + document({kImaps + kSmtps}), {}, {}},
      {"an entity declaration in a comment",
       "<!-- <!ENTITY x \"y\"> -->" + document({kImaps + kSmtps}),
       {},
       {}},
      {"not XML", "imap.example.org:993", {}, {}},
      {"IMAP only but POP3 wanted", document({kImaps + kSmtps}), AccountKind::Pop3, {}},
      {"an address with a space", document({kImaps + kSmtps}), {}, {}, "jo ann@example.org"},
      {"an address with an empty domain label", document({kImaps + kSmtps}), {}, {}, "jo@example..org"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FoundSettings> found = parse_autoconfig(c.email, c.text, c.wanted);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (!found) continue;
    const auto& [settings, user] = *found;
    EXPECT_EQ(settings.kind, c.expected->kind);
    EXPECT_EQ(settings.endpoints.size(), 2u);
    EXPECT_EQ(settings.endpoints.at(c.expected->incoming_key), c.expected->incoming);
    EXPECT_EQ(settings.endpoints.at("smtp_url"), c.expected->smtp);
    EXPECT_EQ(user, c.expected->user);
    EXPECT_EQ(settings.email, c.email);
    EXPECT_EQ(settings.display_name, c.email);
    EXPECT_EQ(settings.colour, "#0078d4");
    EXPECT_TRUE(settings.sync_window.is_all());
  }
}

TEST(AutoconfigUrls, ThreeLocationsInOrder) {
  auto urls = quillpost_discovery::autoconfig_urls("Example.org");
  EXPECT_EQ(urls[0], "https://autoconfig.Example.org/mail/config-v1.1.xml");
  EXPECT_EQ(urls[1], "https://Example.org/.well-known/autoconfig/mail/config-v1.1.xml");
  EXPECT_EQ(urls[2], "https://Example.org/mail/config-v1.1.xml");
}

// The fetch against one fake server standing in for the domain and its "autoconfig." host; which
// location a request came to is told by its Host header and path.
class FetchAutoconfig : public ::testing::Test {
 protected:
  enum Location { kAutoconfigHost = 0, kWellKnown = 1, kDomainPath = 2 };

  FetchAutoconfig()
      : server_(quillpost_test_support::fake_https::FakeHttpsServer::Options{
            .hosts = {"autoconfig.example.org", "example.org"}}) {
    environment_.http.ca_file = quillpost_test_support::fake_https::TestCa::shared().ca_file();
    for (const char* host : {"autoconfig.example.org", "example.org"}) {
      environment_.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = server_.port()});
    }
    server_.otherwise([this](const quillpost_test_support::fake_https::Request& request) {
      std::string host = request.header("Host").value_or("");
      Location where = host.starts_with("autoconfig.")                                  ? kAutoconfigHost
                       : request.path == "/.well-known/autoconfig/mail/config-v1.1.xml" ? kWellKnown
                                                                                        : kDomainPath;
      std::lock_guard lock(mutex_);
      queries_.push_back(request.target);
      return answers_[where];
    });
  }

  std::optional<FoundSettings> fetch() {
    return rt_.block_on(
        quillpost_discovery::fetch_autoconfig("jo@example.org", "example.org", std::nullopt, environment_));
  }

  static quillpost_test_support::fake_https::Response not_found() {
    return quillpost_test_support::fake_https::Response::text(404, "no");
  }
  static quillpost_test_support::fake_https::Response config(std::string host,
                                                             std::chrono::milliseconds delay = {}) {
    auto r = quillpost_test_support::fake_https::Response::text(
        200, document({in("imap", host, "993", "SSL") + out(host, "465", "SSL")}), "text/xml");
    r.delay = delay;
    return r;
  }

  // What the server asked so far; the server's threads add to it while a fetch runs.
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  // The answers and queries are declared before the server, so a location still being asked when the
  // fetch has returned (the first answer wins) is answered from live members until the server stops.
  std::mutex mutex_;
  quillpost_test_support::fake_https::Response answers_[3] = {not_found(), not_found(), not_found()};
  std::vector<std::string> queries_;
  quillpost_platform::Runtime rt_;
  quillpost_test_support::fake_https::FakeHttpsServer server_;
  quillpost_discovery::DiscoveryEnvironment environment_;
};

TEST_F(FetchAutoconfig, OnlyTheWellKnownLocationAnswers) {
  answers_[kWellKnown] = config("imap.example.org");
  auto found = fetch();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.endpoints.at("imap_url"), "imaps://imap.example.org:993");
  // The well-known location was asked, and every location asked had the address as a form-encoded
  // query. The first answer with settings wins, so a location not yet asked when it came may never be.
  std::vector<std::string> asked = queries();
  ASSERT_GE(asked.size(), 1u);
  ASSERT_LE(asked.size(), 3u);
  EXPECT_NE(std::find(asked.begin(), asked.end(),
                      "/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress=jo%40example.org"),
            asked.end());
  for (const std::string& q : asked) EXPECT_TRUE(q.ends_with("?emailaddress=jo%40example.org")) << q;
}

TEST_F(FetchAutoconfig, EveryLocationIsAskedWhenNoneAnswers) {
  EXPECT_FALSE(fetch());
  std::vector<std::string> asked = queries();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress=jo%40example.org",
                       "/mail/config-v1.1.xml?emailaddress=jo%40example.org",
                       "/mail/config-v1.1.xml?emailaddress=jo%40example.org",
                   }));
}

TEST_F(FetchAutoconfig, TheFirstAnswerWithSettingsWins) {
  answers_[kAutoconfigHost] = config("slow.example.org", std::chrono::milliseconds(1500));
  answers_[kDomainPath] = config("fast.example.org");
  auto found = fetch();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.endpoints.at("imap_url"), "imaps://fast.example.org:993");
}

TEST_F(FetchAutoconfig, AnswersThatGiveNothing) {
  std::string valid = document({kImaps + kSmtps});
  std::string exactly_limit =
      valid + "<!--" + std::string(quillpost_discovery::kMaxAutoconfigBytes - valid.size() - 7, 'x') + "-->";
  ASSERT_EQ(exactly_limit.size(), quillpost_discovery::kMaxAutoconfigBytes);
  struct Case {
    const char* name;
    quillpost_test_support::fake_https::Response answer;
    bool found;
  };
  using quillpost_test_support::fake_https::Response;
  auto announced = Response::text(200, valid, "text/xml");
  announced.announce_length = 2'000'000;
  const Case cases[] = {
      {"a redirect is not followed", Response::redirect(302, "https://example.org/other.xml"), false},
      {"a body of exactly one MiB", Response::text(200, exactly_limit, "text/xml"), true},
      {"one byte more", Response::text(200, exactly_limit + " ", "text/xml"), false},
      {"a declared length above the limit", announced, false},
      {"a document type declaration", Response::text(200, "<!DOCTYPE x>" + valid, "text/xml"), false},
      {"not UTF-8", Response::text(200, valid + "<!-- \xe9t\xe9 -->", "text/xml"), false},
      {"a server error", Response::text(500, valid, "text/xml"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);  // a location of the last fetch may still be being asked
      answers_[kWellKnown] = c.answer;
    }
    EXPECT_EQ(fetch().has_value(), c.found);
  }
}

}  // namespace
