// The plan question asked of the local model server, one at a time with every other model request.

#include <filesystem>

#include "quillpost_core/ai_assistant/planner.hpp"

namespace quillpost_core::ai_runtime::assistant {

namespace {

constexpr std::uint32_t kPlanMaxTokens = 2200;
constexpr double kPlanTemperature = 0.2;
constexpr std::uint64_t kPlanAnswerBytes = 131072;

bool models_ready(const ai::AiState& state) {
  const auto snapshot = ai::status_snapshot(state);
  return snapshot.choice == ai::AiChoice::Enabled && snapshot.phase == ai::AiPhase::ModelsReady;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> ask_local_model(ai::AiStatePtr state,
                                                                              ai::AiRuntimePtr runtime,
                                                                              PlanQuestion question) {
  auto permit = co_await runtime->queue().acquire();
  if (!permit) co_return std::unexpected(protocol_error("Local AI queue stopped"));
  const auto snapshot = ai::status_snapshot(*state);
  const ai::AiDownload* download = nullptr;
  for (const auto& d : snapshot.downloads) {
    if (d.id == snapshot.language_model_id && d.verified) {
      download = &d;
      break;
    }
  }
  if (download == nullptr)
    co_return std::unexpected(protocol_error("The local language model is not verified"));
  const auto model_path = runtime->options().data_dir / "models" / download->filename;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_path, ec)) {
    co_return std::unexpected(protocol_error("The local language model is missing"));
  }
  auto endpoint = co_await ai::ensure_server_running(runtime, model_path, snapshot.hardware.tier);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // A named form, moved in: g++ 12 destroys a braced temporary argument of a coroutine twice.
  ai::ChatExchangeForm form;
  form.format_type = "json_object";
  form.max_body_bytes = kPlanAnswerBytes;
  form.too_large = "The local AI response is too large";
  form.no_content = "The local AI runtime returned no plan";
  auto content = co_await ai::exchange_chat_completion_as(
      runtime, *endpoint, std::move(question.system_prompt), std::move(question.context_json),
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
