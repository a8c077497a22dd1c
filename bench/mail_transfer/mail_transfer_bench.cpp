// Moves the messages of one Maildir folder from one IMAP account into another on the same server through
// the transfer engine, twice in one run, and reports the time of each pass:
//   single   every item staged, imported, verified and its source deleted one at a time (the peer)
//   batch    runs of items staged and imported together with import_messages (MULTIAPPEND), read back
//            together and each verified, then their sources checked and deleted together
// Each pass moves its own copy of the messages: they are appended to a new source folder of the first
// account, read into a new store as a sync would, and moved by jobs of at most 256 messages into a new
// folder of the second account. Afterwards the destination folder must hold every message once.
//
//   mail_transfer_bench HOST PORT USER_A PASSWORD_A USER_B PASSWORD_B MAILDIR FOLDER_PREFIX
//
// Output: one line per pass,
//   pass=batch seconds=12.3 messages=1000 moved=1000 at_destination=1000 left_at_source=0

#include <unistd.h>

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
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/message_transfer.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;

using quillpost_bench::read_maildir;

int fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  return 1;
}

struct Side {
  std::int64_t account = 0;
  std::shared_ptr<quillpost_imap::ImapProvider> server;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: mail_transfer_bench HOST PORT USER_A PASSWORD_A USER_B PASSWORD_B MAILDIR "
                 "FOLDER_PREFIX\n");
    return 2;
  }
  const auto raws = read_maildir(argv[7]);
  const std::string prefix = argv[8];
  const auto dir =
      std::filesystem::temp_directory_path() / ("qp-transfer-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = quillpost_store::open_store(dir);
  if (!opened) return fail("open_store", opened.error().debug_string());
  const quillpost_store::Store& store = *opened;
  auto local = quillpost_store::accounts::ensure_local_folders_account(store, {});
  if (!local) return fail("local folders", local.error().debug_string());
  quillpost_platform::Runtime rt;
  quillpost_platform::BlockingPool pool(4);

  const auto connect = [&](const char* user, const char* password) -> std::optional<Side> {
    quillpost_contracts::support::AccountSettings s;
    s.kind = AccountKind::Imap;
    s.email = user;
    s.display_name = "bench";
    s.colour = "#112233";
    s.endpoints = {{"imap_url", std::string("imaps://") + argv[1] + ":" + argv[2]},
                   {"smtp_url", std::string("smtps://") + argv[1] + ":1"}};
    auto added = quillpost_store::add_account(store, s, std::nullopt);
    if (!added) {
      fail("add_account", added.error().debug_string());
      return std::nullopt;
    }
    Side side;
    side.account = added->id.value();
    side.server = std::make_shared<quillpost_imap::ImapProvider>(added->id);
    auto probe = rt.block_on(
        side.server->connect(quillpost_contracts::support::Credentials::password(user, password), s));
    if (!probe) {
      fail("connect", probe.error().display_text());
      return std::nullopt;
    }
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.mail_import = true;
    caps.folder_hierarchy = true;
    quillpost_contracts::model::Identity own;
    own.email = user;
    own.is_default = true;
    auto connected = quillpost_store::record_account_connected(store, added->id, caps, {own});
    if (!connected) {
      fail("record_account_connected", connected.error().debug_string());
      return std::nullopt;
    }
    return side;
  };
  auto from = connect(argv[3], argv[4]);
  auto to = connect(argv[5], argv[6]);
  if (!from || !to) return 1;

  // A new server folder of `side`, known to the store: its server reference and store id.
  const auto folder = [&](Side& side,
                          const std::string& name) -> std::optional<std::pair<RemoteRef, std::int64_t>> {
    auto created = rt.block_on(side.server->create_folder(std::nullopt, prefix + name));
    if (!created) {
      fail("create_folder", created.error().display_text());
      return std::nullopt;
    }
    auto listed = rt.block_on(side.server->list_folders());
    if (!listed) return std::nullopt;
    auto applied = quillpost_store::remote::apply_server_folders(store, side.account, *listed);
    if (!applied) return std::nullopt;
    for (const auto& f : *applied)
      if (f.remote.remote_id == created->remote.remote_id) return std::pair(f.remote, f.id.value());
    return std::nullopt;
  };
  const auto count_in = [&](Side& side, const RemoteRef& remote) -> std::size_t {
    auto listed = rt.block_on(
        side.server->sync_folder(remote, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    return listed ? listed->messages.size() : 0;
  };

  struct Pass {
    const char* name;
    std::size_t batch;
  };
  for (const Pass pass : {Pass{"single", 1}, Pass{"batch", quillpost_transfer::kImportBatchItems}}) {
    auto source = folder(*from, std::string("From-") + pass.name);
    auto target = folder(*to, std::string("To-") + pass.name);
    if (!source || !target) return 1;
    std::vector<quillpost_contracts::support::MessageImport> imports;
    for (const auto& raw : raws) {
      quillpost_contracts::support::MessageImport m;
      m.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
      m.raw = std::make_shared<const std::string>(raw);
      m.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
      imports.push_back(std::move(m));
    }
    auto appended = rt.block_on(from->server->import_messages(source->first, std::move(imports)));
    if (!appended) return fail("import_messages", appended.error().display_text());
    // The source folder as a sync reads it (envelopes only: the engine fetches each body).
    auto listed = rt.block_on(from->server->sync_folder(source->first, std::nullopt,
                                                        quillpost_contracts::model::SyncWindow::all()));
    if (!listed) return fail("sync_folder", listed.error().display_text());
    std::vector<quillpost_store::FolderDeltaBatch> batch{
        quillpost_store::FolderDeltaBatch{*listed, LocalId::from_row(source->second), std::nullopt}};
    auto applied =
        quillpost_store::apply_server_mail_delta(store, from->account, batch, true, std::nullopt, false);
    if (!applied) return fail("apply_server_mail_delta", applied.error().debug_string());
    std::vector<std::int64_t> ids;
    for (const auto& m : listed->messages) {
      auto found = quillpost_store::find_message_row_by_remote_id(store, from->account, m.remote.remote_id);
      if (found) ids.push_back(found->id.value());
    }
    std::sort(ids.begin(), ids.end());

    quillpost_transfer::TransferHost host;
    host.pool = &pool;
    host.store = &store;
    host.local_folders = *local;
    host.import_batch = pass.batch;
    std::size_t moved = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < ids.size(); at += 256) {
      const std::vector<std::int64_t> chunk(
          ids.begin() + static_cast<std::ptrdiff_t>(at),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + 256, ids.size())));
      auto job = quillpost_store::transfers::create_message_transfer(store, chunk, target->second, true);
      if (!job) return fail("create_message_transfer", job.error().debug_string());
      auto ran =
          rt.block_on(quillpost_transfer::run_message_transfer(host, job->id, from->server, to->server));
      if (!ran)
        return fail("run_message_transfer", ran.error().store_error() != nullptr
                                                ? ran.error().store_error()->debug_string()
                                                : std::string("provider or worker failure"));
      auto stored = quillpost_store::transfers::get_job(store, job->id.value());
      if (stored) moved += stored->progress.done;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("pass=%s seconds=%.3f messages=%zu moved=%zu at_destination=%zu left_at_source=%zu\n",
                pass.name, seconds, ids.size(), moved, count_in(*to, target->first),
                count_in(*from, source->first));
    std::fflush(stdout);
  }
  pool.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
