// The DAV requests of a workspace account: discovery of its address books and task calendars, single
// resources, and the entity-tag synchronisation of one collection.

#include "dav.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_contracts/json/repeated_members.hpp"
#include "quillpost_dav/resources.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_net/url/checks.hpp"
#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_jmap::dav {

namespace {

namespace http = quillpost_net::http;
namespace url = quillpost_net::url;
using quillpost_contracts::provider::AuthError;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Elements are matched by namespace URI and local name, so the prefixes a server chooses in its
// answer do not matter.
constexpr std::string_view kDavNs = "DAV:";
constexpr std::string_view kCalDavNs = "urn:ietf:params:xml:ns:caldav";
constexpr std::string_view kCardDavNs = "urn:ietf:params:xml:ns:carddav";

// One body serves every discovery step: the principal, the home sets and the listing of
// collections. Each step reads the properties it needs, so a property newly read by discovery has
// to be added here.
constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
    R"(xmlns:a="urn:ietf:params:xml:ns:carddav"><d:prop><d:current-user-principal/><c:calendar-home-set/>)"
    R"(<a:addressbook-home-set/><d:resourcetype/><d:displayname/><d:current-user-privilege-set/>)"
    R"(<c:supported-calendar-component-set/><d:getetag/></d:prop></d:propfind>)";
// The filter keeps calendar objects without a task out of the answer. Only tags are requested;
// sync_collection fetches the texts one by one for members that changed.
constexpr std::string_view kTaskQueryBody =
    R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/>)"
    R"(</d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VTODO"/></c:comp-filter>)"
    R"(</c:filter></c:calendar-query>)";
constexpr std::string_view kContactQueryBody =
    R"(<a:addressbook-query xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav"><d:prop><d:getetag/>)"
    R"(</d:prop></a:addressbook-query>)";
constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kHttpDelete = "DELETE";

ProviderError protocol(std::string_view text) { return ProviderError::protocol(std::string(text)); }
ProviderError permission_denied() { return ProviderError::auth(AuthError::PermissionDenied); }

// The DAV reader shared with CalDAV accounts names its failures in its own words; a workspace account
// reports them in these.
ProviderError workspace_error(ProviderError error) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {url::kInvalidDavHref, "Invalid DAV URL"},
      {url::kUntrustedDavHref, "Untrusted DAV URL"},
      {"DAV DTDs are forbidden", "DAV DTDs are not permitted"},
      {"Invalid DAV namespace", "Unknown DAV namespace"},
      {"Invalid DAV nesting", "Invalid DAV XML nesting"},
      {"DAV response lacks href", "Missing DAV href"},
  };
  // Only protocol errors carry a text to translate; other kinds, and protocol texts not in the
  // table, pass through as they came.
  const auto* detail = std::get_if<ProviderError::Protocol>(&error.value);
  if (!detail) return error;
  for (const auto& [theirs, ours] : kTexts)
    if (detail->detail == theirs) return protocol(ours);
  return error;
}

// Strips ASCII white space only and suits bodies and entity tags; names and hrefs go through
// trim_property_text.
std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The length of the Unicode white-space character that `text` begins with (0 for none).
std::size_t leading_white_space(std::string_view text) {
  // Empty text and a sequence that does not decode both give 0, which ends the loops in
  // trim_property_text.
  if (text.empty()) return 0;
  const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(text, 0);
  if (length == 0) return 0;
  auto decoded = quillpost_platform::unicode::decode_utf8(text.substr(0, length));
  return decoded && quillpost_platform::unicode::is_white_space(decoded->front()) ? length : 0;
}

// The length of the Unicode white-space character that `text` ends with (0 for none).
std::size_t trailing_white_space(std::string_view text) {
  // Steps back over at most three continuation bytes to reach the lead byte. For a trailing U+00A0
  // (C2 A0) it passes A0, lands on C2 and finds a length of 2.
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
    --start;
  if (start == 0) return 0;
  --start;
  const std::size_t length = leading_white_space(text.substr(start));
  // The character must end exactly where the text ends; otherwise stray bytes after it would be
  // cut off as if they belonged to it.
  return start + length == text.size() ? length : 0;
}

