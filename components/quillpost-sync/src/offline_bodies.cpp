// Offline body downloads: one batch of the account's next messages per pass, each message checked,
// fetched and committed before the next one is asked for.
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_platform/result.hpp"

#include <malloc.h>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "offline_bodies_internal.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

quillpost_platform::Semaphore& body_fetch_permits() {
  static quillpost_platform::Semaphore permits(2);
  return permits;
}

namespace {

struct OfflineBatch {
  std::uint64_t known = 0;
  std::uint64_t cached = 0;
  std::vector<qs::message_rows::MessageRow> messages;
};

// The account's counts, then the next batch under the policy as it is now (none while bodies are
// downloaded on open).
std::expected<OfflineBatch, qs::StoreError> next_offline_batch(const qs::Store& store, std::int64_t account) {
  auto statistics = QP_TRY(qs::account_statistics(store, qc::identity::LocalId::from_row(account)));
  auto policy = QP_TRY(qs::mail_download::load_download_policy(store, account));
  OfflineBatch batch{statistics.messages, statistics.cached_messages, {}};
  if (!policy.download_on_open)
    batch.messages = QP_TRY(qs::next_body_download_batch(store, account, kBodyBatch));
  return batch;
}

bool within_download_window(const qs::mail_download::MailDownloadPolicy& policy,
                            const qs::message_rows::MessageRow& row, std::int64_t now) {
  if (policy.download_on_open || row.body_cached) return false;
  const auto days = policy.window.days();
  if (!days) return true;
  return row.received_at.unix_seconds >= now - static_cast<std::int64_t>(*days) * 86'400;
}

// Whether the policy as it is now still wants the message's body; the window's cut-off is taken from the
// clock now, when the message's turn has come.
std::expected<bool, qs::StoreError> still_wanted(const qs::Store& store, std::int64_t account,
                                                 std::int64_t message, quillpost_platform::Clock* clock) {
  auto policy = QP_TRY(qs::mail_download::load_download_policy(store, account));
  auto row = QP_TRY(qs::get_message(store, message));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  return within_download_window(policy, row, now);
}

// Bodies are strings of up to 100 MiB, made on the io threads and let go on others. glibc gives a block
// above its mmap threshold a mapping of its own, returned when freed, but raises the threshold to the
// size of each such block freed (up to 32 MiB); from then on bodies come from the threads' heaps, which
// keep the room of freed ones, and a first sync's resident memory grows far past what it holds. A fixed
// threshold (which also ends the raising) keeps every body above 1 MiB in a mapping of its own.
void keep_large_bodies_in_own_mappings() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

enum class BodyStep : std::uint8_t { Next, EndBatch };

// What the messages of one batch share.
struct OfflineBatchRun {
  SyncEnvironment env;
  qs::Store store;
  std::int64_t account = 0;
  qc::provider::AccountProvider* provider = nullptr;
  actor::StatusSender* status = nullptr;
  std::uint64_t cached = 0;
  std::uint64_t known = 0;
};

// One message of the batch: its folder, a download permit, the check that it is still wanted, its fetch
// and its commit. EndBatch when it is no longer wanted or does not fit in the device cache (then deferred).
boost::asio::awaitable<BodyResult<BodyStep>> download_one_body(OfflineBatchRun* run,
                                                               const qs::message_rows::MessageRow* row) {
  const qs::Store& store = run->store;
  const std::int64_t folder_id = row->folder_id.value();
  QP_CO_LET(auto folder, run_store_op(run->env.blocking, [&] { return qs::get_folder(store, folder_id); }));
  publish_download_progress(*run->status, folder.name, run->cached, run->known);
  auto permit = co_await body_fetch_permits().acquire();
  if (!permit) co_return std::unexpected(SyncError::worker_stopped());
  const std::int64_t message = row->id.value();
  QP_CO_LET(auto wanted, run_store_op(run->env.blocking, [&] {
              return still_wanted(store, run->account, message, run->env.clock);
            }));
  if (!wanted) co_return BodyStep::EndBatch;
  auto* mail = run->provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  auto raw = co_await mail->fetch_raw_message(row->remote);
  if (!raw) co_return std::unexpected(SyncError::provider(std::move(raw.error())));
  if ((*raw)->size() > kMaxOfflineBodyBytes) {
    raw->reset();
    co_return std::unexpected(SyncError::provider(ProviderError::too_large(kMaxOfflineBodyBytes)));
  }
  // The commit task holds the download permit and gives it back when it ends. A body that arrived whole is
  // committed also when the task is stopped meanwhile (the actor's handle dropped, the program closing):
  // the stop waits for the commit and takes effect at the task's next wait, before anything more is asked
  // of the server.
  auto commit = [&, held = std::move(*permit)]() mutable {
    auto stored = store_downloaded_body(store, *row, **raw);
    held.release();
    return stored;
  };
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto committed = co_await run_store_op(run->env.blocking, commit);
  co_await boost::asio::this_coro::throw_if_cancelled(true);
  if (committed) {
    if (*committed) ++run->cached;
    publish_download_progress(*run->status, folder.name, run->cached, run->known);
    run->env.passed_step("offline bodies stored");
    co_return BodyStep::Next;
  }
  if (!committed.error().is_store(qs::StoreErrorKind::CacheLimit))
    co_return std::unexpected(committed.error());
  const std::uint64_t needed = (*raw)->size();
  QP_CO_AWAIT_CHECK(run_store_op(
      run->env.blocking, [&] { return qs::mail_download::defer_body_download(store, message, needed); }));
  co_return BodyStep::EndBatch;
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_offline_bodies(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, actor::StatusSender* status) {
  keep_large_bodies_in_own_mappings();
  QP_CO_LET(auto policy, run_store_op(env.blocking, [&] {
              return qs::mail_download::load_download_policy(store, account);
            }));
  if (policy.download_on_open) co_return 0u;
  actor::publish_status(*status, actor::kSyncing, "Downloading mail for offline use\u2026");
  QP_CO_LET(auto batch, run_store_op(env.blocking, [&] { return next_offline_batch(store, account); }));
  OfflineBatchRun run{env, store, account, provider.get(), status, batch.cached, batch.known};
  for (const auto& row : batch.messages) {
    QP_CO_LET(auto step, download_one_body(&run, &row));
    if (step == BodyStep::EndBatch) co_return 0u;
  }
  co_return batch.messages.size();
}

}  // namespace quillpost_sync::mail
