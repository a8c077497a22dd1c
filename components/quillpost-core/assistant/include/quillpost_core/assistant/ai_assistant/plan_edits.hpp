#pragma once
// The user's edits of a planned mail action before the plan is confirmed.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/assistant/ai_assistant/execution.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_assistant {

/// Replaces the text (and, for a new message, the subject) of one planned mail action under the
/// assistant lock, checks it against a draft skeleton of the action's account without storing anything,
/// marks it for review and puts the edited plan in place of the old. A subject with a control character
/// is refused like any other unusable content. Errors: "Check the revised message content", "Assistant plan
/// expired. Ask Quillpost again", "Assistant rules changed. Ask Quillpost again", "This action was already
/// completed", "Choose a proposed action", "Choose a mail action to revise", "The reply subject cannot be
/// changed here", "Add a subject to the revised message", "Choose a sending account first", "Select the
/// message or draft first", "The selected account cannot own this message", the compose service's, the
/// rules' and the store's.
boost::asio::awaitable<std::expected<AssistantPlan, CoreError>> update_plan_content(
    Core core, std::shared_ptr<ai_runtime::assistant_execute::AssistantPlanRegister> plans, bool ai_enabled,
    AssistantMailEditInput input);

/// Sets the sending account of one planned mail action under the assistant lock: the account must be one
/// of the action's choices and own the draft skeleton; a reply or revision takes the skeleton's subject,
/// addresses and attachment names, and the preview is rebuilt. Errors: "Invalid assistant plan", "AI was
/// disabled. Ask Quillpost again", "Assistant plan expired. Ask Quillpost again", "Assistant rules
/// changed. Ask Quillpost again", "This action was already completed", "Choose a proposed action", "Choose
/// an available sending account", "Select the message or draft first", "The selected account cannot own
/// this message", the compose service's, the rules' and the store's.
boost::asio::awaitable<std::expected<AssistantPlan, CoreError>> select_plan_account(
    Core core, std::shared_ptr<ai_runtime::assistant_execute::AssistantPlanRegister> plans, bool ai_enabled,
    AssistantAccountSelectionInput input);

}  // namespace quillpost_core::ai_assistant
