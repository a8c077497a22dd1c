// First synchronisation of an Inbox of 10,000 messages through the Microsoft Graph provider against the fake
// Graph on loopback HTTPS: delta pages of 200 envelopes, handed to the caller in steps of 25 pages until the
// delta link comes. Reports messages per second and requests per message. Its peer, measured in the same
// run, is a plain HTTPS client walking the same delta pages and parsing their JSON without the provider:
// the transport and the fake's own cost, so the ratio of the two rates is what the provider adds.
//
//   build/release/bench/graph_sync_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_graph.hpp"

namespace {

constexpr int kMessages = 10'000;
using quillpost_graph::testing::FakeGraph;

// One fake mailbox for both benchmarks, filled once.
FakeGraph& mailbox() {
  static FakeGraph graph;
  static const bool filled = [] {
    graph.add_folder({"inbox-id", "Inbox", "", "inbox"});
    for (int i = 0; i < kMessages; ++i)
      graph.add_message("AAMkAGI2TG93AAA" + std::to_string(1'000'000 + i), "inbox-id",
                        "Message number " + std::to_string(i));
    return true;
  }();
  (void)filled;
  return graph;
}

void BM_GraphFirstSync(benchmark::State& state) {
  quillpost_platform::Runtime runtime;
  FakeGraph& graph = mailbox();
  auto tokens = std::make_shared<quillpost_graph::testing::FakeTokens>();
  auto store = std::make_shared<quillpost_graph::testing::MemoryStateStore>();
  const auto account = quillpost_contracts::identity::LocalId::from_row(1);
  std::size_t synced = 0;
  std::size_t requests = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    graph.clear_requests();
    quillpost_graph::GraphOptions options;
    options.service_root = graph.root();
    auto provider = quillpost_graph::GraphProvider::create_full_access(runtime.executor(), account, "user-1",
                                                                       tokens, store, options)
                        .value();
    const quillpost_contracts::identity::RemoteRef inbox{account, "inbox-id", std::nullopt};
    std::optional<std::string> token;
    synced = 0;
    steps = 0;
    // Steps until one brings nothing new: the enumeration has reached its delta link.
    for (;;) {
      auto changes = runtime.block_on(
          provider->sync_folder(inbox, token, quillpost_contracts::model::SyncWindow::all()));
      if (!changes) {
        state.SkipWithError(changes.error().display_text().c_str());
        return;
      }
      ++steps;
      synced += changes->messages.size();
      token = changes->checkpoint;
      if (changes->messages.empty()) break;
    }
    requests = graph.requests().size();
  }
  state.counters["messages"] = static_cast<double>(synced);
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(synced), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["requests_per_message"] = static_cast<double>(requests) / static_cast<double>(synced);
}

void BM_PlainClientDeltaPages(benchmark::State& state) {
  quillpost_platform::Runtime runtime;
  FakeGraph& graph = mailbox();
  auto client = quillpost_net::http::HttpClient::create(runtime.executor(), {}).value();
  std::size_t listed = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    graph.clear_requests();
    listed = 0;
    std::string url = graph.root() + "me/mailFolders/inbox-id/messages/delta?$top=200";
    while (!url.empty()) {
      quillpost_net::http::HttpRequest request;
      request.url = url;
      request.headers.add("Authorization", "Bearer token-1", true);
      auto answer = runtime.block_on(client->send(std::move(request)));
      if (!answer || answer->status != 200) {
        state.SkipWithError("delta page failed");
        return;
      }
      auto page = nlohmann::json::parse(answer->body);
      listed += page["value"].size();
      url = page.contains("@odata.nextLink") ? page["@odata.nextLink"].get<std::string>() : std::string();
    }
    requests = graph.requests().size();
  }
  state.counters["messages"] = static_cast<double>(listed);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["requests_per_message"] = static_cast<double>(requests) / static_cast<double>(listed);
}

BENCHMARK(BM_GraphFirstSync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainClientDeltaPages)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
