// CalDAV synchronisation of a 5,000-appointment calendar (10% recurring, each with an alarm and two
// attendees) on a private Radicale, the provider's reading of it beside `vdirsyncer` (into a
// filesystem storage) on the same server in the same run: a first pass, a pass after 50 changes and a
// pass without changes. Wall seconds, CPU seconds of the client alone (Radicale's are left out on both
// sides) and the ratio. The engine is measured twice: the provider's work alone (listing, fetching,
// reading the texts), and the sync engine's calendar step, which also reads every appointment and commits
// it to a store, as the program does; for it also the seconds until the first appointments are stored and
// announced (what the calendar view waits for). After each pass the store's log is truncated as a
// synchronisation pass ends, and a second table gives what the store takes on the disk (database, log,
// blob files; before the truncation and after it) against vdirsyncer's calendar and status files. Last, the
// first pass's CPU a GET beside the same GETs made by `curl` (the server's own floor), the same GETs made
// straight on OpenSSL with one TLS context for the whole run (what a new resumed connection costs at the
// least on this machine's OpenSSL) and vdirsyncer's CPU an item. A program of its own, no Google Benchmark
// cases:
//   caldav_sync_bench [APPOINTMENTS [BYTES]]
// With BYTES, each appointment carries a longer description (folded lines of notes) that brings its text to
// about that size: `caldav_sync_bench 500 100000` is a calendar of large appointments.
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/log_truncation.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/collaboration/collection_sync.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/radicale.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = quillpost_contracts::support;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

const LocalId kAccount = LocalId::from_row(1);

// The size each appointment's text is brought to (0: as written below).
std::size_t g_appointment_bytes = 0;

// A COMMENT line of minutes of about `bytes`, folded as RFC 5545 section 3.1 folds long lines.
std::string minutes_of(std::size_t bytes) {
  const std::string_view words = " Decisions\\, actions and open questions with their owners and dates;";
  std::string out = "COMMENT:Minutes:";
  std::size_t column = out.size();
  out.reserve(bytes + bytes / 24);
  while (out.size() < bytes) {
    for (char c : words) {
      if (column >= 75) {
        out += "\r\n ";
        column = 1;
      }
      out.push_back(c);
      ++column;
    }
  }
  return out + "\r\n";
}

std::string appointment(int i, int revision) {
  const int day = 1 + i % 28;
  const int hour = 8 + i % 9;
  char start[32];
  char end[32];
  std::snprintf(start, sizeof start, "2026%02d%02dT%02d0000Z", 1 + (i / 28) % 12, day, hour);
  std::snprintf(end, sizeof end, "2026%02d%02dT%02d3000Z", 1 + (i / 28) % 12, day, hour);
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Fill//EN\r\nBEGIN:VEVENT\r\nUID:bench-" +
      std::to_string(i) + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end +
      "\r\nSEQUENCE:" + std::to_string(revision) + "\r\nSUMMARY:Appointment " + std::to_string(i) +
      (revision > 0 ? " (moved)" : "") + "\r\nDESCRIPTION:Agenda for the meeting number " +
      std::to_string(i) +
      ", with notes\\, links and a longer text that a real invitation carries along.\r\n"
      "LOCATION:Room " +
      std::to_string(i % 40) +
      "\r\nORGANIZER;CN=Alice:mailto:alice@example.test\r\n"
      "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
      "ATTENDEE;CN=Carol;ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:carol@example.test\r\n";
  if (i % 10 == 0) text += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
  text +=
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  if (g_appointment_bytes > text.size() + 32)
    text.insert(text.find("BEGIN:VALARM"), minutes_of(g_appointment_bytes - text.size() - 32));
  return text;
}

struct Figures {
  double wall = 0;
  double cpu = 0;
};

double cpu_of(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class Work>
Figures measure(int who, Work&& work) {
  const double cpu_before = cpu_of(who);
  const auto start = std::chrono::steady_clock::now();
  work();
  Figures out;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu = cpu_of(who) - cpu_before;
  return out;
}

// Runs `work` and answers the seconds from its start to the store's first notice of stored appointments
// (when the calendar view could first show some), or a negative figure when none came. The watcher polls
// the notice channel from a thread of its own, so it never delays the work it watches.
template <class Work>
double first_events_notice(const quillpost_store::Store& store, Work&& work) {
  auto notices = store.subscribe_changes();
  std::atomic<bool> done{false};
  std::atomic<double> first{-1};
  const auto start = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    while (true) {
      auto got = notices.try_recv();
      if (got && got->scope == quillpost_store::ChangeScope::Events && !got->ids.empty()) {
        first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return;
      }
      if (!got && done) return;
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  watcher.join();
  return first;
}

bool run_peer(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) std::cerr << "failed (" << status << "): " << command << '\n';
  return status == 0;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".ics") ++n;
  }
  return n;
}

