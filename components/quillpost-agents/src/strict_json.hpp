#pragma once
// A JSON reader that refuses an object member given twice (the common reader keeps the last one), for the
// closed records of agent access.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillpost_agents::detail {

/// The one JSON value of the text (white space around it allowed), or none when the text is not JSON, holds
/// anything after the value, repeats a member name inside one object, or nests arrays and objects deeper
/// than the common limit of outside JSON.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

/// A JSON string escaped as JSON requires and no further: quotation mark and reverse solidus, \b \t \n \f \r,
/// every other character below U+0020 as \u00xx; everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillpost_agents::detail
