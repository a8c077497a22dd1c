/*
 * Builds the type descriptions held in a TypeRegistry, and the names, markers and doc text that go
 * with them. Each *_reference function passes the registry a path, the generic arguments for this
 * use and a register_* callback that fills in the Registration. The callbacks describe a type in
 * general, with parameters such as T, while the reference carries the concrete arguments. The
 * reflect functions at the end turn declared variant names into their renamed form and convert
 * rename rules to and from text.
 */
#include "quillpost_contracts/describe_type.hpp"

namespace quillpost_contracts::types::detail {

namespace {

constexpr std::string_view kLocalIdDoc = "SQLite row ID, represented as a decimal string across IPC.";
constexpr std::string_view kJsonValueDoc =
    "Named, recursive description of a plain JSON value; the inline generic JSON description recurses.\n"
    "Payloads already kept in the store remain generic JSON values with unchanged serialisation.";

void register_string(TypeRegistry&, Registration& e) {
  e.name = "string";
  e.module = "std";
  e.description = primitive(Primitive::string);
}

// The element is described as the parameter T, so one registration serves every vector;
// vector_reference supplies the actual item type.
void register_vector(TypeRegistry&, Registration& e) {
  e.name = "vector";
  e.module = "std";
  e.generic_params = {"T"};
  e.description = TypeDesc{ListDesc{DescBox(TypeDesc{GenericParam{"T"}}), std::nullopt, false}};
}

// Has the same shape as the vector description except for the last ListDesc flag, which is true
// here and is what tells the two apart.
void register_set(TypeRegistry&, Registration& e) {
  e.name = "set";
  e.module = "std";
  e.generic_params = {"T"};
  e.description = TypeDesc{ListDesc{DescBox(TypeDesc{GenericParam{"T"}}), std::nullopt, true}};
}

void register_map(TypeRegistry&, Registration& e) {
  e.name = "map";
  e.module = "std";
  e.generic_params = {"K", "V"};
  e.description =
      TypeDesc{MapDesc{DescBox(TypeDesc{GenericParam{"K"}}), DescBox(TypeDesc{GenericParam{"V"}})}};
}

void register_date_time(TypeRegistry&, Registration& e) {
  e.name = "DateTime";
  e.module = "quillpost_contracts";
  e.generic_params = {"T"};
  e.description = primitive(Primitive::string);
}

void register_calendar_date(TypeRegistry&, Registration& e) {
  e.name = "CalendarDate";
  e.module = "quillpost_contracts";
  e.description = primitive(Primitive::string);
}

void register_local_id(TypeRegistry&, Registration& e) {
  e.name = "LocalId";
  e.module = std::string(reflect::kIdentityModule);
  e.doc = doc_lines(kLocalIdDoc);
  e.description = primitive(Primitive::string);
}

// Wraps one type as the single nameless field of a variant. The markers passed in replace the
// empty list that make_field produces for a marker value of 0.
FieldList one_unnamed(TypeDesc type, std::vector<Marker> markers = {}) {
  FieldList list{FieldsKind::unnamed, {}};
  FieldDesc f = make_field("", std::move(type), 0);
  f.markers = std::move(markers);
  list.fields.push_back(std::move(f));
  return list;
}

// Array and Object refer back to JsonValue through json_value_reference, which names this same
// function as the callback. The recursion ends only if the registry does not run the callback
// again for a path it is already registering.
void register_json_value(TypeRegistry& registry, Registration& e) {
  e.name = "JsonValue";
  e.module = std::string(reflect::kModelModule);
  e.doc = doc_lines(kJsonValueDoc);
  EnumDesc d;
  d.variants.push_back({"Null", {}, {}, {}, {}, false});
  d.variants.push_back({"Bool", one_unnamed(primitive(Primitive::boolean)), {}, {}, {}, false});
  // Number is the one variant whose field carries a marker, the same one field_markers emits for
  // kJsonValueReplacement.
  d.variants.push_back(
      {"Number",
       one_unnamed(primitive(Primitive::f64), {{std::string(kMarkerTypeReplacement), "true"}}),
       {},
       {},
       {},
       false});
  d.variants.push_back({"String", one_unnamed(string_reference(registry)), {}, {}, {}, false});
  d.variants.push_back(
      {"Array", one_unnamed(vector_reference(registry, json_value_reference(registry))), {}, {}, {}, false});
  d.variants.push_back(
      {"Object",
       one_unnamed(map_reference(registry, string_reference(registry), json_value_reference(registry))),
       {},
       {},
       {},
       false});
  d.markers.push_back({std::string(kMarkerUntagged), "true"});
  e.description = TypeDesc{std::move(d)};
}

}  // namespace

// Puts one space before each line, so "a\n\nb" becomes " a\n \n b". Empty input stays empty and
// does not become a single space.
std::string doc_lines(std::string_view doc) {
  if (doc.empty()) return {};
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto end = doc.find('\n', start);
    // The first pass finds out empty and adds no separator; after that it holds at least the
    // leading space, even when the first line was blank.
    if (!out.empty()) out += '\n';
    out += ' ';
    out += doc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string path_of(const reflect::TypeInfo& info) {
  std::string path(info.module);
  path += "::";
  path += info.name;
  return path;
}

// The bits are tested independently, so a field can carry both markers, with the default marker
// first.
std::vector<Marker> field_markers(unsigned markers) {
  std::vector<Marker> out;
  if (markers & reflect::kDefaultWhenMissing) out.push_back({std::string(kMarkerDefault), "true"});
  if (markers & reflect::kJsonValueReplacement) out.push_back({std::string(kMarkerTypeReplacement), "true"});
  return out;
}

TypeDesc primitive(Primitive p) { return TypeDesc{p}; }
TypeDesc optional(TypeDesc inner) { return TypeDesc{OptionalDesc{DescBox(std::move(inner))}}; }

TypeDesc json_value_reference(TypeRegistry& registry) {
  return registry.reference("quillpost_contracts::model::JsonValue", {}, false, &register_json_value);
}
TypeDesc local_id_reference(TypeRegistry& registry) {
  return registry.reference("quillpost_contracts::identity::LocalId", {}, false, &register_local_id);
}
// T is passed as a parameter standing for itself, so the reference stays generic instead of naming
// a concrete type.
TypeDesc date_time_reference(TypeRegistry& registry) {
  return registry.reference("quillpost_contracts::DateTime",
                            {GenericArg{"T", DescBox(TypeDesc{GenericParam{"T"}})}}, true,
                            &register_date_time);
}
TypeDesc calendar_date_reference(TypeRegistry& registry) {
  return registry.reference("quillpost_contracts::CalendarDate", {}, true, &register_calendar_date);
}
TypeDesc string_reference(TypeRegistry& registry) {
  return registry.reference("std::string", {}, true, &register_string);
}
TypeDesc vector_reference(TypeRegistry& registry, TypeDesc item) {
  return registry.reference("std::vector", {GenericArg{"T", DescBox(std::move(item))}}, true,
                            &register_vector);
}
TypeDesc set_reference(TypeRegistry& registry, TypeDesc item) {
  return registry.reference("std::set", {GenericArg{"T", DescBox(std::move(item))}}, true, &register_set);
}
TypeDesc map_reference(TypeRegistry& registry, TypeDesc key, TypeDesc value) {
  return registry.reference(
      "std::map", {GenericArg{"K", DescBox(std::move(key))}, GenericArg{"V", DescBox(std::move(value))}},
      true, &register_map);
}

FieldDesc make_field(std::string_view name, TypeDesc type, unsigned markers) {
  return FieldDesc{std::string(name), DescBox(std::move(type)), {},
                   std::nullopt,      field_markers(markers),   false};
}

}  // namespace quillpost_contracts::types::detail

namespace quillpost_contracts::reflect {

// Lowers ASCII capitals unless the rule is as_declared. For "SourceDeleted", lower_case gives
// "sourcedeleted", snake_case gives "source_deleted" and as_declared leaves it unchanged.
std::string renamed_variant(std::string_view name, Rename rule) {
  std::string out;
  // Leaves room for four underscores; a name needing more only makes the string grow.
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z' && rule != Rename::as_declared) {
      // The index test keeps a leading capital from producing a leading underscore.
      if (rule == Rename::snake_case && i > 0) out.push_back('_');
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
  }
  return out;
}

// as_declared has no name and yields an empty view.
std::string_view rename_rule_name(Rename rule) {
  switch (rule) {
    case Rename::lower_case:
      return "lowercase";
    case Rename::snake_case:
      return "snake_case";
    case Rename::as_declared:
      break;
  }
  return {};
}

// Compares against rename_rule_name so the spellings live in one place. Any other text, the empty
// name included, reads as as_declared.
Rename rename_rule_from_name(std::string_view name) {
  if (name == rename_rule_name(Rename::lower_case)) return Rename::lower_case;
  if (name == rename_rule_name(Rename::snake_case)) return Rename::snake_case;
  return Rename::as_declared;
}

}  // namespace quillpost_contracts::reflect
