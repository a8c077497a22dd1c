#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// What the sync engine asks of an account's queue of local operations before and while it replays
/// them: the account's outbound lock, whether anything waits, whether a message transfer runs, when the
/// next scheduled send is due, and setting aside an operation that keeps failing.
namespace quillpost_store::send_replay {

/// An account's held outbound lock: the locked file "outbound-<account>.lock" in the store's data
/// directory and the replay context whose slot holds the operation being replayed. Dropping it
/// closes the file, which releases the lock. Move-only.
struct OutboundLock {
  LockFile file;
  ReplayContext context;
};

/// Takes the account's outbound lock (see `lock_outbound_file`) without waiting, with an empty replay
/// slot. Errors: `Busy` when another holder (task or process) has it; `Io`.
std::expected<OutboundLock, StoreError> lock_outbound(const Store& store, std::int64_t account);

/// Allocates one local-operation identifier and answers the lowest identifier of a queued send (pending
/// or in flight), or the allocated identifier plus one when there is none. Errors: `Sql`, the writer's.
std::expected<std::int64_t, StoreError> send_replay_floor(const Store& store);

/// Local operations of the account that still have to reach the server (a send waiting for its time
/// does not count). Errors: `Sql`, `Pool`.
std::expected<bool, StoreError> has_pending_outbound_ops(const Store& store, std::int64_t account);

/// A queued or running job copying or moving messages whose source or target is the account. Errors:
/// `Sql`, `Pool`.
std::expected<bool, StoreError> has_active_message_transfer(const Store& store, std::int64_t account);

/// `has_pending_outbound_ops`, then (only when false) `has_active_message_transfer`: whether the account
/// has work that an inbound synchronisation must not overtake. Errors: `Sql`, `Pool`.
std::expected<bool, StoreError> has_outbound_work(const Store& store, std::int64_t account);

/// The earliest future scheduled time (Unix seconds) of the account's pending sends, or none.
/// Errors: `Sql` (also a scheduled time that is not an integer), `Pool`.
std::expected<std::optional<std::int64_t>, StoreError> next_account_send_time(const Store& store,
                                                                              std::int64_t account);

/// When the local operation was queued (Unix seconds). Errors: `Sql` (`NoRows` for an unknown id),
/// `Pool`.
std::expected<std::int64_t, StoreError> operation_created_at(const Store& store, std::int64_t op_id);

/// Sets the context's active operation (not a send) aside as failed with `text` when it is still in
/// flight with the same attempt, and asks for every server folder of the account to be read afresh;
/// the slot is emptied once the write committed. Answers whether it was set aside (false with an empty
/// slot). Errors: `Sql`, the writer's (the slot is kept then).
std::expected<bool, StoreError> park_active_operation(ReplayContext& context, std::string_view text);

}  // namespace quillpost_store::send_replay
