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

std::expected<PreparedMessage, SyncError> load_prepared_message(const qs::Store& store,
                                                                const qc::identity::Fingerprint& blob,
                                                                const qc::identity::RemoteRef& folder) {
  auto bytes = qs::blobs::read_blob(store, blob);
  if (!bytes) return std::unexpected(SyncError::store(bytes.error()));
  PreparedMessage prepared;
  prepared.raw.assign(bytes->begin(), bytes->end());
  qc::support::MessageMeta meta;
  meta.received_at = qc::DateTime{static_cast<std::int64_t>(std::time(nullptr)), 0};
  auto parsed = quillpost_mime::parse_message(prepared.raw, folder, meta);
  if (!parsed) return std::unexpected(SyncError::provider(parsed.error()));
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
  return prepared;
}

bool failed_before_transmission(const ProviderError& error) {
  using qc::provider::Transmission;
  switch (error.transmission) {
    case Transmission::None:
      return true;
    case Transmission::Started:
      return false;
    case Transmission::Unknown:
      break;
  }
  // A provider that does not say: only failures that end every submission before it starts.
  switch (error.kind()) {
    case ProviderErrorKind::Auth:
    case ProviderErrorKind::Tls:
    case ProviderErrorKind::UnencryptedConnection:
    case ProviderErrorKind::Throttled:
      return true;
    default:
      return false;
  }
}

bool refused_before_transmission(const ProviderError& error) {
  return error.transmission == qc::provider::Transmission::None &&
         (error.is(ProviderErrorKind::Protocol) || error.is(ProviderErrorKind::Unsupported));
}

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

// What the submission steps of one send recorded, read by the send once the provider is done.
struct SubmissionRecord {
  SyncEnvironment env;
  qs::send_replay::ReplayContext* context;
  qc::identity::RemoteRef prepared_ref;
  std::optional<SyncError> step_failure;
  bool begun = false;
  bool receipt_stored = false;
};

// The attempt is recorded when the message data is about to go out.
qc::provider::ProviderFuture<void> record_data_starting(SubmissionRecord* record) {
  auto recorded = co_await run_store_op(record->env.blocking, [record] {
    return qs::send_replay::begin_submission_attempt(*record->context, record->prepared_ref);
  });
  if (!recorded) {
    record->step_failure = recorded.error();
    co_return std::unexpected(ProviderError::protocol("Submission attempt could not be recorded"));
  }
  record->begun = true;
  record->env.passed_step("submission begun");
  co_return std::expected<void, ProviderError>{};
}

// The receipt is stored as soon as the server accepted the message.
qc::provider::ProviderFuture<void> record_acceptance(SubmissionRecord* record,
                                                     qc::support::SendReceipt accepted) {
  // The server has the message now, whatever happens to this process next.
  record->env.passed_step("server accepted");
  auto stored = co_await run_store_op(record->env.blocking, [record, &accepted] {
    return qs::send_replay::store_submission_receipt(*record->context, accepted);
  });
  if (!stored) {
    record->step_failure = stored.error();
    co_return std::unexpected(ProviderError::protocol("Submission receipt could not be recorded"));
  }
  record->receipt_stored = true;
  record->env.passed_step("receipt stored");
  co_return std::expected<void, ProviderError>{};
}

// Records in the stored receipt the message's copy in Sent.
boost::asio::awaitable<std::expected<void, SyncError>> note_sent_copy(SyncEnvironment env,
                                                                      qs::send_replay::ReplayContext* context,
                                                                      qc::identity::RemoteRef copy) {
  env.passed_step("sent copy made");
  QP_CO_AWAIT_CHECK(
      run_store_op(env.blocking, [&] { return qs::send_replay::store_sent_copy(*context, copy); }));
  env.passed_step("sent copy stored");
  co_return std::expected<void, SyncError>{};
}

