#pragma once

// JSON helpers shared inside the store. nlohmann stays out of the public headers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Parses text as JSON. Errors: `Json`.
std::expected<nlohmann::json, StoreError> parse_json(std::string_view text);

/// Parses text that must be one JSON integer within the signed 64-bit range. Errors: `Json`.
std::expected<std::int64_t, StoreError> parse_json_int64(std::string_view text);

/// The canonical text form of a value: compact, object members in ascending byte order of
/// their names, only the escapes JSON requires. Errors: `Json` (invalid UTF-8 in a string).
std::expected<std::string, StoreError> canonical_json_text(const nlohmann::json& value);

/// Value equality in which numbers are equal only when both are unsigned integers, both
/// negative integers or both floating point, with equal values (so 1 and 1.0 differ).
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quillpost_store
