#pragma once
// The desktop application: one GtkApplication (single instance), its windows and web views, the
// bridge between the pages and the command side, and the start-up and shutdown order.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "back_end.hpp"
#include "quillpost_desktop/display_recovery.hpp"
#include "quillpost_desktop/launcher_badge.hpp"
#include "quillpost_desktop/page_call_router.hpp"
#include "quillpost_desktop/pending_route.hpp"
#include "quillpost_desktop/rendering.hpp"
#include "quillpost_desktop/window_set.hpp"
#include "quillpost_desktop/window_size.hpp"
#include "quillpost_ipc/shell_bridge.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_desktop {

class DesktopApp final : public ShellWindows {
 public:
  using Listener = std::function<void(const std::string& event, const std::string& payload_json)>;

  /// `shell_gl`: the variables that keep GL out of this process until its web context exists.
  explicit DesktopApp(ShellGlSettings shell_gl = {});
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  /// Runs the GTK main loop; answers the process exit status.
  int run(int argc, char** argv);

  /// Delivers an event to every open window's page and to the listeners. Any thread.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  /// Adds a listener of every emitted event, called on the main thread.
  void add_listener(Listener listener);

  void set_badge(std::int64_t count) override;
  void open_message_window(std::int64_t message_id, std::string theme) override;
  void present_main_window() override;

  struct Window;

 private:
  friend struct Callbacks;

  int on_command_line(GApplicationCommandLine* command_line);
  void start(bool automation);
  void handle_links(const std::vector<std::string>& links);
  void follow_pending_route();
  void watch_first_paint();
  void on_shutdown();

  // The native menu: built at start and again when the interface language changes.
  void build_app_menu();
  void on_menu_action(std::string_view id);
  void open_tool_window(bool accounts);
  void start_update_check();
  void set_update_menu_item(std::string_view label, bool enabled);
  void start_display_recovery();
  void restore_display(Window* focused);
  void finish_recovery(const std::string& label, std::optional<std::string> answer);
  void show_recovery_dialog(std::string_view label, std::string_view text);
  void dispatch_link_error(Window* window, const std::string& uri, const std::string& message);
  void open_message_link(Window* window, const std::string& uri);

  Window* open_window(const WindowSpec& spec, bool* created);
  Window* find_window(std::string_view label);
  void forget_window(Window* window);
  void present(Window* window);
  void restore_main_size(Window* main);

  void on_page_call(Window* window, JSCValue* value, WebKitScriptMessageReply* reply);
  void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& reply_json);
  void dispatch_to(Window* window, const std::string& script);
  /// Asks the window's page whether it may close; closes the window when the page does not hold it.
  void ask_page_to_close(Window* window);
  void files_dropped(Window* window, const std::vector<std::filesystem::path>& paths, int x, int y);
  void shell_operation(Window* window, const PageCall& call, const PageCallRouter::Answer& answer);

  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool started_ = false;
  int exit_status_ = 0;
  bool automation_ = false;
  bool automation_view_given_ = false;
  // GL runs only in software here: the web views draw without GL compositing.
  bool software_gl_ = false;
  ShellGlSettings shell_gl_;

  std::filesystem::path config_dir_;
  std::filesystem::path data_dir_;
  std::unique_ptr<WindowSizeState> window_size_;
  PendingRoute pending_route_;
  std::vector<std::string> links_before_ready_;

  quillpost_platform::Runtime runtime_;
  std::unique_ptr<BackEnd> back_end_;
  bool back_end_ready_ = false;
  bool main_page_loaded_ = false;
  bool paint_watched_ = false;
  bool main_page_painted_ = false;
  std::uint64_t refused_frame_calls_ = 0;  // page calls not sent from the top frame of an app page
  PageCallRouter router_;
  Window* calling_window_ = nullptr;  // the window whose call the router is handling

  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  GMenu* menubar_ = nullptr;      // the installed menu bar, filled anew by each build
  GMenu* app_submenu_ = nullptr;  // the "Quillpost" submenu of the installed menu
  std::atomic<bool> update_check_running_{false};
  LauncherBadge badge_;  // the launcher count last published
  display_recovery::RecoveryState recovery_;
  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
};

}  // namespace quillpost_desktop
