#pragma once
// One description per shared record.
//
// Every shared type describes its shape once, next to its declaration, through a hidden friend
//
//     friend constexpr auto describe(std::type_identity<T>) { return reflect::record<T>(...); }
//
// found by argument-dependent lookup. The JSON writer and readers and the type registry's
// descriptions are all generated from that one description, so a field added to a record
// reaches every form of it at once.
//
// Three shapes exist:
//   - a record: named fields in declaration order (`reflect::record`), or one unnamed field
//     (`reflect::newtype`);
//   - a plain enumeration: an `enum class` whose variants carry no data (`reflect::enumeration`), or
//     one whose set of names is known only when the program runs (`reflect::open_enumeration`);
//   - a tagged variant: a struct holding a `std::variant` whose alternatives are small structs
//     (`reflect::tagged`), each alternative describing itself as a unit, newtype or struct variant.
// Types with a JSON form of their own (LocalId, Fingerprint, JsonValue, date-times) are handled
// by name in the codecs and the describer.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillpost_contracts::reflect {

inline constexpr std::string_view kIdentityModule = "quillpost_contracts::identity";
inline constexpr std::string_view kModelModule = "quillpost_contracts::model";
inline constexpr std::string_view kSupportModule = "quillpost_contracts::support";
inline constexpr std::string_view kProviderModule = "quillpost_contracts::provider";

/// Registration data of a described type: short name, module path and doc comment
/// (the doc comment is the source comment, each line starting with one blank, lines joined by "\n").
struct TypeInfo {
  std::string_view name;
  std::string_view module;
  std::string_view doc = {};
};

/// Field markers. A marker changes how a field is read or described, never what it holds.
enum FieldMarker : unsigned {
  kNoMarker = 0,
  /// On input the field may be missing; it then keeps the value of a default-constructed record.
  kDefaultWhenMissing = 1u << 0,
  /// The field holds a plain JSON value and is described as a reference to `JsonValue`.
  kJsonValueReplacement = 1u << 1,
  /// On output an optional field that holds no value is left out instead of written as null.
  kOmittedWhenAbsent = 1u << 2,
};

/// A named field of a record: its JSON name, the member it maps to and its markers.
template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
  unsigned markers = kNoMarker;
  /// The field's documentation for the interface's bindings, as the type's own doc is written.
  std::string_view doc = {};

  constexpr const Member& get(const Owner& owner) const { return owner.*member; }
  constexpr Member& get(Owner& owner) const { return owner.*member; }
  constexpr bool has(FieldMarker marker) const { return (markers & marker) != 0; }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member,
                                     unsigned markers = kNoMarker) {
  return {name, member, markers};
}

/// A field with documentation of its own.
template <class Owner, class Member>
constexpr Field<Owner, Member> documented_field(std::string_view name, Member Owner::*member,
                                                std::string_view doc, unsigned markers = kNoMarker) {
  return {name, member, markers, doc};
}

/// Whether the record refuses members it does not know (the unknown-field error) or skips them.
enum class Strictness { lenient, strict };

/// Whether a record is also read from an array of its field values in order, or from an object only.
enum class RecordForms { object_or_array, object_only };

template <class T, class... Fields>
struct RecordDescription {
  using type = T;
  TypeInfo info;
  std::tuple<Fields...> fields;
  Strictness strictness = Strictness::lenient;
  RecordForms forms = RecordForms::object_or_array;
  static constexpr std::size_t field_count = sizeof...(Fields);
};

/// A record of named fields, written and read in the order given.
template <class T, class... Fields>
constexpr RecordDescription<T, Fields...> record(TypeInfo info, Fields... fields) {
  return {info, std::tuple<Fields...>{fields...}, Strictness::lenient};
}

/// A record that refuses unknown members on input.
template <class T, class... Fields>
constexpr RecordDescription<T, Fields...> strict_record(TypeInfo info, Fields... fields) {
  return {info, std::tuple<Fields...>{fields...}, Strictness::strict};
}

/// A record that is read from an object only (an array of its values is a value of the wrong kind); it
/// skips members it does not know.
template <class T, class... Fields>
constexpr RecordDescription<T, Fields...> object_record(TypeInfo info, Fields... fields) {
  return {info, std::tuple<Fields...>{fields...}, Strictness::lenient, RecordForms::object_only};
}

