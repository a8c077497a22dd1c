// The contacts interface of the Exchange provider: address books, their synchronisation, reading,
// saving, importing and deleting Contact items, which travel as vCard text, and the server directory.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "provider_results.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/contact_xml.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_vcard/vcard.hpp"
#include "record_sync.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using detail::denied;
using detail::fail;
using provider::Result;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::ContactChanges;
using quillpost_contracts::support::DirectoryEntry;
using quillpost_contracts::support::RemoteAddressBook;
using quillpost_contracts::support::RemoteContact;

namespace {

std::string contact_shape() {
  std::string fields;
  for (const char* uri : {"item:Subject", "item:Body", "contacts:DisplayName", "contacts:GivenName",
                          "contacts:Surname", "contacts:CompanyName", "contacts:JobTitle",
                          "contacts:EmailAddresses", "contacts:PhoneNumbers", "contacts:PhysicalAddresses"}) {
    fields += xml::field_uri_xml(uri);
  }
  return fmt::format(
      "<t:BaseShape>IdOnly</t:BaseShape><t:BodyType>Text</t:BodyType><t:AdditionalProperties>{}{}{}"
      "</t:AdditionalProperties>",
      fields, xml::extended_field_uri_xml("Uid"), xml::extended_field_uri_xml("Canonical"));
}

bool is_contact(const xml::XmlElement& item) { return xml::local_name(item.name) == "Contact"; }

std::string indexed_uri(std::string_view field_uri, std::string_view key) {
  return fmt::format("<t:IndexedFieldURI FieldURI=\"{}\" FieldIndex=\"{}\"/>", field_uri,
                     xml::escape_xml_text(key));
}

std::string entry_key(const xml::XmlElement& entry) { return xml::attribute_or_empty(entry, "Key"); }

// The old entries of a collection of the stored item.
std::vector<xml::XmlElement> item_entries(const xml::XmlElement& item, std::string_view element) {
  const xml::XmlElement* holder = xml::find_child(item, element);
  return holder == nullptr ? std::vector<xml::XmlElement>{} : holder->children;
}

// The changes of an e-mail or phone collection: the keys no longer used are removed, then every new
// entry is written.
std::string keyed_entry_changes(const std::vector<xml::XmlElement>& old_entries,
                                const std::vector<xml::XmlElement>& new_entries, std::string_view entry_uri,
                                std::string_view element) {
  std::string out;
  for (const auto& old_entry : old_entries) {
    const std::string key = entry_key(old_entry);
    if (std::none_of(new_entries.begin(), new_entries.end(),
                     [&](const xml::XmlElement& e) { return entry_key(e) == key; }))
      out += fmt::format("<t:DeleteItemField>{}</t:DeleteItemField>", indexed_uri(entry_uri, key));
  }
  for (const auto& entry : new_entries) {
    const std::string key = xml::escape_xml_text(entry_key(entry));
    out += fmt::format(
        "<t:SetItemField>{}<t:Contact><t:{}><t:Entry "
        "Key=\"{}\">{}</t:Entry></t:{}></t:Contact></t:SetItemField>",
        indexed_uri(entry_uri, entry_key(entry)), element, key, xml::escape_xml_text(entry.text), element);
  }
  return out;
}

// The changes of the addresses, part by part: a part with a new value is written, a part that had a
// value and has none now is removed.
std::string address_changes(const std::vector<xml::XmlElement>& old_entries,
                            const std::vector<xml::XmlElement>& new_entries) {
  static constexpr std::array<std::string_view, 3> kKeys = {"Home", "Business", "Other"};
  static constexpr std::array<std::string_view, 5> kParts = {"Street", "City", "State", "CountryOrRegion",
                                                             "PostalCode"};
  std::string out;
  for (std::string_view key : kKeys) {
    auto by_key = [&](const xml::XmlElement& e) { return entry_key(e) == key; };
    const auto new_entry = std::find_if(new_entries.begin(), new_entries.end(), by_key);
    for (std::string_view part : kParts) {
      const std::string uri = indexed_uri(fmt::format("contacts:PhysicalAddress:{}", part), key);
      const std::string value =
          new_entry == new_entries.end() ? std::string() : xml::child_text_or_empty(*new_entry, part);
      if (!value.empty()) {
        out += fmt::format(
            "<t:SetItemField>{}<t:Contact><t:PhysicalAddresses><t:Entry Key=\"{}\"><t:{}>{}</t:{}></t:Entry>"
            "</t:PhysicalAddresses></t:Contact></t:SetItemField>",
            uri, key, part, xml::escape_xml_text(value), part);
        continue;
      }
      const bool had_value = std::any_of(
          old_entries.begin(), old_entries.end(),
          [&](const xml::XmlElement& e) { return by_key(e) && !xml::child_text_or_empty(e, part).empty(); });
      if (had_value) out += fmt::format("<t:DeleteItemField>{}</t:DeleteItemField>", uri);
    }
  }
  return out;
}

bool is_collection(std::string_view uri) {
  return uri == "contacts:EmailAddresses" || uri == "contacts:PhoneNumbers" ||
         uri == "contacts:PhysicalAddresses";
}

}  // namespace

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteAddressBook>>
EwsProvider::list_address_books() {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto folders = co_await list_folders_of_class(*session, "IPF.Contact");
  if (!folders) co_return fail(folders.error());
  const auto distinguished = (*session)->distinguished_folders.find("contacts");
  std::vector<RemoteAddressBook> out;
  for (auto& folder : *folders) {
    RemoteAddressBook book;
    book.is_default = distinguished != (*session)->distinguished_folders.end() &&
                      distinguished->second == folder.remote.remote_id;
    book.remote = std::move(folder.remote);
    book.name = std::move(folder.name);
    book.can_write = folder.can_write;
    book.kind = quillpost_contracts::model::AddressBookKind::Personal;
    out.push_back(std::move(book));
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<ContactChanges> EwsProvider::sync_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
  std::string folder = address_book.remote_id;
  auto read = [this, folder](provider::SessionPtr session, provider::ChangedItem upsert) {
    return read_synced_contact(std::move(session), folder, std::move(upsert));
  };
  co_return co_await record_sync::sync_records<ContactChanges>(this, std::move(address_book),
                                                               std::move(checkpoint), std::move(read));
}

asio::awaitable<Result<provider::SyncedItem<RemoteContact>>> EwsProvider::read_synced_contact(
    provider::SessionPtr session, std::string folder, provider::ChangedItem upsert) {
  provider::SyncedItem<RemoteContact> out;
  auto item = co_await get_one_item(session, upsert.id, contact_shape());
  // Other items of the folder (distribution lists) are no contacts.
  if (item && !is_contact(*item)) co_return out;
  const Result<std::string> text =
      item ? xml::contact_to_vcard(*item) : Result<std::string>(fail(item.error()));
  const Result<quillpost_vcard::VCard> card =
      text ? quillpost_vcard::parse_vcard(*text) : Result<quillpost_vcard::VCard>(fail(text.error()));
  // A contact that cannot be read is left out and reported, so that it never holds the address book
  // back; connection failures end the pass.
  if (!card) {
    auto left = leave_out(std::move(folder), upsert.id, card.error());
    if (!left) co_return fail(left.error());
    co_return out;
  }
  out.size = text->size();
  out.record = RemoteContact{
      .remote = RemoteRef{.account_id = account_, .remote_id = upsert.id, .remote_rev = upsert.change_key},
      .uid = card->uid,
      .vcard = *text};
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::fetch_contact(RemoteRef contact) {
  if (!owns(contact)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto item = co_await get_one_item(*session, contact.remote_id, contact_shape());
  if (!item) co_return fail(item.error());
  if (!is_contact(*item)) co_return fail(ProviderError::protocol("Expected an Exchange contact"));
  co_return xml::contact_to_vcard(*item);
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::export_contact(RemoteRef contact) {
  co_return co_await fetch_contact(std::move(contact));
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_contact(RemoteRef contact) {
  if (!owns(contact)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  co_return co_await delete_item(*session, std::move(contact), "Contact", false);
}

quillpost_contracts::provider::ProviderFuture<std::vector<DirectoryEntry>> EwsProvider::search_directory(
    std::string query, std::uint32_t max_entries) {
  std::vector<DirectoryEntry> out;
  if (xml::is_blank(query)) co_return out;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto message = co_await provider::execute_operation(
      *session, "ResolveNames",
      fmt::format("<m:ResolveNames ReturnFullContactData=\"true\" SearchScope=\"ActiveDirectoryContacts\">"
                  "<m:UnresolvedEntry>{}</m:UnresolvedEntry></m:ResolveNames>",
                  xml::escape_xml_text(query)));
  if (!message) {
    const auto* protocol = std::get_if<ProviderError::Protocol>(&message.error().value);
    if (protocol != nullptr && protocol->detail.find("ErrorNameResolutionNoResults") != std::string::npos)
      co_return out;
    co_return fail(message.error());
  }
  const auto resolutions = xml::collect_descendants(*message, "Resolution");
  std::span<const xml::XmlElement* const> remaining(resolutions);
  while (out.size() < max_entries) {
    auto entry = xml::next_directory_entry(remaining);
    if (!entry) break;
    out.push_back(std::move(*entry));
  }
  co_return out;
}

asio::awaitable<Result<RemoteRef>> EwsProvider::write_contact(RemoteRef address_book, std::string vcard,
                                                              std::optional<RemoteRef> existing) {
  if (!owns(address_book)) co_return denied();
  auto card = quillpost_vcard::parse_vcard(vcard);
  if (!card) co_return fail(card.error());
  auto fields = xml::contact_item_xml(*card);
  if (!fields) co_return fail(fields.error());
  auto acquired = acquire_session();
  if (!acquired) co_return fail(acquired.error());
  provider::SessionPtr session = *acquired;
  // What the program stores on the item: the card as its writer gives it.
  const std::string canonical = quillpost_vcard::write_vcard(*card);
  if (!existing) {
    // The item-level Body and the properties come before the contact fields, as the schema orders them.
    std::string content = fields->front().xml + xml::extended_property_xml("Uid", card->uid) +
                          xml::extended_property_xml("Canonical", canonical);
    for (std::size_t i = 1; i < fields->size(); ++i) {
      // An e-mail, phone or address collection without entries is left out: Exchange's schema wants
      // at least one Entry in each, and a server that checks requests refuses the whole contact.
      if (is_collection((*fields)[i].uri) && (*fields)[i].xml.find("<t:Entry ") == std::string::npos)
        continue;
      content += (*fields)[i].xml;
    }
    co_return co_await create_item(session, address_book.remote_id, "Contact", content, false);
  }

  if (!owns(*existing)) co_return denied();
  // One read gives the current change key (when the reference has none), the stored card and the
  // entries the indexed fields are compared with.
  auto item = co_await get_one_item(session, existing->remote_id, contact_shape());
  if (!item) co_return fail(item.error());
  if (!is_contact(*item)) co_return fail(ProviderError::protocol("Expected an Exchange contact"));
  RemoteRef target = *existing;
  if (!target.remote_rev) {
    auto current = xml::single_response_item(account_, *item);
    if (!current) co_return fail(current.error());
    target = std::move(*current);
  }
  auto old_text = xml::contact_to_vcard(*item);
  if (!old_text) co_return fail(old_text.error());
  auto old_card = quillpost_vcard::parse_vcard(*old_text);
  if (!old_card) co_return fail(old_card.error());
  if (old_card->uid != card->uid) co_return fail(ProviderError::protocol("Contact UID cannot change"));

  std::string changes;
  for (const auto& field : *fields) {
    if (!is_collection(field.uri)) changes += xml::set_item_field("Contact", field.uri, field.xml);
  }
  struct Collection {
    std::string_view uri;
    std::string_view element;
    std::string_view entry_uri;
  };
  static constexpr Collection kCollections[] = {
      {"contacts:EmailAddresses", "EmailAddresses", "contacts:EmailAddress"},
      {"contacts:PhoneNumbers", "PhoneNumbers", "contacts:PhoneNumber"},
      {"contacts:PhysicalAddresses", "PhysicalAddresses", ""},
  };
  for (const auto& collection : kCollections) {
    auto fragment = xml::contact_field_xml(*card, collection.uri);
    if (!fragment) co_return fail(fragment.error());
    auto new_entries = xml::fragment_entries(*fragment);
    if (!new_entries) co_return fail(new_entries.error());
    const auto old_entries = item_entries(*item, collection.element);
    changes += collection.entry_uri.empty()
                   ? address_changes(old_entries, *new_entries)
                   : keyed_entry_changes(old_entries, *new_entries, collection.entry_uri, collection.element);
  }
  changes += xml::set_extended_property_field("Contact", "Uid", card->uid);
  changes += xml::set_extended_property_field("Contact", "Canonical", canonical);
  co_return co_await update_item(session, target, changes, false);
}

quillpost_contracts::provider::ProviderFuture<RemoteRef> EwsProvider::save_contact(
    RemoteRef address_book, std::string vcard, std::optional<RemoteRef> existing) {
  // Every save waits for the other writes of the account before it looks at anything.
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  if (existing) co_return co_await write_contact(address_book, vcard, existing);
  if (!owns(address_book)) co_return denied();
  auto card = quillpost_vcard::parse_vcard(vcard);
  if (!card) co_return fail(card.error());
  auto outcome = co_await find_or_create_by_uid(
      address_book.remote_id, card->uid,
      [&](const provider::SessionPtr&) { return write_contact(address_book, vcard, std::nullopt); });
  if (!outcome) co_return fail(outcome.error());
  co_return std::move(outcome->remote);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ImportOutcome>
EwsProvider::import_contact(RemoteRef address_book, std::string vcard, std::string uid) {
  if (!owns(address_book)) co_return denied();
  auto card = quillpost_vcard::parse_vcard(vcard);
  if (!card) co_return fail(card.error());
  if (card->uid != uid) co_return fail(ProviderError::protocol("Contact UID mismatch"));
  auto outcome = co_await create_once_by_uid(address_book.remote_id, uid, [&](const provider::SessionPtr&) {
    return write_contact(address_book, vcard, std::nullopt);
  });
  if (!outcome) co_return fail(outcome.error());
  if (outcome->kind == provider::CreateOutcome::Kind::Existing)
    co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(outcome->remote));
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(outcome->remote));
}

}  // namespace quillpost_ews
