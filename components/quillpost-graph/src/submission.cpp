// Drafts and sending. Both act at most once per content: a record keyed by the SHA-256 of the MIME bytes
// is written to the account's state store before the request that creates or sends a draft leaves, and
// completed once Graph confirmed it. A record left pending refuses the same bytes instead of repeating a
// write whose outcome is unknown.

#include <algorithm>
#include <set>

#include "exchange.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_graph {

namespace http = quillpost_net::http;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// save_draft and send_message must both hash the untouched bytes: one byte of difference gives
// another key, and the saved draft is no longer found for sending.
std::string content_key(std::string_view raw) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(raw));
}

// Objects built outside coroutine frames (g++ 12 cannot keep initializer lists in them).
nlohmann::json record_of(std::string_view key1, nlohmann::json value1, std::string_view key2,
                         nlohmann::json value2) {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(key1)] = std::move(value1);
  out[std::string(key2)] = std::move(value2);
  return out;
}

nlohmann::json recipient_of(const std::string& address) {
  nlohmann::json out = nlohmann::json::object();
  out["emailAddress"]["address"] = address;
  return out;
}

// A missing member, a null or the string "true" all count as false, so an answer that does not say
// isDraft is treated as no draft.
bool is_true(const nlohmann::json& value, std::string_view name) {
  const auto* m = member(value, name);
  return m && m->is_boolean() && m->get<bool>();
}

}  // namespace

namespace submission {

// Addresses are compared in one way on both sides (ASCII letters folded): a header address with a
// non-ASCII capital still matches its own envelope entry.
std::vector<std::string> header_recipient_set(const std::vector<quillpost_contracts::model::Address>& to,
                                              const std::vector<quillpost_contracts::model::Address>& cc) {
  std::set<std::string> set;
  for (const auto* list : {&to, &cc})
    for (const auto& address : *list) set.insert(ascii_lower(address.email));
  return {set.begin(), set.end()};
}

// The envelope may hold more than the headers, and those extra entries are what bcc_recipients
// returns. A message without To and Cc passes, leaving the whole envelope as blind copies.
bool envelope_covers_headers(const std::vector<std::string>& header_set,
                             const std::vector<std::string>& envelope) {
  std::set<std::string> lowered;
  for (const auto& recipient : envelope) lowered.insert(ascii_lower(recipient));
  return std::all_of(header_set.begin(), header_set.end(),
                     [&](const std::string& a) { return lowered.contains(a); });
}

std::vector<std::string> bcc_recipients(const std::vector<std::string>& header_set,
                                        const std::vector<std::string>& envelope) {
  std::vector<std::string> out;
  for (const auto& recipient : envelope)
    if (!std::binary_search(header_set.begin(), header_set.end(), ascii_lower(recipient)))
      out.push_back(recipient);
  return out;
}

}  // namespace submission

