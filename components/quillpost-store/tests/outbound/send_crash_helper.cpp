// Drives the send steps of one account the way the sync engine does, against a stand-in server
// that appends every submitted message to a file. Test-only: with a step number n > 0 the
// process ends with _exit right after its n-th durable step, as a crash would.
//
//   quillpost_store_send_crash_helper DATA_DIR SERVER_LOG ACCOUNT STEP

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillpost_store/blobs.hpp"
#include "quillpost_store/outbound_journal.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/submission_attempts.hpp"

namespace qs = quillpost_store;
namespace sr = quillpost_store::send_replay;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string server_log = argv[2];
  const std::int64_t account = std::atoll(argv[3]);
  const int crash_after = std::atoi(argv[4]);
  int step = 0;
  auto durable = [&] {
    if (++step == crash_after) _exit(0);
  };
  auto opened = qs::open_store(argv[1]);
  if (!opened) return 3;
  sr::ReplayContext context{*opened, account, std::nullopt};
  for (int round = 0; round < 16; ++round) {
    auto claim = sr::claim_next_local_op(context);
    if (!claim) return 4;
    if (claim->kind == sr::ClaimOutcome::Kind::Nothing) return 0;
    durable();
    if (claim->kind != sr::ClaimOutcome::Kind::Claimed) continue;
    if (!context.active->send) return 5;
    const auto id = std::to_string(context.active->id);
    if (context.active->send->payload.progress.value() == sr::SendProgressState::Preparing) {
      if (!sr::begin_submission_attempt(
              context, RemoteRef{LocalId::from_row(account), "prepared-" + id, std::nullopt})) {
        return 6;
      }
      durable();
      // The stand-in server: one line per submitted message, made durable before the answer.
      const int fd = ::open(server_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (fd < 0) return 7;
      const std::string line = "submitted " + id + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
        return 7;
      ::close(fd);
      durable();
      quillpost_contracts::support::SendReceipt receipt{
          "<" + id + "@example.org>", RemoteRef{LocalId::from_row(account), "sent-" + id, std::nullopt}};
      if (!sr::store_submission_receipt(context, receipt)) return 8;
      durable();
    }
    const auto blob_ref = context.active->send->payload.blob_ref;
    auto bytes = qs::blobs::read_blob(*opened, blob_ref);
    if (!bytes) return 9;
    sr::SentMessage sent{blob_ref, bytes->size(),
                         qs::SearchDocument{"Hello", "Me me@example.org", " you@example.org", "", ""}};
    if (!sr::record_sent_message(context, sent)) return 10;
    durable();
  }
  return 11;
}
