#pragma once
// JSON value trees (nlohmann::json): building them from described types, reading described
// types from them, and turning text into trees and trees into compact text.
//
// A tree's objects hold their members sorted by the bytes of the keys, so a tree written as
// text lists the members in that order, not in a record's field order. Include this header
// only where trees are used; the text codecs live in json/codec.hpp.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"

namespace quillpost_contracts::json {

// =============================================================================================
// Reading from a tree
// =============================================================================================

/// A source for read_value over a parsed value tree. A tree holds each key once, so repeated
/// keys are never seen; errors carry no position.
class TreeReader {
 public:
  static constexpr bool kSeesRepeatedKeys = false;

  explicit TreeReader(const nlohmann::json& root) : current_(&root) {}

  bool peek(ValueKind& kind) {
    if (failed_) return false;
    switch (current_->type()) {
      case nlohmann::json::value_t::boolean:
        kind = ValueKind::boolean;
        return true;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        kind = ValueKind::number;
        return true;
      case nlohmann::json::value_t::string:
        kind = ValueKind::string;
        return true;
      case nlohmann::json::value_t::array:
        kind = ValueKind::array;
        return true;
      case nlohmann::json::value_t::object:
        kind = ValueKind::object;
        return true;
      default:
        kind = ValueKind::null;
        return true;
    }
  }

  bool take_null() { return !failed_; }
  bool take_bool(bool& value) {
    value = current_->get<bool>();
    return true;
  }
  bool take_number(Number& number) {
    number = number_of(*current_);
    return true;
  }
  bool take_string(std::string_view& value) {
    value = current_->get_ref<const std::string&>();
    return true;
  }

  bool fail_invalid_type(std::string_view expected) {
    return fail(invalid_type(describe(*current_), expected));
  }

  bool enter_array() {
    stack_.push_back({current_, 0, {}});
    return true;
  }
  bool next_element(bool& more) {
    Frame& top = stack_.back();
    const auto& items = top.container->get_ref<const nlohmann::json::array_t&>();
    more = top.index < items.size();
    if (more) current_ = &items[top.index++];
    return true;
  }
  bool finish_array() {
    Frame top = stack_.back();
    stack_.pop_back();
    const auto& items = top.container->get_ref<const nlohmann::json::array_t&>();
    if (top.index < items.size()) return fail(invalid_length(items.size(), kExpectFewerElements));
    return true;
  }

  bool enter_object() {
    stack_.push_back({current_, 0, current_->get_ref<const nlohmann::json::object_t&>().begin()});
    return true;
  }
  bool next_key(bool& more, std::string_view& key) {
    Frame& top = stack_.back();
    const auto& members = top.container->get_ref<const nlohmann::json::object_t&>();
    more = top.member != members.end();
    if (more) {
      key = top.member->first;
      current_ = &top.member->second;
      ++top.member;
    }
    return true;
  }
  bool finish_object() {
    stack_.pop_back();
    return true;
  }

  bool skip_value() { return true; }

  bool variant_begin(std::string_view& name, bool& has_content) {
    if (current_->is_string()) {
      has_content = false;
      name = current_->get_ref<const std::string&>();
      return true;
    }
    if (current_->is_object()) {
      const auto& members = current_->get_ref<const nlohmann::json::object_t&>();
      if (members.size() != 1) return fail(invalid_value(found_map(), kExpectSingleKeyMap));
      has_content = true;
      name = members.begin()->first;
      current_ = &members.begin()->second;
      return true;
    }
    return fail_invalid_type(kExpectStringOrMap);
  }
  bool variant_end() { return true; }

  bool fail(std::string text) {
    if (!failed_) {
      failed_ = true;
      error_ = JsonError{std::move(text), 0, 0};
    }
    return false;
  }

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }

  /// The number held by a tree in the reader's kinds (a non-negative signed value counts as
  /// unsigned).
  static Number number_of(const nlohmann::json& value);
  /// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
  static std::string describe(const nlohmann::json& value);

 private:
  struct Frame {
    const nlohmann::json* container;
    std::size_t index;
    nlohmann::json::object_t::const_iterator member;
  };

  const nlohmann::json* current_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  JsonError error_;
};

/// Reads a T from a value tree. Errors carry no position.
template <class T>
std::expected<T, JsonError> from_tree(const nlohmann::json& tree) {
  TreeReader reader(tree);
  T value{};
  if (!read_value(reader, value)) return std::unexpected(reader.take_error());
  return value;
}

// =============================================================================================
// Building a tree
// =============================================================================================

