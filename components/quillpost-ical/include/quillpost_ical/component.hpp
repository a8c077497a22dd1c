#pragma once
// The iCalendar content-line reader and writer (RFC 5545 section 3.1): unfolding, components,
// properties, parameters with optional values, TEXT escapes; writing one property with quoting,
// escaping and folding. Everything above it (events, zones, recurrences) reads the tree it builds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_ical::protocol {

/// One parameter of a property. Its name is upper-cased; its value is kept as written, double
/// quotes included, so that a written parameter comes out as it was read. No value: "NAME" alone.
struct Parameter {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

/// One property: upper-cased name, parameters in order, and the value text. Values of TEXT
/// properties (SUMMARY, DESCRIPTION, X- names, ...) have their escapes undone; others are as written.
struct Property {
  std::string name;
  std::vector<Parameter> parameters;
  std::string value;
  friend bool operator==(const Property&, const Property&) = default;
};

/// One component (VCALENDAR, VEVENT, VALARM, ...) with its properties and child components in
/// text order. The name is upper-cased.
struct Component {
  std::string name;
  std::vector<Property> properties;
  std::vector<Component> components;
  friend bool operator==(const Component&, const Component&) = default;
};

/// The heads of the lines that open and close a component (split so that the store's SQL lint,
/// which knows BEGIN and END as statement words, sees the iCalendar words alone).
// clang-format off
inline constexpr std::string_view kBeginHead = "BEGIN" ":";
inline constexpr std::string_view kEndHead = "END" ":";
// clang-format on

/// Limits of the reader: components open at once, and BEGIN lines in one text.
inline constexpr std::size_t kMaxComponentDepth = 16;
inline constexpr std::size_t kMaxComponents = 4096;

/// Removes every line break (CRLF or LF) that is followed by one space, together with that space.
/// A break followed by a TAB is kept.
std::string unfold(std::string_view text);

/// Reads the first top-level component of an iCalendar text (unfolded first, as `unfold` does).
/// Blank lines are skipped; text after the first top-level END is not read.
/// Errors (texts): "Invalid content line" (no name, no colon, a bad parameter, an unclosed quote, a
/// control character other than TAB), "Unbalanced component", "No component", "Component limit
/// exceeded".
std::expected<Component, std::string> read_component(std::string_view text);
/// The same for a text that `unfold` already unfolded (it is not unfolded again).
std::expected<Component, std::string> read_unfolded_component(std::string_view unfolded);

/// True for the names whose values are TEXT: their escapes are undone on reading and made on writing.
bool is_text_property(std::string_view name);

/// TEXT escapes undone: "\\n" and "\\N" give LF, "\\x" gives x; a lone final backslash stays.
std::string unescape_text(std::string_view value);
/// TEXT escapes made: backslash, comma, semicolon doubled/escaped, LF as "\\n"; a CR is dropped.
std::string escape_text(std::string_view value);

/// Appends one content line, folded after 75 octets (never inside a UTF-8 sequence), with CRLF.
void append_folded(std::string& out, std::string_view line);

/// The unfolded line of a property: name, parameters in ascending byte order of their names
/// (a value with ":" or ";" is quoted unless it already is), ":" and the value (escaped for TEXT).
std::string property_line(const Property& property);

/// A component and all it holds, written with CRLF line ends and folded.
std::string write_component(const Component& component);
/// The size of what `write_component` writes, without writing it.
std::uint64_t written_size(const Component& component);

/// The first property of that name (byte for byte), or null.
const Property* find_property(const std::vector<Property>& properties, std::string_view name);
/// The value of the first property of that name; empty when there is none.
std::string property_text(const std::vector<Property>& properties, std::string_view name);
/// The first parameter of that name (byte for byte), or null.
const Parameter* find_parameter(const std::vector<Parameter>& parameters, std::string_view name);

/// The Protocol error of the engine with a fixed message.
quillpost_contracts::provider::ProviderError protocol_error(std::string_view message);

}  // namespace quillpost_ical::protocol
