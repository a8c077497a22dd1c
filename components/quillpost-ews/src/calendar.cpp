// The calendar interface of the Exchange provider: calendars, their synchronisation, and reading,
// importing, saving and deleting appointments; answers to invitations and availability.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "provider_results.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_platform/unicode.hpp"
#include "record_sync.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using provider::Result;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::DateRange;
using quillpost_contracts::support::EventChanges;
using quillpost_contracts::support::FreeBusy;
using quillpost_contracts::support::RemoteCalendar;

using detail::denied;
using detail::fail;

namespace {

// 4 MiB (4 * 1024 * 1024), counted in bytes of the stored text. fetch_event_text refuses a
// "Canonical" value above it before parsing it; a value of exactly this size still passes.
constexpr std::uint64_t kMaxStoredCalendarBytes = 4194304;
// The number of attendees free_busy puts into one request. With 250 attendees it sends three
// requests, for 100, 100 and 50 mailboxes.
constexpr std::size_t kAvailabilityChunk = 100;

// The same two words serve for invitations on create, updates on change and cancellations on
// delete, as the three EWS attributes share these values.
std::string_view invitation_choice(bool send) { return send ? "SendToAllAndSaveCopy" : "SendToNone"; }

// The shape of an item read with all its properties and the program's own ones.
std::string program_properties_shape(bool mime) {
  // Extended properties do not come with AllProperties, so each one read later has to be named
  // here; leaving out "Canonical", for instance, would make fetch_event_text see every appointment
  // as one without a stored text. The first placeholder takes the MIME flag, the four after it the
  // property paths in the order of the arguments.
  return fmt::format(
      "<t:BaseShape>AllProperties</t:BaseShape><t:IncludeMimeContent>{}</t:IncludeMimeContent>"
      "<t:BodyType>Text</t:BodyType><t:AdditionalProperties>{}{}{}{}<t:ExtendedFieldURI "
      "PropertyTag=\"0x1081\" "
      "PropertyType=\"Integer\"/></t:AdditionalProperties>",
      mime ? "true" : "false", xml::extended_field_uri_xml("Uid"),
      xml::extended_field_uri_xml("DraftFingerprint"), xml::extended_field_uri_xml("Canonical"),
      xml::extended_field_uri_xml("Fingerprint"));
}

// Used for property set ids, which are GUIDs and may come back in another letter case than the one
// they were written in.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given only the start of `b` and would read past
  // its end if `b` were shorter.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts keep bytes above 127 from reaching std::tolower as negative numbers, which
           // is undefined behaviour.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The one item of a GetItem response message.
Result<RemoteRef> response_item(quillpost_contracts::identity::LocalId account,
                                const xml::XmlElement& message) {
  // Only a check: a message without Items ends here as Protocol "EWS response lacks Items". The
  // reference itself is then read from the whole message.
  auto items = xml::require_child(message, "Items");
  if (!items) return fail(items.error());
  return xml::single_response_item(account, message);
}

// Returns the events alone, for callers that need neither the rest of the calendar nor its text.
// Passes the same "UTC" zone argument as the other parses in this file, so that dates taken from
// two texts can be compared.
Result<std::vector<quillpost_ical::protocol::ParsedEvent>> parse_events(std::string_view text) {
  auto parsed = quillpost_ical::protocol::parse_event_calendar(text, "UTC");
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->events);
}

// The master is the first event without a recurrence id; a single appointment is its own master.
// Null for an empty list or one that holds only changed occurrences. The pointer leads into
// `events` and is valid only while that vector lives unchanged.
const quillpost_ical::protocol::ParsedEvent* master_of(
    const std::vector<quillpost_ical::protocol::ParsedEvent>& events) {
  for (const auto& event : events)
    if (!event.recurrence_id) return &event;
  return nullptr;
}

// Returns a copy, so the result does not depend on the event. An event without fields or without a
// recurrence has no excluded dates.
std::vector<quillpost_contracts::DateTime> excluded_dates(
    const quillpost_ical::protocol::ParsedEvent& event) {
  if (!event.fields || !event.fields->recurrence) return {};
  return event.fields->recurrence->exdates;
}

}  // namespace

namespace provider {

// Tells a failure of the connection or the account from one of a single item. leave_out passes the
// former on, since the next item would meet it too; a Protocol error, say, concerns only the item
// at hand.
bool ends_sync_pass(const ProviderError& error) {
  const auto kind = error.kind();
  return kind == ProviderErrorKind::Network || kind == ProviderErrorKind::Throttled ||
         kind == ProviderErrorKind::Auth || kind == ProviderErrorKind::Tls;
}

}  // namespace provider

