// "ai.assistant_rules" and "ai.assistant_update_rules": the assistant's automation rules, for the
// settings window only.

#include "bodies.hpp"
#include "quillpost_agents/agent_commands.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"

namespace quillpost_ipc::commands {

namespace {

constexpr std::string_view kWrongWindow = "Manage assistant automation in Quillpost Settings.";

// The rules decide what the assistant sends without asking, so only the settings window reads or changes
// them; a call from any other window is refused before the core is asked anything.
bool from_settings_window(Call& call) {
  if (call.window() == quillpost_agents::commands::kSettingsWindow) return true;
  call.reject(quillpost_core::core_error("Forbidden", kWrongWindow, false));
  return false;
}

}  // namespace

boost::asio::awaitable<void> ai_assistant_rules(Call call, Core core) {
  if (!from_settings_window(call)) co_return;
  auto rules = co_await quillpost_core::ai_assistant::load_rules(std::move(core));
  call.answer(rules);
}

boost::asio::awaitable<void> ai_assistant_update_rules(Call call, Core core,
                                                       quillpost_contracts::model::AssistantRules rules) {
  if (!from_settings_window(call)) co_return;
  // The save takes the assistant lock itself; the command does not hold it around the call.
  auto saved = co_await quillpost_core::ai_assistant::update_rules(std::move(core), std::move(rules));
  call.answer(saved);
}

}  // namespace quillpost_ipc::commands
