#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/folder_operations.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/queued_sends.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// The journal as the replay sees it: one operation of an account at a time is claimed,
// carried out by the sync engine and completed. An operation whose own content fails its
// checks is parked as failed so that the rows behind it, and the account's inbound sync, go on.
namespace quillpost_store::send_replay {

/// A draft upload handed to the replay.
struct DraftUploadSnapshot {
  quillpost_contracts::model::LocalOpKind kind = quillpost_contracts::model::LocalOpKind::CreateDraft;
  quillpost_contracts::identity::RemoteRef folder;
  /// The draft's server id and revision when claimed (absent for a first upload).
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_rev;
  std::int64_t account_id = 0;
  std::int64_t draft_id = 0;
  quillpost_contracts::identity::Fingerprint blob_ref;
  std::uint32_t revision = 0;
  std::optional<quillpost_contracts::model::Flags> flags;
};

/// A send handed to the replay.
struct QueuedSubmission {
  std::int64_t operation_id = 0;
  std::int64_t account_id = 0;
  std::int64_t draft_id = 0;
  SendPayload payload;
  /// The uploaded draft on the server (account, remote id, remote revision).
  quillpost_contracts::identity::RemoteRef draft_ref;
  /// The server id of the account's real Drafts folder.
  std::string drafts_folder_remote_id;
};

/// A flag change handed to the replay: the server messages, then one target per managed draft
/// (its server id and revision; no revisions for EWS accounts).
struct FlagChange {
  std::vector<quillpost_contracts::identity::RemoteRef> targets;
  quillpost_contracts::support::FlagsPatch patch;
};

/// The operation a context is replaying. Exactly one of the detail members describes it (none
/// besides the kind for a plain flag change is never the case: `flag_change` is then set).
struct ActiveReplayOperation {
  std::int64_t id = 0;
  /// The attempt number the claim wrote; every completion compares it.
  std::uint32_t attempt = 0;
  quillpost_contracts::model::LocalOpKind kind = quillpost_contracts::model::LocalOpKind::SetFlags;
  std::optional<DraftUploadSnapshot> upload;
  std::optional<QueuedSubmission> send;
  /// The draft of a queued discard, and its server target.
  std::optional<std::int64_t> discarded_draft;
  std::optional<quillpost_contracts::identity::RemoteRef> discard_target;
  std::optional<FlagChange> flag_change;
  /// Server messages to delete permanently (1 to 256).
  std::optional<std::vector<quillpost_contracts::identity::RemoteRef>> deletions;
  /// A folder deletion, rename into the Trash or Trash emptying.
  std::optional<TrashOperation> folder_action;
  /// An event, contact or task change, checked against its item.
  std::optional<CollaborationOperation> collaboration;

