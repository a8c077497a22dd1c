#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include "quillpost_platform/result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_core/object/transfer_errors.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/message_transfer.hpp"
#include "transfer_runs_internal.hpp"

namespace quillpost_core::transfers {

namespace model = quillpost_contracts::model;
namespace qt = quillpost_store::transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::AccountProvider;
using quillpost_store::Store;

namespace {

using Session = std::shared_ptr<AccountProvider>;

quillpost_transfer::TransferHost host_of(const Core& core) {
  return quillpost_transfer::TransferHost{&core.blocking_pool(), &core.store(), core.local_folders()};
}

std::expected<Session, CoreError> session_of(const Core& core, LocalId account) {
  if (account == core.local_folders()) return Session{};
  return core.scheduler().account_session(account);
}

boost::asio::awaitable<void> wait_a_second() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

enum class Heard : std::uint8_t {
  /// One of the job's accounts reported "idle": it is back.
  Back,
  /// A second passed, or another account's state (or a missed stretch) arrived.
  Nothing,
  /// The scheduler publishes no more states.
  Ended,
};

// Waits up to a second of the Core's clock for the next published state. The feed outlives the wait: it
// belongs to the run that awaits this.
boost::asio::awaitable<Heard> wait_for_state(Core core, scheduler::AccountStateFeed* feed, LocalId source,
                                             LocalId target) {
  auto got = co_await quillpost_platform::with_timeout(core.clock(), std::chrono::seconds(1), feed->next());
  if (!got) co_return Heard::Nothing;
  if (!*got) {
    co_return got->error().kind == quillpost_platform::RecvError::Kind::Closed ? Heard::Ended
                                                                               : Heard::Nothing;
  }
  const scheduler::AccountStateChange& change = **got;
  if (change.state == "idle" && (change.account == source || change.account == target)) co_return Heard::Back;
  co_return Heard::Nothing;
}

// The runs that are active, by store and job, so that a job never has two.
struct ActiveRuns {
  std::mutex mutex;
  std::set<std::pair<const void*, std::int64_t>> runs;
};

ActiveRuns& active_runs() {
  static ActiveRuns runs;
  return runs;
}

class ActiveRun {
 public:
  ActiveRun(const void* store, std::int64_t job) : key_(store, job) {}
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  ~ActiveRun() {
    auto& active = active_runs();
    std::lock_guard lock(active.mutex);
    active.runs.erase(key_);
  }

