#pragma once
// How GoogleTest prints a provider error in a failed expectation: its display text.

#include <ostream>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_contracts::provider {
inline void PrintTo(const ProviderError& error, std::ostream* out) { *out << error.display_text(); }
}  // namespace quillpost_contracts::provider
