// First synchronisation of an Inbox of 10,000 messages through the Gmail provider against the fake Gmail
// interface on loopback HTTPS: pages of 50 listed ids and one metadata read per message, until the scan ends.
// Reports messages per second (unpaced: the quota gate is set to zero so that the figure is the provider's
// and the transport's own cost), requests per message, quota units per message, and the time the same sync
// would spend in the gate at the shipped pacing of 25 ms per unit.
//
//   build/release/bench/gmail_sync_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>

#include "quillpost_gmail/provider.hpp"
#include "quillpost_gmail/transport.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_gmail.hpp"

namespace {

constexpr int kMessages = 10'000;

void BM_GmailFirstSync(benchmark::State& state) {
  quillpost_platform::Runtime runtime;
  quillpost_gmail::fake::FakeGmail gmail;
  for (int i = 0; i < kMessages; ++i) {
    gmail.add_message(quillpost_gmail::fake::make_raw(
                          "Sender " + std::to_string(i % 97) + " <s@example.org>", "user@example.com",
                          "Message number " + std::to_string(i), std::to_string(i) + "@bench"),
                      {"INBOX", "UNREAD"}, 1'700'000'000'000 + i * 1000LL);
  }
  std::size_t synced = 0;
  std::size_t requests = 0;
  std::uint64_t units = 0;
  for (auto _ : state) {
    gmail.clear_requests();
    auto provider = gmail.provider(runtime.executor());
    quillpost_contracts::identity::RemoteRef inbox{quillpost_contracts::identity::LocalId::from_row(1),
                                                   "INBOX", std::nullopt};
    std::optional<std::string> token;
    synced = 0;
    for (int call = 0; call < kMessages / 50 + 1; ++call) {
      auto changes = runtime.block_on(
          provider->sync_folder(inbox, token, quillpost_contracts::model::SyncWindow::all()));
      if (!changes) {
        state.SkipWithError(changes.error().display_text().c_str());
        return;
      }
      synced += changes->messages.size();
      token = changes->checkpoint;
    }
    requests = gmail.requests().size();
    units = 0;
    for (const auto& line : gmail.requests()) {
      auto space = line.find(' ');
      auto path = line.substr(space + 1, line.find('?') - space - 1);
      std::vector<std::string> segments;
      std::size_t start = 0;
      while (true) {
        auto slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      units += quillpost_gmail::transport::request_cost(line.substr(0, space), segments);
    }
  }
  state.counters["messages"] = static_cast<double>(synced);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(synced), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["requests_per_message"] = static_cast<double>(requests) / static_cast<double>(synced);
  state.counters["units_per_message"] = static_cast<double>(units) / static_cast<double>(synced);
  state.counters["paced_s_at_25ms"] = static_cast<double>(units) * 0.025;
}

BENCHMARK(BM_GmailFirstSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
