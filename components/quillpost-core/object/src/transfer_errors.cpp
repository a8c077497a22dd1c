/*
 * Turns a transfer error into a core error or a display text, trying the provider cause first,
 * then the store cause, and reporting a stopped worker when neither is present.
 */
#include "quillpost_core/object/transfer_errors.hpp"

#include "quillpost_transfer/runner_rules.hpp"

namespace quillpost_core {

CoreError transfer_error_to_core(const quillpost_transfer::TransferError& error) {
  if (const auto* provider = error.provider_error()) return provider_error_to_core(*provider);
  if (const auto* store = error.store_error()) return storage_error_to_core(*store);
  return protocol_error("Transfer worker stopped");
}

std::string_view transfer_error_text(const quillpost_transfer::TransferError& error) {
  return quillpost_transfer::transfer_failure_text(error);
}

}  // namespace quillpost_core
