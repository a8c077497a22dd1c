#pragma once
// The model's plan as it answers it, the schema the request constrains that answer to, and the limits a
// plan must keep before the program turns it into actions.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_assistant {

/// One proposed action, every field required; texts exactly as decoded.
struct RawAction {
  AssistantActionKind kind = AssistantActionKind::NeedsClarification;
  std::string delivery;
  std::string recipient;
  std::string account;
  std::string subject;
  std::string body;
  std::string title;
  std::string start;
  std::string end;
  std::string calendar;
  std::vector<std::string> attendees;
  std::string location;
  std::string meeting_url;
  std::string question;
  std::string search_query;

  friend bool operator==(const RawAction&, const RawAction&) = default;
  friend constexpr auto describe(std::type_identity<RawAction>) {
    namespace r = quillpost_contracts::reflect;
    using A = RawAction;
    return r::strict_record<A>(
        {"RawAction", kAssistantModule}, r::field("kind", &A::kind), r::field("delivery", &A::delivery),
        r::field("recipient", &A::recipient), r::field("account", &A::account),
        r::field("subject", &A::subject), r::field("body", &A::body), r::field("title", &A::title),
        r::field("start", &A::start), r::field("end", &A::end), r::field("calendar", &A::calendar),
        r::field("attendees", &A::attendees), r::field("location", &A::location),
        r::field("meeting_url", &A::meeting_url), r::field("question", &A::question),
        r::field("search_query", &A::search_query));
  }
};

struct RawPlan {
  std::vector<RawAction> actions;

  friend bool operator==(const RawPlan&, const RawPlan&) = default;
  friend constexpr auto describe(std::type_identity<RawPlan>) {
    namespace r = quillpost_contracts::reflect;
    return r::strict_record<RawPlan>({"RawPlan", kAssistantModule}, r::field("actions", &RawPlan::actions));
  }
};

}  // namespace quillpost_core::ai_assistant

namespace quillpost_core::ai_runtime {

/// The model's plan text read strictly: an object with `actions` only (or an array of that one array),
/// each action with its fifteen fields and nothing else. Error: the reader's description (never shown).
std::expected<ai_assistant::RawPlan, std::string> read_raw_plan_json(std::string_view text);

}  // namespace quillpost_core::ai_runtime

namespace quillpost_core::ai_runtime::assistant {

/// The JSON Schema the plan request carries, members of every object in byte order.
nlohmann::json plan_response_schema();

/// One model action within the limits: delivery "draft", or "send" for a mail action; each text at most
/// 8000 bytes without NUL; at most 20 attendees of at most 128 bytes without NUL.
bool raw_action_within_limits(const ai_assistant::RawAction& action);

/// One to three actions, each within its limits. Error: "The local AI plan exceeds its limits".
std::expected<void, CoreError> check_plan_limits(const ai_assistant::RawPlan& plan);

/// 24 bytes of the system's secure random source as 48 lower-case hexadecimal digits.
/// Error: "Secure random generator unavailable".
std::expected<std::string, CoreError> new_plan_id();

inline constexpr std::size_t kPreviewLimit = 32000;

/// Cuts a preview longer than 32000 bytes at a character boundary; the action then asks for review in the
/// composer and is no longer marked for sending. Its body stays whole.
void truncate_preview_body(ai_assistant::AssistantAction& action);

}  // namespace quillpost_core::ai_runtime::assistant
