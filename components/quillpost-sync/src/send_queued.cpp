/*
 * Carries one queued message from its stored blob to a recorded copy in Sent, writing progress to
 * the store between the network steps. The blob is loaded and checked first, then uploaded as a
 * draft, marked as begun, submitted, and its receipt stored; last come the removal of the leftover
 * draft and the recording of the sent message. That order is what lets a later pass tell a send
 * that may have reached the server from one that surely has not. All steps share the replay
 * context inside the caller's lock, which must outlive the coroutine.
 */
#include "quillpost_sync/send/send_queued.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_sync::send {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;

// Reads the blob synchronously, so send_queued calls it through run_store_op. A failed blob read
// comes back as a store error, while unparsable content or a Bcc field comes back as a provider
// error.
std::expected<PreparedMessage, SyncError> load_prepared_message(const qs::Store& store,
                                                                const qc::identity::Fingerprint& blob,
                                                                const qc::identity::RemoteRef& folder) {
  auto bytes = qs::blobs::read_blob(store, blob);
  if (!bytes) return std::unexpected(SyncError::store(bytes.error()));
  PreparedMessage prepared;
  prepared.raw.assign(bytes->begin(), bytes->end());
  qc::support::MessageMeta meta;
  // The time is taken at load, in whole seconds, so each retry gets a new one and the value
  // recorded with the sent message belongs to the run that finishes.
  meta.received_at = qc::DateTime{static_cast<std::int64_t>(std::time(nullptr)), 0};
  prepared.received_at = meta.received_at;
  auto parsed = quillpost_mime::parse_message(prepared.raw, folder, meta);
  if (!parsed) return std::unexpected(SyncError::provider(parsed.error()));
  // These exact bytes are later handed to send_message, so a Bcc header left in them would show
  // the hidden recipients to everyone who gets the mail. Delivery addresses travel separately in
  // the envelope.
  if (!parsed->message.bcc.empty()) {
    return std::unexpected(
        SyncError::provider(ProviderError::protocol("Prepared wire MIME must not contain Bcc")));
  }
  qc::model::Message message;
  message.from = parsed->message.from;
  message.to = parsed->message.to;
  message.subject = parsed->message.subject;
  message.attachments = parsed->message.attachments;
  prepared.terms = qs::build_search_document(message, parsed->text);
  prepared.fingerprint = parsed->fingerprint;
  // Moved last, because the search terms and the reduced message above still read from
  // parsed->message.
  prepared.metadata = std::move(parsed->message);
  return prepared;
}

// Sorts refusals into those that repeating the upload will not cure and those that may pass. A
// kind not listed here counts as temporary, so it never ends a send, however many attempts were
// made; adding a kind to the list makes it able to end one.
bool is_lasting_draft_refusal(const ProviderError& error) {
  switch (error.kind()) {
    case ProviderErrorKind::Conflict:
    case ProviderErrorKind::NotFound:
    case ProviderErrorKind::TooLarge:
    case ProviderErrorKind::Unsupported:
    case ProviderErrorKind::Protocol:
      return true;
    default:
      return false;
  }
}

