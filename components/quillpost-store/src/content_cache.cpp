#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "blobs_internal.hpp"
#include "mail_rows_internal.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/stored_values.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::content_cache {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

std::expected<LockFile, StoreError> open_staging_lock(const std::filesystem::path& data_dir) {
  return LockFile::open(data_dir / "content-staging.lock", 0600);
}

std::expected<std::int64_t, StoreError> release_staging(Database& db, const std::filesystem::path& data_dir) {
  auto lock = QP_TRY(open_staging_lock(data_dir));
  auto locked = QP_TRY(lock.try_lock_exclusive());
  if (!locked) return 0;  // another process is staging downloads right now

  auto run = [&]() -> std::expected<std::int64_t, StoreError> {
    QP_CHECK(begin_immediate(db));
    auto count = QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT count(*) FROM cache_staging"));
    if (count >= 1) {
      QP_CHECK(raw_sql(db).execute(
          "UPDATE blobs SET refcount=refcount-(SELECT count(*) FROM cache_staging s WHERE "
          "s.hash=blobs.hash) WHERE hash IN(SELECT hash FROM cache_staging)"));
      QP_CHECK(raw_sql(db).execute("DELETE FROM cache_staging"));
    }
    QP_CHECK(commit_transaction(db));
    return count;
  };
  auto result = run();
  if (!result) rollback_if_in_transaction(db);
  return result;
}

std::expected<std::optional<std::uint64_t>, StoreError> load_budget(Database& db) {
  auto budget = QP_TRY(raw_sql(db).query_value<std::optional<std::int64_t>>(
      "SELECT coalesce((SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1),"
      "(SELECT mail_cache_bytes FROM desktop_content_policy WHERE id=1))"));
  if (!budget || *budget < 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*budget)};
}

std::expected<std::optional<std::int64_t>, StoreError> mail_cache_budget(Database& db) {
  return raw_sql(db).query_optional<std::int64_t>(
      "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1");
}

std::expected<std::int64_t, StoreError> content_usage_bytes(Database& db) {
  return raw_sql(db).query_value<std::int64_t>("SELECT bytes FROM content_usage WHERE id=1");
}

namespace {

std::expected<std::optional<ContentCacheStatus>, StoreError> status_on(Database& db) {
  auto budget = QP_TRY(load_budget(db));
  if (!budget) return std::optional<ContentCacheStatus>{};
  auto usage = QP_TRY(content_usage_bytes(db));
  auto mobile =
      QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM mobile_device_policy)"));
  ContentCacheStatus status;
  status.cache_limit = *budget;
  status.cached_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(usage, 0));
  status.max_limit = mobile ? kMobileMaxLimit : kDesktopMaxLimit;
  status.over_limit = status.cached_bytes > status.cache_limit;
  return std::optional<ContentCacheStatus>{status};
}

Fingerprint address_of(std::span<const std::uint8_t> bytes) {
  return quillpost_contracts::identity::fingerprint_of(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

}  // namespace

std::expected<bool, StoreError> is_pinned_message(Database& db, std::int64_t message_id) {
  // One test for eviction and for pruning alike. An operation that failed keeps the account's messages as
  // well: it waits for the user, who may still need what it names.
  static constexpr std::string_view sql =
      "SELECT (a.kind IN (SELECT value FROM json_each(?2)) OR m.remote_id IS NULL OR m.draft<>0 OR "
      "m.flagged<>0 OR m.pending_purge IS NOT NULL "
      "OR json_extract(m.sidecar_json,'$.submission') IS NOT NULL "
      "OR EXISTS(SELECT 1 FROM message_categories WHERE message_id=m.id) "
      "OR EXISTS(SELECT 1 FROM folders f WHERE f.id=m.folder_id AND f.role='outbox') "
      "OR EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
      "mf.message_id=m.id AND f.role='outbox') "
      "OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=m.account_id AND state IN "
      "('pending','inflight','failed'))) FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1";
  auto pinned = QP_TRY(raw_sql(db).query_value<std::int64_t>(
      sql, message_id,
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::mail_kept_locally)));
  return pinned != 0;
}

std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, StoreError> load_cache_usage(
    const Store& store) {
  using Usage = std::optional<std::pair<std::int64_t, std::int64_t>>;
  return run_read_transaction(store, [](Database& db) -> std::expected<Usage, StoreError> {
    auto budget = QP_TRY(mail_cache_budget(db));
    if (!budget) return Usage{};
    auto bytes = QP_TRY(content_usage_bytes(db));
    return Usage{std::pair{*budget, bytes}};
  });
}

