#include "quillpost_desktop/app_menu.hpp"

namespace quillpost_desktop::menu {

std::string strip_mnemonic(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    if (c != '&') out += c;
  }
  return out;
}

}  // namespace quillpost_desktop::menu
