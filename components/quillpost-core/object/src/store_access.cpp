/*
 * Gives callers asynchronous access to settings, counts, send outcomes and jobs in the local
 * store. Each function wraps a store call in a small closure, hands it to run_storage_task and
 * awaits the result. The cache limit and download policy setters go further: they write, request a
 * sync so that the change takes effect, and read the value back. Failures come back as CoreError,
 * and in the setters the first one ends the sequence.
 */
#include "quillpost_core/object/store_access.hpp"

#include <utility>

#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core {

namespace qs = quillpost_store;
using quillpost_contracts::identity::LocalId;

boost::asio::awaitable<std::expected<ContentCacheStatus, CoreError>> content_cache_status(Core core) {
  auto work = [](const qs::Store& store) -> std::expected<ContentCacheStatus, qs::StoreError> {
    auto status = QP_TRY(qs::content_cache::cache_status(store));
    // The store may succeed and still have no status to give. That becomes an error here, so a
    // caller that gets a value can use it directly.
    if (!status) return std::unexpected(qs::StoreError::unsupported("Device content budget"));
    return *status;
  };
  auto status = co_await run_storage_task(core, work);
  co_return status;
}

boost::asio::awaitable<std::expected<ContentCacheStatus, CoreError>> set_content_cache_limit(
    Core core, std::uint64_t bytes) {
  auto work = [bytes](const qs::Store& store) { return qs::content_cache::set_cache_limit(store, bytes); };
  // The write has to finish before the sync is requested, or the sync could run with the old
  // limit. If the request then fails, its error is returned although the new limit is already
  // stored.
  QP_CO_AWAIT_CHECK(run_storage_task(core, work));
  // No account is named, because the limit is not tied to one account.
  QP_CO_AWAIT_CHECK(request_sync(core, std::nullopt));
  // The answer is read from the store rather than built from the argument, so it shows what was
  // really kept.
  auto status = co_await content_cache_status(core);
  co_return status;
}

boost::asio::awaitable<std::expected<MailDownloadPolicy, CoreError>> mail_download_policy(Core core,
                                                                                          LocalId account) {
  auto work = [account](const qs::Store& store) {
    return qs::mail_download::load_download_policy(store, account.value());
  };
  auto policy = co_await run_storage_task(core, work);
  co_return policy;
}

boost::asio::awaitable<std::expected<MailDownloadPolicy, CoreError>> set_mail_download_policy(
    Core core, LocalId account, MailDownloadPolicy policy) {
  // Capturing the policy by reference works because the parameter lives in this coroutine's frame,
  // which stays suspended until the task is done. Starting the task without awaiting it would
  // leave the reference dangling.
  auto work = [account, &policy](const qs::Store& store) {
    return qs::mail_download::set_download_policy(store, account.value(), policy);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, work));
  // Syncs this account alone. request_sync also refuses an account that is unknown or removed by
  // configuration, and that refusal comes after the policy was written.
  QP_CO_AWAIT_CHECK(request_sync(core, account));
  auto stored = co_await mail_download_policy(core, account);
  co_return stored;
}

boost::asio::awaitable<std::expected<std::int64_t, CoreError>> unread_inbox_count(
    Core core, std::optional<LocalId> profile_id) {
  // An empty profile id goes to the store as it is; no default profile is filled in here.
  auto work = [profile_id](const qs::Store& store) {
    return qs::mail_notifications::count_unread(store, profile_id);
  };
  auto count = co_await run_storage_task(core, work);
  co_return count;
}

boost::asio::awaitable<std::expected<UnifiedFolderCounts, CoreError>> unified_folder_counts(
    Core core, std::optional<LocalId> profile_id) {
  auto work = [profile_id](const qs::Store& store) {
    return qs::mail_notifications::unified_folder_counts(store, profile_id);
  };
  auto counts = co_await run_storage_task(core, work);
  co_return counts;
}

boost::asio::awaitable<std::expected<quillpost_contracts::model::JsonValue, CoreError>> ui_preferences(
    Core core) {
  auto work = [](const qs::Store& store) { return qs::load_ui_preferences(store); };
  auto preferences = co_await run_storage_task(core, work);
  co_return preferences;
}

boost::asio::awaitable<std::expected<void, CoreError>> save_ui_preferences(
    Core core, quillpost_contracts::model::JsonValue changes) {
  // As with the download policy, the reference stays valid only because the task is awaited below.
  auto work = [&changes](const qs::Store& store) {
    return qs::preferences::save_preferences(store, changes);
  };
  auto saved = co_await run_storage_task(core, work);
  co_return saved;
}

boost::asio::awaitable<std::expected<std::optional<SendOutcome>, CoreError>> send_outcome(
    Core core, std::int64_t operation) {
  // Success with an empty optional means that the store has no result for this operation, which
  // callers must tell apart from an error.
  auto work = [operation](const qs::Store& store) {
    return qs::send_replay::load_send_result(store, operation);
  };
  auto outcome = co_await run_storage_task(core, work);
  co_return outcome;
}

boost::asio::awaitable<std::expected<std::vector<SendOutcome>, CoreError>> send_outcomes_page(
    Core core, std::int64_t cursor, std::uint32_t page_size) {
  // Cursor and page size are passed on unchanged, with no clamping here.
  auto work = [cursor, page_size](const qs::Store& store) {
    return qs::send_replay::page_send_results(store, cursor, page_size);
  };
  auto page = co_await run_storage_task(core, work);
  co_return page;
}

boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> get_job(Core core,
                                                                                          LocalId job) {
  auto work = [job](const qs::Store& store) { return qs::transfers::get_job(store, job.value()); };
  auto found = co_await run_storage_task(core, work);
  co_return found;
}

}  // namespace quillpost_core
