// The contacts interface of a Google account over the People web interface, version 1, and the
// conversion between People persons and vCard text.

#include "quillpost_gmail/contacts.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "google_items.hpp"
#include "quillpost_gmail/calendar.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_gmail/tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_vcard/vcard.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

// Converts between People persons and vCard text, and builds the listing, synchronisation, writing
// and deletion of contacts on that. Two client data entries tie the directions together:
// vcard_to_person stores the card's UID and full text under the keys tested here, and
// person_to_vcard reads them back, while entries with other keys, or with no text key, are carried
// over untouched. Updates and deletions hold the item write lock, read the person afresh and
// compare its etag with the caller's revision before sending. A new contact is first sought in the
// listing, then claimed by a state row, then created.
bool is_foreign_client_data_entry(const Json& entry) {
  const auto* key = detail::text_member(entry, "key");
  return !(key && (*key == "quillpost.uid" || *key == "quillpost.vcard"));
}

}  // namespace quillpost_gmail

namespace quillpost_gmail::contacts {

namespace qc = quillpost_contracts;
using detail::hex_digest;
using detail::incomplete_response;
using detail::nonempty_text;
using detail::text_member;
using detail::text_or_empty;
using qc::identity::RemoteRef;
using transport::GoogleApi;
using transport::list_of;

namespace {

constexpr std::string_view kPersonFields =
    "names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData,metadata";
// The fields an update replaces as a whole, which is why vcard_to_person copies over what the card
// cannot express. Fields of a person outside this list are left as they are. Unlike the list above
// it has no metadata, which is read but not named as a field to update.
constexpr std::string_view kUpdateFields =
    "names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData";
constexpr std::size_t kCardLimit = 16384;
// In the order of the components of a vCard ADR value. Both conversions go by index, so the order
// must not change.
constexpr std::array<std::string_view, 7> kAddressParts = {
    "poBox", "extendedAddress", "streetAddress", "city", "region", "postalCode", "country"};

// The first element of an array member, or a shared null when there is none, so that callers can
// read members from the result without testing it first. Otherwise the reference points into
// person, which must outlive it.
const Json& first_of(const Json& person, std::string_view key) {
  static const Json kNull;
  if (!person.is_object()) return kNull;
  auto found = person.find(key);
  if (found == person.end() || !found->is_array() || found->empty()) return kNull;
  return found->front();
}

// Gives a shared empty array for a missing or mistyped member, so that loops over it simply do not
// run.
const Json& array_of(const Json& person, std::string_view key) {
  static const Json kEmpty = Json::array();
  if (!person.is_object()) return kEmpty;
  auto found = person.find(key);
  return found != person.end() && found->is_array() ? *found : kEmpty;
}

// The type is written unquoted into the TYPE parameter, so characters that would end the parameter
// or the line are dropped: "ho;me" becomes "home".
std::string cleaned_type(const Json& element) {
  std::string out;
  for (char c : text_or_empty(element, "type"))
    if (c != '\r' && c != '\n' && c != '"' && c != ':' && c != ';') out += c;
  return out;
}

// An account has one address book here, with the id that list_address_books hands out; any other
// id is not found.
Result<void> check_book(GmailProvider& provider, const RemoteRef& book) {
  if (auto checked = provider.check_ref(book); !checked) return checked;
  if (book.remote_id != "contacts") return std::unexpected(ProviderError::not_found());
  return {};
}

}  // namespace

// The first entry with the key wins. No value means that there is no such entry; an entry without
// a text value yields an empty string instead.
std::optional<std::string> client_data_value(const Json& person, std::string_view key) {
  for (const auto& entry : array_of(person, "clientData")) {
    if (!entry.is_object() || text_or_empty(entry, "key") != key) continue;
    return text_or_empty(entry, "value");
  }
  return std::nullopt;
}

// "people/" takes 7 characters, so a length of at least 8 ensures a nonempty id, and a second
// slash is refused so that the id stays one path segment: "people/c12" gives "c12". The view
// returned points into the text passed in, which must outlive it.
Result<std::string_view> contact_id_from_resource_name(std::string_view name) {
  if (name.size() < 8 || !name.starts_with("people/") || name.substr(7).find('/') != std::string_view::npos)
    return std::unexpected(protocol_error("Invalid Google contact identifier"));
  return name.substr(7);
}

// Writes the person's fields as a plain vCard and parses that. If the person also carries a stored
// card, the parsed fields are applied to it, so the stored card is the base of the result;
// otherwise the plain card is the result. A stored card that does not parse fails the conversion.
Result<std::string> person_to_vcard(const Json& person) {
  const auto* resource = nonempty_text(person, "resourceName");
  if (!resource) return std::unexpected(incomplete_response());
  // A person without a stored UID gets one made from its resource name, such as
  // "people/c12@google". write_contact recognises the same form, so the two must stay in step.
  const std::string uid = client_data_value(person, "quillpost.uid").value_or(*resource + "@google");
  const Json& name = first_of(person, "names");
  const Json& organisation = first_of(person, "organizations");
  // A person saved with only an address or a number has no display name; the card still needs one, or the
  // refusal of this one card would stop every synchronisation of the account's contacts.
  std::string formatted = text_or_empty(name, "displayName");
  // Tries the first email address, then the first phone number, then the resource name, which was
  // checked above to be nonempty, so FN always has text.
  if (formatted.empty()) formatted = text_or_empty(first_of(person, "emailAddresses"), "value");
  if (formatted.empty()) formatted = text_or_empty(first_of(person, "phoneNumbers"), "value");
  if (formatted.empty()) formatted = *resource;

  std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
  const auto line = [&](const std::string& content) { text += content + "\r\n"; };
  line("UID:" + escape_ical_text(uid));
  line("FN:" + escape_ical_text(formatted));
  // N has five components; the last three, additional names, prefixes and suffixes, are left
  // empty, as in "Doe;Jane;;;".
  line("N:" + escape_ical_text(text_or_empty(name, "familyName")) + ";" +
       escape_ical_text(text_or_empty(name, "givenName")) + ";;;");
  line("ORG:" + escape_ical_text(text_or_empty(organisation, "name")));
  line("TITLE:" + escape_ical_text(text_or_empty(organisation, "title")));
  for (const auto& email : array_of(person, "emailAddresses"))
    line("EMAIL;TYPE=" + cleaned_type(email) + ":" + escape_ical_text(text_or_empty(email, "value")));
  for (const auto& phone : array_of(person, "phoneNumbers"))
    line("TEL;TYPE=" + cleaned_type(phone) + ":" + escape_ical_text(text_or_empty(phone, "value")));
  for (const auto& address : array_of(person, "addresses")) {
    std::string value;
    // Empty parts keep their separators so that positions hold: street "1 Main St", city "Paris",
    // postal code "75001" and country "France" give ";;1 Main St;Paris;;75001;France". Semicolons
    // inside a part are escaped, the separators are not.
    for (std::size_t i = 0; i < kAddressParts.size(); ++i)
      value += (i ? ";" : "") + escape_ical_text(text_or_empty(address, kAddressParts[i]));
    line("ADR;TYPE=" + cleaned_type(address) + ":" + value);
  }
  if (!array_of(person, "biographies").empty())
    line("NOTE:" + escape_ical_text(text_or_empty(first_of(person, "biographies"), "value")));
  line("END:VCARD");

  auto built = QP_TRY(quillpost_vcard::parse_vcard(text));
  auto stored_text = client_data_value(person, "quillpost.vcard");
  if (!stored_text) return quillpost_vcard::write_vcard(built);
  auto stored = QP_TRY(quillpost_vcard::parse_vcard(*stored_text));
  return quillpost_vcard::apply_contact_to_vcard(stored, built);
}

// Builds the person to send. Without current this is a new person made from the card alone; with
// it, details that the card does not carry are copied from the current person so that the update
// does not wipe them.
Result<Json> vcard_to_person(std::string_view text, const std::optional<Json>& current) {
  // Counts bytes of the text as passed in: 16384 are accepted, 16385 are not.
  if (text.size() > kCardLimit) return std::unexpected(ProviderError::too_large(kCardLimit));
  auto card = QP_TRY(quillpost_vcard::parse_vcard(text));

  Json client_data = Json::array();
  // The update replaces the whole clientData list, so entries of other applications must be sent
  // again. The two entries written below are left out here, or they would pile up with each
  // update.
  if (current)
    for (const auto& entry : array_of(*current, "clientData"))
      if (is_foreign_client_data_entry(entry)) client_data.push_back(entry);
  client_data.push_back(Json{{"key", "quillpost.uid"}, {"value", card.uid}});
  client_data.push_back(Json{{"key", "quillpost.vcard"}, {"value", quillpost_vcard::write_vcard(card)}});

  const auto labelled = [](const std::vector<qc::model::Labelled>& entries) {
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(Json{{"type", entry.label}, {"value", entry.value}});
    return out;
  };
  // The components come from the card's own ADR lines, split at their unescaped semicolons: the address
  // entries join them unescaped, where a semicolon inside a component looks like a separator.
  std::vector<std::vector<std::string>> components;
  for (const auto& line : card.properties) {
    auto split = QP_TRY(quillpost_vcard::split_property_line(line));
    if (quillpost_vcard::property_name(split.first) == "ADR")
      components.push_back(quillpost_vcard::split_components(split.second));
  }
  Json addresses = Json::array();
  // The nth address takes the parts of the nth ADR line. Parts that the line lacks, or all seven
  // when there is no such line, become empty strings, so the comparisons further down find every
  // key present.
  for (std::size_t n = 0; n < card.addresses.size(); ++n) {
    Json address = Json::object();
    address["type"] = card.addresses[n].label;
    const std::vector<std::string> parts = n < components.size() ? components[n] : std::vector<std::string>();
    for (std::size_t i = 0; i < kAddressParts.size(); ++i)
      address[std::string(kAddressParts[i])] = i < parts.size() ? parts[i] : std::string();
    addresses.push_back(std::move(address));
  }
  Json person = Json::object();
  // Names and organizations get exactly one element each, even when the card leaves them empty;
  // the copying below relies on element 0 being there.
  person["names"] = Json::array({Json{
      {"givenName", card.given}, {"familyName", card.family}, {"unstructuredName", card.display_name}}});
  person["emailAddresses"] = labelled(card.emails);
  person["phoneNumbers"] = labelled(card.phones);
  person["addresses"] = std::move(addresses);
  person["organizations"] = Json::array({Json{{"name", card.org}, {"title", card.title}}});
  person["biographies"] = Json::array({Json{{"value", card.notes}, {"contentType", "TEXT_PLAIN"}}});
  person["clientData"] = std::move(client_data);
  if (!current) return person;

  const Json& now = *current;
  // Copies only the members that exist in the source and overwrites those in the target, so the
  // key lists below must not name a member already set from the card.
  const auto copy_members = [](const Json& from, Json& to, std::initializer_list<const char*> keys) {
    if (!from.is_object()) return;
    for (const char* key : keys)
      if (auto found = from.find(key); found != from.end()) to[key] = *found;
  };
  copy_members(first_of(now, "names"), person["names"][0],
               {"middleName", "honorificPrefix", "honorificSuffix", "phoneticFamilyName", "phoneticGivenName",
                "phoneticMiddleName", "phoneticHonorificPrefix", "phoneticHonorificSuffix"});
  copy_members(first_of(now, "organizations"), person["organizations"][0],
               {"department", "domain", "location", "jobDescription", "symbol", "type", "current",
                "startDate", "endDate", "phoneticName"});
  const Json& organisations = array_of(now, "organizations");
  // Starts at 1 because the card speaks for the first organisation only; the others are appended
  // as they were, without the two members that describe them as People returned them.
  for (std::size_t i = 1; i < organisations.size(); ++i) {
    Json extra = organisations[i];
    if (extra.is_object()) {
      extra.erase("metadata");
      extra.erase("formattedType");
    }
    person["organizations"].push_back(std::move(extra));
  }
  // An unchanged note keeps the old biographies whole, with their content type and any further
  // entries. A changed note replaces them all with the single plain text entry built above.
  if (!array_of(now, "biographies").empty() &&
      text_or_empty(first_of(now, "biographies"), "value") == card.notes)
    person["biographies"] = array_of(now, "biographies");
  // Entries are matched by their exact value, and the first match lends its displayName. An
  // address or number edited in the card matches nothing and goes without one.
  for (const char* key : {"emailAddresses", "phoneNumbers"})
    for (auto& element : person[key])
      for (const auto& old : array_of(now, key))
        if (text_or_empty(old, "value") == element["value"].get<std::string>()) {
          copy_members(old, element, {"displayName"});
          break;
        }
  // Only these four parts decide the match, so an address whose region or box alone was edited
  // still keeps its countryCode, while a changed street, city, postal code or country drops it.
  for (auto& element : person["addresses"])
    for (const auto& old : array_of(now, "addresses")) {
      static constexpr std::array<const char*, 4> kKeys = {"streetAddress", "city", "postalCode", "country"};
      const bool same = std::all_of(kKeys.begin(), kKeys.end(), [&](const char* key) {
        return text_or_empty(old, key) == element[key].get<std::string>();
      });
      if (same) {
        copy_members(old, element, {"countryCode"});
        break;
      }
    }
  // People compares the etag sent with an update against the person it holds and refuses a stale
  // one, so it has to travel in the body with the metadata. What is missing is sent as null.
  for (const char* key : {"etag", "metadata"}) {
    auto found = now.is_object() ? now.find(key) : now.end();
    person[key] = now.is_object() && found != now.end() ? *found : Json(nullptr);
  }
  return person;
}

// Answers without a request: the one book is fixed, and its id is the one that check_book accepts.
Future<std::vector<qc::support::RemoteAddressBook>> GoogleContacts::list_address_books() {
  qc::support::RemoteAddressBook book;
  book.name = "Google Contacts";
  book.remote = RemoteRef{provider_.account(), "contacts", std::nullopt};
  book.is_default = true;
  book.can_write = true;
  book.kind = qc::model::AddressBookKind::Personal;
  co_return std::vector<qc::support::RemoteAddressBook>{std::move(book)};
}

// Gathers the pages of the account's own contacts into one list. Both synchronisation and the
// search for an existing UID before a creation depend on it being complete.
Future<std::vector<Json>> GoogleContacts::list_connections() {
  transport::PageRequest request;
  request.api = GoogleApi::People;
  request.path = list_of("people", "me", "connections");
  request.query = {{"personFields", std::string(kPersonFields)},
                   {"pageSize", "1000"},
                   {"sources", "READ_SOURCE_TYPE_CONTACT"}};
  request.items_key = "connections";
  co_return co_await transport::list_all_pages(&provider_.transport(), std::move(request));
}

Future<Json> GoogleContacts::get_person(RemoteRef contact) {
  QP_CO_CHECK(provider_.check_ref(contact));
  auto id = QP_CO_TRY(contact_id_from_resource_name(contact.remote_id));
  transport::QueryPairs query = {{"personFields", std::string(kPersonFields)},
                                 {"sources", "READ_SOURCE_TYPE_CONTACT"}};
  co_return co_await transport::get_json(&provider_.transport(), GoogleApi::People,
                                         list_of("people", std::string(id)), std::move(query));
}

// Lists all contacts on each run and reports every one of them under created, changed or not. Only
// removals come from comparing the ids with those kept under the checkpoint. One person that
// cannot be converted fails the whole run.
Future<qc::support::ContactChanges> GoogleContacts::sync_contacts(RemoteRef address_book,
                                                                  std::optional<std::string> checkpoint) {
  QP_CO_CHECK(check_book(provider_, address_book));
  const std::string context = "contacts:" + address_book.remote_id;
  // Loaded before the listing, so that an unusable checkpoint fails before any contact is
  // requested.
  QP_CO_LET(auto before, detail::load_id_set(&provider_, context, checkpoint));
  QP_CO_LET(auto persons, list_connections());
  qc::support::ContactChanges changes;
  std::set<std::string> now;
  for (const auto& person : persons) {
    const auto* resource = nonempty_text(person, "resourceName");
    if (!resource) co_return std::unexpected(incomplete_response());
    auto text = QP_CO_TRY(person_to_vcard(person));
    now.insert(*resource);
    // The UID is taken from the finished card, since a stored card may have had a part in it.
    auto card = QP_CO_TRY(quillpost_vcard::parse_vcard(text));
    changes.created.push_back(qc::support::RemoteContact{
        RemoteRef{provider_.account(), *resource, text_or_empty(person, "etag")}, card.uid, std::move(text)});
  }
  // Runs only after every person was converted, so a failed run stores no new id set and the
  // caller can repeat it with the old checkpoint.
  QP_CO_LET(auto update,
            detail::store_id_set(&provider_, context, checkpoint, std::move(before), std::move(now)));
  changes.removed = std::move(update.removed);
  changes.checkpoint = std::move(update.token);
  co_return changes;
}

Future<std::string> GoogleContacts::fetch_contact(RemoteRef contact) {
  QP_CO_LET(auto person, get_person(std::move(contact)));
  co_return person_to_vcard(person);
}

Future<std::string> GoogleContacts::export_contact(RemoteRef contact) {
  co_return co_await fetch_contact(std::move(contact));
}

Future<std::vector<qc::support::DirectoryEntry>> GoogleContacts::search_directory(
    std::string /*query*/, std::uint32_t /*max_entries*/) {
  co_return std::unexpected(ProviderError::unsupported("Google Workspace administrator directory access"));
}

// The lock spans the read and the deletion, so that no other holder of it can change the person in
// between.
Future<void> GoogleContacts::delete_contact(RemoteRef contact) {
  QP_CO_CHECK(provider_.check_ref(contact));
  auto guard = co_await provider_.item_write_lock().lock();
  if (!guard) co_return std::unexpected(detail::cancelled());
  auto person = co_await get_person(contact);
  if (!person) {
    // A contact that is already gone counts as deleted, so the call can be repeated.
    if (person.error().kind() == qc::provider::ProviderErrorKind::NotFound)
      co_return std::expected<void, ProviderError>();
    co_return std::unexpected(std::move(person.error()));
  }
  const auto* etag = nonempty_text(*person, "etag");
  if (!etag) co_return std::unexpected(incomplete_response());
  // A reference without a revision is refused just like an outdated one: the caller must have seen
  // the state it deletes.
  if (!contact.remote_rev || *contact.remote_rev != *etag)
    co_return std::unexpected(ProviderError::conflict());
  auto id = QP_CO_TRY(contact_id_from_resource_name(contact.remote_id));
  transport::GoogleRequest request;
  request.api = GoogleApi::People;
  request.method = std::string(transport::kHttpDelete);
  // The method name is part of the last path segment, as in "people/c12:deleteContact".
  request.path = list_of("people", std::string(id) + ":deleteContact");
  QP_CO_AWAIT_CHECK(transport::send_request(&provider_.transport(), std::move(request)));
  co_return std::expected<void, ProviderError>();
}

// Updates the existing contact when one is given, otherwise creates one unless its UID is already
// listed. The lock is held throughout, so two creations through this provider cannot both miss the
// UID in the listing.
Future<qc::support::ImportOutcome> GoogleContacts::write_contact(RemoteRef address_book, std::string vcard,
                                                                 std::optional<RemoteRef> existing) {
  QP_CO_CHECK(check_book(provider_, address_book));
  auto guard = co_await provider_.item_write_lock().lock();
  if (!guard) co_return std::unexpected(detail::cancelled());
  auto card = QP_CO_TRY(quillpost_vcard::parse_vcard(vcard));
  const std::string uid = card.uid;

  transport::GoogleRequest request;
  request.api = GoogleApi::People;
  // Set only on the path that creates; it decides whether a receipt is stored after the answer.
  std::optional<std::string> receipt;
  if (existing) {
    QP_CO_LET(auto current, get_person(*existing));
    const auto* etag = nonempty_text(current, "etag");
    if (!etag) co_return std::unexpected(incomplete_response());
    if (!existing->remote_rev || *existing->remote_rev != *etag)
      co_return std::unexpected(ProviderError::conflict());
    // Passing the person just read carries its etag and the details unknown to the card into the
    // update.
    auto person = QP_CO_TRY(vcard_to_person(vcard, current));
    auto id = QP_CO_TRY(contact_id_from_resource_name(existing->remote_id));
    request.method = "PATCH";
    request.path = list_of("people", std::string(id) + ":updateContact");
    request.query = {{"updatePersonFields", std::string(kUpdateFields)},
                     {"personFields", std::string(kPersonFields)}};
    request.body = std::move(person);
  } else {
    QP_CO_LET(auto persons, list_connections());
    const std::string marker = "contact-import:" + hex_digest(uid);
    for (const auto& person : persons) {
      // A person matches by its stored UID or by the UID that person_to_vcard derives from its
      // resource name. So a card exported as "people/c12@google" finds person "people/c12" again
      // even though no UID was stored there.
      if (client_data_value(person, "quillpost.uid") != uid &&
          text_or_empty(person, "resourceName") + "@google" != uid)
        continue;
      const auto* resource = nonempty_text(person, "resourceName");
      if (!resource) co_return std::unexpected(incomplete_response());
      co_return qc::support::ImportOutcome::already_present(
          RemoteRef{provider_.account(), *resource, text_or_empty(person, "etag")});
    }
    // Converted before the claim is made, so a card that is refused, for its size for example,
    // leaves no claim behind.
    auto person = QP_CO_TRY(vcard_to_person(vcard, std::nullopt));
    // The claim stays whatever becomes of the request: a person whose answer was lost is found by the
    // listing above once People shows it, and is never created twice.
    Json pending = Json::object();
    pending["pending"] = true;
    QP_CO_LET(auto claimed, provider_.state().write_state_if_absent(marker, std::move(pending)));
    // Reached only when the listing did not show the UID, so a claim that already exists belongs
    // to an earlier attempt whose person is not listed, and creating again might make a second
    // one.
    if (!claimed) co_return std::unexpected(ProviderError::conflict());
    receipt = marker;
    request.method = "POST";
    request.path = list_of("people:createContact");
    request.query = {{"personFields", std::string(kPersonFields)}};
    request.body = std::move(person);
  }
  QP_CO_LET(auto response, transport::send_request(&provider_.transport(), std::move(request)));
  const auto* resource = nonempty_text(response, "resourceName");
  if (!resource) co_return std::unexpected(incomplete_response());
  RemoteRef made{provider_.account(), *resource, text_or_empty(response, "etag")};
  if (receipt) {
    // Replaces the pending claim with the reference of the person created. The reference passes
    // through decode_contact_receipt first, so one that it refuses is never stored.
    auto reference = QP_CO_TRY(decode_contact_receipt(remote_ref_to_json(made)));
    QP_CO_AWAIT_CHECK(provider_.state().write_state(*receipt, std::move(reference)));
  }
  co_return qc::support::ImportOutcome::imported(std::move(made));
}

// Drops the distinction between written and already present. Without existing, a card whose UID is
// already listed changes nothing and yields the reference of the contact found.
Future<RemoteRef> GoogleContacts::save_contact(RemoteRef address_book, std::string vcard,
                                               std::optional<RemoteRef> existing) {
  QP_CO_LET(auto written, write_contact(std::move(address_book), std::move(vcard), std::move(existing)));
  co_return written.remote();
}

Future<qc::support::ImportOutcome> GoogleContacts::import_contact(RemoteRef address_book, std::string vcard,
                                                                  std::string uid) {
  // The caller's UID must equal the card's own, because the card's is used for the listing search
  // and the claim. Passing no existing contact below means that an import never overwrites one.
  auto card = QP_CO_TRY(quillpost_vcard::parse_vcard(vcard));
  if (card.uid != uid) co_return std::unexpected(protocol_error("Contact UID mismatch"));
  co_return co_await write_contact(std::move(address_book), std::move(vcard), std::nullopt);
}

}  // namespace quillpost_gmail::contacts
