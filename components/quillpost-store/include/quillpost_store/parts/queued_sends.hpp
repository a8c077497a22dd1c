#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/send_receipt.hpp"
#include "quillpost_contracts/support/smtp_envelope.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

// The stored form of a queued send: the payload of its Send journal row and the progress that
// lets an interrupted send resume or be reported truthfully, never submitted twice.
namespace quillpost_store::send_replay {

/// How far a submission got.
enum class SendProgressState : std::uint8_t {
  /// Nothing has been handed to the server yet.
  Preparing,
  /// An attempt began: the message may already have been submitted.
  Submitting,
  /// The server accepted the message; the receipt is kept.
  Confirmed,
};

/// "preparing", "submitting" or "confirmed".
std::string_view send_progress_text(SendProgressState state);

/// The progress object: `state` and, for "confirmed", `receipt`. Unknown members are read
/// over; the other two states are written without a receipt (one read as null is none).
struct SendProgress {
  std::string state = "preparing";
  std::optional<quillpost_contracts::support::SendReceipt> receipt;

  friend bool operator==(const SendProgress&, const SendProgress&) = default;
  friend constexpr auto describe(std::type_identity<SendProgress>) {
    namespace r = quillpost_contracts::reflect;
    using P = SendProgress;
    return r::record<P>({"SendProgress", "quillpost_store::send_replay"}, r::field("state", &P::state),
                        r::field("receipt", &P::receipt, r::kDefaultWhenMissing | r::kOmittedWhenAbsent));
  }

  /// The state named by `state`; a text outside the three never survives `deserialize`.
  [[nodiscard]] SendProgressState value() const;
  static SendProgress preparing() { return {"preparing", std::nullopt}; }
  static SendProgress submitting() { return {"submitting", std::nullopt}; }
  static SendProgress confirmed(quillpost_contracts::support::SendReceipt receipt) {
    return {"confirmed", std::move(receipt)};
  }
};

/// The payload of a Send row. It holds one reference on the blob of the prepared message.
struct SendPayload {
  std::uint8_t version = 2;
  quillpost_contracts::identity::LocalId draft_id;
  /// The draft revision that was rendered; never 0.
  std::uint32_t revision = 0;
  quillpost_contracts::identity::Fingerprint blob_ref;
  quillpost_contracts::support::SmtpEnvelope envelope;
  /// Earliest submission time in Unix seconds; 0 when not scheduled.
  std::int64_t not_before = 0;
  bool save_to_sent = true;
  SendProgress progress;

  friend bool operator==(const SendPayload&, const SendPayload&) = default;
  friend constexpr auto describe(std::type_identity<SendPayload>) {
    namespace r = quillpost_contracts::reflect;
    using P = SendPayload;
    return r::strict_record<P>({"SendPayload", "quillpost_store::send_replay"},
                               r::field("version", &P::version), r::field("draft_id", &P::draft_id),
                               r::field("revision", &P::revision), r::field("blob_ref", &P::blob_ref),
                               r::field("envelope", &P::envelope), r::field("not_before", &P::not_before),
                               r::field("save_to_sent", &P::save_to_sent),
                               r::field("progress", &P::progress, r::kDefaultWhenMissing));
  }

  /// Compact text, members in declaration order.
  [[nodiscard]] std::string serialize() const;
  /// Reads a stored payload: unknown top-level members, repeated members, a missing required
  /// member, a progress state outside the three and "confirmed" without a receipt are refused.
  /// Errors: `Json`.
  static std::expected<SendPayload, StoreError> deserialize(std::string_view text);
};

/// Inserts the Send row of a queued submission (see `insert_local_op_json`). Errors: those of
/// `insert_local_op_json`.
std::expected<std::int64_t, StoreError> insert_send_op(Database& db, std::int64_t account_id,
                                                       const SendPayload& payload);

}  // namespace quillpost_store::send_replay
