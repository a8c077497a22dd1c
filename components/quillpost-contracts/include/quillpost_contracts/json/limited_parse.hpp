#pragma once
// Reading JSON text that comes from outside the program (servers, agents, files, stored records) into the
// JSON library's value tree, with the nesting capped while the text is read.
//
// The library reads any depth without recursion, but copying, comparing and writing a tree recurse once per
// level: a text of a few hundred kilobytes of brackets would overflow the stack in whatever touches the tree
// next. These readers stop at the first array or object past the limit, before anything is built from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/error.hpp"

namespace quillpost_contracts::json {

/// Why a text gave no tree.
enum class ParseRefusal : std::uint8_t {
  NotJson,  // not one JSON value with nothing but white space around it
  TooDeep,  // arrays and objects nest deeper than allowed
};

/// The deepest nesting the readers below accept by default: the outermost array or object is the first
/// level.
inline constexpr std::size_t kMaxNesting = static_cast<std::size_t>(kMaxDepth);

/// The one JSON value of `text` (white space around it allowed), its arrays and objects nested at most
/// `max_depth` levels.
std::expected<nlohmann::json, ParseRefusal> parse_limited(std::string_view text,
                                                          std::size_t max_depth = kMaxNesting);

/// As parse_limited, with the library's parser callback seeing every event (it may drop values as the
/// library's callback parse does; a dropped top-level value reads as null).
std::expected<nlohmann::json, ParseRefusal> parse_limited(std::string_view text,
                                                          const nlohmann::json::parser_callback_t& callback,
                                                          std::size_t max_depth = kMaxNesting);

/// As parse_limited, for the readers that test the result with is_discarded(): a refused text gives a
/// discarded value.
nlohmann::json parse_limited_or_discarded(std::string_view text, std::size_t max_depth = kMaxNesting);
nlohmann::json parse_limited_or_discarded(std::string_view text,
                                          const nlohmann::json::parser_callback_t& callback,
                                          std::size_t max_depth = kMaxNesting);

}  // namespace quillpost_contracts::json
