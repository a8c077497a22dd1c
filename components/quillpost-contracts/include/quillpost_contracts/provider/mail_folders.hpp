#pragma once
// The folder tree of one account's mail on its server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/folder_plan_outcome.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/server_id_upgrade.hpp"

namespace quillpost_contracts::provider {

// The feature texts of the refusing defaults.
inline constexpr std::string_view kPreparedFolderRename = "Prepared folder rename";
inline constexpr std::string_view kPermanentFolderDeletion = "Permanent folder deletion";
inline constexpr std::string_view kRecursiveTrashEmptying = "Recursive trash emptying";

/// Lists and changes the account's folders. The common rules of every mail operation (who owns
/// what, completion, cancellation, the errors any operation may answer) are those of
/// `MailProvider`; each operation below names what it adds.
///
/// Folder changes are asked for in two ways. The core changes a folder at once for a kind whose
/// record does not replay folder changes, and shows any error to the user (nothing is retried).
/// For a kind that does, the core first asks a prepare operation for the reference to keep, queues
/// the change locally, and the outbound replay carries it out later with `rename_folder`,
/// `delete_folder`, `delete_folder_permanently` or `empty_trash_recursively`, then
/// `apply_folder_plan`. There the answers mean:
///   - NotFound: the folder is not there. A permanent deletion counts it as done; any other change
///     fails, is tried again by later passes and set aside once its attempts are used up.
///   - Auth PermissionDenied, Conflict, Unsupported, Protocol: the server refuses the change; the
///     replay gives it up, undoes it locally and tells the user. Do not answer these for a failure
///     that may pass.
///   - Auth (other): the pass stops; the account must sign in again.
///   - Network, Throttled, Tls and the rest: the change stays queued and is tried again by a later
///     pass (Network after the ladder's delay, Throttled after its own); a Network failure sets it
///     aside after its attempts only when the server still answers `list_folders`.
/// Cancelled or dropped during a change, the server may or may not have made it: the queued change
/// is still there and is replayed, so each change must be safe to ask for twice.
class MailFolders {
 public:
  virtual ~MailFolders() = default;

  /// The complete folder tree of the account, every folder once, in any order (each names its
  /// parent). Completes after the whole listing was read. Errors: the common ones. A failure stops
  /// the mail pass (tried again by the scheduler); after a Network failure of a replayed change it
  /// is also the probe of whether the server still answers. The core shows its errors to the user.
  virtual ProviderFuture<std::vector<support::RemoteFolder>> list_folders() = 0;

  /// The upgrade of the account's stored server ids that applying `listed` (an answer of
  /// `list_folders`) needs first, in the same store transaction; the store carries it out only while
  /// an old-form folder id is stored. Kept beside the listing because without it a store written
  /// before a provider changed its id form would match none of the listed ids: every stored folder
  /// and message would be dropped and fetched again, with the local changes still queued on them. Answers at
  /// once, asking nothing of the server. Default: nothing: a folder of another kind may carry an id that
  /// merely looks like the newer form (an IMAP folder may be named so), and prefixing that account's ids
  /// would cut every message off its server copy.
  virtual std::optional<support::ServerIdUpgrade> server_id_upgrade(
      const std::vector<support::RemoteFolder>& listed) const;

  /// Creates a folder called `name` under `parent` (absent: at the top level) and answers it as
  /// created (its role may be missing: the next listing gives it). The core asks only
  /// for a name the listing does not hold. Errors: the common ones, and the server's refusal of the
  /// name or place as it says it (Auth PermissionDenied, Conflict, Protocol). The core shows every
  /// error to the user; nothing is created locally.
  virtual ProviderFuture<support::RemoteFolder> create_folder(std::optional<identity::RemoteRef> parent,
                                                              std::string name) = 0;

  /// Renames a folder; answers the folder after the change when the provider knows it. Errors and
  /// what the replay does with them: as in the class comment.
  virtual ProviderFuture<std::optional<support::RemoteFolder>> rename_folder(identity::RemoteRef folder,
                                                                             std::string new_name) = 0;

  /// Deletes a folder with what it holds, or, for a kind that keeps a Trash, moves it there.
  /// Errors: as in the class comment; NotFound fails the change (it is tried again).
  virtual ProviderFuture<void> delete_folder(identity::RemoteRef folder) = 0;

  /// The folder reference to keep in the queued deletion. Changes nothing on the server. Errors:
  /// the common ones, shown to the user; nothing is queued. Default: the given reference unchanged.
  virtual ProviderFuture<identity::RemoteRef> prepare_folder_trash(identity::RemoteRef folder);

  /// The folder reference to keep in the queued rename. Changes nothing on the server. Errors: the
  /// common ones, shown to the user; nothing is queued. Default: Unsupported
  /// "Prepared folder rename".
  virtual ProviderFuture<identity::RemoteRef> prepare_folder_rename(identity::RemoteRef folder,
                                                                    std::string new_name);

  /// Carries out the rest of a prepared folder change once its rename or its move into Trash succeeded:
  /// `prepared` is the reference a prepare operation answered; `folders` and `messages` are the
  /// references of the local folders and messages the change holds. Answers their new references,
  /// or nothing when the provider prepares nothing. Any error fails the replayed change, which is
  /// tried again whole (so the rename or deletion before it is asked for again). Default: nothing.
  virtual ProviderFuture<std::optional<support::FolderPlanOutcome>> apply_folder_plan(
      identity::RemoteRef prepared, std::vector<identity::RemoteRef> folders,
      std::vector<identity::RemoteRef> messages);

  /// Deletes a folder and everything under it for good (not into Trash). NotFound counts as done.
  /// Errors otherwise: as in the class comment. Default: Unsupported "Permanent folder deletion",
  /// which the replay gives up as refused.
  virtual ProviderFuture<void> delete_folder_permanently(identity::RemoteRef folder);

  /// Empties Trash with its subfolders. Errors: as in the class comment; NotFound fails the change
  /// (it is tried again). Default: Unsupported "Recursive trash emptying", given up as refused.
  virtual ProviderFuture<void> empty_trash_recursively(identity::RemoteRef trash);
};

}  // namespace quillpost_contracts::provider
