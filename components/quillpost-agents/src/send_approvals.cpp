#include "quillpost_agents/send_approvals.hpp"

#include <algorithm>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/calendar_reading.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/compose/new_draft.hpp"
#include "quillpost_core/compose/send.hpp"
#include "quillpost_core/listings.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_contracts::DateTime;
using quillpost_contracts::model::Draft;
using quillpost_core::CoreError;
using quillpost_core::calendar::EventDraft;
using Answer = std::expected<json, CoreError>;
using SendAt = std::optional<DateTime>;

constexpr std::string_view kMissingRequestId = "Missing request ID";
constexpr std::string_view kNoRandom = "Secure random generator unavailable";

json send_at_value(const SendAt& send_at) {
  return send_at ? json(quillpost_contracts::json::format_date_time(*send_at)) : json(nullptr);
}

// The send time an approval body holds: absent or null is none; a string must be an RFC 3339 time.
std::expected<SendAt, CoreError> send_at_of(const json& body) {
  const auto it = body.find("send_at");
  if (it == body.end() || it->is_null()) return SendAt();
  if (!it->is_string()) return std::unexpected(protocol_error(texts::kInvalidRequestFields));
  auto parsed = quillpost_contracts::json::parse_date_time(it->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(protocol_error(texts::kInvalidRequestFields));
  return SendAt(*parsed);
}

const std::string* string_member(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The draft may be sent under this grant: its account, its stored message, its account's Drafts folder and,
// for each attachment, the attachments permission and the message it comes from.
boost::asio::awaitable<std::expected<void, CoreError>> authorize_draft_operation(quillpost_core::Core core,
                                                                                 Grant grant, Draft draft) {
  if (auto scoped = tools::check_account_scope(grant, draft.account_id); !scoped) co_return scoped;
  if (!draft.id) co_return std::unexpected(protocol_error(texts::kSaveFirst));
  QP_CO_LET(auto stored, tools::authorize_item(core, grant, *draft.id));
  if (stored.account_id != draft.account_id) co_return std::unexpected(forbidden_error());
  QP_CO_LET(auto folders, quillpost_core::list_folders(core, draft.account_id));
  const auto drafts = std::find_if(folders.begin(), folders.end(), [&](const auto& folder) {
    return folder.account_id == draft.account_id &&
           folder.role == quillpost_contracts::model::FolderRole::Drafts;
  });
  if (drafts == folders.end()) co_return std::unexpected(protocol_error(texts::kNoDraftsFolder));
  QP_CO_AWAIT_CHECK(tools::check_item_scope(core, grant, drafts->id));
  for (const auto& attachment : draft.attachments) {
    if (!grant.permissions.attachments) co_return std::unexpected(forbidden_error());
    QP_CO_AWAIT_CHECK(tools::authorize_item(core, grant, attachment.source_id));
  }
  co_return std::expected<void, CoreError>{};
}

// Counts and records the send, queues exactly that revision and answers the draft's send status. Each step
// may run again for the same request: the count and record once per request id, the queueing once per
// draft and send time.
boost::asio::awaitable<Answer> counted_send(std::shared_ptr<AgentAccessRuntime> runtime,
                                            quillpost_core::Core core, Grant grant, std::string request_id,
                                            LocalId draft_id, std::uint32_t revision, SendAt send_at) {
  if (!runtime->journal) co_return std::unexpected(journal_unavailable());
  QP_CO_CHECK(
      record_submission(*runtime->journal, grant, request_id, draft_id, std::chrono::system_clock::now()));
  QP_CO_AWAIT_CHECK(quillpost_core::compose::send::queue_approved_send(core, draft_id, revision, send_at));
  co_return co_await send_status(core, std::move(grant), draft_id);
}

// The submission step of a draft as it was just opened and checked.
boost::asio::awaitable<Answer> submit_send(std::shared_ptr<AgentAccessRuntime> runtime,
                                           quillpost_core::Core core, Grant grant, std::string request_id,
                                           Draft draft, SendAt send_at) {
  if (!draft.id) co_return std::unexpected(protocol_error(texts::kSaveFirst));
  if (!draft.revision) co_return std::unexpected(protocol_error(texts::kRevisionMissing));
  const LocalId id = *draft.id;
  const std::uint32_t revision = *draft.revision;
  QP_CO_AWAIT_CHECK(authorize_draft_operation(core, grant, std::move(draft)));
  co_return co_await counted_send(std::move(runtime), core, std::move(grant), std::move(request_id), id,
                                  revision, send_at);
}

// The pending approval of a draft: what the person reviews, and the fingerprint of exactly what is sent.
std::expected<json, CoreError> approval_body(const Grant& grant, const Draft& draft, const std::string& id,
                                             const std::string& request_id, const SendAt& send_at) {
  auto snapshot = QP_TRY(draft_snapshot_hash(draft, send_at));
  try {
    namespace cj = quillpost_contracts::json;
    return json{{"id", id},
                {"grant_id", grant.id},
                {"agent_name", grant.name},
                {"draft_id", draft.id->to_string()},
                {"revision", *draft.revision},
                {"account_id", draft.account_id.to_string()},
                {"subject", draft.subject},
                {"from", draft.identity_email},
                {"to", cj::to_tree(draft.to)},
                {"cc", cj::to_tree(draft.cc)},
                {"bcc", cj::to_tree(draft.bcc)},
                {"text", draft.text},
                {"html", draft.html ? json(*draft.html) : json(nullptr)},
                {"attachments", send_attachment_summaries(draft.attachments)},
                {"send_at", send_at_value(send_at)},
                {"created_at", agent_time_text(std::chrono::system_clock::now())},
                {"status", "pending"},
                {"snapshot_hash", std::move(snapshot)},
                {"request_id", request_id}};
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kInvalidSnapshot));
  }
}

