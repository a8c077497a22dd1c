/*
 * Turns iCalendar text into a tree of components and back into folded lines. Reading unfolds the
 * text, parses it line by line and keeps open components on a stack until the outermost one
 * closes; the first bad line ends the read with an error text. Writing walks the tree, properties
 * before sub-components, and sorts parameters by name, so the output is canonical and not a byte
 * copy of the input. Text values sit unescaped in the tree, so reader and writer must share one
 * rule for which values are text, or a round trip would change them.
 */
#include "quillpost_ical/component.hpp"

#include <algorithm>
#include <utility>

#include "ascii_text.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ical::protocol {

namespace {

constexpr std::string_view kInvalidLine = "Invalid content line";

using quillpost_ical::ascii_text::upper_ascii;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Tab passes, and so do bytes from 0x80 up, which keeps UTF-8 text readable; the parameter is
// unsigned because a signed char would put those bytes below 0x20.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool is_blank(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t'; });
}

// Component names of BEGIN and END lines are read without surrounding blanks.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One unfolded line → a property. Parameter values keep their quotes.
std::expected<Property, std::string> parse_line(std::string_view line) {
  Property out;
  std::size_t i = 0;
  while (i < line.size() && is_name_char(line[i])) ++i;
  if (i == 0) return std::unexpected(std::string(kInvalidLine));
  out.name = upper_ascii(line.substr(0, i));
  while (i < line.size() && line[i] == ';') {
    const std::size_t name_start = ++i;
    while (i < line.size() && is_name_char(line[i])) ++i;
    if (i == name_start) return std::unexpected(std::string(kInvalidLine));
    // A parameter without "=" keeps nullopt, while "X=" keeps an empty string; property_line
    // relies on the difference to write each back in its own shape.
    Parameter parameter{upper_ascii(line.substr(name_start, i - name_start)), std::nullopt};
    if (i < line.size() && line[i] == '=') {
      const std::size_t value_start = ++i;
      // A list of values: each quoted or plain, separated by commas.
      for (;;) {
        // Inside quotes ";", ":" and "," are plain data: in CN="a;b":v the value runs to the
        // second quote and v is the property value. A quote in the middle of a plain item, as in
        // CN=a"b", stops the scan and then fails the ":" check below.
        if (i < line.size() && line[i] == '"') {
          const auto close = line.find('"', i + 1);
          if (close == std::string_view::npos) return std::unexpected(std::string(kInvalidLine));
          i = close + 1;
        } else {
          while (i < line.size() && line[i] != ';' && line[i] != ':' && line[i] != ',' && line[i] != '"') ++i;
        }
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      const std::string_view value = line.substr(value_start, i - value_start);
      if (std::ranges::any_of(value, [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        return std::unexpected(std::string(kInvalidLine));
      }
      parameter.value = std::string(value);
    }
    out.parameters.push_back(std::move(parameter));
  }
  if (i >= line.size() || line[i] != ':') return std::unexpected(std::string(kInvalidLine));
  const std::string_view value = line.substr(i + 1);
  if (std::ranges::any_of(value, [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    return std::unexpected(std::string(kInvalidLine));
  }
  const Parameter* type = find_parameter(out.parameters, "VALUE");
  // An explicit VALUE decides alone, and the name counts just when there is none:
  // SUMMARY;VALUE=URI stays raw. property_line repeats this test, and the two must change
  // together.
  const bool text = type && type->value ? upper_ascii(*type->value) == "TEXT" : is_text_property(out.name);
  out.value = text ? unescape_text(value) : std::string(value);
  return out;
}

// A parameter value as the reader keeps it (a list of plain and quoted values) is written unchanged; a
// value that holds ":" or ";" outside quotes, or an unbalanced quote, is quoted whole, without its inner
// quotes: a double quote inside a parameter value would give a line that no reader, ours included, accepts.
std::string quote_parameter(std::string_view value) {
  // The plain value a:b gets quotes around it and the unbalanced x"y becomes "xy", but "a:b",c
  // passes unchanged because its colon lies inside a balanced pair.
  bool quoted = false;
  bool needs_quotes = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ':' || c == ';')) {
      needs_quotes = true;
    }
  }
  if (!needs_quotes && !quoted) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c != '"') out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void write_into(std::string& out, const Component& component) {
  append_folded(out, std::string(kBeginHead) + component.name);
  for (const auto& property : component.properties) append_folded(out, property_line(property));
  for (const auto& child : component.components) write_into(out, child);
  append_folded(out, std::string(kEndHead) + component.name);
}

}  // namespace

std::string unfold(std::string_view text) {
  return quillpost_platform::unfold_content_lines(text, /*tab_continues=*/false);
}

std::expected<Component, std::string> read_component(std::string_view text) {
  return read_unfolded_component(unfold(text));
}

std::expected<Component, std::string> read_unfolded_component(std::string_view unfolded) {
  std::vector<Component> stack;
  std::size_t begun = 0;
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    auto property = QP_TRY(parse_line(line));
    if (property.name == "BEGIN") {
      // Depth is tested before the push, so at most kMaxComponentDepth components are open at
      // once, which also bounds the recursion of write_into and written_size for a tree read here.
      // The count covers the whole tree, siblings included, not one level.
      if (stack.size() >= kMaxComponentDepth || ++begun > kMaxComponents) {
        return std::unexpected("Component limit exceeded");
      }
      const std::string name = upper_ascii(trim_blanks(property.value));
      if (name.empty() || !std::ranges::all_of(name, is_name_char)) {
        return std::unexpected(std::string(kInvalidLine));
      }
      stack.push_back(Component{name, {}, {}});
      continue;
    }
    if (property.name == "END") {
      if (stack.empty() || stack.back().name != upper_ascii(trim_blanks(property.value))) {
        return std::unexpected("Unbalanced component");
      }
      Component done = std::move(stack.back());
      stack.pop_back();
      // The read ends with the outermost END and does not look at the text behind it, so of two
      // calendars in a row the first is returned.
      if (stack.empty()) return done;
      stack.back().components.push_back(std::move(done));
      continue;
    }
    if (stack.empty()) return std::unexpected("No component");
    stack.back().properties.push_back(std::move(property));
  }
  return std::unexpected(stack.empty() ? "No component" : "Unbalanced component");
}

