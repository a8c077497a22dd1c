#pragma once
// Pieces of the URL reader shared inside the component: percent-encode sets and the host parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_net/url/url.hpp"

namespace quillpost_net::url::detail {

// The standard's percent-encode sets; each includes the ones above it except where noted.
enum class EncodeSet : std::uint8_t {
  C0Control,     // C0 controls and bytes above 0x7E
  Fragment,      // C0 + space " < > `
  Query,         // C0 + space " # < >
  SpecialQuery,  // Query + '
  Path,          // Query + ? ` { }
  Userinfo,      // Path + / : ; = @ [ \ ] ^ |
  Component,     // Userinfo + $ % & + ,
};

bool in_encode_set(unsigned char c, EncodeSet set);
void percent_encode_into(std::string& out, std::string_view in, EncodeSet set);
std::string percent_decode(std::string_view in);
int hex_value(char c);

struct ParsedHost {
  std::string text;
  HostKind kind = HostKind::Domain;
};

// The standard's host parser: `opaque` for hosts of non-special URLs.
std::optional<ParsedHost> parse_host(std::string_view input, bool opaque);

}  // namespace quillpost_net::url::detail
