/*
 * Converts values to compact JSON text and back, choosing the form of each value at compile time
 * from its type or its description. Writing goes from write_json through write_described and
 * write_fields and back to write_json for each member, appending to one string. Reading starts in
 * read_json, which makes a TextReader, and recurses through read_value and the detail readers.
 * These share the source, which keeps both the position and the error, so a reader that returns
 * false must be followed at once by its caller returning false. Readers peek at the kind before
 * they take a value, and finish each array or object they entered.
 */
#pragma once
// The JSON codecs of every described type, generated from its one description.
//
//   write_json(out, value)      compact text appended to `out`: record members in field order,
//                               every member written, absent optional values as null
//   to_json_text(value)         the same as a new string
//   read_json<T>(text)          the strict text reader: a whole JSON text holds one T
//   read_value(source, value)   reads one value from any source (the text reader here, the
//                               value tree reader of json/tree.hpp) into a value-initialised T
//
// Value forms: integers in decimal; floats in the fraction form of write_fraction; texts
// escaped by write_string; date-times as RFC 3339 texts in UTC; calendar dates "YYYY-MM-DD";
// local ids as texts of decimal digits; fingerprints as arrays of 32 numbers; lists and sets
// as arrays; maps as objects; enumerations by name, variants with data as one-member objects.
// Records read from an object by name or from an array of their field values in order.
//
// A source is a class with the interface of TextReader (peek, take_*, enter_/next_/finish_
// for arrays and objects, variant_begin/variant_end, skip_value, fail, fail_invalid_type and
// kSeesRepeatedKeys).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/error.hpp"
#include "quillpost_contracts/json/reader.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {
// A forward declaration is enough for check_after_read to name the type. The complete definition
// is needed where a MeetLink is actually read.
struct MeetLink;
std::expected<void, std::string_view> check_meet_url(std::string_view url);
}  // namespace quillpost_contracts::model

namespace quillpost_contracts::json {

namespace detail {

/// Checks that a record must pass whenever it is read from outside, whatever the input's form.
/// A meeting link ends up behind a Join button, so one that is not https is refused here.
template <class T>
bool check_after_read(std::string& failure, const T& value) {
  // The test is made at compile time, and value.url depends on T, so records without such a member
  // still compile and simply pass.
  if constexpr (std::is_same_v<T, model::MeetLink>) {
    if (auto checked = model::check_meet_url(value.url); !checked) {
      failure = std::string(checked.error());
      return false;
    }
  }
  (void)failure;
  (void)value;
  return true;
}

using reflect::is_byte_array;
using reflect::is_map;
using reflect::is_optional;
using reflect::is_set;
using reflect::is_vector;

// The standard trait counts bool as an integer. It is left out here because its JSON form is true
// or false, not a number.
template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

/// The width name of an integer type ("u8", "i32", ...), the expectation of its reader.
template <class I>
constexpr std::string_view width_name() {
  // Matches exact types, not sizes: an integer type that is none of these eight stops the build,
  // even if it is as wide as one of them.
  if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else
    static_assert(sizeof(I) == 0, "unsupported integer width");
}

/// "an array of length N".
std::string array_of_length(std::size_t n);

/// The JSON names of a plain enumeration (renamed by the description's rule).
template <class E>
const auto& enum_json_names() {
  // Position i holds the name of the enumerator with value i. write_described and read_enum
  // convert between the two by a plain cast, so enumerators must count from 0 without gaps, in the
  // order of the description's names.
  constexpr auto& d = reflect::description_of<E>;
  using D = std::remove_cvref_t<decltype(d)>;
  static const std::array<std::string, D::variant_count> storage = [] {
    std::array<std::string, D::variant_count> out{};
    for (std::size_t i = 0; i < D::variant_count; ++i) {
      out[i] = reflect::renamed_variant(d.names[i], d.rename);
    }
    return out;
  }();
  // These views point into storage, which must therefore be initialised first and live as long.
  // Both are function-local statics, built on the first call and unchanged afterwards.
  static const std::array<std::string_view, D::variant_count> views = [] {
    std::array<std::string_view, D::variant_count> out{};
    for (std::size_t i = 0; i < D::variant_count; ++i) out[i] = storage[i];
    return out;
  }();
  return views;
}

template <class Tuple>
constexpr auto field_names(const Tuple& fields) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    fields);
}