// New bytes go through pending record, upload and confirmed record; bytes confirmed before skip
// the upload and reuse the recorded id. Both ways then meet at the check of the draft on the
// server, and `previous` is removed only after that.
qcp::ProviderFuture<RemoteRef> GraphProvider::save_draft(RemoteRef folder, std::string raw,
                                                         std::optional<RemoteRef> previous) {
  // Keeps the provider alive while the coroutine is suspended, even if the caller drops its own
  // reference.
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!owns(folder) || (previous && !owns(*previous))) co_return std::unexpected(invalid_response_error());
  if (raw.size() > kLargestDraft) co_return std::unexpected(ProviderError::too_large(kLargestDraft));
  if (!state_) co_return std::unexpected(invalid_response_error());
  // Held until the coroutine ends, and taken by send_message too, so no other save or send through
  // this lock comes between reading a record and completing it.
  auto guard = co_await submission_lock_.lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Microsoft draft upload was cancelled"));

  const std::string key = "draft:" + content_key(raw);
  QP_CO_LET(auto record_text, state_->load_state(key));
  std::string draft_id;
  if (record_text) {
    auto record = parse_json(*record_text).value_or(nlohmann::json());
    // The folder is not part of the key. The same bytes saved earlier into another folder
    // therefore meet that record here and end as a conflict, not as a second copy.
    const auto* recorded_folder = member(record, "folder");
    if (!recorded_folder || !recorded_folder->is_string() ||
        recorded_folder->get_ref<const std::string&>() != folder.remote_id)
      co_return std::unexpected(ProviderError::conflict());
    // The id tells a confirmed record from a pending one: {"folder":…,"pending":true} has none,
    // and its upload may or may not have made a draft.
    const auto* id = member(record, "id");
    if (!id || !id->is_string()) {
      co_return std::unexpected(
          ProviderError::protocol("A previous Microsoft draft upload was not confirmed. Check Drafts in "
                                  "Outlook before creating another "
                                  "draft"));
    }
    draft_id = id->get<std::string>();
  } else {
    // Written before the request, so that a program ended midway still leaves a trace of the
    // attempt. A false answer means that another writer stored this key after the load above.
    const nlohmann::json pending = record_of("folder", folder.remote_id, "pending", true);
    QP_CO_LET(const bool written, state_->write_state_if_absent(key, pending.dump()));
    if (!written) co_return std::unexpected(ProviderError::conflict());
    QP_CO_LET(auto token, tokens_->access_token());
    auto url = QP_CO_TRY(url_of(path("me", "mailFolders", folder.remote_id, "messages")));
    http::HttpRequest request;
    request.method = "POST";
    request.url = url.href();
    request.headers.add("Authorization", "Bearer " + token, true);
    // Asks for an id that survives a move to another folder. The id is recorded, and later saves
    // and send_message look the draft up by it.
    request.headers.add("Prefer", R"(IdType="ImmutableId")");
    // Graph takes a whole MIME message as base64 text under this content type; with a JSON type it
    // would expect a message object.
    request.headers.add("Content-Type", "text/plain");
    request.body = quillpost_platform::base64_encode(raw);
    auto answer = co_await detail::exchange(http_.get(), std::move(request), kJsonLimit);
    if (!answer.head_seen)
      co_return std::unexpected(ProviderError::protocol("Microsoft draft upload could not be confirmed"));
    // The status decides, whatever became of the body after it.
    if (answer.status < 200 || answer.status > 299) {
      co_return std::unexpected(
          ProviderError::protocol("Microsoft draft upload was not confirmed. Check Drafts before retrying"));
    }
    // The draft exists by now, but without a readable body its id is unknown, so the record stays
    // pending.
    if (answer.too_large || answer.error) co_return std::unexpected(invalid_response_error());
    auto created = parse_json(answer.body);
    if (!created) co_return std::unexpected(invalid_response_error());
    auto id = QP_CO_TRY(required_string_field(*created, "id"));
    if (!is_true(*created, "isDraft")) co_return std::unexpected(invalid_response_error());
    draft_id = std::move(id);
    // Replaces the pending record under the same key. From here on a repeated save of these bytes
    // finds the id and uploads nothing.
    const nlohmann::json confirmed = record_of("folder", folder.remote_id, "id", draft_id);
    QP_CO_AWAIT_CHECK(state_->write_state(key, confirmed.dump()));
  }

  // Needed for a recorded id as well: since it was written the draft may have been sent, moved or
  // deleted elsewhere.
  QP_CO_LET(auto saved, get_message_state(draft_id));
  if (!is_true(saved, "isDraft") || non_empty_string(saved, "parentFolderId") != folder.remote_id)
    co_return std::unexpected(ProviderError::conflict());

  // Saving unchanged bytes again yields the id of `previous` itself, and removing that would
  // delete the draft just confirmed.
  if (previous && previous->remote_id != draft_id) {
    auto old = co_await get_message_state(previous->remote_id);
    // A previous revision that is already gone needs no removal; other errors stop here. The new
    // draft is recorded by then, so a repeated call does not upload it twice.
    if (!old && !old.error().is(qcp::ProviderErrorKind::NotFound)) co_return std::unexpected(old.error());
    if (old) {
      if (!is_true(*old, "isDraft")) co_return std::unexpected(ProviderError::conflict());
      // A previous draft that now lies in another folder is left where it is.
      if (non_empty_string(*old, "parentFolderId") == folder.remote_id) {
        // The superseded revision goes to Deleted Items, never away for good.
        std::vector<RemoteRef> superseded{*previous};
        QP_CO_AWAIT_CHECK(move_messages_to_deleted_items(std::move(superseded), false));
      }
    }
  }
  co_return remote_ref(std::move(draft_id));
}

