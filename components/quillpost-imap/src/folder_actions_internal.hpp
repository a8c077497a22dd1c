#pragma once
// Folder moves of the IMAP provider: preparing a move into Trash or a rename, carrying it out with one
// RENAME, verifying it and mapping the moved references; and the permanent deletion of folder trees.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail_internal.hpp"
#include "quillpost_contracts/support/folder_plan_outcome.hpp"
#include "quillpost_imap/move_plan.hpp"

namespace quillpost_imap::folder_actions {

using mail::RemoteRef;
using mail::Result;
using quillpost_contracts::support::RemoteFolder;

/// The hierarchy delimiter that LIST "" "<raw>" reports for exactly that name. Errors: `Unsupported`
/// "This IMAP server does not support folder hierarchy" (no such answer, NIL); map_imap_error.
boost::asio::awaitable<Result<char>> folder_delimiter(const ImapProvider* provider, std::string raw);

/// `root` and every listed folder under it (root followed by the delimiter), in listing order.
std::vector<const RemoteFolder*> collect_subtree_folders(const std::vector<RemoteFolder>& folders,
                                                         std::string_view root, std::string_view delimiter);

/// The folder's reference with a new MovePlan as revision: a rename within its parent when `new_name` is
/// given, otherwise a move into Trash under a fresh marker name. Changes nothing on the server.
boost::asio::awaitable<Result<RemoteRef>> prepare_folder_move(ImapProvider* provider, RemoteRef folder,
                                                              std::optional<std::string> new_name);

/// Carries out the plan of a prepared reference with one RENAME, after checking the server still matches
/// it; when the source is already gone only the witnesses are verified.
boost::asio::awaitable<Result<void>> rename_folder(ImapProvider* provider, RemoteRef prepared);

/// Every witness's new name is listed, has no role and reports the witness's UIDVALIDITY.
boost::asio::awaitable<Result<void>> verify_move_witnesses(ImapProvider* provider, MovePlan plan);

/// Verifies the plan of `prepared` and answers the references of `folders` and `messages` after the move.
boost::asio::awaitable<Result<quillpost_contracts::support::FolderPlanOutcome>> apply_folder_plan(
    ImapProvider* provider, RemoteRef prepared, std::vector<RemoteRef> folders,
    std::vector<RemoteRef> messages);

enum class PurgeMode : std::uint8_t { DeleteFolder, EmptyTrash };

/// Expunges every message of the folder's subtree, deepest folders first, and deletes the folders (the
/// Trash folder itself is kept when it is being emptied).
boost::asio::awaitable<Result<void>> purge_folder_tree(ImapProvider* provider, RemoteRef folder,
                                                       PurgeMode mode);

/// Whether `text` holds U+0000..U+001F or U+007F..U+009F (as UTF-8).
bool has_control_characters(std::string_view text);

}  // namespace quillpost_imap::folder_actions

namespace quillpost_imap::mail {

/// The plan carried in the revision of a prepared reference, checked for consistency. Errors: those of
/// check_message_ref; `Conflict` for a missing, unreadable or inconsistent plan.
Result<MovePlan> load_move_plan(const ImapProvider& provider, const RemoteRef& folder);

}  // namespace quillpost_imap::mail
