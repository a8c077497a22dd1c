#pragma once
// Google Contacts for a Google account over the People web interface: the one address book "Google
// Contacts", persons as vCard text (the program keeps the contact's UID and its whole card in two private
// "clientData" entries of the person, so properties People has no field for survive), full-listing
// synchronisation behind a short checkpoint token, and creation idempotent by the card's UID.

#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_gmail/transport.hpp"

namespace quillpost_gmail {

class GmailProvider;

// No only for an object whose "key" is "quillpost.uid" or "quillpost.vcard": entries of other applications.
bool is_foreign_client_data_entry(const Json& entry);

}  // namespace quillpost_gmail

namespace quillpost_gmail::contacts {

// The vCard text of a person.
Result<std::string> person_to_vcard(const Json& person);
// The person to send for a vCard; an update passes the person as People holds it now.
Result<Json> vcard_to_person(std::string_view text, const std::optional<Json>& current);
// The value of the first "clientData" entry with that key ("" for a value that is no text).
std::optional<std::string> client_data_value(const Json& person, std::string_view key);
// The id of "people/<id>". Errors: Protocol "Invalid Google contact identifier".
Result<std::string_view> contact_id_from_resource_name(std::string_view name);

class GoogleContacts final : public quillpost_contracts::provider::ContactsProvider {
 public:
  explicit GoogleContacts(GmailProvider& provider) : provider_(provider) {}

  Future<std::vector<quillpost_contracts::support::RemoteAddressBook>> list_address_books() override;
  Future<quillpost_contracts::support::ContactChanges> sync_contacts(
      quillpost_contracts::identity::RemoteRef address_book, std::optional<std::string> checkpoint) override;
  Future<std::string> fetch_contact(quillpost_contracts::identity::RemoteRef contact) override;
  Future<quillpost_contracts::identity::RemoteRef> save_contact(
      quillpost_contracts::identity::RemoteRef address_book, std::string vcard,
      std::optional<quillpost_contracts::identity::RemoteRef> existing) override;
  Future<void> delete_contact(quillpost_contracts::identity::RemoteRef contact) override;
  Future<std::vector<quillpost_contracts::support::DirectoryEntry>> search_directory(
      std::string query, std::uint32_t max_entries) override;
  Future<std::string> export_contact(quillpost_contracts::identity::RemoteRef contact) override;
  Future<quillpost_contracts::support::ImportOutcome> import_contact(
      quillpost_contracts::identity::RemoteRef address_book, std::string vcard, std::string uid) override;

  Future<std::vector<Json>> list_connections();
  Future<Json> get_person(quillpost_contracts::identity::RemoteRef contact);

 private:
  Future<quillpost_contracts::support::ImportOutcome> write_contact(
      quillpost_contracts::identity::RemoteRef address_book, std::string vcard,
      std::optional<quillpost_contracts::identity::RemoteRef> existing);
  GmailProvider& provider_;
};

}  // namespace quillpost_gmail::contacts