std::expected<void, StoreError> touch_content(const Store& store, std::int64_t message_id) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db())
               .execute("INSERT INTO content_access(message_id,used_at) SELECT id,unixepoch() FROM messages "
                        "WHERE id=?1 AND "
                        "body_cached=1 "
                        "ON CONFLICT(message_id) DO UPDATE SET used_at=excluded.used_at",
                        message_id));
  return {};
}

std::expected<std::optional<ContentCacheStatus>, StoreError> cache_status(const Store& store) {
  return run_read_transaction(store, [](Database& db) { return status_on(db); });
}

std::expected<void, StoreError> set_cache_limit(const Store& store, std::uint64_t new_budget) {
  auto status = QP_TRY(cache_status(store));
  if (!status) return std::unexpected(StoreError::unsupported("Device content budget"));
  if (new_budget == 0 || new_budget > (status)->max_limit) {
    return std::unexpected(StoreError::invalid("Invalid content budget"));
  }
  auto set =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto budget = static_cast<std::int64_t>(new_budget);
        QP_CHECK(
            raw_sql(db).execute("UPDATE desktop_content_policy SET mail_cache_bytes=?1 WHERE id=1", budget));
        QP_CHECK(
            raw_sql(db).execute("UPDATE mobile_device_policy SET mail_cache_bytes=?1 WHERE id=1", budget));
        return {};
      });
  if (!set) return set;
  return evict_to_budget(store, 0, std::nullopt);
}

std::expected<void, StoreError> make_room_for(const Store& store, std::span<const std::uint8_t> bytes,
                                              std::optional<std::int64_t> spare_message) {
  const CachedContent content{address_of(bytes), bytes.size()};
  return make_room_for_contents(store, std::span(&content, 1), spare_message);
}

std::expected<void, StoreError> make_room_for_contents(const Store& store,
                                                       std::span<const CachedContent> contents,
                                                       std::optional<std::int64_t> spare_message) {
  std::uint64_t needed = 0;
  bool uncounted = false;
  {
    auto reader = QP_TRY(reader_connection(store));
    std::set<Fingerprint> seen;
    for (const auto& content : contents) {
      // A content counted already (or twice in the list) takes no more room.
      if (!seen.insert(content.address).second) continue;
      auto counted =
          QP_TRY(raw_sql(reader.db())
                     .query_optional<std::int64_t>("SELECT 1 FROM mobile_cache_blobs WHERE hash=?1",
                                                   BlobParam{content.address.bytes}));
      if (counted) continue;
      uncounted = true;
      needed += content.length;
    }
  }
  if (!uncounted) return {};
  return evict_to_budget(store, needed, spare_message);
}

