// The first synchronisation of a JMAP folder of 10,000 messages against the stateful fake JMAP server on
// loopback: messages per second and JMAP requests per message. The fake server runs in this process, so the
// figures include its work (building and answering every record).
//
//   build/release/bench/jmap_sync_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include "fake_jmap.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

constexpr std::size_t kMessages = 10'000;

void BM_JmapFirstSync(benchmark::State& state) {
  quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
  quillpost_jmap_test::FakeJmap jmap;
  jmap.set_object_limits(static_cast<int>(state.range(0)), 50);
  jmap.add_emails("inbox", kMessages);
  quillpost_platform::Runtime rt;
  const auto account = quillpost_contracts::identity::LocalId::from_row(1);
  auto provider = quillpost_jmap::make_jmap_provider(nullptr, account);
  quillpost_contracts::support::AccountSettings settings;
  settings.kind = quillpost_contracts::model::AccountKind::Corvane;
  settings.endpoints["jmap_session_url"] = jmap.session_url();
  auto connected = rt.block_on(
      provider->connect(quillpost_contracts::support::Credentials::password("jo", "pw"), settings));
  if (!connected) {
    state.SkipWithError("connect failed");
    return;
  }
  const quillpost_contracts::identity::RemoteRef inbox{account, "j1:2:u1:inbox", std::nullopt};
  std::size_t synced = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    jmap.clear_calls();
    auto changes = rt.block_on(
        provider->mail()->sync_folder(inbox, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    if (!changes || changes->messages.size() != kMessages) {
      state.SkipWithError("sync failed");
      return;
    }
    synced += changes->messages.size();
    requests += jmap.methods().size();
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(synced), benchmark::Counter::kIsRate);
  state.counters["requests_per_message"] = static_cast<double>(requests) / static_cast<double>(synced);
}

// The argument is the server's maxObjectsInGet (the batch size of the record fetches).
BENCHMARK(BM_JmapFirstSync)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
