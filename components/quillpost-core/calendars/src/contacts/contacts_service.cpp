/*
 * Turns contact edits into stored vCards and serves address books and contacts out of the local
 * store. A save runs through check_draft, then save_draft on the blocking pool, and after success
 * asks for a sync of the account that holds the contact. The card text is the master copy: the
 * row's fields are read back from it, and its blob fingerprint is the revision that a later edit
 * or delete must present. A delete follows the same order, with the store change first and the
 * sync after it.
 */
#include "quillpost_core/calendars/contacts/contacts_service.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "collaboration_items_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/text_values.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/contact_store.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_core::contacts {

namespace {

namespace model = quillpost_contracts::model;
namespace qs = quillpost_store;
namespace rows = quillpost_store::contact_rows;
using collaboration_items::sync_after_change;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

// Both limits count bytes, not characters, so text outside ASCII reaches them with fewer
// characters. The first bounds one draft field, the second the stored card that is read back for
// an edit.
constexpr std::size_t kMaxFieldBytes = 65'536;
constexpr std::uint64_t kMaxCardBytes = 4'194'304;

// Empty text is blank, because all_of holds for an empty range. Text that does not decode as UTF-8
// counts as not blank, so this test does not reject it.
bool blank(std::string_view text) {
  auto decoded = quillpost_platform::unicode::decode_utf8(text);
  if (!decoded) return false;
  return std::all_of(decoded->begin(), decoded->end(), quillpost_platform::unicode::is_white_space);
}

// A text of exactly `max` bytes passes. An embedded NUL byte fails at any length.
bool field_ok(std::string_view text, std::size_t max) {
  return text.size() <= max && text.find('\0') == std::string_view::npos;
}

// Accepts two shapes of draft: an edit, with an id, a revision and no creation token, or a new
// contact, with a valid token and neither of the others. save_draft relies on this and
// dereferences the revision or the token without testing it.
std::expected<void, CoreError> check_draft(const ContactDraft& draft) {
  const bool fields_ok =
      !blank(draft.display_name) && field_ok(draft.display_name, kMaxFieldBytes) &&
      field_ok(draft.given, kMaxFieldBytes) && field_ok(draft.family, kMaxFieldBytes) &&
      field_ok(draft.org, kMaxFieldBytes) && field_ok(draft.title, kMaxFieldBytes) &&
      field_ok(draft.notes, kMaxFieldBytes) && model::labelled_list_is_editable(draft.emails) &&
      model::labelled_list_is_editable(draft.phones) && model::labelled_list_is_editable(draft.addresses);
  if (!fields_ok) return std::unexpected(protocol_error("Invalid contact fields"));
  // The first comparison rejects an id without a revision as well as a revision without an id.
  // Past this point a draft with no id is known to carry no revision either.
  if (draft.id.has_value() != draft.expected_revision.has_value() || (draft.id && draft.creation_token))
    return std::unexpected(protocol_error("An existing contact requires its current revision"));
  if (!draft.id && (!draft.creation_token || !calendar::valid_creation_token(*draft.creation_token)))
    return std::unexpected(protocol_error("A new contact requires a fresh creation token"));
  return {};
}

// Adds one property line for each entry, in list order. For the name TEL, an entry with label
// "home" and value "123" gives "TEL;TYPE=home:123", and with an empty label "TEL:123". An empty
// list adds nothing.
void append_list(std::vector<std::string>& lines, std::string_view name,
                 const std::vector<model::Labelled>& list) {
  for (const model::Labelled& entry : list) {
    std::string line(name);
    if (!entry.label.empty()) line += ";TYPE=" + entry.label;
    lines.push_back(line + ":" + escape_text_value(entry.value));
  }
}

// The stored contact. One that does not exist is the store's missing-row failure, which the caller reports
// as a failed read of the local storage.
std::expected<rows::ContactRow, qs::StoreError> stored_contact(const qs::Store& store, LocalId id) {
  auto row = rows::get_contact(store, id.value());
  if (!row && row.error().kind() == qs::StoreErrorKind::NotFound)
    return std::unexpected(qs::StoreError::sql(qs::SqlError{qs::SqlCondition::NoRows, 0, 0, std::nullopt}));
  return row;
}

// Builds the card text, stores it and saves the row that refers to it, returning the contact as
// the store saved it. It expects a draft that has passed check_draft. A new contact starts from
// the draft alone, while an edit is merged into the stored card.
std::expected<model::Contact, CoreError> save_draft(const qs::Store& store, const ContactDraft& draft) {
  std::string uid;
  std::optional<rows::ContactRow> stored;
  if (draft.id) {
    auto row = stored_contact(store, *draft.id);
    if (!row) return std::unexpected(storage_error_to_core(row.error()));
    // The revision is the fingerprint of the stored card, so a card replaced since the caller
    // loaded it no longer matches. A draft that names another address book than the row's is
    // refused the same way, so an edit cannot move a contact between books.
    if (row->contact.addressbook_id != draft.addressbook_id ||
        row->contact.vcard_blob_ref != *draft.expected_revision)
      return std::unexpected(CoreError{"Conflict", "Contact changed; reload before saving", false});
    uid = row->contact.uid;
    stored = std::move(*row);
  } else {
    // The UID depends on nothing but the address book and the token, so repeating a creation with
    // the same token gives the same UID, not a second identity. Address book 7 with token T hashes
    // the text "contact:7:T".
    uid = quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(
              "contact:" + std::to_string(draft.addressbook_id.value()) + ":" + *draft.creation_token)) +
          "@quillpost.local";
  }
  // The draft goes through text and the parser so that a new contact and an edit both continue
  // from the same parsed form, and a draft the parser refuses fails before a blob is written.
  auto edited = quillpost_vcard::parse_vcard(draft_vcard_text(draft, uid));
  if (!edited) return std::unexpected(provider_error_to_core(edited.error()));
  std::string text;
  if (stored) {
    auto bytes = qs::blobs::read_blob_limited(store, stored->contact.vcard_blob_ref, kMaxCardBytes);
    if (!bytes) return std::unexpected(storage_error_to_core(bytes.error()));
    std::string stored_text(bytes->begin(), bytes->end());
    // The blob is raw bytes, so its encoding is checked before the parser sees it. The edit then
    // fails and the stored card stays as it was.
    if (!quillpost_platform::unicode::is_utf8(stored_text))
      return std::unexpected(protocol_error("Invalid stored vCard encoding"));
    auto card = quillpost_vcard::parse_vcard(stored_text);
    if (!card) return std::unexpected(provider_error_to_core(card.error()));
    // A draft carries a fixed set of fields, so the edit is applied to the stored card instead of
    // replacing it with a card made from those fields alone.
    auto merged = quillpost_vcard::apply_contact_to_vcard(*card, *edited);
    if (!merged) return std::unexpected(provider_error_to_core(merged.error()));
    text = std::move(*merged);
  } else {
    text = quillpost_vcard::write_vcard(*edited);
  }
  // The final text is parsed once more and the record below is filled from the result, not from
  // the draft. This keeps the row in step with the card that is stored, including whatever the
  // merge or the writer changed.
  auto final_card = quillpost_vcard::parse_vcard(text);
  if (!final_card) return std::unexpected(provider_error_to_core(final_card.error()));