// What the files and directories under `path` take on the disk (their allocated blocks, as du counts
// them), and the number of files.
struct DiskUse {
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
};

DiskUse disk_use(const fs::path& path) {
  DiskUse use;
  std::error_code ec;
  auto add = [&](const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return;
    use.bytes += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    if (S_ISREG(info.st_mode)) ++use.files;
  };
  add(path);
  if (!fs::is_directory(path, ec)) return use;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    add(it->path());
  return use;
}

double megabytes(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The engine's store beside the peer's files after a pass: the database, its write-ahead log, the blob
// files and the rest of the data directory, and the peer's calendar files with its status files.
std::string sizes(const char* pass, const fs::path& store_dir, const fs::path& peer_dir) {
  const DiskUse database = disk_use(store_dir / "quillpost.db");
  const DiskUse log = disk_use(store_dir / "quillpost.db-wal");
  const DiskUse blobs = disk_use(store_dir / "blobs");
  const DiskUse store = disk_use(store_dir);
  const DiskUse peer = disk_use(peer_dir / "local");
  const DiskUse status = disk_use(peer_dir / "status");
  const std::uintmax_t peer_bytes = peer.bytes + status.bytes;
  char line[256];
  std::snprintf(line, sizeof line,
                "| %-10s | %8.1f | %8.1f | %8.1f (%zu) | %8.1f | %8.1f | %8.1f (%zu) | %5.2f |\n", pass,
                megabytes(database.bytes), megabytes(log.bytes), megabytes(blobs.bytes), blobs.files,
                megabytes(store.bytes), megabytes(peer_bytes), megabytes(peer.bytes), peer.files,
                peer_bytes == 0 ? 0.0 : static_cast<double>(store.bytes) / static_cast<double>(peer_bytes));
  return line;
}

// The second table: the sizes on the disk after each pass (lines of `sizes`).
void print_disk_table(const std::vector<std::string>& lines) {
  std::printf(
      "\nOn the disk after each pass, MB (du): the engine's store against vdirsyncer's calendar and status "
      "files\n\n| after | database | log | blobs (files) | store | peer | peer calendar (files) | ratio "
      "|\n|---|---|---|---|---|---|---|---|\n");
  for (const auto& line : lines) std::printf("%s", line.c_str());
}

void row(const char* pass, const Figures& engine, const Figures& stored, const Figures& peer,
         std::size_t read, std::size_t held, double shown) {
  std::printf(
      "| %-10s | %8.2f | %8.2f | %5.2f | %8.2f | %5.2f | %8.2f | %8.2f | %8.2f | %6zu | %6zu | %8.2f |\n",
      pass, engine.wall, peer.wall, engine.wall / peer.wall, stored.wall, stored.wall / peer.wall, engine.cpu,
      stored.cpu, peer.cpu, read, held, shown);
}

// vdirsyncer's configuration under `dir`: the calendar at `url` against a filesystem storage in `dir`/local.
std::string write_peer_config(const fs::path& dir, const std::string& url, const char* ca_file) {
  const std::string config = (dir / "config").string();
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "status");
  std::ofstream(config)
      << "[general]\nstatus_path = \"" << (dir / "status").string()
      << "/\"\n[pair bench]\na = \"bench_remote\"\nb = \"bench_local\"\ncollections = null\n"
      << "[storage bench_remote]\ntype = \"caldav\"\nurl = \"" << url
      << "\"\nusername = \"alice\"\npassword = \"secret\"\n"
      << "verify = \"" << ca_file << "\"\n[storage bench_local]\ntype = \"filesystem\"\npath = \""
      << (dir / "local").string() << "/\"\nfileext = \".ics\"\n";
  return config;
}

