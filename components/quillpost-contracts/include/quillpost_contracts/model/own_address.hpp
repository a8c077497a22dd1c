#pragma once
// Whether addresses are the user's own.

#include <span>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/flags.hpp"

namespace quillpost_contracts::model {

/// Whether every address of `addresses` is the address of one of `identities`, compared by
/// `support::addresses_equal` (display names play no part). An empty list answers yes.
bool all_own_addresses(std::span<const Address> addresses, std::span<const Identity> identities);

}  // namespace quillpost_contracts::model
