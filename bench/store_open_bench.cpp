// Opening cost of the store. The large cases (a store holding 1,000,000 message rows, and one holding
// 200,000 stored bodies in its blob folders) take a while to generate and a few hundred megabytes of
// disk, so they run only when asked:
//   QP_BENCH_LARGE=1 bench_store_open
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace {

std::filesystem::path bench_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("qp-bench-open-" + name + "-" + std::to_string(::getpid()));
}

bool large_requested() {
  const char* flag = std::getenv("QP_BENCH_LARGE");
  return flag != nullptr && std::string(flag) == "1";
}

// Fills a freshly opened store with `messages` rows spread over 20 folders of 2 accounts.
bool generate(const std::filesystem::path& dir, std::int64_t messages, std::string& error) {
  auto store = quillpost_store::open_store(dir);
  if (!store) {
    error = store.error().debug_string();
    return false;
  }
  auto writer = quillpost_store::writer_connection(*store);
  if (!writer) {
    error = writer.error().debug_string();
    return false;
  }
  auto done =
      quillpost_store::testing::raw_sql(writer->db())
          .execute_batch(
              "BEGIN IMMEDIATE;"
              "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
              "(1,'imap','A','a@example.org','#112233','{}',0),(2,'imap','B','b@example.org','#445566','{}',"
              "0);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20) "
              "INSERT INTO folders(id,account_id,name,full_path,sync_token) "
              "SELECT i,1+(i%2),'F'||i,'F'||i,'t' FROM n;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
              std::to_string(messages) +
              ") INSERT INTO messages(id,account_id,folder_id,remote_id,received_at,from_json,subject,seen) "
              "SELECT i,1+((1+(i%20))%2),1+(i%20),'r'||i,i,'[{\"email\":\"x@example.org\"}]','Subject "
              "'||i,i%3=0 "
              "FROM n;"
              "COMMIT;");
  if (!done) {
    error = done.error().debug_string();
    return false;
  }
  return true;
}

// Opens the store at `dir` once an iteration; `between` runs after each opening with the timer paused.
void open_bench(benchmark::State& state, const std::filesystem::path& dir,
                const std::function<void()>& between = {}) {
  for (auto _ : state) {
    auto store = quillpost_store::open_store(dir);
    if (!store) {
      state.SkipWithError(store.error().debug_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(store->data_dir());
    if (between) {
      state.PauseTiming();
      between();
      state.ResumeTiming();
    }
  }
}

void BM_OpenNewStore(benchmark::State& state) {
  std::int64_t round = 0;
  for (auto _ : state) {
    auto dir = bench_dir("new" + std::to_string(round++));
    auto store = quillpost_store::open_store(dir);
    if (!store) state.SkipWithError(store.error().debug_string().c_str());
    state.PauseTiming();
    store = std::unexpected(quillpost_store::StoreError::not_found());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plants `bodies` small message bodies under their addresses in the blob folders, as a mailbox of that
// many downloaded messages leaves them (the rows do not matter to the opening).
bool plant_bodies(const std::filesystem::path& dir, std::int64_t bodies, std::string& error) {
  for (std::int64_t i = 0; i < bodies; ++i) {
    const std::string body = "From: x@example.org\r\nSubject: Body " + std::to_string(i) + "\r\n\r\nText\r\n";
    const auto address = quillpost_contracts::identity::fingerprint_of(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(body.data()), body.size()));
    const auto path = quillpost_store::blobs::blob_path(dir, address);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ec || fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      error = "could not plant " + path.string();
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
  }
  return true;
}

// A store of `messages` generated messages and `bodies` planted bodies under bench_dir(`name`), or nothing
// with the benchmark skipped: without QP_BENCH_LARGE (`what` says what it would open), or when making it
// failed.
std::optional<std::filesystem::path> large_store(benchmark::State& state, const std::string& name,
                                                 const std::string& what, std::int64_t messages,
                                                 std::int64_t bodies) {
  if (!large_requested()) {
    state.SkipWithError(("set QP_BENCH_LARGE=1 to generate and open a store of " + what).c_str());
    return std::nullopt;
  }
  auto dir = bench_dir(name);
  std::string error;
  if (!generate(dir, messages, error) || (bodies > 0 && !plant_bodies(dir, bodies, error))) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  return dir;
}

void BM_OpenStoreWithMillionMessages(benchmark::State& state) {
  auto made = large_store(state, "large", "1,000,000 messages", 1'000'000, 0);
  if (!made) return;
  const auto dir = *made;
  open_bench(state, dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_OpenStoreWithMillionMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The opening of a store with 200,000 stored bodies, and beside it the walk of those blob folders that
// the background clean-up of abandoned temporaries makes (once, after the first window is up): the
// opening must not grow with the bodies, so its figure stays near that of a store without any.
void BM_OpenStoreWith200kBodies(benchmark::State& state) {
  auto made = large_store(state, "bodies", "200,000 stored bodies", 200'000, 200'000);
  if (!made) return;
  const auto dir = *made;
  std::vector<double> walks;
  open_bench(state, dir, [&] {
    const auto walk_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(quillpost_store::blobs::remove_abandoned_temporaries(dir));
    walks.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - walk_start).count());
  });
  if (!walks.empty()) {
    double total = 0;
    for (double w : walks) total += w;
    state.counters["cleanup_walk_ms"] = total / static_cast<double>(walks.size());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_OpenStoreWith200kBodies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
