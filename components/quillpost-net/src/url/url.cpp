// The URL reader: the WHATWG basic URL parser as a state machine over the cleaned input, with a
// pointer that states may step back by one, exactly as the standard describes it.

#include "quillpost_net/url/url.hpp"

#include <vector>

#include "quillpost_platform/result.hpp"
#include "url/url_internal.hpp"

namespace quillpost_net::url {
namespace {

using detail::EncodeSet;
using detail::percent_encode_into;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string low;
  for (char c : s) low += lower(c);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The record while it is being built: the path as a list of segments.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;
  std::vector<std::string> segments;
  std::optional<std::string> opaque;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
  void shorten_path() {
    if (!segments.empty()) segments.pop_back();
  }
};

std::vector<std::string> split_path(const Url& url) {
  std::vector<std::string> out;
  if (url.opaque_path || url.path.empty()) return out;
  std::size_t start = 1;  // a hierarchical path always begins with "/"
  for (;;) {
    auto slash = url.path.find('/', start);
    out.emplace_back(url.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

Url finish(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.host_kind = r.host ? r.host_kind : HostKind::None;
  url.port = r.port;
  if (r.opaque) {
    url.opaque_path = true;
    url.path = std::move(*r.opaque);
  } else {
    for (const auto& seg : r.segments) url.path += "/" + seg;
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

// Copies the parts of `base` the standard's relative states take over.
void take_authority(Record& r, const Url& base) {
  r.username = base.username;
  r.password = base.password;
  r.host = base.host;
  r.host_kind = base.host_kind;
  r.port = base.port;
}

// One run of the state machine over the cleaned input: the record being built, the state, the pointer
// (which a state may step back by one, or move to the start) and the buffer and flags the states share.
struct Machine {
  using Step = std::expected<void, UrlError>;
  static constexpr int kEof = -1;

  std::string input;
  const Url* base = nullptr;
  std::ptrdiff_t size = 0;
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  std::ptrdiff_t pointer = 0;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  bool remaining_starts_with(std::ptrdiff_t at, std::string_view s) const {
    return std::string_view(input).substr(static_cast<std::size_t>(std::min(at + 1, size))).starts_with(s);
  }

  // '?' starts an empty query and '#' an empty fragment; answers whether `c` was one of the two.
  bool start_query_or_fragment(int c) {
    if (c == '?') {
      url.query = std::string();
      state = State::Query;
      return true;
    }
    if (c == '#') {
      url.fragment = std::string();
      state = State::Fragment;
      return true;
    }
    return false;
  }

  // The base's path and query, then what the input replaces of them: the query, the fragment, or (with
  // its last segment) the path.
  void continue_base_path(int c) {
    url.segments = split_path(*base);
    url.query = base->query;
    if (!start_query_or_fragment(c) && c != kEof) {
      url.query.reset();
      url.shorten_path();
      state = State::Path;
      --pointer;
    }
  }

  // The step of the current state for the code point `c` (kEof past the end of the input).
  Step step(int c) {
    const char ch = static_cast<char>(c);
    switch (state) {
      case State::SchemeStart:
        return scheme_start_state(c, ch);
      case State::Scheme:
        return scheme_state(c, ch);
      case State::NoScheme:
        return no_scheme_state(c, ch);
      case State::SpecialRelativeOrAuthority:
        return special_relative_or_authority_state(c, ch);
      case State::PathOrAuthority:
        return path_or_authority_state(c, ch);
      case State::Relative:
        return relative_state(c, ch);
      case State::RelativeSlash:
        return relative_slash_state(c, ch);
      case State::SpecialAuthoritySlashes:
        return special_authority_slashes_state(c, ch);
      case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes_state(c, ch);
      case State::Authority:
        return authority_state(c, ch);
      case State::Host:
        return host_state(c, ch);
      case State::Port:
        return port_state(c, ch);
      case State::File:
        return file_state(c, ch);
      case State::FileSlash:
        return file_slash_state(c, ch);
      case State::FileHost:
        return file_host_state(c, ch);
      case State::PathStart:
        return path_start_state(c, ch);
      case State::Path:
        return path_state(c, ch);
      case State::OpaquePath:
        return opaque_path_state(c, ch);
      case State::Query:
        return query_state(c, ch);
      case State::Fragment:
        return fragment_state(c, ch);
    }
    return {};
  }

  // An ASCII letter starts a scheme; anything else means the input has none.
  Step scheme_start_state(int c, char ch) {
    if (c != kEof && is_alpha(ch)) {
      buffer += lower(ch);
      state = State::Scheme;
    } else {
      state = State::NoScheme;
      --pointer;
    }
    return {};
  }

  // The scheme up to its ":", which decides how the rest is read; a character no scheme holds means
  // the input has none after all, and reading starts over.
  Step scheme_state(int c, char ch) {
    if (c != kEof && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
      buffer += lower(ch);
    } else if (c == ':') {
      url.scheme = std::move(buffer);
      buffer.clear();
      if (url.scheme == "file") {
        state = State::File;
      } else if (url.special() && base && base->scheme == url.scheme) {
        state = State::SpecialRelativeOrAuthority;
      } else if (url.special()) {
        state = State::SpecialAuthoritySlashes;
      } else if (remaining_starts_with(pointer, "/")) {
        state = State::PathOrAuthority;
        ++pointer;
      } else {
        url.opaque = std::string();
        state = State::OpaquePath;
      }
    } else {
      buffer.clear();
      state = State::NoScheme;
      pointer = -1;
    }
    return {};
  }

  // Without a scheme the input is relative to the base, which must have a hierarchical path (or the
  // input is a fragment only).
  Step no_scheme_state(int c, char /*ch*/) {
    if (!base || (base->opaque_path && c != '#')) return std::unexpected(UrlError::MissingScheme);
    if (base->opaque_path && c == '#') {
      url.scheme = base->scheme;
      url.opaque = base->path;
      url.query = base->query;
      url.fragment = std::string();
      state = State::Fragment;
    } else if (base->scheme != "file") {
      state = State::Relative;
      --pointer;
    } else {
      state = State::File;
      --pointer;
    }
    return {};
  }

  // "//" starts an authority, anything else is relative to the base.
  Step special_relative_or_authority_state(int c, char /*ch*/) {
    if (c == '/' && remaining_starts_with(pointer, "/")) {
      state = State::SpecialAuthorityIgnoreSlashes;
      ++pointer;
    } else {
      state = State::Relative;
      --pointer;
    }
    return {};
  }

  // After "scheme:/": a second "/" starts an authority, anything else is the path.
  Step path_or_authority_state(int c, char /*ch*/) {
    if (c == '/') {
      state = State::Authority;
    } else {
      state = State::Path;
      --pointer;
    }
    return {};
  }

  // A relative input takes the base's scheme and, unless it starts with a slash, its authority, path
  // and query up to the part it replaces.
  Step relative_state(int c, char /*ch*/) {
    url.scheme = base->scheme;
    if (c == '/' || (c == '\\' && url.special())) {
      state = State::RelativeSlash;
    } else {
      take_authority(url, *base);
      continue_base_path(c);
    }
    return {};
  }

  // After the first slash of a relative input: a second one starts an authority.
  Step relative_slash_state(int c, char /*ch*/) {
    if ((c == '/' || c == '\\') && url.special()) {
      state = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state = State::Authority;
    } else {
      take_authority(url, *base);
      state = State::Path;
      --pointer;
    }
    return {};
  }

  // The "//" before a special scheme's authority.
  Step special_authority_slashes_state(int c, char /*ch*/) {
    state = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with(pointer, "/")) {
      ++pointer;
    } else {
      --pointer;
    }
    return {};
  }

  // Any further slashes before the authority are skipped.
  Step special_authority_ignore_slashes_state(int c, char /*ch*/) {
    if (c != '/' && c != '\\') {
      state = State::Authority;
      --pointer;
    }
    return {};
  }

  // The user information up to the last "@"; at the end of the authority the pointer goes back to
  // read the host.
  Step authority_state(int c, char ch) {
    if (c == '@') {
      if (at_sign_seen) buffer.insert(0, "%40");
      at_sign_seen = true;
      for (char b : buffer) {
        if (b == ':' && !password_token_seen) {
          password_token_seen = true;
          continue;
        }
        percent_encode_into(password_token_seen ? url.password : url.username, std::string_view(&b, 1),
                            EncodeSet::Userinfo);
      }
      buffer.clear();
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && url.special())) {
      if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::InvalidCredentials);
      pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
      buffer.clear();
      state = State::Host;
    } else {
      buffer += ch;
    }
    return {};
  }

  // The host, up to a port or the path (a ":" inside brackets belongs to an IPv6 address).
  Step host_state(int c, char ch) {
    if (c == ':' && !inside_brackets) {
      if (buffer.empty()) return std::unexpected(UrlError::InvalidHost);
      auto host = detail::parse_host(buffer, !url.special());
      if (!host) return std::unexpected(UrlError::InvalidHost);
      url.host = std::move(host->text);
      url.host_kind = host->kind;
      buffer.clear();
      state = State::Port;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && url.special())) {
      --pointer;
      if (url.special() && buffer.empty()) return std::unexpected(UrlError::InvalidHost);
      if (buffer.empty()) {
        url.host = std::string();
        url.host_kind = HostKind::Empty;
      } else {
        auto host = detail::parse_host(buffer, !url.special());
        if (!host) return std::unexpected(UrlError::InvalidHost);
        url.host = std::move(host->text);
        url.host_kind = host->kind;
      }
      buffer.clear();
      state = State::PathStart;
    } else {
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
      buffer += ch;
    }
    return {};
  }

  // The port digits; the scheme's default port is not kept.
  Step port_state(int c, char ch) {
    if (c != kEof && is_digit(ch)) {
      buffer += ch;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && url.special())) {
      if (!buffer.empty()) {
        std::uint32_t port = 0;
        for (char d : buffer) {
          port = port * 10 + static_cast<std::uint32_t>(d - '0');
          if (port > 65535) return std::unexpected(UrlError::InvalidPort);
        }
        if (default_port(url.scheme) == static_cast<std::uint16_t>(port)) {
          url.port.reset();
        } else {
          url.port = static_cast<std::uint16_t>(port);
        }
        buffer.clear();
      }
      state = State::PathStart;
      --pointer;
    } else {
      return std::unexpected(UrlError::InvalidPort);
    }
    return {};
  }

  // After "file:": a slash starts the host, anything else is relative to a file base.
  Step file_state(int c, char /*ch*/) {
    url.scheme = "file";
    url.host = std::string();
    url.host_kind = HostKind::Empty;
    if (c == '/' || c == '\\') {
      state = State::FileSlash;
    } else if (base && base->scheme == "file") {
      url.host = base->host;
      url.host_kind = base->host_kind;
      continue_base_path(c);
    } else {
      state = State::Path;
      --pointer;
    }
    return {};
  }

  // After "file:/": a second slash starts the host, anything else is the path.
  Step file_slash_state(int c, char /*ch*/) {
    if (c == '/' || c == '\\') {
      state = State::FileHost;
    } else {
      if (base && base->scheme == "file") {
        url.host = base->host;
        url.host_kind = base->host_kind;
      }
      state = State::Path;
      --pointer;
    }
    return {};
  }

  // The host of a file URL; "localhost" is no host.
  Step file_host_state(int c, char ch) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer;
      if (buffer.empty()) {
        url.host = std::string();
        url.host_kind = HostKind::Empty;
      } else {
        auto host = detail::parse_host(buffer, false);
        if (!host) return std::unexpected(UrlError::InvalidHost);
        if (host->text == "localhost") host->text.clear();
        url.host = std::move(host->text);
        url.host_kind = url.host->empty() ? HostKind::Empty : host->kind;
        buffer.clear();
      }
      state = State::PathStart;
    } else {
      buffer += ch;
    }
    return {};
  }

  // The start of the path, the query or the fragment.
  Step path_start_state(int c, char /*ch*/) {
    if (url.special()) {
      state = State::Path;
      if (c != '/' && c != '\\') --pointer;
    } else if (!start_query_or_fragment(c) && c != kEof) {
      state = State::Path;
      if (c != '/') --pointer;
    }
    return {};
  }

  // One path segment per slash; "." and ".." segments are resolved as they end.
  Step path_state(int c, char ch) {
    if (c == kEof || c == '/' || (c == '\\' && url.special()) || c == '?' || c == '#') {
      const bool slash = c == '/' || (c == '\\' && url.special());
      if (is_double_dot(buffer)) {
        url.shorten_path();
        if (!slash) url.segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) url.segments.emplace_back();
      } else {
        url.segments.push_back(std::move(buffer));
      }
      buffer.clear();
      start_query_or_fragment(c);
    } else {
      percent_encode_into(buffer, std::string_view(&ch, 1), EncodeSet::Path);
    }
    return {};
  }

  // The path of a URL whose scheme has no hierarchy.
  Step opaque_path_state(int c, char ch) {
    if (!start_query_or_fragment(c) && c != kEof) {
      percent_encode_into(*url.opaque, std::string_view(&ch, 1), EncodeSet::C0Control);
    }
    return {};
  }

  // The query, encoded when it ends.
  Step query_state(int c, char ch) {
    if (c == '#' || c == kEof) {
      percent_encode_into(*url.query, buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      buffer.clear();
      if (c == '#') {
        url.fragment = std::string();
        state = State::Fragment;
      }
    } else {
      buffer += ch;
    }
    return {};
  }

  // The fragment.
  Step fragment_state(int c, char ch) {
    if (c != kEof) percent_encode_into(*url.fragment, std::string_view(&ch, 1), EncodeSet::Fragment);
    return {};
  }
};

