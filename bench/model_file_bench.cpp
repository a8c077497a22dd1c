// Model files: checking a 2 GiB file against its digest next to `sha256sum` on the same file, and a
// resumed download from the fake model hub over loopback next to `curl -C -` fetching the same rest of
// the same file, then a fresh download of it next to plain `curl`, in the same run. Each side runs three
// times after a warm-up read; the best time of each is compared. Prints the times and the ratios (ours /
// theirs).
//
//   build/test/bench/model_file_bench [--verify-mib=2048] [--download-mib=512]

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_model_hub.hpp"

extern char** environ;

namespace {

namespace ai = quillpost_core::ai;
using quillpost_test_support::FakeModelHub;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Runs a program to its end with its output thrown away; the wall time it took.
double run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return seconds_since(start);
}

std::string pseudo_random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

std::string manifest_for(const std::string& big_sha, std::uint64_t big_size, const std::string& embed_sha,
                         std::uint64_t embed_size) {
  const auto model = [](const char* id, const char* role, const std::string& sha, std::uint64_t size) {
    return std::string(R"({"id":")") + id + R"(","role":")" + role + R"(","filename":")" + id +
           R"(.gguf","url":"https://hub.test/f/)" + id + R"(.gguf","size_bytes":)" + std::to_string(size) +
           R"(,"sha256":")" + sha + R"("})";
  };
  return R"({"schema_version":2,"selection":{"standard_language_model_id":"big","low_memory_language_model_id":"small",)"
         R"("slow_fallback_language_model_id":"small"},"models":[)" +
         model("big", "language", big_sha, big_size) + "," + model("small", "language", big_sha, big_size) +
         "," + model("embed", "embedding", embed_sha, embed_size) + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t verify_mib = 2048;
  std::uint64_t download_mib = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--verify-mib=")) verify_mib = std::stoull(arg.substr(13));
    if (arg.starts_with("--download-mib=")) download_mib = std::stoull(arg.substr(15));
  }
  char tmpl[] = "/tmp/qp-model-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  quillpost_platform::Runtime runtime;

  // --- verification ---------------------------------------------------------------------------
  {
    const auto path = dir / "check.gguf";
    const std::string block = pseudo_random_bytes(64ull * 1024 * 1024);
    {
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t written = 0; written < verify_mib * 1024 * 1024; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    const std::uint64_t size = std::filesystem::file_size(path);
    auto opened = ai::load_model_catalogue(dir, {}, &runtime);
    if (!opened) return 1;
    auto state = *opened;
    state->stop_request.store(0);
    ai::Model model{.id = "check",
                    .role = "language",
                    .filename = "check.gguf",
                    .url = "",
                    .size_bytes = size,
                    .sha256 = std::string(64, '0')};
    run_program({"sha256sum", path.string()});  // warm the page cache
    double ours = 1e9;
    double theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      auto checked = ai::hash_model_file(path, model, *state);
      ours = std::min(ours, seconds_since(start));
      if (!checked) return 1;
      theirs = std::min(theirs, run_program({"sha256sum", path.string()}));
    }
    std::printf("verify %llu MiB: quillpost %.3f s, sha256sum %.3f s, ratio %.3f\n",
                static_cast<unsigned long long>(verify_mib), ours, theirs, ours / theirs);
    std::filesystem::remove(path);
  }

  // --- downloads: resumed from a quarter in, and fresh ------------------------------------------
  {
    const std::string bytes = pseudo_random_bytes(download_mib * 1024 * 1024);
    const std::string embed = pseudo_random_bytes(4096);
    FakeModelHub hub;
    hub.add_file("/f/big.gguf", bytes);
    hub.add_file("/f/embed.gguf", embed);
    const auto hub_port = std::to_string(hub.port());
    for (const std::size_t resume_at : {bytes.size() / 4, std::size_t{0}}) {
      double ours = 1e9;
      double ours_fetch = 1e9;  // until the last byte was written
      double theirs = 1e9;
      double theirs_checked = 1e9;
      for (int round = 0; round < 3; ++round) {
        const auto profile = dir / ("run" + std::to_string(round));
        std::filesystem::create_directories(profile / "models");
        {
          std::ofstream part(profile / "models" / "big.gguf.part", std::ios::binary);
          part.write(bytes.data(), static_cast<std::streamsize>(resume_at));
          std::ofstream done(profile / "models" / "embed.gguf", std::ios::binary);
          done.write(embed.data(), static_cast<std::streamsize>(embed.size()));
        }
        ai::AiSettings settings;
        settings.manifest_text = manifest_for(FakeModelHub::sha256(bytes), bytes.size(),
                                              FakeModelHub::sha256(embed), embed.size());
        settings.hub = {.main_domain = FakeModelHub::kMainDomain,
                        .content_domain = FakeModelHub::kContentDomain};
        settings.ca_file = hub.ca_file();
        settings.connect_overrides.push_back(
            {.host = FakeModelHub::kMainDomain, .port = 443, .to_host = "127.0.0.1", .to_port = hub.port()});
        auto opened = ai::load_model_catalogue(profile, settings, &runtime);
        if (!opened) return 1;
        auto state = *opened;
        state->stop_request.store(0);
        const auto start = Clock::now();
        const auto wall_start = std::chrono::system_clock::now();
        (void)runtime.block_on(ai::run_model_job(state));  // ends at the speed test: no server here
        ours = std::min(ours, seconds_since(start));
        // The file's modification time is when its last byte was written; what follows is the flush and
        // the check. Read afterwards, so that watching costs the download nothing.
        struct stat st {};
        if (::stat((profile / "models" / "big.gguf").c_str(), &st) == 0) {
          const auto written = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
          ours_fetch = std::min(ours_fetch, std::chrono::duration<double>(written - wall_start).count());
        }
        if (!ai::status_snapshot(*state).downloads[0].verified) {
          std::fprintf(stderr, "the download did not verify\n");
          return 1;
        }

        const auto target = profile / "curl.part";
        {
          std::ofstream part(target, std::ios::binary);
          part.write(bytes.data(), static_cast<std::streamsize>(resume_at));
        }
        std::vector<std::string> args = {
            "curl",
            "-s",
            "-f",
            "--cacert",
            hub.ca_file(),
            "--connect-to",
            std::string(FakeModelHub::kMainDomain) + ":443:127.0.0.1:" + hub_port};
        if (resume_at > 0) args.insert(args.end(), {"-C", "-"});
        args.insert(args.end(), {"-o", target.string(), hub.url("/f/big.gguf")});
        const double fetched = run_program(args);
        if (std::filesystem::file_size(target) != bytes.size()) return 1;
        theirs = std::min(theirs, fetched);
        theirs_checked = std::min(theirs_checked, fetched + run_program({"sha256sum", target.string()}));
        std::filesystem::remove_all(profile);
      }
      std::printf(
          "%s download of %llu MiB (quillpost also flushes and checks the digest): quillpost %.3f s "
          "(last byte written after %.3f s, flush and check after that %.3f s), curl %.3f s, ratio %.3f; "
          "curl then sha256sum %.3f s, ratio %.3f\n",
          resume_at > 0 ? "resumed (from a quarter in)" : "fresh",
          static_cast<unsigned long long>(download_mib), ours, ours_fetch, ours - ours_fetch, theirs,
          ours / theirs, theirs_checked, ours / theirs_checked);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
