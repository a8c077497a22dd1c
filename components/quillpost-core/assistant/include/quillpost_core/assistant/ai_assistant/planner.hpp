#pragma once
// Planning from an instruction: the model proposes once, and the program settles everything it is not
// trusted with (sending, account, recipients, calendar, zone, date and time) from the user's own words and
// the stored data.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/assistant/ai_assistant/execution.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/semaphore.hpp"

namespace quillpost_core::ai_runtime::assistant {

/// One question to the local model: its system prompt, the context object (compact JSON text), the JSON
/// Schema its answer must keep to, and the model file and hardware tier of the run's turn (empty without
/// one).
struct PlanQuestion {
  std::string system_prompt;
  std::string context_json;
  nlohmann::json schema;
  std::filesystem::path model_file;
  std::string hardware_tier;
};

/// The local model's turn for one planning run: the request queue's permit, held from before the context
/// is gathered until the run ends, and the verified language model the run asks.
struct ModelTurn {
  quillpost_platform::SemaphorePermit permit;
  std::filesystem::path model_file;
  std::string hardware_tier;
};

/// Waits for the model's turn.
using TakeModelTurn = std::function<boost::asio::awaitable<std::expected<ModelTurn, CoreError>>()>;

/// Asks the local model once and answers the message content of its first choice, unchanged; the queue,
/// the model server and the HTTP exchange are behind it.
using AskModelForPlan =
    std::function<boost::asio::awaitable<std::expected<std::string, CoreError>>(PlanQuestion)>;

struct PlannerServices {
  AskModelForPlan ask_model;
  /// Local AI switched on with its models ready.
  std::function<bool()> ai_ready;
  std::shared_ptr<assistant_execute::AssistantPlanRegister> plans;
  /// The model's turn, taken once the request passed its checks; none asks without one.
  TakeModelTurn take_turn;
  /// Local AI still switched on, whatever its models' phase: asked once the plan is complete.
  std::function<bool()> ai_enabled;
};

/// The planner's services over the local model: a run's turn waits for a permit of the model queue (shared
/// with every other request to the local model) and needs the verified language model; its question needs
/// a running server and is asked with the plan schema as a JSON object guide (an answer over 128 KiB is
/// refused); plans are kept in the runtime's register. Errors of the turn: "Local AI queue stopped", "The
/// local language model is not verified", "The local language model is missing"; of a question: the
/// server's, "The local AI response is too large", "The local AI runtime returned no plan" and the
/// exchange's.
PlannerServices local_model_planner(ai::AiStatePtr state, ai::AiRuntimePtr runtime);

/// The system prompt of the plan question.
std::string plan_system_prompt();

/// Checks the request, takes the model's turn (held until the run ends, so that no other request to the
/// local model runs while this one gathers its context), gathers the sending accounts, writable calendars
/// and rules generation, asks the model, reads and limits its plan, settles each action and registers the
/// plan for 900 seconds. Errors: "Enter a short request for Quillpost", "Choose a valid timezone",
/// "Activate AI and finish the verified model download first", the turn's, "Selected sending account is
/// unavailable", "The local AI runtime returned an invalid plan", "The local AI plan exceeds its limits",
/// "AI was disabled during planning", "Secure random generator unavailable", the model's, the store's and
/// the rules'.
boost::asio::awaitable<std::expected<ai_assistant::AssistantPlan, CoreError>> plan_assistant_actions(
    Core core, PlannerServices services, ai_assistant::AssistantPlanInput input);

}  // namespace quillpost_core::ai_runtime::assistant