// A message kept in Sent whose copy there is not known (the process stopped between the server's acceptance
// and the copy, or the copy failed): the provider finds the copy or keeps one now, so that Sent holds it once
// and the prepared draft goes either way. A refusal that will not change leaves the message without a server
// copy (none); any other failure is tried again on the next pass.
boost::asio::awaitable<std::expected<std::optional<qc::identity::RemoteRef>, SyncError>>
find_or_keep_sent_copy(SyncEnvironment env, qs::send_replay::ReplayContext* context,
                       std::shared_ptr<qc::provider::AccountProvider> provider, std::string raw) {
  using Result = std::expected<std::optional<qc::identity::RemoteRef>, SyncError>;
  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  auto kept = co_await mail->keep_sent_copy(std::move(raw));
  if (!kept) {
    if (is_lasting_draft_refusal(kept.error())) co_return Result{};
    co_return std::unexpected(SyncError::provider(kept.error()));
  }
  if (*kept) {
    QP_CO_AWAIT_CHECK(note_sent_copy(env, context, **kept));
  }
  co_return std::move(*kept);
}

// Whether the server filed the submitted copy `submitted` as a sent message: it is no longer a draft and
// sits in folders other than Drafts. A server that sends the uploaded draft itself (JMAP) moves it so once
// it took the message, also when its answer was lost. Any failure to read the copy answers no.
boost::asio::awaitable<bool> filed_as_sent(std::shared_ptr<qc::provider::AccountProvider> provider,
                                           qc::identity::RemoteRef submitted, std::string drafts_folder) {
  auto* mail = provider->mail();
  if (!mail) co_return false;
  const auto out_of_drafts = [&](const std::vector<qc::identity::RemoteRef>& folders) {
    return !folders.empty() && std::ranges::none_of(folders, [&](const qc::identity::RemoteRef& folder) {
      return folder.remote_id == drafts_folder;
    });
  };
  // Where it is first, which is cheap: a copy still in Drafts needs no further look.
  auto located = co_await mail->locate_message(submitted);
  if (!located || !out_of_drafts(*located)) co_return false;
  auto state = co_await mail->refresh_message_state(std::move(submitted));
  co_return state && !state->flags.draft && out_of_drafts(state->folders);
}

// The copy in Sent of a send the server accepted before this pass, as its receipt names it. When the
// process stopped once the server accepted the message, before the copy was known: a server that sends
// the uploaded draft itself (JMAP) has filed that very copy as sent, and it is the copy. Anywhere else
// the prepared draft is still a draft in Drafts; none is answered, and the copy is found or kept after.
boost::asio::awaitable<std::expected<std::optional<qc::identity::RemoteRef>, SyncError>> confirmed_sent_copy(
    SyncEnvironment env, qs::send_replay::ReplayContext* context,
    std::shared_ptr<qc::provider::AccountProvider> provider, qs::send_replay::QueuedSubmission submission) {
  using Result = std::expected<std::optional<qc::identity::RemoteRef>, SyncError>;
  const auto& receipt = submission.payload.progress.receipt;
  if (receipt && receipt->remote) co_return Result{receipt->remote};
  const qc::identity::RemoteRef& prepared = submission.draft_ref;
  if (!submission.payload.save_to_sent || prepared.remote_id.empty()) co_return Result{};
  if (!co_await filed_as_sent(provider, prepared, submission.drafts_folder_remote_id)) co_return Result{};
  QP_CO_AWAIT_CHECK(note_sent_copy(env, context, prepared));
  co_return Result{prepared};
}

