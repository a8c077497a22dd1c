#pragma once
// Where a message is now, as a reconciliation asked.

#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/remote_message.hpp"

namespace quillpost_contracts::support {

/// One element of the answer of `reconcile_batch`, one per requested id in request order.
struct ReconciledMessage {
  /// The requested server identity.
  std::string remote_id;
  /// The message's header in each requested folder that holds it, in the order of the requested
  /// folders; empty when the server holds it in none of them (or no longer at all).
  std::vector<RemoteMessage> messages;

  friend bool operator==(const ReconciledMessage&, const ReconciledMessage&) = default;
  friend constexpr auto describe(std::type_identity<ReconciledMessage>) {
    using R = ReconciledMessage;
    return reflect::record<R>({"ReconciledMessage", reflect::kSupportModule},
                              reflect::field("remote_id", &R::remote_id),
                              reflect::field("messages", &R::messages));
  }
};

}  // namespace quillpost_contracts::support
