#pragma once
// Carrying out one confirmed assistant action: a summary, a mail search or a question are answered at
// once; a planned message, reply or revised draft is saved as a local draft behind its receipt (and a
// message queued for sending when approved), and a planned appointment stored in its calendar, so that a
// repeated request never saves, sends or creates anything twice.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/assistant/ai_assistant/execution.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {

/// The address a recipient is settled to before it is confirmed: the user's chosen address when it is a
/// valid address (none when it is not), else the planned automatic candidate's.
std::optional<std::string> pick_recipient_address(
    const ai_assistant::AssistantRecipientResolution& resolution, const std::optional<std::string>& chosen);

/// The picked address of a recipient, kept with the user's approval of this run, otherwise only when the
/// same term resolved now still chooses that address by itself (ASCII case ignored; answered as the fresh
/// candidate spells it). No address when nothing was picked or it is no longer chosen. Errors: the
/// recipient look-up's.
boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> confirm_recipient(
    Core core, std::optional<quillpost_contracts::identity::LocalId> account,
    ai_assistant::AssistantRecipientResolution resolution, std::optional<std::string> chosen,
    bool approve_once);

/// Answers one action's outcome. Errors: the draft skeleton's, the receipt's ("Assistant rules changed.
/// Review the plan again", "Storage worker stopped", the store's).
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> execute_action(
    Core core, ActionRequest request);

/// Execution over the runtime's plan register, with local AI enabled as the state says.
ExecutionServices local_execution(ai::AiStatePtr state, ai::AiRuntimePtr runtime);

}  // namespace quillpost_core::ai_runtime::assistant_execute
