// Offline body downloads: the bodies given up on, the counts of fetched bytes, the parse and commit of
// downloaded messages, and a pass's planning and its three stages (fetch, digest, commit), which run at
// once; the work on one group is in offline_body_groups.cpp.
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_platform/result.hpp"

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "offline_bodies_internal.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

// Bodies given up on in this process: (store, message id) -> account and reason.
struct SkipList {
  std::mutex mutex;
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::string>> entries;
};

std::string store_key(const qs::Store& store) { return store.database_path().string(); }

SkipList& skip_list() {
  static SkipList list;
  return list;
}

bool is_skipped(const std::string& store, std::int64_t message) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  return list.entries.contains({store, message});
}

// The next batch, after `after` when given (the batch before it is still being downloaded, so the store
// lists its messages as uncached); the counts for the progress only with a first batch that lists any
// message (they take a look at every message of the account, which a pass with nothing to download
// does not need). Messages given up on before are left out; the batch still ends at the last row the
// store listed, so that the next one reads past them instead of starting over.
std::expected<OfflineBodyPlan, qs::StoreError> plan_offline_downloads(
    const qs::Store& store, std::int64_t account, std::optional<qs::BodyBatchCursor> after) {
  OfflineBodyPlan plan;
  auto policy = QP_TRY(qs::mail_download::load_download_policy(store, account));
  plan.policy = policy;
  if (plan.policy.download_on_open) return plan;
  auto batch = QP_TRY(qs::next_body_download_batch(store, account, kBodyBatch, after));
  if (!after && !batch.empty()) {
    auto counts = QP_TRY(qs::count_cached_bodies(store, account));
    plan.stats = OfflineBodyStatistics{counts.known, counts.cached};
  }
  plan.more = batch.size() == kBodyBatch;
  if (!batch.empty())
    plan.end = qs::BodyBatchCursor{batch.back().received_at.unix_seconds, batch.back().id.value()};
  const std::string key = store_key(store);
  std::erase_if(batch, [&](const auto& row) { return is_skipped(key, row.id.value()); });
  plan.batch = std::move(batch);
  return plan;
}

bool within_download_window(const qs::mail_download::MailDownloadPolicy& policy,
                            const qs::message_rows::MessageRow& row, std::int64_t now) {
  if (policy.download_on_open || row.body_cached) return false;
  const auto days = policy.window.days();
  if (!days) return true;
  return row.received_at.unix_seconds >= now - static_cast<std::int64_t>(*days) * 86'400;
}

}  // namespace

void remember_skipped_body(const qs::Store& store, std::int64_t account, std::int64_t message,
                           std::string reason) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  list.entries.insert_or_assign({store_key(store), message}, std::make_pair(account, std::move(reason)));
}

bool fails_only_this_message(const ProviderError& error) {
  using qc::provider::ProviderErrorKind;
  return error.is(ProviderErrorKind::NotFound) || error.is(ProviderErrorKind::Protocol) ||
         error.is(ProviderErrorKind::TooLarge);
}

std::vector<SkippedBody> skipped_offline_bodies(const qs::Store& store, std::int64_t account) {
  const std::string key = store_key(store);
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  std::vector<SkippedBody> out;
  for (const auto& [where, entry] : list.entries) {
    if (where.first == key && entry.first == account) out.push_back({where.second, entry.second});
  }
  return out;
}

quillpost_platform::Semaphore& body_fetch_permits() {
  static quillpost_platform::Semaphore permits(2);
  return permits;
}

namespace {

std::atomic<std::uint64_t> g_held_bytes{0};
std::atomic<std::uint64_t> g_held_peak{0};

}  // namespace

HeldFetchedBytes::HeldFetchedBytes(HeldFetchedBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)), download_(std::exchange(other.download_, nullptr)) {}

HeldFetchedBytes& HeldFetchedBytes::operator=(HeldFetchedBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
    download_ = std::exchange(other.download_, nullptr);
  }
  return *this;
}

void HeldFetchedBytes::add(std::uint64_t bytes) {
  bytes_ += bytes;
  if (download_ != nullptr) download_->bytes.fetch_add(bytes);
  const std::uint64_t now = g_held_bytes.fetch_add(bytes) + bytes;
  std::uint64_t peak = g_held_peak.load();
  while (now > peak && !g_held_peak.compare_exchange_weak(peak, now)) {
  }
}

void HeldFetchedBytes::release(std::uint64_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  bytes_ -= bytes;
  g_held_bytes.fetch_sub(bytes);
  if (download_ != nullptr) {
    download_->bytes.fetch_sub(bytes);
    download_->let_go.notify_one();
  }
}

HeldBodyBytes held_body_bytes() { return {g_held_bytes.load(), g_held_peak.load()}; }

void reset_held_body_bytes_peak() { g_held_peak.store(g_held_bytes.load()); }

