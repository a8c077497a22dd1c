#include "quillpost_dav/multistatus.hpp"

#include "quillpost_net/xml/xml_writer.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/unicode.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace quillpost_dav {

namespace xml = quillpost_net::xml;
namespace url = quillpost_net::url;

namespace {

ProviderError xml_error(const xml::XmlError& error) {
  switch (error.kind) {
    case xml::XmlErrorKind::DoctypeForbidden:
      return ProviderError::protocol("DAV DTDs are forbidden");
    case xml::XmlErrorKind::LimitExceeded:
      return ProviderError::protocol("DAV XML exceeds limits");
    case xml::XmlErrorKind::UnboundPrefix:
      return ProviderError::protocol("Invalid DAV namespace");
    case xml::XmlErrorKind::InvalidAttribute:
    case xml::XmlErrorKind::InvalidAttributeValue:
      return ProviderError::protocol("Invalid DAV attribute");
    case xml::XmlErrorKind::UnmatchedEndTag:
      return ProviderError::protocol("Invalid DAV nesting");
    case xml::XmlErrorKind::Incomplete:
      return ProviderError::protocol("Incomplete DAV XML");
    default:
      return ProviderError::protocol("Invalid DAV XML");
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The second word of a status line ("HTTP/1.1 200 OK" gives "200").
std::string_view status_code(std::string_view status) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < status.size() && is_space(status[i])) ++i;
  };
  auto word = [&] {
    skip_space();
    auto start = i;
    while (i < status.size() && !is_space(status[i])) ++i;
    return status.substr(start, i - start);
  };
  word();
  return word();
}

}  // namespace

std::string_view propfind_body() {
  return R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
         R"(<d:current-user-principal/><c:calendar-home-set/><d:resourcetype/><d:displayname/>)"
         R"(<d:current-user-privilege-set/><c:supported-calendar-component-set/></d:prop></d:propfind>)";
}

std::string_view calendar_query_body() {
  return R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/>)"
         R"(</d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/></c:comp-filter>)"
         R"(</c:filter></c:calendar-query>)";
}

const DavElement* first_child(const DavElement& element, std::string_view ns, std::string_view name) {
  for (const auto& child : element.children) {
    if (child.namespace_uri == ns && child.name == name) return &child;
  }
  return nullptr;
}

namespace {

// The code point of the well-formed UTF-8 sequence of `length` bytes at `text[i]`.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  if (length == 1) return byte(0);
  char32_t cp = byte(0) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return cp;
}

