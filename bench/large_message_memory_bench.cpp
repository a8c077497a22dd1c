// Peak memory of opening one very large HTML message (10 MB and 50 MB), next to Python's email parser
// rendering the same HTML body to text, on the same file in the same run.
//
// Each side runs in a fresh process of its own, reading the message from the file, and its peak resident
// memory is the kernel's high-water mark of that process (VmHWM, which the process reports at its end). Our
// side does what the message view does when a message is opened: parse the stored MIME, keep the part of the
// body that is shown, clean it for display and write the answer the page receives as JSON text. The peer
// parses the message with Python's `email` package and turns the whole HTML body into text with
// `html.parser`. A process doing nothing is measured for each side too, so that the figures can be read as
// what the work itself added. Built with the sanitizers the figures of our side include the sanitizer's own
// overhead.
//
// The same message opened whole ("Show the whole message") is measured as well: all of its HTML cleaned,
// cut into the parts the page is given one call at a time, and each part's answer written as JSON text;
// beside its peak stands the largest single answer, which stays about a mebibyte however large the
// message (the answer that held the whole body was once 55 MB), and what the process still holds once all
// of it has been let go ("kept": the allocator keeps the freed pages of the peak) and after the allocator
// has been asked to give its free pages back ("trimmed", malloc_trim).
//
// Usage: large_message_memory_bench                  the comparison (writes its messages to a temp dir)
//        large_message_memory_bench --open <file>    opens one message (the child of the comparison)
//        large_message_memory_bench --open-whole <file>  opens one message whole, in parts
//        large_message_memory_bench --idle           does nothing (the idle figure of our side)

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "large_html_message.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"
#include "quillpost_core/mail/views/whole_body.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_mime/parsed_message.hpp"

extern char** environ;

namespace {

// The peer: the whole HTML body of the message as text, its length on standard output.
constexpr const char* kPeer = R"py(
import email, email.policy, html.parser, sys
class Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
    def handle_data(self, data):
        self.parts.append(data)
with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
body = message.get_body(preferencelist=("html",)).get_content()
reader = Text()
reader.feed(body)
reader.close()
print(len("".join(reader.parts)))
print(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")))
)py";

// This process's peak resident memory (KiB), on standard output: the last line a child writes.
int print_peak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) std::printf("%ld\n", std::stol(line.substr(6)));
  }
  return 0;
}

