/*
 * Turns trash and folder operations into JSON text and back. The writer builds the object by hand
 * and leaves out two optional members when they are not set, while the reader decodes into a
 * private record and copies all but the version into the result. The version and kind are worked
 * out from the operation's other members.
 */
#include "quillpost_store/parts/folder_operations.hpp"

#include <type_traits>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_store {

namespace json = quillpost_contracts::json;

namespace {

// The stored form as it is read back.
struct StoredTrashOperation {
  std::uint8_t version = 0;
  quillpost_contracts::identity::LocalId root;
  quillpost_contracts::identity::RemoteRef folder;
  bool delete_root = false;
  bool move_to_trash = false;
  std::optional<std::string> rename_to;

  // The field order matters as well as the names: rename_to_given_as_null relies on rename_to
  // being at index 5 when the text is an array.
  friend constexpr auto describe(std::type_identity<StoredTrashOperation>) {
    namespace r = quillpost_contracts::reflect;
    using S = StoredTrashOperation;
    return r::strict_record<S>({"TrashOperation", "quillpost_store"}, r::field("version", &S::version),
                               r::field("root", &S::root), r::field("folder", &S::folder),
                               r::field("delete_root", &S::delete_root, r::kDefaultWhenMissing),
                               r::field("move_to_trash", &S::move_to_trash, r::kDefaultWhenMissing),
                               r::field("rename_to", &S::rename_to, r::kDefaultWhenMissing));
  }
};

}  // namespace

// A rename target outranks move_to_trash, so an operation with both is version 3; move_to_trash
// alone gives 2, and delete_root has no effect here.
std::uint8_t trash_operation_version(const TrashOperation& operation) {
  if (operation.rename_to) return 3;
  return operation.move_to_trash ? 2 : 1;
}

// The quotes belong to the value: it is the kind already written as a JSON string.
std::string_view trash_operation_kind(const TrashOperation& operation) {
  if (operation.rename_to) return "\"RenameFolder\"";
  return operation.delete_root ? "\"DeleteFolder\"" : "\"EmptyTrash\"";
}

std::string write_trash_operation(const TrashOperation& operation) {
  std::string out = "{";
  json::write_member(out, "version", trash_operation_version(operation));
  out.push_back(',');
  json::write_member(out, "root", operation.root);
  out.push_back(',');
  json::write_member(out, "folder", operation.folder);
  out.push_back(',');
  json::write_member(out, "delete_root", operation.delete_root);
  // Written only when set, so a version 1 text ends at delete_root; the reader takes a missing
  // member as false.
  if (operation.move_to_trash) {
    out.push_back(',');
    json::write_member(out, "move_to_trash", true);
  }
  if (operation.rename_to) {
    out.push_back(',');
    json::write_member(out, "rename_to", *operation.rename_to);
  }
  out.push_back('}');
  return out;
}

namespace {

// The rename target is a text when it is given: null is no target the reader takes for an absent one.
bool rename_to_given_as_null(std::string_view text) {
  auto tree = json::parse_tree(text);
  if (!tree) return false;
  if (tree->is_object()) {
    const auto member = tree->find("rename_to");
    return member != tree->end() && member->is_null();
  }
  constexpr std::size_t kRenameToPosition = 5;
  return tree->is_array() && tree->size() > kRenameToPosition && (*tree)[kRenameToPosition].is_null();
}

}  // namespace

std::expected<TrashOperation, StoreError> read_trash_operation(std::string_view text) {
  auto stored = json::read_json<StoredTrashOperation>(text);
  if (!stored) return std::unexpected(StoreError::json(stored.error().message()));
  // A null and a missing rename_to both decode to no value, so the text is parsed a second time,
  // and only in that case, to tell them apart.
  if (!stored->rename_to && rename_to_given_as_null(text))
    return std::unexpected(StoreError::json("invalid type: null, expected a string"));
  return TrashOperation{stored->root, std::move(stored->folder), stored->delete_root, stored->move_to_trash,
                        std::move(stored->rename_to)};
}

}  // namespace quillpost_store
