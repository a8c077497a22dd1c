// Contact items: the fields written from a vCard, the vCard read back from an item, and the people of a
// directory answer.

#include "quillpost_ews/contact_xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "provider_results.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/xml.hpp"

namespace quillpost_ews::xml {

namespace {

using detail::fail;
using quillpost_vcard::VCard;

constexpr std::string_view kTooManyEmails = "Exchange contacts support at most three email addresses";
constexpr std::string_view kTooManyPhones = "Too many phone numbers for this Exchange contact type";
constexpr std::string_view kOneAddressEach = "Exchange allows one home, work and other address";

// The parts of an address entry, in the order they are written.
constexpr std::array<std::string_view, 5> kAddressParts = {"Street", "City", "State", "CountryOrRegion",
                                                           "PostalCode"};
using AddressParts = std::array<std::string, 5>;

// Changes the letters a to z alone, independent of the locale, so the bytes of UTF-8 characters
// stay intact. It lets the label searches below ignore case.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Keys and values of a card's e-mails, phones and addresses as Exchange holds them.
std::expected<std::vector<std::pair<std::string, std::string>>, ProviderError> email_slots(
    const VCard& card) {
  // A fourth address is refused instead of being cut off, so no address is lost silently.
  if (card.emails.size() > 3) return fail(ProviderError::unsupported(kTooManyEmails));
  std::vector<std::pair<std::string, std::string>> out;
  // Keys count from one: the first address becomes EmailAddress1. Empty values keep their place
  // here and are removed later by without_empty.
  for (std::size_t i = 0; i < card.emails.size(); ++i)
    out.emplace_back(fmt::format("EmailAddress{}", i + 1), card.emails[i].value);
  return out;
}

// Each phone takes the first free key of the group its label points to, in card order. Three
// phones labelled HOME get HomePhone, HomePhone2 and HomeFax; a fourth fails the whole card.
std::expected<std::vector<std::pair<std::string, std::string>>, ProviderError> phone_slots(
    const VCard& card) {
  // OtherTelephone is in the mobile group and in the work group. A second mobile number can
  // therefore use up a key that a later work number would have taken.
  static constexpr std::string_view kMobile[] = {"MobilePhone", "OtherTelephone"};
  static constexpr std::string_view kHome[] = {"HomePhone", "HomePhone2", "HomeFax"};
  static constexpr std::string_view kWork[] = {"BusinessPhone", "BusinessPhone2", "BusinessFax",
                                               "OtherTelephone", "Pager"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& phone : card.phones) {
    const std::string label = upper_ascii(phone.label);
    // Work is the fallback for labels with neither CELL nor HOME, an empty label included. CELL is
    // tested first, so a label with both words counts as mobile.
    std::span<const std::string_view> candidates = kWork;
    if (label.find("CELL") != std::string::npos) {
      candidates = kMobile;
    } else if (label.find("HOME") != std::string::npos) {
      candidates = kHome;
    }
    // Looks through the keys taken by all earlier phones, not just those of the same group,
    // because the groups overlap.
    auto free = std::find_if(candidates.begin(), candidates.end(), [&](std::string_view key) {
      return std::none_of(out.begin(), out.end(), [&](const auto& taken) { return taken.first == key; });
    });
    if (free == candidates.end()) return fail(ProviderError::unsupported(kTooManyPhones));
    out.emplace_back(std::string(*free), phone.value);
  }
  return out;
}

// HOME wins over WORK when a label has both, and a label with neither becomes Other. A second
// address for the same key is an error, as the key can hold one entry.
std::expected<std::vector<std::pair<std::string, AddressParts>>, ProviderError> address_slots(
    const VCard& card) {
  std::vector<std::pair<std::string, AddressParts>> out;
  for (const auto& address : card.addresses) {
    const std::string label = upper_ascii(address.label);
    const std::string key = label.find("HOME") != std::string::npos   ? "Home"
                            : label.find("WORK") != std::string::npos ? "Business"
                                                                      : "Other";
    if (std::any_of(out.begin(), out.end(), [&](const auto& taken) { return taken.first == key; }))
      return fail(ProviderError::unsupported(kOneAddressEach));
    // Post-office box, extended address, street, locality, region, postal code, country.
    std::vector<std::string> components;
    std::size_t begin = 0;
    // Empty pieces between semicolons are kept, since the position of a piece tells its meaning.
    // The piece after the last semicolon is added before the loop ends.
    while (true) {
      const std::size_t end = address.value.find(';', begin);
      components.push_back(address.value.substr(begin, end == std::string::npos ? end : end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    // Makes the fixed indexes below valid: a short value is filled up with empty parts and pieces
    // beyond the seventh are dropped.
    components.resize(7);
    std::string street;
    // The three leading parts share the one Street field, a line each, with empty ones left out.
    // The value "Box 5;;Main St 1;Berlin;;10115;Germany" gives a street of two lines, "Box 5" and
    // "Main St 1".
    for (std::size_t i = 0; i < 3; ++i) {
      if (components[i].empty()) continue;
      if (!street.empty()) street += '\n';
      street += components[i];
    }
    // Must follow the order of kAddressParts, where the country comes before the postal code;
    // hence index 6 before index 5.
    out.emplace_back(key, AddressParts{street, components[3], components[4], components[6], components[5]});
  }
  return out;
}

// Keys are written unescaped, as they come from the fixed names in email_slots and phone_slots;
// values come from the card and are escaped. A slot with an empty value still gets its entry.
std::string entries_xml(const std::vector<std::pair<std::string, std::string>>& slots) {
  std::string out;
  for (const auto& [key, value] : slots)
    out += fmt::format("<t:Entry Key=\"{}\">{}</t:Entry>", key, escape_xml_text(value));
  return out;
}

// What a collection of the item holds, keyed, without the entries that hold nothing.
std::map<std::string, std::string> item_slots(const XmlElement& item, std::string_view collection) {
  // A missing collection gives an empty map, the same as a card with no values of that kind, so
  // the two compare equal. If a key occurs twice, the first entry with text stays.
  std::map<std::string, std::string> out;
  if (const XmlElement* holder = find_child(item, collection)) {
    for (const XmlElement& entry : holder->children) {
      if (!entry.text.empty()) out.emplace(attribute_or_empty(entry, "Key"), entry.text);
    }
  }
  return out;
}

// The address counterpart of item_slots. Parts are stored in the order of kAddressParts, which
// lets the arrays be compared directly with those from address_slots; an entry is kept if at least
// one part has text.
std::map<std::string, AddressParts> item_addresses(const XmlElement& item) {
  std::map<std::string, AddressParts> out;
  if (const XmlElement* holder = find_child(item, "PhysicalAddresses")) {
    for (const XmlElement& entry : holder->children) {
      AddressParts parts;
      for (std::size_t i = 0; i < kAddressParts.size(); ++i)
        parts[i] = child_text_or_empty(entry, kAddressParts[i]);
      if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return !p.empty(); }))
        out.emplace(attribute_or_empty(entry, "Key"), std::move(parts));
    }
  }
  return out;
}

// Brings a card's slots into the form that item_slots and item_addresses return. An empty Value is
// an empty string, or five of them for an address. Since the result is a map, the order of the
// slots plays no part in the comparison.
template <class Value>
std::map<std::string, Value> without_empty(const std::vector<std::pair<std::string, Value>>& slots) {
  std::map<std::string, Value> out;
  for (const auto& [key, value] : slots) {
    if (value != Value{}) out.emplace(key, value);
  }
  return out;
}

// Where the item holds exactly what the stored card gives in Exchange's terms, the stored card's lists
// stand for the server's: Exchange cannot hold labels, phone types beyond its slots or the parts of an
// address it folds into the street, and they must not be lost on every read.
void keep_stored_lists(const VCard& stored, const XmlElement& item, VCard& server) {
  // Each of the three lists is decided on its own and as a whole: one phone changed on the server
  // means the server's phones are taken, while e-mails and addresses may still come from the
  // stored card. If the stored list does not fit Exchange's slots, the conversion fails and the
  // server's list stays.
  if (auto emails = email_slots(stored);
      emails && without_empty(*emails) == item_slots(item, "EmailAddresses"))
    server.emails = stored.emails;
  // A stored second mobile number sits under OtherTelephone, which contact_to_vcard reads back as
  // WORK. While the numbers still match, the stored list with its mobile label is used instead.
  if (auto phones = phone_slots(stored); phones && without_empty(*phones) == item_slots(item, "PhoneNumbers"))
    server.phones = stored.phones;
  if (auto addresses = address_slots(stored); addresses && without_empty(*addresses) == item_addresses(item))
    server.addresses = stored.addresses;
}

}  // namespace

// Pairs each field's URI with its XML, so one list can serve a whole item or a single field. The
// slots are worked out first, and a card that does not fit is refused before any field is built.
// Empty values and lists get their elements too. The order follows Exchange's schema, which is why
// Surname comes last, away from GivenName.
std::expected<std::vector<ContactField>, ProviderError> contact_item_xml(const VCard& card) {
  auto emails = email_slots(card);
  if (!emails) return fail(emails.error());
  auto phones = phone_slots(card);
  if (!phones) return fail(phones.error());
  auto addresses = address_slots(card);
  if (!addresses) return fail(addresses.error());
  std::string address_xml;
  // An address entry holds one element per part instead of plain text, so entries_xml cannot write
  // it.
  for (const auto& [key, parts] : *addresses) {
    address_xml += fmt::format("<t:Entry Key=\"{}\">", key);
    for (std::size_t i = 0; i < kAddressParts.size(); ++i)
      address_xml += types_element(kAddressParts[i], parts[i]);
    address_xml += "</t:Entry>";
  }
  std::vector<ContactField> out;
  out.push_back({"item:Body", text_body_element(card.notes)});
  out.push_back({"contacts:DisplayName", types_element("DisplayName", card.display_name)});
  out.push_back({"contacts:GivenName", types_element("GivenName", card.given)});
  out.push_back({"contacts:CompanyName", types_element("CompanyName", card.org)});
  out.push_back({"contacts:EmailAddresses",
                 fmt::format("<t:EmailAddresses>{}</t:EmailAddresses>", entries_xml(*emails))});
  out.push_back({"contacts:PhysicalAddresses",
                 fmt::format("<t:PhysicalAddresses>{}</t:PhysicalAddresses>", address_xml)});
  out.push_back(
      {"contacts:PhoneNumbers", fmt::format("<t:PhoneNumbers>{}</t:PhoneNumbers>", entries_xml(*phones))});
  out.push_back({"contacts:JobTitle", types_element("JobTitle", card.title)});
  out.push_back({"contacts:Surname", types_element("Surname", card.family)});
  return out;
}

// Builds all fields and picks one by exact URI. A card whose phones do not fit therefore fails
// even when the field asked for is the job title.
std::expected<std::string, ProviderError> contact_field_xml(const VCard& card, std::string_view field_uri) {
  auto fields = contact_item_xml(card);
  if (!fields) return fail(fields.error());
  for (auto& field : *fields) {
    if (field.uri == field_uri) return std::move(field.xml);
  }
  return fail(ProviderError::protocol("Missing contact field"));
}

// A fragment may have several top elements and uses prefixes it does not declare, so it is wrapped
// in an envelope before parsing.
std::expected<std::vector<XmlElement>, ProviderError> fragment_entries(std::string_view fragment) {
  auto envelope = parse_soap_response(soap_envelope(fragment));
  if (!envelope) return fail(envelope.error());
  std::vector<XmlElement> out;
  // The collected pointers lead into envelope, which is gone after the return, so the elements are
  // copied.
  for (const XmlElement* entry : collect_descendants(*envelope, "Entry")) out.push_back(*entry);
  return out;
}

// Works in three stages: the item's fields are written as vCard lines, those are parsed into the
// server's card, and that card is merged into the stored one if the item carries a Canonical text
// with the same uid.
std::expected<std::string, ProviderError> contact_to_vcard(const XmlElement& item) {
  // The item id is required even when a stored uid makes it unnecessary for the uid below; an item
  // without it is an error.
  auto id = require_child(item, "ItemId");
  if (!id) return fail(id.error());
  std::string uid;
  if (auto stored_uid = read_extended_property(item.children, "Uid")) {
    uid = *stored_uid;
  } else {
    // With no stored uid, one is derived from the item id, so reading the same item again under
    // the same id gives the same uid.
    uid = "urn:quillpost:ews:" +
          quillpost_contracts::identity::fingerprint_to_hex(
              quillpost_contracts::identity::fingerprint_of(attribute_or_empty(**id, "Id")));
  }
  // A vCard needs a formatted name, so the subject and then a fixed text step in when the display
  // name is empty.
  std::string name = child_text_or_empty(item, "DisplayName");
  if (name.empty()) name = child_text_or_empty(item, "Subject");
  if (name.empty()) name = "Unnamed contact";

  // Only the raw property lines are filled here. The typed fields, such as the lists that
  // keep_stored_lists replaces, come from writing and parsing this card further down.
  VCard written;
  auto& lines = written.properties;
  lines.push_back("UID:" + escape_text_value(uid));
  lines.push_back("FN:" + escape_text_value(name));
  // N has five parts with the family name first; the last three are left empty. The separating
  // semicolons are added outside the escaping so that they remain separators.
  lines.push_back("N:" + escape_text_value(child_text_or_empty(item, "Surname")) + ";" +
                  escape_text_value(child_text_or_empty(item, "GivenName")) + ";;;");
  lines.push_back("ORG:" + escape_text_value(child_text_or_empty(item, "CompanyName")));
  lines.push_back("TITLE:" + escape_text_value(child_text_or_empty(item, "JobTitle")));
  lines.push_back("NOTE:" + escape_text_value(child_text_or_empty(item, "Body")));
  if (const XmlElement* emails = find_child(item, "EmailAddresses")) {
    for (const XmlElement& entry : emails->children) {
      if (!entry.text.empty()) lines.push_back("EMAIL:" + escape_text_value(entry.text));
    }
  }
  if (const XmlElement* phones = find_child(item, "PhoneNumbers")) {
    for (const XmlElement& entry : phones->children) {
      const std::string key = attribute_or_empty(entry, "Key");
      // HomePhone, HomePhone2 and HomeFax all become HOME, MobilePhone becomes CELL and the
      // remaining keys WORK, so fax and pager slots are no longer told apart in the card.
      const std::string_view type = key.starts_with("Home") ? "HOME" : key == "MobilePhone" ? "CELL" : "WORK";
      lines.push_back(fmt::format("TEL;TYPE={}:{}", type, escape_text_value(entry.text)));
    }
  }
  if (const XmlElement* addresses = find_child(item, "PhysicalAddresses")) {
    for (const XmlElement& entry : addresses->children) {
      const std::string key = attribute_or_empty(entry, "Key");
      const std::string_view type = key == "Home" ? "HOME" : key == "Business" ? "WORK" : "OTHER";
      // ADR has seven parts. The first two, post-office box and extended address, stay empty
      // because Exchange has them folded into the street, and here the postal code comes before
      // the country, unlike in kAddressParts.
      lines.push_back(fmt::format("ADR;TYPE={}:;;{};{};{};{};{}", type,
                                  escape_text_value(child_text_or_empty(entry, "Street")),
                                  escape_text_value(child_text_or_empty(entry, "City")),
                                  escape_text_value(child_text_or_empty(entry, "State")),
                                  escape_text_value(child_text_or_empty(entry, "PostalCode")),
                                  escape_text_value(child_text_or_empty(entry, "CountryOrRegion"))));
    }
  }
  auto server = quillpost_vcard::parse_vcard(quillpost_vcard::write_vcard(written));
  if (!server) return fail(server.error());
  // Without a Canonical text there is nothing to merge with, and the card is made of the item's
  // fields alone.
  const auto canonical = read_extended_property(item.children, "Canonical");
  if (!canonical) return quillpost_vcard::write_vcard(*server);
  auto stored = quillpost_vcard::parse_vcard(*canonical);
  if (!stored) return fail(stored.error());
  // A stored card with another uid is not taken as an earlier state of this contact, so its lists
  // and properties are kept out of the result.
  if (stored->uid != uid) return quillpost_vcard::write_vcard(*server);
  // Has to run before the merge, which would otherwise see the labels and address parts simplified
  // by Exchange as changes made on the server.
  keep_stored_lists(*stored, item, *server);
  // The lenient merge: the editor's refusals (a stored line with parameters or a group the editor cannot
  // show) would make this server item unreadable for good, and the server's change would never be shown.
  return quillpost_vcard::merge_server_vcard(*stored, *server, false);
}

// Hands out one person per call and shrinks the caller's span as it goes; call it with the same
// span until it returns nothing.
std::optional<quillpost_contracts::support::DirectoryEntry> next_directory_entry(
    std::span<const XmlElement* const>& remaining) {
  while (!remaining.empty()) {
    const XmlElement& resolution = *remaining.front();
    // The resolution is removed before it is examined, so one without a mailbox is passed over and
    // the loop still comes to an end.
    remaining = remaining.subspan(1);
    const XmlElement* mailbox = find_child(resolution, "Mailbox");
    if (mailbox == nullptr) continue;
    quillpost_contracts::support::DirectoryEntry entry;
    entry.display_name = child_text_or_empty(*mailbox, "Name");
    // The list gets exactly one address per entry, the one of the mailbox.
    entry.emails.push_back(child_text_or_empty(*mailbox, "EmailAddress"));
    // The contact details are optional in an answer; without them the entry keeps its name and
    // address, with no company or phones filled in.
    if (const XmlElement* contact = find_child(resolution, "Contact")) {
      entry.org = child_text_or_empty(*contact, "CompanyName");
      if (const XmlElement* phones = find_child(*contact, "PhoneNumbers")) {
        for (const XmlElement& phone : phones->children) entry.phones.push_back(phone.text);
      }
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace quillpost_ews::xml
