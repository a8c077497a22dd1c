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

namespace {

// A fetched message parsed into what its body commit needs; `raw` must outlive it.
struct ParsedBody {
  qs::SearchDocument terms;
  std::optional<std::vector<qc::model::AttachmentMeta>> attachments;
  std::optional<std::string> snippet;
};

Result<ParsedBody> parse_body(const qc::model::Folder& folder, const qs::message_rows::MessageRow& row,
                              const std::string& raw) {
  qc::support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  auto parsed = quillpost_mime::parse_message(raw, folder.remote, meta);
  if (!parsed) return std::unexpected(SyncError::provider(parsed.error()));
  qc::model::Message message;
  message.from = parsed->message.from;
  message.to = parsed->message.to;
  message.subject = parsed->message.subject;
  message.attachments = parsed->message.attachments;
  return ParsedBody{qs::build_search_document(message, parsed->text), parsed->message.attachments,
                    parsed->message.snippet};
}

std::span<const std::uint8_t> bytes_of(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

}  // namespace

std::expected<bool, SyncError> store_downloaded_message(const qs::Store& store,
                                                        const qs::message_rows::MessageRow& row,
                                                        const std::string& raw) {
  if (!row.remote) return std::unexpected(SyncError::store(qs::StoreError::not_found()));
  auto folder = qs::get_folder(store, row.folder_id.value());
  if (!folder) return std::unexpected(SyncError::store(folder.error()));
  auto body = QP_TRY(parse_body(*folder, row, raw));
  auto committed =
      qs::content_cache::commit_downloaded_body(store, row.id.value(), *row.remote, bytes_of(raw), body.terms,
                                                body.attachments, std::nullopt, body.snippet);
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
  std::map<std::int64_t, qc::model::Folder> folders;
  const auto folder_of = [&](std::int64_t folder_id) -> boost::asio::awaitable<Result<qc::model::Folder>> {
    if (auto known_folder = folders.find(folder_id); known_folder != folders.end())
      co_return known_folder->second;
    QP_CO_LET(auto folder, run_store_op(*env.blocking, [&] { return qs::get_folder(store, folder_id); }));
    folders.emplace(folder_id, folder);
    co_return folder;
  };
  const auto folder_path = [&](std::int64_t folder_id) -> boost::asio::awaitable<Result<std::string>> {
    QP_CO_LET(auto folder, folder_of(folder_id));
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
    // The group's bodies are parsed first, then committed together in one store call.
    std::vector<const qs::message_rows::MessageRow*> kept;
    std::vector<std::uint64_t> kept_sizes;
    std::vector<qs::content_cache::DownloadedBody> bodies;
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
      QP_CO_LET(auto folder, folder_of(row.folder_id.value()));
      auto parsed = parse_body(folder, row, *raw);
      if (!parsed) {
        if (const auto* provider_error = parsed.error().provider_error();
            provider_error != nullptr && only_this_message(*provider_error)) {
          remember_skip(store, account, row.id.value(), provider_error->display_text());
          continue;
        }
        co_return std::unexpected(parsed.error());
      }
      kept.push_back(&row);
      kept_sizes.push_back(raw->size());
      bodies.push_back({row.id.value(), *row.remote, bytes_of(*raw), std::move(parsed->terms),
                        std::move(parsed->attachments), std::move(parsed->snippet)});
    }
    QP_CO_LET(auto outcomes, run_store_op(*env.blocking, [&] {
                return qs::content_cache::commit_downloaded_bodies(store, bodies, std::nullopt);
              }));
    bodies.clear();
    fetched->clear();
    std::optional<SyncError> failure;
    bool out_of_room = false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const auto& row = *kept[k];
      const auto& outcome = outcomes[k];
      if (!outcome) {
        if (outcome.error().kind() == qs::StoreErrorKind::CacheLimit) {
          // The body does not fit: remembered, so that later passes leave it out while the budget is short.
          const std::int64_t message_id = row.id.value();
          const std::uint64_t needed = kept_sizes[k];
          QP_CO_AWAIT_CHECK(run_store_op(*env.blocking, [&] {
            return qs::mail_download::defer_body_download(store, message_id, needed);
          }));
          out_of_room = true;
        } else if (!failure) {
          failure = SyncError::store(outcome.error());
        }
        continue;
      }
      ++attached;
      if (*outcome) ++cached;
      QP_CO_LET(auto path, folder_path(row.folder_id.value()));
      publish_download_progress(status, path, cached, known);
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    if (out_of_room) co_return attached;
    permit->release();
  }
  co_return attached;
}

}  // namespace quillpost_sync::mail
