/*
 * Reads JSON text into a JsonValue tree by recursive descent and writes single strings back out as
 * JSON. parse_json runs read_value over one TextReader whose position is shared by the whole
 * recursion, so a nested call continues where its caller stopped. A refusal at any level unwinds
 * as false and ends as nullopt, and the partly filled tree is dropped.
 */
#include "json_internal.hpp"

#include <cstdio>

#include "quillpost_contracts/json/reader.hpp"

namespace quillpost_imap::detail {
namespace {

namespace cj = quillpost_contracts::json;

// The limit is inclusive and scalars count as a level: with max_depth 1, [1] and [[]] pass, but
// [[1]] fails because its 1 sits at depth 2.
bool read_value(cj::TextReader& reader, std::size_t depth, std::size_t max_depth, JsonValue& v) {
  if (depth > max_depth) return false;
  cj::ValueKind kind{};
  if (!reader.peek(kind)) return false;
  switch (kind) {
    case cj::ValueKind::null:
      v.kind = JsonValue::Kind::Null;
      return reader.take_null();
    case cj::ValueKind::boolean:
      v.kind = JsonValue::Kind::Bool;
      return reader.take_bool(v.boolean);
    case cj::ValueKind::number: {
      cj::Number number;
      if (!reader.take_number(number)) return false;
      v.kind = JsonValue::Kind::Number;
      // A number of another kind is still accepted, but leaves whole unset, so as_uint later
      // answers nullopt for it.
      if (number.kind == cj::Number::Kind::unsigned_integer) v.whole = number.unsigned_value;
      return true;
    }
    case cj::ValueKind::string: {
      std::string_view text;
      if (!reader.take_string(text)) return false;
      v.kind = JsonValue::Kind::String;
      v.text.assign(text);
      return true;
    }
    case cj::ValueKind::array: {
      v.kind = JsonValue::Kind::Array;
      if (!reader.enter_array()) return false;
      for (bool more = true;;) {
        if (!reader.next_element(more)) return false;
        if (!more) break;
        JsonValue item;
        if (!read_value(reader, depth + 1, max_depth, item)) return false;
        v.items.push_back(std::move(item));
      }
      return reader.finish_array();
    }
    case cj::ValueKind::object: {
      v.kind = JsonValue::Kind::Object;
      if (!reader.enter_object()) return false;
      for (bool more = true;;) {
        std::string_view key_text;
        if (!reader.next_key(more, key_text)) return false;
        if (!more) break;
        std::string key(key_text);                   // the reader's view ends with its next call
        if (v.member(key) != nullptr) return false;  // a key given twice
        JsonValue item;
        if (!read_value(reader, depth + 1, max_depth, item)) return false;
        // Keys and values grow together, only once the value was read, because member uses one
        // index for both.
        v.keys.push_back(std::move(key));
        v.values.push_back(std::move(item));
      }
      return reader.finish_object();
    }
  }
  return false;
}

}  // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

std::optional<std::uint64_t> JsonValue::as_uint(std::uint64_t max) const {
  if (kind != Kind::Number || !whole || *whole > max) return std::nullopt;
  return *whole;
}

std::optional<JsonValue> parse_json(std::string_view text, std::size_t max_depth) {
  cj::TextReader reader(text);
  JsonValue value;
  if (!read_value(reader, 0, max_depth, value) || !reader.finish()) return std::nullopt;
  return value;
}

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the < 0x20 test;
    // the unsigned copy keeps it out of the escapes.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace quillpost_imap::detail
