// The JMAP account provider's changes: imports, flags and keywords, moves and copies, deletion, drafts and
// submission.

#include "provider_class.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_jmap::jmap_provider {

namespace {

// An envelope address: an at sign, no control character and no white space (in the Unicode sense) at either
// end; nothing else of its syntax is judged here.
bool valid_envelope_address(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return false;
  auto characters = quillpost_platform::unicode::decode_utf8(text);
  if (!characters || characters->empty()) return false;
  if (std::ranges::any_of(*characters, quillpost_platform::unicode::is_control)) return false;
  return !quillpost_platform::unicode::is_white_space(characters->front()) &&
         !quillpost_platform::unicode::is_white_space(characters->back());
}

}  // namespace

// Imports and draft saves of the account run one after another, under the draft lock.
ProviderFuture<quillpost_contracts::support::ImportOutcome> JmapProvider::import_message(
    RemoteRef folder, quillpost_contracts::support::MessageImport item) {
  QP_CO_CHECK(validate(folder));
  auto guard = co_await draft_lock_.lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Import cancelled"));
  auto session = QP_CO_TRY(writable());
  auto target = QP_CO_TRY(resolve(*session, folder));
  co_return co_await mail::import_email(session, std::move(folder), std::move(target), std::move(item),
                                        std::nullopt, false);
}

ProviderFuture<void> JmapProvider::set_flags(std::vector<RemoteRef> messages,
                                             quillpost_contracts::support::FlagsPatch patch) {
  Json body = mail::flags_patch(patch);
  std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
  auto done = co_await patch_messages(std::move(messages), std::move(same));
  co_return done;
}

ProviderFuture<void> JmapProvider::set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                                std::vector<std::string> remove) {
  Json body = Json::object();
  for (const auto& keyword : add) {
    auto valid = QP_CO_TRY(mail::validate_keyword(keyword));
    body["keywords/" + mail::escape_pointer(valid)] = true;
  }
  for (const auto& keyword : remove) {
    auto valid = QP_CO_TRY(mail::validate_keyword(keyword));
    body["keywords/" + mail::escape_pointer(valid)] = nullptr;
  }
  std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
  auto done = co_await patch_messages(std::move(messages), std::move(same));
  co_return done;
}

ProviderFuture<std::vector<RemoteRef>> JmapProvider::move_messages(std::vector<RemoteRef> messages,
                                                                   RemoteRef target) {
  co_return co_await place_messages(std::move(messages), std::move(target), true);
}

ProviderFuture<std::vector<RemoteRef>> JmapProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                   RemoteRef target) {
  co_return co_await place_messages(std::move(messages), std::move(target), false);
}

ProviderFuture<void> JmapProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  for (const auto& message : messages) {
    QP_CO_CHECK(validate(message));
  }
  auto session = QP_CO_TRY(writable());
  std::map<std::string, std::vector<std::string>> by_account;
  for (const auto& message : messages) {
    auto resolved = QP_CO_TRY(resolve(*session, message));
    by_account[resolved.account_id].push_back(resolved.object_id);
  }
  for (auto& [account, ids] : by_account) {
    if (permanent) {
      auto done = co_await mail::destroy_emails(session, account, ids);
      if (!done) co_return done;
      continue;
    }
    QP_CO_LET(auto trash, find_role_folder(session, account, quillpost_contracts::model::FolderRole::Trash));
    auto trash_id = QP_CO_TRY(resolve(*session, trash));
    Json body{{"mailboxIds", Json{{trash_id.object_id, true}}}};
    std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
    auto done = co_await mail::update_emails(session, account, ids, std::move(same));
    if (!done) co_return done;
  }
  co_return std::expected<void, ProviderError>{};
}

// A draft that was submitted is the sent message once the server took it off the draft list: discarding
// the draft must not take the only copy of what was sent with it.
ProviderFuture<void> JmapProvider::discard_drafts(std::vector<RemoteRef> drafts) {
  auto session = QP_CO_TRY(writable());
  std::map<std::string, std::vector<std::string>> by_account;
  for (const auto& draft : drafts) {
    auto resolved = QP_CO_TRY(resolve(*session, draft));
    by_account[resolved.account_id].push_back(resolved.object_id);
  }
  for (auto& [account, ids] : by_account) {
    QP_CO_LET(auto records, mail::get_email_records(session, account, ids));
    std::vector<std::string> still_drafts;
    for (const auto& record : records)
      if (mail::flags_from_keywords(record.keywords).draft) still_drafts.push_back(record.id);
    if (still_drafts.empty()) continue;
    auto done = co_await mail::destroy_emails(session, account, std::move(still_drafts));
    if (!done) co_return done;
  }
  co_return std::expected<void, ProviderError>{};
}

