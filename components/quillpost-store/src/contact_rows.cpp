/*
 * Reads contacts and address books through reader connections, and changes contacts inside write
 * transactions that also keep the references on their card blobs in step. A contact's card hash
 * serves as its revision, so save_contact and delete_contact compare it with the one the caller
 * saw before they touch the row. Those two also check the address book's rights and, for an
 * account that syncs with a server, queue an operation beside the row change. upsert_local_contact
 * and delete_local_contact skip the rights check and queue nothing. Each change that is made is
 * added to the transaction's list of changes.
 */
#include "quillpost_store/parts/contact_rows.hpp"

#include <algorithm>
#include <span>

#include "collaboration_rows_internal.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "refused_changes_internal.hpp"

namespace quillpost_store::contact_rows {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::LocalContactWrite;
using quillpost_contracts::provider::LocalItemWritten;

using collaboration_rows::kNotRemoved;

// Deleting a contact of a syncing account leaves its row in place and queues an operation, so a
// listing needs this condition to hide the row meanwhile. The quotes inside '"DeleteContact"'
// belong to the stored value. The query around it must join both accounts and contacts.
constexpr std::string_view kNotBeingDeleted =
    "NOT EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=accounts.id AND o.kind='\"DeleteContact\"' "
    "AND o.state IN ('pending','inflight','failed') "
    "AND CAST(json_extract(o.payload_json,'$.item') AS INTEGER)=contacts.id)";

// contact_from_row reads these columns by name, account_kind included, so a change of alias must
// be made in both places. The trailing space lets a WHERE clause be appended.
constexpr std::string_view kContactColumns =
    "SELECT contacts.*,addressbooks.account_id,accounts.kind AS account_kind FROM contacts "
    "JOIN addressbooks ON addressbooks.id=contacts.addressbook_id "
    "JOIN accounts ON accounts.id=addressbooks.account_id ";
// Has the same joins as kContactColumns, because kNotBeingDeleted refers to accounts.id, but
// yields the ids alone: list_contacts filters and pages on them before it reads whole rows.
constexpr std::string_view kContactIds =
    "SELECT contacts.id FROM contacts JOIN addressbooks ON addressbooks.id=contacts.addressbook_id "
    "JOIN accounts ON accounts.id=addressbooks.account_id ";

// The most contacts one listing answers.
constexpr std::uint32_t kMaxContactPage = 200;

// Keeps a column without a value apart from one that cannot be read: the first gives an empty
// optional, the second the error of hash_from_column_bytes.
std::expected<std::optional<Fingerprint>, StoreError> hash_of(
    std::optional<std::vector<std::uint8_t>> bytes) {
  if (!bytes) return std::optional<Fingerprint>{};
  return hash_from_column_bytes(std::move(*bytes));
}

// Expects a statement built on kContactColumns and standing on a row. The first column that fails
// to read ends the whole read with its error. Names, notes and labelled lists that are null come
// out empty, so callers cannot tell null from empty.
std::expected<ContactRow, StoreError> contact_from_row(const Statement& row) {
  ContactRow out;
  model::Contact& c = out.contact;
  c.id = QP_TRY(read_id_column(row, "id"));
  c.addressbook_id = QP_TRY(read_id_column(row, "addressbook_id"));
  c.remote.account_id = QP_TRY(read_id_column(row, "account_id"));
  c.remote.remote_id = model::stored_remote_id(QP_TRY(row.get<std::optional<std::string>>("remote_id")));
  c.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  // The row stores one server revision; etag and remote.remote_rev both carry it.
  c.etag = c.remote.remote_rev;
  c.uid = QP_TRY(row.get<std::string>("uid"));
  // The card's hash is the contact's revision: a row without one does not read.
  c.vcard_blob_ref =
      QP_TRY(hash_from_column_bytes(QP_TRY(row.get<std::vector<std::uint8_t>>("vcard_blob_hash"))));
  auto photo = QP_TRY(read_photo_blob_hash_column(row));
  c.photo_blob_ref = QP_TRY(hash_of(std::move(photo)));
  c.display_name = QP_TRY(row.get<std::optional<std::string>>("display_name")).value_or("");
  c.given = QP_TRY(row.get<std::optional<std::string>>("given")).value_or("");
  c.family = QP_TRY(row.get<std::optional<std::string>>("family")).value_or("");
  c.org = QP_TRY(row.get<std::optional<std::string>>("org")).value_or("");
  c.title = QP_TRY(row.get<std::optional<std::string>>("title")).value_or("");
  c.notes = QP_TRY(row.get<std::optional<std::string>>("notes")).value_or("");
  c.emails = QP_TRY(read_labelled_json(row, "emails_json")).value_or(std::vector<model::Labelled>{});
  c.phones = QP_TRY(read_labelled_json(row, "phones_json")).value_or(std::vector<model::Labelled>{});
  c.addresses = QP_TRY(read_labelled_json(row, "addresses_json")).value_or(std::vector<model::Labelled>{});
  out.account_kind = QP_TRY(row.get<std::string>("account_kind"));
  return out;
}

// Every contact row the statement gives, in its order.
std::expected<std::vector<model::Contact>, StoreError> read_contacts(Statement& stmt) {
  std::vector<model::Contact> contacts;
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    // A row that does not read fails the whole list instead of being left out of it.
    contacts.push_back(QP_TRY(contact_from_row(stmt)).contact);
  }
  return contacts;
}

