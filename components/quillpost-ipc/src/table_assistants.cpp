// The entries of the local AI commands, in the table's order.

#include "command_entries.hpp"

#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"

namespace quillpost_ipc::commands {

// Binds the local AI commands to their bodies, all through with_runtime. Status, activation,
// choice, download control and deactivation answer with the same AiStatus, so a caller gets the
// state back from the command that changed it. The reminder claim answers with a bool, and the two
// writing commands have result types of their own.
std::span<const CommandEntry> table_assistants() {
  using namespace entry_types;
  using quillpost_core::ai::AiChoice;
  using quillpost_core::ai::AiStatus;
  using quillpost_core::ai_compose::ComposeInstructionInput;
  using quillpost_core::ai_compose::ComposeInstructionResult;
  using quillpost_core::ai_runtime::RewriteInput;
  using quillpost_core::ai_runtime::RewriteResult;
  // The bool after the body is a setting of the entry and not an argument: ai.activate has false
  // there, then AiStatus as result, then one bool that pairs with "accept_embedding_terms".
  // ai.compose_instruction is the one entry here that sets it to true.
  static constexpr CommandEntry entries[] = {
      // local AI
      with_runtime<&ai_status, false, AiStatus>("ai.status"),
      with_runtime<&ai_activate, false, AiStatus, bool>("ai.activate", "accept_embedding_terms"),
      with_runtime<&ai_choice, false, AiStatus, AiChoice>("ai.choice", "choice"),
      with_runtime<&ai_reminder_claim, false, bool>("ai.reminder_claim"),
      with_runtime<&ai_download_pause, false, AiStatus>("ai.download_pause"),
      with_runtime<&ai_download_resume, false, AiStatus>("ai.download_resume"),
      with_runtime<&ai_download_cancel, false, AiStatus>("ai.download_cancel"),
      with_runtime<&ai_deactivate, false, AiStatus, bool>("ai.deactivate", "remove_models"),
      with_runtime<&ai_rewrite_selection, false, RewriteResult, RewriteInput>("ai.rewrite_selection",
                                                                              "input"),
      with_runtime<&ai_compose_instruction, true, ComposeInstructionResult, ComposeInstructionInput>(
          "ai.compose_instruction", "input"),
  };
  // No entries are copied here.
  return entries;
}

}  // namespace quillpost_ipc::commands
