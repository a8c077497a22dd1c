#pragma once
// What the back end asks of the shell's windows besides events. Any thread: the window work itself is
// done on the main thread, later.

#include <cstdint>
#include <string>

#include "quillpost_ipc/shell_bridge.hpp"

namespace quillpost_desktop {

class ShellWindows : public quillpost_ipc::EventEmitter {
 public:
  /// Publishes the unread count as the launcher count of the program's desktop entry; 0 removes it.
  /// Nothing happens while there is no main window.
  virtual void set_badge(std::int64_t count) = 0;
  /// Brings the message window of `message_id` forward, or opens it with `theme`; when it cannot be
  /// built, the windows are told with the "notification" event.
  virtual void open_message_window(std::int64_t message_id, std::string theme) = 0;
  /// Shows and focuses the main window, if there is one.
  virtual void present_main_window() = 0;
};

}  // namespace quillpost_desktop