// The contact with the id; no row is the SQL no-row error.
std::expected<ContactRow, StoreError> contact_in(Database& db, std::int64_t id) {
  // Works on whichever connection it is given, so within a write transaction it sees the rows as
  // that transaction has changed them so far. It applies no deletion filter: a contact whose
  // deletion is queued is still found.
  auto stmt = QP_TRY(raw_sql(db).prepare(std::string(kContactColumns) + "WHERE contacts.id=?1"));
  QP_CHECK(stmt.bind_all(id));
  if (!QP_TRY(stmt.step())) return std::unexpected(Database::no_rows_error());
  return contact_from_row(stmt);
}

// What a write needs to know of the address book: the account and its kind decide whether an
// operation is queued, and the remote fields are copied into that operation.
struct BookAccess {
  std::int64_t account_id = 0;
  std::string kind;
  std::string remote_id;
  std::optional<std::string> remote_rev;
};

// Refuses in a fixed order: an unknown book is the no-row error, a book without can_write is
// forbidden, and an account kind that takes no local changes is unsupported. Callers run it within
// their write transaction, before any row is changed.
std::expected<BookAccess, StoreError> writable_book(Database& db, std::int64_t addressbook_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT "
      "addressbooks.account_id,accounts.kind,addressbooks.can_write,coalesce(addressbooks.remote_id,''),"
      "addressbooks.remote_rev FROM addressbooks JOIN accounts ON accounts.id=addressbooks.account_id "
      "WHERE addressbooks.id=?1"));
  QP_CHECK(stmt.bind_all(addressbook_id));
  if (!QP_TRY(stmt.step())) return std::unexpected(Database::no_rows_error());
  BookAccess access;
  access.account_id = QP_TRY(stmt.get<std::int64_t>(0));
  access.kind = QP_TRY(stmt.get<std::string>(1));
  if (!QP_TRY(stmt.get<bool>(2))) return std::unexpected(StoreError::forbidden());
  if (!collaboration_rows::takes_local_changes(access.kind))
    return std::unexpected(StoreError::unsupported("Contact provider"));
  access.remote_id = QP_TRY(stmt.get<std::string>(3));
  access.remote_rev = QP_TRY(stmt.get<std::optional<std::string>>(4));
  return access;
}

// A change still to be sent holds the next one back; one the server refused as a conflict does not: its
// content stays on the contact, which the next change carries on (see refused_changes_internal.hpp).
std::expected<bool, StoreError> has_pending_change(Database& db, std::int64_t account_id, std::int64_t id) {
  // The state 'failed' does not count here, although kNotBeingDeleted counts it. The item is cast
  // to an integer so that it compares with the row id however the JSON holds it.
  return raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind IN "
      "('\"UpsertContact\"','\"DeleteContact\"') AND state IN ('pending','inflight') "
      "AND CAST(json_extract(payload_json,'$.item') AS INTEGER)=?2)",
      account_id, id);
}

