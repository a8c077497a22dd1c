#include "quillpost_desktop/message_links.hpp"

#include <algorithm>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_desktop::message_links {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) { return p == lower(t); });
}

// Control characters (C0, DEL, C1), blanks and the characters that break or reorder a line.
bool forbidden(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || c == 0x205F || (c >= 0x2060 && c <= 0x206F) || c == 0x3000 ||
         c == 0xFEFF;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A mail link's field name, percent-decoded and in lower case.
std::string field_name(std::string_view field) {
  const std::string_view raw = field.substr(0, field.find('='));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out.push_back(lower(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]))));
      i += 2;
    } else {
      out.push_back(lower(raw[i]));
    }
  }
  return out;
}

bool attaches_files(std::string_view uri) {
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = uri.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (true) {
    const auto amp = rest.find('&');
    const std::string name = field_name(rest.substr(0, amp));
    if (name == "attach" || name == "attachment") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

LinkKind kind_of(std::string_view uri) {
  if (starts_with_ignoring_case(uri, "https:") || starts_with_ignoring_case(uri, "http:"))
    return LinkKind::Web;
  if (starts_with_ignoring_case(uri, "mailto:")) return LinkKind::Mail;
  return LinkKind::Other;
}

std::expected<void, std::string> check_link(std::string_view uri) {
  const auto points = quillpost_platform::unicode::decode_utf8(uri);
  if (!points || std::any_of(points->begin(), points->end(), forbidden))
    return std::unexpected(std::string(kInvalidLink));
  const LinkKind kind = kind_of(uri);
  if (kind == LinkKind::Other) return std::unexpected(std::string(kRefusedLink));
  const std::string_view rest = uri.substr(uri.find(':') + 1);
  if (kind == LinkKind::Mail) {
    const std::string_view address = rest.substr(0, rest.find_first_of("?#"));
    if (address.find('@') == std::string_view::npos && address.find("%40") == std::string_view::npos)
      return std::unexpected(std::string(kRefusedLink));
    if (attaches_files(uri)) return std::unexpected(std::string(kRefusedLink));
    return {};
  }
  // A web link: "//" and a host, with no user name or password before it.
  if (!rest.starts_with("//")) return std::unexpected(std::string(kRefusedLink));
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#\\", 2) - 2);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string(kRefusedLink));
  const std::string_view host = authority.substr(
      0, authority.rfind(':') == std::string_view::npos || authority.ends_with(']') ? authority.size()
                                                                                    : authority.rfind(':'));
  if (host.empty()) return std::unexpected(std::string(kRefusedLink));
  return {};
}

}  // namespace quillpost_desktop::message_links
