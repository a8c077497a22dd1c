#pragma once
// Reading errors of the JSON codecs and the texts they are built from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillpost_contracts::json {

/// A failed read. `text` is the message alone; readers of JSON text also give the position where
/// the failure was found (1-based line; column = bytes of that line up to and including the
/// offending byte, 0 for an empty line). Tree readers give no position (`line` is 0).
struct JsonError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  /// The text, followed by " at line {} column {}" when the error has a position.
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// --- the standard texts ---------------------------------------------------------------------

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

/// Arrays and objects nest at most this deep; the outermost counts as the first level.
inline constexpr int kMaxDepth = 127;

// Expectation texts shared by several readers.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectFewerElements = "fewer elements in array";
inline constexpr std::string_view kExpectDateTime = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view kExpectDate = "a formatted date string";
inline constexpr std::string_view kExpectStringOrMap = "string or map";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectNewtypeVariant = "newtype variant";
inline constexpr std::string_view kExpectStructVariant = "struct variant";
inline constexpr std::string_view kNotAJsonNumber = "not a JSON number";
inline constexpr std::string_view kNoJsonValueVariant =
    "data did not match any variant of untagged enum JsonValue";

// --- descriptions of a value that was found ("null", "integer `5`", "string \"x\"", ...) -------

std::string found_null();
std::string found_bool(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }
inline std::string found_unit_variant() { return "unit variant"; }

// --- the format texts -----------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
/// `expected` lists the allowed names: one alone, two joined by " or ", more after "one of ".
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
/// The list part of the unknown-field and unknown-variant texts.
std::string one_of(std::span<const std::string_view> names);
/// "struct Name with N elements" ("1 element" for one).
std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace quillpost_contracts::json
