/*
 * Checks what describe_use returns and what it leaves in a TypeRegistry: the caller gets a
 * reference holding a path, and the full description is stored under that path. Tests start with
 * an empty registry, so a type found there was either described directly or reached through a
 * field. The first tests use contract types, and the last one uses the local types Colour, Window
 * and Holder to cover enumerations, tagged variants and field markers in a single registration.
 */
#include <gtest/gtest.h>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"

namespace quillpost_contracts::types {
namespace {

// std::get throws std::bad_variant_access when the description is of another kind, which fails the
// test at that point. The result points into d, so d has to outlive it.
const ReferenceDesc& as_reference(const TypeDesc& d) { return std::get<ReferenceDesc>(d.kind); }

TEST(DescribeType, RecordFieldsReferToSharedTypesByNameAndRegisterThemOnce) {
  TypeRegistry registry;
  auto ref = describe_use<identity::RemoteRef>(registry);
  EXPECT_EQ(as_reference(ref).path, "quillpost_contracts::identity::RemoteRef");
  EXPECT_FALSE(as_reference(ref).is_inline);

  const auto* entry = registry.find("quillpost_contracts::identity::RemoteRef");
  ASSERT_NE(entry, nullptr);
  const auto& record = std::get<RecordDesc>(entry->description->kind);
  ASSERT_EQ(record.fields.kind, FieldsKind::named);
  ASSERT_EQ(record.fields.fields.size(), 3u);
  EXPECT_EQ(record.fields.fields[0].name, "account_id");
  EXPECT_EQ(as_reference(*record.fields.fields[0].type).path, "quillpost_contracts::identity::LocalId");
  EXPECT_TRUE(as_reference(*record.fields.fields[1].type).is_inline);  // std::string
  // Being nullable is part of the type, an OptionalDesc around the string reference. The optional
  // flag of the field is a separate fact and stays false here.
  const auto& rev = std::get<OptionalDesc>(record.fields.fields[2].type->kind);
  EXPECT_EQ(as_reference(*rev.inner).path, "std::string");
  EXPECT_FALSE(record.fields.fields[2].optional);

  // A second use reuses the registration.
  auto size_before = registry.registrations().size();
  // LocalId was already registered as the type of account_id, so describing it directly adds no
  // entry either.
  describe_use<identity::RemoteRef>(registry);
  describe_use<identity::LocalId>(registry);
  EXPECT_EQ(registry.registrations().size(), size_before);

  const auto* local_id = registry.find("quillpost_contracts::identity::LocalId");
  ASSERT_NE(local_id, nullptr);
  EXPECT_EQ(local_id->doc, " SQLite row ID, represented as a decimal string across IPC.");
  EXPECT_EQ(std::get<Primitive>(local_id->description->kind), Primitive::string);
}

TEST(DescribeType, FingerprintIsOneUnnamedFixedLengthByteList) {
  TypeRegistry registry;
  describe_use<identity::Fingerprint>(registry);
  const auto* entry = registry.find("quillpost_contracts::identity::Fingerprint");
  ASSERT_NE(entry, nullptr);
  const auto& record = std::get<RecordDesc>(entry->description->kind);
  ASSERT_EQ(record.fields.kind, FieldsKind::unnamed);
  ASSERT_EQ(record.fields.fields.size(), 1u);
  const auto& list = std::get<ListDesc>(record.fields.fields[0].type->kind);
  EXPECT_EQ(list.length, 32u);
  EXPECT_EQ(std::get<Primitive>(list.item->kind), Primitive::u8);
}

TEST(DescribeType, JsonValueIsUntaggedAndRefersToItselfByName) {
  TypeRegistry registry;
  describe_use<model::JsonValue>(registry);
  const auto* entry = registry.find("quillpost_contracts::model::JsonValue");
  ASSERT_NE(entry, nullptr);
  // An entry can exist without a description. JsonValue contains itself, so the inner use has to
  // be a plain reference by name, or describing it would never end; this makes sure the outer
  // description was still filled in.
  ASSERT_TRUE(entry->description.has_value());
  const auto& e = std::get<EnumDesc>(entry->description->kind);
  ASSERT_EQ(e.variants.size(), 6u);
  EXPECT_EQ(e.markers, (std::vector<Marker>{{"untagged", "true"}}));
  // The way back to JsonValue leads from the payload of the fifth variant to std::vector, and from
  // its first generic argument to the path.
  const auto& array_ref = as_reference(*e.variants[4].fields.fields[0].type);
  EXPECT_EQ(array_ref.path, "std::vector");
  EXPECT_EQ(as_reference(*array_ref.generics[0].desc).path, "quillpost_contracts::model::JsonValue");
  EXPECT_EQ(e.variants[2].fields.fields[0].markers, (std::vector<Marker>{{"type", "true"}}));
  EXPECT_EQ(std::get<Primitive>(e.variants[2].fields.fields[0].type->kind), Primitive::f64);
}

TEST(DescribeType, DatesAreInlineStrings) {
  TypeRegistry registry;
  auto dt = describe_use<DateTime>(registry);
  auto date = describe_use<CalendarDate>(registry);
  EXPECT_TRUE(as_reference(dt).is_inline);
  EXPECT_TRUE(as_reference(date).is_inline);
  // An inline reference still has a registry entry, found through the path it carries.
  EXPECT_EQ(std::get<Primitive>(registry.find(as_reference(dt).path)->description->kind), Primitive::string);
  EXPECT_EQ(std::get<Primitive>(registry.find(as_reference(date).path)->description->kind),
            Primitive::string);
}

}  // namespace
}  // namespace quillpost_contracts::types

