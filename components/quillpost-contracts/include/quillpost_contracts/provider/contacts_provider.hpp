#pragma once
// The contacts part of an account provider.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/contact_changes.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/remote_address_book.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_contracts::provider {

/// An account's address books, contacts and directory. Obtained from `AccountProvider::contacts`.
/// Contacts travel as whole vCard texts with their server reference.
class ContactsProvider {
 public:
  virtual ~ContactsProvider() = default;

  virtual ProviderFuture<std::vector<support::RemoteAddressBook>> list_address_books() = 0;

  /// Without a checkpoint the whole address book; with one, possibly only the changes.
  virtual ProviderFuture<support::ContactChanges> sync_contacts(identity::RemoteRef address_book,
                                                                std::optional<std::string> checkpoint) = 0;

  /// The contact's vCard text.
  virtual ProviderFuture<std::string> fetch_contact(identity::RemoteRef contact) = 0;

  /// Creates (`existing` absent) or replaces a contact; answers its reference with the new revision.
  virtual ProviderFuture<identity::RemoteRef> save_contact(identity::RemoteRef address_book,
                                                           std::string vcard,
                                                           std::optional<identity::RemoteRef> existing) = 0;

  virtual ProviderFuture<void> delete_contact(identity::RemoteRef contact) = 0;

  /// At most `max_entries` directory entries matching `query`.
  virtual ProviderFuture<std::vector<support::DirectoryEntry>> search_directory(
      std::string query, std::uint32_t max_entries) = 0;

  /// The contact's vCard text for a transfer.
  virtual ProviderFuture<std::string> export_contact(identity::RemoteRef contact) = 0;

  /// Imports a contact that must carry `uid`: answers the contact it stored (`Imported`), or the contact of
  /// that UID the address book already held, left as it was (`AlreadyPresent`).
  virtual ProviderFuture<support::ImportOutcome> import_contact(identity::RemoteRef address_book,
                                                                std::string vcard, std::string uid) = 0;
};

}  // namespace quillpost_contracts::provider