// An optional may be missing because it then stays empty, and a field marked kDefaultWhenMissing
// because it keeps its initial value. Any other field must be present in an object.
template <class F>
constexpr bool field_required(const F& f) {
  return !is_optional<typename F::member_type>::value && !f.has(reflect::kDefaultWhenMissing);
}

template <class Tuple>
constexpr auto fields_required(const Tuple& fields) {
  return std::apply([](const auto&... f) { return std::array<bool, sizeof...(f)>{field_required(f)...}; },
                    fields);
}

// Unlike field_required this looks at the marker alone, so an optional without it counts as not
// defaulted. read_elements relies on that difference.
template <class Tuple>
constexpr auto fields_defaulted(const Tuple& fields) {
  return std::apply(
      [](const auto&... f) { return std::array<bool, sizeof...(f)>{f.has(reflect::kDefaultWhenMissing)...}; },
      fields);
}

/// The fields of a record or of a struct alternative, as constants.
template <class Owner, class Desc>
struct FieldTable {
  // The arrays below share the field's position in the tuple as their index; index_of returns that
  // position and read_field_at takes it.
  static constexpr auto& fields = Desc::get().fields;
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto names = field_names(fields);
  static constexpr auto required = fields_required(fields);
  static constexpr auto defaulted = fields_defaulted(fields);

