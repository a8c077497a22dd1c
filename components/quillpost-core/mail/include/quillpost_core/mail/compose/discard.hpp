#pragma once
// Throwing a saved draft away: hidden at once, its server copy deleted by the next sync.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::compose {

/// The store step: answers the account whose sync must carry a server deletion, none when nothing waits
/// for the server. Errors: the converted store errors.
std::expected<std::optional<quillpost_contracts::identity::LocalId>, CoreError> discard_draft_blocking(
    const quillpost_store::Store& store, quillpost_contracts::identity::LocalId draft_id,
    std::uint32_t expected_revision);

/// Discards a saved draft of any account that can compose and asks for the account's sync when a server
/// deletion waits. Errors: "Protocol" "Choose a saved draft to discard" (revision 0); "NotFound";
/// "Conflict" "Draft changed in another editor; reload before discarding"; "Conflict" "Draft is queued
/// for sending or discard and cannot be edited"; "Storage worker stopped".
boost::asio::awaitable<std::expected<void, CoreError>> discard_draft(
    Core core, quillpost_contracts::identity::LocalId draft_id, std::uint32_t expected_revision);

}  // namespace quillpost_core::compose
