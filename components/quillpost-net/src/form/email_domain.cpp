#include "quillpost_net/form/email_domain.hpp"

#include "quillpost_platform/unicode.hpp"

namespace quillpost_net::form {
namespace {

bool is_ldh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool labels_valid(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_ldh(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_valid_host_name(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && labels_valid(text);
}

bool has_space_or_control(std::string_view text) {
  namespace unicode = quillpost_platform::unicode;
  auto code_points = unicode::decode_utf8(text);
  if (!code_points) return true;
  for (char32_t cp : *code_points) {
    if (unicode::is_control(cp) || unicode::is_white_space(cp)) return true;
  }
  return false;
}

namespace {

// A C0 control, DEL, or a C1 control (U+0080 to U+009F, written C2 80 to C2 9F in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

std::optional<std::string> email_domain(std::string_view given, const EmailDomainRules& rules) {
  const std::string_view address = rules.trim_white_space ? trimmed(given) : given;
  const auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  if (rules.require_local_part && at == 0) return std::nullopt;
  if (rules.max_address_bytes != 0 && address.size() > rules.max_address_bytes) return std::nullopt;
  if (rules.refuse_space_and_control && has_space_or_control(address)) return std::nullopt;
  if (rules.refuse_control && has_control(given)) return std::nullopt;
  const std::string_view domain = address.substr(at + 1);
  if (rules.max_domain_bytes != 0 && domain.size() > rules.max_domain_bytes) return std::nullopt;
  if (rules.require_dot && domain.find('.') == std::string_view::npos) return std::nullopt;
  if (!labels_valid(domain)) return std::nullopt;
  std::string out(domain);
  if (rules.lower_case) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace quillpost_net::form
