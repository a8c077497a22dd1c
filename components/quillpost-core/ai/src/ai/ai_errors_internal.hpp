#pragma once
// What the local AI's sources share: the error of a failed or refused model exchange, the pace below which
// a model counts as slow, and the file sync of the files they write.

#include <cerrno>
#include <string_view>

#include <unistd.h>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_shared {

/// A model server answer or exchange that failed.
inline CoreError ai_error(std::string_view message) { return protocol_error(message); }
/// A result the checks of a model's output refused.
inline CoreError refused(std::string_view message) { return protocol_error(message); }

/// Generation slower than this many tokens a second is reported as slow.
inline constexpr double kSlowTokensPerSecond = 8.0;

/// fsync, repeated when a signal interrupts it.
inline bool sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace quillpost_core::ai_shared
