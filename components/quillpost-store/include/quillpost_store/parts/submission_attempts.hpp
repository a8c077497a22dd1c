#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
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

/// The submission failed in a way that may have reached the server: the row fails as not
/// confirmed and the draft stays in the Outbox. Ends the claim. Errors: as above.
std::expected<void, StoreError> abandon_submission_attempt(ReplayContext& context);

/// The submission failed before anything reached the server (no connection, a refused sign-in or
/// TLS set-up): the attempt is undone, the progress goes back to "preparing" and the row to pending, so
/// the next claim sends it again. Ends the claim. The sync engine calls it only when the provider says
/// nothing was transmitted; otherwise it calls `abandon_submission_attempt`. Errors: as
/// `store_submission_receipt`.
std::expected<void, StoreError> retry_unsent_submission(ReplayContext& context);

/// The server draft an IMAP send leaves behind, to delete; none for other account kinds or when
/// the draft became the sent copy. Reads only. Errors: `Conflict` "Submission has no confirmed
/// receipt", "Prepared server draft is missing"; as above.
std::expected<std::optional<quillpost_contracts::identity::RemoteRef>, StoreError> load_prepared_server_draft(
    ReplayContext& context);

/// The confirmed message as the store records it.
struct SentMessage {
  quillpost_contracts::identity::Fingerprint fingerprint;
  std::uint64_t size = 0;
  SearchDocument terms;
  /// Writes the card of each recipient the send collects into the Local Folders contacts.
  collected_contacts::RecipientCardWriter recipient_card;
  /// The sent message's Message-ID, as its header gives it; the row keeps it.
  std::optional<std::string> message_id;
};

/// "confirmed" to done: with `save_to_sent` the draft row becomes the sent message in the
/// account's Sent folder (same row id, the receipt's server identity, out of the Outbox);
/// without it the row and its empty thread go. The draft's own bytes are released; the send's
/// bytes pass to the row or are released. Ends the claim. Errors: `Conflict` "Submission has no
/// confirmed receipt", "Draft search terms missing", "Sent folder is not available yet", "Sent
/// message already has another local mapping", "Submission bytes are not retained"; `Invalid`
/// "Invalid sent message projection", "Invalid recipient card" (no card for a recipient); as above.
/// `sent_copy` is the server's copy in Sent when it became known only after the receipt was stored (the
/// receipt is taken at the server's acceptance, before the copy exists); the receipt's own reference wins; it
/// is checked like a receipt's.
std::expected<void, StoreError> record_sent_message(
    ReplayContext& context, const SentMessage& sent,
    std::optional<quillpost_contracts::identity::RemoteRef> sent_copy = std::nullopt);

/// Broadcasts the send notice (scope Sends, kind Changed, the operation id).
void notify_send_changed(const Store& store, std::int64_t account_id, std::int64_t operation_id);

}  // namespace quillpost_store::send_replay
