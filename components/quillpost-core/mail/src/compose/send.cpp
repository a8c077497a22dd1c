/*
 * Turns a stored draft into a queued submission and lets a repeated request get the answer of the
 * send already recorded. The two coroutines at the end run queue_draft_send as a core task. It
 * looks for a recorded send, checks revision, account, Sent folder and sender, builds the MIME
 * message and hands it to the store. The store's submission record is the shared state: an
 * existing record is compared with the request before it is reported as queued or done. A missing
 * Sent folder is the one refusal the coroutine tries to cure, by creating the folder and running
 * the same job again.
 */
#include "quillpost_core/mail/compose/send.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include "compose_internal.hpp"
#include "core_task_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/mail/compose/senders.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_mime/message_builder.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::compose::send {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::behaviour_of;
using quillpost_store::Store;
using quillpost_store::send_replay::SubmissionLink;

namespace {

constexpr std::uint64_t kMessageLimit = 104'857'600;
// Doubles as a signal: queue_approved_send compares the error text with this constant to decide
// whether to create a Sent folder. Both places must keep using the same constant, or the retry
// stops happening.
constexpr std::string_view kSyncSentFirst = "Synchronize this account's Sent folder before sending";

CoreError revision_changed() { return core_error("Conflict", "The approved draft revision changed", false); }
CoreError sender_gone() { return protocol_error("The draft sender no longer belongs to this account"); }
CoreError delegation_gone() { return protocol_error("Delegated sending permission is no longer available"); }

// An empty optional means no send is recorded, which callers must keep apart from a failed lookup.
std::expected<std::optional<SubmissionLink>, CoreError> recorded_send(const Store& store, LocalId draft_id) {
  return quillpost_core::detail::converted(
      quillpost_store::send_replay::load_submission_in_read_tx(store, draft_id.value()));
}

// With no approved revision the revision check is skipped and only the send time and Sent setting
// are compared.
std::expected<QueuedSend, CoreError> answer_recorded(
    const SubmissionLink& recorded, const std::optional<quillpost_contracts::DateTime>& send_at,
    std::optional<std::uint32_t> approved) {
  if (approved && *approved != recorded.payload.revision) return std::unexpected(revision_changed());
  return check_recorded_send(recorded, send_at);
}

}  // namespace

// Rounds a fractional second up, so a message is never released before the requested moment: 1000
// s with 5 ns gives 1001, 1000 s exactly stays 1000. No requested time gives 0, the value
// check_recorded_send expects for an immediate send.
std::int64_t not_before_of(const std::optional<quillpost_contracts::DateTime>& send_at) {
  if (!send_at) return 0;
  return send_at->unix_seconds + (send_at->nanos != 0 ? 1 : 0);
}

std::expected<QueuedSend, CoreError> check_recorded_send(
    const SubmissionLink& recorded, const std::optional<quillpost_contracts::DateTime>& send_at) {
  // Compares whole seconds after rounding, so two requests at 1000 s plus 5 ns and 1000 s plus 9
  // ns count as the same send. A record that does not save to Sent conflicts as well, because
  // queue_draft_send always asks for that.
  if (recorded.payload.not_before != not_before_of(send_at) || !recorded.payload.save_to_sent) {
    return std::unexpected(
        core_error("Conflict", "A different send is already recorded for this draft", false));
  }
  // A finished send is reported as success with needs_sync false, so the caller starts no
  // synchronization for it.
  if (recorded.state == "done") return QueuedSend{LocalId::from_row(recorded.account_id), false};
  if (recorded.state == "failed") {
    return std::unexpected(core_error(
        "Conflict", "This send failed or needs delivery reconciliation. Review Outbox before trying again.",
        false));
  }
  // States other than done and failed count as still pending, so repeating the request asks for
  // another synchronization.
  return QueuedSend{LocalId::from_row(recorded.account_id), true};
}

