#pragma once
// The windows of the program: their labels, page addresses and sizes, and the checks on what the
// page asks for.

#include <expected>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// A window to open, as the page (or the shell itself) asks for it.
struct WindowSpec {
  std::string label;
  /// Absolute address under the app origin.
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

/// "main", "accounts", "settings", "message-" + a row id, "compose-" + a UUID (8-4-4-4-12 hex).
bool is_valid_window_label(std::string_view label);

/// Whether an automation (WebDriver) session drives the window labelled `label`: the main window and the
/// settings window, so a test switches between them and the settings window's commands are called from
/// that window itself. Other windows' pages are loaded in the main window's view.
bool is_automation_driven_window(std::string_view label);

/// True for an address whose origin is the app origin exactly (scheme, host, no port, no user).
bool is_app_uri(std::string_view uri);

/// True for the empty documents a page or its frames may show besides the app origin: the "about" scheme
/// with the path "blank" or "srcdoc", whatever query or fragment follows.
bool is_inert_frame_uri(std::string_view uri);

/// Reads the arguments of "shell.open_window" ({label, url, title, width, height, minWidth,
/// minHeight}). `url` must be "index.html" with an optional query (the page's own address form) or
/// an address under the app origin; sizes are whole logical pixels from 200 to 10000 and the
/// minimum not above the size. Errors: "Invalid window request".
std::expected<WindowSpec, std::string> parse_window_request(std::string_view args_json);

/// The main window: index.html without query, 1440 × 900, at least 900 × 600.
WindowSpec main_window_spec();
/// A message window for a row id (title given already translated), 840 × 720, at least 480 × 420. The
/// theme is percent-encoded into the page address, so that a stored theme cannot add query parameters.
WindowSpec message_window_spec(std::string_view message_id, std::string title,
                               std::string_view theme = "system");

/// The settings window ("settings", 960 × 760, at least 680 × 560) or the accounts window ("accounts",
/// 860 × 700, at least 660 × 500); title given already translated.
WindowSpec tool_window_spec(bool accounts, std::string title);

}  // namespace quillpost_desktop