// A property's text without the Unicode white space around it (servers pad names and hrefs with no-break and
// other wide spaces as well as with plain ones).
std::string_view trim_property_text(std::string_view text) {
  while (std::size_t length = leading_white_space(text)) text.remove_prefix(length);
  while (std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

// A header value of printable ASCII and tabs; none for anything else.
std::optional<std::string> printable_header(const http::HttpResponse& response, std::string_view name) {
  // A missing header and one with other bytes look the same to the caller, which then treats the
  // tag or redirect target as absent.
  auto value = response.headers.first(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

// The closing slash is what makes the later prefix tests sound: "/dav/a/" does not match
// "/dav/ab/x", whereas "/dav/a" would.
bool is_collection_url(const url::Url& target) { return !target.path.empty() && target.path.back() == '/'; }

// One request on the session's client, credentials added for the session's origin only.
Task<http::HttpResponse> exchange(SessionPtr session, std::string method, url::Url target, Headers headers,
                                  std::optional<std::string> body) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = target.href();
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  if (body) request.body = std::move(*body);
  // The allowed origin is that of the session's base URL alone, so each request of this part
  // passes the origin check before it gets credentials and goes out.
  QP_CO_CHECK(transport::apply_credentials(request, session->credentials,
                                           {transport::url_origin(session->base_url)}));
  // Sent once through receive, without the retrying sender, whatever the method is. An error
  // status still comes back as a response, so callers have to judge it.
  auto sent = co_await transport::receive(session->client, std::move(request), kBodyLimit);
  if (!sent) co_return std::unexpected(transport::map_transport_error(sent.error(), kBodyLimit));
  co_return std::move(*sent);
}

// The status judged, then the body within 4 MiB.
Result<std::string> read_body(http::HttpResponse response) {
  QP_CHECK(transport::check_http_status(response));
  if (response.body.size() > kBodyLimit) return std::unexpected(ProviderError::too_large(kBodyLimit));
  return std::move(response.body);
}

const DavElement* property(const DavResponse& response, std::string_view ns, std::string_view name) {
  return response.props.child(ns, name);
}

// The trimmed text of the first DAV:href child of the response's property, when it has one.
std::optional<std::string> property_href(const DavResponse& response, std::string_view ns,
                                         std::string_view name) {
  const DavElement* prop = property(response, ns, name);
  if (!prop) return std::nullopt;
  const DavElement* href = prop->child(kDavNs, "href");
  if (!href) return std::nullopt;
  return std::string(trim_property_text(href->text));
}

// Looks only below the element, not at the element itself. A null element gives false, so a
// response without the property needs no test by the caller.
bool contains_below(const DavElement* element, std::string_view ns, std::string_view name) {
  if (!element) return false;
  return std::ranges::any_of(element->children,
                             [&](const DavElement& child) { return element_contains(ns, name, child); });
}

// A calendar that does not list its components counts as one without tasks.
bool supports_vtodo(const DavResponse& response) {
  const DavElement* set = property(response, kCalDavNs, "supported-calendar-component-set");
  if (!set) return false;
  return std::ranges::any_of(set->children, [](const DavElement& comp) {
    return comp.namespace_uri == kCalDavNs && comp.name == "comp" && comp.attribute("name") == "VTODO";
  });
}

// The first step of one discovery row: its well-known path, or the fallback when that is missing or does not
// answer with a multistatus.
Task<std::vector<DavResponse>> entry_point(SessionPtr session, std::string well_known) {
  auto first = co_await propfind(session, std::move(well_known), "0");
  if (first) co_return std::move(*first);
  using Kind = quillpost_contracts::provider::ProviderErrorKind;
  // Only a missing path or an answer that breaks the protocol leads to the fallback. Network or
  // sign-in failures are returned, as the second path would hide their cause.
  if (first.error().kind() != Kind::NotFound && first.error().kind() != Kind::Protocol)
    co_return std::unexpected(std::move(first.error()));
  co_return co_await propfind(std::move(session), "/dav/", "0");
}

// Lists the collections of one home set into `found` (skipping hrefs already listed).
Task<std::vector<DavCollection>> home_set_collections(SessionPtr session, std::string home,
                                                      std::vector<DavCollection> found) {
  // Depth 1 asks for the home set and its direct members; the home set itself is dropped below
  // unless its type makes it a collection of interest.
  QP_CO_LET(auto responses, propfind(session, std::move(home), "1"));
  for (const auto& response : responses) {
    const DavElement* type = property(response, kDavNs, "resourcetype");
    bool contacts = contains_below(type, kCardDavNs, "addressbook");
    bool calendar = contains_below(type, kCalDavNs, "calendar");
    bool tasks = calendar && supports_vtodo(response);
    // Plain folders and calendars that take no tasks are left out. A collection may count as both
    // contacts and tasks.
    if (!contacts && !tasks) continue;
    std::string href = response.href.href();
    // Both discovery rows can lead to the same home set, so a collection already found is not
    // added again.
    if (std::ranges::any_of(found, [&](const DavCollection& c) { return c.href == href; })) continue;
    auto checked = QP_CO_TRY(resolve_server_href(session->base_url, href));
    // sync_collection and put_resource refuse a collection path without a closing slash, so such a
    // listing fails here already.
    if (!is_collection_url(checked)) co_return std::unexpected(protocol("Invalid DAV collection path"));
    const DavElement* privileges = property(response, kDavNs, "current-user-privilege-set");
    DavCollection collection;
    collection.href = checked.href();
    // Writable needs an explicit "write" or "all" privilege at any depth of the set. A server that
    // reports no privileges leaves the collection read-only.
    collection.writable = privileges && (element_contains(kDavNs, "write", *privileges) ||
                                         element_contains(kDavNs, "all", *privileges));
    const DavElement* name = property(response, kDavNs, "displayname");
    collection.name = name ? std::string(trim_property_text(name->text)) : std::string("Unnamed collection");
    collection.tasks = tasks;
    collection.contacts = contacts;
    found.push_back(std::move(collection));
  }
  co_return found;
}

// The name depends only on the key and the kind, so repeating a create with the same key aims at
// the same resource, and the If-None-Match condition in put_resource can notice it.
std::string new_resource_name(std::string_view key, bool tasks) {
  auto digest = quillpost_contracts::identity::fingerprint_of(key);
  return quillpost_contracts::identity::fingerprint_to_hex(digest) + (tasks ? ".ics" : ".vcf");
}

}  // namespace

// Hrefs from the server and those stored by callers both pass through here, so they get the same
// checks and the same error texts.
Result<url::Url> resolve_server_href(const url::Url& base, std::string_view href) {
  auto resolved = url::resolve_dav_href(base, href);
  if (!resolved) return std::unexpected(workspace_error(protocol(resolved.error().message)));
  return std::move(*resolved);
}

namespace {

namespace xml = quillpost_net::xml;

// The shared reader says "Invalid DAV XML" for an unknown entity and "Incomplete DAV XML" for a document
// without exactly one element at its top; a workspace account names both precisely. Read the refused body
// again, as events, to tell which it was: only refused bodies pay for this.
ProviderError refined_document_error(std::string_view body, ProviderError error) {
  // Only these two texts are ambiguous; any other error is returned without reading the body
  // again.
  const auto* detail = std::get_if<ProviderError::Protocol>(&error.value);
  if (!detail || (detail->detail != "Invalid DAV XML" && detail->detail != "Incomplete DAV XML"))
    return error;
  auto reader = xml::XmlReader::create(body, xml::ReaderLimits{.max_elements = 100000, .max_depth = 32});
  if (!reader) {
    // Only comments and declarations: no element at all.
    if (reader.error().kind == xml::XmlErrorKind::Incomplete) return protocol("Invalid DAV document");
    return error;
  }
  std::size_t roots = 0;
  std::size_t open = 0;
  for (;;) {
    auto event = reader->next();
    if (!event) {
      // An unknown reference is reported by the reader as its own kind, which is how it is told
      // from other malformed XML.
      if (event.error().kind == xml::XmlErrorKind::InvalidReference) return protocol("Invalid DAV entity");
      // Running out of input with no element open means the top element is absent; with one still
      // open the document was cut short and the original error stands.
      if (event.error().kind == xml::XmlErrorKind::Incomplete && open == 0)
        return protocol("Invalid DAV document");
      return error;
    }
    switch (event->kind) {
      case xml::XmlEventKind::StartElement:
        // The old value of `open` shows whether this element stands at the top. In
        // "<a></a><b></b>" the count is back at 0 when b starts, so roots becomes 2 and the
        // document is refused.
        if (open++ == 0 && ++roots > 1) return protocol("Invalid DAV document");
        break;
      case xml::XmlEventKind::EndElement:
        --open;
        break;
      case xml::XmlEventKind::Text:
        break;
      case xml::XmlEventKind::EndOfDocument:
        return error;
    }
  }
}

// Whether `reference` (the text between "&" and ";") is one the document may hold: a predefined entity or a
// character reference to a character of XML.
bool known_reference(std::string_view reference) {
  for (std::string_view name : {"lt", "gt", "amp", "apos", "quot"})
    if (reference == name) return true;
  if (!reference.starts_with('#')) return false;
  // After the "#", a lower-case "x" selects hexadecimal: "#65" and "#x41" both name the letter A.
  reference.remove_prefix(1);
  int base = 10;
  if (reference.starts_with('x')) {
    base = 16;
    reference.remove_prefix(1);
  }
  std::uint32_t code = 0;
  const auto read = std::from_chars(reference.data(), reference.data() + reference.size(), code, base);
  // Empty digits, an overflowing number and trailing characters are all refused, so "#", "#x" and
  // "#12z" are unknown references.
  if (reference.empty() || read.ec != std::errc() || read.ptr != reference.data() + reference.size())
    return false;
  // These are the characters XML 1.0 allows. "#0" and the surrogate "#xD800" parse as numbers but
  // name no permitted character.
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// A reference in the text outside the document element that is no predefined entity or character
// reference. The shared reader leaves that text out; its references are judged here, where they stand.
struct OutsideReference {
  bool before_root = false;  // before the first element (and after no document type declaration)
};

// A light scan that tracks only element depth and does not check the XML. "&foo;<d/>" gives a
// result with before_root set, "<d/>&foo;" one without it, and "<d>&foo;</d>" none, since that
// reference lies inside the element.
std::optional<OutsideReference> unknown_outside_reference(std::string_view body) {
  std::size_t depth = 0;
  bool element_seen = false;
  bool declaration_seen = false;
  for (std::size_t at = 0; at < body.size();) {
    if (body[at] != '<') {
      const std::size_t next = std::min(body.find('<', at), body.size());
      if (depth == 0) {
        for (std::size_t amp = body.find('&', at); amp < next; amp = body.find('&', amp + 1)) {
          // A semicolon beyond the next tag, or none at all, means this ampersand starts no
          // reference here, and neither can a later one in the same run of text.
          const std::size_t end = body.find(';', amp);
          if (end >= next) break;
          const std::string_view reference = body.substr(amp + 1, end - amp - 1);
          // White space or a second ampersand before the semicolon means the text is no reference;
          // the search goes on from the next ampersand.
          if (reference.find_first_of(" \t\r\n&") != std::string_view::npos) continue;
          if (!known_reference(reference))
            return OutsideReference{.before_root = !element_seen && !declaration_seen};
        }
      }
      at = next;
      continue;
    }
    const std::string_view rest = body.substr(at);
    std::string_view closing = ">";
    if (rest.starts_with("<!--")) {
      closing = "-->";
    } else if (rest.starts_with("<![CDATA[")) {
      closing = "]]>";
    } else if (rest.starts_with("<?")) {
      closing = "?>";
    } else if (rest.starts_with("<!DOCTYPE")) {
      declaration_seen = true;
    }
    std::size_t end = std::string_view::npos;
    if (closing == ">") {
      // Quoted attribute values may hold ">".
      char quote = 0;
      // Finds the end of the tag while skipping quoted values: in <a b="x>y"> the first ">" is
      // inside quotes and does not close it. Each quote is closed only by its own kind.
      for (std::size_t i = at + 1; i < body.size() && end == std::string_view::npos; ++i) {
        if (quote != 0) {
          if (body[i] == quote) quote = 0;
        } else if (body[i] == '"' || body[i] == '\'') {
          quote = body[i];
        } else if (body[i] == '>') {
          end = i + 1;
        }
      }
    } else if (auto found = body.find(closing, at); found != std::string_view::npos) {
      end = found + closing.size();
    }
    // Markup that is never closed ends the scan without a finding, and the document is left to the
    // shared reader.
    if (end == std::string_view::npos) return std::nullopt;
    if (rest.starts_with("</")) {
      if (depth > 0) --depth;
    } else if (!rest.starts_with("<!") && !rest.starts_with("<?")) {
      element_seen = true;
      // `end` is one past the ">", so end - 2 is the character before it: a slash there means
      // "<a/>", which opens nothing and leaves the depth as it is.
      if (body[end - 2] != '/') ++depth;
    }
    at = end;
  }
  return std::nullopt;
}

// The failures that a document meets only at its end or after it was read: an unknown reference after the
// document element comes before them.
bool found_after_the_document(const ProviderError& error) {
  const auto* detail = std::get_if<ProviderError::Protocol>(&error.value);
  if (!detail) return false;
  for (std::string_view text : {"Incomplete DAV XML", "Invalid DAV document", "Expected DAV multistatus",
                                "Missing DAV href", "Invalid DAV URL", "Untrusted DAV URL"})
    if (detail->detail == text) return true;
  return false;
}

}  // namespace

// Keeps errors in the order in which they stand in the document: a bad reference before the first
// element comes first, then errors of the document itself, then a bad reference after it.
Result<std::vector<DavResponse>> parse_multistatus(const url::Url& base, std::string_view body) {
  if (trim(body).empty()) return std::unexpected(protocol("Invalid DAV document"));
  const auto outside = unknown_outside_reference(body);
  // Checked before the shared reader runs, because that reader leaves out this text and would
  // report a later problem or none.
  if (outside && outside->before_root) return std::unexpected(protocol("Invalid DAV entity"));
  auto parsed = quillpost_dav::parse_multistatus(base, body);
  if (!parsed) {
    // Read as the shared reader read it: without the text outside the document element.
    const auto cleaned = quillpost_dav::without_text_outside_elements(body);
    auto error =
        workspace_error(refined_document_error(cleaned ? *cleaned : body, std::move(parsed.error())));
    // An error from within the document element was met before the trailing reference and is kept;
    // one that only shows at the end or afterwards gives way to the reference.
    if (outside && found_after_the_document(error)) return std::unexpected(protocol("Invalid DAV entity"));
    return std::unexpected(std::move(error));
  }
  // The document itself was read without error, yet the unknown reference outside it still makes
  // the whole answer invalid.
  if (outside) return std::unexpected(protocol("Invalid DAV entity"));
  return std::move(*parsed);
}

// Tests the element itself and then everything below it, stopping at the first match.
bool element_contains(std::string_view ns, std::string_view name, const DavElement& element) {
  if (element.namespace_uri == ns && element.name == name) return true;
  return std::ranges::any_of(element.children,
                             [&](const DavElement& child) { return element_contains(ns, name, child); });
}

bool is_strong_etag(std::string_view text) { return quillpost_dav::is_strong_etag(text); }

// Follows redirects by hand, so each new target passes the same href check as the first and
// exchange applies the credentials anew. The method, depth and body stay the same on every hop.
Task<std::vector<DavResponse>> propfind(SessionPtr session, std::string href, std::string depth) {
  auto target = QP_CO_TRY(resolve_server_href(session->base_url, href));
  for (int redirects = 0;; ++redirects) {
    Headers headers{{"Depth", depth}, {"Content-Type", std::string(kXmlType)}};
    QP_CO_LET(auto response,
              exchange(session, "PROPFIND", target, std::move(headers), std::string(kPropfindBody)));
    if (response.status >= 300 && response.status <= 399) {
      // Tested before following, so exactly kRedirectLimit redirects are followed and the next one
      // fails.
      if (redirects == kRedirectLimit)
        co_return std::unexpected(protocol("Too many DAV discovery redirects"));
      auto location = printable_header(response, "Location");
      if (!location) co_return std::unexpected(protocol("DAV redirect has no destination"));
      // A relative Location is resolved against the URL that sent it, while the result is then
      // checked against the session's base URL.
      auto next = url::resolve(target, *location);
      if (!next) co_return std::unexpected(protocol("Invalid DAV redirect"));
      auto accepted = QP_CO_TRY(resolve_server_href(session->base_url, next->href()));
      target = std::move(accepted);
      continue;
    }
    auto body = QP_CO_TRY(read_body(std::move(response)));
    co_return parse_multistatus(session->base_url, body);
  }
}

// Walks from the well-known path to the principal, from there to the home sets and then to their
// collections, once for contacts and once for calendars. An error in either row ends the whole
// discovery, so callers get a complete list or none.
Task<std::vector<DavCollection>> discover_dav_collections(SessionPtr session) {
  struct Row {
    std::string_view well_known;
    std::string_view ns;
    std::string_view home_set;
  };
  static constexpr Row kRows[] = {{"/.well-known/carddav", kCardDavNs, "addressbook-home-set"},
                                  {"/.well-known/caldav", kCalDavNs, "calendar-home-set"}};
  std::vector<DavCollection> found;
  for (const auto& row : kRows) {
    QP_CO_LET(auto responses, entry_point(session, std::string(row.well_known)));
    std::optional<std::string> principal;
    for (const auto& response : responses) {
      principal = property_href(response, kDavNs, "current-user-principal");
      if (principal) break;
    }
    if (principal) {
      // The home sets belong to the principal, so its answer replaces the first one. If no
      // principal was named, the entry point's own answer is searched for them.
      QP_CO_LET(auto replaced, propfind(session, *principal, "0"));
      responses = std::move(replaced);
    }
    std::vector<std::string> homes;
    for (const auto& response : responses)
      if (auto home = property_href(response, row.ns, row.home_set)) homes.push_back(std::move(*home));
    for (auto& home : homes) {
      // The list is handed over and taken back on each call, which lets the duplicate check see
      // the collections of earlier home sets and of the other row.
      QP_CO_LET(auto listed, home_set_collections(session, std::move(home), std::move(found)));
      found = std::move(listed);
    }
  }
  co_return found;
}

// Writes a fixed member order, collection first and then sorted tags, so equal checkpoints give
// equal text. read_checkpoint reads this form back.
Result<std::string> write_checkpoint(const Checkpoint& checkpoint) {
  nlohmann::ordered_json etags = nlohmann::ordered_json::object();
  for (const auto& [href, etag] : checkpoint.etags) etags[href] = etag;  // std::map: ascending byte order
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["collection"] = checkpoint.collection;
  document["etags"] = std::move(etags);
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    // A collection name or tag that is not UTF-8 has no JSON text.
    return std::unexpected(protocol("Cannot serialize DAV checkpoint"));
  }
}

std::optional<Checkpoint> read_checkpoint(std::string_view text) {
  auto document = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  // The collection, the ETags member and each resource in it stand once.
  auto once = quillpost_contracts::json::check_repeated_members(
      text, [](std::span<const std::string> path, std::string_view name) {
        if (path.empty()) return name == "collection" || name == "etags";
        return path.size() == 1 && path[0] == "etags";
      });
  // A parsed JSON object holds one value per name, so a repeated href would silently lose a tag.
  // The raw text is therefore checked for repeats, at the top level and directly inside "etags".
  if (!once || !document.contains("collection") || !document.contains("etags")) return std::nullopt;
  const auto& collection = document["collection"];
  const auto& etags = document["etags"];
  // Holds a stored checkpoint to the same number of members that sync_collection accepts from a
  // listing.
  if (!collection.is_string() || !etags.is_object() || etags.size() > kMaxResources) return std::nullopt;
  Checkpoint checkpoint;
  checkpoint.collection = collection.get<std::string>();
  for (const auto& [href, etag] : etags.items()) {
    if (!etag.is_string()) return std::nullopt;
    checkpoint.etags.emplace(href, etag.get<std::string>());
  }
  return checkpoint;
}

// With `expected`, the caller gets exactly that revision or an error; without it, whatever is
// current. In both cases a strong tag and UTF-8 text are required.
Task<FetchedResource> get_resource(SessionPtr session, std::optional<std::string> expected,
                                   std::string href) {
  auto target = QP_CO_TRY(resolve_server_href(session->base_url, href));
  Headers headers;
  if (expected) headers.emplace_back("If-Match", *expected);
  QP_CO_LET(auto response, exchange(session, "GET", target, std::move(headers), std::nullopt));
  // Read before the next line moves the response away; its absence is only reported once the
  // status and size have been judged.
  auto etag = printable_header(response, "ETag");
  auto body = QP_CO_TRY(read_body(std::move(response)));
  if (!etag || !is_strong_etag(*etag))
    co_return std::unexpected(protocol("DAV resource lacks a strong ETag"));
  // The If-Match header asks the server for this revision, and the comparison also covers a server
  // that ignores the header on a GET.
  if (expected && *etag != *expected) co_return std::unexpected(ProviderError::conflict());
  if (!quillpost_platform::unicode::is_utf8(body))
    co_return std::unexpected(protocol("DAV resource is not UTF-8"));
  co_return FetchedResource{std::move(body), std::move(*etag)};
}

// Creates or replaces one resource and returns the tag under which the server now stores it. Each
// call repeats the discovery, so the right to write is judged by the server's current answer and
// not by what the caller remembers.
Task<WrittenResource> put_resource(SessionPtr session, std::string collection, std::string key,
                                   std::string body, std::optional<RemoteRef> existing, bool tasks) {
  if (body.size() > kBodyLimit) co_return std::unexpected(ProviderError::too_large(kBodyLimit));
  QP_CO_LET(auto collections, discover_dav_collections(session));
  // The caller's collection must equal a discovered href exactly and be writable for this kind; a
  // read-only or unknown one ends as PermissionDenied before anything is written.
  auto found = std::ranges::find_if(collections, [&](const DavCollection& c) {
    return c.href == collection && c.writable && (tasks ? c.tasks : c.contacts);
  });
  if (found == collections.end()) co_return std::unexpected(permission_denied());
  auto collection_url = QP_CO_TRY(resolve_server_href(session->base_url, found->href));
  if (!is_collection_url(collection_url)) co_return std::unexpected(protocol("Invalid DAV collection path"));
  const std::string prefix = collection_url.href();
  url::Url target;
  std::pair<std::string, std::string> condition;
  if (existing) {
    auto resolved = QP_CO_TRY(resolve_server_href(session->base_url, existing->remote_id));
    std::string text = resolved.href();
    // The resource must lie below the collection. The collection's own URL has the same prefix, so
    // the length test is needed to keep it from being overwritten.
    if (!text.starts_with(prefix) || text.size() <= prefix.size())
      co_return std::unexpected(permission_denied());
    // Without a strong tag there is no revision to hold the write to, so it is refused as a
    // conflict and not sent unconditionally.
    if (!existing->remote_rev || !is_strong_etag(*existing->remote_rev))
      co_return std::unexpected(ProviderError::conflict());
    target = std::move(resolved);
    condition = {"If-Match", *existing->remote_rev};
  } else {
    auto resolved = url::resolve(collection_url, new_resource_name(key, tasks));
    if (!resolved) co_return std::unexpected(protocol("Invalid DAV target"));
    target = std::move(*resolved);
    // Creates only when nothing exists under this name, so an existing resource is not replaced.
    condition = {"If-None-Match", "*"};
  }
  std::string type = tasks ? "text/calendar; charset=utf-8" : "text/vcard; charset=utf-8";
  Headers headers{{"Content-Type", std::move(type)}, condition};
  QP_CO_LET(auto response, exchange(session, "PUT", target, std::move(headers), body));
  // A 412 is held back from the status check because it may come from an earlier attempt that
  // succeeded but whose answer was lost; the read below settles that.
  const bool refused = response.status == 412;
  if (!refused) {
    QP_CO_CHECK(transport::check_http_status(response));
  }
  // The new tag comes from reading the resource back, not from the answer to the PUT, so a server
  // that sends no tag there works too. After a plain success the text may differ from what was
  // sent, and the tag is returned all the same.
  QP_CO_LET(auto stored, get_resource(session, std::nullopt, target.href()));
  // Refused by its condition: done only when the server holds exactly these bytes already.
  if (refused && stored.body != body) co_return std::unexpected(ProviderError::conflict());
  co_return WrittenResource{target.href(), std::move(stored.etag)};
}

// Deletes a resource only at the revision the caller knows, and only inside a writable collection
// of the given kind that discovery lists.
Task<void> delete_resource(SessionPtr session, RemoteRef resource, bool tasks) {
  auto target = QP_CO_TRY(resolve_server_href(session->base_url, resource.remote_id));
  QP_CO_LET(auto collections, discover_dav_collections(session));
  const std::string text = target.href();
  // The resource has to be strictly longer than the collection's href, so a reference to the
  // collection itself cannot delete it with everything in it.
  bool inside = std::ranges::any_of(collections, [&](const DavCollection& c) {
    return c.writable && !c.href.empty() && c.href.back() == '/' && text.starts_with(c.href) &&
           c.href.size() < text.size() && (tasks ? c.tasks : c.contacts);
  });
  if (!inside) co_return std::unexpected(permission_denied());
  // Unlike a missing resource, a missing or weak tag is an error: the request would go out without
  // a usable condition.
  if (!resource.remote_rev || !is_strong_etag(*resource.remote_rev))
    co_return std::unexpected(ProviderError::conflict());
  Headers headers{{"If-Match", *resource.remote_rev}};
  QP_CO_LET(auto response,
            exchange(session, std::string(kHttpDelete), target, std::move(headers), std::nullopt));
  // Already gone is the wanted end state, so repeating a delete whose answer was lost succeeds.
  if (response.status == 404) co_return Result<void>{};
  QP_CO_CHECK(transport::check_http_status(response));
  co_return Result<void>{};
}

namespace {

// Failures of one member's answer that concern that member alone (its text, its size, its tag, a right on
// it); the connection, the sign-in, the server's pace and a member changed since the listing concern the
// sync.
bool unreadable_member(const ProviderError& error) {
  using quillpost_contracts::provider::ProviderErrorKind;
  // A protocol error here covers a missing strong tag or text that is not UTF-8, both raised by
  // get_resource for the single member.
  if (error.is(ProviderErrorKind::Protocol) || error.is(ProviderErrorKind::TooLarge)) return true;
  return error.auth_error() == AuthError::PermissionDenied;
}

// Whether the kind's reader takes a member's text.
bool readable(std::string_view body, bool tasks) {
  // Only asks whether the parse succeeds; the parsed value is dropped and the sync passes on the
  // original text.
  if (tasks) return quillpost_ical::edits::parse_task_calendar(body).has_value();
  return quillpost_vcard::parse_vcard(body).has_value();
}

}  // namespace

// Lists all tags of the collection, compares them with the previous checkpoint and fetches only
// members that are new or changed. The result names changed, created, deleted, unreadable and
// deferred members and carries the checkpoint for the next run. An error that concerns the whole
// sync returns no delta, so the caller's old checkpoint stays valid.
Task<DavSyncDelta> sync_collection(SessionPtr session, std::optional<std::string> previous,
                                   std::string collection, bool tasks, std::uint64_t run_limit) {
  auto collection_url = QP_CO_TRY(resolve_server_href(session->base_url, collection));
  if (!is_collection_url(collection_url)) co_return std::unexpected(protocol("Invalid DAV collection path"));
  std::optional<Checkpoint> known;
  if (previous) {
    if (previous->size() > kBodyLimit) co_return std::unexpected(ProviderError::conflict());
    known = read_checkpoint(*previous);
    // A checkpoint that is too large, unreadable or made for another collection is a conflict,
    // raised before any request. Using one of another collection would report all its members as
    // deleted.
    if (!known || known->collection != collection) co_return std::unexpected(ProviderError::conflict());
  }
  Headers headers{{"Depth", "1"}, {"Content-Type", std::string(kXmlType)}};
  QP_CO_LET(auto response, exchange(session, "REPORT", collection_url, std::move(headers),
                                    std::string(tasks ? kTaskQueryBody : kContactQueryBody)));
  auto body = QP_CO_TRY(read_body(std::move(response)));
  auto responses = QP_CO_TRY(parse_multistatus(session->base_url, body));
  const std::string prefix = collection_url.href();
  Checkpoint next{collection, {}};
  std::set<std::string> listed_hrefs;
  DavSyncDelta delta;
  // A member left unread keeps the tag the previous checkpoint knew (none when it is new), so that it is not
  // counted as removed and the next sync reads it again.
  const auto leave_unread = [&](const std::string& member, const std::string* previous_tag) {
    if (previous_tag) next.etags[member] = *previous_tag;
  };
  std::uint64_t fetched = 0;
  bool deferring = false;
  for (const auto& listed : responses) {
    std::string href = listed.href.href();
    // The collection's own entry is refused here as well, since its href equals the prefix and
    // names no member.
    if (!href.starts_with(prefix) || href.size() <= prefix.size())
      co_return std::unexpected(protocol("DAV query returned an item outside the collection"));
    const DavElement* getetag = property(listed, kDavNs, "getetag");
    std::string etag = getetag ? std::string(trim(getetag->text)) : std::string();
    if (!getetag || !is_strong_etag(etag)) co_return std::unexpected(protocol("Missing DAV query ETag"));
    // The size is tested before the insert, so at most kMaxResources members are accepted; an href
    // listed twice fails because two tags for it could disagree.
    if (listed_hrefs.size() >= kMaxResources || !listed_hrefs.insert(href).second)
      co_return std::unexpected(protocol("Duplicate or excessive DAV resources"));
    const std::string* known_etag = nullptr;
    if (known) {
      auto it = known->etags.find(href);
      if (it != known->etags.end()) known_etag = &it->second;
    }
    // An unchanged member costs no request, but its tag must be carried over, or the comparison at
    // the end would count it as deleted.
    if (known_etag && *known_etag == etag) {
      next.etags[href] = etag;
      continue;
    }
    // Once one member has been put off, the later changed ones are put off without being fetched,
    // while unchanged ones are still recorded above.
    if (deferring) {
      leave_unread(href, known_etag);
      delta.deferred.push_back(href);
      continue;
    }
    // Passing the listed tag ensures that the text belongs to the listing; a member changed in
    // between comes back as a conflict, which ends the sync.
    auto resource = co_await get_resource(session, etag, href);
    // One member whose answer or text cannot be read is named, and the others are read: a single bad card
    // or task would otherwise hold its whole collection back on every sync.
    if (!resource && !unreadable_member(resource.error()))
      co_return std::unexpected(std::move(resource.error()));
    if (!resource || !readable(resource->body, tasks)) {
      leave_unread(href, known_etag);
      delta.unreadable.push_back(href);
      continue;
    }
    // A sync reads a bounded amount of texts (after at least one); the members after are left for the next,
    // so that a collection of any size syncs over a few.
    if (fetched > 0 && resource->body.size() > run_limit - std::min(run_limit, fetched)) {
      deferring = true;
      leave_unread(href, known_etag);
      delta.deferred.push_back(href);
      continue;
    }
    fetched += resource->body.size();
    // The new tag is recorded only after the text was read and accepted, so a member is marked as
    // known only when its text is in the delta.
    next.etags[href] = etag;
    // New means without a tag in the previous checkpoint, so a member that was deferred or
    // unreadable when it first appeared counts as created on the run that reads it.
    if (!known_etag) delta.created.insert(href);
    delta.changed.push_back(DavResource{href, std::move(resource->etag), std::move(resource->body)});
  }
  if (known) {
    // Every listed member that had a tag has one again by now, either the new or the old, so what
    // is missing was not in the listing.
    for (const auto& [href, etag] : known->etags)
      if (!next.etags.contains(href)) delta.deleted.push_back(href);
  }
  delta.checkpoint = QP_CO_TRY(write_checkpoint(next));
  co_return delta;
}

}  // namespace quillpost_jmap::dav

namespace quillpost_jmap {

namespace {

// The entries in order, each resource checked by `check` and turned into a listing entry by `make`.
template <class Listing, class Check>
dav::Result<std::vector<Listing>> collect(std::vector<dav::DavResourceEntry> entries, Check check) {
  std::vector<Listing> out;
  for (auto& entry : entries) {
    // The first failed entry or failed check ends the whole conversion, and listings gathered so
    // far are dropped.
    if (auto* failed = std::get_if<ProviderError>(&entry.value)) return std::unexpected(std::move(*failed));
    auto* resource = std::get_if<dav::DavResourceEntry::Resource>(&entry.value);
    // An entry that holds neither an error nor a resource is passed over and yields no listing.
    if (!resource) continue;
    auto listed = QP_TRY(check(std::move(*resource)));
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace

// The calendar text is parsed only to prove that it can be read; the listing carries the original
// text, so nothing the parser ignores is lost.
dav::Result<std::vector<TaskListing>> task_from_vtodo(std::vector<dav::DavResourceEntry> entries,
                                                      std::uint64_t collection) {
  return collect<TaskListing>(
      std::move(entries), [collection](dav::DavResourceEntry::Resource r) -> dav::Result<TaskListing> {
        QP_CHECK(quillpost_ical::edits::parse_task_calendar(r.text));
        return TaskListing{std::move(r.href), std::move(r.etag), collection, std::move(r.text)};
      });
}

dav::Result<std::vector<ContactListing>> contact_from_vcard(std::vector<dav::DavResourceEntry> entries,
                                                            std::uint64_t collection) {
  return collect<ContactListing>(
      std::move(entries), [collection](dav::DavResourceEntry::Resource r) -> dav::Result<ContactListing> {
        // Parsed before the text is moved into the listing. The UID comes from the parsed card,
        // while the text is kept as the server sent it.
        auto parsed = QP_TRY(quillpost_vcard::parse_vcard(r.text));
        return ContactListing{std::move(r.href), std::move(r.etag), collection, std::move(parsed.uid),
                              std::move(r.text)};
      });
}

}  // namespace quillpost_jmap
