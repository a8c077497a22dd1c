#pragma once
// Bytes held once and shared by every reader.

#include <memory>
#include <string>

namespace quillpost_contracts::support {

/// An immutable byte buffer (a message's raw RFC 5322 bytes, the decoded content of one part).
/// Handing it on copies the handle, never the bytes. Not necessarily UTF-8.
using SharedBytes = std::shared_ptr<const std::string>;

}  // namespace quillpost_contracts::support
