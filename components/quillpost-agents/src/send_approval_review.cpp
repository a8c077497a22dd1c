// The person's review of an agent's pending sends.
#include <algorithm>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/grant_checks.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_platform/result.hpp"
#include "send_approval_steps.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;
using send_steps::Answer;
using send_steps::SendAt;

}  // namespace

namespace send_steps {

// The send time an approval body holds: absent or null is none; a string must be an RFC 3339 time.
std::expected<SendAt, CoreError> send_at_of(const json& body) {
  const auto it = body.find("send_at");
  if (it == body.end() || it->is_null()) return SendAt();
  if (!it->is_string()) return std::unexpected(protocol_error(texts::kInvalidRequestFields));
  auto parsed = quillpost_contracts::json::parse_date_time(it->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(protocol_error(texts::kInvalidRequestFields));
  return SendAt(*parsed);
}

const std::string* approval_member(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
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

// The grant an approval was asked under, as it is now. Errors: Forbidden (the grant is gone, revoked, or no
// longer allowed to send), journal unavailable.
std::expected<Grant, CoreError> approving_grant(AgentJournal& journal, const json& body) {
  const std::string* grant_id = approval_member(body, "grant_id");
  if (grant_id == nullptr) return std::unexpected(protocol_error(texts::kInvalidApproval));
  auto grant = QP_TRY(load_grant(journal, *grant_id));
  if (grant.revoked || !grant.permissions.send) return std::unexpected(forbidden_error());
  return grant;
}

}  // namespace send_steps

namespace {

Answer rejected(AgentJournal& journal, const Grant& grant, const std::string& approval_id, json body) {
  const std::string request_id = *send_steps::approval_member(body, "request_id");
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

boost::asio::awaitable<Answer> approved(std::shared_ptr<AgentAccessRuntime> runtime,
                                        quillpost_core::Core core, Grant grant, std::string approval_id,
                                        json body) {
  auto draft_id = QP_CO_TRY(request_local_id_from_value(body.value("draft_id", json())));
  QP_CO_AWAIT_CHECK(tools::authorize_item(core, grant, draft_id));
  QP_CO_LET(auto draft, quillpost_core::compose::new_draft(core, quillpost_core::compose::ComposeKind::New,
                                                           draft_id, std::nullopt));
  auto send_at = QP_CO_TRY(send_steps::send_at_of(body));
  auto snapshot = QP_CO_TRY(draft_snapshot_hash(draft, send_at));
  const std::string* asked = send_steps::approval_member(body, "snapshot_hash");
  if (asked == nullptr || *asked != snapshot)
    co_return std::unexpected(conflict_error(texts::kSnapshotChanged));

  // The approval is taken: from here on the outcome is recorded, whatever it is.
  AgentJournal& journal = *runtime->journal;
  const std::string request_id = *send_steps::approval_member(body, "request_id");
  auto taken = QP_CO_TRY(take_approval(journal, grant, request_id, approval_id, std::move(body)));
  body = std::move(taken);
  auto outcome =
      co_await send_steps::submit_send(runtime, core, grant, request_id, std::move(draft), send_at);
  co_return send_steps::record_review_outcome(journal, grant, std::move(body), std::move(outcome));
}

}  // namespace

boost::asio::awaitable<Answer> review_send_approval(std::shared_ptr<AgentAccessRuntime> runtime,
                                                    std::string approval_id, bool approve) {
  auto guard = co_await runtime->lock.lock();
  if (!guard || !runtime->journal) co_return std::unexpected(journal_unavailable());
  AgentJournal& journal = *runtime->journal;
  auto body = QP_CO_TRY(load_approval(journal, approval_id));
  if (body.value("status", json()) != json("pending"))
    co_return std::unexpected(conflict_error(texts::kNotPending));
  auto grant = QP_CO_TRY(send_steps::approving_grant(journal, body));
  QP_CO_AWAIT_CHECK(check_grant_against_core(runtime->core, grant));
  if (send_steps::approval_member(body, "request_id") == nullptr) {
    co_return std::unexpected(protocol_error(texts::kInvalidApproval));
  }
  if (!approve) co_return rejected(journal, grant, approval_id, std::move(body));
  if (!runtime->core) co_return std::unexpected(protocol_error(tools::texts::kToolsUnavailable));
  co_return co_await approved(runtime, *runtime->core, std::move(grant), std::move(approval_id),
                              std::move(body));
}

}  // namespace quillpost_agents