// What a send of an appointment's scheduling messages is recorded under: no draft id holds a colon.
std::string invitation_target(const EventDraft& draft) {
  return "event:" + (draft.id ? draft.id->to_string() : "new:" + draft.calendar_id.to_string());
}

// Counts the send of the appointment's scheduling messages under the request id (once), then saves the
// appointment with them and answers its event detail.
boost::asio::awaitable<Answer> counted_invitations(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   quillpost_core::Core core, Grant grant,
                                                   std::string request_id, EventDraft draft) {
  if (!runtime->journal) co_return std::unexpected(journal_unavailable());
  QP_CO_CHECK(record_submission(*runtime->journal, grant, request_id, invitation_target(draft),
                                std::chrono::system_clock::now()));
  QP_CO_LET(auto saved, quillpost_core::calendar::upsert_event(core, std::move(draft), true));
  co_return tools::encoded_event_detail(saved);
}

std::expected<std::string, CoreError> event_snapshot_hash(const json& event) {
  try {
    return sha256_hex(event.dump(-1, ' ', false, json::error_handler_t::strict));
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kInvalidSnapshot));
  }
}

// The pending approval of an appointment's scheduling messages, in the shape of a mail send's approval so
// the settings window shows it the same way: the recipients as "to", what is sent as the subject, the
// appointment's description as the text; "kind" and "event" (the draft that is saved once approved) stay
// in the journal.
std::expected<json, CoreError> invitation_body(const Grant& grant, const EventDraft& draft, LocalId account,
                                               const std::vector<quillpost_contracts::model::Address>& to,
                                               const std::string& id, const std::string& request_id) {
  try {
    namespace cj = quillpost_contracts::json;
    json event = cj::to_tree(draft);
    auto snapshot = QP_TRY(event_snapshot_hash(event));
    const bool cancelled = draft.status == quillpost_contracts::model::EventStatus::Cancelled;
    const std::string_view what = cancelled  ? "Cancellation: "
                                  : draft.id ? "Updated invitation: "
                                             : "Invitation: ";
    return json{{"id", id},
                {"grant_id", grant.id},
                {"agent_name", grant.name},
                {"draft_id", draft.id ? draft.id->to_string() : std::string()},
                {"revision", 0},
                {"account_id", account.to_string()},
                {"subject", std::string(what) + draft.title},
                {"from", draft.organizer ? draft.organizer->email : std::string()},
                {"to", cj::to_tree(to)},
                {"cc", json::array()},
                {"bcc", json::array()},
                {"text", draft.description},
                {"html", nullptr},
                {"attachments", json::array()},
                {"send_at", nullptr},
                {"created_at", agent_time_text(std::chrono::system_clock::now())},
                {"status", "pending"},
                {"snapshot_hash", std::move(snapshot)},
                {"request_id", request_id},
                {"kind", kInvitationApprovalKind},
                {"event", std::move(event)}};
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kInvalidSnapshot));
  }
}

