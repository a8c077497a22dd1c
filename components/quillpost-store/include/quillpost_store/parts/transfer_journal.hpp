#pragma once
// The journal of mail transfer jobs (copies and moves of messages between folders and accounts): one
// `jobs` row, one `job_items` row per message, and the messages held by the job through
// `messages.in_flight_job_id` until their item is finished. Every step is one write transaction that
// checks the item's checkpoint, so that a step repeated after a restart changes nothing twice.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/transfer_plan.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::transfers {

/// One message of a transfer as its item records it.
struct TransferItem {
  std::uint32_t seq = 0;
  /// The source message (its row may be gone once a move has finished).
  std::int64_t message_id = 0;
  std::int64_t source_folder_id = 0;
  std::int64_t target_folder_id = 0;
  /// The checkpoint: "pending", "staged", "imported", "verified", "source_deleted", "done", "failed" or
  /// "skipped".
  std::string state;
  /// The digest of the staged source bytes, whose blob the item holds one reference to, from staging
  /// until the item is done, skipped or its cancellation settled.
  std::optional<quillpost_contracts::identity::Fingerprint> fingerprint;
  /// The copy's server id once the destination holds it.
  std::optional<std::string> target_remote_id;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  /// For a failed or skipped item, the checkpoint at which it stopped.
  std::optional<std::string> reason;

  [[nodiscard]] bool finished() const { return state == "done" || state == "failed" || state == "skipped"; }
  friend bool operator==(const TransferItem&, const TransferItem&) = default;
};

/// A transfer job with its items in `seq` order.
struct TransferJournal {
  quillpost_contracts::model::Job job;
  std::vector<TransferItem> items;
};

/// Records a copy (`move` false) or move of 1 to 256 messages of one account into `target_folder` and
/// holds the messages for the job; answers the job as stored (state queued, total = the count). An id
/// given twice is one item; the items follow the ids in ascending order.
/// Errors: `Invalid` "Select between 1 and 256 messages"; `NotFound` (destination folder missing or
/// waiting for deletion, a message missing or of an account being removed); `Invalid` "Choose an
/// ordinary destination folder" (virtual or Outbox); `Conflict` "Finish or discard the active draft
/// before transferring it"; `Conflict` "Message is being transferred; cancel its job or wait for
/// completion"; `Invalid` "Message is already in the destination folder"; `Invalid` "Transfer messages
/// from one source account at a time"; `Sql`, the writer's.
std::expected<quillpost_contracts::model::Job, StoreError> create_message_transfer(
    const Store& store, const std::vector<std::int64_t>& ids, std::int64_t target_folder, bool move);

/// One page of the jobs, newest first (ids descending): at most `page_size` (clamped to 0..500) after
/// skipping `offset` (negative counts as 0). Errors: `Sql`, the reader pool's.
std::expected<std::vector<quillpost_contracts::model::Job>, StoreError> list_jobs(const Store& store,
                                                                                  std::int64_t offset,
                                                                                  std::int64_t page_size);

/// The stored job. Errors: `NotFound`, `Sql`.
std::expected<quillpost_contracts::model::Job, StoreError> get_job(const Store& store, std::int64_t job_id);

/// The transfer's job and items. Errors: `NotFound`; `Invalid` "This is not a message transfer";
/// `Invalid` "Incomplete transfer journal" (no items, or not as many as the job's total); `Sql`.
std::expected<TransferJournal, StoreError> load_transfer_journal(const Store& store, std::int64_t job_id);

/// Sets a queued job running (a running one stays so); false when the job is in any other state, which
/// the caller leaves alone. Errors: `Sql`, the writer's.
std::expected<bool, StoreError> begin_transfer_run(const Store& store, std::int64_t job_id);

/// Pauses a queued or running job with a reason (the run stops; reopening the store's owner resumes
/// it). Errors: `Sql`, the writer's.
std::expected<void, StoreError> pause_transfer(const Store& store, std::int64_t job_id,
                                               const std::string& reason);

/// Queues again a job that a run paused with a reason (job control's pause, without a reason, stays):
/// clears the reason and the attempts of the unfinished items. True when the job was resumed.
/// Errors: `Sql`, the writer's.
std::expected<bool, StoreError> resume_transfer(const Store& store, std::int64_t job_id);

/// Counts one more attempt of an unfinished item and answers the new count. Errors: `Conflict`
/// "Transfer item already settled" (the item is done, failed or skipped), `Sql`, the writer's.
std::expected<std::uint32_t, StoreError> count_transfer_attempt(const Store& store, std::int64_t job_id,
                                                                std::uint32_t seq);

