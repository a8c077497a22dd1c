/*
 * Builds a throwaway profile directory and the AI settings that go with it, so that a test can
 * load a model catalogue and watch its status without a real hub or clock. File bytes and digests
 * sit in one map, from which both the manifest and the hub's contents are made. Change that map
 * first, then start the hub, then take the settings or open the catalogue: the settings redirect
 * connections to the fake hub only if it is already running. The clock can still be set
 * afterwards, since the settings read it through a shared mutex.
 */
#pragma once
// A small local AI set-up for tests: a profile directory, a manifest of three small models whose files
// the fake model hub serves, and a clock the test sets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_model_hub.hpp"

namespace quillpost_core::ai::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Changes the first occurrence only. A missing `from` fails the test, since the text would
// otherwise go on unchanged; the assertion leaves just this function, so the caller still
// continues.
inline void replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

struct ModelFile {
  std::string id;
  std::string role;
  std::string path;  // on the hub
  std::string bytes;
  std::string sha256;
};

class AiFixture {
 public:
  explicit AiFixture(std::size_t big_size = 96 * 1024) {
    char tmpl[] = "/tmp/qp-ai-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(models_dir());
    // 33554432 kB is 32 GiB (33554432 / 1024 / 1024).
    write_text(dir_ / "meminfo", "MemTotal:       33554432 kB\n");
    add("big", "language", "/org/big/resolve/1/big.gguf", big_size, 1);
    add("small", "language", "/org/small/resolve/1/small.gguf", 48 * 1024, 2);
    add("embed", "embedding", "/org/embed/resolve/1/embed.gguf", 24 * 1024, 3);
    now_ = std::chrono::system_clock::now();
  }
  ~AiFixture() {
    // Work on the runtime has to end before its directory goes. The models directory gets its
    // owner permissions back, because remove_all could not empty a directory that a test had made
    // read-only, and both calls report failures in `ec` instead of throwing out of the destructor.
    runtime_.stop();
    std::error_code ec;
    std::filesystem::permissions(models_dir(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path profile_dir() const { return dir_; }
  std::filesystem::path models_dir() const { return dir_ / "models"; }
  quillpost_platform::Runtime& runtime() { return runtime_; }
  const ModelFile& file(const std::string& id) const { return files_.at(id); }

  void set_now(const std::string& rfc3339) {
    auto parsed = quillpost_contracts::json::parse_date_time(rfc3339);
    ASSERT_TRUE(parsed.has_value()) << rfc3339;
    std::lock_guard lock(*now_mutex_);
    now_ =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(parsed->unix_seconds) + std::chrono::nanoseconds(parsed->nanos)));
  }

  std::string manifest_text() const {
    std::string models;
    // A fixed order, as the map would give big, embed, small. Values are not JSON-escaped, so they
    // must hold no quotes or backslashes.
    for (const char* id : {"big", "small", "embed"}) {
      const auto& f = files_.at(id);
      if (!models.empty()) models += ",";
      models += R"({"id":")" + f.id + R"(","role":")" + f.role + R"(","filename":")" + f.id +
                R"(.gguf","url":"https://hub.test)" + f.path + R"(","size_bytes":)" +
                std::to_string(f.bytes.size()) + R"(,"sha256":")" + f.sha256 + R"(","license":"test"})";
    }
    return R"({"schema_version":2,"selection":{"standard_language_model_id":"big",)"
           R"("low_memory_language_model_id":"small","slow_fallback_language_model_id":"small"},"models":[)" +
           models + "]}";
  }

  AiSettings settings() {
    AiSettings s;
    s.manifest_text = manifest_text();
    s.hub = {.main_domain = quillpost_test_support::FakeModelHub::kMainDomain,
             .content_domain = quillpost_test_support::FakeModelHub::kContentDomain};
    s.meminfo_path = dir_ / "meminfo";
    s.download_stall_timeout = std::chrono::seconds(1);
    // The closure shares ownership of the mutex but points at now_ itself, so it must not be
    // called once the fixture is gone.
    auto mutex = now_mutex_;
    auto* now = &now_;
    s.now = [mutex, now] {
      std::lock_guard lock(*mutex);
      return *now;
    };
    if (hub_) {
      s.ca_file = hub_->ca_file();
      for (const auto& o : hub_->connect_overrides()) {
        s.connect_overrides.push_back(
            {.host = o.host, .port = 443, .to_host = "127.0.0.1", .to_port = o.to_port});
      }
    }
    return s;
  }

  /// Gives the model `id` other bytes (a real model file); before the hub starts or the manifest is read.
  void set_file_bytes(const std::string& id, std::string bytes) {
    auto& f = files_.at(id);
    // The digest is taken before the move empties `bytes`.
    f.sha256 = quillpost_test_support::FakeModelHub::sha256(bytes);
    f.bytes = std::move(bytes);
  }

  /// Gives the manifest entry of `id` another digest; before the manifest is read.
  void set_sha256(const std::string& id, std::string sha256) { files_.at(id).sha256 = std::move(sha256); }

  /// Starts the fake hub serving the three files.
  quillpost_test_support::FakeModelHub& hub() {
    // Files are registered on the first call alone; later calls return the same hub.
    if (!hub_) {
      hub_ = std::make_unique<quillpost_test_support::FakeModelHub>();
      for (const auto& [id, f] : files_) hub_->add_file(f.path, f.bytes);
    }
    return *hub_;
  }

  // A failed load is recorded without stopping the test and gives nullptr, so callers check the
  // pointer.
  AiStatePtr open() {
    auto opened = load_model_catalogue(dir_, settings(), &runtime_);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
  }

  /// Waits until the status satisfies `done` (the model job notifies each change), at most `bound`.
  template <typename Pred>
  static bool wait_for(const AiState& state, Pred done,
                       std::chrono::seconds bound = std::chrono::minutes(1)) {
    // `done` runs with status_mutex held, so it must not lock it; a status that already fits
    // returns at once, and false means the time ran out.
    std::unique_lock lock(state.status_mutex);
    return state.status_changed.wait_for(lock, bound, [&] { return done(state.status); });
  }

  /// Waits until `count` worker runs have ended, at most `bound`.
  static bool wait_for_runs(const AiState& state, std::uint64_t count,
                            std::chrono::seconds bound = std::chrono::minutes(1)) {
    std::unique_lock lock(state.status_mutex);
    // Compared with the state's own counter, not with runs since this call; >= also holds when
    // further runs have ended by the time the waiter wakes.
    return state.status_changed.wait_for(lock, bound, [&] { return state.worker_runs_ended >= count; });
  }

 private:
  void add(const std::string& id, const std::string& role, const std::string& path, std::size_t size,
           std::uint32_t seed) {
    auto bytes = quillpost_test_support::FakeModelHub::random_bytes(size, seed);
    auto sha = quillpost_test_support::FakeModelHub::sha256(bytes);
    files_[id] = {id, role, path, std::move(bytes), std::move(sha)};
  }

  std::filesystem::path dir_;
  std::map<std::string, ModelFile> files_;
  std::shared_ptr<std::mutex> now_mutex_ = std::make_shared<std::mutex>();
  std::chrono::system_clock::time_point now_;
  std::unique_ptr<quillpost_test_support::FakeModelHub> hub_;
  // Declared last and so destroyed first, while the hub and the clock still exist.
  quillpost_platform::Runtime runtime_;
};

}  // namespace quillpost_core::ai::testing
