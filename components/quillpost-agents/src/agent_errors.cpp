#include "quillpost_agents/agent_errors.hpp"

namespace quillpost_agents {

using quillpost_core::core_error;
using quillpost_core::CoreError;

CoreError forbidden_error() { return core_error("Forbidden", texts::kForbidden, false); }
CoreError protocol_error(std::string_view message) { return core_error("Protocol", message, false); }
CoreError conflict_error(std::string_view message) { return core_error("Conflict", message, false); }
CoreError journal_unavailable() { return protocol_error(texts::kJournalUnavailable); }
CoreError argument_conflict() { return conflict_error(texts::kArgumentConflict); }
CoreError interrupted_error() { return core_error("Uncertain", texts::kInterrupted, false); }
CoreError credential_vault_unavailable() { return protocol_error(texts::kVaultUnavailable); }

bool is_journal_unavailable(const CoreError& error) {
  return error.code == quillpost_core::ErrorCode::Protocol && error.message == texts::kJournalUnavailable;
}

}  // namespace quillpost_agents
