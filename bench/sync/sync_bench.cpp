// Synchronises one IMAP account into a new store through the sync engine's passes, as the account's actor
// runs them: a first full sync (folders, every folder's messages, then offline bodies into the store and
// its search index, 20 bodies per follow-up pass), then one pass without changes. Reports for each the
// time, the IMAP commands and the sign-ins, and what the store holds afterwards.
//
//   quillpost_sync_bench DATA_DIR HOST PORT USER PASSWORD
//
// The server's certificate must be trusted (SSL_CERT_FILE for the test CA). Output: one line per pass,
//   pass=first seconds=12.3 cpu=10.1 peak_kb=81234 passes=1001 commands=4321 logins=21 messages=200000 ...
// with the pass's CPU time (user + system), the process's peak resident memory so far and the most bytes of
// fetched bodies the downloads held at once.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/account_creation.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_types.hpp"
#include "quillpost_store/stored_json.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_store/writer_connection.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/sync_pass.hpp"

namespace {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;

std::int64_t count(const qs::Store& store, const char* sql, std::int64_t account) {
  auto reader = qs::reader_connection(store);
  if (!reader) return -1;
  return quillpost_store::testing::raw_sql(reader->db()).query_value<std::int64_t>(sql, account).value_or(-1);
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
  // QP_SYNC_BENCH_PASSES=1 writes each pass's own time to stderr, to see whether later passes slow down.
  const bool trace_passes = std::getenv("QP_SYNC_BENCH_PASSES") != nullptr;
  for (;;) {
    const auto pass_start = std::chrono::steady_clock::now();
    const double pass_cpu = cpu_seconds();
    auto outcome = rt.block_on(quillpost_sync::run_sync_pass(env, store, provider, account, &cells, &status));
    ++r.passes;
    if (trace_passes) {
      std::fprintf(
          stderr, "pass %llu seconds=%.3f cpu=%.3f bodies=%llu\n", static_cast<unsigned long long>(r.passes),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_start).count(),
          cpu_seconds() - pass_cpu, outcome ? static_cast<unsigned long long>(outcome->batch_len) : 0ULL);
    }
    if (!outcome) {
      std::fprintf(stderr, "pass: %s\n", quillpost_sync::actor::describe_sync_error(outcome.error()).c_str());
      r.ok = false;
      return r;
    }
    if (!outcome->more_pending && outcome->batch_len < quillpost_sync::mail::kBodyBatch) break;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = cpu_seconds() - cpu_before;
  const auto after = quillpost_imap::imap_traffic();
  r.commands = after.commands - before.commands;
  r.logins = after.sessions - before.sessions;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: quillpost_sync_bench DATA_DIR HOST PORT USER PASSWORD\n");
    return 2;
  }
  auto store = qs::open_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().debug_string().c_str());
    return 1;
  }
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::Imap;
  settings.email = argv[4];
  settings.display_name = "bench";
  settings.colour = "#0078d4";
  settings.sync_window = qc::model::SyncWindow::all();
  settings.endpoints = {{"imap_url", std::string("imaps://") + argv[2] + ":" + argv[3]},
                        {"smtp_url", std::string("smtps://") + argv[2] + ":1"}};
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
  auto probe = rt.block_on(provider->connect(qc::support::Credentials::password(argv[4], argv[5]), settings));
  if (!probe) {
    std::fprintf(stderr, "connect: %s\n", probe.error().display_text().c_str());
    return 1;
  }
  for (const char* name : {"first", "nochange"}) {
    const PassResult r = sync(rt, *store, provider, account);
    if (!r.ok) return 1;
    const auto messages = count(*store, "SELECT COUNT(*) FROM messages WHERE account_id=?1", account);
    const auto bodies =
        count(*store, "SELECT COUNT(*) FROM messages WHERE account_id=?1 AND body_cached=1", account);
    const auto indexed = count(*store,
                               "SELECT COUNT(*) FROM messages_fts_map f JOIN messages m ON m.id=f.message_id "
                               "WHERE m.account_id=?1",
                               account);
    std::printf(
        "pass=%s seconds=%.3f cpu=%.3f peak_kb=%ld held_bodies_kb=%llu passes=%llu commands=%llu "
        "logins=%llu messages=%lld bodies=%lld indexed=%lld\n",
        name, r.seconds, r.cpu, peak_kb(),
        static_cast<unsigned long long>(quillpost_sync::mail::held_body_bytes().peak / 1024),
        static_cast<unsigned long long>(r.passes), static_cast<unsigned long long>(r.commands),
        static_cast<unsigned long long>(r.logins), static_cast<long long>(messages),
        static_cast<long long>(bodies), static_cast<long long>(indexed));
    std::fflush(stdout);
  }
  return 0;
}