// Must run in the transaction that changes the contact, so that row and operation belong together.
// Whether the operation creates or updates depends on the stored revision: a new contact 57 has
// the remote id "57" but no remote_rev, so `existing` stays empty and the server is asked to
// create it.
std::expected<void, StoreError> queue_contact_operation(Database& db, const BookAccess& access,
                                                        const model::Contact& contact, bool delete_item) {
  CollaborationOperation operation;
  operation.item = contact.id;
  operation.delete_item = delete_item;
  operation.collection.account_id = LocalId::from_row(access.account_id);
  operation.collection.remote_id = access.remote_id;
  operation.collection.remote_rev = access.remote_rev;
  // The server holds the contact once it has named a revision of it; until then the change creates it.
  if (!contact.remote.remote_id.empty() && contact.remote.remote_rev) operation.existing = contact.remote;
  operation.blob = contact.vcard_blob_ref;
  // Refused changes of this contact are closed before the new operation goes in, since the new one
  // carries the contact's content on.
  QP_CHECK(refused_changes::close(db, refused_changes::kContacts, access.account_id, contact.id.value()));
  QP_CHECK(insert_collaboration_op(db, access.account_id, operation));
  return {};
}

// The settings key that remembers a contact created in the address book with the UID.
std::string creation_key(std::int64_t addressbook_id, std::string_view uid) {
  // Book 7 and UID "a:b" give "internal.contact_creation.7:a:b". The book id is all digits, so the
  // first colon ends it and a colon in the UID cannot make two books share a key.
  return "internal.contact_creation." + std::to_string(addressbook_id) + ":" + std::string(uid);
}

// A LIKE pattern that finds `text` anywhere: the wildcard characters of the text match only themselves.
std::string contains_pattern(std::string_view text) {
  // The text 50%_a becomes %50\%\_a%. This works only in a LIKE that names the backslash with
  // ESCAPE, as the query in list_contacts does.
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace

// Works in two passes over one reader: the first finds the ids of the page, with filter and order
// applied, and the second reads each contact in full. Equal names are ordered by id, so that pages
// do not shuffle them.
std::expected<std::vector<model::Contact>, StoreError> list_contacts(
    const Store& store, const std::optional<std::vector<std::int64_t>>& addressbooks, std::string_view query,
    std::uint32_t offset, std::uint32_t limit) {
  std::vector<model::Contact> contacts;
  // An empty list asks for no book, while an absent one asks for every book. The query would find
  // nothing for "[]" either; returning here spares the connection.
  if (addressbooks && addressbooks->empty()) return contacts;
  // Books 3 and 8 become "[3,8]", which json_each spreads into rows: one bound parameter takes a
  // list of any length and the SQL text stays the same.
  std::string ids = "[";
  if (addressbooks) {
    for (std::size_t i = 0; i < addressbooks->size(); ++i) {
      if (i) ids += ",";
      ids += std::to_string((*addressbooks)[i]);
    }
  }
  ids += "]";
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              std::string(kContactIds) + "WHERE " + std::string(kNotRemoved) + " AND " +
              std::string(kNotBeingDeleted) +
              " AND (?1 IS NULL OR contacts.addressbook_id IN (SELECT value FROM json_each(?1)))"
              " AND (?2='' OR contacts.display_name LIKE ?3 ESCAPE '\\' OR contacts.org LIKE ?3 ESCAPE '\\'"
              // The addresses themselves, not the JSON they are stored in (whose keys and quotes every
              // contact with an address would match).
              " OR EXISTS(SELECT 1 FROM json_each(contacts.emails_json) e"
              " WHERE json_extract(e.value,'$.value') LIKE ?3 ESCAPE '\\'))"
              " ORDER BY contacts.display_name COLLATE NOCASE,contacts.id LIMIT ?4 OFFSET ?5"));
  // Without a list of books the parameter stays NULL, which switches the book filter off through
  // "?1 IS NULL"; the text "[]" would match no book.
  std::optional<std::string> id_list;
  if (addressbooks) id_list = ids;
  // An empty query switches the text filter off through "?2=''". A limit of 1,000 is cut to 200
  // without an error, so a caller that pages should move its offset by the number of contacts it
  // received, not by the number it asked for.
  QP_CHECK(stmt.bind_all(id_list, query, contains_pattern(query),
                         static_cast<std::int64_t>(std::min(limit, kMaxContactPage)),
                         static_cast<std::int64_t>(offset)));
  std::vector<std::int64_t> found;
  while (QP_TRY(stmt.step())) found.push_back(QP_TRY(stmt.get<std::int64_t>(0)));
  // Each contact is read on its own, as one lookup reads it: one that went meanwhile fails the list.
  for (const std::int64_t id : found) {
    if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
    auto row = contact_in(reader.db(), id);
    // Only the no-row error is turned into not found here; any other error leaves through the next
    // line as it is.
    if (!row && is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
    contacts.push_back(QP_TRY(std::move(row)).contact);
  }
  return contacts;
}