/// A record with one unnamed field; its JSON form is that field's value alone.
template <class T, class Member>
struct NewtypeDescription {
  using type = T;
  using member_type = Member;
  TypeInfo info;
  Member T::*member;
};

template <class T, class Member>
constexpr NewtypeDescription<T, Member> newtype(TypeInfo info, Member T::*member) {
  return {info, member};
}

/// How the variant names of an enumeration appear in JSON: as declared, all in lower case
/// ("ModelsReady" as "modelsready"), or in lower snake case ("ModelsReady" as "models_ready").
enum class Rename { as_declared, lower_case, snake_case };

/// The JSON name of the declared variant name `name` under `rule`.
std::string renamed_variant(std::string_view name, Rename rule);

/// The name of a rename rule in the type registry ("lowercase", "snake_case"; empty for none), and back
/// (a name it does not know is no rule).
std::string_view rename_rule_name(Rename rule);
Rename rename_rule_from_name(std::string_view name);

/// A plain enumeration: `names` are the declared variant names in declaration order; the
/// enumerator with underlying value i is `names[i]`.
template <class E, std::size_t N>
struct EnumDescription {
  using type = E;
  TypeInfo info;
  std::array<std::string_view, N> names;
  Rename rename = Rename::as_declared;
  /// Described to the interface as a plain string rather than as a named set of names.
  bool described_as_text = false;
  static constexpr std::size_t variant_count = N;
};

