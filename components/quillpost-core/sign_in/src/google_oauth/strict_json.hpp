#pragma once
// Strict JSON reading for answers from sign-in services and secrets read from the keychain: one value,
// white space around it only, no member named twice in any object, nesting at most 128 levels.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillpost_core::sign_in_json {

std::optional<nlohmann::json> parse_strict(std::string_view text);

/// The member's text when `object` has it as a string; none when it is absent; `wrong_type` set when it is
/// present with another type.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* name, bool& wrong_type);

}  // namespace quillpost_core::sign_in_json
