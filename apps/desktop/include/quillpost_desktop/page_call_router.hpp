#pragma once
// Routes each call of a page: the shell's own operations, the one desktop-only command, and every
// other command to the command side, whose answer goes back to the page in the wire's reply shape.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_desktop/page_call.hpp"
#include "quillpost_ipc/shell_bridge.hpp"

namespace quillpost_desktop {

class PageCallRouter {
 public:
  /// Takes the reply JSON ({"ok":…}); called exactly once per call, possibly from another thread
  /// when the command side answers there.
  using Answer = std::function<void(std::string reply_json)>;
  /// The shell's operations ("shell.…"); must answer exactly once.
  using ShellOperations = std::function<void(const PageCall& call, Answer answer)>;

  explicit PageCallRouter(ShellOperations shell);

  /// Routes one call as it came from the page of the window labelled `window` (the message's JSON).
  /// Until the command side is attached, its commands wait in arrival order.
  void route(std::string_view window, std::string_view message_json, Answer answer);

  /// Attaches the command side (it outlives the router) and hands it the waiting calls.
  void attach(quillpost_ipc::ShellBridge& bridge);

  /// The command side will not come: every waiting call, and every later one, fails with `text`.
  void fail(std::string text);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  void invoke(PageCall call, Answer answer);

  ShellOperations shell_;
  quillpost_ipc::ShellBridge* bridge_ = nullptr;
  std::string failure_;
  std::vector<std::pair<PageCall, Answer>> waiting_;
};

}  // namespace quillpost_desktop