std::expected<void, StoreError> evict_to_budget(const Store& store, std::uint64_t needed,
                                                std::optional<std::int64_t> spare_message) {
  QP_CHECK(blobs::collect_garbage(store));
  auto status = QP_TRY(cache_status(store));
  std::int64_t cursor_used = -1;
  std::int64_t cursor_id = 0;
  const std::int64_t spared = spare_message.value_or(0);
  for (;;) {
    if (!status) return {};
    const std::uint64_t budget = status->cache_limit;
    const std::uint64_t usage = status->cached_bytes;
    if (budget >= needed && usage <= budget - needed) return {};
    if (budget < needed) return std::unexpected(StoreError::cache_limit(budget));
    const std::uint64_t target = budget - needed;
    bool another_pass = false;
    auto pass = run_write_transaction(
        store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
          std::vector<std::pair<std::int64_t, std::int64_t>> page;
          {
            auto stmt = QP_TRY(raw_sql(db).prepare(
                "SELECT c.message_id,c.used_at FROM content_access c JOIN messages m ON m.id=c.message_id "
                "WHERE m.body_cached=1 AND (c.used_at,c.message_id)>(?1,?2) AND c.message_id<>?3 "
                "ORDER BY c.used_at,c.message_id LIMIT 100"));
            QP_CHECK(stmt.bind_all(cursor_used, cursor_id, spared));
            for (;;) {
              auto row = QP_TRY(stmt.step());
              if (!row) break;
              auto id = stmt.get<std::int64_t>(0);
              auto used = stmt.get<std::int64_t>(1);
              if (!id || !used) return std::unexpected(!id ? id.error() : used.error());
              page.emplace_back(*id, *used);
            }
          }
          if (page.size() == 100) {
            cursor_id = page.back().first;
            cursor_used = page.back().second;
            another_pass = true;
          }
          auto usage_now = QP_TRY(content_usage_bytes(db));
          std::uint64_t projected = static_cast<std::uint64_t>(std::max<std::int64_t>(usage_now, 0));
          std::map<std::int64_t, std::vector<LocalId>> evicted;
          for (const auto& [message_id, used_at] : page) {
            auto pinned = QP_TRY(is_pinned_message(db, message_id));
            if (pinned) continue;
            auto sidecar = QP_TRY(load_message_sidecar(db, message_id));
            if (!sidecar.index) continue;
            SearchDocument terms = *sidecar.index;
            terms.body.clear();
            if (auto removed = remove_from_search_index(db, message_id, *sidecar.index); !removed)
              return removed;
            if (auto indexed = index_message_text(db, message_id, terms); !indexed) return indexed;
            std::int64_t account = 0;
            std::set<std::vector<std::uint8_t>> watched;
            {
              auto stmt = QP_TRY(
                  raw_sql(db).prepare("SELECT account_id,blob_hash FROM messages WHERE id=?1 UNION ALL "
                                      "SELECT NULL,image_blob_hash FROM message_images WHERE message_id=?1"));
              QP_CHECK(stmt.bind_all(message_id));
              bool first = true;
              for (;;) {
                auto row = QP_TRY(stmt.step());
                if (!row) break;
                if (first) {
                  auto a = QP_TRY(stmt.get<std::int64_t>(0));
                  account = a;
                  first = false;
                }
                auto hash = QP_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(1));
                if (hash) watched.insert(*hash);
              }
            }
            std::optional<std::vector<std::uint8_t>> body_hash;
            {
              auto bh = QP_TRY(message_blob_hash_nullable(db, message_id));
              body_hash = bh;
            }
            QP_CHECK(
                raw_sql(db).execute("UPDATE messages SET blob_hash=NULL,fingerprint=NULL,body_cached=0," +
                                        mail_internal::sidecar_terms_assignment(2) +
                                        ",os_index_state='stale',os_index_at=NULL WHERE id=?1",
                                    message_id, quillpost_contracts::json::to_json_text(terms)));
            if (body_hash) {
              QP_CHECK(blobs::release_blob_reference(db, *body_hash));
            }
            evicted[account].push_back(LocalId::from_row(message_id));
            for (const auto& hash : watched) {
              auto freed = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
                  "SELECT b.stored_size FROM blobs b JOIN mobile_cache_blobs c ON c.hash=b.hash WHERE "
                  "b.hash=?1 AND "
                  "b.refcount=0",
                  BlobParam{std::span<const std::uint8_t>(hash)}));
              if (freed) {
                auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*freed, 0));
                projected = projected > bytes ? projected - bytes : 0;
              }
            }
            if (projected <= target) {
              cursor_used = used_at;
              cursor_id = message_id;
              another_pass = true;
              break;
            }
          }
          for (auto& [account, ids] : evicted) {
            changes.push_back(StoreChange{ChangeScope::Messages, ChangeKind::Evicted,
                                          LocalId::from_row(account), std::nullopt, std::move(ids)});
          }
          return {};
        });
    if (!pass) return pass;
    QP_CHECK(blobs::collect_garbage(store));
    status = QP_TRY(cache_status(store));
    if (another_pass) {
      std::this_thread::yield();
      continue;
    }
    if (!status) return {};
    const std::uint64_t room =
        status->cached_bytes > status->cache_limit ? 0 : status->cache_limit - status->cached_bytes;
    if (needed > room) return std::unexpected(StoreError::cache_limit(status->cache_limit));
    return {};
  }
}

std::expected<void, StoreError> init_desktop_policy(const Store& store) {
  auto created =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto inserted = QP_TRY(raw_sql(db).execute(
            "INSERT OR IGNORE INTO desktop_content_policy(id,mail_cache_bytes) VALUES(1,?1)",
            kDesktopDefaultBudget));
        if (inserted == 0) return {};
        for (const char* sql : {
                 "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT m.blob_hash FROM messages m JOIN "
                 "accounts a ON "
                 "a.id=m.account_id WHERE a.kind NOT IN (SELECT value FROM json_each(?1)) AND m.blob_hash IS "
                 "NOT NULL",
                 "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT i.image_blob_hash FROM "
                 "message_images i JOIN messages "
                 "m ON m.id=i.message_id JOIN accounts a ON a.id=m.account_id WHERE a.kind NOT IN (SELECT "
                 "value FROM json_each(?1))",
                 "INSERT OR IGNORE INTO content_access(message_id,used_at) SELECT m.id,0 FROM messages m "
                 "JOIN accounts a ON "
                 "a.id=m.account_id WHERE a.kind NOT IN (SELECT value FROM json_each(?1)) AND "
                 "m.body_cached=1",
             }) {
          // Content of kinds kept only on this device is never a cache to budget.
          QP_CHECK(raw_sql(db).execute(
              sql, quillpost_contracts::provider::store_texts_where(
                       &quillpost_contracts::provider::AccountKindBehaviour::mail_kept_locally)));
        }
        return {};
      });
  if (!created) return created;
  return evict_to_budget(store, 0, std::nullopt);
}

