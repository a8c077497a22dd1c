// The record codecs on a 500-row message page and a 1 MiB document, against plain
// nlohmann-json parsing and dumping the same bytes.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/message.hpp"

namespace {

using namespace quillpost_contracts;  // NOLINT(google-build-using-namespace): benchmark brevity

// Compares the project's JSON codecs with nlohmann-json on two fixed inputs: a page of typed
// messages and a larger free-form document. The page builder derives every field from the row
// number, so each run works on identical data. Both texts are built once and shared by the
// benchmarks, which cover writing, reading and conversion to or from a tree. Where a rate is
// reported, it is based on the length of the shared text, so figures for the same input can be
// compared directly.
std::vector<model::Message> message_page() {
  std::vector<model::Message> page;
  for (int i = 0; i < 500; ++i) {
    model::Message m;
    m.id = identity::LocalId::from_row(1000 + i);
    m.account_id = identity::LocalId::from_row(1);
    m.folder_id = identity::LocalId::from_row(3);
    m.remote = identity::RemoteRef{m.account_id, std::to_string(40000 + i), "r" + std::to_string(i)};
    m.fingerprint = identity::fingerprint_of(std::to_string(i));
    m.message_id = "<" + std::to_string(i) + ".abc@mail.example.org>";
    // Integer division puts three neighbouring rows in one thread: rows 0 to 2 get 500, row 3 gets
    // 501, and row 499 gets 666.
    m.thread_id = identity::LocalId::from_row(500 + i / 3);
    m.blob_ref = m.fingerprint;
    // The cast comes first, so the product is computed in 64 bits; row 499 gives 12000 + 6487 =
    // 18487.
    m.size = 12000 + static_cast<std::uint64_t>(i) * 13;
    m.received_at = DateTime{1714550400 + i * 60, 0};
    m.sent_at = DateTime{1714550300 + i * 60, 0};
    m.from = {model::Address{"Sender " + std::to_string(i), "sender" + std::to_string(i) + "@example.org"}};
    m.to = {model::Address{"Me", "me@example.org"}, model::Address{std::nullopt, "team@example.org"}};
    m.subject = "Re: quarterly report \"draft\" number " + std::to_string(i);
    // Newline, tab and a two-byte UTF-8 character make the codecs handle escapes and non-ASCII
    // text in every row, as do the quotes in the subject.
    m.snippet = "Hi all,\nplease find the numbers attached. Caf\xc3\xa9 at 10?\tThanks";
    m.flags.seen = i % 2 == 0;
    m.flags.flagged = i % 7 == 0;
    m.keywords = {"$label1", "work"};
    m.categories = {identity::LocalId::from_row(2)};
    m.importance = model::Importance::Normal;
    // Every fifth row, 100 of the 500, carries one attachment, so both empty and filled lists
    // occur.
    m.has_attachments = i % 5 == 0;
    if (m.has_attachments) {
      m.attachments = {
          model::AttachmentMeta{"2", "report.pdf", "application/pdf", 53211, std::nullopt, std::nullopt}};
    }
    m.os_index_state = model::OsIndexState::Indexed;
    page.push_back(std::move(m));
  }
  return page;
}

const std::string& page_text() {
  // The static is initialised on the first call only; later calls return a reference to the same
  // string, which stays valid until the program ends.
  static const std::string text = json::to_json_text(message_page());
  return text;
}

// About 1 MiB of mixed JSON: objects, arrays, texts with escapes, integers and fractions.
const std::string& document_text() {
  static const std::string text = [] {
    std::string out = "{\"items\":[";
    int i = 0;
    // The size is tested before an item is added, so the last item crosses 1,048,576 bytes and the
    // text ends slightly above that.
    while (out.size() < (1u << 20)) {
      // The comma goes before every item but the first, which avoids a trailing comma that JSON
      // does not allow.
      if (i) out += ',';
      // Item 7 gets the name item "7" café and the price 7.25, the fraction being pasted on as
      // text. The value of "big" is the largest unsigned 64-bit integer, which a signed 64-bit
      // type cannot hold.
      out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item \\\"" + std::to_string(i) +
             "\\\" caf\xc3\xa9\",\"price\":" + std::to_string(i) +
             ".25,\"tags\":[\"a\",\"b\\n\",\"c\"],"
             "\"nested\":{\"ok\":true,\"none\":null,\"ratio\":-0.000125,\"big\":18446744073709551615}}";
      ++i;
    }
    out += "],\"count\":" + std::to_string(i) + "}";
    return out;
  }();
  return text;
}

void BM_PageWriteCompact(benchmark::State& state) {
  auto page = message_page();
  for (auto _ : state) {
    // A new string per iteration keeps its allocation in the measurement, while reserving the
    // known length avoids repeated growth.
    std::string out;
    out.reserve(page_text().size());
    json::write_json(out, page);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}
BENCHMARK(BM_PageWriteCompact);

void BM_PageReadStrict(benchmark::State& state) {
  for (auto _ : state) {
    auto page = json::read_json<std::vector<model::Message>>(page_text());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}
BENCHMARK(BM_PageReadStrict);

void BM_PageReadFromTree(benchmark::State& state) {
  // Parsed once outside the loop, so only the step from tree to records is timed.
  auto tree = nlohmann::json::parse(page_text());
  for (auto _ : state) {
    auto page = json::from_tree<std::vector<model::Message>>(tree);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageReadFromTree);

void BM_PageBuildTree(benchmark::State& state) {
  auto page = message_page();
  for (auto _ : state) {
    // The opposite direction to from_tree: records become a tree, and no text is produced.
    auto tree = json::to_tree(page);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_PageBuildTree);

void BM_PageNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    // Yields just a generic tree, whereas the strict read of the same text yields typed messages;
    // the from_tree benchmark shows what that further step costs.
    auto tree = nlohmann::json::parse(page_text());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}
BENCHMARK(BM_PageNlohmannParse);

void BM_PageNlohmannDump(benchmark::State& state) {
  auto tree = nlohmann::json::parse(page_text());
  for (auto _ : state) {
    // dump() returns a string it grows itself, unlike the compact write, which starts with
    // reserved space.
    auto text = tree.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}
BENCHMARK(BM_PageNlohmannDump);

void BM_DocumentReadJsonValue(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::read_json<model::JsonValue>(document_text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_DocumentReadJsonValue);

void BM_DocumentParseTreeStrict(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = json::parse_tree(document_text());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_DocumentParseTreeStrict);

void BM_DocumentNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(document_text());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_DocumentNlohmannParse);

void BM_DocumentWriteJsonValue(benchmark::State& state) {
  // The value is read once before timing, and value() insists that the read succeeded.
  auto value = json::read_json<model::JsonValue>(document_text()).value();
  for (auto _ : state) {
    std::string out;
    out.reserve(document_text().size());
    json::write_json(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_DocumentWriteJsonValue);

void BM_DocumentWriteTree(benchmark::State& state) {
  auto tree = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    std::string text;
    text.reserve(document_text().size());
    // Writes the same kind of tree that dump() serialises in the next benchmark, but into a string
    // reserved beforehand.
    json::write_tree(text, tree);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_DocumentWriteTree);

void BM_DocumentNlohmannDump(benchmark::State& state) {
  auto tree = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    auto text = tree.dump();
    benchmark::DoNotOptimize(text.data());
  }
  // The rate counts the length of the source document, not of the dumped text, as in the other
  // document benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_DocumentNlohmannDump);

}  // namespace
