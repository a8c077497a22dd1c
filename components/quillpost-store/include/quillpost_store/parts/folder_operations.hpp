#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_store/store_error.hpp"

// The payload of a queued folder operation (a recursive deletion, a move into the Trash, an
// IMAP rename, the emptying of the Trash), kept in `payload_json` of its `local_ops` row.
namespace quillpost_store {

struct TrashOperation {
  /// The folder the operation starts from.
  quillpost_contracts::identity::LocalId root;
  /// The server reference of that folder when the operation was queued.
  quillpost_contracts::identity::RemoteRef folder;
  /// True when the folder itself goes (deletion, rename); false when only its content goes.
  bool delete_root = false;
  /// The folder moves into the Trash instead of being deleted.
  bool move_to_trash = false;
  /// The folder's new name (IMAP rename).
  std::optional<std::string> rename_to;

  friend bool operator==(const TrashOperation&, const TrashOperation&) = default;
};

/// 3 with `rename_to`, else 2 when moving to the Trash, else 1.
std::uint8_t trash_operation_version(const TrashOperation& operation);

/// The stored kind of the operation: "\"RenameFolder\"" with `rename_to`, else
/// "\"DeleteFolder\"" when the root goes, else "\"EmptyTrash\"" (quotes included).
std::string_view trash_operation_kind(const TrashOperation& operation);

/// The compact JSON payload: version, root, folder, delete_root, then move_to_trash only when
/// true and rename_to only when present.
std::string write_trash_operation(const TrashOperation& operation);

/// Reads a stored payload (members in any order; `delete_root` false when missing; a member it does not
/// know refused). Errors: `Json`.
std::expected<TrashOperation, StoreError> read_trash_operation(std::string_view text);

}  // namespace quillpost_store