bool is_text_property(std::string_view name) {
  static constexpr std::string_view kText[] = {"UID",    "SUMMARY", "DESCRIPTION", "LOCATION", "STATUS",
                                               "TRANSP", "COMMENT", "CONTACT",     "TZNAME"};
  // Names are compared as they stand, so they must come in upper case, as parse_line stores them.
  // CATEGORIES is not listed: its commas separate items, and unescaping the whole value would make
  // an escaped comma look like a separator.
  return name.starts_with("X-") || std::ranges::find(kText, name) != std::end(kText);
}

std::string unescape_text(std::string_view value) { return quillpost_platform::unescape_content_text(value); }

std::string escape_text(std::string_view value) { return quillpost_platform::escape_content_text(value); }

void append_folded(std::string& out, std::string_view line) {
  quillpost_platform::append_folded_line(out, line);
}

std::string property_line(const Property& property) {
  std::string line = property.name;
  std::vector<const Parameter*> sorted;
  sorted.reserve(property.parameters.size());
  for (const auto& parameter : property.parameters) sorted.push_back(&parameter);
  // Sorting pointers leaves the property untouched, and properties that differ just in the order
  // of differently named parameters give equal lines. The sort is stable so that repeated names
  // keep their order.
  std::ranges::stable_sort(sorted, {}, &Parameter::name);
  for (const auto* parameter : sorted) {
    line += ';';
    line += parameter->name;
    if (parameter->value) {
      line += '=';
      line += quote_parameter(*parameter->value);
    }
  }
  line += ':';
  const Parameter* type = find_parameter(property.parameters, "VALUE");
  const bool text =
      type && type->value ? upper_ascii(*type->value) == "TEXT" : is_text_property(property.name);
  line += text ? escape_text(property.value) : property.value;
  return line;
}

std::string write_component(const Component& component) {
  std::string out;
  write_into(out, component);
  return out;
}

// Adds up the same lines that write_into emits, so a change to what is written there must be made
// here as well. Each line is built and measured, but the whole text is not held at once.
std::uint64_t written_size(const Component& component) {
  using quillpost_platform::folded_line_size;
  std::uint64_t size = folded_line_size(std::string(kBeginHead) + component.name) +
                       folded_line_size(std::string(kEndHead) + component.name);
  for (const auto& property : component.properties) size += folded_line_size(property_line(property));
  for (const auto& child : component.components) size += written_size(child);
  return size;
}

// With duplicates the first one wins. The pointer aims into the caller's vector and must not be
// used after that vector is reallocated or destroyed.
const Property* find_property(const std::vector<Property>& properties, std::string_view name) {
  for (const auto& property : properties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

// A missing property and one with an empty value both give an empty string; use find_property
// where the difference matters.
std::string property_text(const std::vector<Property>& properties, std::string_view name) {
  const Property* property = find_property(properties, name);
  return property ? property->value : std::string();
}

const Parameter* find_parameter(const std::vector<Parameter>& parameters, std::string_view name) {
  for (const auto& parameter : parameters) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

quillpost_contracts::provider::ProviderError protocol_error(std::string_view message) {
  return quillpost_contracts::provider::ProviderError::protocol(std::string(message));
}

}  // namespace quillpost_ical::protocol
