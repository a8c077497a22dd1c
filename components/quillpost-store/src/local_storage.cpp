/*
 * Implements the contract's LocalStorage interface on top of the store, and holds the write paths
 * for importing, re-keywording and removing a message. The adapter class unwraps LocalId values to
 * row ids, calls a store function and turns a StoreError into a LocalStorageError on the way back.
 * Import puts the content blob first, then checks for a duplicate and inserts the row inside one
 * write transaction, and gives the blob reference back if no row took it. Removals meet in one
 * routine that runs its guards first, then takes the message out of the search index, its thread,
 * its blob and the folder totals. The search terms saved at import are the ones a later removal
 * needs.
 */
#include "quillpost_store/parts/local_storage.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/parts/contact_rows.hpp"
#include "quillpost_store/parts/flag_changes.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_folders_account.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_mail.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_insertion.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/submissions.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store {

namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::LocalMessagePage;
using quillpost_contracts::provider::LocalStorageError;
using quillpost_contracts::provider::LocalStorageResult;

namespace {

/// A row the store made without a remote id (a transfer's copy) is named by its id in decimal, as
/// every message the provider imports is.
model::Message with_remote_id(model::Message message) {
  // A row with id 42 and an empty remote id leaves here as "42", the same name
  // import_local_message answers for the row it has just inserted. The change is made on the copy
  // handed out, and nothing is written back to the store.
  if (message.remote.remote_id.empty()) message.remote.remote_id = std::to_string(message.id.value());
  return message;
}

/// An event row without a remote id is named by its id in decimal, as the provider writes them.
model::Event event_with_remote_id(model::Event event) {
  if (event.remote.remote_id.empty()) event.remote.remote_id = std::to_string(event.id.value());
  return event;
}

/// A contact the editor made without a remote id is named by its id in decimal too.
model::Contact contact_with_remote_id(model::Contact contact) {
  if (contact.remote.remote_id.empty()) contact.remote.remote_id = std::to_string(contact.id.value());
  return contact;
}

/// The terms a message was indexed with, or none for a message that was never indexed.
std::expected<std::optional<SearchDocument>, StoreError> indexed_terms(const Store& store,
                                                                       std::int64_t message) {
  // Reads the terms from the message's sidecar. An error here does not yet settle the matter,
  // because it is harmful only if the message really has an entry in the full-text index.
  auto read = load_search_terms_for_deletion(store, message);
  if (read) return std::optional<SearchDocument>(std::move(*read));
  // A message that does not exist ends the lookup here. Passed further, it would have no map entry
  // either and would look like an existing message that was never indexed.
  if (read.error() == StoreError::not_found() || is_no_rows(read.error()))
    return std::unexpected(StoreError::not_found());
  auto reader = QP_TRY(reader_connection(store));
  auto indexed = QP_TRY(lookup_value<std::int64_t>(
      reader.db(), "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", message));
  // The index holds an entry but its terms cannot be read. Without the exact terms the entry
  // cannot be subtracted, so the read error is passed on and the removal does not start.
  if (indexed != 0) return std::unexpected(read.error());
  // With no entry in the map there is nothing to subtract, so the failed read does not matter. The
  // empty optional tells remove_in to leave the index alone.
  return std::optional<SearchDocument>();
}

// Narrows a store error to the kinds the provider interface knows. Unsupported, Conflict and
// Invalid keep their message; NotFound, Forbidden and Failed carry an empty one.
LocalStorageError to_local(const StoreError& error) {
  using Kind = LocalStorageError::Kind;
  // Tested before the kind, so that a query that matched no row is reported as NotFound whatever
  // kind its error carries, and cannot end up as Failed in the default branch.
  if (is_no_rows(error)) return {Kind::NotFound, {}};
  switch (error.kind()) {
    case StoreErrorKind::NotFound:
      return {Kind::NotFound, {}};
    case StoreErrorKind::Forbidden:
      return {Kind::Forbidden, {}};
    case StoreErrorKind::Unsupported:
      return {Kind::Unsupported, std::string(error.message())};
    case StoreErrorKind::Conflict:
      return {Kind::Conflict, std::string(error.message())};
    case StoreErrorKind::Invalid:
      return {Kind::Invalid, std::string(error.message())};
    // Kinds without a counterpart in the interface become Failed, and their message is dropped
    // here.
    default:
      return {Kind::Failed, {}};
  }
}

// Converts the result of a store call in one step, for methods whose value needs no rework.
// Methods that change the value first, such as those filling in a remote id, call to_local
// themselves.
template <class T>
LocalStorageResult<T> local_result(std::expected<T, StoreError> result) {
  if (!result) return std::unexpected(to_local(result.error()));
  // An expected of void has no value to move out, so the choice is made at compile time; the other
  // branch would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The adapter keeps no state besides its Store, so what one call leaves for the next is in the
// store itself. It is declared in the unnamed namespace and handed out through make_local_storage
// as the interface type.
class StoreLocalStorage final : public quillpost_contracts::provider::LocalStorage {
 public:
  explicit StoreLocalStorage(Store store) : store_(std::move(store)) {}

  LocalStorageResult<LocalId> ensure_local_folders_account(
      const quillpost_contracts::provider::CapabilitySet& capabilities) override {
    return local_result(accounts::ensure_local_folders_account(store_, capabilities));
  }

  LocalStorageResult<std::vector<model::Folder>> list_folders(LocalId account) override {
    return local_result(quillpost_store::list_folders(store_, account));
  }

  LocalStorageResult<model::Folder> find_folder(const RemoteRef& folder) override {
    return local_result(find_folder_by_remote_id(store_, folder));
  }

  LocalStorageResult<model::Folder> get_folder(LocalId folder) override {
    return local_result(quillpost_store::get_folder(store_, folder.value()));
  }

  LocalStorageResult<model::Folder> create_folder(LocalId account, std::optional<LocalId> parent,
                                                  std::string_view name) override {
    // An absent parent stays absent instead of turning into a row id such as 0, which the store
    // would have to tell apart from a real folder.
    std::optional<std::int64_t> parent_id;
    if (parent) parent_id = parent->value();
    return local_result(quillpost_store::create_folder(store_, account.value(), parent_id, name));
  }

  LocalStorageResult<void> rename_folder(LocalId folder, std::string_view name) override {
    return local_result(quillpost_store::rename_folder(store_, folder.value(), name));
  }

  LocalStorageResult<void> delete_empty_folder(LocalId folder) override {
    return local_result(quillpost_store::delete_empty_folder(store_, folder.value()));
  }

  LocalStorageResult<LocalMessagePage> page_folder_messages(LocalId folder, std::uint64_t offset,
                                                            std::uint32_t limit) override {
    return local_result(page(folder.value(), offset, limit));
  }

  LocalStorageResult<model::Message> find_message(LocalId account, std::string_view remote_id) override {
    auto found = find_message_by_remote_id(store_, account.value(), remote_id);
    if (!found) return std::unexpected(to_local(found.error()));
    // The row may have been stored without a remote id, so the name is filled in before the
    // message reaches the provider, as page does for a whole list.
    return with_remote_id(std::move(*found));
  }

  LocalStorageResult<std::string> read_content(
      const quillpost_contracts::identity::Fingerprint& address) override {
    auto bytes = blobs::read_blob(store_, address);
    if (!bytes) return std::unexpected(to_local(bytes.error()));
    // Copies the blob into a string of its own, so the caller's text does not depend on the buffer
    // that was read. read_shared_content passes the shared bytes on without this copy.
    return std::string(bytes->begin(), bytes->end());
  }

  LocalStorageResult<support::SharedBytes> read_shared_content(
      const quillpost_contracts::identity::Fingerprint& address) override {
    auto bytes = blobs::read_blob_shared(store_, address);
    if (!bytes) return std::unexpected(to_local(bytes.error()));
    return std::move(*bytes);
  }

  LocalStorageResult<void> apply_flags(LocalId message, const support::FlagsPatch& patch) override {
    // The provider changes its own mailbox: nothing to replay, and no job to wait for.
    auto applied = apply_flag_changes(store_, {message.value()}, patch, false);
    if (!applied) return std::unexpected(to_local(applied.error()));
    return {};
  }

  LocalStorageResult<void> set_keywords(LocalId message, const std::vector<std::string>& add,
                                        const std::vector<std::string>& remove) override {
    return local_result(set_message_keywords(store_, message.value(), add, remove));
  }

  LocalStorageResult<void> move_messages(const std::vector<LocalId>& messages, LocalId target) override {
    std::vector<std::int64_t> ids;
    ids.reserve(messages.size());
    for (const LocalId& id : messages) ids.push_back(id.value());
    // Each message moves once, whatever the caller listed twice.
    std::sort(ids.begin(), ids.end());
    if (messages.size() <= 256) ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return local_result(quillpost_store::move_messages(store_, ids, target.value()));
  }

  LocalStorageResult<void> remove_message(LocalId message) override {
    return local_result(remove_local_message(store_, message.value()));
  }

  LocalStorageResult<support::ImportOutcome> import_message(LocalId folder,
                                                            const support::MessageImport& item,
                                                            const support::RemoteMessage& parsed,
                                                            const std::string& body_text) override {
    // A message built just to carry the four fields that are indexed along with the body text. The
    // terms are computed here, before the write transaction, and go into the row with the import;
    // indexed_terms reads them back when the message is deleted.
    model::Message indexed;
    indexed.subject = parsed.subject;
    indexed.from = parsed.from;
    indexed.to = parsed.to;
    indexed.attachments = parsed.attachments;
    const SearchDocument terms = build_search_document(indexed, body_text);
    return local_result(import_local_message(store_, folder.value(), item, parsed, terms));
  }

  LocalStorageResult<std::vector<model::Calendar>> list_calendars(LocalId account) override {
    // The store lists calendars without regard to account, so the filter is applied here. An
    // account that has none gets an empty list and not an error.
    auto listed = calendar_rows::list_calendars(store_);
    if (!listed) return std::unexpected(to_local(listed.error()));
    std::vector<model::Calendar> calendars;
    for (auto& listing : *listed) {
      if (listing.calendar.account_id == account) calendars.push_back(std::move(listing.calendar));
    }
    // Ordered by id, so that the caller sees the same order from call to call, independent of the
    // order the listing came in.
    std::sort(calendars.begin(), calendars.end(),
              [](const model::Calendar& a, const model::Calendar& b) { return a.id.value() < b.id.value(); });
    return calendars;
  }

  LocalStorageResult<std::vector<model::AddressBook>> list_address_books(LocalId account) override {
    return local_result(quillpost_store::list_addressbooks(store_, account.value()));
  }

  LocalStorageResult<std::vector<model::Event>> page_calendar_events(LocalId calendar,
                                                                     const support::DateRange& range,
                                                                     std::uint32_t offset,
                                                                     std::uint32_t limit) override {
    // An event with added dates (RDATE) but no rule is listed whatever the window, as a recurring one is:
    // taken by its first instance alone, a window holding only its added occurrences would miss it.
    auto rows =
        calendar_rows::list_local_events(store_, calendar.value(), range.from, range.to, offset, limit);
    if (!rows) return std::unexpected(to_local(rows.error()));
    std::vector<model::Event> events;
    events.reserve(rows->size());
    // The row holds more than the event; just the event is moved out, and it gets its decimal name
    // if it has no remote id.
    for (auto& row : *rows) events.push_back(event_with_remote_id(std::move(row.event)));
    return events;
  }

  LocalStorageResult<std::vector<model::Contact>> page_address_book_contacts(LocalId address_book,
                                                                             std::uint32_t offset,
                                                                             std::uint32_t limit) override {
    auto contacts = contact_rows::list_addressbook_contacts(store_, address_book.value(), offset, limit);
    if (!contacts) return std::unexpected(to_local(contacts.error()));
    // Works in place: each contact is moved into the helper's parameter and the result is assigned
    // back to the same slot, so the page keeps its order and no second vector is needed.
    for (auto& contact : *contacts) contact = contact_with_remote_id(std::move(contact));
    return std::move(*contacts);
  }

  LocalStorageResult<model::Event> get_event(LocalId event) override {
    auto row = calendar_rows::load_event_row(store_, event.value());
    if (!row) return std::unexpected(to_local(row.error()));
    return event_with_remote_id(std::move(row->event));
  }

  LocalStorageResult<model::Contact> get_contact(LocalId contact) override {
    auto row = contact_rows::get_contact(store_, contact.value());
    if (!row) return std::unexpected(to_local(row.error()));
    return contact_with_remote_id(std::move(row->contact));
  }

  LocalStorageResult<quillpost_contracts::provider::LocalItemWritten> write_event(
      const quillpost_contracts::provider::LocalEventWrite& item) override {
    return local_result(calendar_rows::upsert_local_event(store_, item));
  }

  LocalStorageResult<quillpost_contracts::provider::LocalItemWritten> write_contact(
      const quillpost_contracts::provider::LocalContactWrite& item) override {
    return local_result(contact_rows::upsert_local_contact(store_, item));
  }

  LocalStorageResult<void> delete_event(LocalId event) override {
    // Local Folders items carry no revision of the caller's: the stored one is the one deleted.
    return local_result(calendar_rows::delete_event(store_, event.value(), std::nullopt, false));
  }

  LocalStorageResult<void> delete_contact(LocalId contact) override {
    return local_result(contact_rows::delete_local_contact(store_, contact.value()));
  }

  LocalStorageResult<std::optional<std::string>> load_setting(std::string_view key) override {
    // The reader is held in a local variable because the lookup borrows its database handle; it
    // has to live until the value has been read.
    auto reader = reader_connection(store_);
    if (!reader) return std::unexpected(to_local(reader.error()));
    return local_result(setting_value_json(reader->db(), key));
  }

  LocalStorageResult<void> store_setting(std::string_view key, std::string_view value_json) override {
    // Takes the writer connection directly and not through run_write_transaction, so this method
    // queues no StoreChange of its own for the setting.
    auto writer = writer_connection(store_);
    if (!writer) return std::unexpected(to_local(writer.error()));
    auto written = put_setting(writer->db(), key, value_json);
    if (!written) return std::unexpected(to_local(written.error()));
    return {};
  }

  LocalStorageResult<void> delete_setting(std::string_view key) override {
    return local_result(quillpost_store::delete_setting(store_, key));
  }

 private:
  // Reads one page for page_folder_messages and keeps StoreError as its error type, so that QP_TRY
  // can be used inside and the translation happens once, in the caller.
  std::expected<LocalMessagePage, StoreError> page(std::int64_t folder, std::uint64_t offset,
                                                   std::uint32_t limit) const {
    // A page starting past every 32-bit offset is past the last message: the count fits in 32 bits.
    const auto first = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, UINT32_MAX));
    auto found = QP_TRY(quillpost_store::page_folder_messages(store_, folder, std::nullopt, first, limit));
    LocalMessagePage page;
    page.total = found.total;
    page.messages.reserve(found.messages.size());
    for (model::Message& message : found.messages)
      page.messages.push_back(with_remote_id(std::move(message)));
    return page;
  }