namespace xml {

// Three outcomes: no value when the property is absent, an empty text when it is there without a
// Value element, and otherwise its text. The first match counts.
std::optional<std::string> read_extended_property(const std::vector<XmlElement>& children,
                                                  std::string_view property_name) {
  for (const XmlElement& child : children) {
    if (local_name(child.name) != "ExtendedProperty") continue;
    const XmlElement* uri = find_child(child, "ExtendedFieldURI");
    if (uri == nullptr) continue;
    const auto set = uri->attribute("PropertySetId");
    // A property name is unique only within its set, so both are compared: the set without regard
    // to letter case, the name exactly. Another program's property that happens to be called "Uid"
    // is passed over.
    if (!set || !same_ascii_case_insensitive(*set, kProgramPropertySet)) continue;
    if (uri->attribute("PropertyName") != std::optional<std::string_view>(property_name)) continue;
    const XmlElement* value = find_child(child, "Value");
    return value == nullptr ? std::string() : value->text;
  }
  return std::nullopt;
}

// A series and its changed occurrences are several events with one UID, so more than one event is
// fine as long as all agree. An empty calendar and one with two UIDs are Protocol errors; callers
// can therefore treat the text as one appointment.
Result<std::string> single_uid_calendar(std::string_view text) {
  auto events = parse_events(text);
  if (!events) return fail(events.error());
  if (events->empty()) return fail(ProviderError::protocol("Calendar resource has no event"));
  for (const auto& event : *events) {
    if (event.uid != events->front().uid)
      return fail(ProviderError::protocol("Calendar resource contains mixed UIDs"));
  }
  return events->front().uid;
}

// Availability times are in the zone the request declared, which free_busy sets to UTC, and may
// lack a designator. Any trailing "Z" is removed and one added, so "2024-03-01T09:30:00" and
// "2024-03-01T09:30:00Z" give the same instant.
Result<quillpost_contracts::DateTime> parse_availability_date(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // A missing StartTime or EndTime arrives as an empty text, becomes a lone "Z" here and fails as
  // an invalid date.
  auto parsed = parse_ews_datetime(std::string(text) + "Z");
  if (!parsed) return fail(ProviderError::protocol("Invalid availability date"));
  return *parsed;
}

}  // namespace xml

// ---------------------------------------------------------------------------------------------
// Item helpers

asio::awaitable<Result<xml::XmlElement>> EwsProvider::get_item_with_properties(provider::SessionPtr session,
                                                                               std::string id, bool mime) {
  // The batch call is used for one id. An empty answer and an empty slot both mean that the item
  // is not there and become NotFound, so a caller that gets a value always has an element. `mime`
  // is worth setting only when the content is read, as in fetch_event_text.
  std::vector<std::string> ids;
  ids.push_back(id);
  auto items = co_await get_items(session, std::move(ids), program_properties_shape(mime));
  if (!items) co_return fail(items.error());
  if (items->empty() || !items->front()) co_return fail(ProviderError::not_found());
  co_return std::move(*items->front());
}

// Completes a reference with the item's change key. One that already carries a key comes back as
// it is, without a request and without a look at whether the server has moved on; the later write
// finds that out.
asio::awaitable<Result<RemoteRef>> EwsProvider::current_reference(RemoteRef item) {
  if (!owns(item)) co_return denied();
  if (item.remote_rev) co_return item;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto found = co_await get_item_with_properties(*session, item.remote_id, false);
  if (!found) co_return fail(found.error());
  co_return xml::single_response_item(account_, *found);
}

// Collects the matches of all result pages into one list. `field` goes into the request as it
// stands and must be a complete property path element, while `value` is plain text and is escaped
// here. Both are views, so the caller has to keep their text alive until the call is awaited.
asio::awaitable<Result<std::vector<xml::XmlElement>>> EwsProvider::find_items_with_value(
    provider::SessionPtr session, std::string folder, std::string_view field, std::string_view value) {
  constexpr std::size_t kMaxSearchPages = 1024;
  const std::string restriction = fmt::format(
      "<m:Restriction><t:IsEqualTo>{}<t:FieldURIOrConstant><t:Constant Value=\"{}\"/></t:FieldURIOrConstant>"
      "</t:IsEqualTo></m:Restriction>",
      field, xml::escape_xml_text(value));
  std::vector<xml::XmlElement> found;
  std::uint32_t offset = 0;
  // The page limit ends the loop even if the server never marks a page as the last one. Running
  // out of pages is an error, not a shortened list, so no caller takes a partial search for a
  // complete one.
  for (std::size_t page = 0; page < kMaxSearchPages; ++page) {
    // Built anew for each page because the call takes the filter by move; the restriction text is
    // kept outside the loop for this.
    ItemFilter filter;
    filter.restriction = restriction;
    auto items = co_await find_items_page(session, folder, offset, 256, std::move(filter));
    if (!items) co_return fail(items.error());
    std::ranges::move(items->items, std::back_inserter(found));
    if (items->last) co_return found;
    offset = items->next_offset;
  }
  co_return fail(ProviderError::protocol("EWS search exceeds limits"));
}

