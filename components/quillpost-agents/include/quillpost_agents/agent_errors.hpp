#pragma once
// The fixed failure records of agent access. None is retryable.

#include <string_view>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents {

namespace texts {
inline constexpr std::string_view kForbidden = "This agent is not authorized for this operation or item.";
inline constexpr std::string_view kJournalUnavailable =
    "Agent journal unavailable. Access remains disabled until repaired.";
inline constexpr std::string_view kArgumentConflict = "request_id was already used with different arguments";
inline constexpr std::string_view kInterrupted =
    "This operation was interrupted. Inspect Quillpost before issuing another mutation; it will not be "
    "repeated automatically.";
inline constexpr std::string_view kStorageLimit =
    "Agent operation history reached its storage limit. Existing operations remain protected; review the "
    "local journal before enabling more mutations.";
inline constexpr std::string_view kHistoryLimit =
    "This connection reached its operation history limit. Revoke it and create a new connection.";
inline constexpr std::string_view kVaultUnavailable =
    "The local credential vault is unavailable. Unlock it and try again.";
inline constexpr std::string_view kInvalidRequestFields = "Invalid agent request fields";
inline constexpr std::string_view kResultEncodingFailed = "Agent result encoding failed";
inline constexpr std::string_view kInvalidManagementInput = "Invalid agent management input";
inline constexpr std::string_view kInvalidManagementResponse = "Invalid agent management response";
inline constexpr std::string_view kTooManyPending = "Review pending approvals before requesting more";
inline constexpr std::string_view kInvalidApproval = "Invalid approval";
inline constexpr std::string_view kDailyLimit = "This agent has reached its daily send limit";
inline constexpr std::string_view kNotRunning = "Agent access is not running. Restart Quillpost.";
inline constexpr std::string_view kServiceUnavailable =
    "Agent access is unavailable. Restart Quillpost and check its local configuration.";
}  // namespace texts

/// "Forbidden": also what an item outside a grant answers, exactly as an unknown item does.
quillpost_core::CoreError forbidden_error();
/// "Protocol" with the given text.
quillpost_core::CoreError protocol_error(std::string_view message);
/// "Conflict" with the given text.
quillpost_core::CoreError conflict_error(std::string_view message);
/// "Protocol" "Agent journal unavailable. ...": every failure of the journal file itself.
quillpost_core::CoreError journal_unavailable();
/// "Conflict" "request_id was already used with different arguments".
quillpost_core::CoreError argument_conflict();
/// "Uncertain": a receipted request whose first run ended without an outcome; it is never repeated.
quillpost_core::CoreError interrupted_error();
/// "Protocol" "The local credential vault is unavailable. ...".
quillpost_core::CoreError credential_vault_unavailable();

/// Whether the error is the journal-unavailable record.
bool is_journal_unavailable(const quillpost_core::CoreError& error);

}  // namespace quillpost_agents
