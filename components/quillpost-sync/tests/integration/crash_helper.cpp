// Runs synchronisation passes of one IMAP account on a store until it is killed (the crash test kills
// it at random points), or runs passes until one succeeds with `--once`.
//
//   quillpost_sync_crash_helper DATA_DIR ACCOUNT_ID USER IMAPS_PORT SUBMISSION_PORT [--once]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_pass.hpp"

namespace qc = quillpost_contracts;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s DATA_DIR ACCOUNT_ID USER IMAPS_PORT SUBMISSION_PORT [--once]\n", argv[0]);
    return 2;
  }
  const std::string user = argv[3];
  const bool once = argc > 6 && std::string(argv[6]) == "--once";
  auto store = quillpost_store::open_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().debug_string().c_str());
    return 1;
  }
  const auto account = qc::identity::LocalId::from_row(std::atoll(argv[2]));
  quillpost_platform::Runtime runtime;
  auto provider = std::make_shared<quillpost_imap::ImapProvider>(account);
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::Imap;
  settings.email = user + "@example.test";
  settings.display_name = user;
  settings.colour = "#0078d4";
  settings.endpoints = {{"imap_url", std::string("imaps://localhost:") + argv[4]},
                        {"smtp_url", std::string("smtp+starttls://localhost:") + argv[5]}};
  auto probe = runtime.block_on(provider->connect(
      qc::support::Credentials::password(user + "@example.test", user + "-secret"), settings));
  if (!probe) {
    std::fprintf(stderr, "connect: %s\n", probe.error().display_text().c_str());
    return 1;
  }
  auto [status, receiver] = quillpost_platform::watch_channel<quillpost_sync::actor::SyncStatus>(
      quillpost_sync::actor::make_status(account, quillpost_sync::actor::kSyncing));
  const auto env = quillpost_sync::SyncEnvironment::of(runtime);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    quillpost_sync::PassCells cells;
    cells.has_mail = true;
    cells.collaboration_due = true;
    auto outcome = runtime.block_on(
        quillpost_sync::run_sync_pass(env, *store, provider, account.value(), &cells, &status));
    if (outcome && once) return 0;
    if (!outcome) {
      std::fprintf(stderr, "pass: %s\n", quillpost_sync::actor::describe_sync_error(outcome.error()).c_str());
      if (once && attempt > 20) return 1;
    }
  }
  return once ? 1 : 0;
}
