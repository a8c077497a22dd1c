#pragma once
// Whether the GL that WebKit would draw the pages with runs only in software.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillpost_desktop {

/// Whether GL can only run in software here: `LIBGL_ALWAYS_SOFTWARE` asks for it (a true value as Mesa
/// reads it: "1", "true", "yes" or "y", in any case), or `dri` (/dev/dri) holds no render node.
bool gl_runs_in_software(std::optional<std::string_view> libgl_always_software,
                         const std::filesystem::path& dri);

}  // namespace quillpost_desktop
