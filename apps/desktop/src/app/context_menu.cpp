/*
 * Filters the engine's context menu in place and remembers the outcome. Each non-separator entry
 * is looked up by its stock action in a constant table; what the table does not mark as kept is
 * collected and removed after the walk. The names of the kept entries go into one static record,
 * which the read accessor hands out by reference, so a later click changes what an earlier caller
 * sees.
 */
#include "context_menu.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quillpost_desktop {

namespace {

struct Item {
  WebKitContextMenuAction action;
  std::string_view name;
  bool kept;
};

// The engine's stock items by what the pages make of them. An item not listed (a link's, an image's, a
// media element's, the inspector's, any added later) is dropped.
constexpr Item kItems[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy", true},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "Paste as plain text", true},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Delete", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Select all", true},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "Insert emoji", true},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "Input methods", true},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "Unicode control characters", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "Spelling guess", true},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "No guesses found", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "Ignore spelling", true},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "Learn spelling", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "Ignore grammar", true},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "Back", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "Forward", false},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "Stop", false},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "Reload", false},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "Inspect element", false},
};

// Null means the action is not in the table; otherwise the pointer is into static storage and
// never dangles.
const Item* item_of(WebKitContextMenuAction action) {
  const auto* found = std::find_if(std::begin(kItems), std::end(kItems),
                                   [action](const Item& i) { return i.action == action; });
  return found == std::end(kItems) ? nullptr : found;
}

ShownContextMenu& record() {
  static ShownContextMenu last;
  return last;
}

}  // namespace

bool keep_editing_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  std::vector<std::string> kept;
  // A separator stays only between two kept items.
  WebKitContextMenuItem* pending_separator = nullptr;
  bool any = false;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(at->data);
    if (webkit_context_menu_item_is_separator(entry)) {
      // Drops a separator before the first kept item, or one that follows another with nothing
      // kept between. Copy, separator, Reload, separator, Paste thus becomes Copy, separator,
      // Paste.
      if (pending_separator != nullptr || !any) {
        drop.push_back(entry);
      } else {
        pending_separator = entry;
      }
      continue;
    }
    const Item* known = item_of(webkit_context_menu_item_get_stock_action(entry));
    if (known == nullptr || !known->kept) {
      drop.push_back(entry);
      continue;
    }
    // A kept item now follows the waiting separator, so it stays in the menu.
    pending_separator = nullptr;
    any = true;
    kept.emplace_back(known->name);
  }
  // Still waiting at the end means no kept item came after it: it would close the menu as a stray
  // line.
  if (pending_separator != nullptr) drop.push_back(pending_separator);
  // Removal waits until here because it changes the list the loop above walks.
  for (WebKitContextMenuItem* entry : drop) webkit_context_menu_remove(menu, entry);
  ShownContextMenu& last = record();
  // Counts clicks that left nothing to show as well, so a reader can tell an empty menu from no
  // click.
  ++last.clicks;
  last.shown = any;
  last.items = std::move(kept);
  return any;
}

const ShownContextMenu& last_context_menu() { return record(); }

}  // namespace quillpost_desktop
