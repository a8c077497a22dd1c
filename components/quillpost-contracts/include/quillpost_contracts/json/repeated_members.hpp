#pragma once
// Finds an object member given twice before a JSON text is read as a value.
//
// A value reader keeps one of two members of the same name and drops the other without a word; a
// document whose meaning would depend on which one it kept is checked here first. The text is read
// once, without building it.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quillpost_contracts::json {

/// Whether a repeated `name` matters in the object reached through `path`: the member names leading to
/// it from the top-level value, an array element adding an empty name (so an empty path is the
/// top-level object).
using MemberWatch = std::function<bool(std::span<const std::string> path, std::string_view name)>;

/// Fails with "repeated member NAME" at the first watched name given twice in one object, with "nested
/// too deeply" when objects and arrays nest more than `max_depth` levels (0: no limit), and with the
/// parser's text when `text` is not JSON.
std::expected<void, std::string> check_repeated_members(std::string_view text, const MemberWatch& watch,
                                                        std::size_t max_depth = 0);

}  // namespace quillpost_contracts::json