// The appointment draft an invitation approval holds, unchanged since it was asked for.
std::expected<EventDraft, CoreError> approved_event(const json& body) {
  const auto event = body.find("event");
  const std::string* asked = string_member(body, "snapshot_hash");
  if (event == body.end() || asked == nullptr)
    return std::unexpected(protocol_error(texts::kInvalidApproval));
  auto snapshot = event_snapshot_hash(*event);
  if (!snapshot || *snapshot != *asked) return std::unexpected(protocol_error(texts::kInvalidApproval));
  auto draft = quillpost_contracts::json::from_tree<EventDraft>(*event);
  if (!draft) return std::unexpected(protocol_error(texts::kInvalidApproval));
  return std::move(*draft);
}

// Stores how a taken approval ended: its status, the agent's receipt and the audit entry, stopping at the
// first journal failure.
Answer record_review_outcome(AgentJournal& journal, const Grant& grant, json body, Answer outcome) {
  const std::string id = body.value("id", std::string());
  const std::string request_id = body.value("request_id", std::string());
  body["status"] = outcome ? "queued" : "failed";
  QP_CHECK(save_approval(journal, id, std::move(body)));
  const ReceiptOutcome record = outcome ? ReceiptOutcome(*outcome) : ReceiptOutcome(outcome.error());
  QP_CHECK(store_receipt_outcome(journal, grant.id, request_id, record));
  QP_CHECK(append_audit(journal, grant, kReviewAuditTool, outcome ? "queued" : "error", request_id, {}));
  return outcome;
}

// The grant an approval was asked under, as it is now. Errors: not found (the grant is gone), Forbidden
// (revoked, or no longer allowed to send), journal unavailable.
std::expected<Grant, CoreError> approving_grant(AgentJournal& journal, const json& body) {
  const std::string* grant_id = string_member(body, "grant_id");
  if (grant_id == nullptr) return std::unexpected(protocol_error(texts::kInvalidApproval));
  auto grant = load_grant(journal, *grant_id);
  if (!grant) {
    if (is_journal_unavailable(grant.error())) return std::unexpected(std::move(grant.error()));
    return std::unexpected(grant_not_found());
  }
  if (grant->revoked || !grant->permissions.send) return std::unexpected(forbidden_error());
  return grant;
}

Answer rejected(AgentJournal& journal, const Grant& grant, const std::string& approval_id, json body) {
  const std::string request_id = *string_member(body, "request_id");
  body["status"] = "rejected";
  QP_CHECK(save_approval(journal, approval_id, std::move(body)));
  json value = json{{"approval_id", approval_id}, {"status", "rejected"}};
  QP_CHECK(store_receipt_outcome(journal, grant.id, request_id, ReceiptOutcome(value)));
  QP_CHECK(append_audit(journal, grant, kReviewAuditTool, "rejected", request_id, {}));
  return value;
}

// Takes an approval for its send: the request's receipt is cleared and the approval marked "submitting", so
// that from here on its outcome is recorded, whatever it is. Answers the approval as stored.
Answer take_approval(AgentJournal& journal, const Grant& grant, const std::string& request_id,
                     const std::string& approval_id, json body) {
  QP_CHECK(reset_receipt(journal, grant.id, request_id));
  body["status"] = "submitting";
  QP_CHECK(save_approval(journal, approval_id, body));
  return load_approval(journal, approval_id).value_or(std::move(body));
}

// An approved appointment with its scheduling messages: the grant must still reach its calendar, then the
// approval is taken and the appointment saved with them. The window hears {"approval_id", "status":
// "invitations_sent"}; the agent's request is answered with the event detail.
boost::asio::awaitable<Answer> approved_invitation(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   quillpost_core::Core core, Grant grant,
                                                   std::string approval_id, json body) {
  auto draft = QP_CO_TRY(approved_event(body));
  if (!grant.permissions.calendar) co_return std::unexpected(forbidden_error());
  QP_CO_AWAIT_CHECK(tools::authorize_calendar(core, grant, draft.calendar_id));
  AgentJournal& journal = *runtime->journal;
  const std::string request_id = *string_member(body, "request_id");
  auto taken = QP_CO_TRY(take_approval(journal, grant, request_id, approval_id, std::move(body)));
  body = std::move(taken);
  auto outcome = co_await counted_invitations(runtime, core, grant, request_id, std::move(draft));
  QP_CO_CHECK(record_review_outcome(journal, grant, std::move(body), std::move(outcome)));
  co_return json{{"approval_id", approval_id}, {"status", "invitations_sent"}};
}

