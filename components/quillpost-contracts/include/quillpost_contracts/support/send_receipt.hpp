#pragma once
// The answer of a submission.

#include <optional>
#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// Stored in the queued send's progress once the submission is confirmed.
struct SendReceipt {
  /// The submitted message's Message-ID; absent when the provider reports none.
  std::optional<std::string> message_id;
  /// The server's reference of the copy kept in Sent; absent when the provider reports none.
  std::optional<identity::RemoteRef> remote;

  friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
  friend constexpr auto describe(std::type_identity<SendReceipt>) {
    using R = SendReceipt;
    return reflect::record<R>({"SendReceipt", reflect::kSupportModule},
                              reflect::field("message_id", &R::message_id),
                              reflect::field("remote", &R::remote));
  }
};

}  // namespace quillpost_contracts::support
