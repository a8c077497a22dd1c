#include "quillpost_store/queued_sends.hpp"

#include "quillpost_store/local_op_rows.hpp"
#include "quillpost_store/stored_json.hpp"

namespace quillpost_store::send_replay {

std::string_view send_progress_text(SendProgressState state) {
  switch (state) {
    case SendProgressState::Preparing: return "preparing";
    case SendProgressState::Submitting: return "submitting";
    case SendProgressState::Confirmed: return "confirmed";
  }
  return "preparing";
}

SendProgressState SendProgress::value() const {
  if (state == "submitting") return SendProgressState::Submitting;
  if (state == "confirmed") return SendProgressState::Confirmed;
  return SendProgressState::Preparing;
}

std::string SendPayload::serialize() const {
  SendPayload written = *this;
  // The receipt belongs to "confirmed" alone.
  if (written.progress.value() != SendProgressState::Confirmed) written.progress.receipt.reset();
  return write_stored_json(written);
}

std::expected<SendPayload, StoreError> SendPayload::deserialize(std::string_view text) {
  auto payload = read_stored_json<SendPayload>(text);
  if (!payload) return payload;
  const auto& state = payload->progress.state;
  if (state != "preparing" && state != "submitting" && state != "confirmed") {
    return std::unexpected(StoreError::json("unknown send progress state"));
  }
  if (state == "confirmed" && !payload->progress.receipt) {
    return std::unexpected(StoreError::json("confirmed send progress without receipt"));
  }
  if (state != "confirmed") payload->progress.receipt.reset();
  return payload;
}

std::expected<std::int64_t, StoreError> insert_send_op(Database& db, std::int64_t account_id,
                                                       const SendPayload& payload) {
  return insert_local_op_json(db, account_id, quillpost_contracts::model::LocalOpKind::Send, payload.serialize());
}

}  // namespace quillpost_store::send_replay
