#pragma once
// application/x-www-form-urlencoded: ordered name/value pairs in query strings and request bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_net::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// Writes the pairs in order as "name=value" joined by "&". Every byte except ASCII letters, digits and
/// "*-._" is percent-encoded (upper-case hex), a space becomes "+".
std::string encode(const Pairs& pairs);

/// Encodes one name or value the way encode() does.
std::string encode_component(std::string_view text);

/// Reads a form body or query (without the "?"): splits at "&", drops empty pieces, splits each at the
/// first "=" (a piece without one is a name with an empty value), turns "+" into a space and decodes
/// percent escapes. A "%" not followed by two hex digits stays as it is. Bytes are kept as decoded; a
/// caller that needs text checks UTF-8 itself.
Pairs decode(std::string_view text);

}  // namespace quillpost_net::form