/// Keeps the source bytes of a pending item (one blob reference, held by the item) and makes it "staged";
/// answers their digest. The bytes must still be the message's: when its body is cached they must be that
/// body, and their length must be the message's recorded size (a Gmail or Exchange account may report a
/// size of its own). Errors: `Conflict` "Source MIME changed before transfer staging"; `Conflict`
/// "Transfer checkpoint changed" (the item is not pending); the blob store's; `Sql`, the writer's. On
/// failure the blob reference taken is given back.
std::expected<quillpost_contracts::identity::Fingerprint, StoreError> stage_transfer_item(
    const Store& store, std::int64_t job_id, std::uint32_t seq, const std::string& raw);

/// The step an item has reached, in their order.
enum class TransferCheckpoint { Pending, Staged, Imported, Verified, SourceDeleted, Done };

/// The stored name of a checkpoint: "pending", "staged", "imported", "verified", "source_deleted", "done".
std::string_view checkpoint_name(TransferCheckpoint checkpoint);

/// The checkpoint of a stored name; none for "failed", "skipped" or any other text.
std::optional<TransferCheckpoint> checkpoint_named(std::string_view name);

/// Moves an item from checkpoint `from` to `to`, the one step that does so after staging: staged to
/// imported (with the destination's `receipt`, whose server id the item keeps), imported to verified,
/// verified to source_deleted (a move) or done (a copy), source_deleted to done. Reaching done gives back
/// the item's stage and recounts the job's done items. Errors: `Invalid` "Invalid transfer checkpoint
/// transition" (any other pair), `Invalid` "Invalid destination receipt" (staged to imported without a
/// receipt, with one of another account than the job's destination, an empty id, one over 4096 bytes or
/// one with a control character), `Invalid` "Destination receipt is immutable" (a receipt with any other
/// pair), `Conflict` "Transfer checkpoint changed" (the item is not at `from`), the plan loader's, `Sql`.
std::expected<void, StoreError> advance_transfer_item(
    const Store& store, std::int64_t job_id, std::uint32_t seq, TransferCheckpoint from,
    TransferCheckpoint to, const std::optional<quillpost_contracts::identity::RemoteRef>& receipt);

/// Takes the local source row of a move's item whose source its server deleted (checkpoint
/// source_deleted) away: the row is removed with its search entry and blob reference, unless the item's
/// receipt names the source message itself (a move that kept the message's server id), whose row moves
/// into the destination folder without its other folder memberships. A row already gone, or one without a
/// server id, needs nothing. Does not advance the item. Errors: `NotFound` (no such item); `Conflict`
/// "Source cleanup has not been confirmed"; `Invalid` "Missing destination receipt", "Missing target
/// folder"; `Conflict` "Source identity changed before cleanup"; `Invalid` "Missing source search index";
/// `Sql`, the writer's.
std::expected<void, StoreError> complete_message_move(const Store& store, std::int64_t job_id,
                                                      std::uint32_t seq);

/// Stores a copy of a message in a Local Folders destination folder: the raw bytes as a blob, a message
/// row from `envelope` with its body cached, its search entry from `terms`, and, in the same transaction,
/// the staged item is advanced to "imported" with the new row as its receipt (its id in decimal as the
/// remote id). Errors: `Conflict` "Transfer checkpoint changed", `Invalid` "Choose an ordinary destination
/// folder" (not a Local Folders folder), those of `advance_transfer_item`, the blob store's, `Sql`, the
/// writer's.
std::expected<std::int64_t, StoreError> insert_local_copy(
    const Store& store, std::int64_t job_id, std::uint32_t seq,
    const quillpost_contracts::support::RemoteMessage& envelope, const std::string& raw,
    const SearchDocument& terms);

/// A destination server's copy of an item's message, as the engine read it back.
struct DestinationCopy {
  /// The copy's bytes, the buffer the read-back handed over, and their digest.
  quillpost_contracts::support::SharedBytes raw;
  quillpost_contracts::identity::Fingerprint fingerprint;
  /// The message as the destination reports it: its reference, the folder holding it, its size and the
  /// metadata a message row keeps.
  quillpost_contracts::support::RemoteMessage header;
  /// The search terms of the parsed copy.
  SearchDocument terms;
  /// The attachments found by parsing the copy, for kinds whose reported list is not the message's own;
  /// they replace the header's.
  std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>> parsed_attachments;
  /// Whether a copy is the staged bytes with exactly one trace header field in front, by the MIME
  /// reader's rule for such a field (the store does not parse MIME); without it such a copy is refused.
  std::function<bool(std::string_view staged, std::string_view copy)> matches_with_trace_header;
};