// Unlike list_contacts, this applies neither the removed nor the being-deleted filter, so contacts
// with a queued deletion are included. Names sort by the column's own collation, without NOCASE.
// An unknown address book gives an empty list, not an error.
std::expected<std::vector<model::Contact>, StoreError> list_addressbook_contacts(const Store& store,
                                                                                 std::int64_t addressbook_id,
                                                                                 std::uint32_t offset,
                                                                                 std::uint32_t limit) {
  // A larger limit is cut to this one without an error.
  constexpr std::uint32_t kMaxPage = 500;
  auto reader = QP_TRY(reader_connection(store));
  auto stmt =
      QP_TRY(raw_sql(reader.db())
                 .prepare(std::string(kContactColumns) +
                          "WHERE contacts.addressbook_id=?1 ORDER BY contacts.display_name,contacts.id "
                          "LIMIT ?2 OFFSET ?3"));
  QP_CHECK(stmt.bind_all(addressbook_id, static_cast<std::int64_t>(std::min(limit, kMaxPage)),
                         static_cast<std::int64_t>(offset)));
  return read_contacts(stmt);
}

// Also finds a contact whose deletion is still queued, because its row is there until then. A
// missing row becomes the not-found error that callers outside the store can tell from other SQL
// failures.
std::expected<ContactRow, StoreError> get_contact(const Store& store, std::int64_t contact_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto row = contact_in(reader.db(), contact_id);
  if (!row && is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
  return row;
}

namespace {

/// The card stored under a contact's UID, as its address book's lookup finds it.
struct StoredCard {
  std::int64_t id = 0;
  /// The stored hash; none when the column does not hold one of 32 bytes (it then equals no revision).
  std::optional<Fingerprint> hash;
};

// Looks within one address book, so the same UID in two books means two contacts. No match is an
// empty optional, not an error.
std::expected<std::optional<StoredCard>, StoreError> contact_with_uid(Database& db,
                                                                      std::int64_t addressbook_id,
                                                                      const std::string& uid) {
  auto stmt = QP_TRY(
      raw_sql(db).prepare("SELECT id,vcard_blob_hash FROM contacts WHERE addressbook_id=?1 AND uid=?2"));
  QP_CHECK(stmt.bind_all(addressbook_id, uid));
  if (!QP_TRY(stmt.step())) return std::optional<StoredCard>{};
  StoredCard card;
  card.id = QP_TRY(stmt.get<std::int64_t>(0));
  auto bytes = QP_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(1));
  // The size is checked before the copy because the target is a fixed array: longer bytes would
  // run past its end. A wrong size leaves the hash empty, where contact_from_row would fail the
  // read.
  if (bytes && bytes->size() == Fingerprint{}.bytes.size()) {
    card.hash.emplace();
    std::copy(bytes->begin(), bytes->end(), card.hash->bytes.begin());
  }
  return card;
}

// Gives back one reference on a card. Call it once for each reference dropped, in the transaction
// that stops the row from naming the card.
std::expected<void, StoreError> release(Database& db, const Fingerprint& blob) {
  QP_CHECK(blobs::release_blob_reference(db, Bytes(blob.bytes.begin(), blob.bytes.end())));
  return {};
}

StoreError pending_change_refusal() {
  return StoreError::conflict("This item has a pending server change; synchronize before editing again");
}

/// An edit: the contact stored under the card's UID must be the edited one at the revision the edit was based
/// on, and no earlier change of it may wait for the server; its old card's reference goes back.
std::expected<std::int64_t, StoreError> check_edit(Database& db, const ContactSave& save,
                                                   const BookAccess& access, bool server) {
  // Needs save.id to be set. This comes before the revision check, so a contact still waiting for
  // the server is reported as pending, not as changed.
  if (server && QP_TRY(has_pending_change(db, access.account_id, *save.id)))
    return std::unexpected(pending_change_refusal());
  // The lookup goes by the book and UID of the new record. An edit that alters either one finds no
  // contact, or one with another id, and ends in the conflict below.
  const auto found = QP_TRY(contact_with_uid(db, save.record.addressbook_id.value(), save.record.uid));
  // If two edits start from revision A and the first stores B, the second still expects A and is
  // refused, so B is not overwritten. A missing expected revision or an unreadable stored hash is
  // refused too.
  if (!found || found->id != *save.id || !found->hash || !save.expected_revision ||
      *found->hash != *save.expected_revision)
    return std::unexpected(StoreError::conflict("Contact changed; reload before saving"));
  // Drops the old card's reference while its hash is still known; write_fields then overwrites the
  // column. When the new card equals the old one, the reference that came with the save takes the
  // place of the one given back here.
  QP_CHECK(release(db, *found->hash));
  return found->id;
}

/// What a creation found: the contact it made, or the one made before with the same card.
struct Created {
  std::int64_t id = 0;
  // When true, save_contact returns the stored contact at once: no fields are written, no
  // operation is queued and no change is recorded.
  bool repeat = false;
};

/// A creation: a new row with a never-reused id and its creation token, or the contact already made with the
/// same card, whose reference on that card the repeat gives back.
std::expected<Created, StoreError> create_contact(Database& db, const ContactSave& save) {
  const model::Contact& record = save.record;
  const auto found = QP_TRY(contact_with_uid(db, record.addressbook_id.value(), record.uid));
  if (found) {
    // A stored hash that is missing does not equal the card either, so it counts as different
    // content.
    if (found->hash != save.blob)
      return std::unexpected(
          StoreError::conflict("Creation token already used with different contact content"));
    QP_CHECK(release(db, save.blob));
    return Created{found->id, true};
  }
  // The token outlives its contact: a save replayed after the contact was deleted must not bring it back
  // under a new id.
  const std::string key = creation_key(record.addressbook_id.value(), record.uid);
  if (QP_TRY(setting_exists(db, key)))
    return std::unexpected(StoreError::conflict("The created contact was deleted; start a new contact"));
  const std::int64_t id = QP_TRY(next_local_row_id(db, LocalIdKind::Contact));
  // The row starts with its keys alone and does not read as a contact until write_fields has given
  // it a card hash, which save_contact does next in the same transaction.
  QP_CHECK(raw_sql(db).execute("INSERT INTO contacts(id,addressbook_id,uid) VALUES(?1,?2,?3)", id,
                               record.addressbook_id.value(), record.uid));
  QP_CHECK(put_setting(db, key, std::to_string(id)));
  return Created{id, false};
}

// Replaces the card hash together with the fields shown from it, so that the two agree. It leaves
// the UID, address book, photo and remote columns alone. The old hash is lost here, so callers
// release its reference first.
std::expected<void, StoreError> write_fields(Database& db, std::int64_t id, const model::Contact& record,
                                             const Fingerprint& blob) {
  QP_CHECK(raw_sql(db).execute(
      "UPDATE contacts SET vcard_blob_hash=?2,display_name=?3,given=?4,family=?5,org=?6,title=?7,"
      "emails_json=?8,phones_json=?9,addresses_json=?10,notes=?11 WHERE id=?1",
      id, collaboration_rows::revision_param(blob), record.display_name, record.given, record.family,
      record.org, record.title, write_stored_json(record.emails), write_stored_json(record.phones),
      write_stored_json(record.addresses), record.notes));
  return {};
}

}  // namespace

