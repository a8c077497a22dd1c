#pragma once
// The interface's files, the translation catalogues and the windows' icon compiled into the program.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// An interface file by its absolute path ("/index.html", "/assets/…"). Decompressed once and kept
/// for the life of the process. Thread-safe.
std::optional<std::span<const std::byte>> embedded_asset(std::string_view path);

/// The windows' icon: the program's icon at 32 x 32 pixels (RGBA PNG), a GResource path. Absent from a build
/// made without rsvg-convert.
inline constexpr const char* kWindowIconResource = "/org/quillpost/Quillpost/icons/window-icon.png";

/// The JSON text of a language's catalogue ("en", "de", …).
std::optional<std::string> embedded_catalogue(std::string_view code);

}  // namespace quillpost_desktop
