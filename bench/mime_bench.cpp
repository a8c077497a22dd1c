// MIME benchmarks: parse throughput on Python's e-mail corpus against bare GMime parsing of the
// same bytes, and cleaning of a generated 5 MiB newsletter.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_mime/quoted_html.hpp"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> out;
    std::filesystem::path dir("/usr/lib/python3.11/test/test_email/data");
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".txt") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }();
  return messages;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const auto& m : corpus()) n += m.size();
  return n;
}

void BM_ParseMessage_Corpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("Python's e-mail corpus is missing (libpython3.11-testsuite)");
    return;
  }
  for (auto _ : state) {
    for (const auto& raw : corpus()) {
      auto parsed = quillpost_mime::parse_message(raw, {}, {});
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_ParseMessage_Corpus);

// The baseline: GMime alone parsing the same bytes into a message, with no further work.
void BM_GMimeOnly_Corpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("Python's e-mail corpus is missing (libpython3.11-testsuite)");
    return;
  }
  g_mime_init();
  for (auto _ : state) {
    for (const auto& raw : corpus()) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      benchmark::DoNotOptimize(message);
      if (message != nullptr) g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_GMimeOnly_Corpus);

std::string newsletter() {
  std::string html =
      "<html><head><style>body{font-family:Arial;color:#333} .card{border:1px solid #ddd;padding:8px}"
      " @media (max-width:600px){.card{width:100%}} a{color:#0078d4}</style></head>"
      "<body bgcolor='#ffffff'><table width='100%' cellpadding='0'>";
  int i = 0;
  while (html.size() < 5 * 1024 * 1024) {
    html +=
        "<tr><td class='card' style='padding:12px;background:linear-gradient(#fff,#eee)'>"
        "<h2 style='margin:0;font-size:18px'>Story " +
        std::to_string(i) +
        "</h2>"
        "<p>Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing elit, sed do eiusmod tempor "
        "<a href='https://news.example.com/story/" +
        std::to_string(i) +
        "?utm=x' onclick='track()'>read more</a>.</p>"
        "<img src='https://cdn.example.com/img/" +
        std::to_string(i % 50) +
        ".png' width='120' alt='pic'>"
        "<img src='cid:logo' alt='logo'><script>track(" +
        std::to_string(i) +
        ")</script>"
        "<!-- tracking comment --></td></tr>\n";
    ++i;
  }
  return html + "</table></body></html>";
}

void BM_RenderDisplayHtml_Newsletter5MiB(benchmark::State& state) {
  static const std::string html = newsletter();
  std::vector<quillpost_mime::images::InlineImage> inline_images = {
      {"logo", "image/png", std::string(2048, 'x'), {}}};
  for (auto _ : state) {
    auto out = quillpost_mime::images::render_display_html(html, {}, inline_images);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_RenderDisplayHtml_Newsletter5MiB)->Unit(benchmark::kMillisecond);

void BM_MarkQuotedHtml_Newsletter5MiB(benchmark::State& state) {
  static const std::string html =
      "<p>Reply</p><blockquote data-quillpost-quoted=\"true\">" + newsletter() + "</blockquote>";
  for (auto _ : state) {
    auto out = quillpost_mime::mark_quoted_html(html, {"logo"});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_MarkQuotedHtml_Newsletter5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
