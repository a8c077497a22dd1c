#pragma once
// Small helpers shared by the IMAP provider tests: provider failures as text and references of the
// test account's folders and messages.

#include <optional>
#include <string>
#include <utility>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_imap::testing {

/// A provider failure as "code: text", for expectations.
inline std::string describe(const quillpost_contracts::provider::ProviderError& e) {
  return std::string(e.code()) + ": " + e.display_text();
}

/// The reference of folder or message `id` of the account in row 1.
inline quillpost_contracts::identity::RemoteRef ref(std::string id,
                                                    std::optional<std::string> rev = std::nullopt) {
  return quillpost_contracts::identity::RemoteRef{quillpost_contracts::identity::LocalId::from_row(1),
                                                  std::move(id), std::move(rev)};
}

}  // namespace quillpost_imap::testing
