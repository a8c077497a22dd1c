#pragma once
// Free-form JSON values carried inside records.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quillpost_contracts::model {

/// A JSON number kept exactly as read: an unsigned 64-bit integer, a negative 64-bit signed
/// integer, or a finite 64-bit float (every number that is not an integer in those ranges).
class JsonNumber {
 public:
  constexpr JsonNumber() = default;
  constexpr JsonNumber(std::uint64_t v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  /// Non-negative values are held as unsigned so that equal numbers compare equal.
  constexpr JsonNumber(std::int64_t v) {  // NOLINT(google-explicit-constructor)
    if (v >= 0) {
      value_ = static_cast<std::uint64_t>(v);
    } else {
      value_ = v;
    }
  }
  constexpr JsonNumber(double v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  constexpr bool is_unsigned() const { return std::holds_alternative<std::uint64_t>(value_); }
  constexpr bool is_negative_integer() const { return std::holds_alternative<std::int64_t>(value_); }
  constexpr bool is_float() const { return std::holds_alternative<double>(value_); }
  constexpr std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(value_); }
  constexpr std::int64_t as_negative_integer() const { return std::get<std::int64_t>(value_); }
  constexpr double as_float() const { return std::get<double>(value_); }
  /// The value as a float, whatever form it is held in.
  constexpr double to_double() const {
    if (is_unsigned()) return static_cast<double>(as_unsigned());
    if (is_negative_integer()) return static_cast<double>(as_negative_integer());
    return as_float();
  }

  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;

 private:
  std::variant<std::uint64_t, std::int64_t, double> value_{std::uint64_t{0}};
};

/// A plain JSON value (null, boolean, number, string, array, object) inside records and command
/// arguments. Untagged in JSON: its form is the JSON value itself. Object keys are held once, in
/// ascending byte order.
struct JsonValue {
  using Null = std::monostate;
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  std::variant<Null, bool, JsonNumber, std::string, Array, Object> value;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                              // NOLINT(google-explicit-constructor)
  JsonValue(bool b) : value(b) {}                           // NOLINT(google-explicit-constructor)
  JsonValue(JsonNumber n) : value(n) {}                     // NOLINT(google-explicit-constructor)
  JsonValue(std::uint64_t n) : value(JsonNumber(n)) {}      // NOLINT(google-explicit-constructor)
  JsonValue(std::int64_t n) : value(JsonNumber(n)) {}       // NOLINT(google-explicit-constructor)
  JsonValue(int n) : value(JsonNumber(std::int64_t{n})) {}  // NOLINT(google-explicit-constructor)
  JsonValue(double n) : value(JsonNumber(n)) {}             // NOLINT(google-explicit-constructor)
  JsonValue(std::string s) : value(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  JsonValue(const char* s) : value(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  JsonValue(Array a) : value(std::move(a)) {}               // NOLINT(google-explicit-constructor)
  JsonValue(Object o) : value(std::move(o)) {}              // NOLINT(google-explicit-constructor)

  bool is_null() const { return std::holds_alternative<Null>(value); }
  bool is_bool() const { return std::holds_alternative<bool>(value); }
  bool is_number() const { return std::holds_alternative<JsonNumber>(value); }
  bool is_string() const { return std::holds_alternative<std::string>(value); }
  bool is_array() const { return std::holds_alternative<Array>(value); }
  bool is_object() const { return std::holds_alternative<Object>(value); }

  const bool* if_bool() const { return std::get_if<bool>(&value); }
  const JsonNumber* if_number() const { return std::get_if<JsonNumber>(&value); }
  const std::string* if_string() const { return std::get_if<std::string>(&value); }
  const Array* if_array() const { return std::get_if<Array>(&value); }
  const Object* if_object() const { return std::get_if<Object>(&value); }
  Array* if_array() { return std::get_if<Array>(&value); }
  Object* if_object() { return std::get_if<Object>(&value); }

  /// The member `key` of an object, or nullptr when this is no object or has no such member.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

}  // namespace quillpost_contracts::model