ProviderFuture<RemoteRef> JmapProvider::save_draft(RemoteRef folder, std::string raw,
                                                   std::optional<RemoteRef> replaces) {
  QP_CO_CHECK(validate(folder));
  if (replaces) {
    QP_CO_CHECK(validate(*replaces));
  }
  auto guard = co_await draft_lock_.lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Draft saving cancelled"));
  auto session = QP_CO_TRY(writable());
  co_return co_await store_draft(session, std::move(folder), std::move(raw), std::move(replaces));
}

ProviderFuture<quillpost_contracts::support::SendReceipt> JmapProvider::send_message(
    std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) {
  auto not_sent = [](ProviderError error) {
    return std::unexpected(std::move(error).with_transmission(Transmission::None));
  };
  if (!valid_envelope_address(envelope.from) || envelope.to.empty() || envelope.to.size() > 1000 ||
      !std::ranges::all_of(envelope.to, valid_envelope_address))
    co_return not_sent(protocol("Invalid send envelope"));
  auto session = writable();
  if (!session) co_return not_sent(std::move(session.error()));
  const SessionPtr s = *session;
  if (!transport::has_capability(*s, transport::kSubmissionCapability))
    co_return not_sent(ProviderError::unsupported("JMAP mail submission"));
  if (envelope.request_delivery_receipt && !supports_delivery_receipts(*s))
    co_return not_sent(
        ProviderError::unsupported("This JMAP server does not advertise delivery receipts (DSN)"));
  auto identities = co_await get_identities(s);
  if (!identities) co_return not_sent(std::move(identities.error()));
  std::optional<std::string> identity_id;
  for (const auto& identity : *identities) {
    if (equal_ignoring_ascii_case(identity.email, envelope.from)) {
      identity_id = identity.id;
      break;
    }
  }
  if (!identity_id) co_return not_sent(ProviderError::auth(AuthError::PermissionDenied));
  std::string sender_account = s->primary_account_id;
  for (const auto& entry : s->accounts) {
    if (!entry.personal && equal_ignoring_ascii_case(entry.name, envelope.from)) {
      sender_account = entry.id;
      break;
    }
  }
  const bool primary = sender_account == s->primary_account_id;
  auto drafts = co_await find_role_folder(s, sender_account, quillpost_contracts::model::FolderRole::Drafts);
  if (!drafts) co_return not_sent(std::move(drafts.error()));
  std::optional<std::string> sent;
  if (keep_in_sent) {
    auto found = co_await find_role_folder(s, sender_account, quillpost_contracts::model::FolderRole::Sent);
    if (!found) co_return not_sent(std::move(found.error()));
    auto sent_id = resolve(*s, *found);
    if (!sent_id) co_return not_sent(std::move(sent_id.error()));
    sent = std::move(sent_id->object_id);
  }
  std::expected<RemoteRef, ProviderError> draft = std::unexpected(ProviderError::conflict());
  {
    auto guard = co_await draft_lock_.lock();
    if (!guard) co_return not_sent(ProviderError::network("Sending cancelled"));
    draft = co_await store_draft(s, *drafts, std::move(raw), std::nullopt);
  }
  if (!draft) co_return not_sent(std::move(draft.error()));
  auto email = resolve(*s, *draft);
  if (!email) co_return not_sent(std::move(email.error()));
  Json patch = Json::object();
  if (sent) {
    patch["keywords/$draft"] = nullptr;
    patch["mailboxIds"] = Json{{*sent, true}};
  }
  Json mail_from{{"email", envelope.from}};
  Json rcpt_to = Json::array();
  for (const auto& recipient : envelope.to) {
    Json entry{{"email", recipient}};
    if (envelope.request_delivery_receipt) entry["parameters"] = Json{{"NOTIFY", "SUCCESS,FAILURE,DELAY"}};
    rcpt_to.push_back(std::move(entry));
  }
  if (envelope.request_delivery_receipt) mail_from["parameters"] = Json{{"RET", "HDRS"}};
  Json arguments{
      {"create", Json{{"qp", Json{{"identityId", *identity_id},
                                  {"emailId", email->object_id},
                                  {"envelope", Json{{"mailFrom", mail_from}, {"rcptTo", rcpt_to}}}}}}}};
  if (primary && sent) arguments["onSuccessUpdateEmail"] = Json{{"#qp", patch}};
  if (primary && !sent) arguments["onSuccessDestroyEmail"] = Json::array({"#qp"});
  const auto unknown = [] {
    return std::unexpected(
        ProviderError::protocol(
            "Submission status is unknown; check Sent before retrying to avoid duplicate delivery")
            .with_transmission(Transmission::Started));
  };
  std::vector<std::string> extra{std::string(transport::kSubmissionCapability)};
  auto result = co_await transport::call_method(s, s->primary_account_id, "EmailSubmission/set",
                                                std::move(extra), std::move(arguments));
  if (!result) {
    if (result.error().kind() == quillpost_contracts::provider::ProviderErrorKind::Network)
      co_return unknown();
    co_return std::unexpected(std::move(result.error()));
  }
  const bool answered = (result->contains("created") && (*result)["created"].is_object() &&
                         (*result)["created"].contains("qp")) ||
                        (result->contains("notCreated") && (*result)["notCreated"].is_object() &&
                         (*result)["notCreated"].contains("qp"));
  // Without an answer for the submission the server may have taken it: the caller must not send again.
  if (!answered) co_return unknown();
  if (auto ok = mail::confirm_set_result(*result, "created", "notCreated", "qp", false); !ok) {
    if (ok.error().kind() == quillpost_contracts::provider::ProviderErrorKind::SenderForbidden)
      (void)co_await mail::destroy_emails(s, email->account_id,
                                          std::vector<std::string>(1, email->object_id));
    co_return std::unexpected(std::move(ok.error()).with_transmission(Transmission::None));
  }
  if (!primary) {
    // The message is submitted: a failed tidy-up leaves the draft where it is but never turns the send into
    // a failure that would make the caller submit it again.
    if (sent) {
      std::function<Json(const std::string&)> same = [patch](const std::string&) { return patch; };
      (void)co_await mail::update_emails(s, email->account_id, std::vector<std::string>(1, email->object_id),
                                         std::move(same));
    } else {
      (void)co_await mail::destroy_emails(s, email->account_id,
                                          std::vector<std::string>(1, email->object_id));
    }
  }
  quillpost_contracts::support::SendReceipt receipt;
  receipt.remote = *draft;
  co_return receipt;
}