// Removes the prepared server draft an IMAP send leaves behind (a copy already gone counts as removed).
boost::asio::awaitable<std::expected<void, SyncError>> discard_prepared_draft(
    SyncEnvironment env, qs::send_replay::ReplayContext* context,
    std::shared_ptr<qc::provider::AccountProvider> provider) {
  auto leftover = co_await run_store_op(
      env.blocking, [&] { return qs::send_replay::load_prepared_server_draft(*context); });
  if (!leftover) co_return std::unexpected(leftover.error());
  if (!*leftover) co_return std::expected<void, SyncError>{};
  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  std::vector<qc::identity::RemoteRef> drafts{**leftover};
  auto discarded = co_await mail->discard_drafts(std::move(drafts));
  if (!discarded && !discarded.error().is(ProviderErrorKind::NotFound)) {
    co_return std::unexpected(SyncError::provider(discarded.error()));
  }
  env.passed_step("prepared draft discarded");
  co_return std::expected<void, SyncError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<bool, SyncError>> settle_unconfirmed_send(
    SyncEnvironment env, qs::send_replay::OutboundLock* lock,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t operation_id) {
  auto& context = lock->context;
  QP_CO_LET(auto unconfirmed, run_store_op(env.blocking, [&] {
              return qs::send_replay::load_unconfirmed_send(context, operation_id);
            }));
  if (!unconfirmed || !unconfirmed->save_to_sent) co_return false;
  const bool delivered =
      co_await filed_as_sent(provider, unconfirmed->submitted, unconfirmed->drafts_folder_remote_id);
  if (!delivered) co_return false;
  QP_CO_LET(const bool reopened, run_store_op(env.blocking, [&] {
              return qs::send_replay::reopen_delivered_send(context, *unconfirmed);
            }));
  if (!reopened) co_return false;
  env.passed_step("delivery found");
  QP_CO_AWAIT_CHECK(send_queued(env, lock, std::move(provider)));
  co_return true;
}

boost::asio::awaitable<std::expected<void, SyncError>> settle_unconfirmed_sends(
    SyncEnvironment env, qs::send_replay::OutboundLock* lock,
    std::shared_ptr<qc::provider::AccountProvider> provider) {
  QP_CO_LET(auto unconfirmed, run_store_op(env.blocking, [&] {
              return qs::send_replay::list_unconfirmed_sends(lock->context, kUnconfirmedSendsPerPass);
            }));
  for (const std::int64_t operation : unconfirmed) {
    QP_CO_AWAIT_CHECK(settle_unconfirmed_send(env, lock, provider, operation));
  }
  co_return std::expected<void, SyncError>{};
}

boost::asio::awaitable<std::expected<void, SyncError>> send_queued(
    SyncEnvironment env, qs::send_replay::OutboundLock* lock,
    std::shared_ptr<qc::provider::AccountProvider> provider) {
  using Result = std::expected<void, SyncError>;
  auto& context = lock->context;
  if (!context.active || !context.active->send) {
    co_return std::unexpected(SyncError::store(qs::StoreError::conflict("No active submission")));
  }
  const qs::send_replay::QueuedSubmission submission = *context.active->send;
  const qs::Store& store = context.store;
  const qc::identity::RemoteRef drafts_folder{qc::identity::LocalId::from_row(context.account_id),
                                              submission.drafts_folder_remote_id, std::nullopt};

  // The prepared message, checked every time.
  auto prepared = co_await run_store_op(
      env.blocking, [&] { return load_prepared_message(store, submission.payload.blob_ref, drafts_folder); });
  if (!prepared) co_return std::unexpected(prepared.error());

  std::optional<qc::identity::RemoteRef> sent_copy;
  if (submission.payload.progress.value() != qs::send_replay::SendProgressState::Confirmed) {
    auto* mail = provider->mail();
    if (!mail)
      co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
    // The prepared copy replaces the uploaded draft on the server.
    std::optional<qc::identity::RemoteRef> replaces;
    if (!submission.draft_ref.remote_id.empty()) replaces = submission.draft_ref;
    std::string raw = prepared->raw;
    auto uploaded = co_await mail->save_draft(drafts_folder, std::move(raw), replaces);
    if (!uploaded) {
      const ProviderError failure = uploaded.error();
      // Nothing left this computer. A draft the server keeps refusing in a way that will not change is
      // handed back with the reason once the send used up its attempts, instead of being tried again in
      // silence for ever (sends are never set aside like other changes).
      if (lock->context.active && lock->context.active->attempt >= outbound::kMaxReplayAttempts &&
          is_lasting_draft_refusal(failure)) {
        const std::string answer = refusal_reply(failure);
        QP_CO_AWAIT_CHECK(run_store_op(env.blocking, [&] {
          return qs::send_replay::fail_unprepared_submission(lock->context, answer);
        }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::notice(qs::send_replay::server_refusal_text(answer)));
      }
      co_return std::unexpected(SyncError::provider(failure));
    }
    if (auto valid = qs::send_replay::validate_draft_server_mapping(submission.draft_ref, *uploaded);
        !valid) {
      co_return std::unexpected(SyncError::store(valid.error()));
    }
    const qc::identity::RemoteRef prepared_ref = *uploaded;
    mail = provider->mail();
    if (!mail)
      co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));

    // The attempt is recorded only when the message data is about to go out (before it, a stop leaves
    // the send queued and it is sent again), and the receipt as soon as the server accepted the
    // message, before the copy in Sent (after it, a stop leaves a delivered send, never "not confirmed").
    SubmissionRecord record{env, &context, prepared_ref, std::nullopt, false, false};
    qc::provider::MailProvider::SubmissionSteps steps;
    steps.data_starting = [&record]() { return record_data_starting(&record); };
    steps.accepted = [&record](qc::support::SendReceipt accepted) {
      return record_acceptance(&record, std::move(accepted));
    };
    std::string wire = prepared->raw;
    qc::support::SmtpEnvelope envelope = submission.payload.envelope;
    auto receipt = co_await mail->send_message_reporting(std::move(wire), std::move(envelope),
                                                         submission.payload.save_to_sent, std::move(steps));
    if (record.step_failure) co_return std::unexpected(*record.step_failure);
    if (!receipt) {
      const ProviderError failure = receipt.error();
      // A provider that stopped before the data did not report it: the attempt is recorded now so that
      // the outcome below is stored as it always was.
      if (!record.begun) {
        QP_CO_AWAIT_CHECK(run_store_op(
            env.blocking, [&] { return qs::send_replay::begin_submission_attempt(context, prepared_ref); }));
      }
      if (failure.is(ProviderErrorKind::SenderForbidden)) {
        QP_CO_AWAIT_CHECK(
            run_store_op(env.blocking, [&] { return qs::send_replay::fail_send_sender_forbidden(context); }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::notice(std::string(kSenderRejectedText)));
      }
      if (refused_before_transmission(failure)) {
        // The server will never take it as it is: the user gets the draft back with the reason.
        const std::string reply = refusal_reply(failure);
        QP_CO_AWAIT_CHECK(run_store_op(
            env.blocking, [&] { return qs::send_replay::fail_refused_submission(context, reply); }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::notice(qs::send_replay::server_refusal_text(reply)));
      }
      if (failed_before_transmission(failure)) {
        // Nothing left this computer: the send goes back to the queue and is tried again.
        QP_CO_AWAIT_CHECK(
            run_store_op(env.blocking, [&] { return qs::send_replay::retry_unsent_submission(context); }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::provider(failure));
      }
      bool delivered = false;
      if (submission.payload.save_to_sent)
        delivered = co_await filed_as_sent(provider, prepared_ref, submission.drafts_folder_remote_id);
      if (!delivered) {
        QP_CO_AWAIT_CHECK(
            run_store_op(env.blocking, [&] { return qs::send_replay::abandon_submission_attempt(context); }));
        env.passed_step("send settled");
        co_return std::unexpected(SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
      }
      // The answer was lost, but the server filed the submitted copy as sent: it took the message.
      qc::support::SendReceipt filed;
      filed.remote = prepared_ref;
      receipt = filed;
    }
    if (!record.receipt_stored) {
      env.passed_step("server accepted");
      const qc::support::SendReceipt accepted = *receipt;
      QP_CO_AWAIT_CHECK(run_store_op(
          env.blocking, [&] { return qs::send_replay::store_submission_receipt(context, accepted); }));
      env.passed_step("receipt stored");
    }
    sent_copy = receipt->remote;
    // The receipt was stored when the server accepted the message, before the copy in Sent existed: it
    // names that copy now.
    if (record.receipt_stored && sent_copy) {
      QP_CO_AWAIT_CHECK(note_sent_copy(env, &context, *sent_copy));
    }
  } else {
    QP_CO_LET(sent_copy, confirmed_sent_copy(env, &context, provider, submission));
  }

  if (submission.payload.save_to_sent && !sent_copy) {
    QP_CO_LET(sent_copy, find_or_keep_sent_copy(env, &context, provider, prepared->raw));
  }

  QP_CO_AWAIT_CHECK(discard_prepared_draft(env, &context, provider));
  // The sent message takes its place in Sent.
  qs::send_replay::SentMessage sent;
  sent.fingerprint = submission.payload.blob_ref;
  sent.terms = prepared->terms;
  sent.size = prepared->raw.size();
  sent.recipient_card = [](std::string_view uid, std::string_view name,
                           std::string_view email) -> std::optional<std::string> {
    auto card = quillpost_vcard::recipient_vcard(uid, name, email);
    if (!card) return std::nullopt;
    return std::move(*card);
  };
  QP_CO_AWAIT_CHECK(run_store_op(
      env.blocking, [&] { return qs::send_replay::record_sent_message(context, sent, sent_copy); }));
  env.passed_step("sent recorded");
  co_return Result{};
}

}  // namespace quillpost_sync::send