// Rights are checked first, then the edit or creation settles the row id, and only then are fields
// written. The row, its card reference and the queued operation all change within one transaction.
std::expected<ContactRow, StoreError> save_contact(const Store& store, const ContactSave& save) {
  const model::Contact& record = save.record;
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<ContactRow, StoreError> {
        const BookAccess access = QP_TRY(writable_book(db, record.addressbook_id.value()));
        const bool server =
            quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server;
        std::int64_t id = 0;
        // The presence of an id alone tells an edit from a creation.
        if (save.id) {
          id = QP_TRY(check_edit(db, save, access, server));
        } else {
          const Created created = QP_TRY(create_contact(db, save));
          if (created.repeat) return contact_in(db, created.id);
          id = created.id;
        }
        QP_CHECK(write_fields(db, id, record, save.blob));
        // A contact without a server id takes its own id in decimal until its server names it.
        QP_CHECK(raw_sql(db).execute("UPDATE contacts SET remote_id=coalesce(remote_id,?2) WHERE id=?1", id,
                                     std::to_string(id)));
        // Read back after the remote id is filled in, so that both the queued operation and the
        // answer show the row as stored.
        ContactRow saved = QP_TRY(contact_in(db, id));
        if (server) {
          QP_CHECK(queue_contact_operation(db, access, saved.contact, false));
        }
        changes.push_back({ChangeScope::Contacts,
                           ChangeKind::Upserted,
                           LocalId::from_row(access.account_id),
                           std::nullopt,
                           {saved.contact.id}});
        return saved;
      });
}

