#pragma once
// What the desktop shell and the command side need of each other: the shell hands each call of the
// page to the command side and answers the page with the reply; the command side emits interface
// events through the shell, which delivers them to every open window and to listeners in the process.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_ipc {

/// The answer to one call of the page. `json` is compact JSON: the command's result when `ok`, otherwise
/// either the error record {"code","message","retryable"} or a JSON string describing a failure around
/// the command (bad arguments, missing shared state).
struct Reply {
  bool ok = false;
  std::string json;
};

/// Called exactly once per accepted call, from any thread.
using Resolver = std::function<void(Reply)>;

/// The shell's side: delivers a named event with its JSON payload. Errors are a readable reason
/// (an unknown event name, a delivery failure).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
};

/// The command side as the shell sees it.
class ShellBridge {
 public:
  virtual ~ShellBridge() = default;
  /// Takes one call of the page shown in the window labelled `window` ("main", "settings", …; the shell
  /// knows which web view a call came from, the page cannot choose). Returns false, without calling
  /// `resolve`, when `command` is not one of the known command names (the shell then answers "Command {}
  /// not found" itself); otherwise `resolve` is called exactly once, possibly before `invoke` returns.
  virtual bool invoke(std::string_view window, std::string_view command, std::string_view payload_json,
                      Resolver resolve) = 0;
  /// The files the user chose in the shell's file chooser: the commands that read the user's files
  /// may read these, and only these. Called before the chooser's answer reaches the page.
  virtual void grant_chosen_files(const std::vector<std::filesystem::path>& paths) = 0;
};

}  // namespace quillpost_ipc
