/*
 * Caches the images of a message body and lists or drops them again. A row ties a message and a
 * source hash to the body hash it was stored for, while the image bytes go to the content cache
 * and are named by their own hash. Listing and storing first check that the message still has the
 * given body cached, so a caller holding an outdated body gets a conflict. Storing stages the
 * bytes first and then consumes that reservation in the same write transaction that inserts the
 * row.
 */
#include "quillpost_store/parts/message_images.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <span>

#include "fingerprint_param_internal.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

namespace {

using quillpost_contracts::identity::Fingerprint;

using quillpost_store::fingerprint_params::blob_param;

// The length is checked before the copy because std::copy writes as many bytes as the column
// holds, whatever room the target has.
std::expected<Fingerprint, StoreError> fingerprint_column(const Statement& stmt, int column) {
  auto bytes = QP_TRY(stmt.get<Bytes>(column));
  if (bytes.size() != 32) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0, "hash is not 32 bytes"}));
  }
  Fingerprint f;
  std::copy(bytes.begin(), bytes.end(), f.bytes.begin());
  return f;
}

/// The message must still have exactly this body cached; answers its account and folder.
std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> check_image_source(Database& db,
                                                                                    std::int64_t message_id,
                                                                                    const Fingerprint& body) {
  auto row = lookup_row<std::int64_t, std::int64_t, std::optional<Bytes>, bool>(
      db, "SELECT account_id,folder_id,blob_hash,body_cached FROM messages WHERE id=?1", message_id);
  // Only a missing row becomes not-found; other database errors are passed on unchanged.
  if (!row) {
    if (is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
    return std::unexpected(row.error());
  }
  const auto& [account, folder, hash, cached] = *row;
  // The size test must come before std::equal, which compares only as many bytes as the stored
  // hash has: a 4-byte value could otherwise match as a mere prefix. A null hash never matches.
  const bool same = hash && hash->size() == 32 && std::equal(hash->begin(), hash->end(), body.bytes.begin());
  if (!cached || !same)
    return std::unexpected(StoreError::conflict("Message body changed during image loading"));
  if (account < 1 || folder < 1)
    return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  return std::pair{account, folder};
}

// Whichever limit is met first applies. Four images of the largest size fill the 8,388,608 bytes
// of a message, while 32 images fit only if they average at most 262,144 bytes.
constexpr std::uint64_t kMaxImageBytes = 2'097'152;
constexpr std::int64_t kMaxImagesPerMessage = 32;
constexpr std::uint64_t kMaxImageBytesPerMessage = 8'388'608;

// The source check makes an outdated body hash a conflict instead of an empty list. An empty list
// therefore means that the current body has no cached images.
std::expected<std::vector<MessageImage>, StoreError> read_images(Database& db, std::int64_t message_id,
                                                                 const Fingerprint& body) {
  QP_CHECK(check_image_source(db, message_id, body));
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT source_hash,image_blob_hash,media_type FROM message_images WHERE message_id=?1 AND "
      "message_blob_hash=?2 "
      "ORDER BY source_hash"));
  QP_CHECK(stmt.bind_all(message_id, blob_param(body)));
  std::vector<MessageImage> images;
  for (;;) {
    auto next = QP_TRY(stmt.step());
    if (!next) return images;
    auto source = QP_TRY(fingerprint_column(stmt, 0));
    auto image = QP_TRY(fingerprint_column(stmt, 1));
    auto media = QP_TRY(stmt.get<std::string>(2));
    images.push_back(MessageImage{source, image, std::move(media)});
  }
}

}  // namespace

// The check and the listing share one read transaction, so the body cannot change between them.
std::expected<std::vector<MessageImage>, StoreError> list_message_images(const Store& store,
                                                                         std::int64_t message_id,
                                                                         const Fingerprint& body_blob) {
  return run_read_transaction(store, [&](Database& db) { return read_images(db, message_id, body_blob); });
}

