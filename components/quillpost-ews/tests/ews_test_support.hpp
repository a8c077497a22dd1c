#pragma once
// Small helpers shared by the Exchange tests: the texts of provider errors and searches in request
// bodies and operation logs.

#include <algorithm>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_ews::testing {

/// The detail of a Protocol error, the feature of an Unsupported one, else the error's code.
inline std::string detail(const quillpost_contracts::provider::ProviderError& error) {
  using quillpost_contracts::provider::ProviderError;
  if (const auto* p = std::get_if<ProviderError::Protocol>(&error.value)) return p->detail;
  if (const auto* u = std::get_if<ProviderError::Unsupported>(&error.value))
    return std::string(u->feature.view());
  return std::string(error.code());
}

/// The detail of a Protocol error, else the error's code.
inline std::string protocol_text(const quillpost_contracts::provider::ProviderError& error) {
  using quillpost_contracts::provider::ProviderError;
  if (const auto* p = std::get_if<ProviderError::Protocol>(&error.value)) return p->detail;
  return std::string(error.code());
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// How many of `operations` are `name`.
inline std::size_t count_of(const std::vector<std::string>& operations, const std::string& name) {
  return static_cast<std::size_t>(std::ranges::count(operations, name));
}

}  // namespace quillpost_ews::testing
