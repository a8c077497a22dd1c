#pragma once
// Contacts in Exchange's terms: the fields of a Contact item written from a parsed vCard (three e-mail
// slots, named phone slots, one home, work and other address), the vCard read back from a Contact item
// with what the program stored on it, and the people of a ResolveNames answer.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_ews::xml {

using quillpost_contracts::provider::ProviderError;
using XmlElement = quillpost_net::xml::XmlElement;

// One field of a Contact item: its field URI and its element.
struct ContactField {
  std::string uri;
  std::string xml;
  friend bool operator==(const ContactField&, const ContactField&) = default;
};

// The nine fields of a Contact item, always all of them, in this order: item:Body,
// contacts:DisplayName, contacts:GivenName, contacts:CompanyName, contacts:EmailAddresses,
// contacts:PhysicalAddresses, contacts:PhoneNumbers, contacts:JobTitle, contacts:Surname.
// Errors (Unsupported): "Exchange contacts support at most three email addresses", "Too many phone
// numbers for this Exchange contact type", "Exchange allows one home, work and other address".
std::expected<std::vector<ContactField>, ProviderError> contact_item_xml(const quillpost_vcard::VCard& card);

// The element of one of those fields. Errors: contact_item_xml's; Protocol "Missing contact field".
std::expected<std::string, ProviderError> contact_field_xml(const quillpost_vcard::VCard& card,
                                                            std::string_view field_uri);

// The "Entry" elements of a fragment of contact XML (a collection element), depth first. Errors: the
// reply reader's.
std::expected<std::vector<XmlElement>, ProviderError> fragment_entries(std::string_view fragment);

// The vCard text of a Contact item. When the item carries the card this program stored on it with the
// same UID, the Exchange fields are merged into that card: the server wins where its fields differ from
// what the stored card gives in Exchange's terms, and every other line of the stored card (labels, middle
// names, post-office boxes, properties Exchange does not know) is kept. Errors: Protocol "EWS response
// lacks ItemId"; the vCard reader's.
std::expected<std::string, ProviderError> contact_to_vcard(const XmlElement& item);

// The next person among the Resolution elements of a ResolveNames answer, skipping those without a
// Mailbox; `remaining` moves past the answered one. None at the end.
std::optional<quillpost_contracts::support::DirectoryEntry> next_directory_entry(
    std::span<const XmlElement* const>& remaining);

}  // namespace quillpost_ews::xml
