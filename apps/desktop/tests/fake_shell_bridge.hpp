#pragma once
// A command side for tests: knows the commands it is given, answers them now or when told, and
// counts what it was asked.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_ipc/shell_bridge.hpp"

namespace quillpost_desktop::testing {

class FakeShellBridge final : public quillpost_ipc::ShellBridge {
 public:
  /// The answer of a known command from its arguments; absent for commands answered later by hand.
  using Body = std::function<quillpost_ipc::Reply(std::string_view args_json)>;

  void add(std::string command, Body body) { commands_[std::move(command)] = std::move(body); }
  void add_deferred(std::string command) { commands_[std::move(command)] = nullptr; }

  bool invoke(std::string_view window, std::string_view command, std::string_view payload_json,
              quillpost_ipc::Resolver resolve) override {
    calls.emplace_back(command, payload_json);
    windows.emplace_back(window);
    const auto it = commands_.find(std::string(command));
    if (it == commands_.end()) return false;
    if (it->second) {
      resolve(it->second(payload_json));
    } else {
      deferred.push_back(std::move(resolve));
    }
    return true;
  }

  void grant_chosen_files(const std::vector<std::filesystem::path>& paths) override {
    granted.insert(granted.end(), paths.begin(), paths.end());
  }

  std::vector<std::pair<std::string, std::string>> calls;
  /// The window label of each call, in the order of `calls`.
  std::vector<std::string> windows;
  std::vector<quillpost_ipc::Resolver> deferred;
  std::vector<std::filesystem::path> granted;

 private:
  std::map<std::string, Body> commands_;
};

}  // namespace quillpost_desktop::testing