// Looks up an item by one of the program's own extended properties. No match is a success without
// a value; with several matches the first one the server lists is taken.
asio::awaitable<Result<std::optional<RemoteRef>>> EwsProvider::find_item_by_property(
    provider::SessionPtr session, std::string folder, std::string_view name, std::string_view value) {
  // The property path is a temporary passed as a view. It lives until the end of this full
  // expression, which includes the co_await; storing the awaitable and awaiting it in a later
  // statement would leave the view dangling.
  auto items = co_await find_items_with_value(std::move(session), std::move(folder),
                                              xml::extended_field_uri_xml(name), value);
  if (!items) co_return fail(items.error());
  if (items->empty()) co_return std::optional<RemoteRef>{};
  auto ref = xml::single_response_item(account_, items->front());
  if (!ref) co_return fail(ref.error());
  co_return std::optional<RemoteRef>(std::move(*ref));
}

// `element` is the bare type name, written into both the opening and the closing tag, and
// `content` is finished XML. Neither is escaped here, so callers must escape the values inside;
// the folder id is escaped.
asio::awaitable<Result<RemoteRef>> EwsProvider::create_item(provider::SessionPtr session, std::string folder,
                                                            std::string_view element,
                                                            std::string_view content, bool send_invitations) {
  auto message = co_await provider::execute_operation(
      session, "CreateItem",
      fmt::format(
          "<m:CreateItem MessageDisposition=\"SaveOnly\" SendMeetingInvitations=\"{}\"><m:SavedItemFolderId>"
          "<t:FolderId Id=\"{}\"/></m:SavedItemFolderId><m:Items><t:{}>{}</t:{}></m:Items></m:CreateItem>",
          invitation_choice(send_invitations), xml::escape_xml_text(folder), element, content, element));
  if (!message) co_return fail(message.error());
  co_return xml::single_response_item(account_, *message);
}

// The one place that sends UpdateItem. `changes` is finished XML, the list of field updates.
// NeverOverwrite together with the change key makes the server refuse the write if the item has
// changed since that key was read.
asio::awaitable<Result<xml::XmlElement>> EwsProvider::send_update(provider::SessionPtr session,
                                                                  RemoteRef item, std::string_view changes,
                                                                  bool send_updates) {
  // Without a change key the server would write over whatever copy it holds now.
  if (!item.remote_rev) co_return fail(ProviderError::conflict());
  co_return co_await provider::execute_operation(
      session, "UpdateItem",
      fmt::format("<m:UpdateItem ConflictResolution=\"NeverOverwrite\" MessageDisposition=\"SaveOnly\" "
                  "SendMeetingInvitationsOrCancellations=\"{}\" SuppressReadReceipts=\"true\"><m:ItemChanges>"
                  "<t:ItemChange>{}<t:Updates>{}</t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>",
                  invitation_choice(send_updates), xml::item_id_xml(item.remote_id, item.remote_rev),
                  changes));
}

// Returns the reference from the reply, with the new change key. The key in `item` is out of date
// after a successful write, so a further write must use the returned one.
asio::awaitable<Result<RemoteRef>> EwsProvider::update_item(provider::SessionPtr session, RemoteRef item,
                                                            std::string_view changes, bool send_updates) {
  auto message = co_await send_update(std::move(session), std::move(item), changes, send_updates);
  if (!message) co_return fail(message.error());
  co_return xml::single_response_item(account_, *message);
}

// Moves the item to Deleted Items; it is not erased for good.
asio::awaitable<Result<void>> EwsProvider::delete_item(provider::SessionPtr session, RemoteRef item,
                                                       std::string_view element, bool send_cancellations) {
  // EWS requires the cancellation attribute for appointments and the occurrences attribute for
  // tasks, and rejects such deletions without it. Other item types get neither. The leading space
  // separates the attribute from DeleteType.
  std::string mode;
  if (element == "CalendarItem") {
    mode = fmt::format(" SendMeetingCancellations=\"{}\"", invitation_choice(send_cancellations));
  } else if (element == "Task") {
    mode = " AffectedTaskOccurrences=\"AllOccurrences\"";
  }
  auto message = co_await provider::execute_operation(
      session, "DeleteItem",
      fmt::format(
          "<m:DeleteItem DeleteType=\"MoveToDeletedItems\"{}><m:ItemIds>{}</m:ItemIds></m:DeleteItem>", mode,
          xml::item_id_xml(item.remote_id, item.remote_rev)));
  if (!message) co_return fail(message.error());
  co_return Result<void>{};
}

