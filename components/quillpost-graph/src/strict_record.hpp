#pragma once
// Reading a token written by the provider itself: one JSON object with exactly the given members (none
// missing, none unknown, none twice), or the array of their values in the same order.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillpost_graph::detail {

/// The members' values in the order of `fields`, or nothing when the text is not such a record.
std::optional<std::vector<nlohmann::json>> read_strict_record(std::string_view text,
                                                              const std::vector<std::string_view>& fields);

}  // namespace quillpost_graph::detail
