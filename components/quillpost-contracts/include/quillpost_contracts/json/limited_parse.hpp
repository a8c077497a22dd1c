#pragma once
// Reading JSON text that comes from outside the program (servers, agents, files, stored records) into the
// JSON library's value tree, with the nesting and the number of values capped while the text is read.
//
// The library reads any depth without recursion, but copying, comparing and writing a tree recurse once per
// level: a text of a few hundred kilobytes of brackets would overflow the stack in whatever touches the tree
// next. And every value of a tree takes 16 to about 130 bytes however short its text: an array of zeros
// takes eight to sixty times its text. These readers stop at the first array or object past the depth limit
// and at the first value past the count limit, before anything more is built, so that what a text can cost
// follows the limits rather than its length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/error.hpp"

namespace quillpost_contracts::json {

/// Why a text gave no tree.
enum class ParseRefusal : std::uint8_t {
  NotJson,        // not one JSON value with nothing but white space around it
  TooDeep,        // arrays and objects nest deeper than allowed
  TooManyValues,  // more values (arrays, objects and scalars, at any depth) than allowed
};

/// The deepest nesting the readers below accept by default: the outermost array or object is the first
/// level.
inline constexpr std::size_t kMaxNesting = static_cast<std::size_t>(kMaxDepth);
/// The most values the readers below build by default: a tree of them takes at most about 130 MB beside the
/// texts of its strings and names, far more than any answer of a server or record of the program holds.
inline constexpr std::size_t kMaxValues = 1'000'000;

/// The one JSON value of `text` (white space around it allowed), its arrays and objects nested at most
/// `max_depth` levels, at most `max_values` values in all.
std::expected<nlohmann::json, ParseRefusal> parse_limited(std::string_view text,
                                                          std::size_t max_depth = kMaxNesting,
                                                          std::size_t max_values = kMaxValues);

/// As parse_limited, with the library's parser callback seeing every event (it may drop values as the
/// library's callback parse does; a dropped top-level value reads as null). Dropped values count too.
std::expected<nlohmann::json, ParseRefusal> parse_limited(std::string_view text,
                                                          const nlohmann::json::parser_callback_t& callback,
                                                          std::size_t max_depth = kMaxNesting,
                                                          std::size_t max_values = kMaxValues);

/// As parse_limited, for the readers that test the result with is_discarded(): a refused text gives a
/// discarded value.
nlohmann::json parse_limited_or_discarded(std::string_view text, std::size_t max_depth = kMaxNesting,
                                          std::size_t max_values = kMaxValues);
nlohmann::json parse_limited_or_discarded(std::string_view text,
                                          const nlohmann::json::parser_callback_t& callback,
                                          std::size_t max_depth = kMaxNesting,
                                          std::size_t max_values = kMaxValues);

}  // namespace quillpost_contracts::json
