/*
 * Reads stored JSON text into values, writes values back as text and compares two values, turning
 * the JSON library's failures into store errors. The comparison walks arrays and objects itself so
 * that its own stricter rule for numbers holds at each depth.
 */
#include "json_text.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_store {

std::expected<nlohmann::json, StoreError> parse_json(std::string_view text) {
  auto read = quillpost_contracts::json::parse_limited(text);
  if (read) return std::move(*read);
  return std::unexpected(StoreError::json(read.error() == quillpost_contracts::json::ParseRefusal::TooDeep
                                              ? "stored JSON nests too deeply"
                                              : "stored text is not JSON"));
}

std::expected<std::int64_t, StoreError> parse_json_int64(std::string_view text) {
  auto value = QP_TRY(parse_json(text));
  // Asked first because the library's integer test is true for unsigned values as well.
  // 9223372036854775807 passes, and one more is refused instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(StoreError::json("integer out of range"));
    }
    return static_cast<std::int64_t>(v);
  }
  // Negative integers arrive here; 1.0 is a float and falls through to the error.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(StoreError::json("expected an integer"));
}

// The library throws when a string in the value is not valid UTF-8.
std::expected<std::string, StoreError> canonical_json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
}

namespace {

enum class NumberClass { Unsigned, Negative, Float, NotNumber };

// The library may hold 5 as signed or unsigned, depending on how the value was made; both count as
// Unsigned here.
NumberClass number_class(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return NumberClass::Unsigned;
  if (v.is_number_integer()) {
    return v.get<std::int64_t>() < 0 ? NumberClass::Negative : NumberClass::Unsigned;
  }
  if (v.is_number_float()) return NumberClass::Float;
  return NumberClass::NotNumber;
}

}  // namespace

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() || b.is_number()) {
    auto ca = number_class(a);
    auto cb = number_class(b);
    // The classes must agree, so 1 and 1.0 differ, as do a number and a string.
    if (ca != cb || ca == NumberClass::NotNumber) return false;
    switch (ca) {
      case NumberClass::Unsigned:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberClass::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      default:
        return a.get<double>() == b.get<double>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Members are matched by key; with equal sizes, finding each of a's keys in b is enough.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace quillpost_store