// For a syncing account the row stays and a delete operation is queued; for other accounts the row
// goes at once.
std::expected<void, StoreError> delete_contact(const Store& store, std::int64_t contact_id,
                                               const Fingerprint& expected_revision) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        ContactRow row = QP_TRY(contact_in(db, contact_id));
        const BookAccess access = QP_TRY(writable_book(db, row.contact.addressbook_id.value()));
        const bool server =
            quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server;
        if (server && QP_TRY(has_pending_change(db, access.account_id, contact_id)))
          return std::unexpected(pending_change_refusal());
        // The caller must name the revision it saw: a contact edited since then is kept, not
        // deleted unseen.
        if (row.contact.vcard_blob_ref != expected_revision)
          return std::unexpected(StoreError::conflict("Contact changed; reload before deleting"));
        QP_CHECK(next_local_id(db, LocalIdKind::Contact, 0));
        if (server) {
          // The row still names its card and the operation carries the same hash, so the card's
          // reference is not given back on this path.
          QP_CHECK(queue_contact_operation(db, access, row.contact, true));
        } else {
          QP_CHECK(raw_sql(db).execute("DELETE FROM contacts WHERE id=?1", contact_id));
          QP_CHECK(release(db, row.contact.vcard_blob_ref));
        }
        // Recorded as removed on both paths, even where the row remains, because list_contacts no
        // longer shows it.
        changes.push_back({ChangeScope::Contacts,
                           ChangeKind::Removed,
                           LocalId::from_row(access.account_id),
                           std::nullopt,
                           {row.contact.id}});
        return {};
      });
}