// Validates and builds from the stored draft, not from caller-supplied content. The return value
// describes the recorded submission, whether this call stored it or an earlier one did.
std::expected<QueuedSend, CoreError> queue_draft_send(
    const Store& store, LocalId draft_id, const std::optional<quillpost_contracts::DateTime>& send_at,
    std::optional<std::uint32_t> approved) {
  // A send already recorded answers for itself.
  auto first_look = QP_TRY(recorded_send(store, draft_id));
  if (first_look) return answer_recorded(*first_look, send_at, approved);
  auto managed = quillpost_store::load_editable_draft(store, draft_id.value());
  if (!managed) {
    // Another caller may record the send between the first look and the load, which can make the
    // draft uneditable. Looking again turns that race into the recorded answer; with still no
    // record, the original load error is returned.
    auto second_look = QP_TRY(recorded_send(store, draft_id));
    if (!second_look) return std::unexpected(storage_error_to_core(managed.error()));
    return answer_recorded(*second_look, send_at, approved);
  }

  // Revision, account and Sent folder.
  if (approved && *approved != managed->revision) return std::unexpected(revision_changed());
  auto accounts = quillpost_store::accounts::list_accounts(store);
  if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
  auto account = std::find_if(accounts->begin(), accounts->end(),
                              [&](const model::Account& a) { return a.id == managed->message.account_id; });
  if (account == accounts->end()) return std::unexpected(core_error("NotFound", "Item not found", false));
  if (!account->capabilities.mail || !account->capabilities.drafts_on_server) {
    return std::unexpected(core_error(
        "Unsupported", "Not supported: Sending requires a connected account with server drafts", false));
  }
  auto folders = quillpost_store::list_folders(store, account->id);
  if (!folders) return std::unexpected(storage_error_to_core(folders.error()));
  // A virtual folder with the Sent role does not count; the account needs a real one before
  // anything is built.
  if (std::none_of(folders->begin(), folders->end(), [](const model::Folder& f) {
        return f.role == model::FolderRole::Sent && !f.is_virtual;
      })) {
    return std::unexpected(protocol_error(kSyncSentFirst));
  }

  // The stored draft and its sender.
  auto raw = QP_TRY(detail::read_message_body(store, managed->message));
  auto parsed = QP_TRY(detail::parse_stored_message(store, raw, managed->message));
  const auto& original = parsed.message;
  // The sender checks below compare a single From address, so a draft with none or with several is
  // refused here.
  if (original.from.size() != 1) return std::unexpected(sender_gone());
  const model::Address& from = original.from.front();
  const auto& options = parsed.options;
  std::optional<model::Address> sender;
  std::optional<std::string> delegated_owner;
  using quillpost_contracts::support::SenderMode;
  // In both delegated modes From must be the mailbox owner, while the user's own identity goes
  // into Sender. The permission is looked up again now because it may have been withdrawn since
  // the draft was written.
  if (options.sender_mode == SenderMode::OnBehalf || options.sender_mode == SenderMode::SendAs) {
    if (!options.delegated_owner) return std::unexpected(protocol_error("Choose a delegated mailbox"));
    if (!addresses_equal(from.email, *options.delegated_owner)) return std::unexpected(delegation_gone());
    if (!may_send_for_owner(store, *account, *options.delegated_owner))
      return std::unexpected(delegation_gone());
    if (!options.delegated_identity) return std::unexpected(delegation_gone());
    // This match is exact, unlike the addresses_equal comparisons around it, so the stored
    // delegated identity must be spelled as the account lists it.
    auto identity =
        std::find_if(account->identities.begin(), account->identities.end(),
                     [&](const model::Identity& i) { return i.email == *options.delegated_identity; });
    if (identity == account->identities.end()) return std::unexpected(delegation_gone());
    sender = model::Address{identity->name, identity->email};
    delegated_owner = options.delegated_owner;
  } else {
    // Leftover delegation fields on an ordinary draft are refused instead of ignored, so a draft
    // half switched between modes cannot go out.
    if (options.delegated_owner || options.delegated_identity) return std::unexpected(sender_gone());
    if (std::none_of(account->identities.begin(), account->identities.end(),
                     [&](const model::Identity& i) { return addresses_equal(i.email, from.email); })) {
      return std::unexpected(sender_gone());
    }
  }

  // A Gmail account cannot ask for delivery receipts.
  if (options.request_delivery_receipt && !behaviour_of(account->kind).delivery_receipts) {
    return std::unexpected(core_error("Unsupported",
                                      "Not supported: Gmail cannot request delivery receipts. Turn off the "
                                      "delivery receipt request before sending.",
                                      false));
  }

  // The message and its envelope.
  std::uint64_t limit = kMessageLimit;
  // The account can only lower the limit: 20,000,000 replaces the constant, while 200,000,000
  // leaves it at 104,857,600. The same limit then applies to resolving attachments and to building
  // the message.
  if (account->capabilities.max_message_size && *account->capabilities.max_message_size < limit) {
    limit = *account->capabilities.max_message_size;
  }
  auto contents = QP_TRY(
      attachments::resolve_draft_attachments(store, source_attachments(managed->message, parsed), limit));
  quillpost_mime::OutgoingMessage message;
  message.from = from;
  message.to = original.to;
  message.cc = original.cc;
  message.bcc = original.bcc;
  message.reply_to = original.reply_to;
  message.subject = original.subject;
  message.references = parsed.references;
  message.in_reply_to = parsed.in_reply_to;
  message.text = parsed.text;
  message.html = parsed.html;
  message.attachments = std::move(contents);
  message.options = options;
  message.sender = sender;
  // Reuses the draft's own message ID instead of choosing a new one here.
  message.message_id = managed->message.message_id;
  auto built = quillpost_mime::build_send_mime(message, limit);
  if (!built) return std::unexpected(provider_error_to_core(built.error()));

  // The prepared message is queued for sending.
  const std::string& bytes = *built->message;
  quillpost_store::SubmissionRequest request;
  request.draft_id = draft_id.value();
  request.expected_revision = managed->revision;
  request.mime =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The envelope comes from the builder's result, not from the draft's headers, so it belongs to
  // exactly the bytes being queued.
  request.envelope.request_delivery_receipt = built->delivery_receipt;
  request.envelope.from = built->envelope_from;
  request.envelope.to = built->recipients;
  // Stores the rounded second with zero nanoseconds, the same value check_recorded_send computes
  // again from send_at.
  if (send_at) request.not_before = quillpost_contracts::DateTime{not_before_of(send_at), 0};
  request.save_to_sent = true;
  request.delegated_owner = delegated_owner;
  auto stored = quillpost_store::store_prepared_submission(store, request);
  if (stored) return check_recorded_send(stored->submission, send_at);
  // Storing can fail because another caller recorded this draft first. That record is accepted
  // only if revision, draft and envelope match what was built here; otherwise the store's error
  // stands. The send time is compared afterwards by answer_recorded.
  auto last_look = QP_TRY(recorded_send(store, draft_id));
  const auto& found = last_look;
  if (!found || found->payload.revision != managed->revision || found->payload.draft_id != draft_id ||
      found->payload.envelope.from != request.envelope.from ||
      found->payload.envelope.to != request.envelope.to ||
      found->payload.envelope.request_delivery_receipt != request.envelope.request_delivery_receipt) {
    return std::unexpected(storage_error_to_core(stored.error()));
  }
  return answer_recorded(*found, send_at, approved);
}

