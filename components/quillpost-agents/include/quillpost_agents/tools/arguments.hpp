#pragma once
// The generic checks of a tool's arguments. Every failure is "Protocol" with a fixed text that names no
// key and no value.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kArgumentsNotObject = "Tool arguments must be an object";
inline constexpr std::string_view kUnknownArgument = "Unknown tool argument";
inline constexpr std::string_view kRequiredIdMissing = "Required ID is missing";
inline constexpr std::string_view kRequiredString = "Required string field is missing";
inline constexpr std::string_view kStringLimit = "String field exceeds its limit";
inline constexpr std::string_view kInvalidLimit = "Invalid limit";
inline constexpr std::string_view kLimitRange = "limit must be between 1 and 100";
inline constexpr std::string_view kInvalidOffset = "Invalid offset";
inline constexpr std::string_view kOffsetLimit = "Offset exceeds its limit";
inline constexpr std::string_view kInvalidBound = "Invalid preparation bound";
inline constexpr std::string_view kBoundLimit = "Preparation bound exceeds its limit";
}  // namespace texts

inline constexpr std::uint32_t kDefaultPageLimit = 50;
inline constexpr std::uint32_t kMaxPageLimit = 100;
inline constexpr std::uint32_t kMaxPageOffset = 100'000;

/// The arguments are an object whose keys are "request_id" or one of `allowed`. Errors: "Tool arguments
/// must be an object", "Unknown tool argument".
std::expected<void, quillpost_core::CoreError> check_argument_keys(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> allowed);

/// The local id under `key`. Errors: "Required ID is missing" (no such key), "Invalid agent request fields"
/// (anything but a string of digits naming a positive 64-bit row id).
std::expected<quillpost_contracts::identity::LocalId, quillpost_core::CoreError> required_local_id(
    const nlohmann::json& arguments, std::string_view key);

/// The text under `key`, none when absent or null. Errors: "Required string field is missing" (not a
/// string), "String field exceeds its limit" (empty, over `limit` bytes, or holding U+0000).
std::expected<std::optional<std::string>, quillpost_core::CoreError> optional_string(
    const nlohmann::json& arguments, std::string_view key, std::size_t limit);

/// The text under `name`. Errors: "Required string field is missing" (absent, null or not a string),
/// "String field exceeds its limit" (empty, over `limit` bytes, or holding U+0000).
std::expected<std::string, quillpost_core::CoreError> required_text_argument(const nlohmann::json& arguments,
                                                                             std::string_view name,
                                                                             std::size_t limit);

/// A JSON number as the argument rules read it: a whole number written without sign, fraction or exponent,
/// none for anything else. The message reader leaves "-0" as a signed fraction and gives a whole number
/// written beyond 64 bits as NaN (transport/jsonrpc.cpp); such a number reads as the largest 64-bit value,
/// so that it is above every limit.
std::optional<std::uint64_t> argument_integer(const nlohmann::json& value);

/// "limit": 50 when absent. Errors: "Invalid limit" (not an integer), "limit must be between 1 and 100".
std::expected<std::uint32_t, quillpost_core::CoreError> page_limit(const nlohmann::json& arguments);

/// "offset": 0 when absent. Errors: "Invalid offset" (not a non-negative integer), "Offset exceeds its
/// limit" (over 100000).
std::expected<std::uint32_t, quillpost_core::CoreError> page_offset(const nlohmann::json& arguments);

/// A bound of a search preparation under `key`: `fallback` when absent. Errors: "Invalid preparation
/// bound" (not an integer), "Preparation bound exceeds its limit" (the value taken is 0 or above `limit`).
std::expected<std::uint64_t, quillpost_core::CoreError> preparation_bound(const nlohmann::json& arguments,
                                                                          std::string_view key,
                                                                          std::uint64_t fallback,
                                                                          std::uint64_t limit);

}  // namespace quillpost_agents::tools