template <class T>
nlohmann::json to_tree(const T& value);

namespace detail {

nlohmann::json json_value_tree(const model::JsonValue& value);

template <class Tuple, class Owner>
nlohmann::json fields_tree(const Tuple& fields, const Owner& owner) {
  nlohmann::json object = nlohmann::json::object();
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  reflect::for_each_field(fields, [&](const auto& f) {
    if (!reflect::omitted_from_output(f, owner))
      members.insert_or_assign(std::string(f.name), to_tree(f.get(owner)));
  });
  return object;
}

template <class T>
nlohmann::json described_tree(const T& value) {
  static_assert(!reflect::NeverWritten<T>, "this type is never written");
  constexpr auto& d = reflect::description_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  if constexpr (reflect::is_record_description<D>::value) {
    return fields_tree(d.fields, value);
  } else if constexpr (reflect::is_newtype_description<D>::value) {
    return to_tree(value.*(d.member));
  } else if constexpr (reflect::is_enum_description<D>::value) {
    const auto& names = enum_json_names<T>();
    auto index = static_cast<std::size_t>(value);
    return std::string(index < names.size() ? names[index] : std::string_view{});
  } else if constexpr (reflect::is_open_enum_description<D>::value) {
    return std::string(d.name_of(value));
  } else {
    static_assert(reflect::is_tagged_description<D>::value);
    const auto& variant = value.*(d.member);
    std::string name(d.names[variant.index()]);
    return std::visit(
        [&](const auto& alt) -> nlohmann::json {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          constexpr auto shape = reflect::alternative_of<Alt>();
          using S = std::remove_cvref_t<decltype(shape)>;
          if constexpr (std::is_same_v<S, reflect::UnitAlternative>) {
            return name;
          } else {
            nlohmann::json object = nlohmann::json::object();
            if constexpr (requires { typename S::member_type; }) {
              object[name] = to_tree(alt.*(shape.member));
            } else {
              object[name] = fields_tree(shape.fields, alt);
            }
            return object;
          }
        },
        variant);
  }
}

}  // namespace detail

/// The value tree of `value`: the same members and values as its compact text, objects sorted
/// by key.
template <class T>
nlohmann::json to_tree(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (detail::is_integer_v<T> && std::is_unsigned_v<T>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (detail::is_integer_v<T>) {
    if (value >= 0) return static_cast<std::uint64_t>(value);
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!(value - value == 0)) return nullptr;
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (reflect::TextForm<T>) {
    return std::string(value.text());
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return format_date_time(value);
  } else if constexpr (std::is_same_v<T, CalendarDate>) {
    std::string text;
    write_calendar_date(text, value);
    return text;
  } else if constexpr (std::is_same_v<T, identity::LocalId>) {
    return value.to_string();
  } else if constexpr (std::is_same_v<T, model::JsonValue>) {
    return detail::json_value_tree(value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return nullptr;
    return to_tree(*value);
  } else if constexpr (detail::is_vector<T>::value || detail::is_set<T>::value ||
                       detail::is_byte_array<T>::value) {
    nlohmann::json array = nlohmann::json::array();
    auto& items = array.get_ref<nlohmann::json::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(to_tree(item));
    return array;
  } else if constexpr (detail::is_map<T>::value) {
    nlohmann::json object = nlohmann::json::object();
    auto& members = object.get_ref<nlohmann::json::object_t&>();
    for (const auto& [key, item] : value) {
      if constexpr (std::is_same_v<typename T::key_type, identity::LocalId>) {
        members.insert_or_assign(key.to_string(), to_tree(item));
      } else {
        members.insert_or_assign(key, to_tree(item));
      }
    }
    return object;
  } else if constexpr (reflect::Described<T>) {
    return detail::described_tree(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// =============================================================================================
// Text and trees
// =============================================================================================

/// Parses JSON text into a tree with the strict reader's rules and texts (nesting limit
/// included); a key given twice keeps its last value. This is the one way text becomes a tree.
std::expected<nlohmann::json, JsonError> parse_tree(std::string_view text);

/// Appends a tree as compact text: members in the tree's (sorted) order, numbers in their kind
/// (fractions in the fraction form), texts escaped as write_string does.
void write_tree(std::string& out, const nlohmann::json& tree);
std::string dump_tree(const nlohmann::json& tree);

/// The plain JSON value as the JSON library's tree: same forms, numbers keeping their kind, a
/// fraction that is not finite as null.
nlohmann::json json_value_to_tree(const model::JsonValue& value);

}  // namespace quillpost_contracts::json