// The stored message at `path`, parsed; nothing (and a word on standard error) when it has no HTML body.
std::optional<quillpost_mime::ParsedMessage> parse_html_message(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = quillpost_mime::parse_message(raw, {}, {});
  if (!parsed || !parsed->html) {
    std::fprintf(stderr, "the message did not parse\n");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The message view's steps on one stored message; the length of the answer's JSON text.
int open_message(const char* path) {
  auto parsed = parse_html_message(path);
  if (!parsed) return 1;
  namespace views = quillpost_core::views;
  views::MessageDetail detail;
  detail.headers.subject = parsed->message.subject;
  detail.headers.from = parsed->message.from;
  detail.headers.to = parsed->message.to;
  detail.headers.snippet = parsed->message.snippet;
  detail.body_text = std::move(parsed->text);
  detail.body_truncated = views::cut_to_shown_size(detail.body_text, views::kShownTextLimit);
  detail.body_truncated =
      views::cut_to_shown_size(*parsed->html, views::kShownHtmlLimit) || detail.body_truncated;
  auto display = quillpost_mime::images::render_display_html(*parsed->html, {}, {});
  detail.body_html_sanitised = std::move(display.html);
  const std::string answer = quillpost_contracts::json::to_json_text(detail);
  std::printf("%zu\n", answer.size());
  return print_peak();
}

// This process's resident memory now (KiB).
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The whole message in parts, as "messages.get_whole_part" answers it, on standard output: the number of
// parts, the largest answer's JSON text, then the resident memory once all of it has been let go (what
// the allocator keeps of the peak) and after the allocator has been asked to give its free pages back
// (malloc_trim), before the peak.
int open_whole(const char* path) {
  namespace views = quillpost_core::views;
  std::size_t parts = 0;
  std::size_t largest = 0;
  {
    auto parsed = parse_html_message(path);
    if (!parsed) return 1;
    const std::string body = quillpost_mime::images::render_display_html(*parsed->html, {}, {}).html;
    const auto ends = views::whole_part_ends(body, views::kWholePartBytes, true);
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      views::WholeBodyPart part;
      part.part = static_cast<std::uint32_t>(i);
      part.count = static_cast<std::uint32_t>(ends.size());
      part.html = body.substr(start, ends[i] - start);
      start = ends[i];
      largest = std::max(largest, quillpost_contracts::json::to_json_text(part).size());
    }
    parts = ends.size();
  }
  const long kept = resident_kib();
  malloc_trim(0);
  const long trimmed = resident_kib();
  std::printf("%zu\n%zu\n%ld\n%ld\n", parts, largest, kept, trimmed);
  return print_peak();
}

struct Run {
  long peak_kib = 0;
  double seconds = 0;
  bool ok = false;
  std::string output;  // all the child wrote, its peak last
};

// Runs `argv` to its end; its peak resident memory (the high-water mark the process reports of itself as
// its last line, so that nothing of this process counts) and wall time.
Run measure(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  Run run;
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (!spawned) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const auto last = output.rfind('\n');
  run.peak_kib = std::atol(output.c_str() + (last == std::string::npos ? 0 : last + 1));
  run.output = output;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.peak_kib > 0;
  return run;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

int compare() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char dir_template[] = "/tmp/qp-large-message-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path dir = dir_template;
  const Run our_idle = measure({self, "--idle"});
  const Run peer_idle =
      measure({"python3", "-c",
               "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')))"});
  std::printf("Opening one HTML-only message: peak resident memory of a process of its own (MiB)\n");
  std::printf("peer: python3's email parser and html.parser, the whole HTML body rendered to text\n");
  std::printf("idle process: quillpost %.1f, peer %.1f\n\n", mib(our_idle.peak_kib), mib(peer_idle.peak_kib));
  std::printf("%-8s %12s %12s %8s %14s %14s %8s %10s %10s\n", "message", "quillpost", "peer", "ratio",
              "quillpost+", "peer+", "ratio+", "ours s", "peer s");
  int failures = 0;
  for (const std::size_t size : {10'000'000UL, 50'000'000UL}) {
    const auto path = dir / ("message-" + std::to_string(size / 1'000'000) + "MB.eml");
    {
      std::ofstream out(path, std::ios::binary);
      out << bench::large_message(size, false);
    }
    const Run ours = measure({self, "--open", path.string()});
    const Run peer = measure({"python3", "-c", kPeer, path.string()});
    if (!ours.ok || !peer.ok) {
      std::printf("%zu MB: a side failed (quillpost %s, peer %s)\n", size / 1'000'000,
                  ours.ok ? "ok" : "failed", peer.ok ? "ok" : "failed");
      ++failures;
      continue;
    }
    const long ours_extra = ours.peak_kib - our_idle.peak_kib;
    const long peer_extra = peer.peak_kib - peer_idle.peak_kib;
    std::printf("%-8s %12.1f %12.1f %8.2f %14.1f %14.1f %8.2f %10.2f %10.2f\n",
                (std::to_string(size / 1'000'000) + " MB").c_str(), mib(ours.peak_kib), mib(peer.peak_kib),
                static_cast<double>(ours.peak_kib) / static_cast<double>(peer.peak_kib), mib(ours_extra),
                mib(peer_extra), static_cast<double>(ours_extra) / static_cast<double>(peer_extra),
                ours.seconds, peer.seconds);
  }
  std::printf("\n(+ : above the idle process of the same side; ratio = quillpost / peer)\n");

  std::printf("\nOpening the same message whole, in parts of at most %zu bytes (quillpost only)\n",
              quillpost_core::views::kWholePartBytes);
  std::printf("%-8s %12s %14s %8s %16s %10s %12s %12s\n", "message", "peak MiB", "above idle", "parts",
              "largest answer", "seconds", "kept MiB", "trimmed MiB");
  for (const std::size_t size : {10'000'000UL, 50'000'000UL}) {
    const auto path = dir / ("message-" + std::to_string(size / 1'000'000) + "MB.eml");
    const Run whole = measure({self, "--open-whole", path.string()});
    unsigned long parts = 0;
    unsigned long largest = 0;
    long kept = 0;
    long trimmed = 0;
    if (!whole.ok ||
        std::sscanf(whole.output.c_str(), "%lu\n%lu\n%ld\n%ld", &parts, &largest, &kept, &trimmed) != 4) {
      std::printf("%zu MB: opening it whole failed\n", size / 1'000'000);
      ++failures;
      continue;
    }
    std::printf("%-8s %12.1f %14.1f %8lu %16lu %10.2f %12.1f %12.1f\n",
                (std::to_string(size / 1'000'000) + " MB").c_str(), mib(whole.peak_kib),
                mib(whole.peak_kib - our_idle.peak_kib), parts, largest, whole.seconds, mib(kept),
                mib(trimmed));
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") return open_message(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--open-whole") return open_whole(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--idle") return print_peak();
  return compare();
}