// Stores the card text first and receives its hash in the callback, then finds the contact by UID.
// The outcome is a new row, an existing one left alone, or an existing one overwritten. Neither
// writable_book nor the pending check is applied.
std::expected<LocalItemWritten, StoreError> upsert_local_contact(const Store& store,
                                                                 const LocalContactWrite& upsert) {
  const model::Contact& record = upsert.record;
  return collaboration_rows::write_with_item_blob(store, upsert.text, [&](const Fingerprint& blob) {
    return run_write_transaction(
        store, [&](Database& db, PendingChanges& changes) -> std::expected<LocalItemWritten, StoreError> {
          const std::int64_t book = upsert.address_book.value();
          const auto found = QP_TRY(contact_with_uid(db, book, record.uid));
          std::int64_t id = 0;
          if (!found) {
            // An expected id says that the contact exists already, so finding none under the UID
            // is a conflict and not a reason to create one.
            if (upsert.expected)
              return std::unexpected(StoreError::conflict("Contact UID does not match the existing contact"));
            id = QP_TRY(next_local_row_id(db, LocalIdKind::Contact));
            QP_CHECK(raw_sql(db).execute("INSERT INTO contacts(id,addressbook_id,uid) VALUES(?1,?2,?3)", id,
                                         book, record.uid));
          } else {
            id = found->id;
            // Decided before the expected id is compared and before any reference is released; the
            // false tells the caller that nothing was written.
            if (upsert.keep_existing) return LocalItemWritten{LocalId::from_row(id), false};
            if (upsert.expected && upsert.expected->value() != id)
              return std::unexpected(StoreError::conflict("Contact UID does not match the existing contact"));
            // A row whose hash is missing or of the wrong size has no card that could be named for
            // release.
            if (found->hash) {
              QP_CHECK(release(db, *found->hash));
            }
          }
          if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
          QP_CHECK(write_fields(db, id, record, blob));
          // Sets the remote id to the row's own id whatever it held before: contact 57 gets "57".
          // save_contact, by contrast, fills it only when it is null.
          QP_CHECK(
              raw_sql(db).execute("UPDATE contacts SET remote_id=?2 WHERE id=?1", id, std::to_string(id)));
          changes.push_back({ChangeScope::Contacts,
                             ChangeKind::Upserted,
                             upsert.account,
                             std::nullopt,
                             {LocalId::from_row(id)}});
          return LocalItemWritten{LocalId::from_row(id), true};
        });
  });
}

// Takes no expected revision and queues no operation: the row is deleted whatever its present
// content.
std::expected<void, StoreError> delete_local_contact(const Store& store, std::int64_t contact_id) {
  // The card hash and the account are read first because they are needed after the row is gone. An
  // unknown id already ends here as not found.
  const ContactRow row = QP_TRY(get_contact(store, contact_id));
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(raw_sql(db).execute("DELETE FROM contacts WHERE id=?1", contact_id));
        // No deleted row means the contact went after it was read above. Returning here keeps its
        // card reference from being released a second time.
        if (db.changes() == 0) return std::unexpected(StoreError::not_found());
        QP_CHECK(release(db, row.contact.vcard_blob_ref));
        changes.push_back({ChangeScope::Contacts,
                           ChangeKind::Removed,
                           row.contact.remote.account_id,
                           std::nullopt,
                           {row.contact.id}});
        return {};
      });
}

}  // namespace quillpost_store::contact_rows

namespace quillpost_store {

// The account comes from the caller and is not read from the row, so the query must have selected
// that account's books.
std::expected<quillpost_contracts::model::AddressBook, StoreError> addressbook_from_row(
    const Statement& row, std::int64_t account) {
  namespace model = quillpost_contracts::model;
  model::AddressBook book;
  book.id = QP_TRY(read_id_column(row, "id"));
  book.account_id = quillpost_contracts::identity::LocalId::from_row(account);
  book.name = QP_TRY(row.get<std::string>("name"));
  book.remote.account_id = book.account_id;
  book.remote.remote_id = QP_TRY(row.get<std::string>("remote_id"));
  book.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  book.sync_token = QP_TRY(row.get<std::optional<std::string>>("sync_token"));
  book.is_default = QP_TRY(row.get<bool>("is_default"));
  book.can_write = QP_TRY(row.get<bool>("can_write"));
  book.kind = model::address_book_kind_from_store_text(QP_TRY(row.get<std::string>("kind")));
  return book;
}

// An account that is unknown or has no books gives an empty list. One row that does not read fails
// the whole call.
std::expected<std::vector<quillpost_contracts::model::AddressBook>, StoreError> list_addressbooks(
    const Store& store, std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt =
      QP_TRY(raw_sql(reader.db()).prepare("SELECT * FROM addressbooks WHERE account_id=?1 ORDER BY id"));
  QP_CHECK(stmt.bind_all(account));
  std::vector<quillpost_contracts::model::AddressBook> books;
  while (QP_TRY(stmt.step())) books.push_back(QP_TRY(addressbook_from_row(stmt, account)));
  return books;
}

}  // namespace quillpost_store