bool is_invitation(const json& body) { return body.value("kind", json()) == json(kInvitationApprovalKind); }

boost::asio::awaitable<Answer> approved(std::shared_ptr<AgentAccessRuntime> runtime,
                                        quillpost_core::Core core, Grant grant, std::string approval_id,
                                        json body) {
  if (is_invitation(body)) {
    co_return co_await approved_invitation(std::move(runtime), core, std::move(grant), std::move(approval_id),
                                           std::move(body));
  }
  auto draft_id = QP_CO_TRY(request_local_id_from_value(body.value("draft_id", json())));
  QP_CO_AWAIT_CHECK(tools::authorize_item(core, grant, draft_id));
  QP_CO_LET(auto draft, quillpost_core::compose::new_draft(core, quillpost_core::compose::ComposeKind::New,
                                                           draft_id, std::nullopt));
  auto send_at = QP_CO_TRY(send_at_of(body));
  auto snapshot = QP_CO_TRY(draft_snapshot_hash(draft, send_at));
  const std::string* asked = string_member(body, "snapshot_hash");
  if (asked == nullptr || *asked != snapshot)
    co_return std::unexpected(conflict_error(texts::kSnapshotChanged));

  // The approval is taken: from here on the outcome is recorded, whatever it is.
  AgentJournal& journal = *runtime->journal;
  const std::string request_id = *string_member(body, "request_id");
  auto taken = QP_CO_TRY(take_approval(journal, grant, request_id, approval_id, std::move(body)));
  body = std::move(taken);
  auto outcome = co_await submit_send(runtime, core, grant, request_id, std::move(draft), send_at);
  co_return record_review_outcome(journal, grant, std::move(body), std::move(outcome));
}

// A send approved before the program ended, finished now: the draft is queued already or still waits, so
// it is not reopened; the revision the person approved is queued (once).
boost::asio::awaitable<Answer> resumed(std::shared_ptr<AgentAccessRuntime> runtime, quillpost_core::Core core,
                                       json body) {
  AgentJournal& journal = *runtime->journal;
  auto grant = approving_grant(journal, body);
  if (!grant) {
    if (is_journal_unavailable(grant.error())) co_return std::unexpected(std::move(grant.error()));
    // Without its grant nothing can be counted against it; the approval ends failed, unaudited.
    body["status"] = "failed";
    const std::string id = body.value("id", std::string());
    QP_CO_CHECK(save_approval(journal, id, std::move(body)));
    co_return std::unexpected(std::move(grant.error()));
  }
  const std::string* request_id = string_member(body, "request_id");
  if (is_invitation(body)) {
    // A creation is made once under its creation token; a change whose save went through before the end
    // meets its own new revision and ends failed, the appointment saved.
    auto draft = approved_event(body);
    Answer outcome = std::unexpected(protocol_error(texts::kInvalidApproval));
    if (request_id != nullptr && draft) {
      outcome = co_await counted_invitations(runtime, core, *grant, *request_id, std::move(*draft));
    }
    co_return record_review_outcome(journal, *grant, std::move(body), std::move(outcome));
  }
  auto draft_id = request_local_id_from_value(body.value("draft_id", json()));
  auto send_at = send_at_of(body);
  const auto revision = body.find("revision");
  Answer outcome = std::unexpected(protocol_error(texts::kInvalidApproval));
  if (request_id != nullptr && draft_id && send_at && revision != body.end() &&
      revision->is_number_unsigned() && revision->get<std::uint64_t>() <= UINT32_MAX) {
    outcome = co_await counted_send(runtime, core, *grant, *request_id, *draft_id,
                                    revision->get<std::uint32_t>(), *send_at);
  }
  co_return record_review_outcome(journal, *grant, std::move(body), std::move(outcome));
}

}  // namespace

