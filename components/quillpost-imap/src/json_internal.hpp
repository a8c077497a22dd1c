#pragma once
// The component's stored texts (message references, checkpoints, folder move plans) as small JSON value
// trees, read with the contracts' strict reader: duplicate keys are refused and depth is capped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_imap::detail {

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                    // String: decoded UTF-8
  std::optional<std::uint64_t> whole;  // Number: its value when it is an integer from 0 to 2^64 - 1
  std::vector<JsonValue> items;
  std::vector<std::string> keys;  // Object: member names, in order
  std::vector<JsonValue> values;  // Object: member values, parallel to `keys`

  const JsonValue* member(std::string_view key) const;
  /// A non-negative integer without fraction or exponent, at most `max`.
  std::optional<std::uint64_t> as_uint(std::uint64_t max) const;
};

/// The whole text must be one JSON value (white space around it allowed).
std::optional<JsonValue> parse_json(std::string_view text, std::size_t max_depth = 16);

/// Appends `text` as a JSON string: only the quotation mark, the backslash and control characters are
/// escaped; everything else is copied as it is.
void write_json_string(std::string& out, std::string_view text);

}  // namespace quillpost_imap::detail
