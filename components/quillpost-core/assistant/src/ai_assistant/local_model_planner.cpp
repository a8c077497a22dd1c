// The plan question asked of the local model server: a planning run holds the model queue's permit (shared
// with every other model request) from before it gathers its context until it ends.

#include "quillpost_core/ai/language_model.hpp"
#include "quillpost_core/assistant/ai_assistant/planner.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::ai_runtime::assistant {

namespace {

constexpr std::uint32_t kPlanMaxTokens = 2200;
constexpr double kPlanTemperature = 0.2;
constexpr std::uint64_t kPlanAnswerBytes = 131072;

// The status the request was checked against, kept for its turn.
using CheckedStatus = std::shared_ptr<std::optional<ai::AiStatus>>;

bool models_ready(const ai::AiState& state, const CheckedStatus& checked) {
  *checked = ai::status_snapshot(state);
  return check_models_ready(**checked).has_value();
}

// The run's turn: one permit of the request queue, then the verified language model of the status the
// request was checked against.
boost::asio::awaitable<std::expected<ModelTurn, CoreError>> take_model_turn(ai::AiStatePtr state,
                                                                            ai::AiRuntimePtr runtime,
                                                                            CheckedStatus checked) {
  auto permit = co_await runtime->queue().acquire();
  if (!permit) co_return std::unexpected(protocol_error("Local AI queue stopped"));
  const ai::AiStatus snapshot = *checked ? **checked : ai::status_snapshot(*state);
  auto model_path = QP_CO_TRY(verified_language_model(snapshot, *runtime));
  ModelTurn turn;
  turn.permit = std::move(*permit);
  turn.model_file = std::move(model_path);
  turn.hardware_tier = snapshot.hardware.tier;
  co_return turn;
}

// Asked within the run's turn, which holds the queue's permit.
boost::asio::awaitable<std::expected<std::string, CoreError>> ask_local_model(ai::AiRuntimePtr runtime,
                                                                              PlanQuestion question) {
  QP_CO_LET(auto endpoint, ai::ensure_server_running(runtime, std::move(question.model_file),
                                                     std::move(question.hardware_tier)));
  // A named form, moved in: g++ 12 destroys a braced temporary argument of a coroutine twice.
  ai::ChatExchangeForm form;
  form.format_type = "json_object";
  form.max_body_bytes = kPlanAnswerBytes;
  form.too_large = "The local AI response is too large";
  form.no_content = "The local AI runtime returned no plan";
  auto content = co_await ai::exchange_chat_completion_as(
      runtime, endpoint, std::move(question.system_prompt), std::move(question.context_json),
      std::move(question.schema), kPlanTemperature, kPlanMaxTokens, std::move(form));
  co_return content;
}

}  // namespace

PlannerServices local_model_planner(ai::AiStatePtr state, ai::AiRuntimePtr runtime) {
  PlannerServices services;
  services.plans = runtime->assistant_plans;
  auto checked = std::make_shared<std::optional<ai::AiStatus>>();
  services.ai_ready = [state, checked] { return models_ready(*state, checked); };
  services.ai_enabled = [state] { return ai::status_snapshot(*state).choice == ai::AiChoice::Enabled; };
  services.take_turn = [state, runtime, checked] { return take_model_turn(state, runtime, checked); };
  services.ask_model = [runtime](PlanQuestion question) {
    return ask_local_model(runtime, std::move(question));
  };
  return services;
}

}  // namespace quillpost_core::ai_runtime::assistant