/// Checks a server destination's copy of an imported (or already verified) item and records it as the
/// destination's message row, so that the copy shows at once and the destination's next sync finds the
/// row instead of adding one. The copy must be the receipt's message (same account and server id, the
/// reported size its length, `fingerprint` its digest), in the job's destination folder, and its bytes
/// the staged bytes (line endings a server wrote as CRLF aside; a Gmail destination may put one
/// "Received:" line in front of an import, never of a message its server moved). A row the destination's
/// sync already made for the message takes the copy as its body; a new row is inserted with the body
/// cached. Either way the source's importance, follow-up and categories are carried over where the
/// destination row has none of its own. Repeating the step changes nothing. Does not advance the item.
/// Answers the destination message's id. Errors: `NotFound` (no such item); `Conflict` "Destination has
/// no active import receipt"; `Invalid` "Missing destination receipt", "Missing staged MIME", "Missing
/// destination folder"; `Conflict` "Destination MIME does not match the staged source", "Destination
/// receipt belongs to another folder", "Destination message has another active operation", "Destination
/// canonical MIME cannot be overwritten"; `Invalid` "Missing destination search index"; the blob
/// store's; `Sql`, the writer's.
std::expected<quillpost_contracts::identity::LocalId, StoreError> verify_destination_message(
    const Store& store, std::int64_t job_id, std::uint32_t seq, const DestinationCopy& copy);

/// Sets an unfinished item failed (`skip` false) or skipped, keeping `at` (its current checkpoint) as
/// the reason and `text` as its last error, releases its message and recounts the job's failed and skipped
/// items. A skipped item also gives back its staged blob; a failed one keeps it for a retry. Errors:
/// `Invalid` "Completed transfer cannot fail" (`at` done); `Conflict` "Transfer checkpoint changed" (the
/// item is not at `at`); `Sql`, the writer's.
std::expected<void, StoreError> fail_transfer_item(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                                   TransferCheckpoint at, const std::string& text, bool skip);

/// Ends a queued or running job as failed with `text` and releases the messages of its unfinished
/// items; a job in any other state is left alone. Errors: `Sql`, the writer's.
std::expected<void, StoreError> fail_transfer(const Store& store, std::int64_t job_id,
                                              const std::string& text);

/// The text a finished transfer carries when any of its items failed or was skipped.
inline constexpr std::string_view kIncompleteTransferNotice =
    quillpost_contracts::model::kTransferIncompleteRemark;

/// Closes a queued or running job none of whose items is unfinished: recounts its items and sets it
/// "done", with `kIncompleteTransferNotice` as its text when an item failed or was skipped (none
/// otherwise). A job paused or cancelled in the meantime is left as it is. Errors: `Conflict` "Transfer
/// still has unfinished items", `Invalid` "This is not a message transfer", `NotFound`, `Sql`, the
/// writer's.
std::expected<void, StoreError> finish_message_transfer(const Store& store, std::int64_t job_id);

/// Settles a cancelled job: skips its unfinished items ("Transfer cancelled", the reason their
/// checkpoint), releases their messages and the staged blobs of its unfinished and failed items, and
/// keeps the state cancelled. An item whose source the server already deleted must be completed first.
/// Errors: `Conflict` "Transfer is not cancelled", `Conflict` "Finish confirmed source cleanup before
/// settling cancellation", `Invalid` "This is not a message transfer", `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> finish_cancelled_transfer(const Store& store, std::int64_t job_id);

/// The user's pause (`Paused`), resume (`Queued`) or cancel (`Cancelled`) of a message transfer, in one
/// write transaction: sets the state and clears the error text; a resume also sets to 0 the attempts of
/// every item not yet done, failed or skipped. Errors: `Invalid` "Invalid transfer control" (another
/// requested state), `Invalid` "This is not a message transfer", `Conflict` "Transfer already finished"
/// (cancelled, or done unless cancelling), `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> control_transfer(const Store& store, std::int64_t job_id,
                                                 quillpost_contracts::model::JobState requested);

/// Puts every failed item of a failed, paused or finished transfer whose message is still there and free
/// (or held by this job) back to the checkpoint at which it failed (reason, last error and attempts
/// cleared; its message held by the job again), recounts the job and queues it with no error text; an
/// item whose message another job holds, or that is gone or waits to be purged, stays failed, and
/// skipped items stay skipped. Errors: `Invalid` "This is not a message transfer", `Conflict` "Transfer
/// is not ready to retry", `Invalid` "Transfer has no failed items", `Conflict` "Message is being
/// transferred; cancel its job or wait for completion" (no failed item could be taken up again),
/// `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> retry_failed_items(const Store& store, std::int64_t job_id);

}  // namespace quillpost_store::transfers

namespace quillpost_store {

/// The jobs that keep an account from being removed, in ascending id order: those whose source or target
/// names the account and that are not done, or that still hold staged source bytes. Errors: `Sql`, the
/// reader pool's.
std::expected<std::vector<quillpost_contracts::model::Job>, StoreError> list_account_jobs(
    const Store& store, std::int64_t account);

}  // namespace quillpost_store
