// Exchange: a first synchronisation of an Inbox of 10,000 messages from the fake Exchange server
// (SyncFolderItems pages with the metadata shape, read into message records, over the calls that together
// bring them all), in messages per second.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "fake_ews.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

constexpr int kMessages = 10000;

void BM_EwsFirstSync(benchmark::State& state) {
  quillpost_platform::Runtime rt;
  quillpost_test_support::FakeEws ews;
  const std::string inbox = ews.folder_id("inbox");
  for (int i = 0; i < kMessages; ++i) {
    ews.add_message(
        inbox, {.subject = "Message " + std::to_string(i), .message_id = "<m" + std::to_string(i) + "@x>"});
  }
  const auto account = quillpost_contracts::identity::LocalId::from_row(1);
  auto provider = std::make_shared<quillpost_ews::EwsProvider>(account);
  if (!rt.block_on(provider->connect(ews.credentials(), ews.settings()))) {
    state.SkipWithError("connect failed");
    return;
  }
  const quillpost_contracts::identity::RemoteRef folder{
      .account_id = account, .remote_id = inbox, .remote_rev = std::nullopt};
  for (auto _ : state) {
    // A call answers a bounded part of a large folder with a token that goes on: the first
    // synchronisation is the calls that together bring every message.
    std::optional<std::string> token;
    std::size_t received = 0;
    while (received < kMessages) {
      auto changes =
          rt.block_on(provider->sync_folder(folder, token, quillpost_contracts::model::SyncWindow::all()));
      if (!changes || changes->messages.empty()) {
        state.SkipWithError("synchronisation failed");
        return;
      }
      received += changes->messages.size();
      token = std::move(changes->checkpoint);
      benchmark::DoNotOptimize(changes);
    }
    if (received != kMessages) {
      state.SkipWithError("synchronisation gave too many messages");
      return;
    }
  }
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(kMessages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EwsFirstSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
