// Content budget, download policy, unified count and job listing commands: reads of the store, and the
// changes of the budget and of a policy, each followed by a sync request.

#include <cstdint>
#include <utility>

#include "bodies.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/store_access.hpp"

namespace quillpost_ipc::commands {

namespace {

boost::asio::awaitable<std::expected<quillpost_core::ContentCacheStatus, quillpost_core::CoreError>>
read_cache_status(Core core) {
  auto status = co_await quillpost_core::content_cache_status(core);
  co_return status;
}

boost::asio::awaitable<std::expected<quillpost_core::UnifiedFolderCounts, quillpost_core::CoreError>>
read_counts(Core core, std::optional<LocalId> profile_id) {
  auto counts = co_await quillpost_core::unified_folder_counts(core, profile_id);
  co_return counts;
}

}  // namespace

boost::asio::awaitable<void> storage_status(Call call, Core core) {
  auto status = co_await read_cache_status(core);
  call.answer(status);
}

boost::asio::awaitable<void> storage_set_cache_limit(Call call, Core core, std::uint64_t bytes) {
  auto set = co_await quillpost_core::set_content_cache_limit(core, bytes);
  call.answer(set);
}

boost::asio::awaitable<void> mail_download_policy(Call call, Core core, LocalId account) {
  auto policy = co_await quillpost_core::mail_download_policy(core, account);
  call.answer(policy);
}

boost::asio::awaitable<void> mail_set_download_policy(Call call, Core core, LocalId account,
                                                      quillpost_core::MailDownloadPolicy policy) {
  auto set = co_await quillpost_core::set_mail_download_policy(core, account, std::move(policy));
  call.answer(set);
}

boost::asio::awaitable<void> messages_unread_count(Call call, Core core, std::optional<LocalId> profile_id) {
  auto count = co_await quillpost_core::unread_inbox_count(core, profile_id);
  if (!count) {
    call.reject(count.error());
    co_return;
  }
  call.resolve_json(std::to_string(*count));
}

boost::asio::awaitable<void> messages_folder_counts(Call call, Core core, std::optional<LocalId> profile_id) {
  auto counts = co_await read_counts(core, profile_id);
  call.answer(counts);
}

boost::asio::awaitable<void> jobs_list(Call call, Core core) {
  auto jobs = co_await quillpost_core::list_jobs(core);
  call.answer(jobs);
}

}  // namespace quillpost_ipc::commands
