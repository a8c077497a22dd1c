#pragma once
// Submission of one claimed send, recorded step by step so that a message is never submitted twice.

#include <cstddef>
#include <expected>
#include <memory>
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
};

/// Reads the prepared wire message, parses it, refuses one with Bcc addresses (Provider Protocol
/// "Prepared wire MIME must not contain Bcc") and builds the Sent copy's search document. Blocking.
std::expected<PreparedMessage, SyncError> load_prepared_message(
    const quillpost_store::Store& store, const quillpost_contracts::identity::Fingerprint& blob,
    const quillpost_contracts::identity::RemoteRef& folder);

/// Whether a submission failure is known to have happened before any of the message reached the
/// server: such a send goes back to the queue instead of being reported as unconfirmed. The
/// provider's transmission note decides; without one, only failures that end any submission
/// before it starts count (sign-in, TLS set-up, an unencrypted connection refused, throttling).
bool failed_before_transmission(const quillpost_contracts::provider::ProviderError& error);

/// Whether the server refused the submission for good before any of it was transmitted (a
/// refused recipient, an envelope or option it will never accept): trying again cannot help, so
/// the send fails with the server's words and the draft is the user's to edit again. A refusal
/// the provider cannot place, or one after the data, is never taken for this.
bool refused_before_transmission(const quillpost_contracts::provider::ProviderError& error);

/// Whether the server's refusal to write a send's prepared draft will not change by trying again (a
/// conflict, a missing folder or item, a message too large, an unsupported or refused request).
bool is_lasting_draft_refusal(const quillpost_contracts::provider::ProviderError& error);

/// A send the claim closed as not confirmed (`operation_id`) whose submitted copy the server filed as a sent
/// message, out of Drafts and no longer a draft (a server that sends the uploaded draft itself, such as
/// JMAP's, took the message before the process stopped): the send is finished as delivered, the message
/// in Sent. Answers whether it was; otherwise the send stays not confirmed and nothing is sent.
boost::asio::awaitable<std::expected<bool, SyncError>> settle_unconfirmed_send(
    SyncEnvironment env, quillpost_store::send_replay::OutboundLock* lock,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::int64_t operation_id);

/// How many sends left not confirmed `settle_unconfirmed_sends` looks at in one pass.
inline constexpr std::size_t kUnconfirmedSendsPerPass = 20;

/// `settle_unconfirmed_send` for the sends of the account left not confirmed earlier (the server could not be
/// read when their answer was lost), oldest first, at most `kUnconfirmedSendsPerPass` of them.
boost::asio::awaitable<std::expected<void, SyncError>> settle_unconfirmed_sends(
    SyncEnvironment env, quillpost_store::send_replay::OutboundLock* lock,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider);

/// Submits the send held in `lock`'s slot. On success the slot is empty again and the send done.
/// Errors: Provider, Store, WorkerStopped, or a Notice ("Sender permission rejected by the server",
/// the unconfirmed-delivery text) after the store closed the send.
boost::asio::awaitable<std::expected<void, SyncError>> send_queued(
    SyncEnvironment env, quillpost_store::send_replay::OutboundLock* lock,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider);

}  // namespace quillpost_sync::send
