// The send status of a draft.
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

// Looks for a queued submission first, because that decides which scope check applies: without one
// the draft itself is authorized, with one the account recorded in the submission is checked. Both
// checks come before an answer is built.
boost::asio::awaitable<send_steps::Answer> send_status(quillpost_core::Core core, Grant grant,
                                                       LocalId draft_id) {
  using nlohmann::json;
  const std::int64_t row = draft_id.value();
  // Captures just the row number, by value, so the task holds no reference into this coroutine.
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
  // Any state besides "done" and "failed" reads as queued.
  const std::string_view status = link.state == "done"     ? "server_accepted"
                                  : link.state == "failed" ? "uncertain_or_failed"
                                                           : "queued";
  // delivery_guaranteed stays false even for "server_accepted", since a server taking a message
  // does not prove it arrived.
  co_return json{{"delivery_guaranteed", false},
                 {"draft_id", draft_id.to_string()},
                 {"operation_id", std::to_string(link.operation_id)},
                 {"send_at_unix", link.payload.not_before},
                 {"status", status}};
}

}  // namespace quillpost_agents
