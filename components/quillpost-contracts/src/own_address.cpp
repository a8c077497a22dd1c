#include "quillpost_contracts/model/own_address.hpp"

#include "quillpost_contracts/support/address_equality.hpp"

namespace quillpost_contracts::model {

bool all_own_addresses(std::span<const Address> addresses, std::span<const Identity> identities) {
  for (const auto& address : addresses) {
    bool found = false;
    for (const auto& identity : identities) {
      if (support::addresses_equal(address.email, identity.email)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace quillpost_contracts::model
