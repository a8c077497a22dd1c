#pragma once
// Whether the GL that WebKit would draw the pages with runs only in software, and keeping GL out of the
// program's own process where it does.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_desktop {

/// Whether GL can only run in software here: `LIBGL_ALWAYS_SOFTWARE` asks for it (a true value as Mesa
/// reads it: "1", "true", "yes" or "y", in any case), or `dri` (/dev/dri) holds no render node.
bool gl_runs_in_software(std::optional<std::string_view> libgl_always_software,
                         const std::filesystem::path& dri);

/// Variables of the program's environment that keep a GL driver out of its own process, set only for as
/// long as that process starts GTK and its web context (see `keep_gl_out_of_the_shell`).
struct ShellGlSettings {
  std::vector<std::string> names;  // the variables set here, none of them set by the user
};

/// Where GL runs only in software, the program's windows draw with cairo and its web views show pages
/// painted on the CPU: GL in the program's own process is only a cost (Mesa's software driver and the LLVM
/// it links, about 11 MB of the process). Keeps GTK from probing GLX (`GDK_GL`) and WebKit's web context
/// from opening an EGL display (no EGL vendor for libglvnd to load). A variable the user set stays as it
/// is. Call before any thread starts.
ShellGlSettings keep_gl_out_of_the_shell();

/// Takes the variables away again once GTK has started and the web context exists, before a web process
/// starts: the web processes need an EGL display. On the main thread, early in the start (before the store
/// opens and any sync runs).
void let_gl_into_child_processes(const ShellGlSettings& settings);

}  // namespace quillpost_desktop