template <class E, std::size_t N>
constexpr EnumDescription<E, N> enumeration(TypeInfo info, const std::string_view (&names)[N],
                                            Rename rename = Rename::as_declared) {
  static_assert(std::is_enum_v<E>);
  EnumDescription<E, N> d{info, {}, rename};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

/// An enumeration written and read by name like `enumeration`, whose value the interface knows as text.
template <class E, std::size_t N>
constexpr EnumDescription<E, N> text_enumeration(TypeInfo info, const std::string_view (&names)[N]) {
  EnumDescription<E, N> d = enumeration<E>(info, names);
  d.described_as_text = true;
  return d;
}

/// An enumeration whose values and names the program learns when it runs (a value is named when
/// something registered it). Written and read by name like a plain enumeration; `name_of` answers
/// the empty text for a value without a name, `from_name` none for a name no value has, and `names`
/// every name in value order.
template <class E>
struct OpenEnumDescription {
  using type = E;
  TypeInfo info;
  std::string_view (*name_of)(E);
  std::optional<E> (*from_name)(std::string_view);
  std::vector<std::string_view> (*names)();
};

template <class E>
constexpr OpenEnumDescription<E> open_enumeration(TypeInfo info, std::string_view (*name_of)(E),
                                                  std::optional<E> (*from_name)(std::string_view),
                                                  std::vector<std::string_view> (*names)()) {
  static_assert(std::is_enum_v<E>);
  return {info, name_of, from_name, names};
}

// --- alternatives of tagged variants ---------------------------------------------------------

/// An alternative without data ("All").
struct UnitAlternative {};

/// An alternative holding one value ({"Days":30}).
template <class Alt, class Member>
struct NewtypeAlternative {
  using member_type = Member;
  Member Alt::*member;
};

template <class Alt, class Member>
constexpr NewtypeAlternative<Alt, Member> newtype_alternative(Member Alt::*member) {
  return {member};
}

/// An alternative holding named fields ({"Password":{"username":…,"password":…}}).
template <class Alt, class... Fields>
struct StructAlternative {
  std::tuple<Fields...> fields;
  static constexpr std::size_t field_count = sizeof...(Fields);
};

template <class Alt, class... Fields>
constexpr StructAlternative<Alt, Fields...> struct_alternative(Fields... fields) {
  return {std::tuple<Fields...>{fields...}};
}

/// A tagged variant: `member` is the std::variant inside T; `names[i]` names alternative i.
template <class T, class Variant, std::size_t N>
struct TaggedDescription {
  using type = T;
  using variant_type = Variant;
  TypeInfo info;
  Variant T::*member;
  std::array<std::string_view, N> names;
  static constexpr std::size_t variant_count = N;
};

template <class T, class... Alts, std::size_t N>
constexpr TaggedDescription<T, std::variant<Alts...>, N> tagged(TypeInfo info,
                                                                std::variant<Alts...> T::*member,
                                                                const std::string_view (&names)[N]) {
  static_assert(sizeof...(Alts) == N, "one name per alternative");
  TaggedDescription<T, std::variant<Alts...>, N> d{info, member, {}};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

// --- field types -------------------------------------------------------------------------------

// The containers a field may be, as the codecs and the describer tell them apart.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
/// Whether the writers leave `f` out of `owner`'s output: it is marked so and holds no value.
template <class F>
constexpr bool omitted_from_output(const F& f, const typename F::owner_type& owner) {
  if constexpr (is_optional<typename F::member_type>::value) {
    return f.has(kOmittedWhenAbsent) && !f.get(owner).has_value();
  } else {
    return false;
  }
}
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

// --- detection ---------------------------------------------------------------------------------

template <class T>
concept Described = requires {
  describe(std::type_identity<T>{});
};

template <class T>
using description_t = decltype(describe(std::type_identity<T>{}));

template <class T>
inline constexpr auto description_of = describe(std::type_identity<T>{});

template <class D>
struct is_record_description : std::false_type {};
template <class T, class... F>
struct is_record_description<RecordDescription<T, F...>> : std::true_type {};

template <class D>
struct is_newtype_description : std::false_type {};
template <class T, class M>
struct is_newtype_description<NewtypeDescription<T, M>> : std::true_type {};

template <class D>
struct is_enum_description : std::false_type {};
template <class E, std::size_t N>
struct is_enum_description<EnumDescription<E, N>> : std::true_type {};

template <class D>
struct is_open_enum_description : std::false_type {};
template <class E>
struct is_open_enum_description<OpenEnumDescription<E>> : std::true_type {};

template <class D>
struct is_tagged_description : std::false_type {};
template <class T, class V, std::size_t N>
struct is_tagged_description<TaggedDescription<T, V, N>> : std::true_type {};

template <class T>
concept DescribedRecord = Described<T> && is_record_description<description_t<T>>::value;
template <class T>
concept DescribedNewtype = Described<T> && is_newtype_description<description_t<T>>::value;
template <class T>
concept DescribedEnum = Described<T> && is_enum_description<description_t<T>>::value;
template <class T>
concept DescribedTextEnum = DescribedEnum<T> && description_of<T>
.described_as_text;
template <class T>
concept DescribedOpenEnum = Described<T> && is_open_enum_description<description_t<T>>::value;
template <class T>
concept DescribedTagged = Described<T> && is_tagged_description<description_t<T>>::value;

/// Types whose JSON form is a text and that are described to the interface as a plain string: a type
/// opts in with `using text_form = void;`, gives its text by `text()` and is made from any text by
/// `from_text`.
template <class T>
concept TextForm = requires(const T& value, std::string_view text) {
  typename T::text_form;
  { value.text() } -> std::convertible_to<std::string_view>;
  { T::from_text(text) } -> std::same_as<T>;
};

/// Types that may be read but never written out (credentials). A type opts in with a hidden friend
///     friend consteval bool never_written(std::type_identity<T>) { return true; }
/// and every writer static_asserts `!reflect::NeverWritten<T>`, so writing one is a compile error.
template <class T>
concept NeverWritten = requires {
  requires never_written(std::type_identity<T>{});
};

/// The shape of one alternative of a tagged variant: alternatives that describe themselves use
/// that description; an empty struct without one is a unit alternative.
template <class Alt>
constexpr auto alternative_of() {
  if constexpr (requires { describe(std::type_identity<Alt>{}); }) {
    return describe(std::type_identity<Alt>{});
  } else {
    static_assert(std::is_empty_v<Alt>, "an alternative with data must describe itself");
    return UnitAlternative{};
  }
}

/// Calls f(field) for each field of a record or struct alternative, in order.
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& fields, F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, fields);
}

/// The JSON name of a plain enumeration's variant.
template <class E, std::size_t N>
constexpr std::string_view declared_name(const EnumDescription<E, N>& d, E value) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? d.names[index] : std::string_view{};
}

}  // namespace quillpost_contracts::reflect
