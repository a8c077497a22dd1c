#pragma once
// Stored address books and contacts: listing, searching, one contact, and the writes that save or delete
// a contact whose vCard text is already a stored blob.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::contact_rows {

/// One page of contacts of the given address books (none: all; empty: no contact) whose display name,
/// organisation or one of its e-mail addresses contains `query` (ASCII case ignored; empty matches all),
/// ordered by display name (ASCII case ignored) and id, at most min(limit, 200) of them. Contacts of accounts
/// being removed and contacts whose deletion waits for the server are left out. Errors: `NotFound` (a listed
/// contact went before it was read), `Invalid` "ID must be a positive SQLite row ID", `Sql`, `Json`, the
/// reader pool's.
std::expected<std::vector<quillpost_contracts::model::Contact>, StoreError> list_contacts(
    const Store& store, const std::optional<std::vector<std::int64_t>>& addressbooks, std::string_view query,
    std::uint32_t offset, std::uint32_t limit);

/// One page of at most min(limit, 500) contacts of one address book, every stored one, ordered by display
/// name (byte order) and id: the pages through which the Local Folders provider reads its contacts. Errors:
/// `Sql`, `Json`, the reader pool's.
std::expected<std::vector<quillpost_contracts::model::Contact>, StoreError> list_addressbook_contacts(
    const Store& store, std::int64_t addressbook_id, std::uint32_t offset, std::uint32_t limit);

/// One stored contact with its account.
struct ContactRow {
  quillpost_contracts::model::Contact contact;
  std::string account_kind;
};

/// One contact. Errors: `NotFound`, `Sql`, `Json`, the reader pool's.
std::expected<ContactRow, StoreError> get_contact(const Store& store, std::int64_t contact_id);

/// A save of one contact whose card is already a stored blob.
struct ContactSave {
  /// `addressbook_id`, `uid` and the listed fields are stored; `id` is ignored for a new contact.
  quillpost_contracts::model::Contact record;
  std::optional<std::int64_t> id;
  std::optional<quillpost_contracts::identity::Fingerprint> expected_revision;
  /// The stored card, with one reference owned by the caller that the saved row takes over.
  quillpost_contracts::identity::Fingerprint blob;
};

/// Stores a new contact or the new card of an existing one in one write transaction, queues the change
/// for server accounts and broadcasts a contacts upsert. A creation whose UID is already stored with the
/// same card answers that contact (the caller's reference goes back). An edit is of the contact stored
/// under its card's UID in the address book, at the expected revision. A creation records its address book
/// and UID under "internal.contact_creation.{book}:{uid}" for good, so that a creation replayed after its
/// contact was deleted is refused. Errors: `Forbidden`; `Unsupported` "Contact provider";
/// `Conflict` "Contact changed; reload before saving", "This item has a pending server change; synchronize
/// before editing again", "Creation token already used with different contact content", "The created
/// contact was deleted; start a new contact"; `Sql` (the no-row error for an unknown address book), the
/// writer's.
std::expected<ContactRow, StoreError> save_contact(const Store& store, const ContactSave& save);

/// Deletes a contact stored at `expected_revision`: at once in Local Folders, queued (and hidden from lists)
/// in a server account. Errors: `Sql` (the no-row error for an unknown contact); `Forbidden`; `Unsupported`
/// "Contact provider"; `Conflict` "Contact changed; reload before deleting", "This item has a pending server
/// change; synchronize before editing again"; the writer's.
std::expected<void, StoreError> delete_contact(
    const Store& store, std::int64_t contact_id,
    const quillpost_contracts::identity::Fingerprint& expected_revision);

/// Deletes a Local Folders contact at once, whatever its card, and broadcasts a contacts removal.
/// Errors: `NotFound`; `Sql`, `Json`, the writer's.
std::expected<void, StoreError> delete_local_contact(const Store& store, std::int64_t contact_id);

/// Stores the card as a blob, then in one write transaction writes the address book's contact with the
/// UID, or a new one with a never-reused id; its remote id becomes its id in decimal. Broadcasts a
/// contacts upsert when written; the blob's reference goes back when nothing was written. Neither the
/// address book's writability nor its account is checked: the Local Folders provider resolved it. Errors:
/// `Conflict` "Contact UID does not match the existing contact";
/// `Io`, `Sql`, `Json`, the writer's.
std::expected<quillpost_contracts::provider::LocalItemWritten, StoreError> upsert_local_contact(
    const Store& store, const quillpost_contracts::provider::LocalContactWrite& upsert);

}  // namespace quillpost_store::contact_rows

namespace quillpost_store {

/// Maps one row of "SELECT * FROM addressbooks" of the given account. Errors: `Sql` (an id below 1, a
/// missing remote id or a mistyped column).
std::expected<quillpost_contracts::model::AddressBook, StoreError> addressbook_from_row(const Statement& row,
                                                                                        std::int64_t account);

/// The account's address books by id, as stored (whatever the account's state or capabilities). Errors:
/// `Sql`, the reader pool's.
std::expected<std::vector<quillpost_contracts::model::AddressBook>, StoreError> list_addressbooks(
    const Store& store, std::int64_t account);

}  // namespace quillpost_store
