#pragma once
// What the command bodies share: the runtime, the event channel and the installed core.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_ipc/events.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "quillpost_platform/runtime.hpp"
#include "whole_body.hpp"

namespace quillpost_ipc {

/// Files the user chose in the shell (its file chooser, or a drop on a window). The commands that read
/// files of the user's computer accept only these, so a page cannot make the back end read any other
/// file. Each grant is good for one use.
/// A path the user did not choose in the shell is answered like a file that went away.
inline constexpr std::string_view kFileNotChosen = "Selected file is unavailable";

class ChosenFiles {
 public:
  void grant(const std::vector<std::filesystem::path>& paths) {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) granted_.insert(path.lexically_normal().string());
  }
  /// Whether every path was granted; when so, the grants are used up.
  bool take(const std::vector<std::filesystem::path>& paths) {
    std::lock_guard lock(mutex_);
    std::multiset<std::string> left = granted_;
    for (const auto& path : paths) {
      auto it = left.find(path.lexically_normal().string());
      if (it == left.end()) return false;
      left.erase(it);
    }
    granted_ = std::move(left);
    return true;
  }

 private:
  std::mutex mutex_;
  std::multiset<std::string> granted_;
};

struct BridgeState {
  quillpost_platform::Runtime* runtime = nullptr;
  events::EventChannel events;
  ChosenFiles chosen_files;
  /// The whole body of the message last opened whole, served to the page part by part.
  commands::WholeBodies whole_bodies;

  std::optional<quillpost_core::Core> core() const {
    std::lock_guard lock(mutex);
    return core_;
  }
  std::shared_ptr<SyncStatusSource> statuses() const {
    std::lock_guard lock(mutex);
    return statuses_;
  }
  void install(quillpost_core::Core core, std::shared_ptr<SyncStatusSource> statuses) {
    std::lock_guard lock(mutex);
    core_ = std::move(core);
    statuses_ = std::move(statuses);
  }
  /// The local AI state, once the desktop start-up opened it.
  quillpost_core::ai::AiStatePtr ai() const {
    std::lock_guard lock(mutex);
    return ai_;
  }
  void install_ai(quillpost_core::ai::AiStatePtr ai) {
    std::lock_guard lock(mutex);
    ai_ = std::move(ai);
  }
  /// Agent access, once the desktop start-up started it.
  std::shared_ptr<quillpost_agents::AgentAccessRuntime> agents() const {
    std::lock_guard lock(mutex);
    return agents_;
  }
  void install_agents(std::shared_ptr<quillpost_agents::AgentAccessRuntime> agents) {
    std::lock_guard lock(mutex);
    agents_ = std::move(agents);
  }

 private:
  mutable std::mutex mutex;
  std::optional<quillpost_core::Core> core_;
  std::shared_ptr<SyncStatusSource> statuses_;
  quillpost_core::ai::AiStatePtr ai_;
  std::shared_ptr<quillpost_agents::AgentAccessRuntime> agents_;
};

}  // namespace quillpost_ipc
