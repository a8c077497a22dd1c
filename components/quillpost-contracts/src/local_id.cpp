#include "quillpost_contracts/identity/local_id.hpp"

#include <limits>

namespace quillpost_contracts::identity {

std::string LocalId::to_string() const { return std::to_string(value_); }

std::expected<LocalId, std::string_view> parse_local_id(std::string_view text) {
  if (text.empty()) return std::unexpected(kIdNotDigits);
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kIdNotDigits);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::unexpected(kIdOutOfRange);
    value = value * 10 + digit;
  }
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(kIdNotPositive);
  }
  return LocalId::from_row(static_cast<std::int64_t>(value));
}

}  // namespace quillpost_contracts::identity
