#pragma once
// The component's stored texts (message references, checkpoints, folder move plans) as small JSON value
// trees, read with the contracts' strict reader: duplicate keys are refused and depth is capped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/json/strict_tree.hpp"
#include "quillpost_contracts/json/writer.hpp"

namespace quillpost_imap::detail {

using JsonValue = quillpost_contracts::json::StrictTree;

/// The whole text must be one JSON value (white space around it allowed).
inline std::optional<JsonValue> parse_json(std::string_view text, std::size_t max_depth = 16) {
  return quillpost_contracts::json::parse_strict_tree(text, max_depth);
}

/// Appends `text` as a JSON string: only the quotation mark, the backslash and control characters are
/// escaped; everything else is copied as it is.
inline void write_json_string(std::string& out, std::string_view text) {
  quillpost_contracts::json::write_string(out, text);
}

}  // namespace quillpost_imap::detail
