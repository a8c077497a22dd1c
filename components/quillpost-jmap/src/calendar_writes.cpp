// Reading, writing and deleting single events of a JMAP account's calendars.

#include <algorithm>
#include <set>

#include "calendar.hpp"
#include "calendar_support.hpp"
#include "calendar_wire.hpp"
#include "protocol_errors.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::calendar {

using namespace support;

// ---------------------------------------------------------------------------------------------------
// Reads and writes.

Task<std::vector<std::string>> query_event_by_uid(Context context, RemoteRef calendar, std::string uid) {
  auto resolved = QP_CO_TRY(resolve_ref(context, calendar));
  // The JMAP calendars filter names its calendars as a list ("inCalendars"); a single "inCalendar" member is
  // unknown to servers that follow it and would be refused or ignored.
  Json arguments{{"filter", Json{{"inCalendars", Json::array({resolved.object_id})}, {"uid", uid}}},
                 {"expandRecurrences", false},
                 {"limit", 2}};
  QP_CO_LET(auto result, call(context, resolved.account_id, "CalendarEvent/query", std::move(arguments)));
  auto ids = QP_CO_TRY(read_id_list(result, "ids"));
  // The limit of 2 is enough to tell a unique hit from an ambiguous one: ["a"] is returned,
  // ["a","b"] is a conflict, and an empty list is returned as such, which the callers take to mean
  // that the calendar has no event with this UID.
  if (ids.size() > 1) co_return std::unexpected(ProviderError::conflict());
  co_return std::move(ids);
}

// Reads one event together with the server's state string, so that a later write can be tied to
// exactly what was read. A reference that carries a revision must match the server's object,
// otherwise the answer is a conflict; one without a revision skips that comparison, which the
// callers use to re-read an event after a conflict.
Task<CurrentEvent> read_current_event(Context context, RemoteRef event, bool plain_revision_counts) {
  auto resolved = QP_CO_TRY(resolve_ref(context, event));
  std::vector<std::string> one(1, resolved.object_id);
  QP_CO_LET(auto chunk, get_event_chunk(context, resolved.account_id, std::move(one)));
  Json& result = chunk.result;
  // A list that is absent, empty or longer than one entry all end as not_found, the error
  // delete_event turns into success.
  if (!result.contains("list") || !result["list"].is_array() || result["list"].size() != 1)
    co_return std::unexpected(ProviderError::not_found());
  Json& element = result["list"][0];
  auto id = string_of(element, "id");
  if (!id) co_return std::unexpected(missing_field());
  if (*id != resolved.object_id) co_return std::unexpected(protocol("Unexpected calendar event"));
  // The element is not moved here because it is itself part of the result below.
  auto resource = QP_CO_TRY(to_resource(context, resolved.account_id, element));
  if (event.remote_rev) {
    bool same = *event.remote_rev == resource.remote.remote_rev;
    // The second chance applies just to callers that pass true, here fetch_event; the paths that
    // write or delete pass false and so insist on the revision that to_resource computes.
    if (!same && plain_revision_counts) same = *event.remote_rev == chunk.plain_revisions[*id];
    if (!same) co_return std::unexpected(ProviderError::conflict());
  }
  // This string goes back as "ifInState" in updates and deletions.
  auto state = QP_CO_TRY(required_result_field(result, "state"));
  co_return CurrentEvent{std::move(element), std::move(state)};
}

namespace {

// The reference of the event `id` as the server holds it now.
Task<RemoteRef> read_back(Context context, std::string account, std::string id) {
  // The reference is built from a fresh read because its revision derives from the object as the
  // server stores it, not from what was sent. If the event cannot be read back as exactly one
  // object, the write has happened but the caller gets a conflict.
  std::vector<std::string> one(1, id);
  QP_CO_LET(auto events, get_events(context, account, std::move(one)));
  if (events.size() != 1) co_return std::unexpected(ProviderError::conflict());
  auto resource = QP_CO_TRY(to_resource(context, account, std::move(events.front())));
  co_return std::move(resource.remote);
}

// The server copy already holds the event: equal once the server-set members are stripped.
bool holds_content(const Json& server_copy, const Json& event) {
  // Just the server copy is stripped, so `event` has to come straight from the converter: with
  // "calendarIds" already added it would never compare equal. The comparison covers the whole
  // object, so one extra member on either side makes the two differ.
  return calendar_wire::strip_jmap_properties(server_copy) == event;
}

// Looks for a refusal of one object inside a set call that succeeded as a whole. An empty result
// means that no refusal is listed, not that the change was made, so callers still check for the
// acknowledgement.
std::optional<ProviderError> set_error(const Json& result, const char* member, const std::string& key) {
  auto it = result.find(member);
  if (it == result.end() || !it->is_object() || !it->contains(key)) return std::nullopt;
  return transport::map_method_error((*it)[key]);
}

}  // namespace

