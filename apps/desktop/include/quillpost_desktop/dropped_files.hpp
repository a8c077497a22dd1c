#pragma once
// Files dragged onto a window from the file manager.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_desktop {

/// The page event that carries a drop of files: {"paths": [...], "x": .., "y": ..}.
inline constexpr std::string_view kFilesDroppedEvent = "quillpost:files-dropped";

/// The local files named by the URIs of a drop, in order. Only "file:" URIs whose host is empty or
/// "localhost" count; percent escapes are decoded. A URI that names no absolute local path (another
/// scheme, a remote host, a bad or NUL escape, a relative path) is left out, and so is a repeated path.
std::vector<std::filesystem::path> local_files_of(std::span<const std::string> uris);

/// The event payload for a drop at (`x`, `y`) in the view, in device pixels. Paths that are not valid UTF-8
/// are written with replacement characters, so the page can show them but never hand back a different file:
/// the commands read only the paths the shell granted.
std::string files_dropped_payload(const std::vector<std::filesystem::path>& paths, int x, int y);

}  // namespace quillpost_desktop
