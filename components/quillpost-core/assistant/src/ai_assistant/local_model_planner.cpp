// The plan question asked of the local model server, one at a time with every other model request.

#include "quillpost_core/ai/language_model.hpp"
#include "quillpost_core/ai_assistant/planner.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::ai_runtime::assistant {

namespace {

constexpr std::uint32_t kPlanMaxTokens = 2200;
constexpr double kPlanTemperature = 0.2;
constexpr std::uint64_t kPlanAnswerBytes = 131072;

bool models_ready(const ai::AiState& state) {
  return check_models_ready(ai::status_snapshot(state)).has_value();
}

boost::asio::awaitable<std::expected<std::string, CoreError>> ask_local_model(ai::AiStatePtr state,
                                                                              ai::AiRuntimePtr runtime,
                                                                              PlanQuestion question) {
  auto permit = co_await runtime->queue().acquire();
  if (!permit) co_return std::unexpected(protocol_error("Local AI queue stopped"));
  const auto snapshot = ai::status_snapshot(*state);
  auto model_path = QP_CO_TRY(verified_language_model(snapshot, *runtime));
  QP_CO_LET(auto endpoint, ai::ensure_server_running(runtime, model_path, snapshot.hardware.tier));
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
  services.ai_ready = [state] { return models_ready(*state); };
  services.ask_model = [state, runtime](PlanQuestion question) {
    return ask_local_model(state, runtime, std::move(question));
  };
  return services;
}

}  // namespace quillpost_core::ai_runtime::assistant
