/*
 * Inserts a parsed message as the first one of a new thread, then completes its row and adds its
 * text to the search index. The order is fixed by the ids: the message row needs the thread's id,
 * and the sidecar update and index entry need the message's. No transaction is opened here, so
 * undoing the earlier rows after a late failure is up to the caller.
 */
#include "quillpost_store/parts/message_insertion.hpp"
#include "quillpost_platform/result.hpp"

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace model = quillpost_contracts::model;

std::expected<std::int64_t, StoreError> insert_message(
    Database& db, const NewMessage& message, const quillpost_contracts::support::RemoteMessage& parsed) {
  const std::int64_t received = message.received_at.unix_seconds;
  QP_CHECK(raw_sql(db).execute("INSERT INTO threads(account_id,subject_norm,newest_at) VALUES(?1,?2,?3)",
                               message.account_id, mail_internal::unicode_lower(parsed.subject), received));
  // Must be read before the next insert, which replaces the connection's last row id.
  const std::int64_t thread_id = db.last_insert_rowid();
  std::optional<std::int64_t> sent;
  if (parsed.sent_at) sent = parsed.sent_at->unix_seconds;
  const BlobParam hash{std::span<const std::uint8_t>(message.fingerprint.bytes)};
  const auto& f = message.flags;
  // Parameter 3 is bound once but fills both fingerprint and blob_hash, and body_cached is the
  // literal 1.
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO messages(account_id,folder_id,fingerprint,message_id,thread_id,blob_hash,size,received_at,"
      "sent_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,seen,flagged,answered,"
      "forwarded,draft,deleted,junk,importance,keywords_json,has_attachments,attachments_json,body_cached,id)"
      " "
      "VALUES(?1,?2,?3,?4,?5,?3,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,"
      "?26,1,?27)",
      message.account_id, message.folder_id, hash, parsed.message_id, thread_id, message.size, received, sent,
      write_stored_json(parsed.from), write_stored_json(parsed.to), write_stored_json(parsed.cc),
      write_stored_json(parsed.bcc), write_stored_json(parsed.reply_to), parsed.subject, parsed.snippet,
      f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted, f.junk,
      model::importance_to_store(parsed.importance), write_stored_json(message.keywords),
      parsed.has_attachments, write_stored_json(parsed.attachments), message.id));
  const std::int64_t id = db.last_insert_rowid();
  if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  MessageSidecar sidecar;
  sidecar.received_at = message.received_at;
  // The search terms are kept whether or not the message has a server id: its full-text entry can only be
  // taken out with the terms it was made from, and a row without them could never be deleted or moved on.
  sidecar.index = message.search;
  // A message without a server id gets its own row id as text, so row 42 has remote_id "42"; that
  // id is known only after the insert.
  QP_CHECK(raw_sql(db).execute("UPDATE messages SET remote_id=?1,sidecar_json=?3 WHERE id=?2",
                               message.remote_id.value_or(std::to_string(id)), id,
                               write_message_sidecar(sidecar)));
  // Indexes the very terms just saved in the sidecar, so a later removal can match them.
  QP_CHECK(index_message_text(db, id, message.search));
  return id;
}

}  // namespace quillpost_store
