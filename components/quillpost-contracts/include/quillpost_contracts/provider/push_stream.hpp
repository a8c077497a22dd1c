#pragma once
// The change notices of a server's push channel.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_contracts::provider {

/// A signal that something changed on the server; the receiver synchronizes.
struct PushNotice {
  friend bool operator==(const PushNotice&, const PushNotice&) = default;
};

/// An open push channel, as `watch_push` answers it. Destroying it closes the channel; it does
/// not reconnect by itself.
class PushStream {
 public:
  virtual ~PushStream() = default;
  /// The next notice; nothing once the channel has ended; an error ends the channel too.
  virtual boost::asio::awaitable<std::expected<std::optional<PushNotice>, ProviderError>> next() = 0;
};

}  // namespace quillpost_contracts::provider
