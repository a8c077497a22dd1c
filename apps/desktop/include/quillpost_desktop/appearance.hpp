#pragma once
// Which variant of the toolkit's theme the windows draw their title and menu bars with, so that the
// frame around a dark page is dark too.

#include <optional>
#include <string_view>

namespace quillpost_desktop {

/// The page's theme setting ("light", "dark" or "system") and the desktop's colour preference (the
/// value of org.gnome.desktop.interface color-scheme: "default", "prefer-dark", "prefer-light", or none
/// when the desktop has no such setting) → whether the dark variant is asked for. "system" follows the
/// desktop, and light when the desktop says nothing; an unknown theme text counts as "system".
bool prefers_dark_variant(std::string_view theme, std::optional<std::string_view> desktop_scheme);

}  // namespace quillpost_desktop
