#pragma once
// Small JSON value trees of the texts a provider stores for itself (message references, checkpoints,
// folder move plans), read with the strict text reader: a key given twice is refused and the depth is
// capped. Members keep their order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_contracts::json {

struct StrictTree {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                    // String: decoded UTF-8
  std::optional<std::uint64_t> whole;  // Number: its value when it is an integer from 0 to 2^64 - 1
  std::vector<StrictTree> items;
  std::vector<std::string> keys;   // Object: member names, in order
  std::vector<StrictTree> values;  // Object: member values, parallel to `keys`

  const StrictTree* member(std::string_view key) const;
  /// A non-negative integer without fraction or exponent, at most `max`.
  std::optional<std::uint64_t> as_uint(std::uint64_t max) const;
};

/// The whole text must be one JSON value (white space around it allowed); arrays and objects nest at
/// most `max_depth` levels below the top.
std::optional<StrictTree> parse_strict_tree(std::string_view text, std::size_t max_depth = 16);

}  // namespace quillpost_contracts::json
