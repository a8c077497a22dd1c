#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// How finished sends read for the interface. A finished send is its Send journal row in state
// done or failed with the progress its payload kept; only three fixed texts reach the user.
namespace quillpost_store {

/// One finished send.
struct SendOutcome {
  std::int64_t id = 0;
  std::int64_t draft_id = 0;
  bool ok = false;
  std::optional<std::string> error;
  friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

inline constexpr char kSenderRefusalText[] =
    "You may not send as this address. Choose On behalf, or ask your administrator for permission. The draft "
    "is "
    "ready to edit.";
inline constexpr char kIncompleteSendText[] = "The send did not complete. Review the item in Outbox.";
/// A stored failure text that a send result passes on as it is.
inline constexpr char kSendCancelledText[] = "Send cancelled before submission";

/// Reads a row of (id, payload_json, state, last_error). Errors: `Json`, `Sql`.
std::expected<SendOutcome, StoreError> send_result_from_row(const Statement& row);

namespace send_replay {

/// The finished send with that id, or none. Errors: `Json`, `Sql`, `Pool`.
std::expected<std::optional<SendOutcome>, StoreError> load_send_result(const Store& store,
                                                                       std::int64_t operation_id);

/// Finished sends from `cursor` on, ascending, at most `page_size`. Errors: `Invalid` "Invalid
/// send result cursor", "Invalid send result page size"; `Json`, `Sql`, `Pool`.
std::expected<std::vector<SendOutcome>, StoreError> page_send_results(const Store& store, std::int64_t cursor,
                                                                      std::uint32_t page_size);

/// The smallest id of a pending or inflight send of an existing account, else one more than
/// the highest operation id ever used. Records that high-water mark. Errors: `Sql`, the
/// allocator's, the writer's.
std::expected<std::int64_t, StoreError> first_unreported_send_id(const Store& store);

}  // namespace send_replay
}  // namespace quillpost_store
