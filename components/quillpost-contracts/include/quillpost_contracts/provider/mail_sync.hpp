#pragma once
// Reading what changed in one account's mail folders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/reconciled_message.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/sync_bound.hpp"

namespace quillpost_contracts::provider {

// The feature texts of the refusing defaults.
inline constexpr std::string_view kRecentInboxPreview = "Recent Inbox preview";
inline constexpr std::string_view kBoundedMailSynchronization = "Bounded mail synchronization";

/// The mail pass's view of the server: per folder, what changed since a checkpoint; across
/// folders, where the messages a pass lost sight of went. The common rules (ownership, completion,
/// cancellation, the errors any operation may answer) are those of `MailProvider`.
///
/// Unless an operation says otherwise, a failure here fails the whole mail pass: the failed
/// folder's checkpoint does not move (headers it staged stay for the next pass), folders written
/// earlier in the pass keep their new checkpoints, removals waiting for the pass's end are not
/// applied, and the scheduler runs the pass again later (Network, NotFound and Conflict along its
/// delay ladder, Throttled after the server's delay; Auth waits for a new sign-in; Tls,
/// UnencryptedConnection, Unsupported, Protocol and TooLarge are shown as the account's error and
/// tried again only after the long error wait or a wake-up). Cancelled or dropped, the pass writes
/// nothing more; no checkpoint moves for the folder under way.
class MailSync {
 public:
  virtual ~MailSync() = default;

  /// Whether `sync_folder` without a checkpoint lists every message the folder holds (true), so
  /// that a message stored locally and not listed is taken as removed from that folder. A
  /// provider answering false has its first synchronisation add and update only. Default: true.
  virtual bool tracks_folder_memberships() const;

  /// The newest messages of the Inbox, at most `limit`, within `window`, for the first look at an
  /// account whose mail was never synchronised. Reads only; the pass stores what it answers before
  /// the folders are read. Errors: Unsupported skips the preview; any other fails the pass.
  /// Default: Unsupported "Recent Inbox preview".
  virtual ProviderFuture<std::vector<support::RemoteMessage>> recent_inbox_preview(identity::RemoteRef inbox,
                                                                                   std::uint32_t limit,
                                                                                   model::SyncWindow window);

  /// The changes of one folder since `checkpoint` (absent: a folder never synchronised, or one read
  /// again whole) within `window`: its messages new or changed, the flag changes, the removals,
  /// the checkpoint to store with them, and how many messages it could not read (left out of the
  /// checkpoint so that a later call asks for them again). Completes once the answer is complete;
  /// a provider that reads in pages keeps where it stopped inside the checkpoint it answers.
  /// Errors:
  ///   - Conflict with a checkpoint: the checkpoint is no longer valid (a folder recreated, a
  ///     server that forgot its change state, a checkpoint of another window). The pass calls again
  ///     at once without the checkpoint and (when the provider tracks folder memberships) takes
  ///     every stored message not listed as removed. A provider whose server forgot its state
  ///     answers Conflict rather than NotFound for it.
  ///   - Conflict without a checkpoint: the folder changed while it was read; fails the pass, which
  ///     is tried again later.
  ///   - NotFound: the folder is gone from the server; fails the pass, whose next run lists the
  ///     folders again and no longer asks for it.
  ///   - the common ones: fail the pass.
  virtual ProviderFuture<support::MailChanges> sync_folder(identity::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           model::SyncWindow window) = 0;

  /// As `sync_folder`, bounded by a cutoff instead of a window: a checkpoint answered for another
  /// folder, another number of days or a later cutoff than `bound`'s is refused with Conflict.
  /// Default: Unsupported "Bounded mail synchronization".
  virtual ProviderFuture<support::MailChanges> sync_folder_bounded(identity::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint,
                                                                   support::SyncBound bound);

  /// The headers of those `messages` that `folder` holds, each naming its `remote` and `folder`; a
  /// message the folder does not hold is left out (no error). Reads only. Errors: the common ones,
  /// and NotFound for a folder the server no longer has. The mail pass and the transfer's check of
  /// a copy fail on any error; an answer naming a message not asked for or another folder fails the
  /// pass with Protocol.
  virtual ProviderFuture<std::vector<support::RemoteMessage>> fetch_headers(
      identity::RemoteRef folder, std::vector<identity::RemoteRef> messages) = 0;

  /// Where each of `remote_ids` is now among `folders`, one answer per id in request order (no
  /// folder: not found in them), or nothing when the provider does not reconcile, when the pass
  /// asks each folder with `fetch_headers` instead. Reads only. Errors: the common ones, failing
  /// the pass; an answer for an id not asked, twice, or naming a folder not asked fails it with
  /// Protocol. Default: nothing.
  virtual ProviderFuture<std::optional<std::vector<support::ReconciledMessage>>> reconcile_batch(
      std::vector<identity::RemoteRef> folders, std::vector<std::string> remote_ids);
};

}  // namespace quillpost_contracts::provider