// The server's own floor for the first pass: the same GETs of every appointment, one after another, by one
// `curl` process (which resumes its TLS sessions too), offering the key-exchange groups the program offers.
// Answers the figures, or none when curl failed.
std::optional<Figures> curl_floor(const quillpost_test_support::radicale::Radicale& radicale, int count,
                                  const fs::path& dir, const char* ca_file) {
  const fs::path list = dir / "curl-gets";
  {
    std::ofstream out(list);
    out << "silent\nfail\nuser = \"alice:secret\"\ncacert = \"" << ca_file
        << "\"\ncurves = \"X25519:P-256:P-384\"\n";
    for (int i = 0; i < count; ++i)
      out << "url = \"" << radicale.url("/alice/shared/bench-" + std::to_string(i) + ".ics")
          << "\"\noutput = \"/dev/null\"\n";
  }
  bool ok = true;
  Figures floor =
      measure(RUSAGE_CHILDREN, [&] { ok = run_peer("curl -K " + list.string() + " </dev/null"); });
  if (!ok) return std::nullopt;
  return floor;
}

// The newest session ticket of the one-context floor below, offered by its next connection.
SSL_SESSION* g_floor_ticket = nullptr;

int keep_floor_ticket(SSL* /*ssl*/, SSL_SESSION* ticket) {
  if (g_floor_ticket != nullptr) SSL_SESSION_free(g_floor_ticket);
  g_floor_ticket = ticket;
  return 1;
}

