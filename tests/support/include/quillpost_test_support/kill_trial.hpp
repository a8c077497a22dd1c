#pragma once
// The parent's side of a kill trial: the test binary starts itself again as a child that runs one test,
// kills it with SIGKILL at a random moment, and starts it again, until a child is let run to its end.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace quillpost_test_support {

/// The number in the environment variable `name`; `fallback` when it is unset or empty.
inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

/// The child a trial starts: this same binary, named `program` in its arguments, running the tests of
/// `filter`, with `spec` in QP_KILL_TRIAL_CHILD (how the child finds the trial's store and work).
struct KillTrialChild {
  const char* program;
  std::string filter;
  std::string spec;
};

/// Starts children one after the other, killing each of the first `kills` at a moment drawn from `rng`
/// (up to `max_ms` after its start; without it QP_KILL_TRIAL_MAX_MS, default 1500 ms), until one ends by
/// itself; a child that ends before its moment ends the run too. Answers the number of kills; a child that
/// ends by itself in any way but exit status 0 (a failed test, a crash), or one that cannot be started,
/// fails the test.
inline int run_killed_children(const KillTrialChild& child, std::uint64_t kills, std::mt19937_64& rng,
                               std::uint64_t max_ms = 0) {
  if (max_ms == 0) max_ms = env_number("QP_KILL_TRIAL_MAX_MS", 1500);
  const std::string filter = "--gtest_filter=" + child.filter;
  int killed = 0;
  for (int round = 0; round < 10'000; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QP_KILL_TRIAL_CHILD", child.spec.c_str(), 1);
      // The child's progress lines would drown the trial's; its failures still reach stderr.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execl("/proc/self/exe", child.program, filter.c_str(), nullptr);
      _exit(127);
    }
    if (pid < 0) {
      ADD_FAILURE() << "could not start a child";
      return killed;
    }
    // A descriptor that turns readable when the child ends (through syscall: Debian 12's glibc header of
    // pidfd_open lacks C linkage).
    const int ended_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended_fd < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "could not watch the child";
      return killed;
    }
    const bool kill_it = static_cast<std::uint64_t>(killed) < kills;
    const auto wait_ms = static_cast<int>(std::uniform_int_distribution<std::uint64_t>(1, max_ms)(rng));
    pollfd ended{ended_fd, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&ended, 1, kill_it ? wait_ms : -1);
    } while (ready < 0 && errno == EINTR);
    close(ended_fd);
    int status = 0;
    if (ready == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++killed;
      continue;
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed (wait status " << status << ")";
    return killed;
  }
  ADD_FAILURE() << "no child ran to its end";
  return killed;
}

}  // namespace quillpost_test_support