  // Passed to the store functions by the methods above; held by value, so the adapter does not
  // depend on the lifetime of the caller's Store object.
  Store store_;
};

}  // namespace

// Imports one raw message into a folder and answers whether it was added or already there. The
// folder is read before the transaction to learn its account and to refuse a virtual one. The blob
// is also stored before it, so each outcome other than a new row has to give the blob's reference
// back at the end.
std::expected<support::ImportOutcome, StoreError> import_local_message(const Store& store,
                                                                       std::int64_t folder_id,
                                                                       const support::MessageImport& item,
                                                                       const support::RemoteMessage& parsed,
                                                                       const SearchDocument& terms) {
  // Checked before anything is stored, because the fingerprint serves both as the address of the
  // blob and as the key of the duplicate check below.
  if (!item.fingerprint_matches()) return std::unexpected(StoreError::invalid("MIME fingerprint mismatch"));
  auto folder = QP_TRY(get_folder(store, folder_id));
  if (folder.is_virtual) return std::unexpected(StoreError::invalid("Cannot import into a virtual folder"));

  // Both views point into the item's own bytes without copying, so the item must stay alive until
  // the blob is stored and the size is taken.
  const std::string_view raw = item.bytes();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  // The blob's reference is ours until a new row takes it over.
  auto blob = QP_TRY(blobs::put_blob(store, bytes));
  auto outcome = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<support::ImportOutcome, StoreError> {
        const std::int64_t owner = folder.account_id.value();
        const LocalId account = folder.account_id;
        const BlobParam hash{std::span<const std::uint8_t>(blob.bytes.data(), blob.bytes.size())};
        // Looked up inside the transaction that also inserts, so the check and the insert work on
        // the same state. The folder is part of the condition: the same MIME content in another
        // folder is no duplicate.
        auto existing = QP_TRY(absent_when_no_rows(lookup_value<std::optional<std::string>>(
            db, "SELECT remote_id FROM messages WHERE folder_id=?1 AND fingerprint=?2", folder_id, hash)));
        if (existing && *existing)
          return support::ImportOutcome::already_present(RemoteRef{account, **existing, std::nullopt});

        std::vector<std::string> keywords = item.meta.keywords;
        // Sorting has to come first, because std::unique drops only equal neighbours: "b", "a",
        // "b" becomes "a", "b", "b" and then "a", "b".
        std::sort(keywords.begin(), keywords.end());
        keywords.erase(std::unique(keywords.begin(), keywords.end()), keywords.end());
        NewMessage stored;
        stored.account_id = owner;
        stored.folder_id = folder_id;
        stored.fingerprint = blob;
        stored.size = static_cast<std::int64_t>(raw.size());
        stored.received_at = item.meta.received_at;
        stored.flags = item.meta.flags;
        stored.keywords = std::move(keywords);
        stored.search = terms;
        // The id comes from the message counter, not from SQLite: SQLite hands the id of the newest message
        // out again once that message is removed, and whatever still names the removed one (an open view,
        // a job's items) would then name the imported message.
        stored.id = QP_TRY(next_local_row_id(db, LocalIdKind::Message));
        // The insert goes before the recount below, since totals counted earlier would not include
        // the new message.
        const std::int64_t message = QP_TRY(insert_message(db, stored, parsed));
        // Counted as every other write counts a folder: a bare count of the folder's rows would take in the
        // messages it does not show (waiting for purge, discarded drafts, on their way to the trash), and
        // its total would disagree with its own list until the next write recounted it.
        QP_CHECK(recount_folder_totals(db, owner));
        changes.push_back(StoreChange{ChangeScope::Messages,
                                      ChangeKind::Upserted,
                                      account,
                                      LocalId::from_row(folder_id),
                                      {LocalId::from_row(message)}});
        // The new message is named by its decimal id, which is also what with_remote_id answers
        // when the row is read later without a remote id.
        return support::ImportOutcome::imported(RemoteRef{account, std::to_string(message), std::nullopt});
      });
  // Covers both a failed transaction and a message that was already present. If the same content
  // is imported twice, the second put_blob takes a reference that no new row will own, and it is
  // released here. After a real import the row owns the reference, and releasing it would leave
  // the row pointing at content the store may drop.
  if (!outcome || !outcome->is_imported()) {
    QP_CHECK(blobs::release_blob(store, blob));
  }
  return outcome;
}