std::expected<std::string, CoreError> draft_snapshot_hash(const Draft& draft, const SendAt& send_at) {
  try {
    const json pair = json::array({quillpost_contracts::json::to_tree(draft), send_at_value(send_at)});
    return sha256_hex(pair.dump(-1, ' ', false, json::error_handler_t::strict));
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kInvalidSnapshot));
  }
}

bool same_recipient_address(std::string_view address, std::string_view entry) {
  const auto a = address.rfind('@');
  const auto b = entry.rfind('@');
  if (a == std::string_view::npos || b == std::string_view::npos) return false;
  return address.substr(0, a) == entry.substr(0, b) &&
         ascii_iequal(address.substr(a + 1), entry.substr(b + 1));
}

bool has_unlisted_recipient(const Draft& draft, const std::vector<std::string>& allowed) {
  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
    for (const auto& address : *list) {
      const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
        return same_recipient_address(address.email, entry);
      });
      if (!listed) return true;
    }
  }
  return false;
}

json send_attachment_summaries(const std::vector<quillpost_contracts::model::DraftAttachment>& list) {
  json out = json::array();
  for (const auto& attachment : list) {
    out.push_back(json{{"filename", attachment.filename ? json(*attachment.filename) : json(nullptr)},
                       {"mime_type", attachment.mime_type},
                       {"size", attachment.size}});
  }
  return out;
}

boost::asio::awaitable<Answer> request_send(ToolContext context, LocalId draft_id, std::uint32_t revision,
                                            SendAt send_at) {
  if (!context.request_id) co_return std::unexpected(protocol_error(kMissingRequestId));
  auto core = QP_CO_TRY(tools::tool_core(context));
  QP_CO_AWAIT_CHECK(tools::authorize_item(core, context.grant, draft_id));
  QP_CO_LET(auto draft, quillpost_core::compose::new_draft_entry(
                            core, quillpost_core::compose::ComposeKind::New, draft_id));
  QP_CO_AWAIT_CHECK(authorize_draft_operation(core, context.grant, draft));
  if (!draft.revision || *draft.revision != revision) {
    co_return std::unexpected(conflict_error(texts::kDraftChanged));
  }
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) {
    co_return std::unexpected(protocol_error(texts::kRecipientRequired));
  }
  const Grant& grant = context.grant;
  if (grant.send_policy.mode == "automatic") {
    if (has_unlisted_recipient(draft, grant.send_policy.allowed_recipients)) {
      co_return std::unexpected(forbidden_error());
    }
    co_return co_await submit_send(context.runtime, core, grant, *context.request_id, std::move(draft),
                                   send_at);
  }
  if (!context.runtime->journal) co_return std::unexpected(journal_unavailable());
  auto id = random_hex_token();
  if (!id) co_return std::unexpected(protocol_error(kNoRandom));
  auto body = QP_CO_TRY(approval_body(grant, draft, *id, *context.request_id, send_at));
  QP_CO_CHECK(save_approval(*context.runtime->journal, *id, std::move(body)));
  co_return json{{"approval_id", *id}, {"draft_id", draft_id.to_string()}, {"status", "pending_approval"}};
}

