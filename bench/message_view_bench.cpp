// Opening one very large HTML message: the steps of the message view (parse the stored message, keep the
// part of the body that is shown, clean it for display) over a 50 MB HTML body, with the time and the
// peak memory of the process (the high-water mark, reset before each run).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "large_html_message.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_mime/parsed_message.hpp"

namespace {

constexpr std::size_t kBodyBytes = 50'000'000;

// The process's peak resident memory (kB) since the last reset.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void open_message(benchmark::State& state, bool with_text) {
  const std::string raw = bench::large_message(kBodyBytes, with_text);
  long peak = 0;
  std::size_t shown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const long before = peak_kb();
    state.ResumeTiming();
    auto parsed = quillpost_mime::parse_message(raw, {}, {});
    if (!parsed || !parsed->html) {
      state.SkipWithError("the message did not parse");
      return;
    }
    std::string text = std::move(parsed->text);
    quillpost_core::views::cut_to_shown_size(text, quillpost_core::views::kShownTextLimit);
    quillpost_core::views::cut_to_shown_size(*parsed->html, quillpost_core::views::kShownHtmlLimit);
    auto display = quillpost_mime::images::render_display_html(*parsed->html, {}, {});
    shown = display.html.size();
    benchmark::DoNotOptimize(display);
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    peak = std::max(peak, peak_kb() - before);
    state.ResumeTiming();
  }
  state.counters["body_MB"] = static_cast<double>(raw.size()) / 1e6;
  state.counters["shown_html_KB"] = static_cast<double>(shown) / 1e3;
  state.counters["peak_extra_MB"] = static_cast<double>(peak) / 1e3;
}

void BM_OpenHtmlMessage_50MB(benchmark::State& state) { open_message(state, false); }
void BM_OpenHtmlAndTextMessage_50MB(benchmark::State& state) { open_message(state, true); }
BENCHMARK(BM_OpenHtmlMessage_50MB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenHtmlAndTextMessage_50MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
