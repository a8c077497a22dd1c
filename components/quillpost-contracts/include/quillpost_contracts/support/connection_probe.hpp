#pragma once
// What a connection found out about an account's server.

#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// The answer of `connect`.
struct ConnectionProbe {
  /// What the account's server offers, as found by this connection.
  provider::CapabilitySet capabilities;
  /// The sender identities the server reports for the account; empty when it reports none.
  std::vector<model::Identity> identities;

  friend bool operator==(const ConnectionProbe&, const ConnectionProbe&) = default;
  friend constexpr auto describe(std::type_identity<ConnectionProbe>) {
    using R = ConnectionProbe;
    return reflect::record<R>({"ConnectionProbe", reflect::kSupportModule},
                              reflect::field("capabilities", &R::capabilities),
                              reflect::field("identities", &R::identities));
  }
};

}  // namespace quillpost_contracts::support
