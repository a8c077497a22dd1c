#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/body_commit.hpp"
#include "quillpost_store/draft_records.hpp"
#include "quillpost_store/folder_rows.hpp"
#include "quillpost_store/mail_download.hpp"
#include "quillpost_store/mail_sync_reads.hpp"
#include "quillpost_store/message_queries.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

template <class T>
using Result = std::expected<T, SyncError>;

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

void remember_skip(const qs::Store& store, std::int64_t account, std::int64_t message, std::string reason) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  list.entries.insert_or_assign({store_key(store), message}, std::make_pair(account, std::move(reason)));
}

bool is_skipped(const std::string& store, std::int64_t message) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  return list.entries.contains({store, message});
}

std::size_t skipped_count(const std::string& store, std::int64_t account) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  return static_cast<std::size_t>(std::count_if(list.entries.begin(), list.entries.end(), [&](const auto& e) {
    return e.first.first == store && e.second.first == account;
  }));
}

// What one message's failure says about the others: a message that is gone, refused, too large or
// unreadable is that message's own trouble; anything else (the connection, the sign-in, the
// server's limits) would fail the next message the same way.
bool only_this_message(const ProviderError& error) {
  using qc::provider::ProviderErrorKind;
  return error.is(ProviderErrorKind::NotFound) || error.is(ProviderErrorKind::Protocol) ||
         error.is(ProviderErrorKind::TooLarge);
}

struct Statistics {
  std::uint64_t known = 0;
  std::uint64_t cached = 0;
};

struct Plan {
  qs::mail_download::MailDownloadPolicy policy;
  Statistics stats;
  std::vector<qs::message_rows::MessageRow> batch;
};

std::expected<Plan, qs::StoreError> plan_offline_downloads(const qs::Store& store, std::int64_t account,
                                                           std::uint32_t size) {
  Plan plan;
  auto policy = QP_TRY(qs::mail_download::load_download_policy(store, account));
  plan.policy = policy;
  if (plan.policy.download_on_open) return plan;
  auto counts = QP_TRY(qs::count_cached_bodies(store, account));
  plan.stats = Statistics{counts.known, counts.cached};
  // Room for the messages given up on before, which are read past.
  const std::string key = store_key(store);
  const auto skipped = std::min<std::size_t>(skipped_count(key, account), 200 - size);
  auto batch =
      QP_TRY(qs::next_body_download_batch(store, account, size + static_cast<std::uint32_t>(skipped)));
  std::erase_if(batch, [&](const auto& row) { return is_skipped(key, row.id.value()); });
  if (batch.size() > size) batch.resize(size);
  plan.batch = std::move(batch);
  return plan;
}

bool within_window(const qs::mail_download::MailDownloadPolicy& policy,
                   const qs::message_rows::MessageRow& row, std::int64_t now) {
  if (policy.download_on_open || row.body_cached) return false;
  const auto days = policy.window.days();
  if (!days) return true;
  return row.received_at.unix_seconds >= now - static_cast<std::int64_t>(*days) * 86'400;
}

}  // namespace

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

