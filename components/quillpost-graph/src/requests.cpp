#include "quillpost_graph/requests.hpp"

#include <charconv>
#include <limits>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_graph {

ProviderError invalid_response_error() {
  return ProviderError::protocol("Invalid Microsoft Graph response or continuation");
}

namespace {
constexpr std::string_view kLimitText = " exceeds the safe synchronization limit of ";
}

ProviderError limit_error(std::string_view what, std::uint64_t limit, std::string_view units) {
  return ProviderError::protocol("Microsoft " + std::string(what) + std::string(kLimitText) +
                                 std::to_string(limit) + " " + std::string(units));
}

namespace {

bool escaped_in_segment(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '`':
    case '\\':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

void append_segment(std::string& path, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  path.push_back('/');
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped_in_segment(c)) {
      path.push_back('%');
      path.push_back(kHex[c >> 4]);
      path.push_back(kHex[c & 0xF]);
    } else {
      path.push_back(ch);
    }
  }
}

bool code_is_plain(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (const char c : code) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The path with "/{collection}('{id}')/" in place of "/{collection}/{id}/", for the first collection found.
std::optional<std::string> key_form(std::string_view path) {
  for (const std::string_view collection : {std::string_view("mailFolders"), std::string_view("calendars")}) {
    const std::string needle = "/" + std::string(collection) + "/";
    const auto at = path.find(needle);
    if (at == std::string_view::npos) continue;
    const auto id_start = at + needle.size();
    const auto id_end = path.find('/', id_start);
    if (id_end == std::string_view::npos) return std::nullopt;
    std::string out(path.substr(0, at));
    out += "/";
    out += collection;
    out += "('";
    for (const char c : path.substr(id_start, id_end - id_start)) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    out += "')";
    out += path.substr(id_end);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Url, ProviderError> resource_url(const Url& root, const std::vector<std::string>& segments) {
  if (root.opaque_path || !root.host) return std::unexpected(invalid_response_error());
  Url url = root;
  url.query.reset();
  url.fragment.reset();
  if (url.path.ends_with('/')) url.path.pop_back();
  for (const auto& segment : segments) {
    // A dot segment would address the parent collection (or the collection itself) instead of an item.
    if (segment == "." || segment == "..") return std::unexpected(invalid_response_error());
    append_segment(url.path, segment);
  }
  return url;
}

Url with_query(Url url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  quillpost_net::form::Pairs encoded(pairs.begin(), pairs.end());
  std::string query = url.query.value_or(std::string());
  const std::string added = quillpost_net::form::encode(encoded);
  if (!query.empty() && !added.empty()) query += "&";
  query += added;
  url.query = std::move(query);
  return url;
}

Url with_query(Url url, std::string name, std::string value) {
  return with_query(std::move(url), {{std::move(name), std::move(value)}});
}

Url with_query(Url url, std::string name1, std::string value1, std::string name2, std::string value2) {
  return with_query(std::move(url),
                    {{std::move(name1), std::move(value1)}, {std::move(name2), std::move(value2)}});
}

namespace {

// The number of a "retry-after" header as it is written, or the default delay.
std::uint64_t written_retry_after(std::optional<std::string_view> header) {
  if (!header || header->empty()) return kDefaultRetrySeconds;
  std::string_view value = *header;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return kDefaultRetrySeconds;
  }
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return kDefaultRetrySeconds;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return kDefaultRetrySeconds;
  return seconds;
}

}  // namespace

std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
  const std::uint64_t seconds = written_retry_after(header);
  return seconds == 0 ? 1 : seconds;
}

ProviderError throttled_error(std::optional<std::string_view> header, int status, const Url& url,
                              bool change) {
  const std::uint64_t seconds = change ? written_retry_after(header) : retry_after_seconds(header);
  const bool from_server = header && written_retry_after(header) != kDefaultRetrySeconds;
  quillpost_contracts::provider::ServerThrottle server;
  server.host = url.host;
  server.status = static_cast<std::uint16_t>(status);
  server.server_delay = from_server;
  quillpost_contracts::provider::Throttle throttle;
  throttle.retry_after = quillpost_contracts::Duration{seconds, 0};
  throttle.server = std::move(server);
  return ProviderError::throttled(std::move(throttle));
}

std::string rejection_text(int status, std::string_view body) {
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  std::string text = "Microsoft Graph rejected the request (HTTP " + std::to_string(status);
  if (auto json = parse_json(body)) {
    if (const auto* error = member(*json, "error")) {
      if (const auto* code = member(*error, "code"); code && code->is_string()) {
        const auto& value = code->get_ref<const std::string&>();
        if (code_is_plain(value)) text += ", " + value;
      }
    }
  }
  return text + ")";
}

std::expected<Url, ProviderError> continuation_url(const Url& root, std::string_view link,
                                                   const Url& expected) {
  if (link.size() > kLongestLink) return std::unexpected(invalid_response_error());
  auto parsed = quillpost_net::url::parse(link);
  if (!parsed) return std::unexpected(invalid_response_error());
  const auto origin = quillpost_net::url::origin_of(*parsed);
  const auto root_origin = quillpost_net::url::origin_of(root);
  if (!origin || !root_origin || *origin != *root_origin) return std::unexpected(invalid_response_error());
  if (parsed->has_credentials() || parsed->fragment) return std::unexpected(invalid_response_error());
  const bool same_path = parsed->path == expected.path;
  const auto alternate = key_form(expected.path);
  if (!same_path && !(alternate && parsed->path == *alternate))
    return std::unexpected(invalid_response_error());
  return std::move(*parsed);
}

bool has_control_character(std::string_view text) {
  auto decoded = quillpost_platform::unicode::decode_utf8(text);
  if (!decoded) return true;
  for (const char32_t cp : *decoded)
    if (quillpost_platform::unicode::is_control(cp)) return true;
  return false;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::expected<std::string, ProviderError> required_string_field(const nlohmann::json& value,
                                                                std::string_view name) {
  const auto* m = member(value, name);
  if (!m || !m->is_string()) return std::unexpected(invalid_response_error());
  return m->get<std::string>();
}

std::optional<std::string> non_empty_string(const nlohmann::json& value, std::string_view name) {
  const auto* m = member(value, name);
  if (!m || !m->is_string() || m->get_ref<const std::string&>().empty()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace quillpost_graph
