#pragma once
// The error results the provider's interface bodies answer with most.

#include <expected>
#include <utility>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_ews::detail {

// A reference of another account, or without an id.
inline std::unexpected<quillpost_contracts::provider::ProviderError> denied() {
  return std::unexpected(quillpost_contracts::provider::ProviderError::auth(
      quillpost_contracts::provider::AuthError::PermissionDenied));
}

inline std::unexpected<quillpost_contracts::provider::ProviderError> fail(
    quillpost_contracts::provider::ProviderError error) {
  return std::unexpected(std::move(error));
}

}  // namespace quillpost_ews::detail
