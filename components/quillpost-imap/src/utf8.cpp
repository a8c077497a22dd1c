#include "utf8_internal.hpp"

namespace quillpost_imap::detail {

bool has_control(std::string_view text) {
  auto cps = decode_utf8(text);
  if (!cps) return true;
  for (char32_t cp : *cps) {
    if (is_control(cp)) return true;
  }
  return false;
}

}  // namespace quillpost_imap::detail
