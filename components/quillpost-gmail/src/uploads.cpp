// Uploads of whole messages: drafts, sends and imports. Each is keyed by its content in the state rows, so
// that the engine's replay of an interrupted upload finds what the first attempt stored instead of storing
// (or sending) the message a second time.

#include <algorithm>
#include <set>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_mime/trace_header.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;
using detail::ascii_iequal;
using detail::ascii_lower;
using detail::cancelled;
using detail::hex_digest;
using detail::nonempty_text;
using qc::provider::ProviderErrorKind;
using qc::provider::Transmission;
using transport::GoogleApi;

namespace {

ProviderError incomplete_upload() { return detail::incomplete_response(); }

std::int64_t unix_now(const quillpost_platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The record a draft save or an import claims its content with, just before the upload.
Json pending_upload() { return Json{{"pending", true}}; }

// A record written just before a send whose outcome is not known yet.
Json pending_record(const quillpost_platform::Clock& clock) {
  return Json{{"pending", true}, {"since", unix_now(clock)}};
}

bool is_pending(const Json& value) {
  if (!value.is_object()) return false;
  auto pending = value.find("pending");
  return pending != value.end() && pending->is_boolean() && pending->get<bool>();
}

// Seconds until a send that left `record` behind may be made again, 0 once it may: an interrupted send
// that Gmail did not take must not block its content for ever, but while Gmail's search may still miss the
// copy in Sent that the first attempt left, the retry waits.
std::uint64_t pending_wait(const Json& record, const quillpost_platform::Clock& clock,
                           std::chrono::seconds grace) {
  std::int64_t since = 0;
  if (auto s = record.find("since"); s != record.end() && s->is_number_integer())
    since = s->get<std::int64_t>();
  const std::int64_t ready = since + grace.count();
  const std::int64_t now = unix_now(clock);
  return now >= ready ? 0 : static_cast<std::uint64_t>(ready - now);
}

const Json* find_draft_of(const std::vector<Json>& drafts, std::string_view message_id) {
  for (const auto& draft : drafts) {
    if (!draft.is_object()) continue;
    auto message = draft.find("message");
    if (message == draft.end() || !message->is_object()) continue;
    auto id = message->find("id");
    if (id != message->end() && id->is_string() && id->get_ref<const std::string&>() == message_id)
      return &draft;
  }
  return nullptr;
}

// The receipt of a message Gmail holds in Sent, once the caller's acceptance step has noted it.
Future<qc::support::SendReceipt> confirm_sent(qc::support::SendReceipt receipt,
                                              qc::provider::MailProvider::SubmissionSteps* steps) {
  if (steps->accepted) {
    qc::support::SendReceipt known;
    auto noted = co_await steps->accepted(known);
    if (!noted) co_return std::unexpected(std::move(noted.error()).with_transmission(Transmission::Started));
  }
  co_return receipt;
}

}  // namespace

// --- drafts

// Errors: Protocol "Invalid Google resource reference"; Unsupported "Save Google drafts in Drafts"; TooLarge;
// Conflict (an identical copy no draft holds, a replaced message that is no draft, or an earlier upload of
// these bytes with no copy found); Protocol "Incomplete Google response"; the requests' and the store's.
Future<RemoteRef> GmailProvider::save_draft(RemoteRef folder, std::string raw,
                                            std::optional<RemoteRef> replaces) {
  QP_CO_CHECK(check_ref(folder));
  if (folder.remote_id != "DRAFT")
    co_return std::unexpected(ProviderError::unsupported("Save Google drafts in Drafts"));
  if (raw.size() > kUploadLimit) co_return std::unexpected(ProviderError::too_large(kUploadLimit));
  if (replaces) {
    QP_CO_CHECK(check_ref(*replaces));
  }
  auto guard = co_await change_lock_.lock();
  if (!guard) co_return std::unexpected(cancelled());
  const std::string key = "draft:" + hex_digest(raw);
  transport::PageRequest listing;
  listing.path = {"drafts"};
  listing.query = {{"maxResults", "500"}};
  listing.items_key = "drafts";
  QP_CO_LET(auto drafts, transport::list_all_pages(&transport(), std::move(listing)));
  QP_CO_LET(auto copy, find_existing_copy("DRAFT", raw));
  if (copy) {
    const Json* draft = find_draft_of(drafts, copy->remote_id);
    if (!draft) co_return std::unexpected(ProviderError::conflict());
    const auto* draft_id = nonempty_text(*draft, "id");
    if (!draft_id) co_return std::unexpected(incomplete_upload());
    Json done{{"remote", remote_ref_to_json(*copy)}, {"draft_id", *draft_id}};
    QP_CO_AWAIT_CHECK(state().write_state(key, std::move(done)));
    co_return std::move(*copy);
  }
  const Json* replaced = nullptr;
  if (replaces) {
    replaced = find_draft_of(drafts, replaces->remote_id);
    if (!replaced) co_return std::unexpected(ProviderError::conflict());
  }
  // An earlier upload of these bytes whose copy was not found above may still have reached Gmail: its
  // record stays until a later look finds that copy, and nothing is uploaded blindly meanwhile.
  QP_CO_LET(auto inserted, state().write_state_if_absent(key, pending_upload()));
  if (!inserted) co_return std::unexpected(ProviderError::conflict());
  transport::GoogleRequest request;
  request.body = Json{{"message", {{"raw", encode_raw(raw)}}}};
  if (replaced) {
    const auto* draft_id = nonempty_text(*replaced, "id");
    if (!draft_id) co_return std::unexpected(incomplete_upload());
    request.method = "PUT";
    request.path = {"drafts", *draft_id};
  } else {
    request.method = "POST";
    request.path = {"drafts"};
  }
  QP_CO_LET(auto answer, transport::send_request(&transport(), std::move(request)));
  const auto* draft_id = nonempty_text(answer, "id");
  const Json* message = answer.is_object() && answer.contains("message") ? &answer["message"] : nullptr;
  const auto* message_id = message ? nonempty_text(*message, "id") : nullptr;
  if (!draft_id || !message_id) co_return std::unexpected(incomplete_upload());
  RemoteRef saved = ref(*message_id);
  Json done{{"remote", remote_ref_to_json(saved)}, {"draft_id", *draft_id}};
  QP_CO_AWAIT_CHECK(state().write_state(key, std::move(done)));
  co_return saved;
}

Future<void> GmailProvider::discard_drafts(std::vector<RemoteRef> drafts) {
  auto guard = co_await change_lock_.lock();
  if (!guard) co_return std::unexpected(cancelled());
  for (const auto& draft : drafts) {
    QP_CO_CHECK(check_ref(draft));
  }
  transport::PageRequest listing;
  listing.path = {"drafts"};
  listing.query = {{"maxResults", "500"}};
  listing.items_key = "drafts";
  QP_CO_LET(auto listed, transport::list_all_pages(&transport(), std::move(listing)));
  for (const auto& draft : drafts) {
    const Json* found = find_draft_of(listed, draft.remote_id);
    if (!found) continue;
    const auto* draft_id = nonempty_text(*found, "id");
    if (!draft_id) co_return std::unexpected(incomplete_upload());
    transport::GoogleRequest request;
    request.method = transport::kHttpDelete;
    request.path = {"drafts", *draft_id};
    auto deleted = co_await transport::send_request(&transport(), std::move(request));
    if (!deleted && !deleted.error().is(ProviderErrorKind::NotFound))
      co_return std::unexpected(std::move(deleted.error()));
  }
  co_return Result<void>();
}

// --- sending

Future<qc::support::SendReceipt> GmailProvider::send_message(std::string raw,
                                                             qc::support::SmtpEnvelope envelope, bool) {
  co_return co_await send_message_reporting(std::move(raw), std::move(envelope), SubmissionSteps());
}

// Every failure before the request leaves is marked as not transmitted. A send whose request may have
// reached Gmail (no answer, or an answer without the message id) leaves its record pending and is reported
// with the outcome open; a later attempt with the same bytes first looks for the copy in Sent and takes it
// as the result, so the message is never sent twice by a replay. Errors: Unsupported "Gmail delivery
// receipt requests"; Protocol "Google submission envelope does not match the prepared message", "Google
// submission recipients do not match the prepared message", "Invalid Google recipient", "Gmail submission
// status is unknown; check Sent before retrying"; TooLarge; the parser's, the store's and the request's.
Future<qc::support::SendReceipt> GmailProvider::send_message_reporting(std::string raw,
                                                                       qc::support::SmtpEnvelope envelope,
                                                                       SubmissionSteps steps) {
  const auto unsent = [](ProviderError error) {
    return std::unexpected(std::move(error).with_transmission(Transmission::None));
  };
  const auto unknown = [] {
    return std::unexpected(protocol_error("Gmail submission status is unknown; check Sent before retrying")
                               .with_transmission(Transmission::Started));
  };
  if (envelope.request_delivery_receipt)
    co_return unsent(ProviderError::unsupported("Gmail delivery receipt requests"));
  const RemoteRef draft_folder = ref("DRAFT");
  auto parsed = quillpost_mime::parse_message(raw, draft_folder, {});
  if (!parsed) co_return unsent(std::move(parsed.error()));
  const auto& message = parsed->message;
  if (message.from.size() != 1 || !ascii_iequal(message.from.front().email, envelope.from) ||
      !message.bcc.empty() || envelope.to.empty())
    co_return unsent(protocol_error("Google submission envelope does not match the prepared message"));
  std::set<std::string> header_set;
  for (const auto* list : {&message.to, &message.cc})
    for (const auto& address : *list) header_set.insert(ascii_lower(address.email));
  std::set<std::string> envelope_set;
  for (const auto& recipient : envelope.to) envelope_set.insert(ascii_lower(recipient));
  for (const auto& address : header_set)
    if (!envelope_set.contains(address))
      co_return unsent(protocol_error("Google submission recipients do not match the prepared message"));
  std::vector<std::string> hidden;
  for (const auto& recipient : envelope.to) {
    const bool plain = recipient.size() <= 254 && std::all_of(recipient.begin(), recipient.end(), [](char c) {
                         auto byte = static_cast<unsigned char>(c);
                         return byte >= 32 && byte < 127;
                       });
    if (!plain) co_return unsent(protocol_error("Invalid Google recipient"));
    auto round_trip = quillpost_mime::parse_message("Bcc: <" + recipient + ">\r\n\r\n", draft_folder, {});
    if (!round_trip) co_return unsent(std::move(round_trip.error()));
    if (round_trip->message.bcc.size() != 1 || round_trip->message.bcc.front().email != recipient)
      co_return unsent(protocol_error("Invalid Google recipient"));
    if (!header_set.contains(ascii_lower(recipient))) hidden.push_back("<" + recipient + ">");
  }
  std::string submitted;
  if (!hidden.empty()) {
    submitted = "Bcc: ";
    for (std::size_t i = 0; i < hidden.size(); ++i) submitted += (i ? ",\r\n " : "") + hidden[i];
    submitted += "\r\n";
  }
  submitted += raw;
  if (submitted.size() > kUploadLimit) co_return unsent(ProviderError::too_large(kUploadLimit));

  const auto& clock = transport().clock();
  const std::string send_key = "send:" + hex_digest(submitted);
  const auto receipt_for = [&](std::string id) {
    qc::support::SendReceipt receipt;
    receipt.remote = ref(std::move(id));
    return receipt;
  };

  auto record = co_await state().load_state(send_key);
  if (!record) co_return unsent(std::move(record.error()));
  if (*record) {
    if (const auto* sent_id = nonempty_text(**record, "sent"))
      co_return co_await confirm_sent(receipt_for(*sent_id), &steps);
    // An earlier attempt of these bytes did not end in a known refusal: Gmail may hold the message in Sent.
    auto copy = co_await find_existing_copy("SENT", submitted);
    if (!copy) co_return unsent(std::move(copy.error()));
    if (*copy) {
      Json done{{"sent", (*copy)->remote_id}};
      auto written = co_await state().write_state(send_key, std::move(done));
      if (!written)
        co_return std::unexpected(std::move(written.error()).with_transmission(Transmission::Started));
      co_return co_await confirm_sent(receipt_for((*copy)->remote_id), &steps);
    }
    if (is_pending(**record) && pending_wait(**record, clock, options().upload_grace) > 0)
      co_return unknown();
  }

  auto draft_state = co_await state().load_state("draft:" + hex_digest(raw));
  if (!draft_state) co_return unsent(std::move(draft_state.error()));
  transport::GoogleRequest request;
  request.method = "POST";
  const std::string encoded = encode_raw(submitted);
  if (*draft_state && (*draft_state)->is_object() && (*draft_state)->contains("draft_id") &&
      (**draft_state)["draft_id"].is_string()) {
    request.path = {"drafts", "send"};
    request.body = Json{{"id", (**draft_state)["draft_id"]}, {"message", {{"raw", encoded}}}};
  } else {
    request.path = {"messages", "send"};
    request.body = Json{{"raw", encoded}};
  }
  auto pending = co_await state().write_state(send_key, pending_record(clock));
  if (!pending) co_return unsent(std::move(pending.error()));
  if (steps.data_starting) {
    auto noted = co_await steps.data_starting();
    if (!noted) co_return unsent(std::move(noted.error()));
  }
  auto answer = co_await transport::send_request(&transport(), std::move(request));
  if (!answer) {
    const auto& error = answer.error();
    const bool maybe_accepted = error.is(ProviderErrorKind::Network);
    if (maybe_accepted) co_return unknown();
    // Gmail answered and refused: nothing was sent, and a later attempt may send at once.
    Json refusal{{"refused", true}};
    auto refused = co_await state().write_state(send_key, std::move(refusal));
    if (!refused) co_return unknown();
    co_return unsent(error);
  }
  const auto* id = nonempty_text(*answer, "id");
  if (!id) co_return unknown();
  Json done{{"sent", *id}};
  auto written = co_await state().write_state(send_key, std::move(done));
  if (!written)
    co_return std::unexpected(std::move(written.error()).with_transmission(Transmission::Started));
  co_return co_await confirm_sent(receipt_for(*id), &steps);
}

// --- import

// Errors: Protocol "Invalid Google resource reference", "MIME fingerprint mismatch"; TooLarge; Conflict (a
// remembered copy that differs, or an earlier insert of these bytes with no copy found); Protocol
// "Incomplete Google response"; the searches', label resolution's, the requests' and the store's.
Future<qc::support::ImportOutcome> GmailProvider::import_message(RemoteRef folder,
                                                                 qc::support::MessageImport item) {
  QP_CO_CHECK(check_ref(folder));
  auto guard = co_await change_lock_.lock();
  if (!guard) co_return std::unexpected(cancelled());
  if (!item.fingerprint_matches()) co_return std::unexpected(protocol_error("MIME fingerprint mismatch"));
  if (item.bytes().size() > kUploadLimit) co_return std::unexpected(ProviderError::too_large(kUploadLimit));
  const bool all_mail = folder.remote_id == kAllMail;
  const std::string key =
      "mail-import:" + folder.remote_id + ":" + qc::identity::fingerprint_to_hex(item.fingerprint);
  QP_CO_LET(auto stored, state().load_state(key));
  std::optional<RemoteRef> remembered;
  if (stored) remembered = read_remote_ref_json(*stored);
  if (remembered) {
    QP_CO_LET(auto bytes, fetch_raw_message(*remembered));
    if (!quillpost_mime::mime_matches_with_trace_header(item.bytes(), *bytes))
      co_return std::unexpected(ProviderError::conflict());
    if (!all_mail) {
      QP_CO_AWAIT_CHECK(batch_modify(std::vector<RemoteRef>(1, *remembered),
                                     transport::list_of(folder.remote_id), transport::list_of()));
    }
    co_return qc::support::ImportOutcome::already_present(std::move(*remembered));
  }
  QP_CO_LET(auto copy, find_existing_copy(folder.remote_id, std::string(item.bytes())));
  if (!copy && !all_mail) {
    QP_CO_LET(auto anywhere, find_existing_copy(std::string(kAnyMessage), std::string(item.bytes())));
    copy = std::move(anywhere);
    if (copy) {
      QP_CO_AWAIT_CHECK(batch_modify(std::vector<RemoteRef>(1, *copy), transport::list_of(folder.remote_id),
                                     transport::list_of()));
    }
  }
  if (copy) {
    auto receipt = QP_CO_TRY(decode_import_receipt(remote_ref_to_json(*copy)));
    QP_CO_AWAIT_CHECK(state().write_state(key, std::move(receipt)));
    co_return qc::support::ImportOutcome::already_present(std::move(*copy));
  }
  QP_CO_LET(auto labels, resolve_label_ids(item.meta.keywords, true));
  if (!all_mail) labels.push_back(folder.remote_id);
  if (!item.meta.flags.seen) labels.push_back("UNREAD");
  if (item.meta.flags.flagged) labels.push_back("STARRED");
  if (item.meta.flags.junk) labels.push_back("SPAM");
  if (item.meta.flags.deleted) labels.push_back("TRASH");
  // A pending record is an earlier insert that may have reached Gmail although its copy was not found
  // above: it stays until a later search finds that copy, and the message is never inserted blindly again.
  QP_CO_LET(auto inserted, state().write_state_if_absent(key, pending_upload()));
  if (!inserted) co_return std::unexpected(ProviderError::conflict());
  transport::GoogleRequest request;
  request.method = "POST";
  request.path = {"messages"};
  request.query = {{"internalDateSource", "dateHeader"}};
  request.body = Json{{"raw", encode_raw(item.bytes())}, {"labelIds", labels}};
  QP_CO_LET(auto answer, transport::send_request(&transport(), std::move(request)));
  const auto* id = nonempty_text(answer, "id");
  if (!id) co_return std::unexpected(incomplete_upload());
  RemoteRef imported = ref(*id);
  auto receipt = QP_CO_TRY(decode_import_receipt(remote_ref_to_json(imported)));
  QP_CO_AWAIT_CHECK(state().write_state(key, std::move(receipt)));
  co_return qc::support::ImportOutcome::imported(std::move(imported));
}

}  // namespace quillpost_gmail
