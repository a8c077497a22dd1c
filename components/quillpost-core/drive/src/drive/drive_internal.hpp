#pragma once
// Helpers the drive sources share among themselves.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::drive {

/// "Protocol" "Drive response is too large".
CoreError too_large_error();

/// The drive state of the program's drive services (`drive_services`). Errors: "Unsupported" "Not
/// supported: Corvane Drive requires a Corvane account" when the program registered none, as no account
/// links the drive then.
std::expected<DriveState*, CoreError> drive_state(const Core& core);

/// Starts again every save-to-drive job of the account that paused for an error (not one the user
/// paused). Errors: the store's.
boost::asio::awaitable<std::expected<void, CoreError>> restart_paused_drive_jobs(
    Core core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::drive