namespace {

// Batches a pass plans at once and downloads one after the other without a pause between them.
constexpr std::size_t kBatchesPerRound = 10;

// Plans the batch after the last one and queues its rows.
boost::asio::awaitable<BodyResult<void>> plan_next(OfflineBodyPlanner* p) {
  std::optional<qs::BodyBatchCursor> after;
  if (!p->plans.empty()) after = p->plans.back().end;
  QP_CO_LET(auto plan, run_store_op(p->env.blocking,
                                    [&] { return plan_offline_downloads(p->store, p->account, after); }));
  if (p->plans.empty()) {
    p->d->cached = plan.stats.cached;
    p->d->known = plan.stats.known;
  }
  const OfflineBodyPlan& planned = p->plans.emplace_back(std::move(plan));
  const std::size_t first = p->pending.size();
  for (const auto& row : planned.batch) {
    if (within_download_window(planned.policy, row, p->now) && row.size <= kMaxOfflineBodyBytes && row.remote)
      p->pending.push_back(&row);
  }
  for (std::size_t i = first; i < p->pending.size(); ++i) {
    const std::int64_t folder_id = p->pending[i]->folder_id.value();
    if (p->d->folders.contains(folder_id)) continue;
    QP_CO_LET(auto folder,
              run_store_op(p->env.blocking, [&] { return qs::get_folder(p->store, folder_id); }));
    p->d->folders.emplace(folder_id, std::move(folder));
  }
  co_return BodyResult<void>{};
}

// Bodies are strings of up to 100 MiB, made on the io threads and let go on others. glibc gives a block
// above its mmap threshold a mapping of its own, returned when freed, but raises the threshold to the
// size of each such block freed (up to 32 MiB); from then on bodies come from the threads' heaps, which
// keep the room of freed ones, and a first sync's resident memory grows far past what it holds. A fixed
// threshold (which also ends the raising) keeps every body above 1 MiB in a mapping of its own; a lower
// one bounds little more and costs far more time in mapping and faulting in fresh pages.
void keep_large_bodies_in_own_mappings() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

}  // namespace

// The next rows of `pending` from `at` for one group: several bodies up to a byte budget by their recorded
// sizes (a larger message goes alone).
std::vector<const qs::message_rows::MessageRow*> next_body_group(
    const std::vector<const qs::message_rows::MessageRow*>& pending, std::size_t& at) {
  std::vector<const qs::message_rows::MessageRow*> group;
  std::uint64_t group_bytes = 0;
  while (at < pending.size() && group.size() < kBodiesPerGroup &&
         (group.empty() || group_bytes + pending[at]->size <= kBodyGroupBytes)) {
    group_bytes += pending[at]->size;
    group.push_back(pending[at++]);
  }
  return group;
}

// Plans a round of batches, each starting where the one before ended (the store lists the messages of the
// batches before it as uncached still), and puts their rows folder by folder after those of the rounds
// before: the folder of the newest message first, then that of the newest left, newest first within each.
// Planned newest first across the account, a round's rows are spread over its folders; grouped in this
// order, each of a group's requests opens one folder or two rather than most of them.
boost::asio::awaitable<BodyResult<void>> plan_body_round(OfflineBodyPlanner* p) {
  const std::size_t first = p->pending.size();
  const std::size_t planned = p->plans.size();
  do {
    QP_CO_AWAIT_CHECK(plan_next(p));
  } while (p->plans.size() - planned < kBatchesPerRound && p->plans.back().more);
  std::map<std::int64_t, std::size_t> rank;
  const auto round = p->pending.begin() + static_cast<std::ptrdiff_t>(first);
  for (auto it = round; it != p->pending.end(); ++it) rank.try_emplace((*it)->folder_id.value(), rank.size());
  std::stable_sort(round, p->pending.end(), [&](const auto* a, const auto* b) {
    return rank.at(a->folder_id.value()) < rank.at(b->folder_id.value());
  });
  co_return BodyResult<void>{};
}

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_offline_bodies(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, actor::StatusSender* status) {
  keep_large_bodies_in_own_mappings();
  QP_CO_LET(auto policy, run_store_op(env.blocking, [&] {
              return qs::mail_download::load_download_policy(store, account);
            }));
  if (policy.download_on_open) co_return 0u;
  actor::publish_status(*status, actor::kSyncing, "Downloading mail for offline use\u2026");
  OfflineDownloads d{env, store, account, status, {}, 0, 0, 0, {}, false};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
  OfflineBodyPlanner planner{env, store, account, now, &d, {}, {}, 0, env.clock->steady_now()};
  QP_CO_AWAIT_CHECK(plan_body_round(&planner));
  auto rows = next_body_group(planner.pending, planner.at);
  if (rows.empty()) co_return 0u;
  // Three stages at once, each going on to its next group as soon as it has handed one on, so that the
  // slowest of them sets the pace: one group fetched, one parsed with its files written, one committed.
  // Only the fetched and the parsed hold fetched bytes (a parsed group keeps those of contents it found
  // stored already), within the fetch permits and the byte budget. Each queue between two stages holds
  // one group.
  auto [to_digest, fetched] = quillpost_platform::mpsc_channel<BodyGroup>(1);
  auto [to_commit, digested] = quillpost_platform::mpsc_channel<BodyGroup>(1);
  auto [fetch, digest, committed] = co_await quillpost_platform::when_all(
      fetch_body_stage(&d, &planner, provider.get(), std::move(rows), std::move(to_digest)),
      digest_body_stage(&d, std::move(fetched), std::move(to_commit)),
      commit_body_stage(&d, std::move(digested)));
  (void)digest;
  // The earliest groups' outcome comes first: a failed commit, then a full cache, then a failed fetch.
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  if (*committed && !fetch) co_return std::unexpected(std::move(fetch.error()));
  co_return d.attached;
}

}  // namespace quillpost_sync::mail
