#include "quillpost_connection/mail_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <vector>

#include <unicode/uidna.h>

namespace quillpost_connection {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Percent-encodes bytes that are C0 controls or above 0x7E, plus the extra characters of `extra`.
std::string percent_encode(std::string_view in, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x20 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  const std::string copy(text);
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero pieces is compressed; the first one wins a tie.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = pieces[i];
    std::string piece;
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate, still refused below
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (hex_value(c) < 0) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain_ascii = true;
  for (unsigned char c : domain) plain_ascii = plain_ascii && c < 0x80;
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  if (plain_ascii && lowered.find("xn--") == std::string::npos) return lowered;

  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphen placement and DNS length limits are not checked by URL parsing.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr std::string_view kForbiddenHost{"\0\t\n\r #/:<>?@[\\]^|", 17};

std::optional<std::string> parse_special_host(std::string_view input, UrlHostKind& kind) {
  auto domain = domain_to_ascii(percent_decode(input));
  if (!domain || domain->empty()) return std::nullopt;
  for (unsigned char c : *domain) {
    if (c <= 0x20 || c == 0x7F || c == '%' ||
        kForbiddenHost.find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  }
  if (ends_in_number(*domain)) {
    kind = UrlHostKind::Ipv4;
    return parse_ipv4(*domain);
  }
  kind = UrlHostKind::Domain;
  return domain;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (kForbiddenHost.find(c) != std::string_view::npos) return std::nullopt;
  }
  return percent_encode(input, "");
}

// Normalises "." and ".." segments the way the URL standard does (also their %2e spellings).
std::string normalise_path(std::string_view raw, bool special) {
  if (raw.empty()) return special ? "/" : "";
  std::vector<std::string> out;
  std::size_t start = 1;  // raw begins with '/'
  for (;;) {
    auto slash = raw.find('/', start);
    std::string seg(
        raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    std::string low;
    for (char c : seg) low += lower(c);
    const bool last = slash == std::string_view::npos;
    const bool single = low == "." || low == "%2e";
    const bool dbl = low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
    if (dbl) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single) {
      if (last) out.emplace_back();
    } else {
      out.push_back(percent_encode(seg, " \"<>`#?{}"));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string path;
  for (auto& s : out) path += "/" + s;
  return path;
}

}  // namespace

std::optional<MailUrl> parse_mail_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  MailUrl url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    url.scheme += lower(text[i++]);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  const bool special = is_special(url.scheme);
  if (url.scheme == "file") return std::nullopt;  // never a mail server

  std::string_view rest(text);
  rest.remove_prefix(i);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto at = authority.rfind('@');
    bool had_userinfo = false;
    if (at != std::string_view::npos) {
      had_userinfo = true;
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto colon = userinfo.find(':');
      static constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
      url.username = percent_encode(userinfo.substr(0, colon), kUserinfoSet);
      if (colon != std::string_view::npos) {
        std::string password = percent_encode(userinfo.substr(colon + 1), kUserinfoSet);
        if (!password.empty()) url.password = std::move(password);
      }
    }
    // Host and port: a colon inside brackets belongs to the host.
    std::size_t split = 0;
    bool in_brackets = false;
    for (; split < authority.size(); ++split) {
      if (authority[split] == '[') in_brackets = true;
      if (authority[split] == ']') in_brackets = false;
      if (authority[split] == ':' && !in_brackets) break;
    }
    std::string_view host_text = authority.substr(0, split);
    std::optional<std::string_view> port_text;
    if (split < authority.size()) port_text = authority.substr(split + 1);

    if (host_text.empty()) {
      if (special || had_userinfo || (port_text && !port_text->empty())) return std::nullopt;
      url.host = "";
      url.host_kind = UrlHostKind::Empty;
    } else if (host_text.front() == '[') {
      if (host_text.back() != ']') return std::nullopt;
      auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
      if (!v6) return std::nullopt;
      url.host = std::move(*v6);
      url.host_kind = UrlHostKind::Ipv6;
    } else if (special) {
      UrlHostKind kind = UrlHostKind::Domain;
      auto host = parse_special_host(host_text, kind);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
      url.host_kind = kind;
    } else {
      auto host = parse_opaque_host(host_text);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
      url.host_kind = UrlHostKind::Opaque;
    }

    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(port)) ||
          !special)
        url.port = port;
    }
  }

  // Path, query and fragment.
  std::size_t qpos = rest.find('?');
  std::size_t hpos = rest.find('#');
  if (qpos != std::string_view::npos && hpos != std::string_view::npos && hpos < qpos)
    qpos = std::string_view::npos;
  std::size_t path_end = std::min(qpos, hpos);
  std::string raw_path(rest.substr(0, path_end));
  if (special) {
    for (char& c : raw_path)
      if (c == '\\') c = '/';
  }
  if (has_authority) {
    url.path = normalise_path(raw_path, special);
  } else {
    url.path = percent_encode(raw_path, "");  // opaque path
  }
  if (qpos != std::string_view::npos) {
    url.query = std::string(
        rest.substr(qpos + 1, hpos == std::string_view::npos ? std::string_view::npos : hpos - qpos - 1));
  }
  if (hpos != std::string_view::npos) url.fragment = std::string(rest.substr(hpos + 1));
  return url;
}

}  // namespace quillpost_connection