// Creates the event, or replaces `existing` when it is given, and returns a reference with the
// resulting revision. Both paths can be repeated: if the server already holds the same content,
// its current reference is returned and nothing is sent.
Task<RemoteRef> write_event(Context context, RemoteRef calendar, std::string ical,
                            std::optional<RemoteRef> existing, bool send_scheduling) {
  auto target = QP_CO_TRY(resolve_ref(context, calendar));
  const std::string account = target.account_id;
  const std::string calendar_id = target.object_id;
  std::optional<ResolvedId> current_id;
  if (existing) {
    auto resolved = QP_CO_TRY(resolve_ref(context, *existing));
    // An update stays within one account, as the set call below addresses just the target
    // calendar's account.
    if (resolved.account_id != account) co_return std::unexpected(ProviderError::conflict());
    current_id = std::move(resolved);
  }
  auto event = QP_CO_TRY(calendar_wire::resource_to_jscalendar(ical));
  const std::string uid = event["uid"].get<std::string>();
  Json result;
  std::string key;
  if (existing) {
    // Without a revision the read below would accept whatever the server holds, and the update
    // would overwrite changes the caller has not seen.
    if (!existing->remote_rev) co_return std::unexpected(ProviderError::conflict());
    // The result is kept unopened so that a conflict can be examined first; other errors leave
    // through the QP_CO_TRY further down.
    auto read = co_await read_current_event(context, *existing, false);
    if (!read && read.error() == ProviderError::conflict()) {
      // Changed since the caller's revision: done already when the server holds this very content.
      RemoteRef plain = *existing;
      plain.remote_rev.reset();
      QP_CO_LET(auto copy, read_current_event(context, plain, false));
      if (!in_calendar(copy.event, calendar_id) || !holds_content(copy.event, event))
        co_return std::unexpected(ProviderError::conflict());
      auto resource = QP_CO_TRY(to_resource(context, account, std::move(copy.event)));
      co_return std::move(resource.remote);
    }
    auto current = QP_CO_TRY(std::move(read));
    // An update neither moves an event into another calendar nor changes its UID.
    if (!in_calendar(current.event, calendar_id) || string_of(current.event, "uid") != uid)
      co_return std::unexpected(ProviderError::conflict());
    // Server-set members must be gone before the loop below, or the patch would set "id" or
    // "calendarIds" to null.
    auto stripped =
        QP_CO_TRY(calendar_wire::require_event_object(calendar_wire::strip_jmap_properties(current.event)));
    // The whole event is replaced.
    Json patch = event;
    // In a JMAP patch an omitted member keeps its value and null removes it. If the server holds
    // "title" and "location" and the new event has just "title", the patch carries the new title
    // and "location": null.
    for (const auto& [name, value] : stripped.items())
      if (!patch.contains(name)) patch[name] = nullptr;
    key = current_id->object_id;
    // "ifInState" makes the server refuse the call if its state has moved on since the read, which
    // covers the gap between comparing revisions and writing.
    Json arguments{{"update", Json{{key, std::move(patch)}}},
                   {"sendSchedulingMessages", send_scheduling},
                   {"ifInState", current.state}};
    QP_CO_LET(auto answer, call(context, account, "CalendarEvent/set", std::move(arguments)));
    if (auto refused = set_error(answer, "notUpdated", key)) co_return std::unexpected(std::move(*refused));
    auto updated = answer.find("updated");
    // Just the key is tested, since JMAP allows null as the value of an updated entry.
    if (updated == answer.end() || !updated->is_object() || !updated->contains(key))
      co_return std::unexpected(protocol("Calendar update was not acknowledged"));
  } else {
    QP_CO_LET(auto hits, query_event_by_uid(context, calendar, uid));
    // More than one hit has already failed in the query, so the alternative here is none. A hit
    // with different content is a conflict and is not overwritten.
    if (hits.size() == 1) {
      // Already written (an earlier answer may have been lost): the same content answers its reference.
      QP_CO_LET(auto events, get_events(context, account, hits));
      if (events.size() != 1 || !holds_content(events.front(), event))
        co_return std::unexpected(ProviderError::conflict());
      auto resource = QP_CO_TRY(to_resource(context, account, std::move(events.front())));
      co_return std::move(resource.remote);
    }
    Json created = event;
    // The calendar is set on a copy, keeping `event` in the form that holds_content compares.
    created["calendarIds"] = Json{{calendar_id, true}};
    // "quillpost" is the creation id: the server files its answer under the same key in "created"
    // or "notCreated", and the real id is taken from there.
    Json arguments{{"create", Json{{"quillpost", std::move(created)}}},
                   {"sendSchedulingMessages", send_scheduling}};
    QP_CO_LET(auto answer, call(context, account, "CalendarEvent/set", std::move(arguments)));
    if (auto refused = set_error(answer, "notCreated", "quillpost"))
      co_return std::unexpected(std::move(*refused));
    auto created_it = answer.find("created");
    std::optional<std::string> id;
    if (created_it != answer.end() && created_it->is_object() && created_it->contains("quillpost"))
      id = string_of((*created_it)["quillpost"], "id");
    if (!id) co_return std::unexpected(missing_field());
    key = *id;
  }
  co_return co_await read_back(context, account, key);
}