// Applies the same kind of patch to every message, account by account. With `only_account`, every message
// must belong to it (moves and copies stay inside one JMAP account).
boost::asio::awaitable<std::expected<void, ProviderError>> JmapProvider::patch_messages(
    std::vector<RemoteRef> messages, std::function<Json(const std::string&)> patch,
    std::optional<std::string> only_account, bool copying) {
  auto session = QP_CO_TRY(writable());
  std::map<std::string, std::vector<std::string>> by_account;
  for (const auto& message : messages) {
    auto resolved = QP_CO_TRY(resolve(*session, message));
    if (only_account && resolved.account_id != *only_account)
      co_return std::unexpected(copying ? ProviderError::unsupported("Copy between JMAP mail accounts")
                                        : ProviderError::unsupported("Move between JMAP mail accounts"));
    by_account[resolved.account_id].push_back(resolved.object_id);
  }
  for (auto& [account, ids] : by_account) {
    auto done = co_await mail::update_emails(session, account, ids, patch);
    if (!done) co_return done;
  }
  co_return std::expected<void, ProviderError>{};
}

// Puts messages into `target` of their own JMAP account: as their only folder (a move) or in addition to
// the folders that hold them (a copy). A JMAP message keeps its id either way.
boost::asio::awaitable<std::expected<std::vector<RemoteRef>, ProviderError>> JmapProvider::place_messages(
    std::vector<RemoteRef> messages, RemoteRef target, bool only_there) {
  QP_CO_CHECK(validate(target));
  auto session = QP_CO_TRY(writable());
  auto folder = QP_CO_TRY(resolve(*session, target));
  Json body = Json::object();
  if (only_there) {
    body["mailboxIds"] = Json{{folder.object_id, true}};
  } else {
    body["mailboxIds/" + mail::escape_pointer(folder.object_id)] = true;
  }
  std::function<Json(const std::string&)> same = [body](const std::string&) { return body; };
  std::optional<std::string> only = folder.account_id;
  QP_CO_AWAIT_CHECK(patch_messages(messages, std::move(same), std::move(only), !only_there));
  co_return messages;
}

