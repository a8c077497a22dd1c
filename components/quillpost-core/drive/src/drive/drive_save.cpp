#include "quillpost_core/drive/drive_save.hpp"
#include "quillpost_platform/result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "drive_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_protocol.hpp"
#include "quillpost_core/drive/drive_session.hpp"
#include "quillpost_core/jobs/job_kinds.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::drive {

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;
using quillpost_store::Store;
using quillpost_store::StoreError;

namespace {

struct ImportWire {
  bool duplicate = false;
  DriveNode node;
  friend constexpr auto describe(std::type_identity<ImportWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<ImportWire>({"ImportResponse", kDriveModule},
                                 r::field("duplicate", &ImportWire::duplicate),
                                 r::field("node", &ImportWire::node));
  }
};

// The stored raw content of a message of `account`, at most 25 MiB.
std::expected<std::vector<std::uint8_t>, CoreError> message_content(const Store& store, LocalId message,
                                                                    LocalId account,
                                                                    std::string_view foreign) {
  auto stored = quillpost_store::message_content_address(store, message.value());
  if (!stored) return std::unexpected(storage_error_to_core(stored.error()));
  if (stored->account_id != account.value()) return std::unexpected(protocol_error(foreign));
  auto content = quillpost_store::blobs::read_blob_limited(store, stored->address, kMaxSavedMessageBytes);
  if (!content) return std::unexpected(storage_error_to_core(content.error()));
  return std::move(*content);
}

// One message's upload: the drive's duplicate flag, or the error it met.
boost::asio::awaitable<std::expected<bool, CoreError>> upload(Core core, LocalId account, std::string folder,
                                                              std::vector<std::uint8_t> content) {
  QP_CO_CHECK(validate_item_id(folder));
  DriveCall call{.method = "POST",
                 .path = "/mail-imports?parent_id=" + folder,
                 .body = std::string(content.begin(), content.end()),
                 .content_type = "message/rfc822"};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  auto imported = QP_CO_TRY(read_drive_answer<ImportWire>(answer.body, "Invalid Drive import response"));
  co_return imported.duplicate;
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> read_job(Core core, std::int64_t id) {
  auto load = [id](const Store& store) { return quillpost_store::transfers::get_job(store, id); };
  co_return co_await run_storage_task(core, load);
}

}  // namespace

std::expected<DriveOptions, CoreError> decode_drive_options(const model::JsonValue& value) {
  auto options = json::read_json<DriveOptions>(json::to_json_text(value));
  if (!options || options->errors.size() != options->ids.size())
    return std::unexpected(protocol_error("Invalid Drive job"));
  return std::move(*options);
}

std::expected<model::JsonValue, CoreError> encode_drive_options(const DriveOptions& options) {
  // The value tree keeps object keys in ascending byte order, which is the stored form.
  auto value = json::read_json<model::JsonValue>(json::to_json_text(options));
  if (!value) return std::unexpected(protocol_error("Cannot encode job"));
  return std::move(*value);
}

model::JobProgress drive_progress(const DriveOptions& options) {
  model::JobProgress progress;
  progress.total = static_cast<std::uint32_t>(options.ids.size());
  for (const auto& error : options.errors) progress.failed += error ? 1 : 0;
  progress.skipped = options.duplicates;
  progress.done = static_cast<std::uint32_t>(options.completed) - options.duplicates - progress.failed;
  return progress;
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> save_messages(Core core, LocalId account,
                                                                           std::vector<LocalId> ids,
                                                                           std::string folder) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  if (ids.empty() || ids.size() > kMaxSavedMessages)
    co_return std::unexpected(protocol_error("Select 1 to 50 messages"));
  QP_CO_CHECK(validate_item_id(folder));
  QP_CO_LET(auto status, link_status(core, account));
  if (!status.linked_as) co_return std::unexpected(protocol_error("Link Corvane Drive first"));
  const Store* store = &core.store();
  auto check = [store, &ids, account]() -> std::expected<void, CoreError> {
    for (const LocalId id : ids) {
      QP_CHECK(message_content(*store, id, account, "Choose messages from the linked account"));
    }
    return {};
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, check));
  DriveOptions options{ids, folder, 0, 0, std::vector<std::optional<std::string>>(ids.size())};
  auto encoded = QP_CO_TRY(encode_drive_options(options));
  model::Scope scope;
  scope.account_id = account;
  const auto total = static_cast<std::uint32_t>(ids.size());
  auto create = [&](const Store& s) {
    return quillpost_store::create_job(s, model::JobKind::SaveDrive, scope, scope, encoded, total);
  };
  QP_CO_LET(auto job, run_storage_task(core, create));
  jobs::spawn_job(core, job.id);
  co_return job;
}

