// The destination side of a mail transfer item: the copy a destination server holds is checked against
// the staged source and recorded as the destination account's message row.

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/support/line_endings.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "local_message_rows_internal.hpp"
#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "row_lookups_internal.hpp"
#include "transfer_plan_internal.hpp"

namespace quillpost_store::transfers {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

namespace {

constexpr std::uint64_t kStagedCeiling = 104'857'600;

StoreError copy_differs() {
  return StoreError::conflict("Destination MIME does not match the staged source");
}

bool same_message(const RemoteRef& a, const RemoteRef& b) {
  return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

/// Carries the source's categories, follow-up and importance over to the destination row; what the row
/// already carries of its own stays.
std::expected<void, StoreError> carry_source_marks(Database& db, std::int64_t id,
                                                   const TransferSource& source) {
  for (const LocalId category : source.categories) {
    // A category deleted since the job was recorded is left out.
    QP_CHECK(run_update(db,
                        "INSERT OR IGNORE INTO message_categories(message_id,category_id) SELECT ?1,id FROM "
                        "categories WHERE id=?2",
                        id, category.value()));
  }
  QP_CHECK(run_update(
      db,
      "UPDATE messages SET followup_done=CASE WHEN followup_due IS NULL THEN ?3 ELSE followup_done END,"
      "followup_due=COALESCE(followup_due,?2),importance=CASE WHEN importance=0 THEN ?4 ELSE importance "
      "END,os_index_state='stale',os_index_at=NULL WHERE id=?1",
      id, source.followup_due, std::int64_t{source.followup_done ? 1 : 0},
      model::importance_to_store(source.importance)));
  return {};
}

/// What recording a destination copy knows before its write transaction.
struct Recording {
  std::int64_t job = 0;
  std::int64_t account = 0;
  std::int64_t folder = 0;
  const TransferSource* source = nullptr;
};

/// The destination's message row for the copy, in one write transaction. Answers the row's id and
/// whether the row now holds the blob reference the caller took for the copy.
std::expected<std::pair<std::int64_t, bool>, StoreError> record_destination_message(
    const Store& store, const Recording& at, const DestinationCopy& copy, const Fingerprint& blob) {
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<std::pair<std::int64_t, bool>, StoreError> {
        const RemoteRef& remote = copy.header.remote;
        auto found = lookup_row<std::int64_t, std::optional<Bytes>, std::int64_t, bool>(
            db,
            "SELECT id,blob_hash,folder_id,(in_flight_job_id IS NOT NULL AND in_flight_job_id<>?3) OR "
            "json_type(sidecar_json,'$.draft') IS NOT NULL OR json_type(sidecar_json,'$.submission') IS NOT "
            "NULL FROM messages WHERE account_id=?1 AND remote_id=?2 ORDER BY id LIMIT 1",
            at.account, remote.remote_id, at.job);
        if (!found && !is_no_rows(found.error())) return std::unexpected(found.error());
        const Bytes address(blob.bytes.begin(), blob.bytes.end());
        std::int64_t id = 0;
        bool keep = true;
        if (found) {
          const auto& [row, stored, home, busy] = *found;
          if (busy)
            return std::unexpected(StoreError::conflict("Destination message has another active operation"));
          if (row < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
          if (stored && *stored != address)
            return std::unexpected(StoreError::conflict("Destination canonical MIME cannot be overwritten"));
          id = row;
          if (home != at.folder) {
            QP_CHECK(run_update(db,
                                "INSERT OR IGNORE INTO message_folders(message_id,folder_id) VALUES(?1,?2)",
                                id, at.folder));
          }
          keep = !stored;
          if (keep) {
            // A row the destination's sync made first: the copy becomes its body, and its search entry
            // is made from the whole message instead of the envelope.
            auto sidecar = QP_TRY(load_message_sidecar(db, id));
            if (!sidecar.index)
              return std::unexpected(StoreError::invalid("Missing destination search index"));
            QP_CHECK(remove_from_search_index(db, id, *sidecar.index));
            QP_CHECK(index_message_text(db, id, copy.terms));
            const BlobParam hash{std::span<const std::uint8_t>(blob.bytes.data(), blob.bytes.size())};
            // Only the search terms of the sidecar are replaced: its other members, marks its reader does
            // not know among them (a discarded draft's), stay.
            QP_CHECK(run_update(db,
                                "UPDATE messages SET blob_hash=?2,fingerprint=?2,body_cached=1," +
                                    mail_internal::sidecar_terms_assignment(3) + " WHERE id=?1",
                                id, hash, quillpost_contracts::json::to_json_text(copy.terms)));
          }
        } else {
          quillpost_contracts::support::RemoteMessage envelope = copy.header;
          if (copy.parsed_attachments) envelope.attachments = *copy.parsed_attachments;
          id = QP_TRY(insert_local_message_row(db, at.account, at.folder, blob,
                                               static_cast<std::int64_t>(copy.raw->size()), envelope,
                                               copy.terms));
          QP_CHECK(run_update(
              db, "UPDATE messages SET remote_id=?2,remote_rev=?3,draft=?4,deleted=?5 WHERE id=?1", id,
              remote.remote_id, remote.remote_rev, envelope.flags.draft, envelope.flags.deleted));
          QP_CHECK(apply_server_flags(db, id, envelope.flags, envelope.keywords));
        }
        if (copy.parsed_attachments) {
          const bool any = !copy.parsed_attachments->empty();
          QP_CHECK(run_update(db, "UPDATE messages SET attachments_json=?2,has_attachments=?3 WHERE id=?1",
                              id, write_stored_json(*copy.parsed_attachments), any));
        }
        // A job recorded before plans has no snapshot of the source's marks to carry.
        if (at.source != nullptr) {
          QP_CHECK(carry_source_marks(db, id, *at.source));
        }
        QP_CHECK(recount_folder_totals(db, at.account));
        StoreChange change = message_change_for(LocalId::from_row(at.account), LocalId::from_row(id));
        change.folder = LocalId::from_row(at.folder);
        change.kind = ChangeKind::Upserted;
        changes.push_back(std::move(change));
        return std::pair(id, keep);
      });
}

}  // namespace

std::expected<LocalId, StoreError> verify_destination_message(const Store& store, std::int64_t job_id,
                                                              std::uint32_t seq,
                                                              const DestinationCopy& copy) {
  auto journal = QP_TRY(load_transfer_journal(store, job_id));
  const auto entry = std::find_if(journal.items.begin(), journal.items.end(),
                                  [seq](const TransferItem& item) { return item.seq == seq; });
  if (entry == journal.items.end()) return std::unexpected(StoreError::not_found());
  if (entry->state != "imported" && entry->state != "verified")
    return std::unexpected(StoreError::conflict("Destination has no active import receipt"));
  if (!entry->target_remote_id) return std::unexpected(StoreError::invalid("Missing destination receipt"));
  if (!entry->fingerprint) return std::unexpected(StoreError::invalid("Missing staged MIME"));
  const std::int64_t account = journal.job.target.account_id.value();
  const RemoteRef receipt{journal.job.target.account_id, *entry->target_remote_id, std::nullopt};
  // A copy without bytes cannot be the receipt's message.
  if (!copy.raw || !same_message(copy.header.remote, receipt) || copy.header.size != copy.raw->size() ||
      quillpost_contracts::identity::fingerprint_of(*copy.raw) != copy.fingerprint)
    return std::unexpected(copy_differs());
  if (journal.job.target.folder_ids.empty())
    return std::unexpected(StoreError::invalid("Missing destination folder"));
  const std::int64_t folder_id = journal.job.target.folder_ids.front().value();
  auto folder = QP_TRY(get_folder(store, folder_id));
  if (copy.header.folder.account_id != folder.account_id ||
      copy.header.folder.remote_id != folder.remote.remote_id)
    return std::unexpected(StoreError::conflict("Destination receipt belongs to another folder"));

  std::optional<LoadedTransferPlan> loaded;
  bool trace_line_allowed = false;
  bool moved_by_server = false;
  {
    auto reader = QP_TRY(reader_connection(store));
    loaded = QP_TRY(load_plan_on(reader.db(), job_id));
    const TransferSource* planned =
        loaded->plan && seq < loaded->plan->sources.size() ? &loaded->plan->sources[seq] : nullptr;
    if (planned != nullptr) {
      moved_by_server = loaded->move && same_message(receipt, planned->remote);
    } else if (loaded->move) {
      // A job recorded before plans: the source row tells whether the server kept the message itself.
      moved_by_server = QP_TRY(lookup_value<bool>(
          reader.db(), "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND account_id=?2 AND remote_id=?3)",
          entry->message_id, account, receipt.remote_id));
    }
    if (copy.fingerprint != *entry->fingerprint) {
      trace_line_allowed = QP_TRY(lookup_value<bool>(
          reader.db(), "SELECT kind IN (SELECT value FROM json_each(?2)) FROM accounts WHERE id=?1", account,
          quillpost_contracts::provider::store_texts_where(
              &quillpost_contracts::provider::AccountKindBehaviour::import_adds_trace_line)));
    }
  }
  const TransferSource* source =
      loaded->plan && seq < loaded->plan->sources.size() ? &loaded->plan->sources[seq] : nullptr;
  if (copy.fingerprint != *entry->fingerprint) {
    // A message the server kept itself (a move within an account whose messages keep their id) must be
    // byte for byte the staged message.
    auto staged_bytes = QP_TRY(blobs::read_blob_limited(store, *entry->fingerprint, kStagedCeiling));
    const std::string_view staged(reinterpret_cast<const char*>(staged_bytes.data()), staged_bytes.size());
    // A server that stores messages with CRLF line endings (as IMAP servers do) hands back the staged
    // bytes with their bare line feeds written as CRLF: that copy is the same message, and refusing it
    // would fail every transfer of such a message for good.
    const bool same = quillpost_contracts::support::with_crlf_line_endings(*copy.raw) ==
                          quillpost_contracts::support::with_crlf_line_endings(staged) ||
                      (trace_line_allowed && !moved_by_server && copy.matches_with_trace_header &&
                       copy.matches_with_trace_header(staged, *copy.raw));
    if (!same) return std::unexpected(copy_differs());
  }

  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(copy.raw->data()),
                                            copy.raw->size());
  auto blob = QP_TRY(blobs::put_blob(store, bytes));
  Recording at;
  at.job = job_id;
  at.account = account;
  at.folder = folder_id;
  at.source = source;
  auto recorded = record_destination_message(store, at, copy, blob);
  if (!recorded || !recorded->second) {
    QP_CHECK(blobs::release_blob(store, blob));
  }
  if (!recorded) return std::unexpected(recorded.error());
  return LocalId::from_row(recorded->first);
}

}  // namespace quillpost_store::transfers
