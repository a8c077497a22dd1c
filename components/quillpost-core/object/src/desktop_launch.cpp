/*
 * Starts a program, found through PATH, with one argument and waits for its end; only exit status
 * 0 is a success.
 */
#include "quillpost_core/object/desktop_launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace quillpost_core {

LaunchOutcome run_and_wait(std::string_view program, std::string_view argument) {
  std::string name(program);
  std::string arg(argument);
  // A C string ends at its first NUL, so the child would see a shortened argument.
  if (arg.find('\0') != std::string::npos) return LaunchOutcome::NotStarted;
  char* argv[] = {name.data(), arg.data(), nullptr};
  pid_t child = -1;
  if (::posix_spawnp(&child, name.c_str(), nullptr, nullptr, argv, environ) != 0)
    return LaunchOutcome::NotStarted;
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, 0) == child) break;
    // A signal can interrupt the wait; the child still has to be reaped.
    if (errno != EINTR) return LaunchOutcome::Failed;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? LaunchOutcome::Success : LaunchOutcome::Failed;
}

}  // namespace quillpost_core