// Order matters: the checks and the PATCH come first and can be repeated, then the submission
// record is written, and only then does the send leave.
qcp::ProviderFuture<qcs::SendReceipt> GraphProvider::send_message(std::string raw, qcs::SmtpEnvelope envelope,
                                                                  bool keep_in_sent) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!keep_in_sent)
    co_return std::unexpected(ProviderError::unsupported("Microsoft submission always saves a sent copy"));
  auto guard = co_await submission_lock_.lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Microsoft submission was cancelled"));
  if (!state_) co_return std::unexpected(invalid_response_error());

  const std::string key = content_key(raw);
  QP_CO_LET(auto record_text, state_->load_state("draft:" + key));
  // Only bytes saved (and confirmed) as a draft by save_draft can be sent: Graph sends a server draft.
  if (!record_text) co_return std::unexpected(invalid_response_error());
  const auto record = parse_json(*record_text).value_or(nlohmann::json());
  // A draft record still pending has no id, so an unconfirmed upload cannot be sent.
  auto draft_id = non_empty_string(record, "id");
  if (!draft_id) co_return std::unexpected(invalid_response_error());
  QP_CO_LET(auto state, get_message_state(*draft_id));
  if (!is_true(state, "isDraft")) co_return std::unexpected(ProviderError::conflict());

  auto folder_id = QP_CO_TRY(required_string_field(record, "folder"));
  auto parsed = QP_CO_TRY(quillpost_mime::parse_message(raw, remote_ref(folder_id), {}));
  const auto& message = parsed.message;
  // One sender, equal to the envelope's apart from ASCII case, and at least one recipient are
  // required before anything on the server is changed.
  if (message.from.size() != 1 || ascii_lower(message.from.front().email) != ascii_lower(envelope.from) ||
      envelope.to.empty())
    co_return std::unexpected(invalid_response_error());
  for (const auto& recipient : envelope.to)
    if (has_control_character(recipient)) co_return std::unexpected(invalid_response_error());
  // Graph sends to the recipients stored in the draft, so an envelope that leaves out a To or Cc
  // address could not be honoured and is refused.
  const auto header_set = submission::header_recipient_set(message.to, message.cc);
  if (!submission::envelope_covers_headers(header_set, envelope.to))
    co_return std::unexpected(invalid_response_error());
  nlohmann::json bcc = nlohmann::json::array();
  for (const auto& recipient : submission::bcc_recipients(header_set, envelope.to))
    bcc.push_back(recipient_of(recipient));
  // Sent even when the list is empty and the receipt flag false, so that values from an earlier
  // attempt on the same draft are replaced.
  nlohmann::json patch = record_of("bccRecipients", std::move(bcc), "isDeliveryReceiptRequested",
                                   envelope.request_delivery_receipt);
  // Stands before the submission record on purpose: if it fails, nothing blocks another attempt.
  QP_CO_AWAIT_CHECK(send_change("PATCH", path("me", "messages", *draft_id), std::nullopt, std::move(patch)));

  const std::string submission_key = "submission:" + key;
  const nlohmann::json pending = record_of("id", *draft_id, "pending", true);
  QP_CO_LET(const bool written, state_->write_state_if_absent(submission_key, pending.dump()));
  // This content was sent already, or a send of it was left unconfirmed: never send it again.
  if (!written) co_return std::unexpected(ProviderError::conflict());
  auto sent =
      co_await send_change("POST", path("me", "messages", *draft_id, "send"), std::nullopt, std::nullopt);
  // The record stays pending, and the error tells the caller that the message may have gone out.
  if (!sent) co_return std::unexpected(std::move(sent.error()).with_transmission(qcp::Transmission::Unknown));
  // Pending or accepted, the mere presence of this record stops another send; this form adds that
  // Graph took the message.
  const nlohmann::json accepted = record_of("accepted", true, "id", *draft_id);
  QP_CO_AWAIT_CHECK(state_->write_state(submission_key, accepted.dump()));
  qcs::SendReceipt receipt;
  // The id is moved out only now, after the path and both records were built from it.
  receipt.remote = remote_ref(std::move(*draft_id));
  receipt.message_id = message.message_id;
  co_return receipt;
}

}  // namespace quillpost_graph