// Stores the bytes in the drafts folder as a new Email with "$draft" alone and retires the version they
// replace. The import is conditional on the state the old version was read in, so a change by another
// client in between fails it; a save repeated after its answer was lost finds the revision it stored by
// its bytes. Runs under the draft lock.
boost::asio::awaitable<std::expected<RemoteRef, ProviderError>> JmapProvider::store_draft(
    SessionPtr session, RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) {
  auto mailbox = QP_CO_TRY(resolve(*session, folder));
  std::optional<ResolvedId> old;
  if (replaces) {
    auto resolved = QP_CO_TRY(resolve(*session, *replaces));
    // A draft replaces only a version in the account it is saved to.
    if (resolved.account_id != mailbox.account_id)
      co_return std::unexpected(
          ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
    old = std::move(resolved);
  }
  const auto stored_draft = [&mailbox](const mail::WireEmail& record) {
    return mail::flags_from_keywords(record.keywords).draft && mail::in_mailbox(record, mailbox.object_id);
  };
  const auto reference = [this, &mailbox](const std::string& id) {
    return RemoteRef{account_, encode_remote_id(mailbox.account_id, id), std::nullopt};
  };

  auto bytes = std::make_shared<std::string>(std::move(raw));
  quillpost_contracts::support::MessageImport item;
  QP_CO_LET(auto fingerprint, mail::fingerprint_blocking(bytes));
  item.fingerprint = fingerprint;
  item.meta.received_at = quillpost_contracts::DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  item.meta.flags.draft = true;

  std::optional<std::string> state;
  if (old) {
    QP_CO_LET(auto replaced, mail::get_replacement_record(session, old->account_id, old->object_id));
    if (replaced.record && mail::in_mailbox(*replaced.record, mailbox.object_id)) {
      // Still in the folder but no longer a draft: someone else's now.
      if (!mail::flags_from_keywords(replaced.record->keywords).draft)
        co_return std::unexpected(ProviderError::conflict());
      state = std::move(replaced.state);
    } else {
      // Gone or moved out: right only when an earlier save of these bytes went through and retired it.
      QP_CO_LET(auto candidate, mail::find_fingerprint_candidate(session, mailbox.account_id,
                                                                 mailbox.object_id, bytes, item.fingerprint));
      if (!candidate) co_return std::unexpected(ProviderError::conflict());
      QP_CO_LET(auto record, mail::get_email_record(session, mailbox.account_id, *candidate));
      if (!stored_draft(record)) co_return std::unexpected(ProviderError::conflict());
      co_return reference(*candidate);
    }
  }

  item.raw = std::move(bytes);
  QP_CO_LET(auto outcome,
            mail::import_email(session, folder, mailbox, std::move(item), std::move(state), true));
  RemoteRef stored = outcome.remote();
  auto id = QP_CO_TRY(resolve(*session, stored)).object_id;
  // The server may change what it stores; a copy that is not a draft in the folder is not this revision.
  QP_CO_LET(auto created, mail::get_email_record(session, mailbox.account_id, id));
  if (!stored_draft(created)) co_return std::unexpected(ProviderError::conflict());
  if (!old || old->object_id == id) co_return stored;

  // The replaced version is retired as it is now: gone or moved out of the folder, there is nothing to
  // retire; filed elsewhere too, it only leaves the folder; no longer a draft, it is someone else's.
  QP_CO_LET(auto replaced, mail::get_replacement_record(session, old->account_id, old->object_id));
  if (!replaced.record) co_return stored;
  const auto& record = *replaced.record;
  if (!mail::in_mailbox(record, mailbox.object_id)) co_return stored;
  if (!mail::flags_from_keywords(record.keywords).draft) co_return std::unexpected(ProviderError::conflict());
  const auto folders =
      std::ranges::count_if(record.mailbox_ids, [](const auto& entry) { return entry.second; });
  Json retire{{"ifInState", replaced.state}};
  const bool elsewhere = folders > 1;
  if (elsewhere) {
    retire["update"][old->object_id] =
        Json{{"mailboxIds/" + mail::escape_pointer(mailbox.object_id), nullptr}};
  } else {
    retire["destroy"] = Json::array({old->object_id});
  }
  QP_CO_LET(auto answer,
            transport::call_method(session, old->account_id, "Email/set", {}, std::move(retire)));
  QP_CO_CHECK(elsewhere
                  ? mail::confirm_set_result(answer, "updated", "notUpdated", old->object_id, false)
                  : mail::confirm_set_result(answer, "destroyed", "notDestroyed", old->object_id, false));
  co_return stored;
}

}  // namespace quillpost_jmap::jmap_provider
