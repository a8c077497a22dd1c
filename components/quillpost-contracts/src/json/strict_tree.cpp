#include "quillpost_contracts/json/strict_tree.hpp"

#include "quillpost_contracts/json/reader.hpp"

namespace quillpost_contracts::json {
namespace {

bool read_tree(TextReader& reader, std::size_t depth, std::size_t max_depth, StrictTree& v) {
  if (depth > max_depth) return false;
  ValueKind kind{};
  if (!reader.peek(kind)) return false;
  switch (kind) {
    case ValueKind::null:
      v.kind = StrictTree::Kind::Null;
      return reader.take_null();
    case ValueKind::boolean:
      v.kind = StrictTree::Kind::Bool;
      return reader.take_bool(v.boolean);
    case ValueKind::number: {
      Number number;
      if (!reader.take_number(number)) return false;
      v.kind = StrictTree::Kind::Number;
      if (number.kind == Number::Kind::unsigned_integer) v.whole = number.unsigned_value;
      return true;
    }
    case ValueKind::string: {
      std::string_view text;
      if (!reader.take_string(text)) return false;
      v.kind = StrictTree::Kind::String;
      v.text.assign(text);
      return true;
    }
    case ValueKind::array: {
      v.kind = StrictTree::Kind::Array;
      if (!reader.enter_array()) return false;
      for (bool more = true;;) {
        if (!reader.next_element(more)) return false;
        if (!more) break;
        StrictTree item;
        if (!read_tree(reader, depth + 1, max_depth, item)) return false;
        v.items.push_back(std::move(item));
      }
      return reader.finish_array();
    }
    case ValueKind::object: {
      v.kind = StrictTree::Kind::Object;
      if (!reader.enter_object()) return false;
      for (bool more = true;;) {
        std::string_view key_text;
        if (!reader.next_key(more, key_text)) return false;
        if (!more) break;
        std::string key(key_text);                   // the reader's view ends with its next call
        if (v.member(key) != nullptr) return false;  // a key given twice
        StrictTree item;
        if (!read_tree(reader, depth + 1, max_depth, item)) return false;
        v.keys.push_back(std::move(key));
        v.values.push_back(std::move(item));
      }
      return reader.finish_object();
    }
  }
  return false;
}

}  // namespace

const StrictTree* StrictTree::member(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

std::optional<std::uint64_t> StrictTree::as_uint(std::uint64_t max) const {
  if (kind != Kind::Number || !whole || *whole > max) return std::nullopt;
  return *whole;
}

std::optional<StrictTree> parse_strict_tree(std::string_view text, std::size_t max_depth) {
  TextReader reader(text);
  StrictTree value;
  if (!read_tree(reader, 0, max_depth, value) || !reader.finish()) return std::nullopt;
  return value;
}

}  // namespace quillpost_contracts::json
