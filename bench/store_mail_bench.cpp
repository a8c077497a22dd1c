// Reading and writing stored mail at scale: message list pages (first page and a deep cursor
// page of one folder, the unified inbox, the subject sort, the first page of every view in every
// sort), a full-text query, and the
// application of a 10,000-message server delta with its search index entries.
//
// The benchmarks read a generated store of 50 folders in two accounts. By default it holds
// 100,000 messages; QP_BENCH_LARGE=1 makes it 1,000,000. The store is generated once and kept
// in the temporary directory (qp-bench-store-mail-<count>-v<schema version>) for later runs; the
// version in the name keeps a build from opening a store that a newer build has migrated.
// QP_BENCH_ONE_FOLDER=1 puts every message into folder 7, the folder the page benchmarks read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "store_mail_generator.hpp"

namespace {

namespace qs = quillpost_store;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

using quillpost_bench::store_mail::generate;
using quillpost_bench::store_mail::kFolders;
using quillpost_bench::store_mail::message_count;
using quillpost_bench::store_mail::one_folder;
using quillpost_bench::store_mail::vocabulary;

std::filesystem::path store_dir(std::int64_t count) {
  return std::filesystem::temp_directory_path() /
         ("qp-bench-store-mail-" + std::to_string(count) + (one_folder() ? "-one-folder" : "") + "-v" +
          std::to_string(qs::latest_schema_version));
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<qs::Store> store;
  std::string deep_cursor;
  std::string deep_subject_cursor;

  Fixture() : dir(store_dir(message_count())) {
    if (!std::filesystem::exists(dir / "generated")) generate(dir, message_count());
    store = std::make_unique<qs::Store>(qs::open_store(dir).value());
    // A cursor about 10,000 rows deep into folder 7.
    auto q = folder_query(7, 500);
    std::optional<std::string> cursor;
    const int pages = static_cast<int>(std::min<std::int64_t>(20, message_count() / kFolders / 500 - 1));
    for (int i = 0; i < pages; ++i) {
      auto page = qs::message_rows::query_message_page(*store, q, true, false, cursor).value();
      cursor = page.next_cursor;
    }
    deep_cursor = cursor.value_or("");
    // The same depth into folder 7 sorted by subject.
    q.sort = "subject_asc";
    cursor.reset();
    for (int i = 0; i < pages; ++i) {
      auto page = qs::message_rows::query_message_page(*store, q, true, false, cursor).value();
      cursor = page.next_cursor;
    }
    deep_subject_cursor = cursor.value_or("");
  }

  static qs::message_rows::MessageListQuery folder_query(std::int64_t folder, std::uint32_t limit) {
    qs::message_rows::MessageListQuery q;
    q.folder_id = LocalId::from_row(folder);
    q.limit = limit;
    return q;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_page(benchmark::State& state, const qs::message_rows::MessageListQuery& q, bool with_total,
              const std::optional<std::string>& cursor) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = qs::message_rows::query_message_page(*f.store, q, true, with_total, cursor);
    if (!page) {
      state.SkipWithError(page.error().debug_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->rows.data());
  }
}

void BM_FolderFirstPage(benchmark::State& state) {
  run_page(state, Fixture::folder_query(7, 50), false, std::nullopt);
}
BENCHMARK(BM_FolderFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderDeepCursorPage(benchmark::State& state) {
  run_page(state, Fixture::folder_query(7, 50), false, fixture().deep_cursor);
}
BENCHMARK(BM_FolderDeepCursorPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnifiedInboxFirstPage(benchmark::State& state) {
  qs::message_rows::MessageListQuery q;
  q.virtual_view = "unified_inbox";
  q.limit = 50;
  run_page(state, q, false, std::nullopt);
}
BENCHMARK(BM_UnifiedInboxFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderSubjectSortFirstPage(benchmark::State& state) {
  auto q = Fixture::folder_query(7, 50);
  q.sort = "subject_asc";
  run_page(state, q, false, std::nullopt);
}
BENCHMARK(BM_FolderSubjectSortFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderSubjectSortDescendingFirstPage(benchmark::State& state) {
  auto q = Fixture::folder_query(7, 50);
  q.sort = "subject_desc";
  run_page(state, q, false, std::nullopt);
}
BENCHMARK(BM_FolderSubjectSortDescendingFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderSubjectSortDeepCursorPage(benchmark::State& state) {
  auto q = Fixture::folder_query(7, 50);
  q.sort = "subject_asc";
  run_page(state, q, false, fixture().deep_subject_cursor);
}
BENCHMARK(BM_FolderSubjectSortDeepCursorPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first page of every view in every sort the list offers on its header: a folder, the unified
// inbox, the flagged view and the results of a search for a common term (thousands of matches), each by
// date, sender, subject and size, in the direction the list opens with and the other way.
void BM_ViewSortFirstPage(benchmark::State& state, const char* view, const char* sort) {
  qs::message_rows::MessageListQuery q;
  q.limit = 50;
  q.sort = sort;
  const std::string_view name(view);
  if (name == "folder") {
    q.folder_id = LocalId::from_row(7);
  } else if (name == "search") {
    q.virtual_view = "search";
    q.search = "budget7";
  } else {
    q.virtual_view = std::string(name);
  }
  run_page(state, q, false, std::nullopt);
}

#define QP_VIEW_SORT_BENCH(view, sort)                                 \
  BENCHMARK_CAPTURE(BM_ViewSortFirstPage, view##_##sort, #view, #sort) \
      ->Unit(benchmark::kMillisecond)                                  \
      ->UseRealTime();
#define QP_VIEW_SORTS(view)               \
  QP_VIEW_SORT_BENCH(view, received_desc) \
  QP_VIEW_SORT_BENCH(view, received_asc)  \
  QP_VIEW_SORT_BENCH(view, from_asc)      \
  QP_VIEW_SORT_BENCH(view, from_desc)     \
  QP_VIEW_SORT_BENCH(view, subject_asc)   \
  QP_VIEW_SORT_BENCH(view, subject_desc)  \
  QP_VIEW_SORT_BENCH(view, size_desc)     \
  QP_VIEW_SORT_BENCH(view, size_asc)
QP_VIEW_SORTS(folder)
QP_VIEW_SORTS(unified_inbox)
QP_VIEW_SORTS(flagged)
QP_VIEW_SORTS(search)
#undef QP_VIEW_SORTS
#undef QP_VIEW_SORT_BENCH

// The first page a newly opened store reads: its connections have no cached pages yet (the
// operating system's file cache stays warm). Received order next to subject order.
void first_page_after_open(benchmark::State& state, const char* sort) {
  auto& f = fixture();
  auto q = Fixture::folder_query(7, 50);
  q.sort = sort;
  for (auto _ : state) {
    state.PauseTiming();
    f.store.reset();
    f.store = std::make_unique<qs::Store>(qs::open_store(f.dir).value());
    state.ResumeTiming();
    auto page = qs::message_rows::query_message_page(*f.store, q, true, false, std::nullopt);
    if (!page) {
      state.SkipWithError(page.error().debug_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->rows.data());
  }
}

void BM_FolderFirstPageAfterOpen(benchmark::State& state) { first_page_after_open(state, "received_desc"); }
BENCHMARK(BM_FolderFirstPageAfterOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_FolderSubjectSortFirstPageAfterOpen(benchmark::State& state) {
  first_page_after_open(state, "subject_asc");
}
BENCHMARK(BM_FolderSubjectSortFirstPageAfterOpen)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Two terms together, each in about one subject of 340: about one message in 100,000 holds both.
void BM_FullTextQuery(benchmark::State& state) {
  qs::message_rows::MessageListQuery q;
  q.virtual_view = "search";
  q.search = "budget7 invoice12";
  q.limit = 50;
  run_page(state, q, state.range(0) != 0, std::nullopt);
}
BENCHMARK(BM_FullTextQuery)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("with_total")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One common term, in about three subjects of a thousand: thousands of matches, newest first.
void BM_FullTextQueryCommonTerm(benchmark::State& state) {
  qs::message_rows::MessageListQuery q;
  q.virtual_view = "search";
  q.search = "budget7";
  q.limit = 50;
  run_page(state, q, state.range(0) != 0, std::nullopt);
}
BENCHMARK(BM_FullTextQueryCommonTerm)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("with_total")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 10,000 new messages into one folder per iteration, search entries and totals included.
void BM_ApplyDelta10k(benchmark::State& state) {
  auto& f = fixture();
  static int round = 0;
  static const std::string run_tag = std::to_string(std::random_device{}());
  constexpr int kMessages = 10'000;
  for (auto _ : state) {
    state.PauseTiming();
    const int r = round++;
    std::vector<quillpost_contracts::support::RemoteMessage> messages;
    messages.reserve(kMessages);
    const auto& words = vocabulary();
    for (int i = 0; i < kMessages; ++i) {
      quillpost_contracts::support::RemoteMessage m;
      m.remote = RemoteRef{LocalId::from_row(1),
                           "d" + run_tag + "-" + std::to_string(r) + "-" + std::to_string(i), std::nullopt};
      m.folder = RemoteRef{LocalId::from_row(1), "F3", std::nullopt};
      // Older than the generated mail, so that the other views keep their shape across runs.
      m.received_at = quillpost_contracts::DateTime{1'500'000'000 + i, 0};
      m.subject = words[static_cast<std::size_t>(i) % words.size()] + " delta " + std::to_string(i);
      m.snippet = "snippet";
      m.from = {{std::string("Delta Sender"), "delta@example.org"}};
      m.to = {{std::nullopt, "bench@example.org"}};
      m.size = 2000;
      messages.push_back(std::move(m));
    }
    qs::FolderDeltaBatch element;
    element.folder_id = LocalId::from_row(3);
    element.expected_token = "t" + std::string(r == 0 ? "0" : "d" + std::to_string(r - 1));
    element.delta.messages = std::move(messages);
    element.delta.checkpoint = "td" + std::to_string(r);
    if (r == 0) {
      // A previous run of the program may have moved the token on.
      auto reader = qs::Database::open(f.dir / "quillpost.db").value();
      auto reader_token = quillpost_store::testing::raw_sql(reader).query_value<std::string>(
          "SELECT sync_token FROM folders WHERE id=3");
      element.expected_token = reader_token.value();
      round = 0;
    }
    state.ResumeTiming();
    auto applied = qs::apply_server_mail_delta(*f.store, 1, {element}, true, std::nullopt, false);
    if (!applied) {
      state.SkipWithError(applied.error().debug_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ApplyDelta10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
