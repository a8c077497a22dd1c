#include "quillpost_store/parts/body_commit.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <optional>

#include "mail_rows_internal.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/stored_values.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::content_cache {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

namespace {

// The row a body is attached to, as the checks read it.
struct AttachedRow {
  std::int64_t account = 0;
  std::int64_t folder = 0;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_rev;
  std::optional<std::int64_t> size;
  bool cached = false;
  std::optional<std::vector<std::uint8_t>> hash;
  bool size_free = false;  // an account kind whose listed sizes need not be the MIME's length
};

std::expected<AttachedRow, StoreError> read_attached_row(mail_internal::StatementCache& sc,
                                                         std::int64_t message_id) {
  auto& stmt = *QP_TRY(
      sc.get("SELECT m.account_id,m.folder_id,m.remote_id,m.remote_rev,m.size,m.body_cached,m.blob_hash,"
             "a.kind IN (SELECT value FROM json_each(?2)) FROM messages m JOIN accounts a ON "
             "a.id=m.account_id WHERE m.id=?1"));
  QP_CHECK(stmt.bind_all(message_id,
                         quillpost_contracts::provider::store_texts_where(
                             &quillpost_contracts::provider::AccountKindBehaviour::listed_size_approximate)));
  auto found = QP_TRY(stmt.step());
  if (!found) {
    stmt.reset();
    return std::unexpected(StoreError::not_found());
  }
  auto acc = stmt.get<std::int64_t>(0);
  auto fol = stmt.get<std::int64_t>(1);
  auto remote_id = stmt.get<std::optional<std::string>>(2);
  auto remote_rev = stmt.get<std::optional<std::string>>(3);
  auto size = stmt.get<std::optional<std::int64_t>>(4);
  auto cached = stmt.get<bool>(5);
  auto hash = stmt.get<std::optional<std::vector<std::uint8_t>>>(6);
  auto size_free = stmt.get<bool>(7);
  stmt.reset();
  if (!acc || !fol || !remote_id || !remote_rev || !size || !cached || !hash || !size_free) {
    return std::unexpected(mail_internal::conversion_error("message row does not read"));
  }
  return AttachedRow{*acc,  *fol,    std::move(*remote_id), std::move(*remote_rev),
                     *size, *cached, std::move(*hash),      *size_free};
}

// Attaches the staged body inside the caller's transaction: the checks that the message is still the one
// fetched, the consumption of its reservation, the search entry and the sidecar's terms, the blob link and
// the first use. True when attached, false when the message already held this very body.
std::expected<bool, StoreError> attach_staged_body(
    mail_internal::StatementCache& sc, PendingChanges& changes, std::int64_t message_id,
    const quillpost_contracts::identity::RemoteRef& expected, std::uint64_t length,
    const CacheReservation& reservation, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan) {
  if (plan) {
    if (plan->account_id != expected.account_id.value())
      return std::unexpected(StoreError::invalid("Mobile plan account mismatch"));
    QP_CHECK(mail_download::ensure_mail_policy_unchanged(sc.database(), *plan));
  }
  const auto row = QP_TRY(read_attached_row(sc, message_id));
  const bool same_ref = row.account == expected.account_id.value() &&
                        row.remote_id == std::optional(expected.remote_id) &&
                        row.remote_rev == expected.remote_rev;
  const bool size_recorded = row.size == std::optional<std::int64_t>(static_cast<std::int64_t>(length));
  if (!same_ref || !(row.size_free || size_recorded)) {
    return std::unexpected(StoreError::conflict("Message changed before body caching completed"));
  }
  const Fingerprint& address = reservation.address();
  if (row.cached) {
    if (row.hash && row.hash->size() == 32 &&
        std::equal(address.bytes.begin(), address.bytes.end(), row.hash->begin()))
      return false;
    return std::unexpected(StoreError::conflict("Canonical MIME cannot be overwritten"));
  }
  QP_CHECK(mail_internal::consume_cache_reservation(sc, reservation.staging_id().value_or(""),
                                                    !reservation.staging_id().has_value()));
  auto sidecar = QP_TRY(mail_internal::load_message_sidecar(sc, message_id));
  if (!sidecar.index) {
    return std::unexpected(StoreError::conflict("Cached search terms need reconciliation before deletion"));
  }
  std::optional<std::string> attachments_json;
  if (attachments) attachments_json = quillpost_contracts::json::to_json_text(*attachments);
  // The sidecar's terms are replaced in place, so that its other members, those its reader does not know
  // among them (a discarded draft's mark), stay. A statement that sets the size rewrites the entry of every
  // index over the size (four of them), even with the same value; a body as long as its recorded size
  // (every IMAP message) leaves it out.
  static const std::string attach_head = "UPDATE messages SET blob_hash=?2,fingerprint=?2,body_cached=1," +
                                         mail_internal::sidecar_terms_assignment(3);
  static const std::string attach_tail =
      ",os_index_state='stale',"
      "os_index_at=NULL,attachments_json=CASE WHEN ?5 IS NULL THEN attachments_json ELSE ?5 END,"
      "has_attachments=CASE WHEN ?5 IS NULL THEN has_attachments ELSE ?6 END WHERE id=?1";
  static const std::string attach_sql = attach_head + ",size=?4" + attach_tail;
  static const std::string attach_same_size_sql = attach_head + attach_tail;
  QP_CHECK(sc.execute(size_recorded ? attach_same_size_sql : attach_sql, message_id, BlobParam{address.bytes},
                      quillpost_contracts::json::to_json_text(terms), static_cast<std::int64_t>(length),
                      attachments_json, attachments && !attachments->empty()));
  QP_CHECK(sc.execute(
      "INSERT INTO content_access(message_id,used_at) VALUES(?1,unixepoch()) ON CONFLICT(message_id) "
      "DO UPDATE SET used_at=excluded.used_at",
      message_id));
  // The search entry last, after the statements that may check constraints: the index then writes the two
  // entries out together, in one segment.
  QP_CHECK(mail_internal::map_search_entry(sc, message_id));
  QP_CHECK(mail_internal::erase_search_entry(sc, message_id, *sidecar.index));
  QP_CHECK(mail_internal::write_search_entry(sc, message_id, terms));
  changes.push_back(StoreChange{ChangeScope::Messages,
                                ChangeKind::Upserted,
                                LocalId::from_row(row.account),
                                LocalId::from_row(row.folder),
                                {LocalId::from_row(message_id)}});
  return true;
}

}  // namespace

std::expected<bool, StoreError> commit_downloaded_body(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> bytes, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan) {
  return commit_downloaded_body(
      store, message_id, expected, bytes, terms, attachments, plan,
      quillpost_contracts::identity::fingerprint_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

std::expected<bool, StoreError> commit_downloaded_body(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> bytes, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan, const Fingerprint& address) {
  auto reservation = QP_TRY(stage_download(store, bytes, address));
  auto committed = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<bool, StoreError> {
        mail_internal::StatementCache sc(db);
        return attach_staged_body(sc, changes, message_id, expected, bytes.size(), reservation, terms,
                                  attachments, plan);
      });
  if (committed && *committed) reservation.mark_consumed();
  return committed;
}

}  // namespace quillpost_store::content_cache
