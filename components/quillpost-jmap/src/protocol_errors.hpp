#pragma once
// The error every reader of the provider answers with for a malformed server answer.

#include <string>
#include <utility>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_jmap::errors {

/// A protocol error with the given text.
inline quillpost_contracts::provider::ProviderError protocol(std::string text) {
  return quillpost_contracts::provider::ProviderError::protocol(std::move(text));
}

}  // namespace quillpost_jmap::errors
