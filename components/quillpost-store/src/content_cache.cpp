#include "quillpost_store/content_cache.hpp"

#include "quillpost_store/write_transaction.hpp"

namespace quillpost_store::content_cache {

std::expected<LockFile, StoreError> open_staging_lock(const std::filesystem::path& data_dir) {
  return LockFile::open(data_dir / "content-staging.lock", 0600);
}

std::expected<std::int64_t, StoreError> release_staging(Database& db,
                                                        const std::filesystem::path& data_dir) {
  auto lock = open_staging_lock(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto locked = lock->try_lock_exclusive();
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return 0;  // another process is staging downloads right now

  auto run = [&]() -> std::expected<std::int64_t, StoreError> {
    if (auto begun = begin_immediate(db); !begun) return std::unexpected(begun.error());
    auto count = db.query_value<std::int64_t>("SELECT count(*) FROM cache_staging");
    if (!count) return std::unexpected(count.error());
    if (*count >= 1) {
      auto released = db.execute(
          "UPDATE blobs SET refcount=refcount-(SELECT count(*) FROM cache_staging s WHERE "
          "s.hash=blobs.hash) WHERE hash IN(SELECT hash FROM cache_staging)");
      if (!released) return std::unexpected(released.error());
      auto deleted = db.execute("DELETE FROM cache_staging");
      if (!deleted) return std::unexpected(deleted.error());
    }
    if (auto committed = commit_transaction(db); !committed) {
      return std::unexpected(committed.error());
    }
    return *count;
  };
  auto result = run();
  if (!result) rollback_if_in_transaction(db);
  return result;
}

}  // namespace quillpost_store::content_cache
