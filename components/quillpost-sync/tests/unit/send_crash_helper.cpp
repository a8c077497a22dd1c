// Runs the sync engine's outbound replay of one account against a stand-in server that keeps every
// message it accepted in a log file. Test-only: with a step number n > 0 the process ends with _exit
// right after the engine's n-th durable step, as a crash would.
//
//   quillpost_sync_send_crash_helper DATA_DIR SERVER_LOG ACCOUNT STEP

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace qc = quillpost_contracts;

namespace {

// The server's acceptance is durable before it answers: one line per accepted message.
bool log_acceptance(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return false;
  const std::string line = "submitted\n";
  const bool written =
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string server_log = argv[2];
  const std::int64_t account = std::atoll(argv[3]);
  const int crash_after = std::atoi(argv[4]);
  auto opened = quillpost_store::open_store(argv[1]);
  if (!opened) return 3;
  quillpost_test_support::FakeProvider::Options options;
  options.account_id = qc::identity::LocalId::from_row(account);
  options.calendar = false;
  options.contacts = false;
  options.tasks = false;
  auto server = quillpost_test_support::FakeProvider::create(options);
  // The same folders, in the same order, as the test synchronised: the server identities match.
  server->add_folder("INBOX", qc::model::FolderRole::Inbox);
  server->add_folder("Drafts", qc::model::FolderRole::Drafts);
  server->add_folder("Sent", qc::model::FolderRole::Sent);

  quillpost_platform::Runtime runtime{quillpost_platform::Runtime::Options{2, 4}};
  auto env = quillpost_sync::SyncEnvironment::of(runtime);
  int step = 0;
  bool logged = true;
  env.step_hook = [&](std::string_view name) {
    if (name == "server accepted") logged = log_acceptance(server_log) && logged;
    if (++step == crash_after) _exit(logged ? 0 : 7);
  };
  // The server's side counts too: a stop once the submission has its connection, before any data.
  server->set_send_hook([&](std::string_view name) { env.step_hook(name); });
  auto replayed =
      runtime.block_on(quillpost_sync::outbound::replay_outbound(env, *opened, account, server, 20));
  if (!logged) return 7;
  // A notice is the engine's settled answer (a send whose delivery is not confirmed, for one).
  if (!replayed && !replayed.error().is_notice()) return 4;
  return 0;
}
