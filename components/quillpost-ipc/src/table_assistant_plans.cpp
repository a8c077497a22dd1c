// The entries of the assistant's plans, rules and runs, in the table's order (after the local AI).

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"

namespace quillpost_ipc::commands {

// Lists the commands that make an assistant plan, adjust it, carry it out, and read or replace the
// rules. Planning, account selection and content edits all answer with an AssistantPlan, while
// execution takes its own input and answers with an AssistantReceipt. Planning and execution are
// bound through with_runtime, the other four through with_core.
std::span<const CommandEntry> table_assistant_plans() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using quillpost_core::ai_assistant::AssistantAccountSelectionInput;
  using quillpost_core::ai_assistant::AssistantExecuteInput;
  using quillpost_core::ai_assistant::AssistantMailEditInput;
  using quillpost_core::ai_assistant::AssistantPlan;
  using quillpost_core::ai_assistant::AssistantPlanInput;
  using quillpost_core::ai_assistant::AssistantReceipt;
  // with_runtime takes a bool between the body and the result type, which with_core does not.
  // Moving an entry from one wrapper to the other therefore means adding or dropping that value.
  static constexpr CommandEntry entries[] = {
      with_runtime<&ai_assistant_plan, true, AssistantPlan, AssistantPlanInput>("ai.assistant_plan", "input"),
      with_core<&ai_assistant_select_account, AssistantPlan, AssistantAccountSelectionInput>(
          "ai.assistant_select_account", "input"),
      with_core<&ai_assistant_update_content, AssistantPlan, AssistantMailEditInput>(
          "ai.assistant_update_content", "input"),
      with_runtime<&ai_assistant_execute, true, AssistantReceipt, AssistantExecuteInput>(
          "ai.assistant_execute", "input"),
      with_core<&ai_assistant_rules, model::AssistantRules>("ai.assistant_rules"),
      with_core<&ai_assistant_update_rules, model::AssistantRules, model::AssistantRules>(
          "ai.assistant_update_rules", "rules"),
  };
  // Static storage keeps the six entries alive behind the returned span.
  return entries;
}

}  // namespace quillpost_ipc::commands
