/*
 * Controls, retries and describes a stored job. Each entry point loads the job first, because its
 * kind decides which journal or registered handler takes the request. A change is written to the
 * store before a runner is started, so the runner finds the new state there. Nothing is kept here
 * between calls: the journals in the store carry the work from one request to the next, and
 * job_detail reads its lists of failed and skipped items from them.
 */
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_core/jobs/job_kinds.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::transfers {

namespace model = quillpost_contracts::model;
namespace qt = quillpost_store::transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;
using quillpost_store::StoreError;

namespace {

bool is_event_transfer(model::JobKind kind) {
  return kind == model::JobKind::CopyEvents || kind == model::JobKind::MoveEvents;
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> load_job(Core core, LocalId job) {
  const std::int64_t id = job.value();
  auto load = [id](const Store& store) { return qt::get_job(store, id); };
  co_return co_await run_storage_task(core, load);
}

// A job queued again: its accounts are asked to synchronise (so that a transfer finds its sessions) and
// its runner is started.
boost::asio::awaitable<std::expected<void, CoreError>> start_again(Core core, LocalId job) {
  // Read again after the change was stored, so the sync request works from the job as it is now
  // and not from the copy the caller loaded earlier.
  QP_CO_LET(auto queued, load_job(core, job));
  // No outcome is looked at here, so the runner starts even when a sync could not be asked for.
  co_await jobs::sync_job_accounts(core, queued);
  jobs::spawn_job(core, job);
  co_return std::expected<void, CoreError>{};
}

// Pause, resume, cancel or retry of a calendar transfer through its journal, then its runner.
boost::asio::awaitable<std::expected<void, CoreError>> control_event_job(Core core, LocalId job,
                                                                         model::JobState requested,
                                                                         bool retry) {
  const std::int64_t id = job.value();
  // A retry and a plain resume both arrive as Queued; only the flag tells them apart. retry_failed
  // passes Queued with true, control_job passes the requested state with false.
  auto control = [id, requested, retry](const Store& store) {
    return quillpost_store::event_transfers::control_event_transfer(store, id, requested, retry);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, control));
  // Only a job queued again needs the sessions of its accounts. A pause or a cancellation starts a
  // runner without asking for syncs.
  if (requested == model::JobState::Queued) co_return co_await start_again(core, job);
  jobs::spawn_job(core, job);
  co_return std::expected<void, CoreError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> control_job(Core core, LocalId job,
                                                                   model::JobState requested) {
  QP_CO_LET(auto stored, load_job(core, job));
  // Both conditions are needed: a kind can be registered with a run function alone, as the
  // transfer kinds are, and then falls through to the rules below.
  if (const jobs::JobKindRuns* added = jobs::find_job_kind(core, stored.kind); added && added->control)
    co_return co_await added->control(core, job, requested);
  if (is_event_transfer(stored.kind)) co_return co_await control_event_job(core, job, requested, false);
  // Every other kind goes by the message transfer rules, which refuse what is not a message transfer.
  const std::int64_t id = job.value();
  auto control = [id, requested](const Store& store) { return qt::control_transfer(store, id, requested); };
  // A refused request ends here with its error, before any runner is started.
  QP_CO_AWAIT_CHECK(run_storage_task(core, control));
  if (requested == model::JobState::Queued) co_return co_await start_again(core, job);
  // A runner that is active finds the new state by itself; otherwise one starts and handles it.
  jobs::spawn_job(core, job);
  co_return std::expected<void, CoreError>{};
}

// Chooses the handler in the same order as control_job. The message branch has no state to test,
// since a retry means the job is queued again, so it ends in start_again.
boost::asio::awaitable<std::expected<void, CoreError>> retry_failed(Core core, LocalId job) {
  QP_CO_LET(auto stored, load_job(core, job));
  if (const jobs::JobKindRuns* added = jobs::find_job_kind(core, stored.kind); added && added->retry)
    co_return co_await added->retry(core, job);
  if (is_event_transfer(stored.kind))
    co_return co_await control_event_job(core, job, model::JobState::Queued, true);
  const std::int64_t id = job.value();
  auto retry = [id](const Store& store) { return qt::retry_failed_items(store, id); };
  QP_CO_AWAIT_CHECK(run_storage_task(core, retry));
  co_return co_await start_again(core, job);
}

boost::asio::awaitable<std::expected<JobWithItems, CoreError>> job_detail(Core core, LocalId job) {
  QP_CO_LET(auto stored, load_job(core, job));
  JobWithItems detail;
  // The loaded job is moved from here; the code below reads the kind from detail.job.
  detail.job = std::move(stored);
  const std::int64_t id = job.value();
  if (is_event_transfer(detail.job.kind)) {
    auto load = [id](const Store& store) {
      return quillpost_store::event_transfers::load_event_transfer(store, id);
    };
    QP_CO_LET(auto loaded, run_storage_task(core, load));
    // Only the appointments that carry an error are listed; one set aside by a cancellation is not a
    // failure of its own.
    for (std::size_t seq = 0; seq < loaded.plan.sources.size(); ++seq) {
      const auto& entry = loaded.plan.sources[seq];
      if (!entry.error) continue;
      model::JobItem item;
      item.job_id = job;
      // The position in the whole plan, not among the failures: if only the third appointment
      // failed, the list has one item with seq 2.
      item.seq = static_cast<std::uint32_t>(seq);
      item.kind = model::ItemKind::Event;
      item.local_id = entry.source.id;
      item.fingerprint = entry.source.ical_blob_ref;
      // An error makes the item failed whatever step it had reached.
      item.state = model::JobItemState::failed(*entry.error);
      if (entry.target) item.target_remote_id = entry.target->remote_id;
      item.attempts = entry.attempts;
      item.last_error = entry.error;
      detail.items_failed.push_back(std::move(item));
    }
    co_return detail;
  }
  if (const jobs::JobKindRuns* added = jobs::find_job_kind(core, detail.job.kind);
      added && added->failed_items) {
    // A kind added above the jobs keeps its failed items in its own records.
    auto items = QP_CO_TRY(added->failed_items(detail.job));
    for (auto& item : items) detail.items_failed.push_back(std::move(item));
    co_return detail;
  }
  // Other kinds answer with the job alone and both lists empty.
  if (detail.job.kind != model::JobKind::CopyMessages && detail.job.kind != model::JobKind::MoveMessages)
    co_return detail;
  auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
  QP_CO_LET(auto journal, run_storage_task(core, load));
  for (const auto& entry : journal.items) {
    if (entry.state != "failed" && entry.state != "skipped") continue;
    // An entry without a stored error gets the fallback text in its state, while its last_error
    // below stays empty.
    auto state = model::job_item_state_from_store_text(
        entry.state, entry.last_error.value_or("Transfer did not complete"));
    // An entry whose state text cannot be converted is left out; the rest of the detail is still
    // returned.
    if (!state) continue;
    model::JobItem item;
    item.job_id = job;
    item.seq = entry.seq;
    item.kind = model::ItemKind::Message;
    item.local_id = LocalId::from_row(entry.message_id);
    item.fingerprint = entry.fingerprint;
    item.target_remote_id = entry.target_remote_id;
    item.attempts = entry.attempts;
    item.last_error = entry.last_error;
    item.state = std::move(*state);
    auto& list = entry.state == "failed" ? detail.items_failed : detail.items_skipped;
    list.push_back(std::move(item));
  }
  co_return detail;
}

}  // namespace quillpost_core::transfers
