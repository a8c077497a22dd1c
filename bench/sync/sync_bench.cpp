// Synchronises one IMAP account into a new store through the sync engine's passes, as the account's actor
// runs them: a first full sync (folders, every folder's messages, then offline bodies into the store and
// its search index, 200 bodies per follow-up pass), then one pass without changes. Reports for each the
// time, the IMAP commands and the sign-ins, and what the store holds afterwards.
//
//   quillpost_sync_bench DATA_DIR HOST PORT USER PASSWORD
//   quillpost_sync_bench --resync DATA_DIR HOST PORT USER PASSWORD
//
// The server's certificate must be trusted (SSL_CERT_FILE for the test CA). Output: one line per pass,
//   pass=first seconds=12.3 cpu=10.1 peak_kb=81234 passes=1001 commands=4321 logins=21 messages=200000 ...
// with the pass's CPU time (user + system), the process's peak resident memory so far and the most bytes of
// fetched bodies the downloads held at once.
//
// The other form is a whole program to be timed from outside (GNU time), as a mail program started for
// one job: --resync opens the store the first form left, signs in and runs the passes of a start without
// changes on the server, then exits, printing one line (pass=resync ...) with its own figures inside the
// process. The search of the benchmark is a program of its own (search_bench.cpp). The third form,
// --store-body, times the engine's commit of large bodies alone (big_body.sh).

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_types.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/sync_pass.hpp"

namespace {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;

template <class... Args>
std::int64_t count(const qs::Store& store, const char* sql, const Args&... args) {
  auto reader = qs::reader_connection(store);
  if (!reader) return -1;
  return quillpost_store::testing::raw_sql(reader->db()).query_value<std::int64_t>(sql, args...).value_or(-1);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

long peak_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct PassResult {
  double seconds = 0;
  double cpu = 0;
  std::uint64_t passes = 0, commands = 0, logins = 0;
  bool ok = true;
};

// Runs passes the way the actor does: a full pass, then follow-up passes (offline bodies only) while a
// pass asks for one.
PassResult sync(quillpost_platform::Runtime& rt, const qs::Store& store,
                const std::shared_ptr<quillpost_imap::ImapProvider>& provider, std::int64_t account) {
  auto [status, receiver] =
      quillpost_platform::watch_channel<quillpost_sync::actor::SyncStatus>(quillpost_sync::actor::make_status(
          qc::identity::LocalId::from_row(account), quillpost_sync::actor::kSyncing));
  const auto env = quillpost_sync::SyncEnvironment::of(rt);
  quillpost_sync::PassCells cells;
  cells.has_mail = true;
  cells.collaboration_due = true;
  PassResult r;
  const auto before = quillpost_imap::imap_traffic();
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  // QP_SYNC_BENCH_PASSES=1 writes each pass's own time to stderr, to see whether later passes slow down, and
  // the peak memory so far, to see which pass reaches it.
  const bool trace_passes = std::getenv("QP_SYNC_BENCH_PASSES") != nullptr;
  // QP_SYNC_BENCH_STOP=N ends the sync after N passes, to profile its start alone (heaptrack, perf).
  const char* stop = std::getenv("QP_SYNC_BENCH_STOP");
  const unsigned long long stop_after = stop != nullptr ? std::strtoull(stop, nullptr, 10) : 0;
  for (;;) {
    const auto pass_start = std::chrono::steady_clock::now();
    const double pass_cpu = cpu_seconds();
    auto outcome = rt.block_on(quillpost_sync::run_sync_pass(env, store, provider, account, &cells, &status));
    ++r.passes;
    if (trace_passes) {
      std::fprintf(stderr, "pass %llu seconds=%.3f cpu=%.3f bodies=%llu peak_kb=%ld\n",
                   static_cast<unsigned long long>(r.passes),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_start).count(),
                   cpu_seconds() - pass_cpu,
                   outcome ? static_cast<unsigned long long>(outcome->batch_len) : 0ULL, peak_kb());
    }
    if (!outcome) {
      std::fprintf(stderr, "pass: %s\n", quillpost_sync::actor::describe_sync_error(outcome.error()).c_str());
      r.ok = false;
      return r;
    }
    if (!outcome->more_pending && outcome->batch_len != quillpost_sync::mail::kBodyBatch) break;
    if (stop_after != 0 && r.passes >= stop_after) break;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu_before;
  const auto after = quillpost_imap::imap_traffic();
  r.commands = after.commands - before.commands;
  r.logins = after.sessions - before.sessions;
  return r;
}

qc::support::AccountSettings bench_settings(const char* host, const char* port, const char* user) {
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::Imap;
  settings.email = user;
  settings.display_name = "bench";
  settings.colour = "#0078d4";
  settings.sync_window = qc::model::SyncWindow::all();
  settings.endpoints = {{"imap_url", std::string("imaps://") + host + ":" + port},
                        {"smtp_url", std::string("smtps://") + host + ":1"}};
  return settings;
}

// Signs in as the account's actor does before its first pass; false (with the reason written) on failure.
bool connect(quillpost_platform::Runtime& rt, quillpost_imap::ImapProvider& provider,
             const qc::support::AccountSettings& settings, const char* password) {
  auto probe =
      rt.block_on(provider.connect(qc::support::Credentials::password(settings.email, password), settings));
  if (!probe) {
    std::fprintf(stderr, "connect: %s\n", probe.error().display_text().c_str());
    return false;
  }
  return true;
}

void print_pass(const char* name, const PassResult& r, const qs::Store& store, std::int64_t account) {
  const auto messages = count(store, "SELECT COUNT(*) FROM messages WHERE account_id=?1", account);
  const auto bodies =
      count(store, "SELECT COUNT(*) FROM messages WHERE account_id=?1 AND body_cached=1", account);
  const auto indexed = count(store,
                             "SELECT COUNT(*) FROM messages_fts_map f JOIN messages m ON m.id=f.message_id "
                             "WHERE m.account_id=?1",
                             account);
  std::printf(
      "pass=%s seconds=%.3f cpu=%.3f peak_kb=%ld passes=%llu commands=%llu "
      "logins=%llu messages=%lld bodies=%lld indexed=%lld\n",
      name, r.seconds, r.cpu, peak_kb(), static_cast<unsigned long long>(r.passes),
      static_cast<unsigned long long>(r.commands), static_cast<unsigned long long>(r.logins),
      static_cast<long long>(messages), static_cast<long long>(bodies), static_cast<long long>(indexed));
  std::fflush(stdout);
}

// The first form: a new store, the account and its download policy, a first sync and a pass without changes.
int first_sync(char** argv) {
  auto store = qs::open_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().debug_string().c_str());
    return 1;
  }
  const auto settings = bench_settings(argv[2], argv[3], argv[4]);
  auto added = qs::add_account(*store, settings, std::nullopt);
  if (!added) {
    std::fprintf(stderr, "add_account: %s\n", added.error().debug_string().c_str());
    return 1;
  }
  const std::int64_t account = added->id.value();
  // Every message is kept for offline reading, not only the ones opened.
  const qs::mail_download::MailDownloadPolicy keep_all{false, qc::model::SyncWindow::all()};
  auto policy = qs::run_write_transaction(*store, [&](qs::Database& db, qs::PendingChanges&) {
    return quillpost_store::testing::raw_sql(db).execute(
        "INSERT INTO settings(key,value_json) VALUES(?1,?2)",
        "internal.mail_download.v1." + std::to_string(account), qs::write_stored_json(keep_all));
  });
  if (!policy) {
    std::fprintf(stderr, "download policy: %s\n", policy.error().debug_string().c_str());
    return 1;
  }

