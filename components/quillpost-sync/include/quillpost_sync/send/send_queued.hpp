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
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::send {

/// "Sender permission rejected by the server".
inline constexpr std::string_view kSenderRejectedText = "Sender permission rejected by the server";

/// The prepared message as read back for submission.
struct PreparedMessage {
  std::string raw;
  quillpost_contracts::identity::Fingerprint fingerprint;
  /// The time the message was read back for this pass: the sent copy's received time.
  quillpost_contracts::DateTime received_at;
  /// The message's record as parsed from `raw`.
  quillpost_contracts::support::RemoteMessage metadata;
  quillpost_store::SearchDocument terms;
};

/// Reads the prepared wire message, parses it, refuses one with Bcc addresses (Provider Protocol
/// "Prepared wire MIME must not contain Bcc") and builds the Sent copy's search document. Blocking.
std::expected<PreparedMessage, SyncError> load_prepared_message(
    const quillpost_store::Store& store, const quillpost_contracts::identity::Fingerprint& blob,
    const quillpost_contracts::identity::RemoteRef& folder);

/// Whether the server's refusal to write a send's prepared draft will not change by trying again (a
/// conflict, a missing folder or item, a message too large, an unsupported or refused request).
bool is_lasting_draft_refusal(const quillpost_contracts::provider::ProviderError& error);

/// Submits the send held in `lock`'s slot. On success the slot is empty again and the send done.
/// Every failure of the submission but a refused sender closes the send as not confirmed: it is never
/// submitted again. Errors: Provider, Store, WorkerStopped, or a Notice ("Sender permission rejected by
/// the server", the unconfirmed-delivery text) after the store closed the send.
boost::asio::awaitable<std::expected<void, SyncError>> send_queued(
    SyncEnvironment env, quillpost_store::send_replay::OutboundLock* lock,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider);

}  // namespace quillpost_sync::send
