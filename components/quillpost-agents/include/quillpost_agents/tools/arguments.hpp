#pragma once
// The generic checks of a tool's arguments. Every failure is "Protocol" with a fixed text that names no
// key and no value.

#include <expected>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kArgumentsNotObject = "Tool arguments must be an object";
inline constexpr std::string_view kUnknownArgument = "Unknown tool argument";
inline constexpr std::string_view kRequiredIdMissing = "Required ID is missing";
}  // namespace texts

/// The arguments are an object whose keys are "request_id" or one of `allowed`. Errors: "Tool arguments
/// must be an object", "Unknown tool argument".
std::expected<void, quillpost_core::CoreError> check_argument_keys(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> allowed);

/// The local id under `key`. Errors: "Required ID is missing" (no such key), "Invalid agent request fields"
/// (anything but a string of digits naming a positive 64-bit row id).
std::expected<quillpost_contracts::identity::LocalId, quillpost_core::CoreError> required_local_id(
    const nlohmann::json& arguments, std::string_view key);

}  // namespace quillpost_agents::tools