// Gives the approved revision to each run of the job, so a draft edited while the Sent folder is
// being created is still refused with a conflict.
boost::asio::awaitable<std::expected<QueuedSend, CoreError>> queue_approved_send(
    Core core, LocalId draft_id, std::optional<std::uint32_t> approved_revision,
    std::optional<quillpost_contracts::DateTime> send_at) {
  // Captures send_at by reference. It is a by-value coroutine parameter, so it lives in the
  // coroutine frame across both awaited runs.
  auto job = [draft_id, approved_revision, &send_at](const Store& store) {
    return queue_draft_send(store, draft_id, send_at, approved_revision);
  };
  auto queued = co_await quillpost_core::detail::run_core_task(core, job);
  // An account whose server has no Sent folder gets one for the sent copy, where the server lets it be
  // made; the send is then queued as asked. A refusal leaves the send refused as before. Without it a new
  // mailbox that holds only INBOX could never send at all.
  if (!queued && queued.error().message == kSyncSentFirst) {
    // The refusal carries no account, so the draft is loaded again to learn where to create the
    // folder.
    auto owner = [draft_id](const Store& store) {
      return quillpost_core::detail::converted(quillpost_store::load_editable_draft(store, draft_id.value()));
    };
    auto draft = co_await quillpost_core::detail::run_core_task(core, owner);
    // If the load or the creation fails, queued keeps its first error and that is what the caller
    // sees.
    if (draft && co_await folders::create_message_folder(core, draft->message.account_id, "Sent")) {
      queued = co_await quillpost_core::detail::run_core_task(core, job);
    }
  }
  if (!queued) co_return std::unexpected(queued.error());
  // The submission is already stored at this point, so the outcome of starting synchronization
  // does not change the returned result.
  if (queued->needs_sync) {
    co_await start_account_sync(core, "Message queued locally; synchronization could not start",
                                queued->account_id);
  }
  co_return queued;
}

// Passes no approved revision, so whatever revision is stored when the job runs is the one sent.
boost::asio::awaitable<std::expected<QueuedSend, CoreError>> send_draft(Core core, LocalId draft_id,
                                                                        SendOptions options) {
  auto queued = co_await queue_approved_send(core, draft_id, std::nullopt, options.send_at);
  co_return queued;
}

}  // namespace quillpost_core::compose::send