boost::asio::awaitable<Answer> request_invitations(
    ToolContext context, EventDraft draft, std::vector<quillpost_contracts::model::Address> recipients) {
  if (!context.request_id) co_return std::unexpected(protocol_error(kMissingRequestId));
  const Grant& grant = context.grant;
  if (!grant.permissions.send) co_return std::unexpected(forbidden_error());
  auto core = QP_CO_TRY(tools::tool_core(context));
  QP_CO_LET(auto calendars, quillpost_core::calendar::list_calendars(core));
  const auto calendar = std::find_if(calendars.begin(), calendars.end(),
                                     [&](const auto& view) { return view.calendar.id == draft.calendar_id; });
  if (calendar == calendars.end()) co_return std::unexpected(forbidden_error());
  // The calendar's own addresses (its owner, its account) are the person's: nothing is sent to them.
  std::vector<std::string> own;
  if (const auto& owner = calendar->calendar.owner; owner && owner->find('@') != std::string::npos) {
    own.push_back(*owner);
  }
  QP_CO_LET(auto accounts, quillpost_core::list_accounts(core));
  for (const auto& account : accounts) {
    if (account.id == calendar->calendar.account_id) own.push_back(account.email);
  }
  std::erase_if(recipients, [&](const quillpost_contracts::model::Address& recipient) {
    return std::any_of(own.begin(), own.end(), [&](const std::string& mine) {
      return same_recipient_address(recipient.email, mine);
    });
  });
  if (grant.send_policy.mode == "automatic") {
    const auto& allowed = grant.send_policy.allowed_recipients;
    for (const auto& recipient : recipients) {
      const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
        return same_recipient_address(recipient.email, entry);
      });
      if (!listed) co_return std::unexpected(forbidden_error());
    }
    co_return co_await counted_invitations(context.runtime, core, grant, *context.request_id,
                                           std::move(draft));
  }
  if (!context.runtime->journal) co_return std::unexpected(journal_unavailable());
  auto id = random_hex_token();
  if (!id) co_return std::unexpected(protocol_error(kNoRandom));
  auto body = QP_CO_TRY(
      invitation_body(grant, draft, calendar->calendar.account_id, recipients, *id, *context.request_id));
  QP_CO_CHECK(save_approval(*context.runtime->journal, *id, std::move(body)));
  co_return json{{"approval_id", *id}, {"status", "pending_approval"}};
}

boost::asio::awaitable<Answer> send_status(quillpost_core::Core core, Grant grant, LocalId draft_id) {
  const std::int64_t row = draft_id.value();
  auto work = [row](const quillpost_store::Store& store) {
    return quillpost_store::send_replay::load_submission_in_read_tx(store, row);
  };
  QP_CO_LET(auto found, quillpost_core::run_storage_task(core, work));
  if (!found) {
    QP_CO_AWAIT_CHECK(tools::authorize_item(core, grant, draft_id));
    co_return json{{"draft_id", draft_id.to_string()}, {"status", "not_queued"}};
  }
  const auto& link = *found;
  QP_CO_CHECK(tools::check_account_scope(grant, LocalId::from_row(link.account_id)));
  const std::string_view status = link.state == "done"     ? "server_accepted"
                                  : link.state == "failed" ? "uncertain_or_failed"
                                                           : "queued";
  co_return json{{"delivery_guaranteed", false},
                 {"draft_id", draft_id.to_string()},
                 {"operation_id", std::to_string(link.operation_id)},
                 {"send_at_unix", link.payload.not_before},
                 {"status", status}};
}

boost::asio::awaitable<Answer> review_send_approval(std::shared_ptr<AgentAccessRuntime> runtime,
                                                    std::string approval_id, bool approve) {
  auto guard = co_await runtime->lock.lock();
  if (!guard || !runtime->journal) co_return std::unexpected(journal_unavailable());
  AgentJournal& journal = *runtime->journal;
  auto body = QP_CO_TRY(load_approval(journal, approval_id));
  if (body.value("status", json()) != json("pending"))
    co_return std::unexpected(conflict_error(texts::kNotPending));
  auto grant = QP_CO_TRY(approving_grant(journal, body));
  if (string_member(body, "request_id") == nullptr) {
    co_return std::unexpected(protocol_error(texts::kInvalidApproval));
  }
  if (!approve) co_return rejected(journal, grant, approval_id, std::move(body));
  if (!runtime->core) co_return std::unexpected(protocol_error(tools::texts::kToolsUnavailable));
  co_return co_await approved(runtime, *runtime->core, std::move(grant), std::move(approval_id),
                              std::move(body));
}

boost::asio::awaitable<std::expected<std::size_t, CoreError>> resume_approved_sends(
    std::shared_ptr<AgentAccessRuntime> runtime) {
  auto guard = co_await runtime->lock.lock();
  if (!guard || !runtime->journal) co_return std::unexpected(journal_unavailable());
  if (!runtime->core) co_return std::unexpected(protocol_error(tools::texts::kToolsUnavailable));
  auto waiting = QP_CO_TRY(approvals_with_status(*runtime->journal, "submitting"));
  std::size_t finished = 0;
  for (json& body : waiting) {
    auto outcome = co_await resumed(runtime, *runtime->core, std::move(body));
    if (!outcome && is_journal_unavailable(outcome.error()))
      co_return std::unexpected(std::move(outcome.error()));
    ++finished;
  }
  co_return finished;
}

}  // namespace quillpost_agents
