// Synchronises every folder of one IMAP account twice through ImapProvider, as the sync engine does it
// (the folder list, then each folder from its checkpoint, one after the other), and reports for each
// pass the time, the IMAP commands and the sign-ins.
//
//   imap_sync_bench HOST PORT USER PASSWORD
//
// The server's certificate must be trusted (SSL_CERT_FILE for the test CA). Output: one line per pass,
//   pass=first seconds=12.3 commands=4321 logins=21 folders=21 messages=200000 updates=0 removed=0

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

struct PassResult {
  double seconds = 0;
  std::uint64_t commands = 0, logins = 0, folders = 0, messages = 0, updates = 0, removed = 0;
  bool ok = true;
};

boost::asio::awaitable<PassResult> sync_pass(quillpost_imap::ImapProvider* provider,
                                             std::map<std::string, std::string>* checkpoints) {
  PassResult r;
  const auto before = quillpost_imap::imap_traffic();
  const auto start = std::chrono::steady_clock::now();
  auto folders = co_await provider->list_folders();
  if (!folders) {
    std::fprintf(stderr, "list_folders: %s\n", folders.error().display_text().c_str());
    r.ok = false;
    co_return r;
  }
  for (const auto& f : *folders) {
    if (f.is_virtual) continue;
    std::optional<std::string> checkpoint;
    if (auto it = checkpoints->find(f.remote.remote_id); it != checkpoints->end()) checkpoint = it->second;
    auto changes =
        co_await provider->sync_folder(f.remote, checkpoint, quillpost_contracts::model::SyncWindow::all());
    if (!changes) {
      std::fprintf(stderr, "sync_folder %s: %s\n", f.remote.remote_id.c_str(),
                   changes.error().display_text().c_str());
      r.ok = false;
      co_return r;
    }
    ++r.folders;
    r.messages += changes->messages.size();
    r.updates += changes->flag_updates.size();
    r.removed += changes->removed.size();
    (*checkpoints)[f.remote.remote_id] = std::move(changes->checkpoint);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = quillpost_imap::imap_traffic();
  r.commands = after.commands - before.commands;
  r.logins = after.sessions - before.sessions;
  co_return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: imap_sync_bench HOST PORT USER PASSWORD\n");
    return 2;
  }
  quillpost_platform::Runtime rt;
  quillpost_imap::ImapProvider provider(LocalId::from_row(1));
  quillpost_contracts::support::AccountSettings s;
  s.kind = quillpost_contracts::model::AccountKind::Imap;
  s.email = argv[3];
  s.display_name = "bench";
  s.endpoints = {{"imap_url", std::string("imaps://") + argv[1] + ":" + argv[2]},
                 {"smtp_url", std::string("smtps://") + argv[1] + ":1"}};
  auto probe =
      rt.block_on(provider.connect(quillpost_contracts::support::Credentials::password(argv[3], argv[4]), s));
  if (!probe) {
    std::fprintf(stderr, "connect: %s\n", probe.error().display_text().c_str());
    return 1;
  }
  std::map<std::string, std::string> checkpoints;
  for (const char* name : {"first", "nochange"}) {
    const PassResult r = rt.block_on(sync_pass(&provider, &checkpoints));
    if (!r.ok) return 1;
    std::printf(
        "pass=%s seconds=%.3f commands=%llu logins=%llu folders=%llu messages=%llu updates=%llu "
        "removed=%llu\n",
        name, r.seconds, static_cast<unsigned long long>(r.commands),
        static_cast<unsigned long long>(r.logins), static_cast<unsigned long long>(r.folders),
        static_cast<unsigned long long>(r.messages), static_cast<unsigned long long>(r.updates),
        static_cast<unsigned long long>(r.removed));
    std::fflush(stdout);
  }
  return 0;
}
