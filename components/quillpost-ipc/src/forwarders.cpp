#include "quillpost_ipc/forwarders.hpp"

#include <string>
#include <utility>

#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ipc::events {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_core::ChangeScope;
using quillpost_core::SendOutcome;

constexpr std::uint32_t kSendPage = 128;
constexpr std::size_t kResyncJobs = 500;

std::string_view scope_text(ChangeScope scope) {
  switch (scope) {
    case ChangeScope::Folders:
      return "folders";
    case ChangeScope::Messages:
      return "messages";
    case ChangeScope::Events:
      return "events";
    case ChangeScope::Contacts:
      return "contacts";
    case ChangeScope::Tasks:
      return "tasks";
    case ChangeScope::Notes:
      return "notes";
    case ChangeScope::Accounts:
      return "accounts";
    case ChangeScope::Settings:
      return "settings";
    case ChangeScope::Profiles:
      return "profiles";
    case ChangeScope::Jobs:
    case ChangeScope::Sends:
      break;
  }
  return {};
}

void announce(const EventChannel& channel, const SendOutcome& outcome) {
  (void)emit_send_result(channel, SendResult{LocalId::from_row(outcome.draft_id), outcome.ok, outcome.error});
}

void emit_job(const EventChannel& channel, const quillpost_contracts::model::Job& job) {
  (void)emit_job_progress(channel, JobProgressEvent{job.id, job.state, job.progress});
}

boost::asio::awaitable<void> emit_jobs(EventChannel channel, JobReader* jobs, std::vector<LocalId> ids) {
  if (!jobs) co_return;
  for (const auto& id : ids) {
    auto job = co_await jobs->get_job(id);
    if (job) emit_job(channel, *job);
  }
}

boost::asio::awaitable<void> emit_finished_sends(EventChannel channel, quillpost_core::Core core,
                                                 std::vector<LocalId> ids) {
  for (const auto& id : ids) {
    const std::int64_t operation = id.value();
    auto outcome = co_await quillpost_core::send_outcome(core, operation);
    if (outcome && *outcome) announce(channel, **outcome);
  }
}

boost::asio::awaitable<void> resynchronise(EventChannel channel, quillpost_core::Core core, JobReader* jobs) {
  co_await emit_send_outcome(channel, core);
  for (auto scope : kResyncScopes) {
    (void)emit_store_changed(channel,
                             StoreChanged{std::string(scope), std::nullopt, std::nullopt, std::nullopt});
  }
  if (!jobs) co_return;
  auto newest = co_await jobs->newest_jobs(kResyncJobs);
  if (!newest) co_return;
  for (const auto& job : *newest) emit_job(channel, job);
}

class StoreJobReader final : public JobReader {
 public:
  explicit StoreJobReader(quillpost_core::Core core) : core_(std::move(core)) {}

  boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, quillpost_core::CoreError>> get_job(
      LocalId id) override {
    auto job = co_await quillpost_core::get_job(core_, id);
    co_return job;
  }

  boost::asio::awaitable<
      std::expected<std::vector<quillpost_contracts::model::Job>, quillpost_core::CoreError>>
  newest_jobs(std::size_t limit) override {
    auto jobs = co_await quillpost_core::list_jobs(core_);
    if (jobs && jobs->size() > limit) jobs->resize(limit);
    co_return jobs;
  }

 private:
  quillpost_core::Core core_;
};

}  // namespace

std::shared_ptr<JobReader> store_job_reader(quillpost_core::Core core) {
  return std::make_shared<StoreJobReader>(std::move(core));
}

boost::asio::awaitable<void> emit_send_outcome(EventChannel channel, quillpost_core::Core core) {
  std::int64_t cursor = core.send_replay_floor();
  for (;;) {
    auto page = co_await quillpost_core::send_outcomes_page(core, cursor, kSendPage);
    if (!page || page->empty()) co_return;
    for (const auto& outcome : *page) announce(channel, outcome);
    cursor = page->back().id + 1;
  }
}

boost::asio::awaitable<void> forward_store_changes(
    EventChannel channel, quillpost_core::Core core,
    quillpost_platform::BroadcastReceiver<quillpost_core::StoreChange> changes,
    std::shared_ptr<JobReader> jobs) {
  co_await emit_send_outcome(channel, core);
  for (;;) {
    auto next = co_await changes.recv();
    if (!next) {
      if (next.error().kind == quillpost_platform::RecvError::Kind::Lagged) {
        co_await resynchronise(channel, core, jobs.get());
        continue;
      }
      co_return;  // closed (or the task is being cancelled)
    }
    auto& change = *next;
    switch (change.scope) {
      case ChangeScope::Jobs:
        co_await emit_jobs(channel, jobs.get(), std::move(change.ids));
        break;
      case ChangeScope::Sends:
        co_await emit_finished_sends(channel, core, std::move(change.ids));
        break;
      default: {
        // Settings and profiles belong to no account.
        std::optional<LocalId> account;
        if (static_cast<int>(change.scope) < static_cast<int>(ChangeScope::Settings))
          account = change.account;
        (void)emit_store_changed(channel, StoreChanged{std::string(scope_text(change.scope)), account,
                                                       change.folder, std::move(change.ids)});
        break;
      }
    }
  }
}

boost::asio::awaitable<std::expected<std::vector<SyncStatus>, quillpost_core::CoreError>>
with_configuration_removals(quillpost_core::Core core, std::vector<SyncStatus> statuses) {
  QP_CO_LET(auto removed, quillpost_core::configuration::list_configuration_removals(core));
  if (removed.empty()) co_return statuses;
  QP_CO_LET(auto accounts, quillpost_core::list_accounts(core));
  std::vector<LocalId> listed;
  for (const auto& account : accounts) listed.push_back(account.id);
  co_return with_removed_elsewhere(std::move(statuses), removed, listed);
}

namespace {

// What "sync.status" would answer now; nothing when that answer would be an error.
boost::asio::awaitable<std::vector<SyncStatus>> status_snapshot(std::shared_ptr<SyncStatusSource> source,
                                                                std::optional<quillpost_core::Core> core) {
  auto taken = source->snapshot();
  if (!taken) co_return std::vector<SyncStatus>{};
  if (!core) co_return std::move(*taken);
  auto shown = co_await with_configuration_removals(*core, std::move(*taken));
  if (!shown) co_return std::vector<SyncStatus>{};
  co_return std::move(*shown);
}

}  // namespace

boost::asio::awaitable<void> forward_sync_status(EventChannel channel,
                                                 std::shared_ptr<SyncStatusSource> source,
                                                 quillpost_platform::BroadcastReceiver<SyncStatus> statuses,
                                                 std::optional<quillpost_core::Core> core) {
  // The first message and each resynchronisation show what "sync.status" would answer.
  for (auto& status : co_await status_snapshot(source, core)) emit_sync_status(channel, std::move(status));
  for (;;) {
    auto next = co_await statuses.recv();
    if (next) {
      emit_sync_status(channel, std::move(*next));
      continue;
    }
    if (next.error().kind != quillpost_platform::RecvError::Kind::Lagged) co_return;
    for (auto& status : co_await status_snapshot(source, core)) emit_sync_status(channel, std::move(status));
  }
}

}  // namespace quillpost_ipc::events
