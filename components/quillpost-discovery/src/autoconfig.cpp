/*
 * Looks for a domain's autoconfiguration document at three HTTPS addresses and turns it into mail
 * settings; it also builds candidate URLs for guessed host names. fetch_autoconfig runs the
 * fetches side by side, and each hands a good answer to parse_autoconfig. That reads the XML
 * through read_autoconfig, then tries the providers in document order until settings_of gives a
 * result. The fetches share one FirstFound, where the first settings to arrive win and cancel the
 * rest. Strictness differs by level: a malformed server entry voids the document, while a
 * well-formed but unsuitable server is only passed over.
 */
#include "quillpost_discovery/autoconfig.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_net/form/email_domain.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/builder.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_platform/when_all.hpp"

namespace quillpost_discovery {

namespace asio = boost::asio;
using quillpost_connection::kImapProtocol;
using quillpost_connection::kPop3Protocol;
using quillpost_connection::kSmtpProtocol;
using quillpost_contracts::model::AccountKind;
using quillpost_net::xml::XmlElement;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(5);
// guess_hosts gives at most six names (two mail exchangers, three prefixed names, the domain), so
// this cap does not cut its result. endpoint_url makes eight URLs per host, 48 in all and 42
// distinct, which stays below MAX_PROBE_CANDIDATES (64). Above that limit probe_endpoints probes
// nothing, so check any larger value here against it.
constexpr std::size_t kMaxHostGuesses = 6;

bool has_declaration(std::string_view text) {
  // Checked on the raw text, comments included: nothing in such a document is read.
  return text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  // Digits only, as written: no sign and no white space around them. Leading zeros are digits like any
  // other: "000993" is port 993.
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never exceeds 655359 (65535 * 10 + 9) and cannot overflow,
    // however long the text is. Port 0 passes here and is turned down by server_endpoint_url,
    // which costs that server but not the document.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// One server entry; none makes the whole document unusable.
std::optional<Server> read_server(const XmlElement& element) {
  Server server;
  if (auto type = element.attribute("type")) server.type = std::string(*type);
  // One flag for each required child, indexed by its field number. A repeated child fails at once
  // and a missing one at the end, while children with other names are ignored. A missing type
  // attribute is no failure here; settings_of looks at the type later.
  bool seen[4] = {false, false, false, false};
  for (const XmlElement& child : element.children) {
    int field = child.name == "hostname"     ? 0
                : child.name == "port"       ? 1
                : child.name == "socketType" ? 2
                : child.name == "username"   ? 3
                                             : -1;
    if (field < 0) continue;
    if (seen[field]) return std::nullopt;
    seen[field] = true;
    switch (field) {
      case 0:
        server.hostname = child.text;
        break;
      case 1: {
        auto port = read_port(child.text);
        if (!port) return std::nullopt;
        server.port = *port;
        break;
      }
      case 2:
        server.socketType = child.text;
        break;
      default:
        server.username = child.text;
        break;
    }
  }
  if (!(seen[0] && seen[1] && seen[2] && seen[3])) return std::nullopt;
  return server;
}

// One provider entry. Its incoming servers stand side by side, and so do its outgoing ones: a server of
// one list after the other list began spoils the document (other elements between them do not).
std::optional<ProviderConfig> read_provider(const XmlElement& entry) {
  ProviderConfig provider;
  const std::vector<Server>* last = nullptr;
  for (const XmlElement& child : entry.children) {
    std::vector<Server>* list = child.name == "incomingServer"   ? &provider.incoming
                                : child.name == "outgoingServer" ? &provider.outgoing
                                                                 : nullptr;
    if (list == nullptr) continue;
    // Fails when a list that already has servers is taken up again after the other one. Incoming,
    // incoming, outgoing passes; in incoming, outgoing, incoming the third entry finds its list
    // filled while last points to the outgoing list.
    if (!list->empty() && last != list) return std::nullopt;
    last = list;
    auto server = read_server(child);
    if (!server) return std::nullopt;
    list->push_back(std::move(*server));
  }
  return provider;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string fill_placeholders(std::string text, std::string_view email) {
  std::size_t at = email.find('@');
  replace_all(text, "%EMAILADDRESS%", email);
  replace_all(text, "%EMAILLOCALPART%", email.substr(0, at));
  replace_all(text, "%EMAILDOMAIN%", email.substr(at + 1));
  return text;
}

// Text that is not valid UTF-8 counts as having a control character, so settings_of rejects it as
// a user name.
bool has_control(std::string_view text) {
  auto decoded = quillpost_platform::unicode::decode_utf8(text);
  if (!decoded) return true;
  return std::ranges::any_of(*decoded,
                             [](char32_t cp) { return quillpost_platform::unicode::is_control(cp); });
}

// Without a wanted kind both incoming protocols pass. With one, any kind other than Imap selects
// POP3.
bool accepted(std::string_view type, std::optional<AccountKind> wanted) {
  if (type != kImapProtocol && type != kPop3Protocol) return false;
  if (!wanted) return true;
  return *wanted == AccountKind::Imap ? type == kImapProtocol : type == kPop3Protocol;
}

// Picks one incoming and one outgoing server and needs both. Their user names must also be equal
// once the placeholders are filled, since the result carries just one name. A provider that fails
// this gives nothing, and parse_autoconfig goes on to the next.
std::optional<FoundSettings> settings_of(const ProviderConfig& provider, std::string_view email,
                                         std::optional<AccountKind> wanted) {
  const Server* incoming = nullptr;
  std::string incoming_url;
  // Pairs compare element by element with false before true, so the order is IMAP with SSL, IMAP
  // with STARTTLS, POP3 with SSL, POP3 with STARTTLS. An IMAP server with STARTTLS (false, true)
  // thus beats a POP3 server with SSL (true, false). The strict comparison in the loop keeps the
  // earlier of two equals.
  auto rank = [](const Server& s) { return std::pair{s.type == kPop3Protocol, s.socketType != "SSL"}; };
  for (const Server& server : provider.incoming) {
    if (!accepted(server.type, wanted)) continue;
    auto url = server_endpoint_url(server);
    if (!url) continue;
    if (incoming == nullptr || rank(server) < rank(*incoming)) {
      incoming = &server;
      incoming_url = std::move(*url);
    }
  }
  const Server* outgoing = nullptr;
  std::string outgoing_url;
  for (const Server& server : provider.outgoing) {
    if (server.type != kSmtpProtocol) continue;
    auto url = server_endpoint_url(server);
    if (!url) continue;
    // A chosen server gives way only when it is not SSL and the new one is. The first SSL server
    // wins, or else the first STARTTLS one.
    if (outgoing == nullptr || (outgoing->socketType != "SSL" && server.socketType == "SSL")) {
      outgoing = &server;
      outgoing_url = std::move(*url);
    }
  }
  if (incoming == nullptr || outgoing == nullptr) return std::nullopt;
  std::string user = fill_placeholders(incoming->username, email);
  if (user.empty() || has_control(user) || user != fill_placeholders(outgoing->username, email))
    return std::nullopt;
  quillpost_contracts::support::AccountSettings settings;
  settings.kind = incoming->type == kImapProtocol ? AccountKind::Imap : AccountKind::Pop3;
  settings.email = std::string(email);
  settings.display_name = std::string(email);
  settings.colour = "#0078d4";
  settings.sync_window = quillpost_contracts::model::SyncWindow::all();
  // Gives "imap_url" or "pop3_url", the same keys that settings_from_srv writes.
  settings.endpoints[incoming->type + "_url"] = std::move(incoming_url);
  settings.endpoints["smtp_url"] = std::move(outgoing_url);
  return FoundSettings{std::move(settings), std::move(user)};
}

asio::awaitable<std::optional<FoundSettings>> fetch_one(
    std::shared_ptr<quillpost_net::http::HttpClient> client, std::string location, std::string email,
    std::optional<AccountKind> wanted) {
  auto url = quillpost_net::url::parse(location);
  if (!url) co_return std::nullopt;
  quillpost_net::url::append_query_pair(*url, "emailaddress", email);
  quillpost_net::http::HttpRequest request;
  request.url = url->href();
  request.timeout = kRequestLimit;
  request.max_body_bytes = kMaxAutoconfigBytes;
  auto answer = co_await client->send(std::move(request));
  // Only a 2xx answer in valid UTF-8 is parsed. Anything else ends the attempt at this location
  // and leaves the other fetches running.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  if (!quillpost_platform::unicode::is_utf8(answer->body) || has_declaration(answer->body))
    co_return std::nullopt;
  co_return parse_autoconfig(email, answer->body, wanted);
}

// The first settings that one of the fetches running at the same time found; finding them cancels the
// fetches still running.
struct FirstFound {
  quillpost_platform::CancellationToken found_one;
  std::mutex mutex;
  std::optional<FoundSettings> settings;
};

// Fetches one location until another fetch has found settings.
asio::awaitable<void> fetch_until_found(std::shared_ptr<quillpost_net::http::HttpClient> client,
                                        std::string location, std::string email,
                                        std::optional<AccountKind> wanted, FirstFound* first) {
  auto fetched = co_await quillpost_platform::with_cancellation(
      first->found_one, fetch_one(std::move(client), std::move(location), std::move(email), wanted));
  // The outer value is missing when another fetch won and this one was cancelled, the inner one
  // when this location gave no settings.
  if (!fetched || !*fetched) co_return;
  {
    std::lock_guard lock(first->mutex);
    // A second fetch may succeed before the cancellation reaches it; the settings stored first
    // stay.
    if (first->settings) co_return;
    first->settings = std::move(**fetched);
  }
  // Comes after the settings are stored and the lock is released, so nothing the cancellation sets
  // off meets a held mutex or an empty result.
  first->found_one.cancel();
}

}  // namespace

std::optional<std::string> email_domain(std::string_view email) {
  return quillpost_net::form::email_domain(email);
}

// The order is no ranking: fetch_autoconfig asks all three at once and takes the first usable
// answer.
std::array<std::string, 3> autoconfig_urls(std::string_view domain) {
  std::string host(domain);
  return {"https://autoconfig." + host + "/mail/config-v1.1.xml",
          "https://" + host + "/.well-known/autoconfig/mail/config-v1.1.xml",
          "https://" + host + "/mail/config-v1.1.xml"};
}

std::optional<Config> read_autoconfig(std::string_view text) {
  if (text.size() > kMaxAutoconfigBytes || has_declaration(text)) return std::nullopt;
  auto root = quillpost_net::xml::parse_document(text);
  if (!root) return std::nullopt;
  Config config;
  // The providers stand side by side: another element between two of them spoils the document.
  bool providers_ended = false;
  for (const XmlElement& entry : root->children) {
    if (entry.name != "emailProvider") {
      // Elements before the first provider leave this false, as the list is still empty. So other,
      // provider, other is accepted, while provider, other, provider is rejected at the second
      // provider.
      providers_ended = !config.providers.empty();
      continue;
    }
    if (providers_ended) return std::nullopt;
    auto provider = read_provider(entry);
    if (!provider) return std::nullopt;
    config.providers.push_back(std::move(*provider));
  }
  if (config.providers.empty()) return std::nullopt;
  return config;
}

std::optional<std::string> server_endpoint_url(const Server& server) {
  std::string scheme;
  if (server.socketType == "SSL") {
    scheme = server.type + "s";
  } else if (server.socketType == "STARTTLS") {
    scheme = server.type + "+starttls";
  } else {
    return std::nullopt;
  }
  if (server.port == 0 || !quillpost_net::form::is_valid_host_name(server.hostname)) return std::nullopt;
  auto url = quillpost_net::url::parse(scheme + "://" + server.hostname + ":" + std::to_string(server.port));
  if (!url) return std::nullopt;
  // The trailing slash is removed so that the text has the same form as the URLs built by
  // endpoint_url and lookup_srv.
  std::string text = url->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<FoundSettings> parse_autoconfig(std::string_view email, std::string_view text,
                                              std::optional<AccountKind> wanted) {
  if (text.size() > kMaxAutoconfigBytes || has_declaration(text)) return std::nullopt;
  if (!email_domain(email)) return std::nullopt;
  auto config = read_autoconfig(text);
  if (!config) return std::nullopt;
  for (const ProviderConfig& provider : config->providers) {
    if (auto found = settings_of(provider, email, wanted)) return found;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<FoundSettings>> fetch_autoconfig(std::string email, std::string domain,
                                                               std::optional<AccountKind> wanted,
                                                               DiscoveryEnvironment environment) {
  quillpost_net::http::HttpClientOptions options = environment.http;
  options.connect_timeout = kRequestLimit;
  options.request_timeout = kRequestLimit;
  options.max_body_bytes = kMaxAutoconfigBytes;
  auto executor = co_await asio::this_coro::executor;
  auto client = quillpost_net::http::HttpClient::create(executor, std::move(options));
  if (!client) co_return std::nullopt;
  // The first answer with settings wins; the requests still running are cancelled.
  FirstFound first;
  std::vector<asio::awaitable<void>> fetches;
  for (std::string& location : autoconfig_urls(domain)) {
    // The strings are passed by value because an asio awaitable does not start until it is
    // awaited, and by then the loop's array is gone. Only `first` goes by pointer: it lives in
    // this frame, so every fetch must have ended in when_all before the function returns.
    fetches.push_back(fetch_until_found(*client, std::move(location), email, wanted, &first));
  }
  co_await quillpost_platform::when_all(std::move(fetches));
  co_return std::move(first.settings);
}

// Fills the lists in the order settings_from_srv expects, host by host, so that better hosts stay
// in front. Lists 4 and 5 get the same URL because both services use the smtps scheme;
// probe_endpoints tries a repeated URL once.
dns::CandidateLists endpoint_url(const std::vector<std::string>& hosts) {
  dns::CandidateLists lists;
  std::size_t count = std::min(hosts.size(), kMaxHostGuesses);
  auto url = [](std::string_view scheme, const std::string& host, int port) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& host = hosts[i];
    lists[0].push_back(url("imaps", host, 993));
    lists[1].push_back(url("imap+starttls", host, 143));
    lists[2].push_back(url("pop3s", host, 995));
    lists[3].push_back(url("pop3+starttls", host, 110));
    lists[4].push_back(url("smtps", host, 465));
    lists[5].push_back(url("smtps", host, 465));
    lists[6].push_back(url("smtp+starttls", host, 587));
  }
  // A loop of its own puts port 25 behind port 587 of every host. For hosts a and b, list 6 reads
  // a:587, b:587, a:25, b:25, so once unanswered URLs are removed, port 25 comes first only if no
  // 587 answered.
  for (std::size_t i = 0; i < count; ++i) lists[6].push_back(url("smtp+starttls", hosts[i], 25));
  return lists;
}

}  // namespace quillpost_discovery
