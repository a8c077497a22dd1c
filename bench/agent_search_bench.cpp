// The agent tool mail_search over a generated store of 100,000 messages (the mail store benchmark's
// generator; QP_BENCH_LARGE=1 makes it 1,000,000), beside the store's own search queries for the same
// words in the same run: the difference is the tool layer (argument reading, the grant's scope, the folder
// walk through the core's storage tasks, the search coverage and the JSON rows).
//
//   build/.../bench/agent_search_bench --benchmark_counters_tabular=true
//
// Peers: the store's search view over every folder in one query (what the message list runs for a
// search), the same folder-by-folder queries the tool makes, straight on the store, and the store's
// coverage count that every answer of the tool carries. Counters: p50 and p95 latency of one call in
// microseconds, and the rows it answered (the coverage: the messages it counted). The store is generated once
// and kept in the temporary directory (qp-bench-agent-search-<count>-v<schema version>); opening the core
// adds its own rows (Local Folders), so it is not the mail store benchmark's copy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "store_mail_generator.hpp"

namespace {

namespace agents = quillpost_agents;
namespace qs = quillpost_store;
using nlohmann::json;
using quillpost_bench::store_mail::kFoldersPerAccount;
using quillpost_bench::store_mail::message_count;
using quillpost_contracts::identity::LocalId;

// Every case runs both word sets, 50 times each, in wall-clock milliseconds.
void search_cases(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->ArgName("rare")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
}

// The words searched, by the benchmark's argument: 0 one common term (in about one subject of 340, some
// 290 matches, so a full page of 50), 1 two such terms together (about one match in 100,000).
const char* words(const benchmark::State& state) {
  return state.range(0) == 0 ? "budget7" : "budget7 invoice12";
}
constexpr std::uint32_t kLimit = 50;

struct Fixture {
  std::filesystem::path dir;
  quillpost_platform::Runtime runtime;
  std::optional<quillpost_core::Core> core;
  std::shared_ptr<agents::AgentAccessRuntime> agents = std::make_shared<agents::AgentAccessRuntime>();
  std::shared_ptr<const agents::ToolRegistry> tools = agents::tools::agent_tool_registry();
  agents::Grant grant;

  Fixture()
      : dir(std::filesystem::temp_directory_path() /
            ("qp-bench-agent-search-" + std::to_string(message_count()) + "-v" +
             std::to_string(qs::latest_schema_version))) {
    if (!std::filesystem::exists(dir / "generated")) {
      quillpost_bench::store_mail::generate(dir, message_count());
    }
    quillpost_core::CoreOptions options;
    options.account_cleanup = false;
    auto opened = runtime.block_on(quillpost_core::Core::open(
        &runtime, dir, std::make_shared<quillpost_core::MemoryCredentialStore>(),
        std::make_shared<quillpost_core::DefaultProviderFactory>(), std::move(options)));
    if (opened) core.emplace(std::move(*opened));
    agents->core = core;
    grant.id = std::string(64, 'b');
    grant.name = "Bench";
    grant.account_scope = agents::AccountScope::All;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double> latencies, std::size_t rows) {
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
  state.counters["rows"] = static_cast<double>(rows);
}

template <class Call>
void measured(benchmark::State& state, Call call) {
  std::vector<double> latencies;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answered = call();
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answered) {
      state.SkipWithError("the call failed");
      return;
    }
    rows = *answered;
  }
  report(state, std::move(latencies), rows);
}

// The tool as the agent service runs a read-only call: the handler with the grant's context.
void BM_MailSearch_AgentTool(benchmark::State& state) {
  auto& f = fixture();
  if (!f.core) return state.SkipWithError("the core did not open");
  const agents::AgentTool* tool = f.tools->find("mail_search");
  const json arguments = {{"account_id", "1"}, {"query", words(state)}, {"limit", kLimit}};
  measured(state, [&]() -> std::optional<std::size_t> {
    auto answer =
        f.runtime.block_on(tool->handler(arguments, agents::ToolContext{f.agents, f.grant, std::nullopt}));
    if (!answer) return std::nullopt;
    return (*answer)["rows"].size();
  });
}
BENCHMARK(BM_MailSearch_AgentTool)->Apply(search_cases);

// The store's search view for the same words over every folder: one query.
void BM_MailSearch_StoreSearchView(benchmark::State& state) {
  auto& f = fixture();
  if (!f.core) return state.SkipWithError("the core did not open");
  qs::message_rows::MessageListQuery q;
  q.virtual_view = "search";
  q.search = words(state);
  q.limit = kLimit;
  measured(state, [&]() -> std::optional<std::size_t> {
    auto page = qs::message_rows::query_message_page(f.core->store(), q, true, false, std::nullopt);
    if (!page) return std::nullopt;
    return page->rows.size();
  });
}
BENCHMARK(BM_MailSearch_StoreSearchView)->Apply(search_cases);

// The folder walk the tool makes, straight on the store: the first account's folders in order, each
// searched for the rows still missing, until the limit is reached.
void BM_MailSearch_StoreFolderWalk(benchmark::State& state) {
  auto& f = fixture();
  if (!f.core) return state.SkipWithError("the core did not open");
  measured(state, [&]() -> std::optional<std::size_t> {
    std::size_t rows = 0;
    for (int folder = 1; folder <= kFoldersPerAccount && rows < kLimit; ++folder) {
      qs::message_rows::MessageListQuery q;
      q.folder_id = LocalId::from_row(folder);
      q.search = words(state);
      q.sort = "received_desc";
      q.limit = static_cast<std::uint32_t>(kLimit - rows);
      auto page = qs::message_rows::query_message_page(f.core->store(), q, true, false, std::nullopt);
      if (!page) return std::nullopt;
      rows += page->rows.size();
    }
    return rows;
  });
}
BENCHMARK(BM_MailSearch_StoreFolderWalk)->Apply(search_cases);

// The search coverage every answer of the tool carries, straight on the store: the first account's
// folders counted for their stored text.
void BM_MailSearch_StoreCoverage(benchmark::State& state) {
  auto& f = fixture();
  if (!f.core) return state.SkipWithError("the core did not open");
  std::vector<std::int64_t> folders;
  for (int folder = 1; folder <= kFoldersPerAccount; ++folder) folders.push_back(folder);
  measured(state, [&]() -> std::optional<std::size_t> {
    auto counted = qs::search_coverage(f.core->store(), 1, folders, 0, 0);
    if (!counted) return std::nullopt;
    return counted->total;
  });
}
BENCHMARK(BM_MailSearch_StoreCoverage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
