#pragma once
// The server's push channel for mail.

#include <memory>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/provider/push_stream.hpp"

namespace quillpost_contracts::provider {

/// Tells the sync layer when to synchronise sooner than its schedule. Asked for only when the
/// account's capabilities name mail push.
class MailPush {
 public:
  virtual ~MailPush() = default;

  /// Opens the server's push channel for `folders` (the folders the last pass synchronised) and
  /// completes once it is open. The stream is the caller's; destroying it closes the channel, and
  /// it must not outlive the provider. Errors: Throttled fails the pass (tried again after the
  /// server's delay); any other leaves the account without push until a later pass asks again (the
  /// schedule still runs). A stream that ends or fails is dropped and asked for again.
  virtual ProviderFuture<std::unique_ptr<PushStream>> watch_push(
      std::vector<identity::RemoteRef> folders) = 0;
};

}  // namespace quillpost_contracts::provider
