// The walk of a mail transfer run over its items: waiting for outbound work, counting attempts, placing
// batches and handling an item's failure.
#include "message_transfer_steps.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/runner_rules.hpp"

namespace quillpost_transfer::transfer_steps {

namespace {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

/// Waits `wait`, looking at the job state at least once a second; false when the job stopped meanwhile.
boost::asio::awaitable<Outcome<bool>> retry_wait(TransferHost host, LocalId job,
                                                 std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    QP_CO_LET(auto active, job_still_active(host, job));
    if (!active) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return true;
    co_await sleep_for(retry_sleep(deadline - now));
  }
}

/// Whether either account still has outbound changes to replay.
boost::asio::awaitable<Outcome<bool>> outbound_pending(TransferHost host,
                                                       std::vector<std::int64_t> accounts) {
  auto check = [&accounts](const Store& store) -> std::expected<bool, StoreError> {
    for (const std::int64_t account : accounts) {
      if (QP_TRY(quillpost_store::send_replay::has_pending_outbound_ops(store, account))) return true;
    }
    return false;
  };
  co_return co_await store_step(host, check);
}

/// The outbound locks of `accounts`, in their order; none when one is held elsewhere.
Outcome<std::optional<std::vector<quillpost_store::LockFile>>> take_locks(
    const TransferHost& host, const std::vector<std::int64_t>& accounts) {
  std::vector<quillpost_store::LockFile> held;
  for (const std::int64_t account : accounts) {
    auto lock = quillpost_store::lock_outbound_file(*host.store, account);
    if (!lock) {
      if (lock.error().kind() == quillpost_store::StoreErrorKind::Busy)
        return std::optional<std::vector<quillpost_store::LockFile>>{};
      return std::unexpected(TransferError::store(lock.error()));
    }
    held.push_back(std::move(*lock));
  }
  return std::optional<std::vector<quillpost_store::LockFile>>(std::move(held));
}

/// The size the item's message had when the job was recorded (or, for an earlier job, has now).
std::optional<std::uint64_t> recorded_size(const qt::TransferPlan* plan, const qt::TransferItem& item,
                                           const std::optional<std::uint64_t>& row_size) {
  if (plan != nullptr && item.seq < plan->sources.size()) return plan->sources[item.seq].size;
  return row_size;
}

/// Fails an item still to be placed whose message is larger than the destination takes (by the plan's
/// record, or for an earlier job by its row now). Answers whether it did.
boost::asio::awaitable<Outcome<bool>> skip_if_too_large(RunContext run, Walk* walk, qt::TransferItem item) {
  const TransferHost& host = *run.host;
  const std::int64_t id = walk->job_id.value();
  const std::uint32_t seq = item.seq;
  std::optional<std::uint64_t> row_size;
  if (run.plan == nullptr) {
    const std::int64_t message = item.message_id;
    auto size = [message](const Store& store) -> std::expected<std::optional<std::uint64_t>, StoreError> {
      auto row = quillpost_store::get_message(store, message);
      if (!row) {
        if (row.error() == StoreError::not_found()) return std::optional<std::uint64_t>{};
        return std::unexpected(row.error());
      }
      return std::optional<std::uint64_t>(row->size);
    };
    QP_CO_LET(auto found, store_step(host, size));
    row_size = found;
  }
  const auto size = recorded_size(run.plan, item, row_size);
  if (!size || *size <= walk->limit) co_return false;
  const auto at = qt::checkpoint_named(item.state);
  auto skip = [id, seq, at](const Store& store) -> std::expected<void, StoreError> {
    if (!at) return std::unexpected(StoreError::conflict("Transfer checkpoint changed"));
    return qt::fail_transfer_item(store, id, seq, *at, std::string(kTooLargeText), true);
  };
  QP_CO_AWAIT_CHECK(store_step(host, skip));
  co_return true;
}

/// Places the items from the walk's position on that are still to be placed at the destination together,
/// as many as a batch holds; the sources of a batch of moves are then taken away together. Answers the
/// placing's failure, after which a retry of the item places the run again.
boost::asio::awaitable<Outcome<void>> place_window(RunContext run, Walk* walk) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const qt::TransferPlan& plan = *run.plan;
  const std::size_t index = walk->index;
  std::vector<std::uint32_t> window;
  std::uint64_t bytes = 0;
  std::size_t next = index;
  for (; next < journal.items.size() && window.size() < std::max<std::size_t>(host.import_batch, 1); ++next) {
    const qt::TransferItem& candidate = journal.items[next];
    if (candidate.finished() || candidate.seq >= plan.sources.size()) continue;
    const std::uint64_t size = plan.sources[candidate.seq].size;
    if (size > walk->limit || (!window.empty() && bytes + size > kImportBatchBytes)) break;
    bytes += size;
    window.push_back(candidate.seq);
  }
  walk->batched_until = std::max(next, index + 1);
  if (walk->removes_together && window.size() > 1) {
    walk->removed_together.insert(window.begin(), window.end());
    walk->window_start = index;
  }
  auto placed = co_await place_batch(run, window);
  if (!placed) walk->batched_until = index;
  co_return placed;
}

