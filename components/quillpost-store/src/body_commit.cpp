#include "quillpost_store/parts/body_commit.hpp"
#include "quillpost_platform/result.hpp"

#include <future>
#include <optional>

#include "blobs_internal.hpp"
#include "mail_rows_internal.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/blobs.hpp"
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

// Attaches one staged body inside the caller's transaction: the checks that the message is still
// the one fetched, the consumption of its staging row, the blob link, the search terms and the
// first use. True when attached, false when the message already held this very body. The search
// entry is left to `entries`, which the caller writes once the group's rows are written.
//
// Every refusal of this one body (Conflict, NotFound, Invalid) comes from the checks, before its first
// write; what fails after that is the database's and ends the caller's transaction. So a group of bodies
// needs no savepoint per body (a savepoint would also make the search index write each body's terms
// out as a segment of its own).
std::expected<bool, StoreError> attach_staged_body(
    mail_internal::StatementCache& sc, PendingChanges& changes, std::int64_t message_id,
    const quillpost_contracts::identity::RemoteRef& expected, std::uint64_t length,
    const Fingerprint& address, const std::optional<std::string>& staging_id, const SearchDocument& terms,
    const std::optional<std::string>& terms_text,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan, const std::optional<std::string>& snippet,
    mail_internal::SearchEntryWrites& entries) {
  if (plan) {
    if (plan->account_id != expected.account_id.value())
      return std::unexpected(StoreError::invalid("Mobile plan account mismatch"));
    QP_CHECK(mail_download::ensure_mail_policy_unchanged(sc.database(), *plan));
  }
  auto& stmt = *QP_TRY(
      sc.get("SELECT m.account_id,m.folder_id,m.remote_id,m.remote_rev,m.size,m.body_cached,m.blob_hash,"
             "a.kind IN (SELECT value FROM json_each(?2)) FROM messages m JOIN accounts a ON "
             "a.id=m.account_id WHERE "
             "m.id=?1"));
  QP_CHECK(stmt.bind_all(message_id,
                         quillpost_contracts::provider::store_texts_where(
                             &quillpost_contracts::provider::AccountKindBehaviour::listed_size_approximate)));
  auto row = QP_TRY(stmt.step());
  if (!row) {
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
  const bool same_ref = *acc == expected.account_id.value() &&
                        *remote_id == std::optional(expected.remote_id) && *remote_rev == expected.remote_rev;
  const bool size_recorded = *size == std::optional<std::int64_t>(static_cast<std::int64_t>(length));
  const bool same_size = *size_free || size_recorded;
  if (!same_ref || !same_size) {
    return std::unexpected(StoreError::conflict("Message changed before body caching completed"));
  }
  if (*cached) {
    if (*hash && hash->value().size() == 32 &&
        std::equal(address.bytes.begin(), address.bytes.end(), (*hash)->begin())) {
      return false;
    }
    return std::unexpected(StoreError::conflict("Canonical MIME cannot be overwritten"));
  }
  auto sidecar = QP_TRY(mail_internal::load_message_sidecar(sc, message_id));
  if (!sidecar.index) {
    return std::unexpected(StoreError::conflict("Cached search terms need reconciliation before deletion"));
  }
  // The first write: a reservation that is gone is refused before anything of this body was written.
  QP_CHECK(mail_internal::consume_cache_reservation(sc, staging_id.value_or(""), !staging_id.has_value()));
  QP_CHECK(mail_internal::map_search_entry(sc, message_id));
  entries.replace(message_id, std::move(*sidecar.index), terms);
  // One update of the row: it carries the search terms in their own column and leaves the sidecar, which
  // every visible-message index reads in its condition, as it was.
  std::optional<std::string> attachments_json;
  if (attachments) attachments_json = quillpost_contracts::json::to_json_text(*attachments);
  // A message stored without a preview (an IMAP or POP3 envelope carries none) takes the body's, or it would
  // be listed without one for good though its body is here; a preview the server gave stays.
  // A statement that sets the size rewrites the entry of every index over the size (four of them), even
  // with the same value; a body as long as its recorded size (every IMAP message) leaves it out.
  static const std::string attach_head =
      "UPDATE messages SET blob_hash=?2,fingerprint=?2,body_cached=1,search_terms_json=?3";
  static const std::string attach_tail =
      ",os_index_state='stale',"
      "os_index_at=NULL,attachments_json=CASE WHEN ?5 IS NULL THEN attachments_json ELSE ?5 END,"
      "has_attachments=CASE WHEN ?5 IS NULL THEN has_attachments ELSE ?6 END,"
      "snippet=CASE WHEN coalesce(snippet,'')='' THEN coalesce(?7,snippet) ELSE snippet END WHERE id=?1";
  static const std::string attach_sql = attach_head + ",size=?4" + attach_tail;
  static const std::string attach_same_size_sql = attach_head + attach_tail;
  // The caller's text is bound as it is, not copied.
  std::string written;
  const std::string& stored_terms = terms_text ? *terms_text : (written = write_search_terms(terms));
  QP_CHECK(sc.execute(size_recorded ? attach_same_size_sql : attach_sql, message_id, BlobParam{address.bytes},
                      mail_internal::search_terms_param(stored_terms), static_cast<std::int64_t>(length),
                      attachments_json, attachments && !attachments->empty(), snippet));
  QP_CHECK(sc.execute(
      "INSERT INTO content_access(message_id,used_at) VALUES(?1,unixepoch()) ON CONFLICT(message_id) "
      "DO UPDATE SET "
      "used_at=excluded.used_at",
      message_id));
  changes.push_back(StoreChange{ChangeScope::Messages,
                                ChangeKind::Upserted,
                                LocalId::from_row(*acc),
                                LocalId::from_row(*fol),
                                {LocalId::from_row(message_id)}});
  return true;
}

}  // namespace