// Storing the same image again under the same source and type succeeds without a new row, so a
// caller may repeat the call. A different image or type for a stored source is a conflict.
std::expected<void, StoreError> cache_message_image(const Store& store, std::int64_t message_id,
                                                    const Fingerprint& body_blob,
                                                    const Fingerprint& source_hash,
                                                    std::string_view media_type,
                                                    std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxImageBytes)
    return std::unexpected(StoreError::invalid("Image exceeds the supported size limit"));
  // The comparison is exact, so "image/PNG" or a type followed by parameters is refused.
  if (media_type != "image/png" && media_type != "image/gif" && media_type != "image/jpeg" &&
      media_type != "image/webp") {
    return std::unexpected(StoreError::invalid("Unsupported image format"));
  }
  // Staged before and outside the transaction; an unconsumed reservation gives its reference back when
  // it is dropped, after the writer connection has been released.
  auto reservation = QP_TRY(content_cache::stage_download(store, bytes));
  auto stored = QP_TRY(run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<bool, StoreError> {
        // Checked inside the write transaction, because the body may have changed while the image
        // was being fetched and staged.
        const auto [account, folder] = QP_TRY(check_image_source(db, message_id, body_blob));
        {
          auto existing = QP_TRY(
              raw_sql(db).prepare("SELECT image_blob_hash,media_type FROM message_images WHERE message_id=?1 "
                                  "AND source_hash=?2"));
          QP_CHECK(existing.bind_all(message_id, blob_param(source_hash)));
          if (QP_TRY(existing.step())) {
            const auto image = QP_TRY(fingerprint_column(existing, 0));
            const auto media = QP_TRY(existing.get<std::string>(1));
            // False tells the code after the transaction that the reservation was not used.
            if (image == reservation.address() && media == media_type) return false;
            return std::unexpected(StoreError::conflict("Image source is already cached"));
          }
        }
        const auto [count, used] = QP_TRY(message_image_usage(db, message_id));
        // A negative sum counts as zero, and an addition that would overflow is pinned to the
        // maximum, so it fails the limit instead of wrapping round to a small total.
        const std::uint64_t used_bytes = used < 0 ? 0 : static_cast<std::uint64_t>(used);
        const std::uint64_t total =
            used_bytes > UINT64_MAX - bytes.size() ? UINT64_MAX : used_bytes + bytes.size();
        // The count does not include the new image yet: with 31 stored a 32nd is accepted, with 32
        // it is refused. With 7,000,000 bytes used, an image of 1,500,000 is refused too.
        if (count >= kMaxImagesPerMessage || total > kMaxImageBytesPerMessage)
          return std::unexpected(StoreError::invalid("Message image cache limit reached"));
        // Consumed in the same transaction as the insert, so the blob reference and the row that
        // needs it are stored or undone together.
        QP_CHECK(content_cache::consume_reservation(reservation, db));
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO "
            "message_images(message_id,source_hash,message_blob_hash,image_blob_hash,media_type,created_at) "
            "VALUES(?1,?2,?3,?4,?5,unixepoch())",
            message_id, blob_param(source_hash), blob_param(body_blob), blob_param(reservation.address()),
            std::string(media_type)));
        changes.push_back(StoreChange{ChangeScope::Messages,
                                      ChangeKind::Changed,
                                      quillpost_contracts::identity::LocalId::from_row(account),
                                      quillpost_contracts::identity::LocalId::from_row(folder),
                                      {quillpost_contracts::identity::LocalId::from_row(message_id)}});
        return true;
      }));
  // Reached only once the transaction has succeeded; an error has already returned and dropped the
  // reservation unmarked.
  if (stored) reservation.mark_consumed();
  return {};
}

// A source that is not cached deletes nothing and is no error. An empty list returns before a
// write transaction is opened, and no store change is recorded for the deletions.
std::expected<void, StoreError> drop_message_images(const Store& store, std::int64_t message_id,
                                                    const std::vector<Fingerprint>& sources) {
  if (sources.empty()) return {};
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    for (const Fingerprint& source : sources) {
      QP_CHECK(raw_sql(db).execute("DELETE FROM message_images WHERE message_id=?1 AND source_hash=?2",
                                   message_id, blob_param(source)));
    }
    return {};
  });
}

}  // namespace quillpost_store
