#pragma once
// The assistant's durable part: one receipt per carried-out action, so that a confirmed action runs at
// most once whatever is sent again, and the stored assistant rules with their generation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

inline constexpr std::string_view kAssistantRulesKey = "internal.ai.assistant.rules.v1";

struct AssistantActionReceipt {
  std::string request_key;
  std::string plan_id;
  std::uint8_t action_index = 0;
  std::string action_kind;
  /// "claimed", "completed" or "uncertain".
  std::string state;
  std::optional<quillpost_contracts::model::JsonValue> result_json;
  friend bool operator==(const AssistantActionReceipt&, const AssistantActionReceipt&) = default;
};

/// Creates the receipt of one action in one write transaction and answers true; answers false, checking
/// nothing further, when the receipt exists already. Before it inserts, the stored rules generation must
/// be `expected_generation`, and a claim that counts toward the send limit needs fewer "send_mail"
/// receipts claimed this UTC day than `daily_limit`.
/// Errors: `Invalid` "Invalid assistant action key" (key 1-300 bytes, plan id up to 256, kind up to 40),
/// `Conflict` "Assistant rules changed. Review the plan again", `Conflict` "Daily assistant send limit
/// reached", `Sql`, `Json`, the writer's.
std::expected<bool, StoreError> claim_assistant_action(const Store& store, std::string_view request_key,
                                                       std::string_view plan_id, std::uint8_t action_index,
                                                       std::string_view action_kind, bool counts_toward_limit,
                                                       std::uint16_t daily_limit,
                                                       std::uint64_t expected_generation);

/// Records the end of a claimed action ("completed" or "uncertain") with its result, once.
/// Errors: `Invalid` "Invalid assistant receipt state", `Conflict` "Assistant action was already
/// resolved" (also for a key never claimed), `Sql`.
std::expected<void, StoreError> resolve_assistant_action(const Store& store, std::string_view request_key,
                                                         std::string_view state,
                                                         const quillpost_contracts::model::JsonValue& result);

/// The receipt of `request_key`, or none. Errors: `Invalid` "Invalid assistant receipt", `Json`, `Sql`.
std::expected<std::optional<AssistantActionReceipt>, StoreError> load_assistant_receipt(
    const Store& store, std::string_view request_key);

/// The stored rules text, or none without a row; on a reader connection. Errors: `Sql`, the pool's.
std::expected<std::optional<std::string>, StoreError> load_assistant_rules_text(const Store& store);

/// Stores `rules_json` (compact text of the rules object) when the stored generation is still
/// `expected_generation`, in one write transaction. Errors: `Conflict` "Assistant rules changed. Reload
/// them first", `Json` (stored text that is not JSON), `Sql`, the writer's.
std::expected<void, StoreError> save_assistant_rules(const Store& store, std::uint64_t expected_generation,
                                                     std::string_view rules_json);

}  // namespace quillpost_store

namespace quillpost_store {

/// The content fingerprint of a stored message, or none when it has none. Errors: `NotFound`, `Sql`.
std::expected<std::optional<quillpost_contracts::identity::Fingerprint>, StoreError> message_fingerprint(
    const Store& store, std::int64_t message_id);

/// The senders of recent mail that `search` names: the newest `limit` messages (not junk, deleted or
/// awaiting purge) whose indexed sender text holds `search` as a phrase, and of their senders those whose
/// address or name contains it (Unicode lower case); one per address ignoring case, the first met kept
/// as stored. Errors: `Invalid` "Invalid assistant recipient search" (a trimmed search of 2 to 128 bytes
/// without control characters, a limit of 1 to 50), `Json` for an unreadable sender list, `Sql`.
std::expected<std::vector<quillpost_contracts::model::Address>, StoreError> search_assistant_recipients(
    const Store& store, std::string_view search, std::uint32_t limit);

}  // namespace quillpost_store
