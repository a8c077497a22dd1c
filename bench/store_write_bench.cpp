// Write-path costs of the store: the commit of a one-row write (synchronous=FULL, so one
// fsync of the log per commit), and how long a foreground write waits for its turn while the
// sync engine's background batches keep the writer busy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A store of its own for each benchmark call, deleted afterwards, so keys that count from 0 never
// meet rows of an earlier call. `dir` must be declared before `store`, whose initializer reads it.
struct BenchStore {
  std::filesystem::path dir;
  quillpost_store::Store store;

  BenchStore()
      : dir(std::filesystem::temp_directory_path() / ("qp-bench-store-" + std::to_string(::getpid()))),
        store(quillpost_store::open_store(dir).value()) {}
  ~BenchStore() {
    // Lets go of the store before its files are deleted; the member itself would be destroyed only
    // after this body.
    store = quillpost_store::Store(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_OneRowWriteCommit(benchmark::State& state) {
  BenchStore bench;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto done = quillpost_store::run_write_transaction(
        bench.store, [&](quillpost_store::Database& db, quillpost_store::PendingChanges&) {
          // The counter gives every write a new key, so each iteration inserts a row.
          return quillpost_store::testing::raw_sql(db).execute(
              "INSERT INTO settings(key,value_json) VALUES(?1,'1')", "bench." + std::to_string(n++));
        });
    if (!done) state.SkipWithError(done.error().debug_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because waiting for the disk hardly shows in CPU time.
BENCHMARK(BM_OneRowWriteCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Foreground one-row writes while `background` threads run 200-row batches back to back.
// Reports the 95th percentile of the foreground wait for the writer (ticket and connection).
void BM_ForegroundWaitUnderBackgroundBatches(benchmark::State& state) {
  BenchStore bench;
  const int background = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> batches;
  for (int t = 0; t < background; ++t) {
    // `t` is captured by value, as the loop variable changes while the thread runs.
    batches.emplace_back([&, t] {
      std::int64_t n = 0;
      quillpost_store::run_as_background_writer([&] {
        // Checked only between batches, so a batch already begun runs on after `stop` is set.
        while (!stop) {
          (void)quillpost_store::run_write_transaction(
              bench.store,
              [&](quillpost_store::Database& db,
                  quillpost_store::PendingChanges&) -> std::expected<void, quillpost_store::StoreError> {
                for (int i = 0; i < 200; ++i) {
                  // Thread number and running count make the key unique across threads and
                  // batches, as in "bg.1.200" for the first row of thread 1's second batch.
                  auto put = quillpost_store::testing::raw_sql(db).execute(
                      "INSERT INTO settings(key,value_json) VALUES(?1,'1')",
                      "bg." + std::to_string(t) + "." + std::to_string(n++));
                  if (!put) return std::unexpected(put.error());
                }
                return {};
              });
        }
      });
    });
  }

  std::vector<double> waits_us;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto asked = Clock::now();
    // The writer is held to the end of the iteration, through the insert, and then released for
    // the batches. Only the wait to obtain it goes into `waits_us`; the benchmark's own time
    // includes the insert.
    auto writer = quillpost_store::writer_connection(bench.store);
    auto granted = Clock::now();
    if (!writer) {
      state.SkipWithError(writer.error().debug_string().c_str());
      break;
    }
    waits_us.push_back(std::chrono::duration<double, std::micro>(granted - asked).count());
    (void)quillpost_store::testing::raw_sql(writer->db())
        .execute("INSERT INTO settings(key,value_json) VALUES(?1,'1')", "fg." + std::to_string(n++));
  }
  // Reached after an error as well, since the loop above breaks rather than returns. The threads
  // use `bench` and `stop` by reference and must be joined before either is destroyed.
  stop = true;
  for (auto& b : batches) b.join();

  // With no samples, `size() - 1` would wrap around and `back()` would have no element.
  if (!waits_us.empty()) {
    std::sort(waits_us.begin(), waits_us.end());
    auto at = [&](double q) {
      // Of 300 sorted waits, 0.95 picks index 285, the 286th smallest; the `min` keeps a quantile
      // of 1 inside the vector.
      return waits_us[std::min(waits_us.size() - 1, static_cast<std::size_t>(q * waits_us.size()))];
    };
    state.counters["p50_wait_us"] = at(0.50);
    state.counters["p95_wait_us"] = at(0.95);
    state.counters["max_wait_us"] = waits_us.back();
  }
}
// Run with one and with four background threads. The fixed 300 iterations give the percentiles the
// same number of samples in both cases.
BENCHMARK(BM_ForegroundWaitUnderBackgroundBatches)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(300);

}  // namespace