  quillpost_platform::Runtime rt;
  auto provider = std::make_shared<quillpost_imap::ImapProvider>(added->id);
  if (!connect(rt, *provider, settings, argv[5])) return 1;
  for (const char* name : {"first", "nochange"}) {
    const PassResult r = sync(rt, *store, provider, account);
    if (!r.ok) return 1;
    print_pass(name, r, *store, account);
  }
  return 0;
}

// Milliseconds from `from` to `to`.
double ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The store an earlier run left, or none (said on stderr).
std::optional<qs::Store> open_existing(const char* dir) {
  auto store = qs::open_store(dir);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().debug_string().c_str());
    return std::nullopt;
  }
  return std::move(*store);
}

// --resync: the store the first form left, opened by a new process that signs in and runs the passes a
// start makes (the full check first) while the server has nothing new.
int resync(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  auto store = open_existing(argv[1]);
  if (!store) return 1;
  const auto opened = std::chrono::steady_clock::now();
  const auto account = count(*store, "SELECT COALESCE(MIN(id),0) FROM accounts WHERE kind='imap'");
  if (account <= 0) {
    std::fprintf(stderr, "resync: the store holds no IMAP account\n");
    return 1;
  }
  const auto settings = bench_settings(argv[2], argv[3], argv[4]);
  quillpost_platform::Runtime rt;
  auto provider = std::make_shared<quillpost_imap::ImapProvider>(qc::identity::LocalId::from_row(account));
  if (!connect(rt, *provider, settings, argv[5])) return 1;
  const auto signed_in = std::chrono::steady_clock::now();
  PassResult r = sync(rt, *store, provider, account);
  if (!r.ok) return 1;
  // The process's whole traffic, the sign-in of the connection included.
  const auto traffic = quillpost_imap::imap_traffic();
  std::printf("pass=resync open_ms=%.1f connect_ms=%.1f pass_ms=%.1f passes=%llu commands=%llu logins=%llu\n",
              ms(start, opened), ms(opened, signed_in), r.seconds * 1000,
              static_cast<unsigned long long>(r.passes), static_cast<unsigned long long>(traffic.commands),
              static_cast<unsigned long long>(traffic.sessions));
  return 0;
}

