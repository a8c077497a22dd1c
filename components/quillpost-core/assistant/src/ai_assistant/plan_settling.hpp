#pragma once
// The planner's settling of the model's actions, apart from its coroutines: what the model is not
// trusted with is settled again from the user's own words and the stored data.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/assistant/ai_assistant/instruction.hpp"
#include "quillpost_core/assistant/ai_assistant/raw_plan.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace date {
class time_zone;
}

namespace quillpost_core::ai_runtime::assistant::planning {

using ai_assistant::AssistantAction;
using ai_assistant::AssistantActionKind;
using ai_assistant::AssistantPlanInput;
using quillpost_contracts::model::JsonValue;

/// True when `text` is not UTF-8 or holds a control character.
bool holds_control(std::string_view text);
/// The whole-number preference `key`; none when it is missing or no such number.
std::optional<std::int64_t> integer_preference(const JsonValue& preferences, std::string_view key);
/// `now` in `zone` as local RFC 3339 text with its offset.
std::string local_now(quillpost_contracts::DateTime now, const date::time_zone& zone);
/// The writing preferences the model applies to mail (and the appointment length it uses), each as stored
/// or null.
nlohmann::json writing_preferences(const JsonValue& preferences);
/// What a planned mail text may draw its facts from: the user's request, the selected message's subject,
/// the writing preferences and the selected conversation.
std::string allowed_material(const AssistantPlanInput& input, std::string_view source_subject,
                             const JsonValue& preferences, const std::vector<std::string>& thread);
/// A planned subject or body that brings in a date, number, address or link the allowed material does
/// not hold is the model's invention: the plan is refused rather than shown (or sent) with it.
std::expected<void, CoreError> check_planned_text(std::string_view material, const AssistantAction& a);
bool is_mail(AssistantActionKind kind);

struct ActionContext {
  const AssistantPlanInput& input;
  const std::vector<quillpost_contracts::model::Account>& accounts;
  const std::optional<std::string>& source_revision;
  bool send_wording = false;
  AppointmentContext appointment;
  /// The account an unnamed sender falls back to: the source message's, else the interface's hint.
  std::optional<quillpost_contracts::identity::LocalId> preferred_account;
  /// Whether the selected conversation has no message whose content could be read.
  bool thread_empty = true;
};

/// One model action turned into a planned action, everything the model is not trusted with settled again.
/// Errors: those of the meeting link an appointment's request asks for.
std::expected<AssistantAction, CoreError> build_action(const ai_assistant::RawAction& r,
                                                       const ActionContext& c);

}  // namespace quillpost_core::ai_runtime::assistant::planning