  rows::ContactSave save;
  model::Contact& record = save.record;
  record.addressbook_id = draft.addressbook_id;
  record.uid = final_card->uid;
  record.display_name = final_card->display_name;
  record.given = final_card->given;
  record.family = final_card->family;
  record.org = final_card->org;
  record.title = final_card->title;
  record.notes = final_card->notes;
  record.emails = final_card->emails;
  record.phones = final_card->phones;
  record.addresses = final_card->addresses;
  // A new contact leaves the id unset. The expected revision goes to the store as well, in
  // addition to the comparison made above.
  if (draft.id) save.id = draft.id->value();
  save.expected_revision = draft.expected_revision;

  // The blob's fingerprint becomes known when this callback runs, and the callback puts it into
  // `save` by reference. The other parts of `save` must therefore be filled before this call.
  auto saved = QP_TRY(collaboration_items::store_blob_then_save(store, text, [&](const Fingerprint& blob) {
    save.blob = blob;
    return rows::save_contact(store, save);
  }));
  return std::move(saved.contact);
}

}  // namespace

std::string draft_vcard_text(const ContactDraft& draft, std::string_view uid) {
  // The card is written from its property lines alone; the writer adds the frame and the version.
  quillpost_vcard::VCard card;
  auto& lines = card.properties;
  lines.push_back("UID:" + escape_text_value(uid));
  lines.push_back("FN:" + escape_text_value(draft.display_name));
  // N has five parts: family, given, additional names, prefix and suffix. The last three stay
  // empty, so Doe and Ann give "N:Doe;Ann;;;". The parts are escaped one by one and the separators
  // added afterwards, which keeps a semicolon inside a name apart from a separator.
  lines.push_back("N:" + escape_text_value(draft.family) + ";" + escape_text_value(draft.given) + ";;;");
  lines.push_back("ORG:" + escape_text_value(draft.org));
  lines.push_back("TITLE:" + escape_text_value(draft.title));
  lines.push_back("NOTE:" + escape_text_value(draft.notes));
  append_list(lines, "EMAIL", draft.emails);
  append_list(lines, "TEL", draft.phones);
  append_list(lines, "ADR", draft.addresses);
  return quillpost_vcard::write_vcard(card);
}

