#pragma once
// Sending a saved draft: checks, the final message and its envelope, and the send recorded in the
// store's journal for the sync engine to submit.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::compose::send {

/// A recorded send: its account and whether it still waits for delivery.
struct QueuedSend {
  quillpost_contracts::identity::LocalId account_id;
  bool needs_sync = false;

  friend bool operator==(const QueuedSend&, const QueuedSend&) = default;
};

/// Whole seconds of a send time, rounded up (0 without one).
std::int64_t not_before_of(const std::optional<quillpost_contracts::DateTime>& send_at);

/// The answer for a send already recorded for the draft. Errors: "Conflict" "A different send is already
/// recorded for this draft"; "Conflict" "This send failed or needs delivery reconciliation. Review Outbox
/// before trying again.".
std::expected<QueuedSend, CoreError> check_recorded_send(
    const quillpost_store::send_replay::SubmissionLink& recorded,
    const std::optional<quillpost_contracts::DateTime>& send_at);

/// Records the send of a saved draft (at most once per draft and send time). Blocking.
/// Errors: "Conflict" "The approved draft revision changed"; the draft loader's; "NotFound"; "Unsupported"
/// "Not supported: Sending requires a connected account with server drafts"; "Protocol" "Synchronize this
/// account's Sent folder before sending"; "Protocol" "The draft sender no longer belongs to this
/// account"; "Choose a delegated mailbox"; "Delegated sending permission is no longer available";
/// "Unsupported" "Not supported: Gmail cannot request delivery receipts. Turn off the delivery receipt
/// request before sending."; the attachment and MIME builder errors; the recording's; the recorded-send
/// rules.
std::expected<QueuedSend, CoreError> queue_draft_send(
    const quillpost_store::Store& store, quillpost_contracts::identity::LocalId draft_id,
    const std::optional<quillpost_contracts::DateTime>& send_at,
    std::optional<std::uint32_t> approved_revision);

/// Records the send of an approved revision and asks for the account's sync while it waits.
/// Errors: those of `queue_draft_send`, "Storage worker stopped".
boost::asio::awaitable<std::expected<QueuedSend, CoreError>> queue_approved_send(
    Core core, quillpost_contracts::identity::LocalId draft_id,
    std::optional<std::uint32_t> approved_revision, std::optional<quillpost_contracts::DateTime> send_at);

/// The send of "compose.send": the draft as stored now. Errors: as `queue_approved_send`.
boost::asio::awaitable<std::expected<QueuedSend, CoreError>> send_draft(
    Core core, quillpost_contracts::identity::LocalId draft_id, SendOptions options);

}  // namespace quillpost_core::compose::send
