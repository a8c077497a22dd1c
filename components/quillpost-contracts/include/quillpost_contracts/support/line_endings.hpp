#pragma once
// The form of a message that mail servers keep and hand back: every line ending CRLF.

#include <string>
#include <string_view>

namespace quillpost_contracts::support {

/// `bytes` with every bare LF made CRLF (CRLF and lone CR stay as they are).
inline std::string with_crlf_line_endings(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out.push_back('\r');
    out.push_back(bytes[i]);
  }
  return out;
}

}  // namespace quillpost_contracts::support
