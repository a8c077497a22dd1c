// The three stages of a pass's offline body downloads, which run at once, each going on to its next
// group as soon as it has handed one on: the fetch, the digest (parse and files written ahead) and the
// commit.
#include "offline_bodies_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "quillpost_sync/mail/mail_progress.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;

namespace {

// A pass plans another round of batches when the last is used up while it has been downloading for less
// than this. The end of a pass empties the downloads' pipeline: its last commit runs alone, and the next
// pass fetches its first group alone. So where a round takes a second or two (a fast server), a pass runs
// on for a few seconds rather than stopping after each round; where one round takes longer than this, a
// pass is one round.
constexpr std::chrono::seconds kPassDownloadTime{8};

// The bytes (by recorded size) of the rows of a group.
std::uint64_t recorded_body_bytes(const std::vector<const qs::message_rows::MessageRow*>& rows) {
  std::uint64_t bytes = 0;
  for (const auto* row : rows) bytes += row->size;
  return bytes;
}

// Whether the pass plans another round once the last one is used up: the store may list more, and the
// pass has been downloading for less than its time.
bool another_body_round(const OfflineBodyPlanner& p) {
  return p.plans.back().more && p.env.clock->steady_now() - p.started < kPassDownloadTime;
}

// Ends the downloads early, from a stage after the fetch: the fetch asks for nothing more (and is woken
// should it wait for room), and the groups still to come for `in` are refused and those queued let go of,
// with their bytes and fetch permits.
void end_body_downloads_early(OfflineDownloads* d, BodyGroupReceiver& in) {
  d->stopping = true;
  d->in_flight.let_go.notify_one();
  in.close();
  while (in.try_recv()) {
  }
}

}  // namespace

// The first stage: takes the planned rows group by group (planning further rounds while the pass has
// time), waits while the groups before hold too many bytes for this one beside them (a group above the
// budget is fetched alone), and fetches each.
boost::asio::awaitable<BodyResult<void>> fetch_body_stage(
    OfflineDownloads* d, OfflineBodyPlanner* planner, qc::provider::AccountProvider* provider,
    std::vector<const qs::message_rows::MessageRow*> rows, BodyGroupSender out) {
  std::uint64_t groups = 0;
  while (!rows.empty() && !d->stopping) {
    const std::uint64_t wanted = recorded_body_bytes(rows);
    for (std::uint64_t held = d->in_flight.bytes; held != 0 && held + wanted > kBodyBytesInFlight;
         held = d->in_flight.bytes) {
      if (d->stopping) co_return BodyResult<void>{};
      if (!co_await d->in_flight.let_go.notified()) co_return std::unexpected(SyncError::worker_stopped());
    }
    if (d->stopping) break;
    publish_download_progress(*d->status, d->folders.at(rows.front()->folder_id.value()).name, d->cached,
                              d->known);
    auto asked = std::move(rows);
    rows = next_body_group(planner->pending, planner->at);
    if (rows.empty() && another_body_round(*planner)) {
      // The groups in flight are of the rounds before; the store lists their messages as uncached still,
      // and the new round starts after the last batch planned.
      QP_CO_AWAIT_CHECK(plan_body_round(planner));
      rows = next_body_group(planner->pending, planner->at);
    }
    QP_CO_LET(auto taken, fetch_body_group(d, provider, std::move(asked), rows.empty(), ++groups, &out));
    if (!taken) break;  // the stages after this one have ended
  }
  co_return BodyResult<void>{};
}

// The second stage: parses each fetched group and writes its files ahead.
boost::asio::awaitable<void> digest_body_stage(OfflineDownloads* d, BodyGroupReceiver in,
                                               BodyGroupSender out) {
  for (;;) {
    auto group = co_await in.recv();
    // The fetch has ended and nothing is queued.
    if (!group && group.error().kind == quillpost_platform::RecvError::Kind::Closed) co_return;
    if (!group) break;
    co_await digest_body_group(d, &*group);
    if (!co_await out.send(std::move(*group))) break;  // the commit has ended
  }
  end_body_downloads_early(d, in);
}

// The last stage: commits each digested group. A group's commit waits for the disk only when it is the
// pass's last: its files are durable before its rows commit either way, and a power cut that takes back
// the others (up to the log's last copy into the database, which makes it durable) leaves their bodies to
// be downloaded again. Answers false when the device cache ran out of room.
//
// A group arrives in pieces, cut wherever the hand-over happened to catch up with its requests. A body
// that does not fit ends the downloads only after the rest of its group: the fetch asks for no further
// group, and the pieces of this one still to come are committed (each body that fits stored, each that
// does not deferred) as they would have been had the group come in one piece. The bodies stored do not
// depend on how the arrivals were cut.
boost::asio::awaitable<BodyResult<bool>> commit_body_stage(OfflineDownloads* d, BodyGroupReceiver in) {
  BodyResult<bool> committed = true;
  std::optional<std::uint64_t> full_in;  // the group in which a body did not fit
  for (;;) {
    auto group = co_await in.recv();
    if (!group) {
      // Closed: the digest has ended and nothing is queued.
      if (group.error().kind != quillpost_platform::RecvError::Kind::Closed)
        committed = std::unexpected(SyncError::worker_stopped());
      break;
    }
    const std::uint64_t number = group->fetched_group;
    if (full_in && number != *full_in) break;  // a group after the full one: let go
    const auto durability = group->last ? qs::WriteDurability::Durable : qs::WriteDurability::WithNextDurable;
    const std::uint64_t attached = d->attached;
    auto outcome = co_await commit_body_group(d, std::move(*group), durability);
    if (outcome && d->attached != attached) d->env.passed_step("offline bodies stored");
    if (!outcome) {
      committed = std::move(outcome);
      break;
    }
    if (!*outcome && !full_in) {
      full_in = number;
      committed = false;
      // Nothing after this group is asked for (a fetch waiting for room is woken to see it).
      d->stopping = true;
      d->in_flight.let_go.notify_one();
    }
  }
  if (!committed || !*committed) {
    end_body_downloads_early(d, in);
  }
  co_return committed;
}

}  // namespace quillpost_sync::mail
