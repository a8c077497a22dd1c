#pragma once
// The compact JSON text writer's value forms: no blank or line break is ever written.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost_contracts::json {

/// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, \b \f \n \r \t
/// by their letters, other characters below U+0020 as \u00XX (lower-case hex), every other
/// byte (the solidus and UTF-8 above U+007F included) unchanged.
void write_string(std::string& out, std::string_view text);

/// Appends a 64-bit float: the shortest digits that read back to the same value, plain decimal
/// when the exponent of the first digit lies in [-5, 15] (a whole number gets ".0"), else
/// "d[.ddd]e±X". A value that is not finite is written null.
void write_fraction(std::string& out, double value);

inline void write_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

inline void write_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

/// The fraction form of `value` as a text of its own ("1.0", "1e+16", "null").
std::string fraction_text(double value);

}  // namespace quillpost_contracts::json
