// The calendar and contacts interfaces of the Local Folders provider: calendars and address books with
// their changes from the change histories, and appointments and contacts read, written and deleted in
// the store.

#include <cstdio>
#include <ctime>
#include <utility>

#include "local_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_local/change_history.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_local {

namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;
using provider::ProviderError;
using provider::ProviderFuture;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

namespace {

// Rows asked for in one read of a synchronisation. A page shorter than this ends the loop, so a
// collection of exactly 1000 rows takes three reads: 500, 500 and 0.
constexpr std::uint32_t kItemPage = 500;

/// Every floating time and date of a local appointment is read in UTC.
constexpr std::string_view kStoredZone = "UTC";

using detail::mapped;
using detail::run_local_storage;

ProviderError unsupported_scheduling() { return ProviderError::unsupported("Local scheduling"); }

/// The row an item reference names: its remote id must be the decimal text of a row id (leading zeros
/// allowed); anything else names no item.
std::expected<LocalId, ProviderError> item_row(const RemoteRef& item) {
  auto id = quillpost_contracts::identity::parse_local_id(item.remote_id);
  if (!id) return std::unexpected(ProviderError::not_found());
  return *id;
}

/// The reference every write answers: the account and the row id in decimal, no revision.
RemoteRef item_ref(LocalId account, LocalId row) {
  return RemoteRef{account, std::to_string(row.value()), {}};
}

// Looks only through the calendars listed for this account and compares remote ids, so a reference
// to some other account's calendar ends as not found. The answer carries the calendar's row id,
// which the paging and write calls need.
std::expected<model::Calendar, ProviderError> find_calendar(provider::LocalStorage& storage, LocalId account,
                                                            const RemoteRef& calendar) {
  auto calendars = QP_TRY(mapped(storage.list_calendars(account)));
  for (model::Calendar& found : calendars) {
    // The list is local and ends with this call, so the match can be moved out of it rather than
    // copied.
    if (found.remote.remote_id == calendar.remote_id) return std::move(found);
  }
  return std::unexpected(ProviderError::not_found());
}

std::expected<model::AddressBook, ProviderError> find_address_book(provider::LocalStorage& storage,
                                                                   LocalId account, const RemoteRef& book) {
  auto books = QP_TRY(mapped(storage.list_address_books(account)));
  for (model::AddressBook& found : books) {
    if (found.remote.remote_id == book.remote_id) return std::move(found);
  }
  return std::unexpected(ProviderError::not_found());
}

/// The stored text of an item: its blob, which must be UTF-8.
std::expected<std::string, ProviderError> stored_text(
    provider::LocalStorage& storage, const quillpost_contracts::identity::Fingerprint& blob) {
  // Here damage to the blob fails the call, because the caller asked for this one item and there
  // is nothing else to answer. Synchronisation uses readable_text instead.
  auto bytes = QP_TRY(mapped(storage.read_content(blob)));
  if (!quillpost_platform::unicode::is_utf8(bytes))
    return std::unexpected(ProviderError::protocol("Stored item is not UTF-8"));
  return bytes;
}

/// The stored text of an item for a synchronisation: none when its bytes cannot be read as an item (not
/// UTF-8, or failing the blob store's integrity check), which concerns that item alone. The item is
/// reported as unreadable rather than ending the call: one damaged blob would otherwise stop every later
/// synchronisation of its whole collection for good.
std::expected<std::optional<std::string>, ProviderError> readable_text(
    provider::LocalStorage& storage, const quillpost_contracts::identity::Fingerprint& blob) {
  auto bytes = storage.read_content(blob);
  if (!bytes) {
    // Only this kind of error is put down to the item itself. Other storage errors end the call,
    // so that a store that cannot be read at all does not pass for a collection of unreadable
    // items.
    if (bytes.error().kind == provider::LocalStorageError::Kind::Conflict) return std::nullopt;
    return std::unexpected(local_storage_error(bytes.error()));
  }
  if (!quillpost_platform::unicode::is_utf8(*bytes)) return std::nullopt;
  return std::optional<std::string>(std::move(*bytes));
}

/// An occurrence instant as the row key of a detached occurrence: RFC 3339 in UTC with a numeric
/// offset, a fraction only when there is one (3, 6 or 9 digits).
std::string recurrence_key(DateTime instant) {
  const std::time_t seconds = static_cast<std::time_t>(instant.unix_seconds);
  std::tm parts{};
  // The reentrant form fills a local structure. Plain gmtime shares one buffer across the process,
  // which calls running at the same time could overwrite.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out = text;
  // The shortest of the three widths that loses nothing is used: 500000000 nanoseconds give
  // ".500", 1500000 give ".001500" and 1 gives ".000000001". The text is a key, so one instant
  // must come out the same way each time.
  if (instant.nanos != 0) {
    char fraction[16];
    if (instant.nanos % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(instant.nanos / 1'000'000));
    } else if (instant.nanos % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(instant.nanos / 1'000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09d", static_cast<int>(instant.nanos));
    }
    out += fraction;
  }
  return out + "+00:00";
}

/// The RRULE value of the event itself (never one of a time zone's rules).
std::optional<std::string> own_rule(const quillpost_ical::protocol::ParsedEvent& event) {
  // Walks the text line by line and takes the first that starts with "RRULE:". Lines may end in LF
  // or CRLF, and the last may have no ending: "RRULE:FREQ=DAILY\r\n" gives "FREQ=DAILY".
  std::string_view rest = event.rule_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("RRULE:")) return std::string(line.substr(6));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

/// The row record of the chosen event: every field the text gives. When the event's people, alarms or
/// status cannot be represented, the row keeps its times, texts and rule only. Every column is written
/// from the new text: a new row with empty people and alarms would show none and never remind, and an
/// overwritten row would keep the previous text's attendees, alarms and status beside the new text.
model::Event event_record(const quillpost_ical::protocol::ParsedEvent& event) {
  model::Event base;
  base.uid = event.uid;
  // The base holds nothing but the UID, so no value of a former row can slip into the result. It
  // is still intact for the fallback below when this check fails.
  auto full = quillpost_ical::write::verify_stored_event_uid(event, base, {});
  model::Event record;
  if (full) {
    record = std::move(*full);
  } else {
    record = std::move(base);
    record.title = event.title;
    record.description = event.description;
    record.location = event.location;
    record.start = event.start;
    record.end = event.end;
    record.all_day = event.all_day;
    record.tz = event.start_tzid;
    if (auto rule = own_rule(event)) record.recurrence = model::Recurrence{std::move(rule), {}, {}};
  }
  // Both branches end here, so the column comes from the text's own recurrence id and in the one
  // format of recurrence_key. It stays empty for a series or a single event.
  record.recurrence_id.reset();
  if (event.recurrence_id) record.recurrence_id = recurrence_key(*event.recurrence_id);
  return record;
}

// Copies the fields rather than moving them, because write_contact_item still has to write the
// same card out as text afterwards.
model::Contact contact_record(const quillpost_vcard::VCard& card) {
  model::Contact record;
  record.uid = card.uid;
  record.display_name = card.display_name;
  record.given = card.given;
  record.family = card.family;
  record.org = card.org;
  record.title = card.title;
  record.emails = card.emails;
  record.phones = card.phones;
  record.addresses = card.addresses;
  record.notes = card.notes;
  return record;
}

// The reference is built before the outcome is chosen, so a caller also learns which row holds an
// item that was already present and therefore not written.
support::ImportOutcome outcome_of(LocalId account, const provider::LocalItemWritten& written) {
  RemoteRef ref = item_ref(account, written.id);
  return written.written ? support::ImportOutcome::imported(std::move(ref))
                         : support::ImportOutcome::already_present(std::move(ref));
}

}  // namespace

