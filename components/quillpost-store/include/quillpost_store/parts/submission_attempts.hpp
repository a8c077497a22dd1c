#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/send_receipt.hpp"
#include "quillpost_store/parts/collected_contacts.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store_error.hpp"

// The store steps of one send attempt. The network steps run between them; each step is one
// write transaction that re-reads the send, checks that the claim still owns the row (inflight,
// same attempt number) and that the progress is where the step starts, and moves it at most
// one step. A step that finds anything else changes nothing.
namespace quillpost_store::send_replay {

/// Accepts a server reference of the expected account with a remote id of 1 to 4096 bytes, a
/// remote revision of at most 4096 bytes, neither with control characters. Errors: `Invalid`
/// "Invalid draft server mapping".
std::expected<void, StoreError> validate_draft_server_mapping(
    const quillpost_contracts::identity::RemoteRef& expected,
    const quillpost_contracts::identity::RemoteRef& given);

/// "preparing" to "submitting": the prepared message now has `prepared` as its server identity.
/// Errors: `Conflict` "No active submission", "Submission attempt changed", "Submission attempt
/// already began", "Prepared message belongs to another cached item"; `Invalid` "Invalid draft
/// server mapping"; those of `load_queued_submission`; `Sql`.
std::expected<void, StoreError> begin_submission_attempt(
    ReplayContext& context, const quillpost_contracts::identity::RemoteRef& prepared);

/// "submitting" to "confirmed" with the receipt. Errors: `Conflict` "Submission is not awaiting
/// a receipt"; `Invalid` "Invalid submission receipt", "Invalid draft server mapping"; as above.
std::expected<void, StoreError> store_submission_receipt(
    ReplayContext& context, const quillpost_contracts::support::SendReceipt& receipt);

/// The server refused the sender: the row fails with the refusal text, the draft leaves the
/// Outbox and is editable again. Ends the claim. Errors: as `store_submission_receipt`.
std::expected<void, StoreError> fail_send_sender_forbidden(ReplayContext& context);

/// The send could not even be prepared on the server for good (its draft could not be written there,
/// attempt after attempt, with an answer that will not change): nothing was transmitted; the row fails
/// with `answer` as its last error and the draft stays in the Outbox, where the user finds it. Ends the
/// claim. Errors: `Conflict` "Submission is not being prepared" when an attempt already began; as above.
std::expected<void, StoreError> fail_unprepared_submission(ReplayContext& context, std::string_view answer);

/// Any failure of the submission but a refused sender: the row fails as not confirmed and the draft
/// stays in the Outbox. Ends the claim. Errors: as above.
std::expected<void, StoreError> abandon_submission_attempt(ReplayContext& context);

/// The server draft an IMAP send leaves behind, to delete (also when the receipt names no copy in
/// Sent); none for other account kinds or when the draft became the sent copy. Reads only. Errors: `Conflict`
/// "Submission has no confirmed receipt", "Prepared server draft is missing"; as above.
std::expected<std::optional<quillpost_contracts::identity::RemoteRef>, StoreError> load_prepared_server_draft(
    ReplayContext& context);

/// The prepared message as the body download stores a message: its bytes, their fingerprint, its
/// precise received time and two markers that a sent message never carries (a body that is only part
/// of the message, and one whose bytes are not those the server holds).
struct DownloadedMessage {
  std::span<const std::uint8_t> bytes;
  quillpost_contracts::identity::Fingerprint fingerprint;
  quillpost_contracts::DateTime received_at;
  bool partial = false;
  bool rewritten = false;
};

/// "confirmed" to done: with `save_to_sent` the draft row becomes the sent message in the account's
/// Sent folder (same row id, the content of `metadata`, the receipt's server identity, out of the
/// Outbox); without it the row and its empty thread go. The draft's own bytes are released; the send's
/// bytes pass to the row or are released. Recipient cards are written by `card_writer`. Ends the claim.
/// Errors: `Conflict` "Submission has no confirmed receipt", "Draft search terms missing", "Sent folder
/// is not available yet", "Sent message already has another local mapping", "Submission bytes are not
/// retained"; `Invalid` "Invalid sent message projection" (the message is not the send's bytes, of
/// another account or size, or carries a marker), "Invalid recipient card"; as above.
std::expected<void, StoreError> record_sent_message(
    ReplayContext& context, const DownloadedMessage& message,
    const quillpost_contracts::support::RemoteMessage& metadata, const SearchDocument& terms,
    const collected_contacts::RecipientCardWriter& card_writer);

/// Broadcasts the send notice (scope Sends, kind Changed, the operation id).
void notify_send_changed(const Store& store, std::int64_t account_id, std::int64_t operation_id);

}  // namespace quillpost_store::send_replay
