// The local AI control commands: each calls one operation of the shared AI state and answers its status.
// The operations write the AI state file, so they run on the blocking pool.

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "call.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/ai/composing.hpp"
#include "quillpost_core/ai/rewriting.hpp"
#include "quillpost_core/assistant/ai_assistant/action_runner.hpp"
#include "quillpost_core/assistant/ai_assistant/plan_edits.hpp"
#include "quillpost_core/assistant/ai_assistant/planner.hpp"

namespace quillpost_ipc::commands {

namespace {

namespace ai = quillpost_core::ai;

ai::AiStatePtr ai_state_of(Call& call) {
  auto state = call.state().ai();
  if (!state) call.reject_text(missing_runtime_text(call.command()));
  return state;
}

/// The AI state with its installed model runtime, for the commands that ask the local model.
struct LocalModel {
  ai::AiStatePtr state;
  ai::AiRuntimePtr runtime;

  /// The user's choice is (still) to use AI.
  bool enabled() const { return ai::status_snapshot(*state).choice == ai::AiChoice::Enabled; }
};

/// The AI state and its runtime; when either is missing the call is refused and nothing is answered.
std::optional<LocalModel> local_model_of(Call& call) {
  auto state = ai_state_of(call);
  if (!state) return std::nullopt;
  auto runtime = ai::installed_runtime(*state);
  if (!runtime) {
    call.reject(quillpost_core::protocol_error("The local AI runtime is not available"));
    return std::nullopt;
  }
  return LocalModel{std::move(state), std::move(runtime)};
}

/// When the model server is stopped around an operation.
enum class ServerStop : std::uint8_t { None, Before, AfterSuccess };

/// An operation of the shared AI state that gives a value of type R or the error.
template <typename R>
using StateOperation = std::function<std::expected<R, quillpost_core::CoreError>(const ai::AiStatePtr&)>;

/// Runs `operation(state)` on the blocking pool and answers its result; stops the model server around it
/// as `stop` says. One frame per result type: the operations differ only in the function they hold.
template <typename R>
boost::asio::awaitable<void> answer_state_operation(Call call, StateOperation<R> operation, ServerStop stop) {
  auto state = ai_state_of(call);
  if (!state) co_return;
  auto model_runtime = ai::installed_runtime(*state);
  if (stop == ServerStop::Before && model_runtime) co_await ai::stop_runtime(model_runtime);
  auto job = [state, operation]() { return operation(state); };
  auto result = co_await call.state().runtime->blocking(std::move(job));
  if (stop == ServerStop::AfterSuccess && result && model_runtime) co_await ai::stop_runtime(model_runtime);
  call.answer(result);
}

/// Hands `operation` to the frame of its result type.
template <typename Op>
boost::asio::awaitable<void> answer_with(Call call, Op operation, ServerStop stop = ServerStop::None) {
  using Result = std::invoke_result_t<Op&, const ai::AiStatePtr&>;
  using Value = typename Result::value_type;
  return answer_state_operation<Value>(std::move(call), StateOperation<Value>(std::move(operation)), stop);
}

using Status = std::expected<ai::AiStatus, quillpost_core::CoreError>;

/// An edit of a stored assistant plan: the runtime's plan register, whether AI is still enabled, the edit.
template <typename Input>
using PlanEdit = boost::asio::awaitable<
    std::expected<quillpost_core::ai_assistant::AssistantPlan, quillpost_core::CoreError>> (*)(
    Core, std::shared_ptr<quillpost_core::ai_runtime::assistant_execute::AssistantPlanRegister>, bool, Input);

/// Runs `edit` of a plan held by the installed runtime and answers the edited plan.
template <typename Input>
boost::asio::awaitable<void> answer_plan_edit(Call call, Core core, Input input, PlanEdit<Input> edit) {
  auto model = local_model_of(call);
  if (!model) co_return;
  auto plan =
      co_await edit(std::move(core), model->runtime->assistant_plans, model->enabled(), std::move(input));
  call.answer(plan);
}

}  // namespace

boost::asio::awaitable<void> ai_status(Call call) {
  // Whether the model server program is installed is looked at on every call: it can be added or
  // removed while the program runs.
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) {
    auto status = ai::status_snapshot(*s);
    auto runtime = ai::installed_runtime(*s);
    status.runtime_available =
        runtime && quillpost_core::ai_runtime::runtime_available(runtime->options().runtime_dir);
    return Status(std::move(status));
  });
}

