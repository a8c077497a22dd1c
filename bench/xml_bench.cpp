// The XML reader over a generated 10 MB Exchange-style reply (a SOAP envelope around a FindItem
// answer with many items), next to libxml2's own streaming reader, `xmllint --stream --noout`, on the
// same file in the same run. Both read every node of the document; the xmllint figure includes the
// start of its process (a few milliseconds at most against the whole parse).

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

struct Document {
  std::string bytes;
  std::filesystem::path path;
  Document() : bytes(exchange_reply(10 * 1024 * 1024)) {
    path = std::filesystem::temp_directory_path() / ("qp_xml_bench_" + std::to_string(getpid()) + ".xml");
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~Document() { std::filesystem::remove(path); }
};

const Document& document() {
  static Document doc;
  return doc;
}

void BM_QuillpostXmlReader(benchmark::State& state) {
  const auto& doc = document();
  std::size_t events = 0;
  for (auto _ : state) {
    auto reader = xml::XmlReader::create(doc.bytes);
    if (!reader) {
      state.SkipWithError("reader did not start");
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

// The peer: libxml2's own xmlTextReader loop in its command-line tool, on the same file.
void BM_XmllintStream(benchmark::State& state) {
  const auto& doc = document();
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
  // The CPU column above is this process's; the child's own CPU time is the figure to set beside ours.
  state.counters["xmllint_cpu_ms"] =
      benchmark::Counter(child_cpu_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_XmllintStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
