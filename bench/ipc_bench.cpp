// Round trips through the command bridge, as the shell makes them: 1,000 small commands one after the
// other, and one command whose result is 2 MiB of JSON.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_ipc/command_bridge.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

// Measures complete command round trips through a CommandBridge in front of a real Core, whose
// files live in a temporary directory. Bench owns the whole setup, and each benchmark builds its
// own before the timed loop, so opening and filling the store are not timed. Its round_trip turns
// the callback style of the bridge into a blocking call that yields the length of the answer.
// Events are accepted and dropped, which leaves the replies as the only output.
class NoEvents final : public quillpost_ipc::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

struct Bench {
  std::filesystem::path dir;
  quillpost_platform::Runtime runtime;
  std::optional<quillpost_core::Core> core;
  std::optional<quillpost_ipc::CommandBridge> bridge;

  Bench() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("qp-ipc-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    quillpost_core::CoreOptions options;
    options.scheduler = std::make_shared<quillpost_core::scheduler::RecordingSyncScheduler>();
    auto opened = runtime.block_on(
        quillpost_core::Core::open(&runtime, dir, std::make_shared<quillpost_core::MemoryCredentialStore>(),
                                   std::make_shared<quillpost_core::DefaultProviderFactory>(), options));
    // A failed open becomes an exception, as a constructor has no other way to report it; the move
    // below needs a value.
    if (!opened) throw std::runtime_error(opened.error().message);
    core.emplace(std::move(*opened));
    bridge.emplace(runtime, std::make_shared<NoEvents>());
    bridge->install_core(*core);
  }

  ~Bench() {
    // The order matters: the runtime stops first, then the bridge goes before the core it was
    // given, and the directory is removed last. The error_code overload reports a failed removal
    // without throwing from the destructor.
    runtime.stop();
    bridge.reset();
    core.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  /// 128 identities of 16 KiB signatures on Local Folders: "accounts.list" then answers 2 MiB.
  void add_large_identities() {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "quillpost.db").c_str(), &db);
    // This is a second connection to a database the core has already opened, so a held lock is
    // waited for up to 5 seconds instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // 128 signatures of 16,384 bytes make 2,097,152 bytes, before names and JSON punctuation. The
    // letter needs no escaping in SQL or JSON.
    const std::string signature(16 * 1024, 's');
    const std::string account = std::to_string(core->local_folders().value());
    for (int i = 0; i < 128; ++i) {
      const std::string sql =
          "INSERT INTO identities(account_id,name,email,signature_html,is_default) VALUES(" + account +
          ",'Id','id" + std::to_string(i) + "@example.org','" + signature + "',0)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }

  std::size_t round_trip(std::string_view command, std::string_view payload) {
    // The callback holds this local promise by reference, so the function must not return before
    // the reply; get() below ensures that by blocking.
    std::promise<std::size_t> answered;
    auto future = answered.get_future();
    bridge->invoke("main", command, payload,
                   [&answered](quillpost_ipc::Reply reply) { answered.set_value(reply.json.size()); });
    return future.get();
  }
};

void BM_ThousandSmallCommands(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(bench.round_trip("sync.status", "{}"));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandSmallCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoMebibyteResult(benchmark::State& state) {
  Bench bench;
  bench.add_large_identities();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = bench.round_trip("accounts.list", "{}");
    benchmark::DoNotOptimize(bytes);
  }
  // Uses the last answer's size for all iterations, which holds because nothing changes the
  // identities during the loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
// Wall time is used because the calling thread may just sleep in get() while the answer is made,
// and its CPU time would leave that out.
BENCHMARK(BM_TwoMebibyteResult)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