// `text` without the Unicode white space at its ends (a byte that is no well-formed sequence ends the trim).
std::string trimmed_unicode(std::string_view text) {
  namespace unicode = quillpost_platform::unicode;
  while (!text.empty()) {
    const std::size_t length = unicode::utf8_sequence_length(text, 0);
    if (length == 0 || !unicode::is_white_space(code_point_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t length = unicode::utf8_sequence_length(text, start);
    if (length != text.size() - start || !unicode::is_white_space(code_point_at(text, start, length))) break;
    text.remove_suffix(length);
  }
  return std::string(text);
}

}  // namespace

std::optional<std::string> child_text(const DavElement& element, std::string_view ns, std::string_view name) {
  const auto* child = first_child(element, ns, name);
  if (!child) return std::nullopt;
  return trimmed_unicode(child->text);
}

bool contains_element(const DavElement& element, std::string_view ns, std::string_view name) {
  if (element.namespace_uri == ns && element.name == name) return true;
  for (const auto& child : element.children) {
    if (contains_element(child, ns, name)) return true;
  }
  return false;
}

namespace {

// Where the markup construct starting at `at` (a "<") ends, one past its last character; npos when the
// body ends inside it. Quoted attribute values may hold ">".
std::size_t markup_end(std::string_view body, std::size_t at) {
  const auto past = [&](std::string_view closing) {
    const auto found = body.find(closing, at);
    return found == std::string_view::npos ? found : found + closing.size();
  };
  const std::string_view rest = body.substr(at);
  if (rest.starts_with("<!--")) return past("-->");
  if (rest.starts_with("<![CDATA[")) return past("]]>");
  if (rest.starts_with("<?")) return past("?>");
  char quote = 0;
  for (std::size_t i = at + 1; i < body.size(); ++i) {
    const char c = body[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> without_text_outside_elements(std::string_view body) {
  std::optional<std::string> out;
  std::size_t depth = 0;
  std::size_t from = 0;  // start of the part of `body` not yet copied to `out`
  for (std::size_t at = 0; at < body.size();) {
    if (body[at] != '<') {
      const auto next = std::min(body.find('<', at), body.size());
      const auto text = body.substr(at, next - at);
      if (depth == 0 && !trimmed(text).empty()) {
        if (!out) out.emplace();
        out->append(body.substr(from, at - from));
        from = next;
      }
      at = next;
      continue;
    }
    const std::string_view rest = body.substr(at);
    if (rest.starts_with("<!DOCTYPE")) return std::nullopt;
    const auto end = markup_end(body, at);
    if (end == std::string_view::npos) break;
    if (rest.starts_with("</")) {
      if (depth > 0) --depth;
    } else if (!rest.starts_with("<!") && !rest.starts_with("<?") && body[end - 2] != '/') {
      ++depth;
    }
    at = end;
  }
  if (out) out->append(body.substr(from));
  return out;
}

namespace {

DavResult<std::vector<DavResponse>> read_multistatus(const url::Url& base, std::string_view body) {
  // An empty or blank body holds no document element at all.
  if (trimmed(body).empty()) return std::unexpected(ProviderError::protocol("Incomplete DAV XML"));
  const auto cleaned = without_text_outside_elements(body);
  if (cleaned) body = *cleaned;
  // Attributes are bounded too: the reader spent half a minute of CPU on one answer that gave its elements
  // some hundred thousand attributes.
  auto root = xml::parse_document(
      body, xml::ReaderLimits{.max_elements = 100000, .max_depth = 32, .max_attributes = 100000});
  if (!root) return std::unexpected(xml_error(root.error()));
  if (root->namespace_uri != kDavNs || root->name != "multistatus") {
    return std::unexpected(ProviderError::protocol("Expected DAV multistatus"));
  }
  std::vector<DavResponse> responses;
  // The tree is read once: the properties of each response are moved out of it (a listing of thousands of
  // members holds megabytes).
  for (auto& response : root->children) {
    if (response.namespace_uri != kDavNs || response.name != "response") continue;
    auto href_text = child_text(response, kDavNs, "href");
    if (!href_text) return std::unexpected(ProviderError::protocol("DAV response lacks href"));
    DavResponse out;
    out.href = QP_TRY(resolve_server_href(base, *href_text));
    for (auto& propstat : response.children) {
      if (propstat.namespace_uri != kDavNs || propstat.name != "propstat") continue;
      auto status = child_text(propstat, kDavNs, "status");
      if (!status || status_code(*status) != "200") continue;
      auto prop = std::ranges::find_if(propstat.children, [](const DavElement& child) {
        return child.namespace_uri == kDavNs && child.name == "prop";
      });
      if (prop == propstat.children.end()) continue;
      out.props.children.insert(out.props.children.end(), std::make_move_iterator(prop->children.begin()),
                                std::make_move_iterator(prop->children.end()));
    }
    responses.push_back(std::move(out));
  }
  return responses;
}

}  // namespace

DavResult<std::vector<DavResponse>> parse_multistatus(const url::Url& base, std::string_view body) {
  return read_multistatus(base, body);
}

namespace {

// Runs `read` on the blocking pool of the runtime the caller runs on (inline where there is none).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_io(F read) {
  auto* pool = quillpost_platform::blocking_pool_of(co_await boost::asio::this_coro::executor);
  if (pool == nullptr) co_return read();
  co_return co_await quillpost_platform::blocking(*pool, [&read] { return read(); });
}

}  // namespace

boost::asio::awaitable<DavResult<std::vector<DavResponse>>> read_multistatus_off_io(url::Url base,
                                                                                    std::string body) {
  co_return co_await off_io([&base, &body] { return parse_multistatus(base, body); });
}

boost::asio::awaitable<DavResult<std::vector<DavResponse>>> propfind(
    std::shared_ptr<const CalDavSession> session, url::Url target, std::string depth) {
  Headers headers;
  headers.emplace_back("Depth", std::move(depth));
  headers.emplace_back("Content-Type", "application/xml");
  QP_CO_LET(auto sent, send_request(session, "PROPFIND", std::move(target), std::move(headers),
                                    std::string(propfind_body())));
  auto body = QP_CO_TRY(read_response(std::move(sent)));
  co_return co_await read_multistatus_off_io(session->base_url, std::move(body));
}

}  // namespace quillpost_dav
