#pragma once
// Changing messages on the server: flags, keywords, moves, copies and deletions.

#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"

namespace quillpost_contracts::provider {

/// Changes messages on the server. The common rules (ownership, completion, cancellation, the
/// errors any operation may answer) are those of `MailProvider`.
///
/// A change the user made is queued locally and replayed by a later pass; a change asked for
/// twice (after a cancellation, a dropped connection or an unknown outcome) must end as if asked
/// once. A change completes once the server confirmed it for every message; a failure may leave it
/// made for some of them, and the replay asks for the whole change again. What the replay does
/// with an answer:
///   - NotFound: the messages are gone. A deletion counts it as done; a flag change gives up and
///     tells the user the message is missing.
///   - Unsupported, Auth PermissionDenied: the server refuses it for good; the change is given up,
///     undone locally and the user is told.
///   - Conflict: for a flag change, the server's copy changed meanwhile: tried again during the
///     change's first minute, then given up. For a kind whose deletions need a separate permission,
///     Conflict and Protocol from a deletion mean that permission is missing (given up, told).
///   - Auth (other): the pass stops; the account must sign in again.
///   - anything else: the change stays queued and is tried again; after its attempts it is set
///     aside when the error is the change's own (NotFound, Conflict, TooLarge, Unsupported,
///     Protocol, PermissionDenied, or Network while the server still lists its folders).
/// The transfer engine's moves and deletions of verified copies are not queued: an error fails that
/// item of the job, which is looked at again when the job resumes.
class MessageChanges {
 public:
  virtual ~MessageChanges() = default;

  /// Sets or clears the flags `patch` names on every message, leaving the others alone. Errors: as
  /// in the class comment.
  virtual ProviderFuture<void> set_flags(std::vector<identity::RemoteRef> messages,
                                         support::FlagsPatch patch) = 0;

  /// Adds and removes keywords on every message. Errors: as in the class comment.
  virtual ProviderFuture<void> set_keywords(std::vector<identity::RemoteRef> messages,
                                            std::vector<std::string> add,
                                            std::vector<std::string> remove) = 0;

  /// Moves the messages into `target`; answers their new references, in input order (the same
  /// count). Errors: NotFound when a message or the target is gone; the common ones. The transfer
  /// fails the item on any error and checks the item's state again before it retries.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> move_messages(
      std::vector<identity::RemoteRef> messages, identity::RemoteRef target) = 0;

  /// Moves the messages out of `source` into `target`, for a provider whose message lives in
  /// several folders at once. Default: ignores `source` and answers what `move_messages` answers.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> move_messages_from(
      std::vector<identity::RemoteRef> messages, identity::RemoteRef source, identity::RemoteRef target);

  /// Copies the messages into `target`; answers the copies' references, in input order.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> copy_messages(
      std::vector<identity::RemoteRef> messages, identity::RemoteRef target) = 0;

  /// Deletes the messages: into Trash, or for good with `permanent`. A message already gone is
  /// NotFound, which the replay counts as deleted. Errors: as in the class comment.
  virtual ProviderFuture<void> delete_messages(std::vector<identity::RemoteRef> messages, bool permanent) = 0;

  /// Removes the server copies of discarded or sent drafts. NotFound: already gone, which every
  /// caller counts as done. Default: answers what `delete_messages` answers for the same list,
  /// permanently.
  virtual ProviderFuture<void> discard_drafts(std::vector<identity::RemoteRef> drafts);

  /// Takes the source of a verified transfer away (the destination holds a checked copy). NotFound:
  /// already gone, no failure for the caller. Default: answers what `delete_messages` answers for
  /// the one message, permanently.
  virtual ProviderFuture<void> delete_transferred_source(identity::RemoteRef source);

  /// Takes the sources of several verified transfers away, as `delete_transferred_source` would each;
  /// a source already gone is no failure. Any other error fails the call, and the caller checks each
  /// source again before it retries. Default: `delete_transferred_source` for each in turn,
  /// stopping at the first other failure.
  virtual ProviderFuture<void> delete_transferred_sources(std::vector<identity::RemoteRef> sources);
};

}  // namespace quillpost_contracts::provider
