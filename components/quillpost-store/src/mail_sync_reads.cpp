/*
 * Answers two read-only questions about an account's messages that have a remote id: which folders
 * each one is in, and how many bodies are cached. Both take a reader connection, run one prepared
 * statement and turn its rows into plain values. An error in any row ends the call, so a caller
 * gets a full answer or none.
 */
#include "quillpost_store/parts/mail_sync_reads.hpp"
#include "quillpost_platform/result.hpp"

#include <utility>

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

namespace {

using quillpost_contracts::identity::LocalId;

// A link of a message to its own folder (a sent message keeps one) is left out of the second half: listed
// twice for that folder, a first synchronisation of the folder would name the message twice among its
// removals, which the store refuses whole, and the folder could never be synchronised again.
constexpr std::string_view kRemoteMessageRefs =
    "SELECT m.folder_id,m.remote_id,m.remote_rev,m.received_at,json_extract(m.sidecar_json,'$.received_at') "
    "FROM messages m JOIN folders f ON f.id=m.folder_id WHERE m.account_id=?1 AND m.remote_id IS NOT NULL "
    "AND f.is_virtual=0\n"
    "UNION ALL\n"
    "SELECT mf.folder_id,m.remote_id,m.remote_rev,m.received_at,json_extract(m.sidecar_json,'$.received_at') "
    "FROM messages m JOIN message_folders mf ON mf.message_id=m.id JOIN folders f ON f.id=mf.folder_id "
    "WHERE m.account_id=?1 AND m.remote_id IS NOT NULL AND f.is_virtual=0 AND mf.folder_id<>m.folder_id";

// Reads columns by position, so it depends on the column order of kRemoteMessageRefs, which both
// halves of that query must share.
std::expected<RemoteMessageRef, StoreError> remote_message_ref(const Statement& row, std::int64_t account) {
  const auto folder = QP_TRY(row.get<std::int64_t>(0));
  // Row ids start at 1; anything lower is reported as out of range before it becomes a LocalId.
  if (folder < 1) return std::unexpected(lookup_detail::out_of_range(0, folder));
  RemoteMessageRef ref;
  ref.folder_id = LocalId::from_row(folder);
  ref.reference.account_id = LocalId::from_row(account);
  ref.reference.remote_id = QP_TRY(row.get<std::string>(1));
  ref.reference.remote_rev = QP_TRY(row.get<std::optional<std::string>>(2));
  const auto precise = QP_TRY(row.get<std::optional<std::string>>(4));
  // The sidecar's time wins because it can hold fractions of a second. An unreadable one is an
  // error and does not fall back to the column.
  if (precise) {
    auto parsed = quillpost_contracts::json::parse_date_time(*precise);
    if (!parsed)
      return std::unexpected(mail_internal::conversion_error("received_at: " + std::string(parsed.error())));
    ref.received_at = *parsed;
  } else {
    ref.received_at = mail_internal::from_unix(QP_TRY(row.get<std::int64_t>(3)));
  }
  return ref;
}

}  // namespace

// Gives one entry per message and folder, in no set order. A message whose own folder is 3 and
// that is also linked to 3 and 5 appears twice, once for each folder; virtual folders are left
// out.
std::expected<std::vector<RemoteMessageRef>, StoreError> list_remote_message_refs(const Store& store,
                                                                                  std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db()).prepare(kRemoteMessageRefs));
  QP_CHECK(stmt.bind_all(account));
  std::vector<RemoteMessageRef> out;
  while (QP_TRY(stmt.step())) out.push_back(QP_TRY(remote_message_ref(stmt, account)));
  return out;
}

// An account without such messages yields no rows and so 0 and 0.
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
    // `cached` is 0 or 1 for the group, so the product adds the group's count only when its bodies
    // are cached. Rows (0, 40) and (1, 60) give 100 known and 60 cached.
    out.cached += static_cast<std::uint64_t>(*cached * *number);
  }
  return out;
}

}  // namespace quillpost_store
