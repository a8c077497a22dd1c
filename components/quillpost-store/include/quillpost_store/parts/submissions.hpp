#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillpost_contracts/support/smtp_envelope.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/queued_sends.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Queueing a draft for sending: the prepared bytes go to the blob store, a Send journal row
// records what to submit, the draft links to it and joins its account's virtual Outbox.
namespace quillpost_store {

/// 1 to 4096 bytes, an at sign, no leading or trailing Unicode white space, no control
/// character (below 32, 127 to 159).
bool is_valid_envelope_address(std::string_view address);

/// Refuses a draft that is queued for sending or discard, or waits for purge. Errors:
/// `Conflict` "Draft is queued for sending or discard and cannot be edited", `Sql` (no row:
/// `NoRows`).
std::expected<void, StoreError> ensure_draft_editable(Database& db, std::int64_t message_id);

/// Whether the draft's linked Send operation is in state failed. Errors: `Sql`.
std::expected<bool, StoreError> has_failed_send(Database& db, std::int64_t draft_id);

/// Gives a draft whose send failed back to editing, inside the caller's write transaction: when the
/// draft's linked Send operation is in state failed, the link is removed and the draft leaves its
/// account's virtual Outbox (the failed operation stays as the record of the attempt). The caller
/// settles the folder totals. True when the draft was released. Errors: `Sql`.
std::expected<bool, StoreError> release_failed_send(Database& db, std::int64_t draft_id);

/// What a queueing asks for.
struct SubmissionRequest {
  std::int64_t draft_id = 0;
  std::uint32_t expected_revision = 0;
  std::span<const std::uint8_t> mime;
  quillpost_contracts::support::SmtpEnvelope envelope;
  std::optional<quillpost_contracts::DateTime> not_before;
  bool save_to_sent = true;
  std::optional<std::string> delegated_owner;
};

namespace send_replay {

/// A draft's link to its Send row as read back.
struct SubmissionLink {
  std::int64_t operation_id = 0;
  std::int64_t account_id = 0;
  SendPayload payload;
  std::string state;
  std::uint32_t attempts = 0;
};

/// The draft's send: `$.submission`, or with `include_sent` `$.sent_submission` when that is
/// absent. None when the message or the link is missing. Errors: `Invalid` "Submission link is
/// invalid", "Invalid queued submission", "Invalid submission state"; `Json`; `Sql`.
std::expected<std::optional<SubmissionLink>, StoreError> load_submission(Database& db, std::int64_t draft_id,
                                                                         bool include_sent);

/// `load_submission` with sent submissions, in a read transaction of a reader connection.
std::expected<std::optional<SubmissionLink>, StoreError> load_submission_in_read_tx(const Store& store,
                                                                                    std::int64_t draft_id);

}  // namespace send_replay

/// The result of a queueing: the submission and whether this call queued it.
struct QueuedSubmissionResult {
  send_replay::SubmissionLink submission;
  bool newly_queued = false;
};

/// Checks the request, stores the bytes, then in one write transaction checks the draft's
/// revision, returns an identical already queued submission, checks the sender, inserts the
/// Send row, links the draft and adds it to the Outbox. The blob reference is given back on
/// failure and when the submission was queued before. Errors: `Invalid` "Invalid prepared
/// submission", "Submission sender does not match the draft's account identity"; `Conflict`
/// "Draft changed before Send; save and retry", "A different submission is already queued for
/// this draft", "This account is being removed", the draft's; `NotFound`; `Io`, `Sql`, `Json`.
std::expected<QueuedSubmissionResult, StoreError> store_prepared_submission(const Store& store,
                                                                            const SubmissionRequest& request);

}  // namespace quillpost_store
