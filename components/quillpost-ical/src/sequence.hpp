#pragma once
// The SEQUENCE of an edited event, shared by the edits that raise it.

#include <charconv>
#include <cstdint>
#include <expected>
#include <string_view>

#include "quillpost_ical/component.hpp"

namespace quillpost_ical::detail {

/// The number after a SEQUENCE line's first colon, plus one: digits with an optional "+", below
/// 2147483647. Error: Protocol "Invalid or exhausted event sequence".
inline std::expected<std::uint32_t, quillpost_contracts::provider::ProviderError> next_sequence(
    std::string_view line) {
  const auto colon = line.find(':');
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
      number >= 2'147'483'647ULL) {
    return std::unexpected(protocol::protocol_error("Invalid or exhausted event sequence"));
  }
  return static_cast<std::uint32_t>(number + 1);
}

}  // namespace quillpost_ical::detail
