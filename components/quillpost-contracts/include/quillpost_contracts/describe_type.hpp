/*
 * Builds the run-time shape of a type by walking its compile-time description, with branches
 * chosen by the type itself. describe_use answers for one use of a type; for a described type it
 * hands the registry a path and the address of register_type, without looking at the fields.
 * register_type then fills a registration through describe_definition, which goes over fields,
 * variants and alternatives and comes back to describe_use for the types of their members. The
 * TypeRegistry passed by reference through these calls is the state they share.
 */
#pragma once
// Builds type-registry descriptions from the records' own descriptions.
//
// `describe_use<T>` is the description of a field of type T (a primitive, an optional around
// an inner description, an inline reference to a standard container, or a named reference to a
// shared type); `register_type<T>` fills a shared type's registration with its full shape.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_contracts/type_registry.hpp"

namespace quillpost_contracts::types {

namespace detail {

using reflect::is_byte_array;
using reflect::is_map;
using reflect::is_optional;
using reflect::is_set;
using reflect::is_vector;

/// The doc comment as the registry receives it: each source line prefixed by one blank.
std::string doc_lines(std::string_view doc);
std::string path_of(const reflect::TypeInfo& info);
std::vector<Marker> field_markers(unsigned markers);
TypeDesc primitive(Primitive p);
TypeDesc optional(TypeDesc inner);
TypeDesc json_value_reference(TypeRegistry& registry);
TypeDesc local_id_reference(TypeRegistry& registry);
TypeDesc date_time_reference(TypeRegistry& registry);
TypeDesc calendar_date_reference(TypeRegistry& registry);
TypeDesc string_reference(TypeRegistry& registry);
TypeDesc vector_reference(TypeRegistry& registry, TypeDesc item);
TypeDesc set_reference(TypeRegistry& registry, TypeDesc item);
TypeDesc map_reference(TypeRegistry& registry, TypeDesc key, TypeDesc value);
// An empty name with no markers is how this header asks for a positional field: the member of a
// newtype, or the one value an alternative wraps.
FieldDesc make_field(std::string_view name, TypeDesc type, unsigned markers);

}  // namespace detail

// Declared ahead because describe_use takes its address, while its own definition reaches
// describe_use again through describe_definition.
template <class T>
void register_type(TypeRegistry& registry, Registration& entry);

/// The description of a field (or payload) of type T.
template <class T>
TypeDesc describe_use(TypeRegistry& registry) {
  using detail::primitive;
  // The first matching branch wins, so a type with a text form is described as a string even if it
  // also satisfies Described further down. Signed 8-bit and 16-bit integers have no branch of
  // their own here.
  if constexpr (std::is_same_v<T, bool>) {
    return primitive(Primitive::boolean);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return primitive(Primitive::u8);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return primitive(Primitive::u16);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return primitive(Primitive::i32);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return primitive(Primitive::u32);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return primitive(Primitive::i64);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return primitive(Primitive::u64);
  } else if constexpr (std::is_same_v<T, double>) {
    return primitive(Primitive::f64);
  } else if constexpr (std::is_same_v<T, std::string> || reflect::TextForm<T> ||
                       reflect::DescribedTextEnum<T>) {
    return detail::string_reference(registry);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return detail::date_time_reference(registry);
  } else if constexpr (std::is_same_v<T, CalendarDate>) {
    return detail::calendar_date_reference(registry);
  } else if constexpr (std::is_same_v<T, identity::LocalId>) {
    return detail::local_id_reference(registry);
  } else if constexpr (std::is_same_v<T, model::JsonValue>) {
    return detail::json_value_reference(registry);
  } else if constexpr (detail::is_optional<T>::value) {
    // Containers recurse into their element type: an optional around a vector of strings becomes
    // optional(vector_reference(string_reference)).
    return detail::optional(describe_use<typename T::value_type>(registry));
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::vector_reference(registry, describe_use<typename T::value_type>(registry));
  } else if constexpr (detail::is_set<T>::value) {
    return detail::set_reference(registry, describe_use<typename T::value_type>(registry));
  } else if constexpr (detail::is_map<T>::value) {
    return detail::map_reference(registry, describe_use<typename T::key_type>(registry),
                                 describe_use<typename T::mapped_type>(registry));
  } else if constexpr (detail::is_byte_array<T>::value) {
    // The length is part of the type and goes into the description: the 32-byte array inside
    // Fingerprint becomes a list of u8 with length 32.
    return TypeDesc{ListDesc{DescBox(primitive(Primitive::u8)), std::tuple_size_v<T>, false}};
  } else if constexpr (reflect::Described<T>) {
    constexpr auto d = reflect::description_of<T>;
    // No field of T is walked here. Since the registry gets a path and a function pointer, a type
    // that holds itself through a list does not make this call recurse without end.
    return registry.reference(detail::path_of(d.info), {}, false, &register_type<T>);
  } else {
    // The condition depends on T, so it fails when this branch is instantiated and not when the
    // template is merely parsed.
    static_assert(sizeof(T) == 0, "no description for this field type");
  }
}

/// The description of a field, with its markers applied.
template <class F>
FieldDesc describe_field(TypeRegistry& registry, const F& field) {
  using Member = typename F::member_type;
  // The marker overrides the member's own type. Both arms of the conditional are still compiled,
  // so Member needs a description of its own even where the marker is set.
  TypeDesc type = field.has(reflect::kJsonValueReplacement) ? detail::json_value_reference(registry)
                                                            : describe_use<Member>(registry);
  FieldDesc desc = detail::make_field(field.name, std::move(type), field.markers);
  desc.doc = detail::doc_lines(field.doc);
  return desc;
}

// Keeps the fields in tuple order. A description without fields gets the kind unit, not named with
// an empty list.
template <class Tuple>
FieldList describe_fields(TypeRegistry& registry, const Tuple& fields) {
  FieldList list;
  list.kind = std::tuple_size_v<Tuple> == 0 ? FieldsKind::unit : FieldsKind::named;
  reflect::for_each_field(fields, [&](const auto& f) { list.fields.push_back(describe_field(registry, f)); });
  return list;
}

template <class Alt>
FieldList describe_alternative(TypeRegistry& registry) {
  // The alternative's form is told by its description: the unit type, a nested member_type for one
  // wrapped value, otherwise a list of fields. A description with fields must therefore not
  // declare a member_type, or it would be taken for a wrapper.
  constexpr auto alt = reflect::alternative_of<Alt>();
  using A = std::remove_cvref_t<decltype(alt)>;
  if constexpr (std::is_same_v<A, reflect::UnitAlternative>) {
    return FieldList{};
  } else if constexpr (requires { typename A::member_type; }) {
    FieldList list{FieldsKind::unnamed, {}};
    list.fields.push_back(detail::make_field("", describe_use<typename A::member_type>(registry), 0));
    return list;
  } else {
    return describe_fields(registry, alt.fields);
  }
}

/// The full shape of a described type.
template <class T>
TypeDesc describe_definition(TypeRegistry& registry) {
  constexpr auto d = reflect::description_of<T>;
  using D = std::remove_cvref_t<decltype(d)>;
  if constexpr (reflect::is_record_description<D>::value) {
    return TypeDesc{RecordDesc{describe_fields(registry, d.fields), {}}};
  } else if constexpr (reflect::is_newtype_description<D>::value) {
    // A newtype is described as a record with one unnamed field, although its JSON form is the
    // bare member.
    FieldList list{FieldsKind::unnamed, {}};
    list.fields.push_back(detail::make_field("", describe_use<typename D::member_type>(registry), 0));
    return TypeDesc{RecordDesc{std::move(list), {}}};
  } else if constexpr (reflect::is_enum_description<D>::value) {
    EnumDesc e;
    for (auto name : d.names) e.variants.push_back(VariantDesc{std::string(name), {}, {}, {}, {}, false});
    // The variant names stay as declared and the renaming rule travels beside them, once for
    // writing and once for reading. The JSON codec instead applies the rule to the names
    // themselves.
    if (d.rename != reflect::Rename::as_declared) {
      const std::string rule(reflect::rename_rule_name(d.rename));
      e.markers.push_back({std::string(kMarkerRenameWrite), rule});
      e.markers.push_back({std::string(kMarkerRenameRead), rule});
    }
    return TypeDesc{std::move(e)};
  } else if constexpr (reflect::is_open_enum_description<D>::value) {
    // The names registered in this program, described as a plain enumeration.
    EnumDesc e;
    // names() is asked while the description is being built and each name is copied, so a name
    // registered afterwards does not appear in this result.
    for (auto name : d.names()) e.variants.push_back(VariantDesc{std::string(name), {}, {}, {}, {}, false});
    return TypeDesc{std::move(e)};
  } else {
    // A new kind of description that gets no branch above stops the build here.
    static_assert(reflect::is_tagged_description<D>::value);
    EnumDesc e;
    using V = typename D::variant_type;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (e.variants.push_back(VariantDesc{std::string(d.names[I]),
                                        describe_alternative<std::variant_alternative_t<I, V>>(registry),
                                        {},
                                        {},
                                        {},
                                        false}),
       ...);
    }
    (std::make_index_sequence<D::variant_count>{});
    return TypeDesc{std::move(e)};
  }
}

// The entry must stay valid during the whole call: describe_definition may ask the registry for
// references to other types before its result is stored in the entry.
template <class T>
void register_type(TypeRegistry& registry, Registration& entry) {
  constexpr auto d = reflect::description_of<T>;
  entry.name = std::string(d.info.name);
  entry.module = std::string(d.info.module);
  entry.doc = detail::doc_lines(d.info.doc);
  entry.description = describe_definition<T>(registry);
}

}  // namespace quillpost_contracts::types