boost::asio::awaitable<void> ai_activate(Call call, bool accept_embedding_terms) {
  return answer_with(std::move(call), [accept_embedding_terms](const ai::AiStatePtr& s) {
    return ai::activate(s, accept_embedding_terms);
  });
}

boost::asio::awaitable<void> ai_choice(Call call, ai::AiChoice choice) {
  // "Later" and "never" end the use of the model now: its server does not stay behind.
  return answer_with(
      std::move(call), [choice](const ai::AiStatePtr& s) { return ai::set_choice(s, choice); },
      ServerStop::AfterSuccess);
}

boost::asio::awaitable<void> ai_reminder_claim(Call call) {
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) { return ai::claim_reminder(s); });
}

boost::asio::awaitable<void> ai_download_pause(Call call) {
  return answer_with(
      std::move(call), [](const ai::AiStatePtr& s) { return ai::pause_download(s); },
      ServerStop::AfterSuccess);
}

boost::asio::awaitable<void> ai_download_resume(Call call) {
  return answer_with(std::move(call), [](const ai::AiStatePtr& s) { return ai::resume_download(s); });
}

boost::asio::awaitable<void> ai_download_cancel(Call call) {
  return answer_with(
      std::move(call), [](const ai::AiStatePtr& s) { return Status(ai::cancel_download(s)); },
      ServerStop::AfterSuccess);
}

boost::asio::awaitable<void> ai_deactivate(Call call, bool remove_models) {
  return answer_with(
      std::move(call), [remove_models](const ai::AiStatePtr& s) { return ai::deactivate(s, remove_models); },
      ServerStop::Before);
}

boost::asio::awaitable<void> ai_rewrite_selection(Call call, quillpost_core::ai_runtime::RewriteInput input) {
  auto model = local_model_of(call);
  if (!model) co_return;
  auto result =
      co_await quillpost_core::ai_runtime::rewrite_selection(model->runtime, model->state, std::move(input));
  call.answer(result);
}

boost::asio::awaitable<void> ai_compose_instruction(
    Call call, Core core, quillpost_core::ai_compose::ComposeInstructionInput input) {
  auto model = local_model_of(call);
  if (!model) co_return;
  auto result = co_await quillpost_core::ai_runtime::compose_from_instruction(
      model->state, model->runtime, std::move(core), std::move(input));
  call.answer(result);
}

boost::asio::awaitable<void> ai_assistant_plan(Call call, Core core,
                                               quillpost_core::ai_assistant::AssistantPlanInput input) {
  auto model = local_model_of(call);
  if (!model) co_return;
  auto services = quillpost_core::ai_runtime::assistant::local_model_planner(model->state, model->runtime);
  auto plan = co_await quillpost_core::ai_runtime::assistant::plan_assistant_actions(
      std::move(core), std::move(services), std::move(input));
  call.answer(plan);
}

boost::asio::awaitable<void> ai_assistant_update_content(
    Call call, Core core, quillpost_core::ai_assistant::AssistantMailEditInput input) {
  return answer_plan_edit(std::move(call), std::move(core), std::move(input),
                          &quillpost_core::ai_assistant::update_plan_content);
}

boost::asio::awaitable<void> ai_assistant_select_account(
    Call call, Core core, quillpost_core::ai_assistant::AssistantAccountSelectionInput input) {
  return answer_plan_edit(std::move(call), std::move(core), std::move(input),
                          &quillpost_core::ai_assistant::select_plan_account);
}

boost::asio::awaitable<void> ai_assistant_execute(Call call, Core core,
                                                  quillpost_core::ai_assistant::AssistantExecuteInput input) {
  auto model = local_model_of(call);
  if (!model) co_return;
  namespace execute = quillpost_core::ai_runtime::assistant_execute;
  auto receipt = co_await execute::execute_assistant_plan(
      std::move(core), execute::local_execution(model->state, model->runtime), std::move(input));
  call.answer(receipt);
}

}  // namespace quillpost_ipc::commands