  /// True for a permanent deletion of messages and for a draft discard.
  [[nodiscard]] bool deletes() const { return deletions.has_value() || discarded_draft.has_value(); }
};

/// One account's replay run.
struct ReplayContext {
  Store store;
  std::int64_t account_id = 0;
  std::optional<ActiveReplayOperation> active;
};

/// What a claim found.
struct ClaimOutcome {
  enum class Kind : std::uint8_t {
    /// Nothing replayable.
    Nothing,
    /// The context holds the operation now.
    Claimed,
    /// A send interrupted while submitting was closed as not confirmed; nothing is active.
    SendUnconfirmed,
    /// The first operation failed its own checks; it was marked failed with `error_text` and
    /// the next claim goes on with the rows behind it. Nothing is active.
    Parked,
  };
  Kind kind = Kind::Nothing;
  std::int64_t operation_id = 0;
  std::string error_text;
};

/// "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery."
inline constexpr char kUnconfirmedDeliveryText[] =
    "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.";

/// The server's answer to a replayed flag change.
enum class FlagReplayOutcome : std::uint8_t { Applied, Conflict, Missing, Forbidden, Unsupported };

/// The `last_error` text recorded for an outcome (empty for Applied).
std::string_view flag_outcome_text(FlagReplayOutcome outcome);

/// Records the answer to the active flag change: done when applied, else failed with the
/// outcome's text and every folder of the account set to synchronise from scratch (so the
/// server's flags come back); then empties the slot. Errors: `Conflict` "No active replay
/// operation", "Active operation is not a flag change", "Replay attempt changed"; `Sql`, the
/// writer's.
std::expected<void, StoreError> complete_flag_change(ReplayContext& context, FlagReplayOutcome outcome);

/// Claims the account's lowest replayable row (a pending send before its `not_before` is not
/// replayable), checks its payload, marks it inflight with one more attempt and fills the slot.
/// A row that fails its checks is parked (see `ClaimOutcome`); temporary failures of the
/// database leave it as it was. Errors: `Conflict` "A replay operation is still active",
/// `Unsupported` "Outbound replay of this operation kind is not available here" (kinds whose
/// replay lives elsewhere; the row is left as it is), `Sql`, the writer's.
std::expected<ClaimOutcome, StoreError> claim_next_local_op(ReplayContext& context);

/// Validates a Send row before the claim. Errors: `Invalid` "Invalid queued submission
/// version"; `Conflict` "Submission source changed", "Submission link changed", "Submission
/// requires retained bytes and an uploaded draft"; the managed draft's; `Sql`.
std::expected<QueuedSubmission, StoreError> load_queued_submission(Database& db, std::int64_t account_id,
                                                                   std::int64_t operation_id,
                                                                   const SendPayload& payload);

/// Validates a draft upload row before the claim. Errors: `Invalid` "Invalid queued draft
/// snapshot"; `Conflict` "Draft no longer matches its queued operation", "Queued draft folder
/// changed", "Queued draft has an unexpected server mapping", "Queued draft bytes are not
/// retained"; the managed draft's; `Sql`.
std::expected<DraftUploadSnapshot, StoreError> check_queued_draft_snapshot(
    Database& db, std::int64_t account_id, quillpost_contracts::model::LocalOpKind kind,
    const DraftPayload& payload);

/// Marks an inflight Send row failed with the unconfirmed-delivery text. Errors: `Conflict`
/// "Submission attempt changed", `Sql`.
std::expected<void, StoreError> fail_submission_attempt(Database& db, std::int64_t account_id,
                                                        std::int64_t operation_id);

/// Gives back one reference of retained send bytes. Errors: `Conflict` "Submission bytes are
/// not retained", `Sql`.
std::expected<void, StoreError> release_submission_bytes(
    Database& db, const quillpost_contracts::identity::Fingerprint& hash);

/// The replayable condition of the journal, for use in SQL over `local_ops`.
inline constexpr char kReplayableCondition[] =
    "state IN('pending','inflight') AND (kind<>'\"Send\"' OR state='inflight' OR "
    "json_type(payload_json,'$.not_before')<>'integer' OR json_type(payload_json,'$.not_before') IS NULL OR "
    "json_extract(payload_json,'$.not_before')<=unixepoch())";

/// Checks a queued collaboration change against its item: the payload is valid for the
/// account, the item still belongs to the collection and still holds the blob of the change.
/// Errors: `Invalid` "Invalid collaboration replay target", `Conflict` "Collaboration replay
/// source changed", `Sql` (`NoRows` for a vanished item).
std::expected<CollaborationOperation, StoreError> load_collaboration_replay_target(
    Database& db, std::int64_t account_id, const CollaborationOperation& operation);

}  // namespace quillpost_store::send_replay

namespace quillpost_store {

/// A folder name given for a folder operation: not empty, without '/', '\\' and control
/// characters (below 32, and 127 to 159). Errors: `Invalid` "Invalid folder name".
std::expected<void, StoreError> validate_folder_name_for_operation(std::string_view name);

}  // namespace quillpost_store
