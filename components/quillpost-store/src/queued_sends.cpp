/*
 * Turns a queued send into stored JSON and back, and queues it as a local operation. Writing and
 * reading keep the same rule, that a receipt exists only in the confirmed state. Reading goes
 * through separate structs that tolerate older payloads, then checks the progress state before it
 * hands out the payload.
 */
#include "quillpost_store/parts/queued_sends.hpp"
#include "quillpost_platform/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "json_text.hpp"
#include "quillpost_contracts/json/repeated_members.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/stored_json.hpp"

namespace quillpost_store::send_replay {

// These three words are the stored form. SendProgress::value and the check in
// SendPayload::deserialize compare with the same words, so a new state has to be added in all
// three places.
std::string_view send_progress_text(SendProgressState state) {
  switch (state) {
    case SendProgressState::Preparing:
      return "preparing";
    case SendProgressState::Submitting:
      return "submitting";
    case SendProgressState::Confirmed:
      return "confirmed";
  }
  return "preparing";
}

SendProgressState SendProgress::value() const {
  if (state == "submitting") return SendProgressState::Submitting;
  if (state == "confirmed") return SendProgressState::Confirmed;
  // Unknown text counts as preparing here, without an error. A payload from deserialize cannot
  // reach this with such text, since unknown states are refused there.
  return SendProgressState::Preparing;
}

std::string SendPayload::serialize() const {
  // Works on a copy, so the caller's payload keeps its receipt even when the written text drops
  // it.
  SendPayload written = *this;
  // The receipt belongs to "confirmed" alone.
  if (written.progress.value() != SendProgressState::Confirmed) written.progress.receipt.reset();
  return write_stored_json(written);
}

namespace {

// The reading form of a stored payload. Payloads written before delivery receipts existed have
// no "request_delivery_receipt" in their envelope; it reads as false instead of making the
// queued send unreadable.
struct StoredEnvelope {
  bool request_delivery_receipt = false;
  std::string from;
  std::vector<std::string> to;
  friend constexpr auto describe(std::type_identity<StoredEnvelope>) {
    namespace r = quillpost_contracts::reflect;
    using E = StoredEnvelope;
    return r::record<E>(
        {"SmtpEnvelope", r::kSupportModule},
        r::field("request_delivery_receipt", &E::request_delivery_receipt, r::kDefaultWhenMissing),
        r::field("from", &E::from), r::field("to", &E::to));
  }
};

// Mirrors SendPayload except for the envelope type. deserialize copies the members across by
// position, so a new or moved member has to be changed there as well. A payload without progress
// gets a default SendProgress, whose state is then checked like a stored one.
struct StoredSendPayload {
  std::uint8_t version = 2;
  quillpost_contracts::identity::LocalId draft_id;
  std::uint32_t revision = 0;
  quillpost_contracts::identity::Fingerprint blob_ref;
  StoredEnvelope envelope;
  std::int64_t not_before = 0;
  bool save_to_sent = true;
  SendProgress progress;
  friend constexpr auto describe(std::type_identity<StoredSendPayload>) {
    namespace r = quillpost_contracts::reflect;
    using P = StoredSendPayload;
    return r::strict_record<P>({"SendPayload", "quillpost_store::send_replay"},
                               r::field("version", &P::version), r::field("draft_id", &P::draft_id),
                               r::field("revision", &P::revision), r::field("blob_ref", &P::blob_ref),
                               r::field("envelope", &P::envelope), r::field("not_before", &P::not_before),
                               r::field("save_to_sent", &P::save_to_sent),
                               r::field("progress", &P::progress, r::kDefaultWhenMissing));
  }
};

}  // namespace

std::expected<SendPayload, StoreError> SendPayload::deserialize(std::string_view text) {
  // A member given twice makes the payload unreadable at every level, also one the records skip.
  auto once = quillpost_contracts::json::check_repeated_members(
      text, [](std::span<const std::string>, std::string_view) { return true; });
  if (!once) return std::unexpected(StoreError::json(std::move(once.error())));
  auto stored = QP_TRY(read_stored_json<StoredSendPayload>(text));
  // A receipt of null reads as none: sends queued before the writer left it out carry one, and
  // refusing them would leave those messages unsent.
  std::optional<SendPayload> payload(
      SendPayload{stored.version, stored.draft_id, stored.revision, stored.blob_ref,
                  quillpost_contracts::support::SmtpEnvelope{stored.envelope.request_delivery_receipt,
                                                             std::move(stored.envelope.from),
                                                             std::move(stored.envelope.to)},
                  stored.not_before, stored.save_to_sent, std::move(stored.progress)});
  // A reference into the payload, not a copy: it stays usable because only the receipt is reset
  // before the last use of state, and the payload is moved out afterwards.
  const auto& state = payload->progress.state;
  if (state != "preparing" && state != "submitting" && state != "confirmed") {
    return std::unexpected(StoreError::json("unknown send progress state"));
  }
  // Confirmed needs its receipt, so a missing one, or null, makes the payload unreadable. The
  // other two states go the opposite way: any receipt is dropped below and the send stays
  // readable.
  if (state == "confirmed" && !payload->progress.receipt) {
    return std::unexpected(StoreError::json("confirmed send progress without receipt"));
  }
  if (state != "confirmed") payload->progress.receipt.reset();
  return std::move(*payload);
}

// Goes through serialize, so a receipt left over from another state does not reach the queue.
std::expected<std::int64_t, StoreError> insert_send_op(Database& db, std::int64_t account_id,
                                                       const SendPayload& payload) {
  return insert_local_op_json(db, account_id, quillpost_contracts::model::LocalOpKind::Send,
                              payload.serialize());
}

}  // namespace quillpost_store::send_replay
