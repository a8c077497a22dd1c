#pragma once
// The command side as the program holds it: the bridge for the page's calls, and the opening of the
// back end, which runs off the GTK main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillpost_ipc/shell_bridge.hpp"
#include "quillpost_platform/runtime.hpp"
#include "shell_windows.hpp"

namespace quillpost_desktop {

class BackEnd {
 public:
  virtual ~BackEnd() = default;
  /// Takes the page's calls; valid for the back end's life, before and after `open`.
  virtual quillpost_ipc::ShellBridge& bridge() = 0;
  /// Loads the local AI state, opens the store under `profile_dir` (migrating it when needed), starts
  /// agent access, the local AI and the event forwarders, and hands the core to the commands. Blocks the
  /// calling thread (the GTK main thread, before its loop runs) on the runtime. Errors: the message to show.
  virtual std::expected<void, std::string> open(const std::filesystem::path& profile_dir) = 0;
  /// Starts the desktop notifications (their client, the reminder and the new-mail watchers). After a
  /// successful `open` only.
  virtual void start_notifications() {}
  /// Reads the interface preferences as JSON text (for the shell's language); nothing when they cannot
  /// be read.
  virtual std::optional<std::string> preferences_json() = 0;
  /// Keeps the shell's language current (at once, every 30 s and on each settings change) until the
  /// store closes, calling `on_change` from a runtime thread whenever it changed. After a successful
  /// `open` only.
  virtual void watch_language(std::function<void()> on_change) = 0;
  /// Completes the pending drive sign-in with the deep link the browser opened, as a task of its own;
  /// the page learns the outcome from the next drive status. After a successful `open` only.
  virtual void complete_drive_sign_in(std::string /*link*/) {}
  /// Opens a web link or mail address with the desktop's handler, after the link checks, as a task of its
  /// own; `on_failure` is called from a runtime thread with the failure's message.
  virtual void open_link(std::string /*link*/, std::function<void(std::string)> /*on_failure*/) {}
  /// Starts the work that may wait until the program is up (the clean-up of abandoned temporary
  /// files), at low priority and never in a command's path. Called on the main thread once the first
  /// window shows the page, after a successful `open` only.
  virtual void start_idle_work() {}
  /// Stops the accounts' synchronisation and waits for it to end (a body being stored is stored, nothing
  /// more is fetched); called on the main thread after the windows are gone, before the runtime stops.
  virtual void stop_sync() {}
  /// Releases what `open` started; called on the main thread after the windows are gone.
  virtual void close() = 0;
};

/// The program's back end: the core object and the command bridge, events and window requests through
/// `shell`.
std::unique_ptr<BackEnd> make_back_end(quillpost_platform::Runtime& runtime, ShellWindows& shell);

}  // namespace quillpost_desktop
