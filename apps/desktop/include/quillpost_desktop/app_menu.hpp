#pragma once
// The native menu's own part: the application submenu's items, their ids and shortcuts, the standard
// submenus' labels, and the update item's two states.

#include <array>
#include <string>
#include <string_view>

namespace quillpost_desktop::menu {

inline constexpr std::string_view kSettingsId = "quillpost-settings";
inline constexpr std::string_view kAccountsId = "quillpost-accounts";
inline constexpr std::string_view kUpdatesId = "quillpost-updates";
inline constexpr std::string_view kRestoreDisplayId = "quillpost-restore-display";
/// The application submenu's title, never translated.
inline constexpr std::string_view kAppSubmenuTitle = "Quillpost";

struct MenuItem {
  std::string_view id;
  /// Source text, translated when the menu is built.
  std::string_view label;
  /// GTK accelerator, "" for none.
  std::string_view accelerator;
};

/// The application submenu in display order.
inline constexpr std::array<MenuItem, 4> kAppItems{{
    {kSettingsId, "Settings…", "<Control>comma"},
    {kAccountsId, "Accounts…", ""},
    {kUpdatesId, "Check for Updates…", ""},
    {kRestoreDisplayId, "Restore display…", ""},
}};

/// A label without its mnemonic markers: every "&" removed.
std::string strip_mnemonic(std::string_view label);

}  // namespace quillpost_desktop::menu

namespace quillpost_desktop::updates {

inline constexpr std::string_view kIdleLabel = "Check for Updates…";
inline constexpr std::string_view kCheckingLabel = "Checking for Updates…";
inline constexpr std::string_view kDialogTitle = "Quillpost Updates";
/// The check's only outcome: updates come from the system package manager.
inline constexpr std::string_view kLinuxNotice =
    "Linux updates use the system package manager. Download and install the latest Quillpost Linux "
    "package; your accounts and local data are kept.";

}  // namespace quillpost_desktop::updates
