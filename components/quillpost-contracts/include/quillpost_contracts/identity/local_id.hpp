#pragma once
// The local row identifier of a stored item.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillpost_contracts::identity {

/// SQLite row ID, represented as a decimal string across IPC.
///
/// Always in the range 1 to 9223372036854775807; every reader of outside data enforces it.
class LocalId {
 public:
  /// Default-constructed ids exist only so records can be value-initialised before reading; a
  /// reader always assigns a parsed id before handing the record out.
  constexpr LocalId() = default;

  /// Wraps a row id that the database handed out (already known to be positive).
  static constexpr LocalId from_row(std::int64_t row) { return LocalId(row); }

  constexpr std::int64_t value() const { return value_; }
  friend constexpr auto operator<=>(const LocalId&, const LocalId&) = default;

  /// The decimal digits of the value, no sign and no leading zeros.
  std::string to_string() const;

 private:
  constexpr explicit LocalId(std::int64_t value) : value_(value) {}
  std::int64_t value_ = 1;
};

inline constexpr std::string_view kIdNotDigits = "ID must contain decimal digits";
inline constexpr std::string_view kIdOutOfRange = "ID out of range";
inline constexpr std::string_view kIdNotPositive = "ID must be a positive SQLite row ID";

/// Parses a local id from text.
/// Errors (exact texts): "ID must contain decimal digits" (empty, or any byte not 0-9),
/// "ID out of range" (above 18446744073709551615), "ID must be a positive SQLite row ID"
/// (0, or above 9223372036854775807). Leading zeros are accepted.
std::expected<LocalId, std::string_view> parse_local_id(std::string_view text);

}  // namespace quillpost_contracts::identity

template <>
struct std::hash<quillpost_contracts::identity::LocalId> {
  std::size_t operator()(const quillpost_contracts::identity::LocalId& id) const noexcept {
    return std::hash<std::int64_t>{}(id.value());
  }
};
