#pragma once
// The contact service: address books of every account, contact pages with a search text, one contact,
// and saving and deleting contacts as vCard 4.0 cards. Store work runs as storage tasks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::contacts {

inline constexpr std::size_t kMaxQueryAddressBooks = 200;
inline constexpr std::uint32_t kMaxContactPage = 200;
inline constexpr std::size_t kMaxContactQueryBytes = 4096;

/// The address books of every account not being removed, in account order, each account's by id; those of a
/// server account whose capabilities lack contacts read-only. Errors: the converted store errors.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::AddressBook>, CoreError>>
list_addressbooks(Core core);

/// One page of contacts, searched by display name, organisation and e-mail. Errors: "Protocol" "Contact
/// query exceeds its limits" (more than 200 address books, a limit outside 1 to 200, a query over 4096
/// bytes); the converted store errors.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Contact>, CoreError>>
list_contacts(Core core, std::optional<std::vector<quillpost_contracts::identity::LocalId>> addressbooks,
              std::optional<std::string> query, std::uint32_t offset, std::uint32_t limit);

/// One contact. Errors: "NotFound"; the converted store errors.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Contact, CoreError>> get_contact(
    Core core, quillpost_contracts::identity::LocalId id);

/// The card text of a draft: UID, FN, N, ORG, TITLE, NOTE, then EMAIL, TEL and ADR with their labels as
/// TYPE, every value escaped, CRLF line ends.
std::string draft_vcard_text(const ContactDraft& draft, std::string_view uid);

/// Creates (with a creation token) or changes (with the revision last read) a contact. A change keeps
/// every line of the stored card that the form does not show. Errors: "Protocol" "Invalid contact
/// fields", "An existing contact requires its current revision", "A new contact requires a fresh creation
/// token", "Invalid stored vCard encoding"; "Conflict" "Contact changed; reload before saving"; the
/// converted store and vCard errors.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Contact, CoreError>> upsert_contact(
    Core core, ContactDraft draft);

/// Deletes a contact whose revision is still `expected_revision`. Errors: "Conflict" "Contact changed;
/// reload before deleting"; the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> delete_contact(
    Core core, quillpost_contracts::identity::LocalId id,
    quillpost_contracts::identity::Fingerprint expected_revision);

}  // namespace quillpost_core::contacts