  // Compares byte for byte, so case matters, and returns -1 for a name that is not in the table.
  static constexpr int index_of(std::string_view key) {
    for (std::size_t i = 0; i < size; ++i) {
      if (names[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// Gives FieldTable the same get() for a record as AlternativeDescOf gives for a struct
// alternative.
template <class T>
struct RecordDescOf {
  static constexpr const auto& get() { return reflect::description_of<T>; }
};

// alternative_of returns its description by value. Keeping it in a static member gives
// FieldTable::fields an object that lasts and can be referred to.
template <class Alt>
struct AlternativeDescOf {
  static constexpr auto value = reflect::alternative_of<Alt>();
  static constexpr const auto& get() { return value; }
};

void write_json_value(std::string& out, const model::JsonValue& value);

}  // namespace detail

// =============================================================================================
// Writing compact text
// =============================================================================================

template <class T>
void write_json(std::string& out, const T& value);

namespace detail {

template <class Tuple, class Owner>
void write_fields(std::string& out, const Tuple& fields, const Owner& owner) {
  out.push_back('{');
  bool first = true;
  reflect::for_each_field(fields, [&](const auto& f) {
    // Tested before the comma is written, so leaving out the first field does not produce a
    // leading comma.
    if (reflect::omitted_from_output(f, owner)) return;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    // The name is copied without escaping, so field names in descriptions must not hold quotes,
    // backslashes or control characters.
    out.append(f.name);
    out.append("\":");
    write_json(out, f.get(owner));
  });
  out.push_back('}');
}

// JSON member names are texts, so an id is written in quotes: LocalId 7 becomes "7". read_map_key
// is the counterpart and accepts the same two key types.
template <class Key>
void write_key(std::string& out, const Key& key) {
  if constexpr (std::is_same_v<Key, std::string>) {
    write_string(out, key);
  } else if constexpr (std::is_same_v<Key, identity::LocalId>) {
    out.push_back('"');
    write_signed(out, key.value());
    out.push_back('"');
  } else {
    static_assert(sizeof(Key) == 0, "map keys are texts or local ids");
  }
}

template <class T>
void write_described(std::string& out, const T& value) {
  // Makes writing a type marked as never written a build error, also when it is only a member deep
  // inside another type.
  static_assert(!reflect::NeverWritten<T>, "this type is never written");
  constexpr auto& d = reflect::description_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  if constexpr (reflect::is_record_description<D>::value) {
    write_fields(out, d.fields, value);
  } else if constexpr (reflect::is_newtype_description<D>::value) {
    // A newtype leaves no trace in the text: a Fingerprint comes out as the bare array of its 32
    // numbers.
    write_json(out, value.*(d.member));
  } else if constexpr (reflect::is_enum_description<D>::value) {
    const auto& names = enum_json_names<T>();
    // The value is used as an index into the names. One beyond the last name, or a negative one,
    // which turns into a very large index, is written as an empty text.
    auto index = static_cast<std::size_t>(value);
    write_string(out, index < names.size() ? names[index] : std::string_view{});
  } else if constexpr (reflect::is_open_enum_description<D>::value) {
    write_string(out, d.name_of(value));
  } else {
    static_assert(reflect::is_tagged_description<D>::value);
    const auto& variant = value.*(d.member);
    // The names stand in the order of the variant's alternatives, so the active index picks the
    // name. No renaming rule is applied to them.
    std::string_view name = d.names[variant.index()];
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          constexpr auto shape = reflect::alternative_of<Alt>();
          using S = std::remove_cvref_t<decltype(shape)>;
          // Three forms come out: "Name" for a unit alternative, {"Name":value} for one that wraps
          // a single member, and {"Name":{...}} for one with fields.
          if constexpr (std::is_same_v<S, reflect::UnitAlternative>) {
            write_string(out, name);
          } else {
            out.push_back('{');
            write_string(out, name);
            out.push_back(':');
            if constexpr (requires { typename S::member_type; }) {
              write_json(out, alt.*(shape.member));
            } else {
              write_fields(out, shape.fields, alt);
            }
            out.push_back('}');
          }
        },
        variant);
  }
}

}  // namespace detail

/// Appends the compact JSON text of `value`.
template <class T>
void write_json(std::string& out, const T& value) {
  // The order of the branches decides the form: a type with a text form is written as a text
  // before Described is considered. read_value tests in the same order, and the two must stay in
  // step for a written value to read back.
  if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (detail::is_integer_v<T> && std::is_unsigned_v<T>) {
    write_unsigned(out, value);
  } else if constexpr (detail::is_integer_v<T>) {
    write_signed(out, value);
  } else if constexpr (std::is_same_v<T, double>) {
    write_fraction(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, value);
  } else if constexpr (reflect::TextForm<T>) {
    write_string(out, value.text());
  } else if constexpr (std::is_same_v<T, DateTime>) {
    out.push_back('"');
    write_date_time(out, value);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, CalendarDate>) {
    out.push_back('"');
    write_calendar_date(out, value);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, identity::LocalId>) {
    out.push_back('"');
    write_signed(out, value.value());
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, model::JsonValue>) {
    detail::write_json_value(out, value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (value) {
      write_json(out, *value);
    } else {
      out.append("null");
    }
  } else if constexpr (detail::is_vector<T>::value || detail::is_set<T>::value ||
                       detail::is_byte_array<T>::value) {
    // An empty container gives "[]". A byte array takes this path too, so its bytes appear as
    // decimal numbers.
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      write_json(out, item);
    }
    out.push_back(']');
  } else if constexpr (detail::is_map<T>::value) {
    out.push_back('{');
    bool first = true;
    // Members follow the map's own iteration order. In a std::map keyed by LocalId that is numeric
    // order, so "2" comes before "10".
    for (const auto& [key, item] : value) {
      if (!first) out.push_back(',');
      first = false;
      detail::write_key(out, key);
      out.push_back(':');
      write_json(out, item);
    }
    out.push_back('}');
  } else if constexpr (reflect::Described<T>) {
    detail::write_described(out, value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

/// The compact JSON text of `value`.
template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  write_json(out, value);
  return out;
}

/// Appends one member `"name":value` (the caller writes the separating comma).
template <class T>
void write_member(std::string& out, std::string_view name, const T& value) {
  // The name is escaped here, unlike in write_fields, so it may be any text known only at run
  // time.
  write_string(out, name);
  out.push_back(':');
  write_json(out, value);
}

// =============================================================================================
// Reading
// =============================================================================================

template <class Src, class T>
bool read_value(Src& src, T& out);

namespace detail {

template <class I, class Src>
bool read_integer(Src& src, I& out) {
  constexpr std::string_view width = width_name<I>();
  ValueKind kind = ValueKind::null;
  if (!src.peek(kind)) return false;
  if (kind != ValueKind::number) return src.fail_invalid_type(width);
  Number n;
  if (!src.take_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // Compared as 64-bit unsigned before the cast, for signed targets too: 300 for a u8 is above
      // 255 and fails, and 128 for an i8 is above 127 and fails.
      if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return src.fail(invalid_value(found_unsigned(n.unsigned_value), width));
      }
      out = static_cast<I>(n.unsigned_value);
      return true;
    case Number::Kind::negative_integer:
      // An unsigned target refuses whatever the source reports as negative. A signed one checks
      // the lower end: -129 for an i8 is below -128 and fails, -128 passes.
      if constexpr (std::is_unsigned_v<I>) {
        return src.fail(invalid_value(found_signed(n.negative_value), width));
      } else {
        if (n.negative_value < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return src.fail(invalid_value(found_signed(n.negative_value), width));
        }
        out = static_cast<I>(n.negative_value);
        return true;
      }
    // A number the source classes as a fraction is refused even if its value is whole; the error
    // after the switch shows the fraction found.
    case Number::Kind::fraction:
      break;
  }
  return src.fail(invalid_type(found_float(n.fraction), width));
}

// The expected wording comes from the caller, so a number where a date belongs is reported as a
// missing date and not as a missing string. The result is a view from the source; callers here
// copy or parse it before they use the source again.
template <class Src>
bool read_string_with(Src& src, std::string_view expected, std::string_view& text) {
  ValueKind kind = ValueKind::null;
  if (!src.peek(kind)) return false;
  if (kind != ValueKind::string) return src.fail_invalid_type(expected);
  return src.take_string(text);
}

template <class Src>
bool read_json_value(Src& src, model::JsonValue& out) {
  ValueKind kind = ValueKind::null;
  if (!src.peek(kind)) return false;
  switch (kind) {
    case ValueKind::null:
      out.value = model::JsonValue::Null{};
      return src.take_null();
    case ValueKind::boolean: {
      bool b = false;
      if (!src.take_bool(b)) return false;
      out.value = b;
      return true;
    }
    case ValueKind::number: {
      Number n;
      if (!src.take_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_integer:
          out.value = model::JsonNumber(n.unsigned_value);
          break;
        case Number::Kind::negative_integer:
          out.value = model::JsonNumber(n.negative_value);
          break;
        case Number::Kind::fraction:
          // Subtracting a number from itself gives 0 for finite values and NaN for infinities and
          // NaN, so this refuses what JSON cannot write back.
          if (!(n.fraction - n.fraction == 0)) return src.fail(std::string(kNoJsonValueVariant));
          out.value = model::JsonNumber(n.fraction);
          break;
      }
      return true;
    }
    case ValueKind::string: {
      std::string_view s;
      if (!src.take_string(s)) return false;
      out.value = std::string(s);
      return true;
    }
    case ValueKind::array: {
      model::JsonValue::Array items;
      if (!src.enter_array()) return false;
      for (;;) {
        bool more = false;
        if (!src.next_element(more)) return false;
        if (!more) break;
        // The element is created in place and then filled. The recursive call grows a list of its
        // own, not this one, so the reference to the last element stays valid.
        items.emplace_back();
        if (!read_json_value(src, items.back())) return false;
      }
      if (!src.finish_array()) return false;
      out.value = std::move(items);
      return true;
    }
    case ValueKind::object: {
      model::JsonValue::Object members;
      if (!src.enter_object()) return false;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!src.next_key(more, key)) return false;
        if (!more) break;
        // The key is copied before the value is read, so the name does not depend on the source
        // keeping its view alive while it moves on.
        std::string name(key);
        model::JsonValue item;
        if (!read_json_value(src, item)) return false;
        // The last of several equal names wins: {"a":1,"a":2} gives a = 2. Only described fields
        // are checked for repetition, in read_members.
        members.insert_or_assign(std::move(name), std::move(item));
      }
      if (!src.finish_object()) return false;
      out.value = std::move(members);
      return true;
    }
  }
  return false;
}

template <class Table, class Src, class Owner, std::size_t... I>
bool read_field_at(Src& src, Owner& owner, std::size_t index, std::index_sequence<I...>) {
  // Turns a run-time index into a compile-time tuple position. The fold stops at the matching
  // position whether or not the read succeeds, since the comma yields true there; ok carries the
  // outcome of the read itself.
  bool ok = false;
  ((index == I ? (ok = read_value(src, std::get<I>(Table::fields).get(owner)), true) : false) || ...);
  return ok;
}

/// Reads the members of an object (the reader is past the opening brace).
template <class Table, class Src, class Owner>
bool read_members(Src& src, Owner& owner, bool strict) {
  // Marks the fields met so far, by table position. It serves both the check for repeated names
  // and the search for missing ones after the object ends.
  std::array<bool, Table::size> seen{};
  for (;;) {
    bool more = false;
    std::string_view key;
    if (!src.next_key(more, key)) return false;
    if (!more) break;
    int index = Table::index_of(key);
    if (index < 0) {
      // A strict record fails on the first unknown name. Any other skips the whole value, which
      // must be consumed for the next key to be found.
      if (strict) return src.fail(unknown_field(key, Table::names));
      if (!src.skip_value()) return false;
      continue;
    }
    auto i = static_cast<std::size_t>(index);
    // For a source that cannot see repeated names the check is not compiled in.
    if constexpr (Src::kSeesRepeatedKeys) {
      if (seen[i]) return src.fail(duplicate_field(Table::names[i]));
    }
    seen[i] = true;
    if (!read_field_at<Table>(src, owner, i, std::make_index_sequence<Table::size>{})) return false;
  }
  // The object is finished before missing fields are looked for, so a fault in the closing syntax
  // is reported first. Of several missing fields, the first in table order is named.
  if (!src.finish_object()) return false;
  for (std::size_t i = 0; i < Table::size; ++i) {
    if (!seen[i] && Table::required[i]) return src.fail(missing_field(Table::names[i]));
  }
  return true;
}

/// Reads the field values in order from an array (the reader is past the opening bracket).
template <class Table, class Src, class Owner>
bool read_elements(Src& src, Owner& owner, std::string_view type_name) {
  // Remembers the end of the array, so that next_element is not asked again while the remaining
  // defaulted fields are passed over.
  bool exhausted = false;
  for (std::size_t i = 0; i < Table::size; ++i) {  // a missing field reads the closing bracket first
    if (!exhausted) {
      bool more = false;
      if (!src.next_element(more)) return false;
      exhausted = !more;
    }
    if (exhausted) {
      // Only the marker excuses a missing element; an optional without it needs an explicit null.
      // With three unmarked fields and two elements, the loop stops at i = 2 and reports length 2
      // where 3 were expected.
      if (Table::defaulted[i]) continue;
      if (!src.finish_array()) return false;
      return src.fail(invalid_length(i, struct_with_elements(type_name, Table::size)));
    }
    if (!read_field_at<Table>(src, owner, i, std::make_index_sequence<Table::size>{})) return false;
  }
  // The loop does not ask for elements beyond the last field, so an array that has more of them is
  // left to finish_array.
  return src.finish_array();
}

template <class T, class Src>
bool read_record(Src& src, T& out) {
  constexpr auto& d = reflect::description_of<T>;
  using Table = FieldTable<T, RecordDescOf<T>>;
  ValueKind kind = ValueKind::null;
  if (!src.peek(kind)) return false;
  bool read = false;
  if (kind == ValueKind::object) {
    // Unknown names are refused only when the description says strict.
    read = src.enter_object() && read_members<Table>(src, out, d.strictness == reflect::Strictness::strict);
  } else if (kind == ValueKind::array && d.forms == reflect::RecordForms::object_or_array) {
    // The array form is open only to descriptions that allow it. For the others an array falls
    // through to the type error that names the struct.
    read = src.enter_array() && read_elements<Table>(src, out, d.info.name);
  } else {
    std::string expected = "struct ";
    expected += d.info.name;
    return src.fail_invalid_type(expected);
  }
  if (!read) return false;
  // Runs once all fields are in, for the object and the array form alike. Nested records pass
  // through here as well, because read_value sends every described record to this function.
  std::string failure;
  if (!check_after_read(failure, out)) return src.fail(std::move(failure));
  return true;
}

// Reads the value beside a variant name that carries no data: {"Name":null} is accepted, and any
// other value is a type error.
template <class Src>
bool read_unit_content(Src& src) {
  ValueKind kind = ValueKind::null;
  if (!src.peek(kind)) return false;
  if (kind != ValueKind::null) return src.fail_invalid_type(kExpectUnit);
  return src.take_null();
}

template <class Names>
int find_name(const Names& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

template <class T, class Src>
bool read_enum(Src& src, T& out) {
  const auto& names = enum_json_names<T>();
  std::string_view name;
  bool has_content = false;
  // Both "Name" and {"Name":null} are understood. The flag tells them apart, and variant_end is
  // called only for the second, where an object is still open.
  if (!src.variant_begin(name, has_content)) return false;
  int index = find_name(names, name);
  if (index < 0) return src.fail(unknown_variant(name, names));
  if (has_content && (!read_unit_content(src) || !src.variant_end())) return false;
  // The reverse of the cast in write_described; the index is below the number of names here, so it
  // stands for a declared enumerator.
  out = static_cast<T>(index);
  return true;
}

template <class T, class Src>
bool read_open_enum(Src& src, T& out) {
  constexpr auto& d = reflect::description_of<T>;
  std::string_view name;
  bool has_content = false;
  if (!src.variant_begin(name, has_content)) return false;
  // Asks the description for the value instead of casting an index, as the names are known only at
  // run time. An unknown name is reported with the list that names() gives at that moment.
  const auto value = d.from_name(name);
  if (!value) return src.fail(unknown_variant(name, d.names()));
  if (has_content && (!read_unit_content(src) || !src.variant_end())) return false;
  out = *value;
  return true;
}

template <class Alt, class Src>
bool read_alternative(Src& src, Alt& alt, bool has_content) {
  constexpr auto shape = reflect::alternative_of<Alt>();
  using S = std::remove_cvref_t<decltype(shape)>;
  if constexpr (std::is_same_v<S, reflect::UnitAlternative>) {
    (void)alt;
    // A unit alternative is complete with its name alone; if content follows, it must be null.
    return !has_content || read_unit_content(src);
  } else if constexpr (requires { typename S::member_type; }) {
    // The opposite of the unit case: a bare name is refused, because the wrapped value would be
    // missing.
    if (!has_content) return src.fail(invalid_type(found_unit_variant(), kExpectNewtypeVariant));
    return read_value(src, alt.*(shape.member));
  } else {
    if (!has_content) return src.fail(invalid_type(found_unit_variant(), kExpectStructVariant));
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    if (kind != ValueKind::object) return src.fail_invalid_type(kExpectStructVariant);
    if (!src.enter_object()) return false;
    // Struct alternatives skip unknown names, since strict is false here, and have no array form,
    // unlike records.
    return read_members<FieldTable<Alt, AlternativeDescOf<Alt>>>(src, alt, false);
  }
}

template <class T, class Src>
bool read_tagged(Src& src, T& out) {
  constexpr auto& d = reflect::description_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  using V = typename D::variant_type;
  std::string_view name;
  bool has_content = false;
  if (!src.variant_begin(name, has_content)) return false;
  int index = find_name(d.names, name);
  if (index < 0) return src.fail(unknown_variant(name, d.names));
  bool ok = false;
  // Picks the alternative for the run-time index. The fold ends at the match even when reading
  // fails, and ok keeps the result for the test below.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<std::size_t>(index) == I ? (
                                                 ok =
                                                     [&] {
                                                       // The alternative is read into a fresh value and
                                                       // moved into the variant only on success, so a
                                                       // failed read leaves the variant as it was.
                                                       std::variant_alternative_t<I, V> alt{};
                                                       if (!read_alternative(src, alt, has_content))
                                                         return false;
                                                       (out.*(d.member)).template emplace<I>(std::move(alt));
                                                       return true;
                                                     }(),
                                                 true)
                                           : false) ||
     ...);
  }
  (std::make_index_sequence<D::variant_count>{});
  if (!ok) return false;
  // With content an object is still open around it and must be closed; a bare name has nothing to
  // close.
  return !has_content || src.variant_end();
}

