// The XML reader over a generated 10 MB Exchange-style reply (a SOAP envelope around a FindItem
// answer with many items), and over replies with long namespace prefixes, next to libxml2's own streaming
// reader, `xmllint --stream --noout`, on the same file in the same run. Both read every node of the document;
// the xmllint figure includes the start of its process (a few milliseconds at most against the whole parse).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_net/xml/xml_tree.hpp"

extern char** environ;

namespace {

namespace xml = quillpost_net::xml;

std::string exchange_reply(std::size_t target_bytes) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"20\" "
      "xmlns:h=\"http://schemas.microsoft.com/exchange/services/2006/types\"/></s:Header><s:Body>"
      "<m:FindItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
      "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
      "<m:RootFolder IndexedPagingOffset=\"0\" TotalItemsInView=\"100000\" IncludesLastItemInRange=\"true\">"
      "<t:Items>\n";
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    const std::string n = std::to_string(i);
    doc += "<t:Message><t:ItemId Id=\"AAMkADk0ZGM2NzE2LTg5YjAtNDc1Ni1hNGI4LWQxYTBiZGNlMjBmNwBGAAAAAAC" + n +
           "\" ChangeKey=\"CQAAABYAAADv" + n +
           "\"/><t:ParentFolderId Id=\"AQMkADk0ZGM2\" ChangeKey=\"AQAAAA==\"/>"
           "<t:ItemClass>IPM.Note</t:ItemClass><t:Subject>Quarterly report &amp; minutes #" +
           n + " &lt;draft&gt;</t:Subject><t:Sensitivity>Normal</t:Sensitivity><t:Size>" +
           std::to_string(2000 + i % 5000) +
           "</t:Size><t:DateTimeReceived>2024-03-01T09:30:00Z</t:DateTimeReceived>"
           "<t:Importance>Normal</t:Importance><t:IsRead>" +
           std::string(i % 3 == 0 ? "false" : "true") +
           "</t:IsRead><t:From><t:Mailbox><t:Name>Caf\xC3\xA9 Team</t:Name>"
           "<t:EmailAddress>team" +
           n +
           "@example.org</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType>"
           "</t:Mailbox></t:From><t:Preview><![CDATA[Hello, here are the figures for the quarter; see the "
           "attached sheet <and> the notes.]]></t:Preview></t:Message>\n";
  }
  doc +=
      "</t:Items></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>"
      "</s:Body></s:Envelope>\n";
  return doc;
}

// An Exchange-style reply whose namespace prefixes are `length` bytes long and differ only in their last
// four: two levels of 64 declarations (the most in scope the reader takes) around `leaves` elements in the
// outermost one. libxml2 compares each leaf's prefix, as text, with every declaration in scope.
std::string long_prefix_reply(std::size_t length, std::size_t per_level, std::size_t leaves) {
  const auto prefix = [&](std::size_t level, std::size_t n) {
    const std::string tail = std::to_string(1000 + level * 100 + n);
    return std::string(length - tail.size(), 'p') + tail;
  };
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
  for (std::size_t level = 0; level < 2; ++level) {
    doc += "<" + prefix(level, 0) + ":Items";
    for (std::size_t n = 0; n < per_level; ++n)
      doc +=
          " xmlns:" + prefix(level, n) + "=\"urn:x:" + std::to_string(level) + ":" + std::to_string(n) + "\"";
    doc += ">";
  }
  for (std::size_t i = 0; i < leaves; ++i) doc += "<" + prefix(0, 0) + ":Item/>\n";
  for (std::size_t level = 2; level-- > 0;) doc += "</" + prefix(level, 0) + ":Items>";
  return doc + "</s:Body></s:Envelope>\n";
}

