// The steps of an agent's send after its checks: the draft's authorization under the grant and the counted
// submission of a draft.
#include <algorithm>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/calendar_reading.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_core/mail/compose/send.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_platform/result.hpp"
#include "send_approval_steps.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_contracts::model::Draft;
using quillpost_core::CoreError;
using send_steps::Answer;
using send_steps::SendAt;

}  // namespace

namespace send_steps {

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
  QP_CO_AWAIT_CHECK(tools::authorize_draft_operation(core, grant, std::move(draft)));
  co_return co_await counted_send(std::move(runtime), core, std::move(grant), std::move(request_id), id,
                                  revision, send_at);
}

}  // namespace send_steps

}  // namespace quillpost_agents