// Changes keywords by reading the current set, editing it and writing the whole list back. The
// read and the write share one transaction, so that another writer's keywords cannot be lost
// between them. A change is queued even when the set ends up as it was.
std::expected<void, StoreError> set_message_keywords(const Store& store, std::int64_t message_id,
                                                     const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        const model::Message message =
            QP_TRY(query_message_record(db, "SELECT * FROM messages WHERE id=?1", message_id));
        std::set<std::string> keywords = message.keywords;
        // Additions go in before removals, so a keyword named in both lists ends up removed. From
        // "a", adding "b" and "c" and removing "c" leaves "a" and "b". Adding one that is present
        // or removing one that is absent has no effect.
        keywords.insert(add.begin(), add.end());
        for (const std::string& keyword : remove) keywords.erase(keyword);
        // Taken from a std::set, the list is sorted and free of duplicates, the same form
        // import_local_message stores.
        const std::vector<std::string> sorted(keywords.begin(), keywords.end());
        QP_CHECK(raw_sql(db).execute("UPDATE messages SET keywords_json=?1 WHERE id=?2",
                                     write_stored_json(sorted), message_id));
        changes.push_back(StoreChange{
            ChangeScope::Messages, ChangeKind::Changed, message.account_id, message.folder_id, {message.id}});
        return {};
      });
}

