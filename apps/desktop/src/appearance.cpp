#include "quillpost_desktop/appearance.hpp"

namespace quillpost_desktop {

bool prefers_dark_variant(std::string_view theme, std::optional<std::string_view> desktop_scheme) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  return desktop_scheme && *desktop_scheme == "prefer-dark";
}

}  // namespace quillpost_desktop