// --store-body: the engine's commit of one downloaded body (store_downloaded_body: the parse, the blob
// file and the row) of each FILE, into a new store at DATA_DIR whose Inbox lists one message of that size
// per file; one line per body, then the total:
//   body bytes=19922944 seconds=0.41 mb_per_s=48.6
int store_bodies(int count_files, char** argv) {
  auto store = qs::open_store(argv[0]);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().debug_string().c_str());
    return 1;
  }
  auto added = qs::add_account(*store, bench_settings("localhost", "1", "bench@example.test"), std::nullopt);
  if (!added) {
    std::fprintf(stderr, "add_account: %s\n", added.error().debug_string().c_str());
    return 1;
  }
  qc::support::RemoteFolder inbox;
  inbox.remote = qc::identity::RemoteRef{added->id, "INBOX", std::nullopt};
  inbox.name = inbox.full_path = "INBOX";
  inbox.role = qc::model::FolderRole::Inbox;
  auto folders = qs::remote::apply_server_folders(*store, added->id.value(), {inbox});
  if (!folders || folders->empty()) {
    std::fprintf(stderr, "folders: %s\n", folders ? "none" : folders.error().debug_string().c_str());
    return 1;
  }
  std::vector<std::string> bodies;
  std::vector<qc::support::RemoteMessage> envelopes;
  for (int i = 0; i < count_files; ++i) {
    std::FILE* file = std::fopen(argv[1 + i], "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "cannot read %s\n", argv[1 + i]);
      return 1;
    }
    std::string bytes;
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    std::fclose(file);
    qc::support::RemoteMessage envelope;
    envelope.remote =
        qc::identity::RemoteRef{added->id, "[\"INBOX\",1," + std::to_string(i + 1) + "]", std::nullopt};
    envelope.folder = inbox.remote;
    envelope.size = bytes.size();
    envelope.received_at = qc::DateTime{1'765'000'000 + i, 0};
    envelope.subject = "body " + std::to_string(i + 1);
    envelopes.push_back(std::move(envelope));
    bodies.push_back(std::move(bytes));
  }
  auto previewed = qs::apply_inbox_preview(*store, folders->front().id.value(), envelopes);
  if (!previewed) {
    std::fprintf(stderr, "envelopes: %s\n", previewed.error().debug_string().c_str());
    return 1;
  }
  double total_seconds = 0;
  std::uint64_t total_bytes = 0;
  for (int i = 0; i < count_files; ++i) {
    const auto id =
        count(*store, "SELECT id FROM messages WHERE remote_id=?1", envelopes[i].remote.remote_id);
    auto row = qs::get_message(*store, id);
    if (!row) {
      std::fprintf(stderr, "message: %s\n", row.error().debug_string().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto stored = quillpost_sync::mail::store_downloaded_body(*store, *row, bodies[i]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stored || !*stored) {
      std::fprintf(
          stderr, "store: %s\n",
          stored ? "not attached" : quillpost_sync::actor::describe_sync_error(stored.error()).c_str());
      return 1;
    }
    std::printf("body bytes=%zu seconds=%.3f mb_per_s=%.1f\n", bodies[i].size(), seconds,
                static_cast<double>(bodies[i].size()) / 1e6 / seconds);
    total_seconds += seconds;
    total_bytes += bodies[i].size();
  }
  std::printf("bodies=%d bytes=%llu seconds=%.3f mb_per_s=%.1f\n", count_files,
              static_cast<unsigned long long>(total_bytes), total_seconds,
              static_cast<double>(total_bytes) / 1e6 / total_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program's own entry sets it, before any thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  if (argc >= 4 && std::strcmp(argv[1], "--store-body") == 0) return store_bodies(argc - 3, argv + 2);
  if (argc == 6) return first_sync(argv);
  if (argc == 7 && std::strcmp(argv[1], "--resync") == 0) return resync(argv + 1);
  std::fprintf(stderr,
               "usage: quillpost_sync_bench DATA_DIR HOST PORT USER PASSWORD\n"
               "       quillpost_sync_bench --resync DATA_DIR HOST PORT USER PASSWORD\n"
               "       quillpost_sync_bench --store-body DATA_DIR FILE...\n");
  return 2;
}