// Gives the iCalendar text of an appointment: the server's own copy when the program stored none,
// otherwise the two combined. The server's copy is checked first in either case, so a broken one
// fails even if a stored text exists.
asio::awaitable<Result<std::string>> EwsProvider::fetch_event_text(provider::SessionPtr session,
                                                                   std::string id) {
  auto item = co_await get_item_with_properties(session, id, true);
  if (!item) co_return fail(item.error());
  if (xml::local_name(item->name) != "CalendarItem")
    co_return fail(ProviderError::protocol("Expected an Exchange appointment"));
  auto server_copy = xml::read_item_mime(*item);
  if (!server_copy) co_return fail(server_copy.error());
  // MIME content is decoded to bytes in no promised encoding, so this check comes before anything
  // parses it as text.
  if (!quillpost_platform::unicode::is_utf8(*server_copy))
    co_return fail(ProviderError::protocol("Exchange calendar is not UTF-8"));
  if (auto uid = xml::single_uid_calendar(*server_copy); !uid) co_return fail(uid.error());
  // The text save_event wrote with its last update. Without it the server's copy is all there is
  // and goes back untouched.
  auto stored = xml::read_extended_property(item->children, "Canonical");
  if (!stored) co_return std::move(*server_copy);
  if (stored->size() > kMaxStoredCalendarBytes)
    co_return fail(ProviderError::protocol("Stored calendar metadata exceeds the limit"));
  // The server's copy is the side that receives and the stored text the side that supplies, so the
  // order of the two arguments matters: swapped, the older stored text would become the base in
  // place of what the server holds now.
  auto receiving = quillpost_ical::protocol::parse_event_calendar(*server_copy, "UTC");
  if (!receiving) co_return fail(receiving.error());
  auto supplying = quillpost_ical::protocol::parse_event_calendar(*stored, "UTC");
  if (!supplying) co_return fail(supplying.error());
  co_return quillpost_ical::transfer::restore_meeting_properties(*receiving, *supplying);
}

// ---------------------------------------------------------------------------------------------
// Calendars and their synchronisation

