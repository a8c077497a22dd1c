#pragma once
// Whether addresses are the user's own.

#include <span>
#include <string_view>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/flags.hpp"

namespace quillpost_contracts::model {

/// Whether two e-mail addresses name the same mailbox: split at the last at sign, the local
/// parts compare byte for byte and the domains without regard to ASCII letter case; when either
/// has no at sign the whole texts must be equal.
bool same_mailbox(std::string_view a, std::string_view b);

/// Whether every address of `addresses` is the address of one of `identities` (display names
/// play no part). An empty list answers yes.
bool all_own_addresses(std::span<const Address> addresses, std::span<const Identity> identities);

}  // namespace quillpost_contracts::model