// One GET on a new connection of `context`: TCP, a TLS handshake that resumes the last ticket and checks the
// server's certificate and name, the request, the whole answer. False unless it answered 200.
bool floor_get(SSL_CTX* context, const addrinfo& address, const std::string& request, bool& resumed) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool ok = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  SSL* tls = ok ? SSL_new(context) : nullptr;
  ok = tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_set_tlsext_host_name(tls, "localhost") == 1 &&
       SSL_set1_host(tls, "localhost") == 1 &&
       (g_floor_ticket == nullptr || SSL_set_session(tls, g_floor_ticket) == 1) && SSL_connect(tls) == 1;
  resumed = ok && SSL_session_reused(tls) == 1;
  ok = ok &&
       SSL_write(tls, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
  std::string answer;
  char buffer[16384];
  for (int got = 0; ok && (got = SSL_read(tls, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ok = ok && (answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"));
  if (tls != nullptr) {
    // A connection freed without its closure would take its session, the newest ticket, out of use.
    (void)SSL_shutdown(tls);
    SSL_free(tls);
  }
  ::close(fd);
  return ok;
}

// The same GETs straight on OpenSSL, one after another, each on a connection of its own as Radicale wants,
// with one TLS context for the whole run (trust anchors read once, the groups the program offers), resuming
// the session of the connection before: the least a new connection costs on this machine's OpenSSL. Answers
// the figures and how many connections resumed, or none when a GET failed.
std::optional<std::pair<Figures, int>> one_context_floor(
    const quillpost_test_support::radicale::Radicale& radicale, int count, const char* ca_file) {
  const std::string base = radicale.url("");
  const std::string port = base.substr(base.rfind(':') + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("127.0.0.1", port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  bool ok = context != nullptr && SSL_CTX_load_verify_locations(context, ca_file, nullptr) == 1 &&
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384") == 1;
  std::optional<std::pair<Figures, int>> out;
  if (ok) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &keep_floor_ticket);
    // Radicale closes without a TLS closure; the session stays resumable, as it does for curl.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const std::string authorization =
        "Authorization: Basic " + quillpost_platform::base64_encode("alice:secret");
    int resumed = 0;
    const Figures figures = measure(RUSAGE_SELF, [&] {
      for (int i = 0; ok && i < count; ++i) {
        const std::string request = "GET /alice/shared/bench-" + std::to_string(i) +
                                    ".ics HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + authorization +
                                    "\r\nConnection: close\r\n\r\n";
        bool again = false;
        ok = floor_get(context, *found, request, again);
        resumed += again ? 1 : 0;
      }
    });
    if (ok) out = std::pair{figures, resumed};
  }
  if (g_floor_ticket != nullptr) SSL_SESSION_free(g_floor_ticket);
  g_floor_ticket = nullptr;
  if (context != nullptr) SSL_CTX_free(context);
  ::freeaddrinfo(found);
  return out;
}

// CPU milliseconds a GET (or an item) of the first pass: the provider's, the plain client's, the one-context
// floor's and the peer's.
void print_per_get(int count, const Figures& engine, const Figures& floor,
                   const std::optional<std::pair<Figures, int>>& one_context, const Figures& peer) {
  const double n = count;
  const double provider = engine.cpu * 1000 / n;
  const double plain = floor.cpu * 1000 / n;
  const double item = peer.cpu * 1000 / n;
  std::printf(
      "\nFirst pass, CPU ms a GET (%d GETs, Radicale answers each on a connection of its own): provider "
      "%.2f, "
      "curl %.2f (the same GETs, %.2f s), vdirsyncer %.2f an item; provider / vdirsyncer %.2f, provider / "
      "curl %.2f\n",
      count, provider, plain, floor.wall, item, item > 0 ? provider / item : 0.0,
      plain > 0 ? provider / plain : 0.0);
  if (!one_context) return;
  const double least = one_context->first.cpu * 1000 / n;
  std::printf(
      "The same GETs on OpenSSL with one TLS context for the run: %.2f CPU ms a GET (%d of %d resumed); "
      "provider / one context %.2f, one context / vdirsyncer %.2f\n",
      least, one_context->second, count, least > 0 ? provider / least : 0.0, item > 0 ? least / item : 0.0);
}

// Rewrites 50 appointments of the calendar, each PUT on a connection of its own. False when one failed.
bool write_changes(quillpost_net::http::HttpClient& client, quillpost_platform::Runtime& rt,
                   const quillpost_test_support::radicale::Radicale& radicale, int count) {
  for (int i = 0; i < 50; ++i) {
    const int member = (i * 97) % count;
    auto put = quillpost_test_support::radicale::send_as_alice(
        client, rt, "PUT", radicale.url("/alice/shared/bench-" + std::to_string(member) + ".ics"),
        appointment(member, 1), "text/calendar");
    if (!put || put->status >= 300) {
      std::cerr << "a change could not be written\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (argc > 2) g_appointment_bytes = static_cast<std::size_t>(std::atol(argv[2]));
  quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  quillpost_test_support::radicale::Radicale radicale;
  if (!radicale.running() || ca_file == nullptr) {
    std::cerr << "Radicale did not start\n";
    return 1;
  }
  // The calendar is filled in Radicale's own file store, which it reads as written.
  const fs::path calendar = radicale.collection_dir("shared");
  for (int i = 0; i < count; ++i)
    quillpost_test_support::radicale::write_file(calendar / ("bench-" + std::to_string(i) + ".ics"),
                                                 appointment(i, 0));

  char pattern[] = "/tmp/qp-caldav-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string config = write_peer_config(dir, radicale.url("/alice/shared/"), ca_file);
  const std::string peer_sync = "vdirsyncer -c " + config + " sync >/dev/null 2>&1 </dev/null";
  if (!run_peer("vdirsyncer -c " + config + " discover >/dev/null 2>&1 </dev/null")) return 1;

  quillpost_platform::Runtime rt;
  quillpost_dav::CalDavProvider provider(kAccount);
  support::AccountSettings settings;
  settings.kind = quillpost_contracts::model::AccountKind::CalDav;
  settings.endpoints[std::string(support::kEndpointCaldavUrl)] = radicale.url("/");
  if (!rt.block_on(provider.connect(support::Credentials::password("alice", "secret"), settings))) {
    std::cerr << "the provider could not connect\n";
    return 1;
  }
  const RemoteRef shared{kAccount, radicale.url("/alice/shared/"), std::nullopt};
  std::optional<std::string> checkpoint;
  std::size_t read = 0;
  bool failed = false;
  auto engine_pass = [&] {
    auto delta = rt.block_on(provider.sync_events(shared, checkpoint, {}));
    if (!delta) {
      std::cerr << "engine pass failed: " << delta.error().display_text() << '\n';
      failed = true;
      return;
    }
    read = delta->created.size() + delta->updated.size();
    checkpoint = delta->checkpoint;
  };

  // The calendar step of the sync engine, into a store of its own with one CalDAV account.
  const fs::path store_dir = dir / "store";
  auto store = quillpost_store::open_store(store_dir);
  if (!store) {
    std::cerr << "the store could not be opened\n";
    return 1;
  }
  support::AccountSettings account_settings = settings;
  account_settings.email = "alice@example.test";
  account_settings.display_name = "Alice";
  account_settings.colour = "#112233";
  auto account = quillpost_store::add_account(*store, account_settings, std::nullopt);
  if (!account) {
    std::cerr << "the account could not be added: " << account.error().debug_string() << '\n';
    return 1;
  }
  auto engine_provider = std::make_shared<quillpost_dav::CalDavProvider>(account->id);
  if (!rt.block_on(engine_provider->connect(support::Credentials::password("alice", "secret"), settings))) {
    std::cerr << "the engine's provider could not connect\n";
    return 1;
  }
  const quillpost_sync::SyncEnvironment env = quillpost_sync::SyncEnvironment::of(rt);
  double shown = -1;
  std::string untruncated;
  auto stored_pass = [&] {
    auto done = rt.block_on(
        quillpost_sync::calendar::sync_calendars(env, *store, engine_provider, account->id.value()));
    if (!done) {
      std::cerr << "the engine's calendar step failed\n";
      failed = true;
    }
    // As a synchronisation pass ends; what the store took before is kept for the table.
    untruncated = sizes("  untruncated", store_dir, dir);
    if (!quillpost_store::truncate_log(*store)) {
      std::cerr << "the store's log could not be truncated\n";
      failed = true;
    }
  };

  // Radicale reads and caches its items on the first listing; one untimed listing warms it for both.
  {
    quillpost_dav::CalDavProvider warm(kAccount);
    (void)rt.block_on(warm.connect(support::Credentials::password("alice", "secret"), settings));
    (void)rt.block_on(warm.sync_events(shared, std::nullopt, {}));
  }

  std::printf(
      "CalDAV sync of %d appointments of %zu bytes on Radicale (engine: the CalDAV provider; peer: "
      "vdirsyncer)"
      "\n\n",
      count, appointment(1, 0).size());
  std::printf(
      "| pass | provider s | peer s | ratio | provider + store s | ratio | provider CPU s | provider + store "
      "CPU s "
      "| peer CPU s | provider read | peer holds | first shown s |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> on_disk;
  Figures peer = measure(RUSAGE_CHILDREN, [&] { failed |= !run_peer(peer_sync); });
  Figures engine = measure(RUSAGE_SELF, engine_pass);
  Figures stored = measure(RUSAGE_SELF, [&] { shown = first_events_notice(*store, stored_pass); });
  row("first", engine, stored, peer, read, files_in(dir / "local"), shown);
  const Figures first_engine = engine;
  const Figures first_peer = peer;
  const std::optional<Figures> floor = curl_floor(radicale, count, dir, ca_file);
  failed |= !floor;
  const auto one_context = one_context_floor(radicale, count, ca_file);
  failed |= !one_context;
  on_disk.push_back(untruncated);
  on_disk.push_back(sizes("first", store_dir, dir));

  auto client = quillpost_net::http::HttpClient::create(rt.executor(), {});
  if (!client) return 1;
  // The 50 changes, each on a connection of its own, show whether new connections resume a session.
  if (!write_changes(**client, rt, radicale, count)) return 1;
  const std::uint64_t change_connections = (*client)->connections_opened();
  const std::uint64_t change_resumed = (*client)->sessions_resumed();
  peer = measure(RUSAGE_CHILDREN, [&] { failed |= !run_peer(peer_sync); });
  engine = measure(RUSAGE_SELF, engine_pass);
  stored = measure(RUSAGE_SELF, [&] { shown = first_events_notice(*store, stored_pass); });
  row("50 changes", engine, stored, peer, read, files_in(dir / "local"), shown);
  on_disk.push_back(untruncated);
  on_disk.push_back(sizes("50 changes", store_dir, dir));

  peer = measure(RUSAGE_CHILDREN, [&] { failed |= !run_peer(peer_sync); });
  engine = measure(RUSAGE_SELF, engine_pass);
  stored = measure(RUSAGE_SELF, [&] { shown = first_events_notice(*store, stored_pass); });
  row("no change", engine, stored, peer, read, files_in(dir / "local"), shown);
  on_disk.push_back(untruncated);
  on_disk.push_back(sizes("no change", store_dir, dir));

  print_disk_table(on_disk);
  if (floor) print_per_get(count, first_engine, *floor, one_context, first_peer);
  std::printf("The 50 changes took %llu connections, %llu of them resuming a TLS session\n",
              static_cast<unsigned long long>(change_connections),
              static_cast<unsigned long long>(change_resumed));

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return failed ? 1 : 0;
}