// Books come in account order, then in the store's order within an account. A failure for one
// account fails the whole listing instead of leaving that account out.
boost::asio::awaitable<std::expected<std::vector<model::AddressBook>, CoreError>> list_addressbooks(
    Core core) {
  auto work = [](const qs::Store& store) -> std::expected<std::vector<model::AddressBook>, qs::StoreError> {
    std::vector<model::AddressBook> books;
    for (const model::Account& account : QP_TRY(qs::accounts::list_accounts(store))) {
      auto listed = QP_TRY(qs::list_addressbooks(store, account.id.value()));
      // A server account that does not offer contacts cannot take a change of its address books.
      const bool writable = !quillpost_contracts::provider::behaviour_of(account.kind).syncs_with_server ||
                            account.capabilities.contacts;
      for (model::AddressBook& book : listed) {
        // The account can take the right to write away but not grant it: a book stored as
        // read-only stays read-only.
        book.can_write = book.can_write && writable;
        books.push_back(std::move(book));
      }
    }
    return books;
  };
  auto listed = co_await run_storage_task(core, work);
  co_return listed;
}

boost::asio::awaitable<std::expected<std::vector<model::Contact>, CoreError>> list_contacts(
    Core core, std::optional<std::vector<LocalId>> addressbooks, std::optional<std::string> query,
    std::uint32_t offset, std::uint32_t limit) {
  // Limits are checked before the store is used. A page size of 0 is an error, not a request for
  // an unlimited page.
  if ((addressbooks && addressbooks->size() > kMaxQueryAddressBooks) || limit < 1 ||
      limit > kMaxContactPage || (query && query->size() > kMaxContactQueryBytes))
    co_return std::unexpected(protocol_error("Contact query exceeds its limits"));
  std::optional<std::vector<std::int64_t>> ids;
  // A missing filter and an empty list stay distinct: the first is passed on as no value, the
  // second as an empty vector.
  if (addressbooks) {
    ids.emplace();
    for (LocalId id : *addressbooks) ids->push_back(id.value());
  }
  const std::string text = query.value_or("");
  // The ids and the text are captured by reference. They live in the coroutine frame, which lasts
  // until the awaited task below has finished.
  auto work = [&ids, &text, offset, limit](const qs::Store& store) {
    return rows::list_contacts(store, ids, text, offset, limit);
  };
  auto listed = co_await run_storage_task(core, work);
  co_return listed;
}

boost::asio::awaitable<std::expected<model::Contact, CoreError>> get_contact(Core core, LocalId id) {
  auto work = [id](const qs::Store& store) -> std::expected<model::Contact, qs::StoreError> {
    auto row = QP_TRY(stored_contact(store, id));
    return std::move(row.contact);
  };
  auto got = co_await run_storage_task(core, work);
  co_return got;
}

boost::asio::awaitable<std::expected<model::Contact, CoreError>> upsert_contact(Core core,
                                                                                ContactDraft draft) {
  QP_CO_CHECK(check_draft(draft));
  const qs::Store* store = &core.store();
  auto work = [store, &draft]() { return save_draft(*store, draft); };
  auto saved = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  // The saved record tells which account to sync, for a new contact too. A failed save asks for no
  // sync.
  if (saved) co_await sync_after_change(core, saved->remote.account_id);
  co_return saved;
}

boost::asio::awaitable<std::expected<void, CoreError>> delete_contact(Core core, LocalId id,
                                                                      Fingerprint expected_revision) {
  auto work = [id, &expected_revision](const qs::Store& store) -> std::expected<LocalId, qs::StoreError> {
    // The row is read before it is deleted because the account to sync is taken from it. An id
    // with no row ends here with a storage error.
    auto row = QP_TRY(stored_contact(store, id));
    QP_CHECK(rows::delete_contact(store, id.value(), expected_revision));
    return row.contact.remote.account_id;
  };
  QP_CO_LET(auto account, run_storage_task(core, work));
  co_await sync_after_change(core, account);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::contacts
