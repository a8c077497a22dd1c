// Runs synchronisation passes of one account on a store until it is killed (the crash test kills it at
// random points), or runs passes until one succeeds with `--once`. The account is USER's IMAP account on
// the test Dovecot and Postfix, or with `--jmap SESSION_URL` USER's JMAP account on the test Cyrus. With
// `--stop-after STEP` the process ends with _exit, as a kill would end it, right after the engine's first
// step of that name (a send's "receipt stored", say); `--log FILE` appends a line to FILE for every message
// the SMTP server accepted; `--imap-url URL` connects there instead (an imap:// URL is let through without
// encryption).
//
//   quillpost_sync_crash_helper DATA_DIR ACCOUNT_ID USER IMAPS_PORT SUBMISSION_PORT [--once]
//                               [--stop-after STEP] [--log FILE] [--jmap SESSION_URL] [--imap-url URL]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_jmap/provider.hpp"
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
  bool once = false;
  std::string stop_after;
  std::string log;
  std::string jmap;
  std::string imap_url;
  for (int i = 6; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--once") {
      once = true;
    } else if ((flag == "--stop-after" || flag == "--log" || flag == "--jmap" || flag == "--imap-url") &&
               i + 1 < argc) {
      (flag == "--log"        ? log
       : flag == "--jmap"     ? jmap
       : flag == "--imap-url" ? imap_url
                              : stop_after) = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", flag.c_str());
      return 2;
    }
  }
  auto store = quillpost_store::open_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open_store: %s\n", store.error().debug_string().c_str());
    return 1;
  }
  const auto account = qc::identity::LocalId::from_row(std::atoll(argv[2]));
  quillpost_platform::Runtime runtime;
  std::shared_ptr<qc::provider::AccountProvider> provider;
  qc::support::AccountSettings settings;
  settings.display_name = user;
  settings.colour = "#0078d4";
  if (jmap.empty()) {
    provider = std::make_shared<quillpost_imap::ImapProvider>(account);
    settings.kind = qc::model::AccountKind::Imap;
    settings.email = user + "@example.test";
    settings.endpoints = {{"imap_url", std::string("imaps://localhost:") + argv[4]},
                          {"smtp_url", std::string("smtp+starttls://localhost:") + argv[5]}};
    if (!imap_url.empty()) {
      settings.endpoints["imap_url"] = imap_url;
      settings.endpoints["allow_unencrypted"] = "true";
    }
  } else {
    provider = quillpost_jmap::make_jmap_provider(nullptr, account);
    settings.kind = qc::model::AccountKind::Corvane;
    settings.email = user + "@jmap.test";
    settings.endpoints = {{"jmap_session_url", jmap}};
  }
  auto probe = runtime.block_on(
      provider->connect(qc::support::Credentials::password(settings.email, user + "-secret"), settings));
  if (!probe) {
    std::fprintf(stderr, "connect: %s\n", probe.error().display_text().c_str());
    return 1;
  }
  auto [status, receiver] = quillpost_platform::watch_channel<quillpost_sync::actor::SyncStatus>(
      quillpost_sync::actor::make_status(account, quillpost_sync::actor::kSyncing));
  auto env = quillpost_sync::SyncEnvironment::of(runtime);
  env.step_hook = [&](std::string_view step) {
    if (step == "server accepted" && !log.empty()) {
      // Durable before the engine goes on, as the server's acceptance is.
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (fd < 0 || ::write(fd, "accepted\n", 9) != 9 || ::fsync(fd) != 0) _exit(7);
      ::close(fd);
    }
    if (step == stop_after) _exit(0);
  };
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