asio::awaitable<Result<std::vector<provider::ClassFolder>>> EwsProvider::list_folders_of_class(
    provider::SessionPtr session, std::string_view folder_class) {
  auto folders = co_await find_all_folders(session);
  if (!folders) co_return fail(folders.error());
  std::vector<provider::ClassFolder> out;
  for (const xml::XmlElement& folder : *folders) {
    const xml::XmlElement* found_class = xml::find_child(folder, "FolderClass");
    // The class must match in full, so a folder of a more specific class such as
    // "IPF.Appointment.Custom" is not listed.
    if (found_class == nullptr || found_class->text != folder_class) continue;
    auto id = xml::require_child(folder, "FolderId");
    if (!id) co_return fail(id.error());
    provider::ClassFolder entry;
    entry.remote = RemoteRef{.account_id = account_,
                             .remote_id = xml::attribute_or_empty(**id, "Id"),
                             .remote_rev = xml::attribute_or_empty(**id, "ChangeKey")};
    if (const xml::XmlElement* name = xml::find_child(folder, "DisplayName")) entry.name = name->text;
    // Writable only when the server grants all three rights with the text "true". Missing rights,
    // or one right left out, make the folder read-only.
    entry.can_write = false;
    if (const xml::XmlElement* rights = xml::find_child(folder, "EffectiveRights")) {
      auto allowed = [&](std::string_view right) {
        const xml::XmlElement* value = xml::find_child(*rights, right);
        return value != nullptr && value->text == "true";
      };
      entry.can_write = allowed("CreateContents") && allowed("Modify") && allowed("Delete");
    }
    out.push_back(std::move(entry));
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::vector<RemoteCalendar>> EwsProvider::list_calendars() {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto folders = co_await list_folders_of_class(*session, "IPF.Appointment");
  if (!folders) co_return fail(folders.error());
  // Compared by id, since a folder's display name can be localised or changed. If the session
  // knows no such folder, no calendar is marked as the default.
  const auto distinguished = (*session)->distinguished_folders.find("calendar");
  std::vector<RemoteCalendar> out;
  for (auto& folder : *folders) {
    RemoteCalendar calendar;
    // Must stay above the move of folder.remote, which empties the id compared here.
    calendar.is_default = distinguished != (*session)->distinguished_folders.end() &&
                          distinguished->second == folder.remote.remote_id;
    calendar.remote = std::move(folder.remote);
    calendar.name = std::move(folder.name);
    calendar.colour = (*session)->account_colour;
    calendar.owner = (*session)->mailbox;
    calendar.can_write = folder.can_write;
    calendar.is_shared = false;
    out.push_back(std::move(calendar));
  }
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<EventChanges> EwsProvider::sync_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, DateRange /*range*/) {
  // Copied before `calendar` is moved into sync_records. The reader captures it by value because
  // it runs after that move, once for each changed appointment.
  std::string folder = calendar.remote_id;
  auto read = [this, folder](provider::SessionPtr session, provider::ChangedItem upsert) {
    return read_synced_event(std::move(session), folder, std::move(upsert));
  };
  co_return co_await record_sync::sync_records<EventChanges>(this, std::move(calendar), std::move(checkpoint),
                                                             std::move(read));
}

// Turns one changed id into a record. The result has no record when the appointment was left out,
// and an error only when leave_out decides that the failure is not to be skipped.
asio::awaitable<Result<provider::SyncedItem<quillpost_contracts::support::RemoteEvent>>>
EwsProvider::read_synced_event(provider::SessionPtr session, std::string folder,
                               provider::ChangedItem upsert) {
  provider::SyncedItem<quillpost_contracts::support::RemoteEvent> out;
  auto text = co_await fetch_event_text(session, upsert.id);
  // A failed fetch is carried over into `uid`, so that one branch below handles both an unreadable
  // item and a text without a single UID.
  Result<std::string> uid = text ? xml::single_uid_calendar(*text) : fail(text.error());
  // An appointment that cannot be read (not an appointment, a broken calendar) is left out and
  // reported; the calendar's token still moves past it so that it never blocks later changes.
  // Transport failures end the pass: the item is fine, the connection is not.
  if (!uid) {
    auto left = leave_out(std::move(folder), upsert.id, std::move(uid.error()));
    if (!left) co_return fail(left.error());
    co_return out;
  }
  // Taken before the text is moved into the record below.
  out.size = text->size();
  out.record = quillpost_contracts::support::RemoteEvent{
      .remote = RemoteRef{.account_id = account_, .remote_id = upsert.id, .remote_rev = upsert.change_key},
      .uid = std::move(*uid),
      .ical = std::move(*text)};
  co_return out;
}

// Success means that the item was reported and may be skipped. Connection and sign-in failures
// come back as errors, and so does NotFound, which says that the item is gone and not that it is
// unreadable; neither is reported.
Result<void> EwsProvider::leave_out(std::string folder, std::string id, ProviderError error) {
  if (provider::ends_sync_pass(error) || error.is(ProviderErrorKind::NotFound)) return fail(std::move(error));
  if (report_skipped_)
    report_skipped_(provider::SkippedItem{std::move(folder), std::move(id), std::move(error)});
  return {};
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::fetch_event(RemoteRef event) {
  if (!owns(event)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  co_return co_await fetch_event_text(*session, event.remote_id);
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::export_event(RemoteRef event) {
  co_return co_await fetch_event(std::move(event));
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ImportOutcome>
EwsProvider::import_event(RemoteRef calendar, std::string ical, std::string uid) {
  // The checks run before any request: the calendar must belong to this account, and the caller's
  // UID must be the one in the text, since the lookup for an existing copy uses that UID and a
  // mismatch would search for the wrong appointment.
  if (!owns(calendar)) co_return denied();
  auto found_uid = xml::single_uid_calendar(ical);
  if (!found_uid) co_return fail(found_uid.error());
  if (*found_uid != uid) co_return fail(ProviderError::protocol("Calendar UID mismatch"));
  // An appointment with this UID that is already in the calendar is reported as present and left
  // as it is. The lambda captures by reference, which holds because the call is awaited here,
  // while this coroutine's frame keeps the captured values. Imports never send invitations.
  auto outcome = co_await create_once_by_uid(calendar.remote_id, uid, [&](provider::SessionPtr s) {
    return create_appointment(std::move(s), calendar.remote_id, ical, uid, false);
  });
  if (!outcome) co_return fail(outcome.error());
  if (outcome->kind == provider::CreateOutcome::Kind::Existing)
    co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(outcome->remote));
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(outcome->remote));
}

asio::awaitable<Result<RemoteRef>> EwsProvider::create_appointment(provider::SessionPtr session,
                                                                   std::string calendar, std::string ical,
                                                                   std::string uid, bool send_invitations) {
  auto content = xml::calendar_item_xml(ical, uid);
  if (!content) co_return fail(content.error());
  co_return co_await create_item(std::move(session), std::move(calendar), "CalendarItem", *content,
                                 send_invitations);
}

// Creates without `existing`, updates with it. An update writes the series first and its
// occurrences after it, each as the difference between the stored appointment and the new text, so
// fields the caller did not change are not meant to be rewritten.
quillpost_contracts::provider::ProviderFuture<RemoteRef> EwsProvider::save_event(
    RemoteRef calendar, std::string ical, std::optional<RemoteRef> existing, bool send_scheduling) {
  if (!owns(calendar)) co_return denied();
  auto uid = xml::single_uid_calendar(ical);
  if (!uid) co_return fail(uid.error());
  if (!existing) {
    auto outcome = co_await create_once_by_uid(calendar.remote_id, *uid, [&](provider::SessionPtr s) {
      return create_appointment(std::move(s), calendar.remote_id, ical, *uid, send_scheduling);
    });
    if (!outcome) co_return fail(outcome.error());
    co_return std::move(outcome->remote);
  }
  // Held to the end of the function: the reads, the comparison and the writes below belong
  // together, and another write of this provider taking the same gate in between would make the
  // stored copy out of date.
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());

  if (!owns(*existing)) co_return denied();
  // The caller's change key is the one written against; without one, the item's current one.
  RemoteRef target = *existing;
  // The key is read before the stored text below. If the appointment changes between the two
  // reads, the key is already old and the server refuses the update, so a difference computed
  // against newer content is never written under a matching key.
  if (!target.remote_rev) {
    auto item = co_await get_item_with_properties(*session, existing->remote_id, false);
    if (!item) co_return fail(item.error());
    auto current = xml::single_response_item(account_, *item);
    if (!current) co_return fail(current.error());
    target = std::move(*current);
  }
  auto stored_text = co_await fetch_event_text(*session, target.remote_id);
  if (!stored_text) co_return fail(stored_text.error());
  auto stored_uid = xml::single_uid_calendar(*stored_text);
  if (!stored_uid) co_return fail(stored_uid.error());
  // The UID ties the appointment to its copies at the attendees and is what create_once_by_uid
  // searches by, so a text with another UID is refused as an update.
  if (*stored_uid != *uid) co_return fail(ProviderError::protocol("Appointment UID cannot change"));
  auto updated = parse_events(ical);
  if (!updated) co_return fail(updated.error());
  const auto* new_master = master_of(*updated);
  if (new_master == nullptr) co_return fail(ProviderError::protocol("Appointment master is missing"));
  auto stored = parse_events(*stored_text);
  if (!stored) co_return fail(stored.error());
  const auto* old_master = master_of(*stored);
  if (old_master == nullptr)
    co_return fail(ProviderError::protocol("Existing appointment master is missing"));

  // Compares the new master with the one on the server. The complete new text is then added as
  // "Canonical", from which fetch_event_text later restores what the server's own copy does not
  // keep.
  auto changes = xml::write_calendar_item_fields(*new_master, *old_master);
  if (!changes) co_return fail(changes.error());
  *changes += xml::set_extended_property_field("CalendarItem", "Canonical", ical);
  auto master = co_await update_item(*session, target, *changes, send_scheduling);
  if (!master) co_return fail(master.error());
  // Comes after the master's update, because update_occurrences compares occurrences with the new
  // master. An error from here on leaves the master already written.
  auto occurrences = co_await update_occurrences(*session, *master, *stored, *updated, ical, send_scheduling);
  if (!occurrences) co_return fail(occurrences.error());
  // False means that no occurrence was written, so the reference from the master's update is still
  // current and a further read is spared.
  if (!*occurrences) co_return std::move(*master);
  // Writing occurrences moved the series' change key on.
  auto reread = co_await get_item_with_properties(*session, master->remote_id, false);
  if (!reread) co_return fail(reread.error());
  co_return xml::single_response_item(account_, *reread);
}

// Gives the reference of one date of a series, change key included. EWS names an occurrence by the
// id of its series and its position in it, so the date is first turned into an index.
// `plain_series` must be the series without its exceptions; dates already taken out would
// otherwise shift the count.
asio::awaitable<Result<RemoteRef>> EwsProvider::find_occurrence(
    provider::SessionPtr session, RemoteRef master, quillpost_ical::protocol::ParsedCalendar plain_series,
    quillpost_contracts::DateTime occurrence) {
  auto index = calendar_occurrences::instance_index(plain_series, occurrence);
  if (!index) co_return fail(index.error());
  auto message = co_await provider::execute_operation(
      session, "GetItem",
      fmt::format(
          "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
          "<t:OccurrenceItemId RecurringMasterId=\"{}\" InstanceIndex=\"{}\"/></m:ItemIds></m:GetItem>",
          xml::escape_xml_text(master.remote_id), *index));
  if (!message) co_return fail(message.error());
  co_return response_item(account_, *message);
}

// Writes newly excluded dates and changed occurrences, and tells whether there were any. Both
// lists must contain a master, which save_event has checked: the pointers are used below without a
// test.
asio::awaitable<Result<bool>> EwsProvider::update_occurrences(
    provider::SessionPtr session, RemoteRef master, std::vector<quillpost_ical::protocol::ParsedEvent> stored,
    std::vector<quillpost_ical::protocol::ParsedEvent> updated, std::string updated_text, bool send_updates) {
  std::vector<const quillpost_ical::protocol::ParsedEvent*> changed;
  // The loop has no step of its own: `position` is the cursor of next_changed_occurrence, and a
  // null pointer ends it. The collected pointers are used after several suspensions; `updated` is
  // a parameter by value and is not modified, so they stay valid.
  for (std::size_t position = 0;;) {
    auto next = xml::next_changed_occurrence(updated, position, stored);
    if (!next) co_return fail(next.error());
    if (*next == nullptr) break;
    changed.push_back(*next);
  }
  const auto* new_master = master_of(updated);
  const auto* old_master = master_of(stored);
  const auto old_exclusions = excluded_dates(*old_master);
  std::vector<quillpost_contracts::DateTime> exclusions;
  // Only dates new in the updated text are deleted. If the stored series excludes 4 March and the
  // new one 4 and 11 March, one occurrence is deleted, that of 11 March; asking for 4 March again
  // would name an occurrence that is gone.
  for (const auto& date : excluded_dates(*new_master)) {
    if (std::find(old_exclusions.begin(), old_exclusions.end(), date) == old_exclusions.end())
      exclusions.push_back(date);
  }
  if (changed.empty() && exclusions.empty()) co_return false;
  // Parsed once and used for every index below. As it does not change while occurrences are
  // deleted and written, the first deletions do not renumber the later ones.
  auto plain = quillpost_ical::protocol::parse_event_calendar(
      calendar_occurrences::series_without_exceptions(updated_text), "UTC");
  if (!plain) co_return fail(plain.error());
  for (const auto& date : exclusions) {
    auto occurrence = co_await find_occurrence(session, master, *plain, date);
    if (!occurrence) co_return fail(occurrence.error());
    auto deleted = co_await delete_item(session, *occurrence, "CalendarItem", send_updates);
    if (!deleted) co_return fail(deleted.error());
  }
  for (const auto* override_event : changed) {
    auto occurrence = co_await find_occurrence(session, master, *plain, *override_event->recurrence_id);
    if (!occurrence) co_return fail(occurrence.error());
    // An occurrence changed before is compared with its stored version. One changed for the first
    // time is compared with the new master, not the old one, since the series has just been
    // updated and its unchanged occurrences already follow it.
    const quillpost_ical::protocol::ParsedEvent* base = new_master;
    for (const auto& candidate : stored) {
      if (candidate.recurrence_id == override_event->recurrence_id) {
        base = &candidate;
        break;
      }
    }
    // An occurrence carries no recurrence of its own.
    auto occurrence_copy = *override_event;
    // Copies, because the recurrence is removed for the comparison only: the base may be the new
    // master, which later rounds still need in full.
    auto base_copy = *base;
    if (occurrence_copy.fields) occurrence_copy.fields->recurrence.reset();
    if (base_copy.fields) base_copy.fields->recurrence.reset();
    auto changes = xml::write_calendar_item_fields(occurrence_copy, base_copy);
    if (!changes) co_return fail(changes.error());
    // Written against the change key find_occurrence has just read, as send_update refuses a
    // reference without one.
    auto written = co_await update_item(session, *occurrence, *changes, send_updates);
    if (!written) co_return fail(written.error());
  }
  co_return true;
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_event(RemoteRef event,
                                                                              bool send_scheduling) {
  if (!owns(event)) co_return denied();
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // Read first to learn the current change key and to make sure that the id names an appointment,
  // since the deletion below is sent with the attributes of one.
  auto item = co_await get_item_with_properties(*session, event.remote_id, false);
  if (!item) co_return fail(item.error());
  if (xml::local_name(item->name) != "CalendarItem")
    co_return fail(ProviderError::protocol("Expected an Exchange appointment"));
  auto current = xml::single_response_item(account_, *item);
  if (!current) co_return fail(current.error());
  // A caller that gives a change key deletes only the version it knows; a newer one on the server
  // is a conflict. Without a key the current version is deleted.
  if (event.remote_rev && current->remote_rev != event.remote_rev) co_return fail(ProviderError::conflict());
  co_return co_await delete_item(*session, std::move(*current), "CalendarItem", send_scheduling);
}

// ---------------------------------------------------------------------------------------------
// Invitations and availability

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::respond_to_invitation(
    RemoteRef event, quillpost_contracts::model::PartStat answer, std::optional<std::string> comment) {
  using quillpost_contracts::model::PartStat;
  // Also refuses a reference of another account, and reads the change key if the caller has none.
  auto current = co_await current_reference(std::move(event));
  if (!current) co_return fail(current.error());
  const RemoteRef target = std::move(*current);
  std::string_view element;
  switch (answer) {
    case PartStat::Accepted:
      element = "AcceptItem";
      break;
    case PartStat::Tentative:
      element = "TentativelyAcceptItem";
      break;
    case PartStat::Declined:
      element = "DeclineItem";
      break;
    // The remaining answers have no EWS response element, so nothing is sent for them.
    default:
      co_return fail(ProviderError::protocol("Choose accept, tentative or decline"));
  }
  // An absent comment leaves the Body element out altogether.
  const std::string body = comment ? xml::text_body_element(*comment) : std::string();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // The key is dereferenced in the request below, and ReferenceItemId needs it to name the exact
  // version being answered.
  if (!target.remote_rev) co_return fail(ProviderError::conflict());
  // In EWS an answer is itself an item that is created and points to the invitation.
  // SendAndSaveCopy sends it to the organiser and keeps a copy. The numbered placeholders let the
  // element name appear in both tags.
  auto message = co_await provider::execute_operation(
      *session, "CreateItem",
      fmt::format(
          "<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items><t:{0}>{1}<t:ReferenceItemId "
          "Id=\"{2}\" ChangeKey=\"{3}\"/></t:{0}></m:Items></m:CreateItem>",
          element, body, xml::escape_xml_text(target.remote_id), xml::escape_xml_text(*target.remote_rev)));
  if (!message) co_return fail(message.error());
  co_return Result<void>{};
}

// Returns one record for each attendee, in the order given. An empty list gives an empty result
// without a request; an error for a single mailbox fails the whole call, earlier chunks included.
quillpost_contracts::provider::ProviderFuture<std::vector<FreeBusy>> EwsProvider::free_busy(
    std::vector<std::string> attendees, DateRange range) {
  if (!(range.from < range.to)) co_return fail(ProviderError::protocol("Invalid availability range"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // Whole seconds in UTC without a zone designator: the request declares UTC as its zone.
  auto window = [](quillpost_contracts::DateTime instant) {
    // Clearing the fraction gives the text a fixed form with the offset at its end:
    // "2024-03-01T09:30:00+00:00" loses its last six characters and becomes "2024-03-01T09:30:00".
    const std::string text = xml::format_ews_datetime(quillpost_contracts::DateTime{instant.unix_seconds, 0});
    return text.substr(0, text.size() - std::string_view("+00:00").size());
  };
  std::vector<FreeBusy> out;
  for (std::size_t begin = 0; begin < attendees.size(); begin += kAvailabilityChunk) {
    const std::size_t end = std::min(attendees.size(), begin + kAvailabilityChunk);
    std::string mailboxes;
    for (std::size_t i = begin; i < end; ++i) {
      mailboxes += fmt::format(
          "<t:MailboxData><t:Email><t:Address>{}</t:Address></t:Email><t:AttendeeType>Required</"
          "t:AttendeeType>"
          "<t:ExcludeConflicts>false</t:ExcludeConflicts></t:MailboxData>",
          xml::escape_xml_text(attendees[i]));
    }
    // All biases are zero, for standard and daylight time alike, so the declared zone is UTC
    // throughout the year and agrees with what `window` writes and parse_availability_date
    // assumes.
    const std::string body = fmt::format(
        "<m:GetUserAvailabilityRequest><t:TimeZone><t:Bias>0</t:Bias><t:StandardTime><t:Bias>0</t:Bias>"
        "<t:Time>00:00:00</t:Time><t:DayOrder>1</t:DayOrder><t:Month>0</t:Month><t:DayOfWeek>Sunday"
        "</t:DayOfWeek></t:StandardTime><t:DaylightTime><t:Bias>0</t:Bias><t:Time>00:00:00</"
        "t:Time><t:DayOrder>1"
        "</t:DayOrder><t:Month>0</t:Month><t:DayOfWeek>Sunday</t:DayOfWeek></t:DaylightTime></t:TimeZone>"
        "<m:MailboxDataArray>{}</m:MailboxDataArray><t:FreeBusyViewOptions><t:TimeWindow><t:StartTime>{}"
        "</t:StartTime><t:EndTime>{}</t:EndTime></t:TimeWindow><t:MergedFreeBusyIntervalInMinutes>30"
        "</t:MergedFreeBusyIntervalInMinutes><t:RequestedView>Detailed</t:RequestedView></"
        "t:FreeBusyViewOptions>"
        "</m:GetUserAvailabilityRequest>",
        mailboxes, window(range.from), window(range.to));
    auto reply = co_await transport::send_with_retries((*session)->transport, xml::soap_envelope(body));
    if (!reply) co_return fail(reply.error());
    auto envelope = xml::parse_soap_response(*reply);
    if (!envelope) co_return fail(envelope.error());
    auto responses = xml::collect_descendants(*envelope, "FreeBusyResponse");
    // The answers carry no address that is read here; they are matched to the attendees by
    // position alone. With one answer too few, a person could be shown with another's appointments
    // and the index below could run past the end.
    if (responses.size() != end - begin)
      co_return fail(ProviderError::protocol("Incomplete Exchange availability response"));
    for (std::size_t i = begin; i < end; ++i) {
      const xml::XmlElement& response = *responses[i - begin];
      auto message = xml::require_child(response, "ResponseMessage");
      if (!message) co_return fail(message.error());
      if (auto checked = xml::check_response_code(**message); !checked) co_return fail(checked.error());
      FreeBusy record;
      record.attendee = attendees[i];
      for (const xml::XmlElement* event : xml::collect_descendants(response, "CalendarEvent")) {
        const xml::XmlElement* busy_type = xml::find_child(*event, "BusyType");
        // Only an entry marked "Free" is dropped. Tentative, out of office and entries without a
        // type count as busy.
        if (busy_type != nullptr && busy_type->text == "Free") continue;
        const xml::XmlElement* start = xml::find_child(*event, "StartTime");
        const xml::XmlElement* finish = xml::find_child(*event, "EndTime");
        auto from = xml::parse_availability_date(start == nullptr ? std::string_view() : start->text);
        if (!from) co_return fail(from.error());
        auto to = xml::parse_availability_date(finish == nullptr ? std::string_view() : finish->text);
        if (!to) co_return fail(to.error());
        record.busy.push_back(DateRange{*from, *to});
      }
      out.push_back(std::move(record));
    }
  }
  co_return out;
}

}  // namespace quillpost_ews
