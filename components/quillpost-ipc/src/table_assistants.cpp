// The entries of the local AI and assistant commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/ai_assistant/records.hpp"

namespace quillpost_ipc::commands {

std::span<const CommandEntry> table_assistants() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using quillpost_core::ai::AiChoice;
  using quillpost_core::ai::AiStatus;
  using quillpost_core::ai_assistant::AssistantAccountSelectionInput;
  using quillpost_core::ai_assistant::AssistantExecuteInput;
  using quillpost_core::ai_assistant::AssistantMailEditInput;
  using quillpost_core::ai_assistant::AssistantPlan;
  using quillpost_core::ai_assistant::AssistantPlanInput;
  using quillpost_core::ai_assistant::AssistantReceipt;
  using quillpost_core::ai_compose::ComposeInstructionInput;
  using quillpost_core::ai_compose::ComposeInstructionResult;
  using quillpost_core::ai_runtime::RewriteInput;
  using quillpost_core::ai_runtime::RewriteResult;
  static constexpr CommandEntry entries[] = {
      // local AI and assistant
      without_core<&ai_status, AiStatus>("ai.status"),
      without_core<&ai_activate, AiStatus, bool>("ai.activate", "accept_embedding_terms"),
      without_core<&ai_choice, AiStatus, AiChoice>("ai.choice", "choice"),
      without_core<&ai_reminder_claim, bool>("ai.reminder_claim"),
      without_core<&ai_download_pause, AiStatus>("ai.download_pause"),
      without_core<&ai_download_resume, AiStatus>("ai.download_resume"),
      without_core<&ai_download_cancel, AiStatus>("ai.download_cancel"),
      without_core<&ai_deactivate, AiStatus, bool>("ai.deactivate", "remove_models"),
      without_core<&ai_rewrite_selection, RewriteResult, RewriteInput>("ai.rewrite_selection", "input"),
      with_core<&ai_compose_instruction, ComposeInstructionResult, ComposeInstructionInput>(
          "ai.compose_instruction", "input"),
      with_core<&ai_assistant_plan, AssistantPlan, AssistantPlanInput>("ai.assistant_plan", "input"),
      with_core<&ai_assistant_select_account, AssistantPlan, AssistantAccountSelectionInput>(
          "ai.assistant_select_account", "input"),
      with_core<&ai_assistant_update_content, AssistantPlan, AssistantMailEditInput>(
          "ai.assistant_update_content", "input"),
      with_core<&ai_assistant_execute, AssistantReceipt, AssistantExecuteInput>("ai.assistant_execute",
                                                                                "input"),
      with_core<&ai_assistant_rules, model::AssistantRules>("ai.assistant_rules"),
      with_core<&ai_assistant_update_rules, model::AssistantRules, model::AssistantRules, OptBool>(
          "ai.assistant_update_rules", "rules", "replace_unreadable"),
  };
  return entries;
}

}  // namespace quillpost_ipc::commands
