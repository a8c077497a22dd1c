#pragma once
// Descriptions of the types that cross the interface, and the registry that collects them.
//
// Every shared type hands the registry a registration (name, module path, doc comment) and a
// description of its JSON shape; the command bridge exports the collected descriptions as the
// interface's type declarations.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillpost_contracts::types {

struct TypeDesc;

/// A copyable owning pointer, so that descriptions can nest.
class DescBox {
 public:
  DescBox();
  explicit DescBox(TypeDesc desc);
  DescBox(const DescBox& other);
  DescBox(DescBox&&) noexcept = default;
  DescBox& operator=(const DescBox& other);
  DescBox& operator=(DescBox&&) noexcept = default;
  ~DescBox();
  const TypeDesc& operator*() const { return *ptr_; }
  const TypeDesc* operator->() const { return ptr_.get(); }
  friend bool operator==(const DescBox& a, const DescBox& b);

 private:
  std::unique_ptr<TypeDesc> ptr_;
};

enum class Primitive { u8, u16, i32, u32, i64, u64, f64, boolean, string };

/// A marker attached to a field, a record or an enumeration: a key and a value.
struct Marker {
  std::string key;
  std::string value;
  friend bool operator==(const Marker&, const Marker&) = default;
};

inline constexpr std::string_view kMarkerDefault = "default";       // value "true"
inline constexpr std::string_view kMarkerTypeReplacement = "type";  // value "true"
// The rename markers' value names the rule: "lowercase" or "snake_case".
inline constexpr std::string_view kMarkerRenameWrite = "rename_all.serialize";
inline constexpr std::string_view kMarkerRenameRead = "rename_all.deserialize";
inline constexpr std::string_view kMarkerUntagged = "untagged";  // value "true"

struct ListDesc {
  DescBox item;
  std::optional<std::size_t> length;
  bool unique = false;
  friend bool operator==(const ListDesc&, const ListDesc&) = default;
};

struct MapDesc {
  DescBox key;
  DescBox value;
  friend bool operator==(const MapDesc&, const MapDesc&) = default;
};

struct FieldDesc {
  std::string name;  // empty for unnamed fields
  DescBox type;
  std::string doc;
  std::optional<std::string> deprecated;
  std::vector<Marker> markers;
  bool optional = false;
  friend bool operator==(const FieldDesc&, const FieldDesc&) = default;
};

enum class FieldsKind { unit, unnamed, named };

struct FieldList {
  FieldsKind kind = FieldsKind::unit;
  std::vector<FieldDesc> fields;
  friend bool operator==(const FieldList&, const FieldList&) = default;
};

struct RecordDesc {
  FieldList fields;
  std::vector<Marker> markers;
  friend bool operator==(const RecordDesc&, const RecordDesc&) = default;
};

struct VariantDesc {
  std::string name;
  FieldList fields;
  std::string doc;
  std::optional<std::string> deprecated;
  std::vector<Marker> markers;
  bool skip = false;
  friend bool operator==(const VariantDesc&, const VariantDesc&) = default;
};

struct EnumDesc {
  std::vector<VariantDesc> variants;
  std::vector<Marker> markers;
  friend bool operator==(const EnumDesc&, const EnumDesc&) = default;
};

struct OptionalDesc {
  DescBox inner;
  friend bool operator==(const OptionalDesc&, const OptionalDesc&) = default;
};

struct GenericArg {
  std::string name;
  DescBox desc;
  friend bool operator==(const GenericArg&, const GenericArg&) = default;
};

/// A use of a registered type. Inline references stand for the referenced type's own shape
/// (the standard containers); named ones for the type's name (the shared records).
struct ReferenceDesc {
  std::string path;
  std::vector<GenericArg> generics;
  bool is_inline = false;
  friend bool operator==(const ReferenceDesc&, const ReferenceDesc&) = default;
};

struct GenericParam {
  std::string name;
  friend bool operator==(const GenericParam&, const GenericParam&) = default;
};

struct TypeDesc {
  std::variant<Primitive, ListDesc, MapDesc, RecordDesc, EnumDesc, OptionalDesc, ReferenceDesc, GenericParam>
      kind;
  friend bool operator==(const TypeDesc&, const TypeDesc&) = default;
};

/// One registered type.
struct Registration {
  std::string name;
  std::string module;
  std::string doc;
  std::vector<std::string> generic_params;
  std::optional<TypeDesc> description;  // empty while the description is being built
  std::optional<std::string> deprecated;
  std::string path() const { return module + "::" + name; }
};

/// Collects each described type once, keyed by its full path.
class TypeRegistry {
 public:
  using RegisterFn = void (*)(TypeRegistry&, Registration&);

  /// A reference to the type at `path`. On the first reference the type is registered through
  /// `register_fn` (which fills in the entry and may itself refer to further types, this one
  /// included); later references reuse that registration.
  TypeDesc reference(std::string_view path, std::vector<GenericArg> generics, bool is_inline,
                     RegisterFn register_fn);

  const Registration* find(std::string_view path) const;
  /// Every registration, ordered by full path.
  const std::map<std::string, Registration, std::less<>>& registrations() const { return entries_; }
  /// Every registration in the order in which its type was first referenced.
  std::vector<const Registration*> in_reference_order() const;

 private:
  std::map<std::string, Registration, std::less<>> entries_;
  // The keys of `entries_` (whose nodes never move) in the order they were inserted.
  std::vector<std::string_view> order_;
};

}  // namespace quillpost_contracts::types