std::expected<std::string, StoreError> stage_in_transaction(Database& db,
                                                            const std::optional<std::uint64_t>& budget,
                                                            const Fingerprint& address, std::int64_t size) {
  mail_internal::StatementCache sc(db);
  return mail_internal::stage_in_transaction(sc, budget, address, size);
}

std::expected<void, StoreError> unstage_in_transaction(Database& db, std::string_view staging_id,
                                                       const Fingerprint& address) {
  auto deleted = QP_TRY(raw_sql(db).execute("DELETE FROM cache_staging WHERE id=?1", staging_id));
  if (deleted == 1) {
    QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                 BlobParam{address.bytes}));
  }
  return {};
}

std::expected<CacheReservation, StoreError> stage_download(const Store& store,
                                                           std::span<const std::uint8_t> bytes) {
  return stage_download(store, bytes, address_of(bytes));
}

std::expected<CacheReservation, StoreError> stage_download(const Store& store,
                                                           std::span<const std::uint8_t> bytes,
                                                           const Fingerprint& address) {
  auto lock = QP_TRY(open_staging_lock(store.data_dir()));
  QP_CHECK(lock.lock_exclusive());
  auto blob_lock = QP_TRY(blobs::take_blob_lock(store));
  std::string staging_id;
  // A process that ends before the commit that consumes the staging leaves it for the next opening to give
  // back.
  QP_CHECK(
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto budget = QP_TRY(load_budget(db));
        staging_id =
            QP_TRY(stage_in_transaction(db, budget, address, static_cast<std::int64_t>(bytes.size())));
        return {};
      }));
  CacheReservation reservation(store, staging_id, address, std::move(lock));
  auto written = blobs::write_addressed_blob_file(store, bytes, address);
  blob_lock.lock.unlock();
  if (!written) {
    release_reservation(reservation);
    return std::unexpected(written.error());
  }
  return reservation;
}

void release_reservation(CacheReservation& reservation) {
  if (!reservation.staging_id_) return;
  const std::string id = *reservation.staging_id_;
  reservation.staging_id_.reset();
  auto released = run_write_transaction(
      reservation.store_, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        return unstage_in_transaction(db, id, reservation.address_);
      });
  if (released) (void)blobs::collect_garbage(reservation.store_);
  reservation.lock_.close();
}

CacheReservation::~CacheReservation() { release_reservation(*this); }

std::expected<void, StoreError> consume_reservation(const CacheReservation& reservation, Database& db) {
  return consume_cache_reservation(db, reservation.staging_id().value_or(""),
                                   !reservation.staging_id().has_value());
}

}  // namespace quillpost_store::content_cache

namespace quillpost_store {

using quillpost_contracts::identity::Fingerprint;

std::expected<std::string, StoreError> mail_internal::stage_in_transaction(
    StatementCache& sc, const std::optional<std::uint64_t>& budget, const Fingerprint& address,
    std::int64_t size) {
  bool count = false;
  if (budget) {
    auto counted = QP_TRY(sc.query_optional<std::int64_t>("SELECT 1 FROM mobile_cache_blobs WHERE hash=?1",
                                                          BlobParam{address.bytes}));
    if (!counted) {
      auto usage = QP_TRY(content_cache::content_usage_bytes(sc.database()));
      const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(usage, 0));
      const std::uint64_t room = used > *budget ? 0 : *budget - used;
      if (static_cast<std::uint64_t>(size) > room) return std::unexpected(StoreError::cache_limit(*budget));
      count = true;
    }
  }
  QP_CHECK(mail_internal::retain_blob_row(sc, address, size));
  if (count) {
    QP_CHECK(
        sc.execute("INSERT OR IGNORE INTO mobile_cache_blobs(hash) VALUES(?1)", BlobParam{address.bytes}));
  }
  auto id = QP_TRY(sc.query_value<std::string>("SELECT lower(hex(randomblob(16)))"));
  QP_CHECK(sc.execute("INSERT INTO cache_staging(id,hash,created_at) VALUES(?1,?2,unixepoch())", id,
                      BlobParam{address.bytes}));
  return id;
}

}  // namespace quillpost_store
