#pragma once
// Starting a desktop helper program (the link and file handler "xdg-open") and waiting for its exit.

#include <string_view>

namespace quillpost_core {

enum class LaunchOutcome {
  Success,
  /// The program could not be started (not found, not executable, no resources).
  NotStarted,
  /// It ended with a non-zero status or by a signal.
  Failed,
};

/// Runs `program` (looked up in PATH) with `argument` as its one argument, with the standard streams
/// inherited, and waits until it ends. Blocking: call it from the blocking pool. The argument is passed
/// as one argv element, never through a shell.
LaunchOutcome run_and_wait(std::string_view program, std::string_view argument);

}  // namespace quillpost_core