namespace quillpost_contracts::types {
namespace {

enum class Colour : std::uint8_t { Red, Green };
// Argument-dependent lookup finds this overload through the template argument of
// std::type_identity, so it has to stay in the namespace of Colour. The registered path comes from
// kModelModule instead, which is why the test looks up quillpost_contracts::model::Colour.
constexpr auto describe(std::type_identity<Colour>) {
  return reflect::enumeration<Colour>({"Colour", reflect::kModelModule}, {"Red", "Green"},
                                      reflect::Rename::lower_case);
}

struct Window {
  struct Days {
    std::uint16_t days = 0;
    friend constexpr auto describe(std::type_identity<Days>) {
      return reflect::newtype_alternative(&Days::days);
    }
  };
  struct All {};
  struct Custom {
    std::string label;
    friend constexpr auto describe(std::type_identity<Custom>) {
      return reflect::struct_alternative<Custom>(reflect::field("label", &Custom::label));
    }
  };
  // The names given to tagged pair with these alternatives by position, so both lists must keep
  // the same order. The three cover each payload shape: Days one unnamed field, All no field,
  // Custom a named field.
  std::variant<Days, All, Custom> value;
  friend constexpr auto describe(std::type_identity<Window>) {
    return reflect::tagged({"Window", reflect::kModelModule}, &Window::value, {"Days", "All", "Custom"});
  }
};

struct Holder {
  Colour colour = Colour::Red;
  std::vector<Window> windows;
  std::map<std::string, std::int64_t> counts;
  model::JsonValue options;
  friend constexpr auto describe(std::type_identity<Holder>) {
    return reflect::record<Holder>(
        {"Holder", reflect::kModelModule},
        reflect::field("colour", &Holder::colour, reflect::kDefaultWhenMissing),
        reflect::field("windows", &Holder::windows), reflect::field("counts", &Holder::counts),
        reflect::field("options", &Holder::options, reflect::kJsonValueReplacement));
  }
};

TEST(DescribeType, EnumerationsVariantsAndMarkers) {
  TypeRegistry registry;
  // This one call also registers Colour and Window; Window is reached through the element type of
  // the windows vector.
  describe_use<Holder>(registry);
  const auto& holder =
      std::get<RecordDesc>(registry.find("quillpost_contracts::model::Holder")->description->kind);
  EXPECT_EQ(holder.fields.fields[0].markers, (std::vector<Marker>{{"default", "true"}}));
  EXPECT_EQ(holder.fields.fields[3].markers, (std::vector<Marker>{{"type", "true"}}));

  const auto& colour =
      std::get<EnumDesc>(registry.find("quillpost_contracts::model::Colour")->description->kind);
  ASSERT_EQ(colour.variants.size(), 2u);
  // The variant keeps its declared name. The lower-case rule is recorded as a marker on the
  // enumeration and is not applied to the name.
  EXPECT_EQ(colour.variants[1].name, "Green");
  EXPECT_EQ(colour.markers.size(), 2u);
  EXPECT_EQ(colour.markers[0].value, "lowercase");

  const auto& window =
      std::get<EnumDesc>(registry.find("quillpost_contracts::model::Window")->description->kind);
  ASSERT_EQ(window.variants.size(), 3u);
  EXPECT_EQ(window.variants[0].fields.kind, FieldsKind::unnamed);
  EXPECT_EQ(std::get<Primitive>(window.variants[0].fields.fields[0].type->kind), Primitive::u16);
  EXPECT_EQ(window.variants[1].fields.kind, FieldsKind::unit);
  EXPECT_EQ(window.variants[2].fields.kind, FieldsKind::named);
  EXPECT_EQ(window.variants[2].fields.fields[0].name, "label");

  const auto& counts = std::get<ReferenceDesc>(holder.fields.fields[2].type->kind);
  EXPECT_EQ(counts.path, "std::map");
  ASSERT_EQ(counts.generics.size(), 2u);
  EXPECT_EQ(counts.generics[0].name, "K");
  EXPECT_EQ(std::get<Primitive>(counts.generics[1].desc->kind), Primitive::i64);
}

}  // namespace
}  // namespace quillpost_contracts::types
