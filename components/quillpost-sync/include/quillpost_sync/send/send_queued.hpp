#pragma once
// Submission of one claimed send, recorded step by step so that a message is never submitted twice.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::send {

/// "Sender permission rejected by the server".
inline constexpr std::string_view kSenderRejectedText = "Sender permission rejected by the server";

/// The prepared message as read back for submission.
struct PreparedMessage {
  std::string raw;
  quillpost_store::SearchDocument terms;
  std::optional<std::string> message_id;
};

/// Reads the prepared wire message, parses it, refuses one with Bcc addresses (Provider Protocol
/// "Prepared wire MIME must not contain Bcc") and builds the Sent copy's search document. Blocking.
std::expected<PreparedMessage, SyncError> load_prepared_message(
    const quillpost_store::Store& store, const quillpost_contracts::identity::Fingerprint& blob,
    const quillpost_contracts::identity::RemoteRef& folder);

/// Whether a failed submission is known to have ended before anything reached the server: the provider
/// marks it as transmitting nothing, and it is a failure of the connection (network, TLS, sign-in,
/// throttling), not a refusal of the message. Such a send goes back to the queue.
bool never_reached_server(const quillpost_contracts::provider::ProviderError& error);

/// Whether the server's refusal to write a send's prepared draft will not change by trying again (a
/// conflict, a missing folder or item, a message too large, an unsupported or refused request).
bool is_lasting_draft_refusal(const quillpost_contracts::provider::ProviderError& error);

/// Submits the send held in `lock`'s slot. On success the slot is empty again and the send done.
/// Errors: Provider, Store, WorkerStopped, or a Notice ("Sender permission rejected by the server",
/// the unconfirmed-delivery text) after the store closed the send.
boost::asio::awaitable<std::expected<void, SyncError>> send_queued(
    SyncEnvironment env, quillpost_store::send_replay::OutboundLock* lock,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider);

}  // namespace quillpost_sync::send