std::expected<Url, UrlError> run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  Machine machine;
  machine.input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') machine.input += c;
  }
  machine.base = base;
  machine.size = static_cast<std::ptrdiff_t>(machine.input.size());

  for (machine.pointer = 0;; ++machine.pointer) {
    const int c = machine.pointer < machine.size
                      ? static_cast<unsigned char>(machine.input[static_cast<std::size_t>(machine.pointer)])
                      : Machine::kEof;
    QP_CHECK(machine.step(c));
    if (c == Machine::kEof && machine.pointer >= machine.size) break;
  }
  return finish(std::move(machine.url));
}

}  // namespace

std::string_view describe(UrlError error) {
  switch (error) {
    case UrlError::MissingScheme:
      return "not an absolute URL";
    case UrlError::InvalidHost:
      return "invalid host";
    case UrlError::InvalidPort:
      return "invalid port";
    case UrlError::InvalidCredentials:
      return "sign-in details without a host";
  }
  return "invalid URL";
}

bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::host_and_port() const {
  if (!host) return {};
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this a path beginning with an empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, UrlError> parse(std::string_view input) { return run(input, nullptr); }

std::expected<Url, UrlError> resolve(const Url& base, std::string_view input) { return run(input, &base); }

namespace {

void normalize_escapes(std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = i + 2 < text.size() ? detail::hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? detail::hex_value(text[i + 2]) : -1;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (hi < 0 || lo < 0) {
      // A stray "%" is written as the escape it stands for; kept bare, it could pair with an escape
      // decoded after it ("%%33" would become "%3", a new escape) and the result would change again.
      out += "%25";
      continue;
    }
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (is_alpha(decoded) || is_digit(decoded) || decoded == '-' || decoded == '.' || decoded == '_' ||
        decoded == '~') {
      out += decoded;
    } else {
      out += '%';
      out += kHex[hi];
      out += kHex[lo];
    }
    i += 2;
  }
  text = std::move(out);
}

}  // namespace

Url with_normalized_escapes(Url url) {
  normalize_escapes(url.username);
  normalize_escapes(url.password);
  normalize_escapes(url.path);
  if (url.query) normalize_escapes(*url.query);
  if (url.fragment) normalize_escapes(*url.fragment);
  return url;
}

bool equivalent(const Url& a, const Url& b) {
  return with_normalized_escapes(a) == with_normalized_escapes(b);
}

std::optional<Origin> origin_of(const Url& url) {
  if (!default_port(url.scheme) || !url.host) return std::nullopt;
  return Origin{url.scheme, *url.host, *url.effective_port()};
}

bool same_origin(const Url& a, const Url& b) {
  auto oa = origin_of(a);
  return oa && oa == origin_of(b);
}

}  // namespace quillpost_net::url