struct Document {
  std::string bytes;
  std::filesystem::path path;
  Document(std::string text, const char* name) : bytes(std::move(text)) {
    path = std::filesystem::temp_directory_path() /
           ("qp_xml_bench_" + std::string(name) + "_" + std::to_string(getpid()) + ".xml");
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~Document() { std::filesystem::remove(path); }
};

const Document& document() {
  static Document doc(exchange_reply(10 * 1024 * 1024), "reply");
  return doc;
}

// 300,000 leaves under 128 prefixes of 200 bytes sharing 196: the reader refuses it before libxml2 reads it
// (more than 1024 bytes of prefixes in scope).
const Document& hostile_prefixes() {
  static Document doc(long_prefix_reply(200, 64, 300000), "hostile");
  return doc;
}

// The same leaves under 8 prefixes of 127 bytes sharing 123: with the envelope's "s", 1017 bytes, near the
// most the reader takes.
const Document& long_prefixes() {
  static Document doc(long_prefix_reply(127, 4, 300000), "long");
  return doc;
}

// Reads `doc` whole with the reader on every iteration, counting its events; the benchmark is skipped on a
// failure.
void read_whole(benchmark::State& state, const Document& doc) {
  std::size_t events = 0;
  for (auto _ : state) {
    auto reader = xml::XmlReader::create(doc.bytes);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      return;
    }
    for (;;) {
      auto ev = reader->next();
      if (!ev) {
        state.SkipWithError(ev.error().message.c_str());
        return;
      }
      if (ev->kind == xml::XmlEventKind::EndOfDocument) break;
      benchmark::DoNotOptimize(ev->local_name.data());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.bytes.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}

// The peer: libxml2's own xmlTextReader loop in its command-line tool on the file of `doc`, with the child's
// own CPU time as a counter (the CPU column is this process's).
void xmllint_stream(benchmark::State& state, const Document& doc) {
  const std::string path = doc.path.string();
  double child_cpu_ms = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    const char* argv[] = {"xmllint", "--stream", "--noout", path.c_str(), nullptr};
    if (posix_spawnp(&pid, "xmllint", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("xmllint is not installed (package libxml2-utils)");
      return;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    child_cpu_ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("xmllint failed on the document");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.bytes.size()));
  state.counters["xmllint_cpu_ms"] =
      benchmark::Counter(child_cpu_ms / static_cast<double>(state.iterations()));
}

void BM_QuillpostXmlReader(benchmark::State& state) { read_whole(state, document()); }
BENCHMARK(BM_QuillpostXmlReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuillpostXmlTree(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto tree = xml::parse_document(doc.bytes);
    if (!tree) {
      state.SkipWithError(tree.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(tree->children.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.bytes.size()));
}
BENCHMARK(BM_QuillpostXmlTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmllintStream(benchmark::State& state) { xmllint_stream(state, document()); }
BENCHMARK(BM_XmllintStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Long namespace prefixes: the hostile reply is refused by the count of prefix bytes in scope, at the cost
// of one pass over its bytes; xmllint reads it whole and compares every leaf's prefix with the 128 in scope.
void BM_QuillpostXmlReaderHostilePrefixes(benchmark::State& state) {
  const auto& doc = hostile_prefixes();
  for (auto _ : state) {
    auto reader = xml::XmlReader::create(doc.bytes);
    if (reader || reader.error().kind != xml::XmlErrorKind::LimitExceeded) {
      state.SkipWithError("the reader did not refuse the prefixes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.bytes.size()));
}
BENCHMARK(BM_QuillpostXmlReaderHostilePrefixes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmllintStreamHostilePrefixes(benchmark::State& state) { xmllint_stream(state, hostile_prefixes()); }
BENCHMARK(BM_XmllintStreamHostilePrefixes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The most prefix bytes the reader takes, read whole, beside xmllint on the same file.
void BM_QuillpostXmlReaderLongPrefixes(benchmark::State& state) { read_whole(state, long_prefixes()); }
BENCHMARK(BM_QuillpostXmlReaderLongPrefixes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmllintStreamLongPrefixes(benchmark::State& state) { xmllint_stream(state, long_prefixes()); }
BENCHMARK(BM_XmllintStreamLongPrefixes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