std::expected<bool, SyncError> store_downloaded_message(const qs::Store& store,
                                                        const qs::message_rows::MessageRow& row,
                                                        const std::string& raw) {
  if (!row.remote) return std::unexpected(SyncError::store(qs::StoreError::not_found()));
  auto folder = qs::get_folder(store, row.folder_id.value());
  if (!folder) return std::unexpected(SyncError::store(folder.error()));
  qc::support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  auto parsed = quillpost_mime::parse_message(raw, folder->remote, meta);
  if (!parsed) return std::unexpected(SyncError::provider(parsed.error()));
  qc::model::Message message;
  message.from = parsed->message.from;
  message.to = parsed->message.to;
  message.subject = parsed->message.subject;
  message.attachments = parsed->message.attachments;
  const auto terms = qs::build_search_document(message, parsed->text);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  std::optional<std::vector<qc::model::AttachmentMeta>> attachments = parsed->message.attachments;
  auto committed = qs::content_cache::commit_downloaded_body(
      store, row.id.value(), *row.remote, bytes, terms, attachments, std::nullopt, parsed->message.snippet);
  if (!committed) return std::unexpected(SyncError::store(committed.error()));
  return *committed;
}

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_offline_bodies(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, actor::StatusSender& status) {
  QP_CO_LET(auto policy, run_store_op(*env.blocking, [&] {
              return qs::mail_download::load_download_policy(store, account);
            }));
  if (policy.download_on_open) co_return 0u;
  actor::publish_status(status, actor::kSyncing, "Downloading mail for offline use\u2026");
  QP_CO_LET(auto plan,
            run_store_op(*env.blocking, [&] { return plan_offline_downloads(store, account, kBodyBatch); }));
  std::uint64_t cached = plan.stats.cached;
  const std::uint64_t known = plan.stats.known;
  std::uint64_t attached = 0;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
  std::vector<const qs::message_rows::MessageRow*> wanted;
  for (const auto& row : plan.batch) {
    if (within_window(plan.policy, row, now) && row.size <= kMaxOfflineBodyBytes && row.remote)
      wanted.push_back(&row);
  }
  std::map<std::int64_t, std::string> folder_paths;
  const auto folder_path = [&](std::int64_t folder_id) -> boost::asio::awaitable<Result<std::string>> {
    if (auto known_path = folder_paths.find(folder_id); known_path != folder_paths.end())
      co_return known_path->second;
    QP_CO_LET(auto folder, run_store_op(*env.blocking, [&] { return qs::get_folder(store, folder_id); }));
    folder_paths.emplace(folder_id, folder.full_path);
    co_return folder.full_path;
  };
  for (std::size_t at = 0; at < wanted.size();) {
    // One request carries several bodies, up to a byte budget (a larger message goes alone).
    std::vector<const qs::message_rows::MessageRow*> group;
    std::uint64_t group_bytes = 0;
    while (at < wanted.size() && group.size() < kBodiesPerFetch &&
           (group.empty() || group_bytes + wanted[at]->size <= kBodyFetchBytes)) {
      group_bytes += wanted[at]->size;
      group.push_back(wanted[at++]);
    }
    QP_CO_LET(auto first_path, folder_path(group.front()->folder_id.value()));
    publish_download_progress(status, first_path, cached, known);
    auto permit = co_await body_fetch_permits().acquire();
    if (!permit) co_return std::unexpected(SyncError::worker_stopped());
    auto* mail = provider->mail();
    if (!mail)
      co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
    std::vector<qc::identity::RemoteRef> refs;
    for (const auto* row : group) refs.push_back(*row->remote);
    auto fetched = co_await mail->fetch_raw_messages(std::move(refs));
    if (!fetched) co_return std::unexpected(SyncError::provider(fetched.error()));
    for (std::size_t i = 0; i < group.size(); ++i) {
      const auto& row = *group[i];
      auto& raw = (*fetched)[i];
      if (!raw) {
        if (!only_this_message(raw.error())) co_return std::unexpected(SyncError::provider(raw.error()));
        remember_skip(store, account, row.id.value(), raw.error().display_text());
        continue;
      }
      if (raw->size() > kMaxOfflineBodyBytes) {
        // The server's recorded size understated the message.
        remember_skip(store, account, row.id.value(),
                      ProviderError::too_large(kMaxOfflineBodyBytes).display_text());
        continue;
      }
      const std::string& bytes = *raw;
      auto stored =
          co_await run_store_op(*env.blocking, [&] { return store_downloaded_message(store, row, bytes); });
      const std::uint64_t needed = bytes.size();
      raw->clear();
      raw->shrink_to_fit();
      if (!stored) {
        if (stored.error().is_store(qs::StoreErrorKind::CacheLimit)) {
          // The body does not fit: remembered, so that later passes leave it out while the budget is short.
          const std::int64_t message_id = row.id.value();
          QP_CO_AWAIT_CHECK(run_store_op(*env.blocking, [&] {
            return qs::mail_download::defer_body_download(store, message_id, needed);
          }));
          co_return attached;
        }
        if (const auto* provider_error = stored.error().provider_error();
            provider_error != nullptr && only_this_message(*provider_error)) {
          remember_skip(store, account, row.id.value(), provider_error->display_text());
          continue;
        }
        co_return std::unexpected(stored.error());
      }
      ++attached;
      if (*stored) ++cached;
      QP_CO_LET(auto path, folder_path(row.folder_id.value()));
      publish_download_progress(status, path, cached, known);
    }
    permit->release();
  }
  co_return attached;
}

}  // namespace quillpost_sync::mail