namespace {

/// What a removal is asked to do besides deleting the row.
struct Removal {
  std::int64_t message_id = 0;
  /// The terms of the message's full-text entry; none for a message that was never indexed.
  std::optional<SearchDocument> terms;
  // Also the kind announced to listeners. Evicted brings an extra check in remove_in, which
  // refuses messages that are protected or still have operations to replay.
  ChangeKind kind = ChangeKind::Removed;
  // The job item under which a move deletes its source. When it is empty, the message must not be
  // part of a transfer.
  std::optional<VerifiedMoveItem> move;
  /// Only a message of the Local Folders account may go (any other is answered as missing).
  bool local_only = false;
};

// Does the work of a removal inside the caller's transaction. The guards come first and return
// before anything is written; then follow the index entry, the row, its thread, its blob reference
// and the totals. Keep that order when adding a step: the later ones count on the row being gone.
std::expected<void, StoreError> remove_in(Database& db, PendingChanges& changes, const Removal& removal) {
  const std::int64_t message_id = removal.message_id;
  // Read up front because the account, folder, thread and blob are needed after the row that names
  // them has been deleted.
  auto row = lookup_row<std::int64_t, std::int64_t, std::optional<std::int64_t>, std::optional<Bytes>>(
      db, "SELECT account_id,folder_id,thread_id,blob_hash FROM messages WHERE id=?1", message_id);
  if (!row) {
    if (is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
    return std::unexpected(row.error());
  }
  const auto& [account, folder, thread, hash] = *row;
  if (removal.local_only && account != QP_TRY(local_account_id(db)))
    return std::unexpected(StoreError::not_found());
  QP_CHECK(ensure_draft_editable(db, message_id));
  if (removal.move) {
    // Only the source of a move whose copy was verified leaves, and only while its job still runs.
    if (!QP_TRY(is_verified_local_move_item(db, removal.move->job_id, removal.move->seq, message_id,
                                            model::JobKind::MoveMessages)))
      return std::unexpected(StoreError::conflict("Source deletion requires an active verified move"));
  } else {
    QP_CHECK(ensure_message_not_in_transfer(db, message_id));
  }
  // Applies to cache eviction alone; a removal of kind Removed passes by. Either reason is enough
  // to refuse, and the second query runs only if the first finds no protection.
  if (removal.kind == ChangeKind::Evicted && (QP_TRY(message_is_protected(db, message_id)) ||
                                              QP_TRY(send_replay::replayable_ops_filter(db, message_id))))
    return std::unexpected(StoreError::conflict("Message is protected from cache eviction"));
  // A contentless index cannot check what it is told to delete: an entry that was never written is left
  // alone rather than subtracted from the index.
  if (removal.terms &&
      QP_TRY(lookup_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)",
                                message_id))) {
    QP_CHECK(remove_from_search_index(db, message_id, *removal.terms));
  }
  QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", message_id));
  // Done after the delete, since until then the message itself would still count as a use of its
  // thread.
  if (thread) {
    QP_CHECK(delete_thread_if_unused(db, *thread));
  }
  // A row need not have a blob: one inserted from server headers is written without a blob hash.
  // The release runs on the transaction's own connection, so it belongs to the same write as the
  // delete, unlike the release in import_local_message.
  if (hash) {
    QP_CHECK(blobs::release_blob_reference(db, *hash));
  }
  // Counted after the delete, so that the totals no longer include the message.
  QP_CHECK(recount_folder_totals(db, account));
  changes.push_back(StoreChange{ChangeScope::Messages,
                                removal.kind,
                                LocalId::from_row(account),
                                LocalId::from_row(folder),
                                {LocalId::from_row(message_id)}});
  return {};
}

