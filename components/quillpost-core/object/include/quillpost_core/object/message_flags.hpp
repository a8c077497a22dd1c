#pragma once
// Local-first flag changes of messages, recorded for replay to their servers.

#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core {

/// Checks the whole selection (1 to 256 messages; each folder must allow the change: `can_mark_seen` for
/// seen, `can_mark_keywords` for the other six; each account's kind must replay flag changes), applies
/// it in one write transaction that records it for replay, then asks for a sync of every affected server
/// account. Once the change is committed the operation succeeds: a sync request that fails afterwards is
/// written to the account's status instead (the next pass replays the change anyway).
/// Errors: "Protocol" "Select between 1 and 256 messages", "NotFound" "Item not found", "Auth"
/// "Permission denied", "Protocol" "Flag changes are not supported for this provider yet", the store's
/// refusals converted, "Storage worker stopped".
boost::asio::awaitable<std::expected<void, CoreError>> set_message_flags(
    Core core, std::vector<quillpost_contracts::identity::LocalId> messages,
    quillpost_contracts::support::FlagsPatch patch);

}  // namespace quillpost_core