 private:
  std::pair<const void*, std::int64_t> key_;
};

boost::asio::awaitable<void> run_detached(Core core, LocalId job) {
  ActiveRun registered(&core.store().state(), job.value());
  const std::int64_t id = job.value();
  auto kind = [id](const Store& store) { return qt::get_job(store, id); };
  auto stored = co_await run_storage_task(core, kind);
  if (!stored ||
      (stored->kind != model::JobKind::CopyMessages && stored->kind != model::JobKind::MoveMessages))
    co_return;
  auto ran = co_await run_message_transfer(core, job);
  if (ran) co_return;
  const std::string text = ran.error().message;
  auto record = [id, &text](const Store& store) { return qt::fail_transfer(store, id, text); };
  (void)co_await run_storage_task(core, record);
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> run_message_transfer(Core core, LocalId job_id) {
  const std::int64_t id = job_id.value();
  // The states of the accounts, from before the first look at the job: a job the engine pauses because
  // an account went away waits here until one of its accounts reports "idle" again. Under a scheduler
  // that publishes no states nothing would ever report it, so such a job goes on as soon as both of its
  // sessions exist.
  std::unique_ptr<scheduler::AccountStateFeed> feed = core.scheduler().subscribe_account_states();
  bool account_ready = false;
  for (;;) {
    auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
    QP_CO_LET(auto journal, run_storage_task(core, load));
    const model::JobState state = journal.job.state;
    const bool paused_with_reason = state == model::JobState::Paused && journal.job.error.has_value();
    if (!paused_with_reason) {
      // What the journal allows without the accounts comes first: a job with nothing left for them (the
      // program stopped just before closing it) is closed even while an account is away.
      QP_CO_LET(const bool finished, detail::settle_message_transfer(core, job_id));
      if (finished) co_return std::expected<void, CoreError>{};
    }
    if (state != model::JobState::Queued && state != model::JobState::Running && !paused_with_reason)
      co_return std::expected<void, CoreError>{};
    if (paused_with_reason && feed && !account_ready) {
      if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
      const Heard heard = co_await wait_for_state(core.clone(), feed.get(), journal.job.source.account_id,
                                                  journal.job.target.account_id);
      if (heard == Heard::Ended) co_return std::expected<void, CoreError>{};
      account_ready = heard == Heard::Back;
      continue;
    }
    auto source = QP_CO_TRY(session_of(core, journal.job.source.account_id));
    auto destination = QP_CO_TRY(session_of(core, journal.job.target.account_id));
    const bool ready = (journal.job.source.account_id == core.local_folders() || source) &&
                       (journal.job.target.account_id == core.local_folders() || destination);
    if (!ready) {
      // An account that is not connected is no error: the job waits for it, a second or until the next
      // state arrives, whichever comes first.
      if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
      Heard heard = Heard::Ended;
      if (feed) {
        heard = co_await wait_for_state(core.clone(), feed.get(), journal.job.source.account_id,
                                        journal.job.target.account_id);
      }
      if (heard == Heard::Back) account_ready = true;
      if (heard == Heard::Ended) co_await wait_a_second();
      continue;
    }

    // Waiting for the queue leaves the job as it is stored.
    auto guard = co_await core.transfer_work_lock().lock();
    if (!guard) co_return std::unexpected(protocol_error("Transfer queue stopped"));
    if (paused_with_reason) {
      // Both accounts are reachable again: the paused work goes on from its checkpoints (a job the user
      // paused or cancelled meanwhile is left as it is).
      auto resume = [id](const Store& store) { return qt::resume_transfer(store, id); };
      QP_CO_AWAIT_CHECK(run_storage_task(core, resume));
    }
    const quillpost_transfer::TransferHost host = host_of(core);
    auto ran = co_await quillpost_transfer::run_message_transfer(host, job_id, source, destination);
    if (!ran) co_return std::unexpected(transfer_error_to_core(ran.error()));
    guard->unlock();
    // A pass of the source that read its folder before the move may have put a moved message back,
    // which would show it where it no longer is; the next pass settles it. Copies the server made itself
    // have no row until the destination's next pass.
    const bool moved_out = journal.job.kind == model::JobKind::MoveMessages &&
                           journal.job.source.account_id != core.local_folders();
    if (moved_out) (void)co_await request_sync(core, journal.job.source.account_id);
    if (ran->server_copies && journal.job.target.account_id != core.local_folders() &&
        !(moved_out && journal.job.target.account_id == journal.job.source.account_id)) {
      (void)co_await request_sync(core, journal.job.target.account_id);
    }
    if (ran->state == model::JobState::Queued || ran->state == model::JobState::Running) continue;
    if (ran->state == model::JobState::Paused && feed) {
      // States that arrived while the engine worked say nothing about the pause it just made.
      account_ready = false;
      while (feed->try_next()) {
      }
      continue;
    }
    co_return std::expected<void, CoreError>{};
  }
}

namespace detail {

boost::asio::awaitable<std::expected<bool, CoreError>> settle_message_transfer(Core core, LocalId job) {
  const quillpost_transfer::TransferHost host = host_of(core);
  auto settled = co_await quillpost_transfer::settle_message_transfer(host, job);
  if (!settled) co_return std::unexpected(transfer_error_to_core(settled.error()));
  co_return *settled;
}

void spawn_transfer_run(const boost::asio::any_io_executor& executor, const Core& core, LocalId job) {
  {
    auto& active = active_runs();
    std::lock_guard lock(active.mutex);
    if (!active.runs.emplace(&core.store().state(), job.value()).second) return;
  }
  boost::asio::co_spawn(executor, run_detached(core.clone(), job), boost::asio::detached);
}

}  // namespace detail

}  // namespace quillpost_core::transfers
