// The first synchronisation of the same Inbox through the IMAP engine and through the JMAP provider: the
// Inbox of the bench account on a Dovecot server, and the same messages (the files of its Maildir, byte for
// byte) loaded into the stateful fake JMAP server of the tests. Reports per engine the messages per second
// and the server requests per message (IMAP commands; JMAP method calls), and the ratio of the rates.
//
//   jmap_imap_bench HOST PORT USER PASSWORD MAILDIR
//
// The IMAP server's certificate must be trusted (SSL_CERT_FILE for the test CA). The fake JMAP server runs
// in this process on loopback, so the JMAP figures include its work (building and answering every record).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../maildir_files.hpp"
#include "fake_jmap.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::SyncWindow;

struct Pass {
  double seconds = 0;
  std::size_t messages = 0;
  std::size_t requests = 0;
  bool ok = false;
};

void report(const char* engine, const Pass& pass) {
  std::printf(
      "engine=%s messages=%zu seconds=%.3f messages_per_s=%.0f requests=%zu requests_per_message=%.4f\n",
      engine, pass.messages, pass.seconds, static_cast<double>(pass.messages) / pass.seconds, pass.requests,
      static_cast<double>(pass.requests) / static_cast<double>(pass.messages));
  std::fflush(stdout);
}

Pass imap_pass(quillpost_platform::Runtime& rt, char** argv) {
  Pass pass;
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
    std::fprintf(stderr, "imap connect: %s\n", probe.error().display_text().c_str());
    return pass;
  }
  auto folders = rt.block_on(provider.list_folders());
  if (!folders) return pass;
  auto inbox = std::ranges::find(*folders, std::optional(quillpost_contracts::model::FolderRole::Inbox),
                                 &quillpost_contracts::support::RemoteFolder::role);
  if (inbox == folders->end()) return pass;
  const auto before = quillpost_imap::imap_traffic();
  const auto start = std::chrono::steady_clock::now();
  auto changes = rt.block_on(provider.sync_folder(inbox->remote, std::nullopt, SyncWindow::all()));
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!changes) {
    std::fprintf(stderr, "imap sync: %s\n", changes.error().display_text().c_str());
    return pass;
  }
  pass.messages = changes->messages.size();
  pass.requests = quillpost_imap::imap_traffic().commands - before.commands;
  pass.ok = true;
  return pass;
}

Pass jmap_pass(quillpost_platform::Runtime& rt, const std::filesystem::path& maildir) {
  Pass pass;
  quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
  quillpost_jmap_test::FakeJmap jmap;
  jmap.set_object_limits(200, 50);
  for (const auto& raw : quillpost_bench::read_maildir(maildir)) jmap.add_raw_email("inbox", raw, {"$seen"});
  const auto account = LocalId::from_row(2);
  auto provider = quillpost_jmap::make_jmap_provider(nullptr, account);
  quillpost_contracts::support::AccountSettings settings;
  settings.kind = quillpost_contracts::model::AccountKind::Corvane;
  settings.endpoints["jmap_session_url"] = jmap.session_url();
  auto probe = rt.block_on(
      provider->connect(quillpost_contracts::support::Credentials::password("bench", "pw"), settings));
  if (!probe) {
    std::fprintf(stderr, "jmap connect: %s\n", probe.error().display_text().c_str());
    return pass;
  }
  const RemoteRef inbox{account, "j1:2:u1:inbox", std::nullopt};
  jmap.clear_calls();
  const auto start = std::chrono::steady_clock::now();
  auto changes = rt.block_on(provider->mail()->sync_folder(inbox, std::nullopt, SyncWindow::all()));
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!changes) {
    std::fprintf(stderr, "jmap sync: %s\n", changes.error().display_text().c_str());
    return pass;
  }
  pass.messages = changes->messages.size();
  pass.requests = jmap.methods().size();
  pass.ok = true;
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: jmap_imap_bench HOST PORT USER PASSWORD MAILDIR\n");
    return 2;
  }
  quillpost_platform::Runtime rt;
  const Pass imap = imap_pass(rt, argv);
  if (!imap.ok) return 1;
  report("imap", imap);
  const Pass jmap = jmap_pass(rt, argv[5]);
  if (!jmap.ok) return 1;
  report("jmap", jmap);
  if (jmap.messages != imap.messages) {
    std::fprintf(stderr, "the engines listed %zu and %zu messages\n", imap.messages, jmap.messages);
    return 1;
  }
  std::printf("ratio jmap/imap messages_per_s=%.2f requests_per_message=%.2f\n", imap.seconds / jmap.seconds,
              static_cast<double>(jmap.requests) / static_cast<double>(imap.requests));
  return 0;
}
