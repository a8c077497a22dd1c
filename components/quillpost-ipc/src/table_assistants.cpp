// The entries of the local AI commands, in the table's order.

#include "command_entries.hpp"

#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"

namespace quillpost_ipc::commands {

std::span<const CommandEntry> table_assistants() {
  using namespace entry_types;
  using quillpost_core::ai::AiChoice;
  using quillpost_core::ai::AiStatus;
  using quillpost_core::ai_compose::ComposeInstructionInput;
  using quillpost_core::ai_compose::ComposeInstructionResult;
  using quillpost_core::ai_runtime::RewriteInput;
  using quillpost_core::ai_runtime::RewriteResult;
  static constexpr CommandEntry entries[] = {
      // local AI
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
  };
  return entries;
}

}  // namespace quillpost_ipc::commands
