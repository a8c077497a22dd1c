#pragma once
// The web engine's own context menu, cut down to what the program's pages want of it.

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace quillpost_desktop {

/// Keeps of the engine's menu for a right click only the editing items (copy, cut, paste, select all, the
/// spelling suggestions, input methods): the pages draw their own menus (the message rows' commands), and
/// the engine's navigation (Back, Forward, Stop, Reload: a reload throws the page's state away), link,
/// image, media and inspector items never show. Answers whether anything is left to show; when nothing is,
/// the caller shows no menu at all.
bool keep_editing_items(WebKitContextMenu* menu);

/// What the last right click showed: the kept items' names ("Copy", "Paste", ...) or nothing; for the
/// test builds' automation, which cannot see the toolkit's menu window.
struct ShownContextMenu {
  int clicks = 0;
  bool shown = false;
  std::vector<std::string> items;
};
const ShownContextMenu& last_context_menu();

}  // namespace quillpost_desktop
