#include "quillpost_desktop/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace quillpost_desktop {

namespace {

bool true_word(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 4> kTrue = {"1", "true", "yes", "y"};
  return std::find(kTrue.begin(), kTrue.end(), lower) != kTrue.end();
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dri, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool gl_runs_in_software(std::optional<std::string_view> libgl_always_software,
                         const std::filesystem::path& dri) {
  if (libgl_always_software && true_word(*libgl_always_software)) return true;
  return !has_render_node(dri);
}

ShellGlSettings keep_gl_out_of_the_shell() {
  // GTK 3 reads `GDK_GL` once as it starts; libglvnd reads its vendor list on the first EGL call. An empty
  // file is a list without vendors.
  constexpr std::array<std::pair<const char*, const char*>, 2> kSettings = {
      {{"GDK_GL", "disable"}, {"__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null"}}};
  ShellGlSettings settings;
  for (const auto& [name, value] : kSettings) {
    if (std::getenv(name) != nullptr) continue;
    if (::setenv(name, value, 0) == 0) settings.names.emplace_back(name);
  }
  return settings;
}

void let_gl_into_child_processes(const ShellGlSettings& settings) {
  for (const auto& name : settings.names) ::unsetenv(name.c_str());
}

}  // namespace quillpost_desktop
