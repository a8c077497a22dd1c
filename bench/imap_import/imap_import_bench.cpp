// Imports the messages of one Maildir folder into an IMAP account through ImapProvider, the ways the program
// can ask for it, and reports for each the time, the IMAP commands and the sign-ins:
//   batch    import_messages with the whole list into a new folder (MULTIAPPEND groups)
//   again    the same call once more, as a retried interrupted import: every message is found, none stored
//   single   import_message message by message into another new folder, as a caller that asks one at a time
//   pipelined  import_messages into a third folder as for a server without MULTIAPPEND (pipelined APPENDs)
//
//   imap_import_bench HOST PORT USER PASSWORD MAILDIR FOLDER_PREFIX
//
// MAILDIR is a Maildir folder (its cur/ and new/ are read, in name order). The server's certificate must be
// trusted (SSL_CERT_FILE for the test CA). Output: one line per pass,
//   pass=batch seconds=1.23 commands=45 logins=1 messages=1000 imported=1000 present=0 failed=0

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../maildir_files.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::support::MessageImport;

using quillpost_bench::read_maildir;

std::vector<MessageImport> imports_of(const std::vector<std::string>& raws) {
  std::vector<MessageImport> out;
  out.reserve(raws.size());
  for (const auto& raw : raws) {
    MessageImport m;
    m.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
    m.raw = std::make_shared<const std::string>(raw);
    m.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
    m.meta.flags.seen = true;
    out.push_back(std::move(m));
  }
  return out;
}

struct Pass {
  double seconds = 0;
  std::uint64_t commands = 0, logins = 0, imported = 0, present = 0, failed = 0;
};

void count(Pass& p, const std::expected<quillpost_contracts::support::ImportOutcome,
                                        quillpost_contracts::provider::ProviderError>& a) {
  if (!a) {
    if (p.failed++ == 0) std::fprintf(stderr, "import: %s\n", a.error().display_text().c_str());
  } else if (a->is_imported()) {
    ++p.imported;
  } else {
    ++p.present;
  }
}

boost::asio::awaitable<Pass> run_pass(quillpost_imap::ImapProvider* provider, RemoteRef folder,
                                      std::vector<std::string> raws, bool one_by_one) {
  Pass p;
  auto items = imports_of(raws);  // digests are the caller's: not timed
  const auto before = quillpost_imap::imap_traffic();
  const auto start = std::chrono::steady_clock::now();
  if (one_by_one) {
    for (auto& item : items) count(p, co_await provider->import_message(folder, std::move(item)));
  } else {
    auto all = co_await provider->import_messages(folder, std::move(items));
    if (!all) {
      std::fprintf(stderr, "import_messages: %s\n", all.error().display_text().c_str());
      p.failed = raws.size();
    } else {
      for (const auto& a : *all) count(p, a);
    }
  }
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = quillpost_imap::imap_traffic();
  p.commands = after.commands - before.commands;
  p.logins = after.sessions - before.sessions;
  co_return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: imap_import_bench HOST PORT USER PASSWORD MAILDIR FOLDER_PREFIX\n");
    return 2;
  }
  const auto raws = read_maildir(argv[5]);
  const std::string prefix = argv[6];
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
  const auto make = [&](const std::string& name) -> std::optional<RemoteRef> {
    auto created = rt.block_on(provider.create_folder(std::nullopt, prefix + name));
    if (!created) {
      std::fprintf(stderr, "create_folder: %s\n", created.error().display_text().c_str());
      return std::nullopt;
    }
    return created->remote;
  };
  const auto batch = make("Batch");
  const auto single = make("Single");
  const auto piped = make("Pipelined");
  if (!batch || !single || !piped) return 1;
  const bool multiappend = provider.server_multiappend();
  struct Run {
    const char* name;
    RemoteRef folder;
    bool one_by_one;
    bool multiappend;
  };
  const std::vector<Run> runs = {{"batch", *batch, false, multiappend},
                                 {"again", *batch, false, multiappend},
                                 {"single", *single, true, multiappend},
                                 {"pipelined", *piped, false, false}};
  for (const auto& r : runs) {
    provider.set_server_appends(r.multiappend, provider.server_literal_plus());
    const Pass p = rt.block_on(run_pass(&provider, r.folder, raws, r.one_by_one));
    std::printf(
        "pass=%s seconds=%.3f commands=%llu logins=%llu messages=%zu imported=%llu present=%llu "
        "failed=%llu\n",
        r.name, p.seconds, static_cast<unsigned long long>(p.commands),
        static_cast<unsigned long long>(p.logins), raws.size(), static_cast<unsigned long long>(p.imported),
        static_cast<unsigned long long>(p.present), static_cast<unsigned long long>(p.failed));
    std::fflush(stdout);
  }
  return 0;
}