std::expected<bool, StoreError> commit_downloaded_body(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> bytes, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan, const std::optional<std::string>& snippet) {
  auto reservation = QP_TRY(stage_download(store, bytes));
  auto committed = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<bool, StoreError> {
        mail_internal::StatementCache sc(db);
        mail_internal::SearchEntryWrites entries;
        auto attached = QP_TRY(attach_staged_body(sc, changes, message_id, expected, bytes.size(),
                                                  reservation.address(), reservation.staging_id(), terms,
                                                  std::nullopt, attachments, plan, snippet, entries));
        QP_CHECK(entries.write(sc));
        return attached;
      });
  if (committed && *committed) reservation.mark_consumed();
  return committed;
}

namespace {

// Failures that concern one body of a group: its message changed, went or no longer matches the
// plan. Anything else (the disk, the database) ends the whole group.
bool refused_alone(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::Conflict:
    case StoreErrorKind::NotFound:
    case StoreErrorKind::Invalid:
      return true;
    default:
      return false;
  }
}

// Gives back the staging rows of bodies that were not attached, then collects their blobs when
// nothing else holds them; failures are dropped (the next opening releases what is left).
void release_unattached(const Store& store, const std::vector<std::optional<std::string>>& staging,
                        const std::vector<Fingerprint>& addresses, const std::vector<bool>& attached) {
  bool any = false;
  for (std::size_t i = 0; i < staging.size(); ++i) any = any || (staging[i] && !attached[i]);
  if (!any) return;
  auto released =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        for (std::size_t i = 0; i < staging.size(); ++i) {
          if (staging[i] && !attached[i]) {
            QP_CHECK(unstage_in_transaction(db, *staging[i], addresses[i]));
          }
        }
        return {};
      });
  if (released) (void)blobs::collect_garbage(store);
}

}  // namespace

struct BodyFiles::Impl {
  blobs::UnsyncedBlobFiles files;
};

BodyFiles::BodyFiles() = default;
BodyFiles::BodyFiles(BodyFiles&&) noexcept = default;
BodyFiles& BodyFiles::operator=(BodyFiles&&) noexcept = default;
BodyFiles::~BodyFiles() = default;

bool BodyFiles::holds(const Fingerprint& address) const {
  return impl_ && impl_->files.holds_temporary(address);
}

std::expected<BodyFiles, StoreError> prepare_body_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses) {
  BodyFiles prepared;
  prepared.impl_ = std::make_unique<BodyFiles::Impl>(
      BodyFiles::Impl{QP_TRY(blobs::write_blob_temporaries(store, contents, addresses))});
  return prepared;
}

namespace {

std::uint64_t length_of(const DownloadedBody& body) { return body.length.value_or(body.bytes.size()); }

}  // namespace

