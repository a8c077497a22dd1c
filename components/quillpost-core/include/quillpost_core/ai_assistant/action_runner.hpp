#pragma once
// Carrying out one confirmed assistant action: a summary, a mail search or a question are answered at
// once; a planned message is saved as a local draft behind its receipt, and queued for sending when the
// user approved this run, so that a repeated request never saves or sends it twice. Revising a draft and
// storing an appointment are not carried out here yet: they come back for review.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/ai_assistant/execution.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {

/// Answers one action's outcome. Errors: the draft skeleton's, the receipt's ("Assistant rules changed.
/// Review the plan again", "Storage worker stopped", the store's).
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> execute_action(
    Core core, ActionRequest request);

/// Execution over the runtime's plan register, with local AI enabled as the state says.
ExecutionServices local_execution(ai::AiStatePtr state, ai::AiRuntimePtr runtime);

}  // namespace quillpost_core::ai_runtime::assistant_execute