Task<void> delete_event(Context context, RemoteRef event, bool send_scheduling) {
  auto resolved = QP_CO_TRY(resolve_ref(context, event));
  auto read = co_await read_current_event(context, event, false);
  // An event that is already gone counts as deleted, so a repeated deletion succeeds. This comes
  // before the revision check, so it holds for a reference without a revision too.
  if (!read && read.error() == ProviderError::not_found()) co_return std::expected<void, ProviderError>();
  auto current = QP_CO_TRY(std::move(read));
  if (!event.remote_rev) co_return std::unexpected(ProviderError::conflict());
  const std::string& id = resolved.object_id;
  Json arguments{{"destroy", Json::array({id})},
                 {"sendSchedulingMessages", send_scheduling},
                 {"ifInState", current.state}};
  QP_CO_LET(auto answer, call(context, resolved.account_id, "CalendarEvent/set", std::move(arguments)));
  if (auto refused = set_error(answer, "notDestroyed", id)) co_return std::unexpected(std::move(*refused));
  auto destroyed = QP_CO_TRY(read_id_list(answer, "destroyed"));
  // Success needs the id in "destroyed"; the absence of an error entry is not enough.
  if (std::find(destroyed.begin(), destroyed.end(), id) == destroyed.end())
    co_return std::unexpected(protocol("Calendar deletion was not acknowledged"));
  co_return std::expected<void, ProviderError>();
}

Task<std::string> fetch_event(Context context, RemoteRef event) {
  QP_CO_LET(auto current, read_current_event(context, event, true));
  auto resolved = QP_CO_TRY(resolve_ref(context, event));
  auto resource = QP_CO_TRY(to_resource(context, resolved.account_id, std::move(current.event)));
  co_return std::move(resource.ical);
}

// Works without a context, so a resource that cannot be converted or has another UID is rejected
// before any request.
std::expected<Json, ProviderError> check_event_import(quillpost_contracts::identity::LocalId account,
                                                      const RemoteRef& calendar, std::string_view ical,
                                                      std::string_view uid) {
  QP_CHECK(validate_remote_ref(account, calendar));
  auto event = QP_TRY(calendar_wire::resource_to_jscalendar(ical));
  if (string_of(event, "uid") != uid)
    return std::unexpected(protocol("Calendar import UID does not match its resource"));
  return event;
}