template <class K, class Src>
bool read_map_key(Src& src, std::string_view text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key.assign(text);
    return true;
  } else if constexpr (std::is_same_v<K, identity::LocalId>) {
    // Leading zeros are accepted, so "7" and "07" are the same key, and the later member replaces
    // the earlier one in the map.
    auto id = identity::parse_local_id(text);
    if (!id) return src.fail(std::string(id.error()));
    key = *id;
    return true;
  } else {
    static_assert(sizeof(K) == 0, "map keys are texts or local ids");
  }
}

}  // namespace detail

/// Reads one value of type T from `src` into `out`, which must be value-initialised. On failure
/// the source holds the error and `out` must be dropped.
template <class Src, class T>
bool read_value(Src& src, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    if (kind != ValueKind::boolean) return src.fail_invalid_type(kExpectBoolean);
    return src.take_bool(out);
  } else if constexpr (detail::is_integer_v<T>) {
    return detail::read_integer(src, out);
  } else if constexpr (std::is_same_v<T, double>) {
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    if (kind != ValueKind::number) return src.fail_invalid_type("f64");
    Number n;
    if (!src.take_number(n)) return false;
    // Whole numbers are accepted for a double. Beyond 2^53 they may lose their last digits:
    // 9007199254740993 becomes 9007199254740992 in the usual rounding mode.
    out = n.kind == Number::Kind::unsigned_integer   ? static_cast<double>(n.unsigned_value)
          : n.kind == Number::Kind::negative_integer ? static_cast<double>(n.negative_value)
                                                     : n.fraction;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (!detail::read_string_with(src, kExpectString, text)) return false;
    out.assign(text);
    return true;
  } else if constexpr (reflect::TextForm<T>) {
    std::string_view text;
    if (!detail::read_string_with(src, kExpectString, text)) return false;
    // There is no failure path here: once the value is a string, from_text has to accept whatever
    // text it holds.
    out = T::from_text(text);
    return true;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    std::string_view text;
    if (!detail::read_string_with(src, kExpectDateTime, text)) return false;
    auto parsed = parse_date_time(text);
    if (!parsed) return src.fail(std::string(parsed.error()));
    out = *parsed;
    return true;
  } else if constexpr (std::is_same_v<T, CalendarDate>) {
    std::string_view text;
    if (!detail::read_string_with(src, kExpectDate, text)) return false;
    auto parsed = parse_calendar_date(text);
    if (!parsed) return src.fail(std::string(parsed.error()));
    out = *parsed;
    return true;
  } else if constexpr (std::is_same_v<T, identity::LocalId>) {
    std::string_view text;
    // Only a string will do: "7" is read as an id, while the bare number 7 is a type error.
    if (!detail::read_string_with(src, kExpectString, text)) return false;
    auto parsed = identity::parse_local_id(text);
    if (!parsed) return src.fail(std::string(parsed.error()));
    out = *parsed;
    return true;
  } else if constexpr (std::is_same_v<T, model::JsonValue>) {
    return detail::read_json_value(src, out);
  } else if constexpr (detail::is_optional<T>::value) {
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    // null empties the optional before its inner type is asked. An optional JsonValue therefore
    // reads null as absent and does not end up holding a Null value.
    if (kind == ValueKind::null) {
      out.reset();
      return src.take_null();
    }
    // emplace() makes a value-initialised inner value, as read_value requires, and fills it in
    // place.
    return read_value(src, out.emplace());
  } else if constexpr (detail::is_vector<T>::value || detail::is_set<T>::value) {
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    if (kind != ValueKind::array) return src.fail_invalid_type(kExpectSequence);
    if (!src.enter_array()) return false;
    for (;;) {
      bool more = false;
      if (!src.next_element(more)) return false;
      if (!more) break;
      if constexpr (detail::is_vector<T>::value) {
        // The new element is filled inside the list, so a failure leaves a half-read one at the
        // end; this is one reason the result must be dropped.
        if (!read_value(src, out.emplace_back())) return false;
      } else {
        // Elements already in a set cannot be changed, so each is read outside and moved in.
        // Repeated elements merge without an error: [1,1] gives a set of one.
        typename T::value_type item{};
        if (!read_value(src, item)) return false;
        out.insert(std::move(item));
      }
    }
    return src.finish_array();
  } else if constexpr (detail::is_map<T>::value) {
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    if (kind != ValueKind::object) return src.fail_invalid_type(kExpectMap);
    if (!src.enter_object()) return false;
    for (;;) {
      bool more = false;
      std::string_view key_text;
      if (!src.next_key(more, key_text)) return false;
      if (!more) break;
      typename T::key_type key{};
      if (!detail::read_map_key(src, key_text, key)) return false;
      typename T::mapped_type item{};
      if (!read_value(src, item)) return false;
      // Among equal keys the last one wins, as in read_json_value.
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return src.finish_object();
  } else if constexpr (detail::is_byte_array<T>::value) {
    constexpr std::size_t kLength = std::tuple_size_v<T>;
    ValueKind kind = ValueKind::null;
    if (!src.peek(kind)) return false;
    if (kind != ValueKind::array) return src.fail_invalid_type(detail::array_of_length(kLength));
    if (!src.enter_array()) return false;
    for (std::size_t i = 0; i < kLength; ++i) {
      bool more = false;
      if (!src.next_element(more)) return false;
      // A short array is closed first and then reported with the count found: 31 numbers for a
      // fingerprint give length 31 against an expected 32.
      if (!more) {
        if (!src.finish_array()) return false;
        return src.fail(invalid_length(i, detail::array_of_length(kLength)));
      }
      if (!read_value(src, out[i])) return false;
    }
    // A longer array is read to its end, in text as in a tree, so that the failure names its length.
    std::size_t length = kLength;
    for (bool more = true;;) {
      if (!src.next_element(more)) return false;
      if (!more) break;
      if (!src.skip_value()) return false;
      ++length;
    }
    if (!src.finish_array()) return false;
    // With 33 numbers for a length of 32, the loop above skips one and raises the count to 33,
    // which is reported here. An exact array leaves the count at 32 and passes.
    if (length > kLength) return src.fail(invalid_length(length, kExpectFewerElements));
    return true;
  } else if constexpr (reflect::DescribedRecord<T>) {
    return detail::read_record(src, out);
  } else if constexpr (reflect::DescribedNewtype<T>) {
    // The bare member is read, with no wrapper around it, mirroring write_described.
    return read_value(src, out.*(reflect::description_of<T>.member));
  } else if constexpr (reflect::DescribedEnum<T>) {
    return detail::read_enum(src, out);
  } else if constexpr (reflect::DescribedOpenEnum<T>) {
    return detail::read_open_enum(src, out);
  } else if constexpr (reflect::DescribedTagged<T>) {
    return detail::read_tagged(src, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

/// Reads a whole JSON text holding one T (blanks around it allowed, nothing else). Errors carry
/// their position.
template <class T>
std::expected<T, JsonError> read_json(std::string_view text) {
  TextReader reader(text);
  T value{};
  // finish() runs only after the value was read, so it cannot hide an earlier error, and it
  // refuses anything but blanks after the value. On failure the partly filled value is dropped and
  // only the error leaves the function.
  if (!read_value(reader, value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

}  // namespace quillpost_contracts::json
