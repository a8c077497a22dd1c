// The sends the person approved before the program last ended, finished after a restart, and the send
// status of a draft.
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "send_approval_steps.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;
using quillpost_core::calendar::EventDraft;
using send_steps::Answer;
using send_steps::SendAt;

// A send approved before the program ended, finished now: the draft is queued already or still waits, so
// it is not reopened; the revision the person approved is queued (once).
boost::asio::awaitable<Answer> resumed(std::shared_ptr<AgentAccessRuntime> runtime, quillpost_core::Core core,
                                       json body) {
  AgentJournal& journal = *runtime->journal;
  auto grant = send_steps::approving_grant(journal, body);
  if (!grant) {
    if (is_journal_unavailable(grant.error())) co_return std::unexpected(std::move(grant.error()));
    // Without its grant nothing can be counted against it; the approval ends failed, unaudited.
    body["status"] = "failed";
    const std::string id = body.value("id", std::string());
    QP_CO_CHECK(save_approval(journal, id, std::move(body)));
    co_return std::unexpected(std::move(grant.error()));
  }
  const std::string* request_id = send_steps::approval_member(body, "request_id");
  if (send_steps::is_invitation(body)) {
    // A creation is made once under its creation token; a change whose save went through before the end
    // meets its own new revision and ends failed, the appointment saved.
    auto draft = send_steps::approved_event(body);
    Answer outcome = std::unexpected(protocol_error(texts::kInvalidApproval));
    if (request_id != nullptr && draft) {
      outcome =
          co_await send_steps::counted_invitations(runtime, core, *grant, *request_id, std::move(*draft));
    }
    co_return send_steps::record_review_outcome(journal, *grant, std::move(body), std::move(outcome));
  }
  auto draft_id = request_local_id_from_value(body.value("draft_id", json()));
  auto send_at = send_steps::send_at_of(body);
  const auto revision = body.find("revision");
  Answer outcome = std::unexpected(protocol_error(texts::kInvalidApproval));
  if (request_id != nullptr && draft_id && send_at && revision != body.end() &&
      revision->is_number_unsigned() && revision->get<std::uint64_t>() <= UINT32_MAX) {
    outcome = co_await send_steps::counted_send(runtime, core, *grant, *request_id, *draft_id,
                                                revision->get<std::uint32_t>(), *send_at);
  }
  co_return send_steps::record_review_outcome(journal, *grant, std::move(body), std::move(outcome));
}

}  // namespace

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
