/*
 * Builds the wording of JSON read failures as plain strings. The found_ functions describe what
 * was met, and invalid_type, invalid_value and invalid_length set a description or length beside
 * what was expected. The messages for unknown fields and variants take their list of names from
 * one_of. The position is kept apart in JsonError, which joins it to the text only when the
 * message is asked for.
 */
#include "quillpost_contracts/json/error.hpp"

#include <fmt/format.h>

#include "quillpost_contracts/json/writer.hpp"

namespace quillpost_contracts::json {

std::string JsonError::message() const {
  // Without a position the text stands alone, so no made-up line or column is shown.
  if (!has_position()) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

std::string found_null() { return "null"; }
std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string found_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
// Goes through fraction_text, so the form of the number is decided there and not by fmt.
std::string found_float(double value) { return fmt::format("floating point `{}`", fraction_text(value)); }

// Quotes the value and escapes what would break a one-line message. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays readable.
std::string found_string(std::string_view value) {
  std::string out = "string \"";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// Two names are joined by "or", three or more become "one of `a`, `b`, `c`", and an empty list has
// its own wording.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace quillpost_contracts::json
