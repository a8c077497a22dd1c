#pragma once
// The transfer engine's failures as the interface sees them.

#include <string_view>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_transfer/transfer_error.hpp"

namespace quillpost_core {

/// A provider failure through `provider_error_to_core`, a store failure through `storage_error_to_core`,
/// a stopped store task as "Protocol" "Transfer worker stopped" (not retryable). Never fails.
CoreError transfer_error_to_core(const quillpost_transfer::TransferError& error);

/// The fixed user text of a transfer failure (the text a failed item or a paused job shows).
std::string_view transfer_error_text(const quillpost_transfer::TransferError& error);

}  // namespace quillpost_core