// ---- calendars ----

ProviderFuture<std::vector<support::RemoteCalendar>> LocalProvider::list_calendars() {
  // The work is handed over by its address and captures by reference. Both it and the parameters
  // live in this coroutine's frame, which must stay alive until the awaited call has finished. The
  // other methods here that use the store follow the same pattern.
  auto work = [this]() -> std::expected<std::vector<support::RemoteCalendar>, ProviderError> {
    auto calendars = QP_TRY(mapped(storage_->list_calendars(account_)));
    std::vector<support::RemoteCalendar> out;
    out.reserve(calendars.size());
    for (model::Calendar& c : calendars) {
      out.push_back({std::move(c.name), std::move(c.colour), std::move(c.remote), c.is_default, c.can_write,
                     c.is_shared, std::move(c.owner)});
    }
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::EventChanges> LocalProvider::sync_events(RemoteRef calendar,
                                                                 std::optional<std::string> checkpoint,
                                                                 support::DateRange range) {
  // The reference names its own account, so a foreign one is turned away before the store is
  // touched.
  if (calendar.account_id != account_) co_return std::unexpected(detail::permission_denied());
  auto work = [this, &calendar, &checkpoint,
               &range]() -> std::expected<support::EventChanges, ProviderError> {
    auto found = QP_TRY(find_calendar(*storage_, account_, calendar));
    // These two vectors run in parallel: position i in both stands for the same row, because
    // changes_since answers positions in items that are then used to index events.
    std::vector<support::RemoteEvent> events;
    std::vector<HistoryItem> items;
    support::EventChanges out;
    for (std::uint32_t offset = 0;;) {
      auto page = QP_TRY(mapped(storage_->page_calendar_events(found.id, range, offset, kItemPage)));
      for (model::Event& row : page) {
        auto text = QP_TRY(readable_text(*storage_, row.ical_blob_ref));
        if (!text) {
          // Left out and reported; the caller keeps what it has of it.
          out.unreadable.push_back(row.remote.remote_id);
          items.push_back({row.remote.remote_id, std::nullopt});
          // An empty placeholder keeps the positions aligned. If row 0 is unreadable and row 1 is
          // new, changes_since answers 1, which must still find row 1 here. The placeholder itself
          // is not handed out, since an item without a record is neither created nor changed.
          events.emplace_back();
          continue;
        }
        events.push_back({std::move(row.remote), std::move(row.uid), std::move(*text)});
        // The row's reference has just been moved away, so the key is read from the stored event.
        // The digest is taken over the JSON of the whole remote event, not over its iCalendar text
        // alone.
        items.push_back(
            {events.back().remote.remote_id, quillpost_contracts::json::to_json_text(events.back())});
      }
      offset += static_cast<std::uint32_t>(page.size());
      // Tested after the offset has moved on, so an empty first page also ends the loop and an
      // empty calendar goes on to changes_since, which then reports earlier events as removed.
      if (page.size() < kItemPage) break;
    }
    const std::string scope = calendar_scope_key(found.id, range.from.unix_seconds, range.to.unix_seconds);
    // Runs only after every page has been read: a key missing from items counts as removed, so a
    // partial listing would report events as removed that are still there.
    auto changes = QP_TRY(changes_since(*storage_, scope, items, checkpoint));
    for (std::size_t i : changes.created) out.created.push_back(events[i]);
    for (std::size_t i : changes.changed) out.updated.push_back(events[i]);
    // The keys of the history are remote ids, so they can be answered as removals without the
    // rows, which are no longer in the listing.
    out.removed = std::move(changes.removed);
    out.checkpoint = std::move(changes.token);
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

// The provider has a single stored text for an event, so fetching and exporting give the same
// answer, with the checks made in export_event.
ProviderFuture<std::string> LocalProvider::fetch_event(RemoteRef event) {
  co_return co_await export_event(std::move(event));
}

ProviderFuture<std::string> LocalProvider::export_event(RemoteRef event) {
  if (event.account_id != account_) co_return std::unexpected(detail::permission_denied());
  auto work = [this, &event]() -> std::expected<std::string, ProviderError> {
    auto id = QP_TRY(item_row(event));
    auto row = QP_TRY(mapped(storage_->get_event(id)));
    // The first check covers only what the reference claims. The row is looked up by its number
    // alone, so the account stored in the row has to match as well, or a reference could name
    // another account's event.
    if (row.remote.account_id != account_) return std::unexpected(detail::permission_denied());
    return stored_text(*storage_, row.ical_blob_ref);
  };
  co_return co_await run_local_storage(pool_, &work);
}

namespace {

/// The event write behind save and import: `existing` (save) must be the row the text's key names;
/// `uid` (import) must be the text's UID, and an event already stored under the key is kept.
struct EventWrite {
  RemoteRef calendar;
  std::string ical;
  // At most one of this and the UID is set. A save of a new event sets neither, a save over an
  // event sets this one, and an import sets the UID.
  std::optional<RemoteRef> existing;
  std::optional<std::string> uid;
};

// All checks on the calendar, the text and the existing row come before the single store call at
// the end, so input refused here leaves the store unchanged.
std::expected<support::ImportOutcome, ProviderError> write_event_item(provider::LocalStorage& storage,
                                                                      LocalId account,
                                                                      const EventWrite& write) {
  auto calendar = QP_TRY(find_calendar(storage, account, write.calendar));
  auto parsed = QP_TRY(quillpost_ical::protocol::parse_event_calendar(write.ical, kStoredZone));
  // A series with its detached occurrences is one row, keyed by the series.
  const quillpost_ical::protocol::ParsedEvent* chosen = &parsed.events.front();
  // The first event without a recurrence id is the series or a single event. When the text holds
  // detached occurrences only, the first of them stays chosen and its recurrence id goes into the
  // record.
  for (const auto& event : parsed.events) {
    if (!event.recurrence_id) {
      chosen = &event;
      break;
    }
  }
  // One row holds the whole text but only one UID. An event with a different UID would be stored
  // in the text without any row that names it.
  for (const auto& event : parsed.events) {
    if (event.uid != chosen->uid)
      return std::unexpected(ProviderError::protocol("A provider item must contain one event UID"));
  }
  if (write.uid && *write.uid != chosen->uid)
    return std::unexpected(ProviderError::protocol("Event UID mismatch"));
  std::optional<LocalId> expected;
  if (write.existing) {
    auto id = QP_TRY(item_row(*write.existing));
    auto row = QP_TRY(mapped(storage.get_event(id)));
    // The calendar was found among this account's calendars, so this comparison also keeps out
    // rows of other accounts. It means too that a save cannot move an event from one calendar to
    // another.
    if (row.calendar_id != calendar.id) return std::unexpected(detail::permission_denied());
    expected = id;
  }
  provider::LocalEventWrite item;
  item.calendar = calendar.id;
  item.account = account;
  // The record describes the chosen event alone, while the text given below it comes from the
  // parse of the whole input.
  item.record = event_record(*chosen);
  item.text = parsed.source;
  item.expected = expected;
  // Set for imports only. Importing the same event twice thus answers "already present" with the
  // row's reference the second time, while a save asks for no such protection.
  item.keep_existing = write.uid.has_value();
  auto written = QP_TRY(mapped(storage.write_event(item)));
  return outcome_of(account, written);
}

}  // namespace

ProviderFuture<RemoteRef> LocalProvider::save_event(RemoteRef calendar, std::string ical,
                                                    std::optional<RemoteRef> existing, bool send_scheduling) {
  // Refused before anything is written, so a caller who wants invitations sent does not end up
  // with a saved event and no invitations.
  if (send_scheduling) co_return std::unexpected(unsupported_scheduling());
  if (calendar.account_id != account_ || (existing && existing->account_id != account_))
    co_return std::unexpected(detail::permission_denied());
  // The parameters are moved from here on, so the account checks above have to come first.
  EventWrite write{std::move(calendar), std::move(ical), std::move(existing), std::nullopt};
  auto work = [this, &write]() -> std::expected<RemoteRef, ProviderError> {
    // A save has no use for the difference between imported and already present; it answers the
    // row's reference in either case.
    auto outcome = QP_TRY(write_event_item(*storage_, account_, write));
    return outcome.remote();
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::ImportOutcome> LocalProvider::import_event(RemoteRef calendar, std::string ical,
                                                                   std::string uid) {
  if (calendar.account_id != account_) co_return std::unexpected(detail::permission_denied());
  // Handing over the UID turns on two things in write_event_item: the text must carry that UID,
  // and an event already stored is kept. No existing row is named, so an import cannot be aimed at
  // one.
  EventWrite write{std::move(calendar), std::move(ical), std::nullopt, std::move(uid)};
  auto work = [this, &write]() { return write_event_item(*storage_, account_, write); };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<void> LocalProvider::delete_event(RemoteRef event, bool send_scheduling) {
  if (send_scheduling) co_return std::unexpected(unsupported_scheduling());
  if (event.account_id != account_) co_return std::unexpected(detail::permission_denied());
  auto work = [this, &event]() -> std::expected<void, ProviderError> {
    auto id = QP_TRY(item_row(event));
    // The row is read before the deletion only to learn its account, since the deletion itself is
    // given nothing but the row id.
    auto row = QP_TRY(mapped(storage_->get_event(id)));
    if (row.remote.account_id != account_) return std::unexpected(detail::permission_denied());
    return mapped(storage_->delete_event(id));
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<void> LocalProvider::respond_to_invitation(RemoteRef event, model::PartStat answer,
                                                          std::optional<std::string> comment) {
  (void)event;
  (void)answer;
  (void)comment;
  // The same error as for a save or deletion that asks for scheduling, whatever the answer, and
  // the stored event is left as it is.
  co_return std::unexpected(unsupported_scheduling());
}

ProviderFuture<std::vector<support::FreeBusy>> LocalProvider::free_busy(std::vector<std::string> attendees,
                                                                        support::DateRange range) {
  (void)attendees;
  (void)range;
  // Answers an error rather than an empty list, which could be read as nobody being busy.
  co_return std::unexpected(ProviderError::unsupported("Local free/busy"));
}

// ---- address books ----

ProviderFuture<std::vector<support::RemoteAddressBook>> LocalProvider::list_address_books() {
  auto work = [this]() -> std::expected<std::vector<support::RemoteAddressBook>, ProviderError> {
    auto books = QP_TRY(mapped(storage_->list_address_books(account_)));
    std::vector<support::RemoteAddressBook> out;
    out.reserve(books.size());
    for (model::AddressBook& b : books)
      out.push_back({std::move(b.name), std::move(b.remote), b.is_default, b.can_write, b.kind});
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

// Follows the same steps as sync_events, but an address book has no date range: each call lists
// the whole book, and the book's row id alone makes the scope.
ProviderFuture<support::ContactChanges> LocalProvider::sync_contacts(RemoteRef address_book,
                                                                     std::optional<std::string> checkpoint) {
  if (address_book.account_id != account_) co_return std::unexpected(detail::permission_denied());
  auto work = [this, &address_book, &checkpoint]() -> std::expected<support::ContactChanges, ProviderError> {
    auto found = QP_TRY(find_address_book(*storage_, account_, address_book));
    std::vector<support::RemoteContact> contacts;
    std::vector<HistoryItem> items;
    support::ContactChanges out;
    for (std::uint32_t offset = 0;;) {
      auto page = QP_TRY(mapped(storage_->page_address_book_contacts(found.id, offset, kItemPage)));
      for (model::Contact& row : page) {
        auto text = QP_TRY(readable_text(*storage_, row.vcard_blob_ref));
        if (!text) {
          out.unreadable.push_back(row.remote.remote_id);
          items.push_back({row.remote.remote_id, std::nullopt});
          // Keeps contacts and items at the same length, as the positions from changes_since index
          // both.
          contacts.emplace_back();
          continue;
        }
        contacts.push_back({std::move(row.remote), std::move(row.uid), std::move(*text)});
        items.push_back(
            {contacts.back().remote.remote_id, quillpost_contracts::json::to_json_text(contacts.back())});
      }
      offset += static_cast<std::uint32_t>(page.size());
      if (page.size() < kItemPage) break;
    }
    // With no checkpoint, every readable contact comes back as created and nothing as removed. A
    // checkpoint whose snapshot is gone gives a conflict, and the caller can start again without
    // one.
    auto changes = QP_TRY(changes_since(*storage_, address_book_scope_key(found.id), items, checkpoint));
    for (std::size_t i : changes.created) out.created.push_back(contacts[i]);
    for (std::size_t i : changes.changed) out.updated.push_back(contacts[i]);
    out.removed = std::move(changes.removed);
    out.checkpoint = std::move(changes.token);
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::string> LocalProvider::fetch_contact(RemoteRef contact) {
  co_return co_await export_contact(std::move(contact));
}

ProviderFuture<std::string> LocalProvider::export_contact(RemoteRef contact) {
  if (contact.account_id != account_) co_return std::unexpected(detail::permission_denied());
  auto work = [this, &contact]() -> std::expected<std::string, ProviderError> {
    auto id = QP_TRY(item_row(contact));
    auto row = QP_TRY(mapped(storage_->get_contact(id)));
    // As for events, the row id alone would reach any account's contact, so the row's own account
    // decides.
    if (row.remote.account_id != account_) return std::unexpected(detail::permission_denied());
    return stored_text(*storage_, row.vcard_blob_ref);
  };
  co_return co_await run_local_storage(pool_, &work);
}

namespace {

// The contact write behind save and import, with the same rule as for events: `existing` comes
// from a save, `uid` from an import, and a save of a new contact has neither.
struct ContactWrite {
  RemoteRef address_book;
  std::string vcard;
  std::optional<RemoteRef> existing;
  std::optional<std::string> uid;
};

std::expected<support::ImportOutcome, ProviderError> write_contact_item(provider::LocalStorage& storage,
                                                                        LocalId account,
                                                                        const ContactWrite& write) {
  auto book = QP_TRY(find_address_book(storage, account, write.address_book));
  auto card = QP_TRY(quillpost_vcard::parse_vcard(write.vcard));
  // An empty optional skips the test, so a save takes the UID as the card gives it, while an
  // import must match the UID it announced.
  if (write.uid && *write.uid != card.uid)
    return std::unexpected(ProviderError::protocol("Contact UID mismatch"));
  std::optional<LocalId> expected;
  if (write.existing) {
    auto id = QP_TRY(item_row(*write.existing));
    auto row = QP_TRY(mapped(storage.get_contact(id)));
    // The existing contact must already be in the book named by the caller, so a save cannot move
    // it between books or reach into another account.
    if (row.addressbook_id != book.id) return std::unexpected(detail::permission_denied());
    expected = id;
  }
  provider::LocalContactWrite item;
  item.address_book = book.id;
  item.account = account;
  item.record = contact_record(card);
  // The stored text is written anew from the parsed card, not taken from the input, so the record
  // and the text come from the same parse. The caller's original layout is not kept.
  item.text = quillpost_vcard::write_vcard(card);
  item.expected = expected;
  item.keep_existing = write.uid.has_value();
  auto written = QP_TRY(mapped(storage.write_contact(item)));
  return outcome_of(account, written);
}

}  // namespace

ProviderFuture<RemoteRef> LocalProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                      std::optional<RemoteRef> existing) {
  // Both references are checked, because the existing contact's reference may name a different
  // account from that of the address book.
  if (address_book.account_id != account_ || (existing && existing->account_id != account_))
    co_return std::unexpected(detail::permission_denied());
  ContactWrite write{std::move(address_book), std::move(vcard), std::move(existing), std::nullopt};
  auto work = [this, &write]() -> std::expected<RemoteRef, ProviderError> {
    auto outcome = QP_TRY(write_contact_item(*storage_, account_, write));
    return outcome.remote();
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::ImportOutcome> LocalProvider::import_contact(RemoteRef address_book,
                                                                     std::string vcard, std::string uid) {
  if (address_book.account_id != account_) co_return std::unexpected(detail::permission_denied());
  // As with events, passing the UID both demands a match and keeps a contact that is already
  // stored.
  ContactWrite write{std::move(address_book), std::move(vcard), std::nullopt, std::move(uid)};
  auto work = [this, &write]() { return write_contact_item(*storage_, account_, write); };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<void> LocalProvider::delete_contact(RemoteRef contact) {
  if (contact.account_id != account_) co_return std::unexpected(detail::permission_denied());
  auto work = [this, &contact]() -> std::expected<void, ProviderError> {
    auto id = QP_TRY(item_row(contact));
    auto row = QP_TRY(mapped(storage_->get_contact(id)));
    // Must come before the deletion: afterwards there would be no row left to tell whose contact
    // it was.
    if (row.remote.account_id != account_) return std::unexpected(detail::permission_denied());
    return mapped(storage_->delete_contact(id));
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::vector<support::DirectoryEntry>> LocalProvider::search_directory(
    std::string query, std::uint32_t max_entries) {
  (void)query;
  (void)max_entries;
  // Fails outright instead of answering an empty list, which would look like a search that found
  // no one.
  co_return std::unexpected(ProviderError::unsupported("Local directory search"));
}

}  // namespace quillpost_local