std::expected<std::vector<BodyOutcome>, StoreError> commit_downloaded_bodies(
    const Store& store, std::span<const DownloadedBody> bodies,
    const std::optional<mail_download::MobileMailPlan>& plan, BodyFiles* ahead, WriteDurability durability) {
  std::vector<BodyOutcome> outcomes(bodies.size(), BodyOutcome{false});
  if (bodies.empty()) return outcomes;
  auto staging_lock = QP_TRY(open_staging_lock(store.data_dir()));
  QP_CHECK(staging_lock.lock_exclusive());
  std::vector<Fingerprint> addresses;
  addresses.reserve(bodies.size());
  for (const auto& body : bodies) {
    addresses.push_back(body.address
                            ? *body.address
                            : quillpost_contracts::identity::fingerprint_of(std::as_bytes(body.bytes)));
  }
  std::vector<std::optional<std::string>> staging(bodies.size());
  std::vector<bool> attached(bodies.size(), false);
  // A body given by its length alone can only be committed with the file written for it ahead.
  std::vector<bool> writable(bodies.size(), true);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto& body = bodies[i];
    if (!body.length || *body.length == body.bytes.size()) continue;
    writable[i] = body.address && ahead != nullptr && ahead->holds(addresses[i]);
    if (!writable[i])
      outcomes[i] = std::unexpected(StoreError::invalid("Body bytes let go without their file"));
  }
  std::optional<blobs::BlobLockGuard> blob_lock(QP_TRY(blobs::take_blob_lock(store)));
  QP_CHECK(run_write_transaction(
      store,
      [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto budget = QP_TRY(load_budget(db));
        // Compiled once for the group's bodies, as the rows' statements below.
        mail_internal::StatementCache sc(db);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          if (!writable[i]) continue;
          auto id = mail_internal::stage_in_transaction(sc, budget, addresses[i],
                                                        static_cast<std::int64_t>(length_of(bodies[i])));
          if (!id && id.error().kind() != StoreErrorKind::CacheLimit) return std::unexpected(id.error());
          if (!id) {
            outcomes[i] = std::unexpected(id.error());
            continue;
          }
          staging[i] = std::move(*id);
        }
        return {};
      },
      durability));
  std::vector<std::span<const std::uint8_t>> contents;
  std::vector<Fingerprint> content_addresses;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!staging[i]) continue;
    contents.push_back(bodies[i].bytes);
    content_addresses.push_back(addresses[i]);
  }
  // The files are written, made durable and read back on another thread while the rows that will point
  // at them are written; the rows commit only once all that has succeeded, so no row is ever durable
  // before its file. The blob lock is held until then.
  std::optional<blobs::UnsyncedBlobFiles> files;
  std::future<std::expected<void, StoreError>> finishing;
  if (!contents.empty()) {
    // Files written ahead are named now that their staging rows have committed (a named file whose staging
    // a power cut took back holds a content no row names; stored again, it is found and kept); the others
    // are written here.
    files.emplace();
    if (ahead != nullptr && ahead->impl_) files = std::move(ahead->impl_->files);
    finishing = std::async(std::launch::async, [&]() -> std::expected<void, StoreError> {
      QP_CHECK(blobs::name_blob_files(store, *files, contents, content_addresses));
      return blobs::finish_blob_files(*files);
    });
  }
  auto files_settled = [&]() -> std::expected<void, StoreError> {
    std::expected<void, StoreError> settled{};
    if (finishing.valid()) settled = finishing.get();
    blob_lock.reset();
    return settled;
  };
  auto committed = run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // The group's statements are compiled once and reused for every body.
        mail_internal::StatementCache sc(db);
        mail_internal::SearchEntryWrites entries;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          if (!staging[i]) continue;
          const auto& body = bodies[i];
          // A body refused alone wrote nothing (see attach_staged_body); the others go on.
          auto outcome = attach_staged_body(sc, changes, body.message_id, body.expected, length_of(body),
                                            addresses[i], staging[i], body.terms, body.terms_text,
                                            body.attachments, plan, body.snippet, entries);
          if (!outcome && !refused_alone(outcome.error())) return std::unexpected(outcome.error());
          outcomes[i] = outcome;
        }
        QP_CHECK(entries.write(sc));
        QP_CHECK(files_settled());
        return {};
      },
      durability);
  // A transaction that ended early still waits for the files before their staging rows are given back.
  (void)files_settled();
  if (committed) {
    for (std::size_t i = 0; i < bodies.size(); ++i) attached[i] = staging[i] && outcomes[i] && *outcomes[i];
  }
  release_unattached(store, staging, addresses, attached);
  if (!committed) return std::unexpected(committed.error());
  return outcomes;
}
}  // namespace quillpost_store::content_cache