/// What a failed item leads to: a retry after its wait, a paused job, or the item failed where it stands
/// (its checkpoint may have moved while it worked) and the walk going on.
boost::asio::awaitable<Outcome<void>> after_item_failure(RunContext run, Walk* walk, TransferError error,
                                                         std::uint32_t attempts, std::uint32_t seq) {
  const TransferHost& host = *run.host;
  const std::int64_t id = walk->job_id.value();
  const FailureClass failure = classify_failure(error, attempts);
  switch (failure.action) {
    case FailureAction::Retry: {
      QP_CO_LET(auto waited, retry_wait(host, walk->job_id, failure.wait));
      if (!waited) walk->stopped = true;
      break;
    }
    case FailureAction::Pause: {
      const std::string text(failure.text);
      auto pause = [id, &text](const Store& store) { return qt::pause_transfer(store, id, text); };
      QP_CO_AWAIT_CHECK(store_step(host, pause));
      walk->stopped = true;
      break;
    }
    case FailureAction::FailItem: {
      // Failed where the journal has it now; an item another writer finished meanwhile is refused by
      // the store, which ends the run.
      QP_CO_LET(auto now, load_item(host, id, seq));
      const auto at = qt::checkpoint_named(now.state);
      const std::string text(failure.text);
      auto fail = [id, seq, at, &text](const Store& store) -> std::expected<void, StoreError> {
        if (!at) return std::unexpected(StoreError::conflict("Transfer checkpoint changed"));
        return qt::fail_transfer_item(store, id, seq, *at, text, false);
      };
      QP_CO_AWAIT_CHECK(store_step(host, fail));
      ++walk->index;
      break;
    }
  }
  co_return Outcome<void>{};
}

}  // namespace

/// Takes the verified sources of the batch just placed away together (unless outbound work of its
/// accounts is pending), and sends the walk back to the batch's first item that is not finished, if any.
/// A failure that would stop the job (a lost sign-in) pauses it; any other leaves each source to its own
/// item.
boost::asio::awaitable<Outcome<void>> remove_batch_sources(RunContext run, Walk* walk) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const std::int64_t id = walk->job_id.value();
  auto taken = take_locks(host, walk->accounts);
  auto locks = QP_CO_TRY(std::move(taken));
  Outcome<void> removed{};
  if (locks) {
    QP_CO_LET(auto pending, outbound_pending(host, walk->accounts));
    if (!pending) removed = co_await remove_sources_together(run, walk->removed_together);
  }
  walk->removed_together.clear();
  auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
  QP_CO_LET(auto after_removal, store_step(host, load));
  std::size_t resume = walk->batched_until;
  for (std::size_t k = walk->window_start; k < std::min(walk->batched_until, journal.items.size()); ++k) {
    const std::uint32_t at = journal.items[k].seq;
    const auto found = std::find_if(after_removal.items.begin(), after_removal.items.end(),
                                    [at](const qt::TransferItem& i) { return i.seq == at; });
    if (found != after_removal.items.end() && !found->finished()) {
      resume = k;
      break;
    }
  }
  walk->index = resume;
  if (!removed && classify_failure(removed.error(), 1).action == FailureAction::Pause) {
    const std::string text(classify_failure(removed.error(), 1).text);
    auto pause = [id, &text](const Store& store) { return qt::pause_transfer(store, id, text); };
    QP_CO_AWAIT_CHECK(store_step(host, pause));
    walk->stopped = true;
  }
  co_return Outcome<void>{};
}

/// The walk's step at its current item: a finished or too large item is passed over; otherwise, once the
/// outbound work of its accounts is done (and holding their outbound locks), the attempt is counted, the
/// item placed (with its batch when one starts here) and taken through to done, and its failure handled.
/// Answers false when the job stopped.
boost::asio::awaitable<Outcome<bool>> walk_item(RunContext run, Walk* walk) {
  const TransferHost& host = *run.host;
  const std::int64_t id = walk->job_id.value();
  const std::uint32_t seq = run.journal->items[walk->index].seq;
  QP_CO_LET(auto active, job_still_active(host, walk->job_id));
  if (!active) co_return false;
  QP_CO_LET(auto item, load_item(host, id, seq));
  if (item.finished()) {
    ++walk->index;
    co_return true;
  }
  const bool to_place = item.state == "pending" || item.state == "staged";
  if (to_place) {
    QP_CO_LET(auto skipped, skip_if_too_large(run, walk, item));
    if (skipped) {
      ++walk->index;
      co_return true;
    }
  }
  auto taken = take_locks(host, walk->accounts);
  auto locks = QP_CO_TRY(std::move(taken));
  // Outbound work of either account under way: the item is looked at again a moment later, for as long
  // as it lasts (the job state is read each time, so the user can pause or cancel the job meanwhile).
  if (!locks) {
    co_await sleep_for(kOutboundWait);
    co_return true;
  }
  QP_CO_LET(auto pending, outbound_pending(host, walk->accounts));
  if (pending) {
    locks->clear();
    co_await sleep_for(kOutboundWait);
    co_return true;
  }
  QP_CO_LET(auto still, job_still_active(host, walk->job_id));
  if (!still) co_return false;
  auto attempt = [id, seq](const Store& store) { return qt::count_transfer_attempt(store, id, seq); };
  QP_CO_LET(const std::uint32_t attempts, store_step(host, attempt));
  Outcome<bool> outcome = false;
  if (walk->batches && walk->index >= walk->batched_until && to_place) {
    auto placed = co_await place_window(run, walk);
    if (!placed) outcome = std::unexpected(placed.error());
  }
  if (outcome) {
    QP_CO_LET(auto fresh, load_item(host, id, seq));
    outcome = co_await transfer_item(run, fresh);
  }
  locks->clear();
  QP_CO_LET(auto after, job_still_active(host, walk->job_id));
  if (!after) co_return false;
  if (outcome) {
    walk->server_copies = walk->server_copies || *outcome;
    ++walk->index;
    co_return true;
  }
  QP_CO_AWAIT_CHECK(after_item_failure(run, walk, std::move(outcome.error()), attempts, seq));
  co_return true;
}

}  // namespace quillpost_transfer::transfer_steps
