// The planner's half of the fixtures of assistant_harness.hpp: a scripted model answers the plan
// questions, and a confirmed plan runs through the core's executor.

#include <mutex>

#include "assistant_harness.hpp"
#include "quillpost_core/assistant/ai_assistant/action_runner.hpp"
#include "quillpost_core/assistant/ai_assistant/planner.hpp"

namespace quillpost_sync::testing {

namespace qc = quillpost_contracts;
namespace ai_assistant = quillpost_core::ai_assistant;
namespace execute = quillpost_core::ai_runtime::assistant_execute;
namespace planning = quillpost_core::ai_runtime::assistant;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

namespace {

// The model's answer to the next plan question.
std::mutex model_mutex;
// Written by plan() and read by scripted_model, both under model_mutex. It keeps its value until
// the next plan() overwrites it.
std::string model_answer;

// Ignores the question it is given, so every question asked during one plan gets the same text.
boost::asio::awaitable<std::expected<std::string, quillpost_core::CoreError>> scripted_model(
    planning::PlanQuestion) {
  // The coroutine never suspends while it holds this lock, since nothing is awaited before the
  // answer is copied out.
  std::lock_guard lock(model_mutex);
  co_return model_answer;
}

bool enabled() { return true; }

}  // namespace
ai_assistant::AssistantPlan AssistantHarness::plan(const std::string& instruction,
                                                   const std::vector<std::string>& actions,
                                                   std::optional<LocalId> source,
                                                   const std::string& request) {
  {
    // The lock ends with this block, before run() below: scripted_model takes the same
    // non-recursive mutex, and holding it across the run would deadlock.
    std::lock_guard lock(model_mutex);
    model_answer = R"({"actions":[)";
    // The actions are joined as they stand, without escaping, so each must already be JSON: a and
    // b give {"actions":[a,b]}, and an empty list gives {"actions":[]}.
    for (std::size_t i = 0; i < actions.size(); ++i) model_answer += (i ? "," : "") + actions[i];
    model_answer += "]}";
  }
  ai_assistant::AssistantPlanInput input{instruction,  request,      source,
                                         std::nullopt, std::nullopt, std::string("Europe/Amsterdam")};
  auto made = run(planning::plan_assistant_actions(
      core(), planning::PlannerServices{&scripted_model, &enabled, plans_, {}, &enabled}, std::move(input)));
  EXPECT_TRUE(made) << made.error().message;
  // A failed plan is recorded but does not stop the test; the caller gets an empty plan and must
  // check the number of actions before indexing.
  return made ? *made : ai_assistant::AssistantPlan{};
}

// Passes on only the plan's id and request id, not its actions, so a caller can hand in an empty
// register to act as if the plan had left memory. An error is returned for the caller to check.
std::expected<ai_assistant::AssistantReceipt, quillpost_core::CoreError> AssistantHarness::confirm(
    std::shared_ptr<execute::AssistantPlanRegister> plans, const ai_assistant::AssistantPlan& plan,
    std::vector<ai_assistant::AssistantActionChoice> choices) {
  return run(execute::execute_assistant_plan(
      core(), execute::ExecutionServices{std::move(plans), &enabled, &execute::execute_action},
      ai_assistant::AssistantExecuteInput{plan.id, plan.request_id, std::move(choices), true, std::nullopt}));
}

}  // namespace quillpost_sync::testing
