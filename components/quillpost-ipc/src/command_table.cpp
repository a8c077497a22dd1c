// The command table: the families of command_entries.hpp joined in order, and the lookup by name.

#include "command_table.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_state.hpp"
#include "command_entries.hpp"

namespace quillpost_ipc::commands {

namespace {

const std::vector<CommandEntry>& joined_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> out;
    for (std::span<const CommandEntry> family :
         {table_accounts(), table_account_changes(), table_agents(), table_assistants(),
          table_assistant_plans(), table_compose(), table_compose_files(), table_contacts(), table_drive(),
          table_calendars(), table_events(), table_event_reminders(), table_folders(), table_messages(),
          table_message_actions(), table_organizer(), table_tasks()}) {
      out.insert(out.end(), family.begin(), family.end());
    }
    return out;
  }();
  return table;
}

struct ByName {
  bool operator()(const CommandEntry* a, const CommandEntry* b) const { return a->name < b->name; }
  bool operator()(const CommandEntry* a, std::string_view b) const { return a->name < b; }
};

const std::vector<const CommandEntry*>& sorted_table() {
  static const std::vector<const CommandEntry*> sorted = [] {
    std::vector<const CommandEntry*> out;
    out.reserve(joined_table().size());
    for (const auto& entry : joined_table()) out.push_back(&entry);
    std::sort(out.begin(), out.end(), ByName{});
    return out;
  }();
  return sorted;
}

}  // namespace

boost::asio::awaitable<void> run_started(Call call, StartBody start) {
  auto task = start(call);
  if (!task) co_return;
  co_await std::move(*task);
}

bool runtime_registered(Call& call, SharedRuntime which) {
  if (which == SharedRuntime::ai ? call.state().ai() != nullptr : call.state().agents() != nullptr)
    return true;
  call.reject_text(missing_runtime_text(call.command()));
  return false;
}

std::span<const CommandEntry> command_table() { return joined_table(); }

const CommandEntry* find_command(std::string_view name) {
  // Every name is 7 to 36 bytes long.
  if (name.size() < 7 || name.size() > 36) return nullptr;
  const auto& sorted = sorted_table();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name, ByName{});
  if (it == sorted.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace quillpost_ipc::commands