// Gives remove_in a write transaction of its own; remove_message and remove_local_message both go
// through it.
std::expected<void, StoreError> run_removal(const Store& store, const Removal& removal) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) { return remove_in(db, changes, removal); });
}

}  // namespace

// Removes a message of any account, with terms the caller has loaded beforehand. Passing a move
// item replaces the check that the message is in no transfer with the check that this item is a
// verified, active move.
std::expected<void, StoreError> remove_message(const Store& store, std::int64_t message_id,
                                               const SearchDocument& terms, ChangeKind kind,
                                               std::optional<VerifiedMoveItem> move) {
  return run_removal(store, Removal{message_id, terms, kind, move, false});
}

// Deletes the source of one item of a move job. The journal is read before the transaction and
// serves just to find the message id; remove_in checks the item again inside it, so a job that
// ends in between gives a conflict and the source stays.
std::expected<void, StoreError> remove_moved_source_message(const Store& store, std::int64_t job_id,
                                                            std::uint32_t seq, const SearchDocument& terms) {
  auto journal = QP_TRY(transfers::load_transfer_journal(store, job_id));
  for (const auto& item : journal.items) {
    // With items 0 and 1 naming messages 31 and 32, a seq of 1 removes 32. A seq that the journal
    // does not hold falls out of the loop and is answered as not found.
    if (item.seq != seq) continue;
    return remove_message(store, item.message_id, terms, ChangeKind::Removed, VerifiedMoveItem{job_id, seq});
  }
  return std::unexpected(StoreError::not_found());
}

std::expected<void, StoreError> remove_local_message(const Store& store, std::int64_t message_id) {
  // The full-text entry is removed with the terms it was written with, read before the write, rather than
  // with terms rebuilt from the content: a message whose stored content no longer reads or parses can still
  // be deleted.
  auto terms = QP_TRY(indexed_terms(store, message_id));
  // The last argument limits the removal to the Local Folders account. The terms may be empty
  // here, in which case the index is not touched.
  return run_removal(store, Removal{message_id, std::move(terms), ChangeKind::Removed, std::nullopt, true});
}

// The way to obtain the adapter from outside, as its class is local to this source. The Store is
// moved in, and the caller shares ownership of the result.
std::shared_ptr<quillpost_contracts::provider::LocalStorage> make_local_storage(Store store) {
  return std::make_shared<StoreLocalStorage>(std::move(store));
}

}  // namespace quillpost_store