boost::asio::awaitable<std::expected<void, CoreError>> save_messages_job(Core core, model::Job job) {
  auto options = QP_CO_TRY(decode_drive_options(job.options));
  const LocalId account = job.source.account_id;
  const std::int64_t id = job.id.value();
  const Store* store = &core.store();
  for (std::size_t i = options.completed; i < options.ids.size(); ++i) {
    QP_CO_LET(auto now, read_job(core, id));
    if (now.state != model::JobState::Running) co_return std::expected<void, CoreError>{};
    const LocalId message = options.ids[i];
    auto load = [store, message, account]() {
      return message_content(*store, message, account, "Drive job account changed");
    };
    QP_CO_LET(auto content, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, load));
    auto outcome = co_await upload(core, account, options.folder_id, std::move(content));
    if (!outcome && (outcome.error().retryable || outcome.error().code == ErrorCode::AuthRequired)) {
      const model::JobProgress progress = drive_progress(options);
      const std::string cause = outcome.error().message;
      auto pause = [id, &progress, &cause](const Store& s) {
        return quillpost_store::pause_running_job(s, id, progress, cause);
      };
      QP_CO_LET(auto paused, run_storage_task(core, pause));
      if (paused && outcome.error().retryable) {
        const auto delay = std::chrono::seconds(take_retry_delay(core, account));
        auto executor = co_await boost::asio::this_coro::executor;
        Core handle = core.clone();
        boost::asio::co_spawn(executor, jobs::retry_job_later(std::move(handle), job.id, delay),
                              boost::asio::detached);
      }
      co_return std::expected<void, CoreError>{};
    }
    if (!outcome) {
      options.errors[i] = outcome.error().message;
    } else if (*outcome) {
      ++options.duplicates;
    }
    options.completed = i + 1;
    auto encoded = QP_CO_TRY(encode_drive_options(options));
    const model::JobProgress progress = drive_progress(options);
    auto save = [id, &encoded, &progress](const Store& s) {
      return quillpost_store::save_job_progress(s, id, encoded, progress);
    };
    QP_CO_LET(auto state, run_storage_task(core, save));
    if (state != model::JobState::Running) co_return std::expected<void, CoreError>{};
  }
  std::optional<std::string> first_error;
  for (const auto& error : options.errors) {
    if (error) {
      first_error = error;
      break;
    }
  }
  const model::JobProgress progress = drive_progress(options);
  auto finish = [id, &progress, &first_error](const Store& s) {
    return quillpost_store::finish_job(s, id, progress, first_error);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, finish));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> requeue_drive_job(Core core, LocalId job) {
  const std::int64_t id = job.value();
  const quillpost_store::Store* store = &core.store();
  auto requeue = [id, store]() -> std::expected<void, CoreError> {
    const auto stored_to_core = [](const quillpost_store::StoreError& error) {
      return std::unexpected(storage_error_to_core(error));
    };
    auto stored = quillpost_store::transfers::get_job(*store, id);
    if (!stored) return stored_to_core(stored.error());
    if (stored->kind != model::JobKind::SaveDrive ||
        (stored->state != model::JobState::Paused && stored->state != model::JobState::Failed &&
         stored->state != model::JobState::Done))
      return std::unexpected(protocol_error("Drive job cannot be retried"));
    auto options = QP_TRY(decode_drive_options(stored->options));
    options.completed = 0;
    options.duplicates = 0;
    options.errors.assign(options.ids.size(), std::nullopt);
    // Options read back from the stored job only shrink here, so this cannot fail in practice; if it ever
    // does, the stored job itself is what cannot be used again.
    auto reset = encode_drive_options(options);
    if (!reset) return std::unexpected(protocol_error("Invalid Drive job"));
    if (auto written = quillpost_store::set_job_options(*store, id, *reset); !written)
      return stored_to_core(written.error());
    model::JobProgress progress;
    progress.total = stored->progress.total;
    if (auto queued =
            quillpost_store::update_job(*store, id, model::JobState::Queued, progress, std::nullopt);
        !queued)
      return stored_to_core(queued.error());
    return {};
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, requeue));
  jobs::spawn_job(core, job);
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> control_drive_job(Core core, LocalId job,
                                                                         model::JobState requested) {
  if (requested != model::JobState::Queued && requested != model::JobState::Paused &&
      requested != model::JobState::Cancelled)
    co_return std::unexpected(protocol_error("Invalid Drive job action"));
  const std::int64_t id = job.value();
  // Whatever the job's state: a finished save can be resumed (its run finds nothing left and ends it done
  // again) and a cancelled one taken up again.
  auto control = [id, requested](const Store& store) -> std::expected<void, quillpost_store::StoreError> {
    auto stored = QP_TRY(quillpost_store::transfers::get_job(store, id));
    return quillpost_store::update_job(store, id, requested, stored.progress, std::nullopt);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, control));
  if (requested == model::JobState::Queued) jobs::spawn_job(core, job);
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> restart_paused_drive_jobs(Core core, LocalId account) {
  // The newest 500 jobs; only the jobs that paused themselves (waiting for the drive or for this sign-in)
  // go on, one the user paused waits for him.
  auto newest = [](const Store& store) { return quillpost_store::transfers::list_jobs(store, 0, 500); };
  QP_CO_LET(auto page, run_storage_task(core, newest));
  for (const auto& job : page) {
    if (job.kind == model::JobKind::SaveDrive && job.state == model::JobState::Paused &&
        job.source.account_id == account) {
      std::optional<std::string> any_error;
      QP_CO_LET(auto queued, jobs::queue_paused_job(core, job.id, std::move(any_error)));
      if (queued) jobs::spawn_job(core, job.id);
    }
  }
  co_return std::expected<void, CoreError>{};
}

void add_drive_job_kinds(jobs::JobKinds& kinds) {
  jobs::JobKindRuns runs;
  runs.run = save_messages_job;
  runs.failed_items = [](const model::Job& job) -> std::expected<std::vector<model::JobItem>, CoreError> {
    // A save to the drive keeps the error of each message in its options, beside the message's id.
    auto options = QP_TRY(decode_drive_options(job.options));
    std::vector<model::JobItem> items;
    for (std::size_t seq = 0; seq < options.errors.size() && seq < options.ids.size(); ++seq) {
      if (!options.errors[seq]) continue;
      model::JobItem item;
      item.job_id = job.id;
      item.seq = static_cast<std::uint32_t>(seq);
      item.kind = model::ItemKind::Message;
      item.local_id = options.ids[seq];
      item.state = model::JobItemState::failed(*options.errors[seq]);
      item.attempts = 1;
      item.last_error = options.errors[seq];
      items.push_back(std::move(item));
    }
    return items;
  };
  runs.control = control_drive_job;
  runs.retry = requeue_drive_job;
  kinds.add(model::JobKind::SaveDrive, std::move(runs));
}

}  // namespace quillpost_core::drive