// Unlike write_event, an event already present under the UID is accepted whatever its content, and
// stays untouched.
Task<quillpost_contracts::support::ImportOutcome> import_event(Context context, RemoteRef calendar,
                                                               std::string ical, std::string uid) {
  QP_CO_LET(auto hits, query_event_by_uid(context, calendar, uid));
  auto target = QP_CO_TRY(resolve_ref(context, calendar));
  if (hits.size() == 1) {
    // Whatever the calendar holds under the UID is the imported event.
    QP_CO_LET(auto events, get_events(context, target.account_id, hits));
    if (events.size() != 1 || string_of(events.front(), "uid") != uid ||
        !in_calendar(events.front(), target.object_id))
      co_return std::unexpected(protocol("Calendar UID query returned an unrelated event"));
    auto resource = QP_CO_TRY(to_resource(context, target.account_id, std::move(events.front())));
    co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(resource.remote));
  }
  // write_event queries the UID again, so an event that appeared in the meantime yields its
  // reference if the content is equal and a conflict otherwise. No scheduling messages are
  // requested for imports.
  QP_CO_LET(auto written, write_event(context, calendar, std::move(ical), std::nullopt, false));
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(written));
}

std::expected<Json, ProviderError> check_transfer_import(
    quillpost_contracts::identity::LocalId account, const RemoteRef& calendar,
    const quillpost_contracts::support::EventTransfer& transfer) {
  const RemoteRef& receipt = transfer.receipt;
  QP_CHECK(validate_remote_ref(account, calendar));
  QP_CHECK(validate_remote_ref(account, receipt));
  // The receipt must carry a revision of the current form: "ical-v2:" followed by digits passes,
  // the bare digits are a conflict.
  if (!receipt.remote_rev || !receipt.remote_rev->starts_with(calendar_wire::kRevisionPrefix))
    return std::unexpected(ProviderError::conflict());
  return calendar_wire::resource_to_jscalendar(transfer.ical);
}

// Brings the transferred text onto the event that the receipt names. If the receipt's revision
// still matches, the event is replaced; if it has changed, it is merely compared; any other read
// error is passed on.
Task<std::optional<RemoteRef>> import_transfer_event(Context context, RemoteRef calendar,
                                                     quillpost_contracts::support::EventTransfer transfer,
                                                     Json event) {
  const RemoteRef& receipt = transfer.receipt;
  const Json uid = event.value("uid", Json());
  auto current = co_await read_current_event(context, receipt, false);
  if (current) {
    auto target = QP_CO_TRY(resolve_ref(context, calendar));
    if (!in_calendar(current->event, target.object_id) || current->event.value("uid", Json()) != uid)
      co_return std::unexpected(ProviderError::conflict());
    // The receipt goes along as the existing reference, so write_event checks the revision once
    // more. Moving the text out leaves the receipt, a separate member of the transfer, usable.
    QP_CO_LET(auto written, write_event(context, calendar, std::move(transfer.ical), receipt, false));
    co_return std::optional<RemoteRef>(std::move(written));
  }
  if (current.error() != ProviderError::conflict()) co_return std::unexpected(std::move(current.error()));
  auto target = QP_CO_TRY(resolve_ref(context, calendar));
  // Changed since the receipt: accepted when it still holds what is being brought over.
  RemoteRef plain = receipt;
  plain.remote_rev.reset();
  QP_CO_LET(auto copy, read_current_event(context, plain, false));
  if (!in_calendar(copy.event, target.object_id) || copy.event.value("uid", Json()) != uid)
    co_return std::unexpected(ProviderError::conflict());
  auto resource = QP_CO_TRY(to_resource(context, target.account_id, std::move(copy.event)));
  // Here the iCalendar texts are compared in their transfer form rather than as whole JSON
  // objects. A failed comparison and a negative one both end as a conflict, and on a match nothing
  // is written.
  auto same = quillpost_ical::transfer::event_transfer_form_of_calendar(transfer.ical, resource.ical);
  if (!same || !*same) co_return std::unexpected(ProviderError::conflict());
  co_return std::optional<RemoteRef>(std::move(resource.remote));
}

}  // namespace quillpost_jmap::calendar
