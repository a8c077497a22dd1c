/*
 * Builds a provider error of kind Protocol that holds its own copy of the text.
 */
#include "quillpost_transfer/transfer_error.hpp"

#include <string>

namespace quillpost_transfer {

TransferError protocol_failure(std::string_view text) {
  return TransferError::provider(quillpost_contracts::provider::ProviderError::protocol(std::string(text)));
}

}  // namespace quillpost_transfer
