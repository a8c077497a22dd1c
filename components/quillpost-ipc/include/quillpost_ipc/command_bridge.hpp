#pragma once
// The command side of the shell: takes each call of the page by command name, runs its body and answers
// it; once the core is installed, forwards the back end's changes to the interface as events.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_ipc/events.hpp"
#include "quillpost_ipc/shell_bridge.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_ipc {

struct BridgeState;

/// The dispatcher behind `ShellBridge`. Command bodies run as tasks on `runtime`; the two inline commands
/// ("accounts.cancel_setup", "events.recurrence_from_options") answer before `invoke` returns. Until
/// `install_core` has run, every command that needs the core answers the missing-state text.
class CommandBridge final : public ShellBridge {
 public:
  /// `emitter` receives every interface event; the event table is the standard one.
  CommandBridge(quillpost_platform::Runtime& runtime, std::shared_ptr<EventEmitter> emitter);
  ~CommandBridge() override;
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  /// Matches `command` exactly against the command table; false (without answering) for any other name.
  /// The payload is the call's JSON arguments; text that is not JSON is taken as a raw-bytes payload.
  /// The window label goes with the call to its body.
  bool invoke(std::string_view window, std::string_view command, std::string_view payload_json,
              Resolver resolve) override;

  /// Starts the store-change forwarder, then the sync-status forwarder (when `statuses` is given), each
  /// with a receiver subscribed before it is spawned, and only then makes `core` available to the
  /// commands. Call once, after the core is open.
  void install_core(quillpost_core::Core core, std::shared_ptr<SyncStatusSource> statuses = nullptr);

  /// Serves the "ai." commands from this local AI state.
  void install_ai(quillpost_core::ai::AiStatePtr ai);

  /// Serves the "agents_" commands from this agent access (started or not).
  void install_agents(std::shared_ptr<quillpost_agents::AgentAccessRuntime> agents);

  /// Lets the commands that read the user's files ("compose.attach", "compose.attach_inline") read these
  /// paths, once each. The shell calls it with what its file chooser or a drop returned, before it
  /// answers the page; any other path is refused.
  void grant_chosen_files(const std::vector<std::filesystem::path>& paths) override;

  /// The emitters' view of the shell, for the shell's own events ("notification", "reminder:open").
  const events::EventChannel& events() const;

 private:
  std::shared_ptr<BridgeState> state_;
};

/// Whether `command` is one of the 177 command names (exact byte comparison, no allocation).
bool is_command_name(std::string_view command);

}  // namespace quillpost_ipc