namespace {

// The provider's own words, without the generic lead-in of the interface's error text.
std::string refusal_reply(const ProviderError& error) {
  if (const auto* protocol = std::get_if<ProviderError::Protocol>(&error.value)) return protocol->detail;
  return error.display_text();
}

// Removes the prepared server draft an IMAP send leaves behind (a copy already gone counts as removed).
boost::asio::awaitable<std::expected<void, SyncError>> discard_prepared_draft(
    SyncEnvironment env, qs::send_replay::ReplayContext* context,
    std::shared_ptr<qc::provider::AccountProvider> provider) {
  auto leftover = co_await run_store_op(
      env.blocking, [&] { return qs::send_replay::load_prepared_server_draft(*context); });
  if (!leftover) co_return std::unexpected(leftover.error());
  // Having no recorded draft is a success, and it is tested before the provider is asked for mail
  // support, so such a send cannot fail here for lack of it.
  if (!*leftover) co_return std::expected<void, SyncError>{};
  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  // The first dereference opens the expected, the second the optional, which the check above
  // showed to be filled.
  std::vector<qc::identity::RemoteRef> drafts{**leftover};
  auto discarded = co_await mail->discard_drafts(std::move(drafts));
  // Accepting NotFound makes this step repeatable: if a run stops after the discard but before the
  // sent message is recorded, the next run can pass here again.
  if (!discarded && !discarded.error().is(ProviderErrorKind::NotFound)) {
    co_return std::unexpected(SyncError::provider(discarded.error()));
  }
  env.passed_step("prepared draft discarded");
  co_return std::expected<void, SyncError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, SyncError>> send_queued(
    SyncEnvironment env, qs::send_replay::OutboundLock* lock,
    std::shared_ptr<qc::provider::AccountProvider> provider) {
  using Result = std::expected<void, SyncError>;
  // A reference into the caller's lock, not a copy, so the store steps below all work on the same
  // context.
  auto& context = lock->context;
  if (!context.active || !context.active->send) {
    co_return std::unexpected(SyncError::store(qs::StoreError::conflict("No active submission")));
  }
  // Copied by value, so the draft reference, envelope and payload used below stay the same
  // whatever the store steps do to context.active.
  const qs::send_replay::QueuedSubmission submission = *context.active->send;
  const qs::Store& store = context.store;
  const qc::identity::RemoteRef drafts_folder{qc::identity::LocalId::from_row(context.account_id),
                                              submission.drafts_folder_remote_id, std::nullopt};

  // The prepared message, checked every time.
  auto prepared = co_await run_store_op(
      env.blocking, [&] { return load_prepared_message(store, submission.payload.blob_ref, drafts_folder); });
  // A confirmed submission needs this load too, since its bytes, metadata and search terms are
  // what gets recorded at the end.
  if (!prepared) co_return std::unexpected(prepared.error());

  // With progress already Confirmed, upload and submission are skipped and the run resumes at the
  // draft removal, so the message is not sent twice.
  if (submission.payload.progress.value() != qs::send_replay::SendProgressState::Confirmed) {
    auto* mail = provider->mail();
    if (!mail)
      co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
    // The prepared copy replaces the uploaded draft on the server.
    std::optional<qc::identity::RemoteRef> replaces;
    // An empty remote_id means there is no server copy to replace, and replaces stays nullopt.
    if (!submission.draft_ref.remote_id.empty()) replaces = submission.draft_ref;
    // A copy is given away because prepared->raw is needed again for the submission and for the
    // Sent record.
    std::string raw = prepared->raw;
    auto uploaded = co_await mail->save_draft(drafts_folder, std::move(raw), replaces);
    if (!uploaded) {
      const ProviderError failure = uploaded.error();
      // Nothing left this computer, and the send is tried again on a later pass. A draft the server keeps
      // refusing in a way that will not change ends the send once it used up its attempts (sends are never
      // set aside like other changes): tried for ever, it would hold back every later change and all new
      // mail of the account, and the user has no way to take a queued send back.
      if (lock->context.active && lock->context.active->attempt >= outbound::kMaxReplayAttempts &&
          is_lasting_draft_refusal(failure)) {
        const std::string answer = refusal_reply(failure);
        QP_CO_AWAIT_CHECK(run_store_op(env.blocking, [&] {
          return qs::send_replay::fail_unprepared_submission(lock->context, answer);
        }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::provider(failure));
      }
      // Reached while attempts remain or when the refusal may pass. No store step runs here, so
      // the queue entry is left as it was for the next pass.
      co_return std::unexpected(SyncError::provider(failure));
    }
    // The returned reference is checked against the queued draft before it is recorded, so a
    // mismatch stops the send while nothing has been submitted.
    if (auto valid = qs::send_replay::validate_draft_server_mapping(submission.draft_ref, *uploaded);
        !valid) {
      co_return std::unexpected(SyncError::store(valid.error()));
    }
    const qc::identity::RemoteRef prepared_ref = *uploaded;

    // Recorded before anything is submitted: from here on a stop leaves the send not confirmed, never
    // submitted a second time.
    QP_CO_AWAIT_CHECK(run_store_op(
        env.blocking, [&] { return qs::send_replay::begin_submission_attempt(context, prepared_ref); }));
    env.passed_step("submission begun");
    mail = provider->mail();
    if (!mail)
      co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
    std::string wire = prepared->raw;
    qc::support::SmtpEnvelope envelope = submission.payload.envelope;
    auto receipt =
        co_await mail->send_message(std::move(wire), std::move(envelope), submission.payload.save_to_sent);
    // Only SenderForbidden is taken as a definite refusal. Any other error, such as a connection
    // lost after the data went out, cannot prove that the message was not delivered, so the
    // attempt is abandoned as unconfirmed instead of being retried. Both branches return before
    // the draft removal and the Sent record.
    if (!receipt) {
      if (receipt.error().is(ProviderErrorKind::SenderForbidden)) {
        QP_CO_AWAIT_CHECK(
            run_store_op(env.blocking, [&] { return qs::send_replay::fail_send_sender_forbidden(context); }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::notice(std::string(kSenderRejectedText)));
      }
      QP_CO_AWAIT_CHECK(
          run_store_op(env.blocking, [&] { return qs::send_replay::abandon_submission_attempt(context); }));
      env.passed_step("send settled");
      co_return std::unexpected(SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
    }
    env.passed_step("server accepted");
    const qc::support::SendReceipt accepted = *receipt;
    QP_CO_AWAIT_CHECK(run_store_op(
        env.blocking, [&] { return qs::send_replay::store_submission_receipt(context, accepted); }));
    env.passed_step("receipt stored");
  }

  // Comes before the Sent record: if the removal fails, the function returns here and the message
  // is not yet recorded.
  QP_CO_AWAIT_CHECK(discard_prepared_draft(env, &context, provider));
  // The sent message takes its place in Sent.
  const auto* wire = reinterpret_cast<const std::uint8_t*>(prepared->raw.data());
  // The span only views prepared->raw, so prepared must stay alive and unchanged until
  // record_sent_message has finished.
  const qs::send_replay::DownloadedMessage sent{std::span<const std::uint8_t>(wire, prepared->raw.size()),
                                                prepared->fingerprint, prepared->received_at};
  // A card that cannot be built becomes nullopt rather than an error, so the reason for the
  // failure is not passed on.
  const qs::collected_contacts::RecipientCardWriter card_writer =
      [](std::string_view uid, std::string_view name, std::string_view email) -> std::optional<std::string> {
    auto card = quillpost_vcard::recipient_vcard(uid, name, email);
    if (!card) return std::nullopt;
    return std::move(*card);
  };
  QP_CO_AWAIT_CHECK(run_store_op(env.blocking, [&] {
    return qs::send_replay::record_sent_message(context, sent, prepared->metadata, prepared->terms,
                                                card_writer);
  }));
  env.passed_step("sent recorded");
  co_return Result{};
}

}  // namespace quillpost_sync::send
