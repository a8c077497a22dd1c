#pragma once
// Reminder states (snoozes and dismissals per reminder key), the owner records that tie a key to its
// account, and the receipts that let each reminder be announced once per snooze.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/time.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::reminder_states {

/// The canonical RFC 3339 text of a UTC instant as reminder states keep it: seconds, then "." and 3, 6 or 9
/// digits only when the sub-second part is not zero, then "+00:00".
std::string reminder_time_text(quillpost_contracts::DateTime at);
/// Reads such a text (any RFC 3339 offset); none when it is not one.
std::optional<quillpost_contracts::DateTime> parse_reminder_time(std::string_view text);

/// The stored state of one key.
struct ReminderState {
  /// The end of the snooze, in UTC.
  std::optional<quillpost_contracts::DateTime> snoozed_until;
  bool dismissed = false;
  friend bool operator==(const ReminderState&, const ReminderState&) = default;
};

/// The state of a key; none when it was never snoozed or dismissed. Errors: `Invalid` "Invalid stored
/// reminder time" for a stored snooze end that is not RFC 3339; `Sql`, the reader pool's.
std::expected<std::optional<ReminderState>, StoreError> load_reminder_state(const Store& store,
                                                                            std::string_view key);

/// Writes every key (1 to 100) with the same snooze end (none: no snooze) and dismissal in one transaction,
/// then announces a settings change. Errors: `Invalid` "Invalid reminder group size"; `Sql`, the writer's.
std::expected<void, StoreError> put_reminder_states(
    const Store& store, const std::vector<std::string>& keys,
    std::optional<quillpost_contracts::DateTime> snoozed_until, bool dismissed,
    quillpost_contracts::DateTime now);

/// Records the account of a key once ("internal.reminder_owner.<key>"), only while the account exists.
/// Errors: `Sql`, the writer's.
std::expected<void, StoreError> record_reminder_owner(const Store& store, std::string_view key,
                                                      std::int64_t account_id);

/// Claims the announcement of a key's generation: true only the first time for this generation and action
/// key, and only while the key's owner account exists and is not being removed, the key is not dismissed
/// and its stored snooze text (empty when none) equals `generation`. Errors: `Sql`, the writer's.
std::expected<bool, StoreError> claim_reminder_notification(const Store& store, std::string_view key,
                                                            std::string_view generation,
                                                            std::string_view action_key,
                                                            quillpost_contracts::DateTime now);

}  // namespace quillpost_store::reminder_states
