#include "quillpost_store/parts/mail_sync_reads.hpp"
#include "quillpost_platform/result.hpp"

#include <utility>

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

std::expected<std::vector<StoredMembership>, StoreError> list_message_memberships(const Store& store,
                                                                                  std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              "SELECT m.remote_id,m.remote_rev,x.folder_id,m.received_at FROM messages m JOIN ("
              "SELECT id AS message_id,folder_id FROM messages WHERE account_id=?1 UNION "
              "SELECT mf.message_id,mf.folder_id FROM message_folders mf JOIN messages mm ON "
              "mm.id=mf.message_id "
              "WHERE mm.account_id=?1) x ON x.message_id=m.id JOIN folders f ON f.id=x.folder_id "
              "WHERE m.account_id=?1 AND m.remote_id IS NOT NULL AND m.remote_id<>'' AND f.account_id=?1 AND "
              "f.is_virtual=0 AND f.remote_id IS NOT NULL ORDER BY m.remote_id,x.folder_id"));
  QP_CHECK(stmt.bind_all(account));
  std::vector<StoredMembership> out;
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto remote_id = stmt.get<std::string>(0);
    auto rev = stmt.get<std::optional<std::string>>(1);
    auto folder = stmt.get<std::int64_t>(2);
    auto received = stmt.get<std::int64_t>(3);
    if (!remote_id || !rev || !folder || !received) {
      return std::unexpected(!remote_id ? remote_id.error()
                             : !rev     ? rev.error()
                             : !folder  ? folder.error()
                                        : received.error());
    }
    out.push_back(StoredMembership{std::move(*remote_id), std::move(*rev), *folder, *received});
  }
  return out;
}

std::expected<BodyCounts, StoreError> count_cached_bodies(const Store& store, std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto counts = QP_TRY(raw_sql(reader.db()).prepare(mail_internal::cached_body_counts_sql));
  QP_CHECK(counts.bind_all(account));
  BodyCounts out{0, 0};
  for (;;) {
    auto row = QP_TRY(counts.step());
    if (!row) break;
    auto cached = counts.get<std::int64_t>(0);
    auto number = counts.get<std::int64_t>(1);
    if (!cached || !number) return std::unexpected(!cached ? cached.error() : number.error());
    out.known += static_cast<std::uint64_t>(*number);
    out.cached += static_cast<std::uint64_t>(*cached * *number);
  }
  return out;
}

}  // namespace quillpost_store
