// The local AI speed test on two processors that other work keeps busy: the program's own measurement
// (measure_speed, the model server started by the program with the thread count it passes) next to the
// same server program and model left to choose its threads itself (llama.cpp counts the machine's
// processors), in the same run. The whole benchmark, its servers and its busy processes are confined to two
// processors; the measurements of both sides alternate. A side below 8 tokens a second is one whose
// standard model the program would give up for the smaller one for good. Prints every run's figure, the
// medians and their ratio (ours / theirs).
//
//   build/test/bench/model_speed_bench [--server=PATH] [--model=PATH] [--busy=2] [--runs=5]
//
// --server: the model server program (default: the project's own, apps/model-server; a llama.cpp
// `llama-server` build takes the same command line). --model: a GGUF model (default: a random 90 MB one
// that tests/support/tiny_model/write_tiny_gguf.py writes, --width 512 --layers 8 --text-only). --busy: how
// many busy processes share the two processors.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

namespace ai = quillpost_core::ai;

/// The first two processors this process may use; false when it may use fewer.
bool confine_to_two_processors() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof(mine), &mine) != 0) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return taken == 2 && ::sched_setaffinity(0, sizeof(two), &two) == 0;
}

/// A runtime folder whose server is `server` with every "--threads N" of the command line dropped.
void write_own_threads_runtime(const std::filesystem::path& dir, const std::string& server) {
  std::filesystem::create_directories(dir / "linux-x64-cpu");
  const auto script = dir / "linux-x64-cpu" / "llama-server";
  std::ofstream(script) << "#!/bin/sh\n"
                           "skip=\n"
                           "for a do\n"
                           "  shift\n"
                           "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                           "  if [ \"$a\" = --threads ]; then skip=1; continue; fi\n"
                           "  set -- \"$@\" \"$a\"\n"
                           "done\n"
                           "exec '"
                        << server << "' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string figures(const std::vector<double>& values) {
  std::string out;
  for (const double v : values) {
    char text[32];
    std::snprintf(text, sizeof(text), "%s%.1f", out.empty() ? "" : " ", v);
    out += text;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = QP_MODEL_SERVER_PROGRAM;
  std::string model;
  int busy = 2;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--server=")) server = arg.substr(9);
    if (arg.starts_with("--model=")) model = arg.substr(8);
    if (arg.starts_with("--busy=")) busy = std::stoi(arg.substr(7));
    if (arg.starts_with("--runs=")) runs = std::stoi(arg.substr(7));
  }
  // Before any thread starts, so that every thread, server and busy process inherits the two processors.
  if (!confine_to_two_processors()) {
    std::fprintf(stderr, "this process may not use two processors\n");
    return 1;
  }
  char tmpl[] = "/tmp/qp-speed-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "models");
  if (model.empty()) {
    model = (dir / "models" / "random.gguf").string();
    const std::string command = std::string("'") + QP_PYTHON3 + "' '" + QP_TINY_GGUF_WRITER + "' '" + model +
                                "' --width 512 --layers 8 --text-only";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the model could not be written\n");
      return 1;
    }
  }
  std::filesystem::create_directories(dir / "ours" / "linux-x64-cpu");
  std::filesystem::create_symlink(server, dir / "ours" / "linux-x64-cpu" / "llama-server");
  write_own_threads_runtime(dir / "theirs", server);

  std::vector<pid_t> busy_processes;
  for (int i = 0; i < busy; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long spin = 0;
      for (;;) {
        spin = spin + 1;
      }
    }
    busy_processes.push_back(pid);
  }

  int status = 0;
  {
    quillpost_platform::Runtime runtime;
    auto ours = ai::AiRuntime::create(runtime, {.runtime_dir = dir / "ours", .data_dir = dir});
    auto theirs = ai::AiRuntime::create(runtime, {.runtime_dir = dir / "theirs", .data_dir = dir});
    if (!ours || !theirs) return 1;
    std::vector<double> our_speeds;
    std::vector<double> their_speeds;
    for (int round = 0; round < runs && status == 0; ++round) {
      for (auto* side : {&ours, &theirs}) {
        auto measured = runtime.block_on(ai::measure_speed(**side, model, "C"));
        if (!measured) {
          std::fprintf(stderr, "%s: %s\n", side == &ours ? "ours" : "theirs",
                       measured.error().message.c_str());
          status = 1;
          break;
        }
        (side == &ours ? our_speeds : their_speeds).push_back(measured->tokens_per_second);
      }
    }
    runtime.block_on(ai::stop_runtime(*ours));
    runtime.block_on(ai::stop_runtime(*theirs));
    if (status == 0) {
      const double a = median(our_speeds);
      const double b = median(their_speeds);
      std::printf("speed test, 128 tokens, on 2 processors with %d busy processes, server %s, model %s\n",
                  busy, server.c_str(), model.c_str());
      std::printf("  quillpost (--threads %u): %s tokens/s, median %.1f%s\n",
                  ai::model_server_threads(ai::usable_processors()), figures(our_speeds).c_str(), a,
                  a < 8 ? " (below 8: the smaller model for good)" : "");
      std::printf("  the server's own thread count: %s tokens/s, median %.1f%s\n",
                  figures(their_speeds).c_str(), b, b < 8 ? " (below 8: the smaller model for good)" : "");
      std::printf("  ratio (ours / theirs): %.2f\n", b > 0 ? a / b : 0.0);
    }
  }
  for (const pid_t pid : busy_processes) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return status;
}
