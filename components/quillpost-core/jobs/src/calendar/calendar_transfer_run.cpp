// The run of a calendar transfer job: one appointment at a time under the transfer queue's permit and the
// outbound locks of both accounts.
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "calendar/calendar_transfers_internal.hpp"
#include "quillpost_core/object/provider_lookup.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers {

namespace et = quillpost_store::event_transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;
using quillpost_store::StoreError;
using S = EventTransferStep;

namespace {

// The wait suspends the coroutine on its own executor and blocks no thread. The timer's error goes
// into `ignored`, so a cancelled wait returns early instead of throwing, and the loop of the run
// simply looks at the state again.
boost::asio::awaitable<void> wait_for_transfer_retry(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// The outbound locks of the accounts, ascending; none stays held when one cannot be taken.
boost::asio::awaitable<std::expected<std::vector<quillpost_store::LockFile>, CoreError>>
lock_transfer_accounts(Core core, std::set<std::int64_t> accounts) {
  // The lambda captures `accounts` by reference; that works because the parameter is taken by
  // value and stays in the coroutine frame across the `co_await`.
  auto lock = [&](const Store& store) -> std::expected<std::vector<quillpost_store::LockFile>, StoreError> {
    std::vector<quillpost_store::LockFile> held;
    // A set yields each account once, so a transfer between two calendars of account 7 asks for
    // one lock and does not collide with itself. Accounts 7 and 3 are taken as 3, then 7,
    // whichever is the source. An early return from QP_TRY destroys `held` with the locks gathered
    // so far.
    for (const std::int64_t account : accounts)
      held.push_back(QP_TRY(quillpost_store::lock_outbound_file(store, account)));
    return held;
  };
  co_return co_await run_storage_task(core, lock);
}

// True as soon as one account has pending outbound operations. The run asks this with the outbound
// locks in hand, so the answer describes the state under those locks.
boost::asio::awaitable<std::expected<bool, CoreError>> transfer_accounts_have_pending_changes(
    Core core, std::set<std::int64_t> accounts) {
  auto check = [&](const Store& store) -> std::expected<bool, StoreError> {
    for (const std::int64_t account : accounts) {
      if (QP_TRY(quillpost_store::send_replay::has_pending_outbound_ops(store, account))) return true;
    }
    return false;
  };
  co_return co_await run_storage_task(core, check);
}

}  // namespace

// Progress lives in the store, not in this coroutine: each pass reloads the job and works on at
// most one appointment. Success is returned when the job is over and also when the core shuts down
// while an account is missing, so it does not prove that everything was moved.
boost::asio::awaitable<std::expected<void, CoreError>> run_event_transfer(Core core, LocalId job_id) {
  const std::int64_t id = job_id.value();
  for (;;) {
    QP_CO_LET(auto job, detail::load_transfer_job(core, id));
    auto plan = QP_CO_TRY(read_event_transfer_plan(job));
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
      // An item whose source is already deleted needs no provider, so it is closed before accounts
      // are looked up. One that carries an error is left as it is.
      if (plan.sources[i].step == S::SourceDeleted && !plan.sources[i].error) {
        QP_CO_AWAIT_CHECK(detail::record_transfer_step(core, id, i, S::SourceDeleted, S::Done));
      }
    }
    auto finish = [id](const Store& store) { return et::finish_event_transfer(store, id); };
    // Asked before the provider lookup, so a job with nothing left to do can end even while one of
    // its accounts is disconnected.
    QP_CO_LET(bool over, run_storage_task(core, finish));
    if (over) co_return std::expected<void, CoreError>{};

    auto source = QP_CO_TRY(provider_for_account(core, job.source.account_id));
    auto destination = QP_CO_TRY(provider_for_account(core, job.target.account_id));
    if (!source || !destination) {
      // An account that is not connected is no error: the job waits for it.
      if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
      co_await wait_for_transfer_retry(std::chrono::seconds(1));
      continue;
    }
    // The permit comes first and the account locks second. Both waits above this line happen
    // without it.
    auto permit = co_await core.transfer_work_lock().lock();
    if (!permit) co_return std::unexpected(protocol_error("Transfer queue stopped"));
    const std::set<std::int64_t> accounts{job.source.account_id.value(), job.target.account_id.value()};
    auto locks = co_await lock_transfer_accounts(core, accounts);
    if (!locks) {
      // Only Busy is worth another try; other lock errors end the run. The permit is given up
      // before the pause, since as a local it would otherwise be kept through the 250 ms.
      if (locks.error().code != ErrorCode::Busy) co_return std::unexpected(locks.error());
      permit->unlock();
      co_await wait_for_transfer_retry(std::chrono::milliseconds(250));
      continue;
    }
    QP_CO_LET(bool pending, transfer_accounts_have_pending_changes(core, accounts));
    if (pending) {
      // Locks and permit are released before the pause, in the reverse order of taking them, so
      // that they are not held while the pending changes are waited for.
      locks->clear();
      permit->unlock();
      co_await wait_for_transfer_retry(std::chrono::milliseconds(250));
      continue;
    }
    // Waiting for the permit and locks can take long, and the job read at the top of the pass may
    // have left the active states meanwhile, so the state is read again before work starts.
    QP_CO_LET(bool active, transfer_job_is_active(core, id));
    if (!active) continue;
    auto mark = [id](const Store& store) { return et::start_event_transfer(store, id); };
    QP_CO_AWAIT_CHECK(run_storage_task(core, mark));
    // The plan is read once more under the locks; the item is chosen from this copy, never from
    // the one loaded before the waits.
    QP_CO_LET(auto fresh, detail::load_transfer_job(core, id));
    auto fresh_plan = QP_CO_TRY(read_event_transfer_plan(fresh));
    // The first unsettled item in plan order is taken: with items 0 and 1 settled and 2 open,
    // `index` is 2. With none open, the next pass asks again whether the job is finished.
    auto open = std::ranges::find_if(fresh_plan.sources, [](const auto& item) { return !item.settled(); });
    if (open == fresh_plan.sources.end()) continue;
    const auto index = static_cast<std::size_t>(open - fresh_plan.sources.begin());
    auto moved = co_await transfer_one_event(core, fresh, index, source, destination);
    // Released before the result is examined, so success and failure both leave this point without
    // locks.
    locks->clear();
    permit->unlock();
    if (moved) continue;
    // A failure is recorded at once, an unavailable account's as well; the user's retry takes it up again.
    const auto& code = moved.error().code;
    // These three codes are stored under one fixed text; other failures keep their own message.
    // Either way the loop goes on after recording, so one failed appointment does not end the run.
    const bool unavailable = code == "Auth" || code == "Network" || code == "Throttled";
    const std::string text = unavailable ? std::string(kAccountUnavailable) : moved.error().message;
    auto record = [id, index, &text](const Store& store) {
      return et::record_event_transfer_failure(store, id, static_cast<std::uint32_t>(index), text);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, record));
  }
}

}  // namespace quillpost_core::calendar_transfers
