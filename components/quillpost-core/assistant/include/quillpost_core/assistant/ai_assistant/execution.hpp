#pragma once
// Carrying out a confirmed plan: the plans held in memory, the checks of the request, the receipts that
// make each action happen at most once, and the replay of their outcomes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/ai/ai_assistant/plan_register.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_assistant {

/// The outcome in its stored form (members in byte order of their names once written).
quillpost_contracts::model::JsonValue action_outcome_to_json(const AssistantActionOutcome& outcome);
/// A stored outcome read back; members it does not know are skipped.
std::expected<AssistantActionOutcome, std::string> read_action_outcome_json(
    const quillpost_contracts::model::JsonValue& value);

}  // namespace quillpost_core::ai_assistant

namespace quillpost_core::ai_runtime::assistant_execute {

using ai_assistant::AssistantActionChoice;
using ai_assistant::AssistantActionOutcome;
using ai_assistant::AssistantExecuteInput;
using ai_assistant::AssistantPlan;
using ai_assistant::AssistantReceipt;
using ai_assistant::AssistantRules;

/// The text that names one action of one execution request in the receipts: request id, ':', index.
std::string request_key(std::string_view request_id, std::uint8_t index);

/// The limits of an execution request. Errors: "Invalid assistant plan request", "Choose each assistant
/// action only once".
std::expected<void, CoreError> check_execute_input(const AssistantExecuteInput& input);

/// What one action needs to be carried out.
struct ActionRequest {
  AssistantPlan plan;
  std::uint8_t index = 0;
  AssistantRules rules;
  std::string request_key;
  std::optional<AssistantActionChoice> choice;
  bool approve_once = false;
};

/// Carries out one action between its receipt's claim and resolution.
using ActionRunner = std::function<boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>>(
    Core, ActionRequest)>;

/// Where execution finds its plans, whether local AI is switched on, and how one action is carried out.
struct ExecutionServices {
  std::shared_ptr<AssistantPlanRegister> plans;
  std::function<bool()> ai_enabled;
  ActionRunner run_action;
};

/// "draft:" and the draft's revision, "mime:" and the fingerprint of a message held locally, or none.
boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> source_revision_token(
    Core core, quillpost_contracts::identity::LocalId message);

/// Checks the request, then under the assistant lock copies the plan (so an edit made just before is the
/// one carried out), loads the rules and walks the actions: one with a receipt answers its stored
/// outcome, the others are checked against the rules generation and their source message and then run.
/// An unknown or expired plan replays its receipts. Errors: those of `check_execute_input`, "Request key
/// does not match the plan", "AI was disabled. Review the proposed actions again", "Request key belongs to
/// another plan", "Assistant plan expired. Ask Quillpost again", the store's and the rules'.
boost::asio::awaitable<std::expected<AssistantReceipt, CoreError>> execute_assistant_plan(
    Core core, ExecutionServices services, AssistantExecuteInput input);

/// The stored outcomes of the request's actions (those listed, else 0 to 2). Errors: "Request key belongs
/// to another plan", "Assistant plan expired. Ask Quillpost again" when none is stored, the store's.
boost::asio::awaitable<std::expected<AssistantReceipt, CoreError>> replay_receipts(
    Core core, AssistantExecuteInput input);

}  // namespace quillpost_core::ai_runtime::assistant_execute
