// The calendar interface of a Google account over the Google Calendar web interface, version 3.

#include "quillpost_gmail/calendar.hpp"

#include "google_items.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "quillpost_gmail/provider.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail::calendar {

namespace qc = quillpost_contracts;
using detail::ascii_iequal;
using detail::hex_digest;
using detail::if_match_of;
using detail::incomplete_response;
using detail::nonempty_text;
using detail::text_member;
using detail::text_or_empty;
using qc::identity::RemoteRef;
using qc::support::RemoteCalendar;
using qc::support::RemoteEvent;
using transport::GoogleApi;
using transport::list_of;

namespace {

constexpr std::string_view kDefaultColour = "#4285F4";

// A calendar token whose checkpoint is no longer stored answers Conflict rather than Protocol: the sync
// engine then lists the calendar again from the start, where a Protocol failure would leave the calendar
// failing on every pass until the user intervened.
ProviderError resync_error(ProviderError error) {
  if (const auto* protocol = std::get_if<ProviderError::Protocol>(&error.value);
      protocol && protocol->detail == "Google checkpoint is missing; resynchronize this account")
    return ProviderError::conflict();
  return error;
}

std::string defaults_key(std::string_view calendar_id) {
  return "calendar-defaults:" + std::string(calendar_id);
}

std::string source_key(std::string_view event_remote_id) {
  return "calendar-source:" + std::string(event_remote_id);
}

std::string import_marker_key(std::string_view calendar_id, std::string_view uid) {
  return "event-import:" + std::string(calendar_id) + ":" + hex_digest(uid);
}

bool is_instance(const Json& entry) {
  auto found = entry.find("recurringEventId");
  return found != entry.end() && !found->is_null();
}

bool is_cancelled(const Json& entry) {
  const auto* status = text_member(entry, "status");
  return status && *status == "cancelled";
}

// The end of a successful write: the reference of the event Google answered, with the text of this write
// kept beside it under the event's remote id. Errors: Protocol "Incomplete Google response", the store's.
Future<std::pair<GoogleCalendar::WriteOutcome, RemoteRef>> complete_write(GmailProvider* provider,
                                                                          std::string calendar_id,
                                                                          std::string ical, Json response) {
  const auto* id = nonempty_text(response, "id");
  if (!id) co_return std::unexpected(incomplete_response());
  RemoteRef written{provider->account(), format_resource_pair(calendar_id, *id),
                    text_or_empty(response, "etag")};
  Json source = Json::object();
  source["ical"] = std::move(ical);
  QP_CO_AWAIT_CHECK(provider->state().write_state(source_key(written.remote_id), std::move(source)));
  co_return std::pair{GoogleCalendar::WriteOutcome::Created, std::move(written)};
}

}  // namespace

Future<std::vector<RemoteCalendar>> GoogleCalendar::list_calendars() {
  transport::PageRequest request;
  request.api = GoogleApi::Calendar;
  request.path = list_of("users", "me", "calendarList");
  request.query = {{"maxResults", "250"}, {"showHidden", "true"}};
  request.items_key = "items";
  QP_CO_LET(auto entries, transport::list_all_pages(&provider_.transport(), std::move(request)));
  std::vector<RemoteCalendar> out;
  for (const auto& entry : entries) {
    const std::string role = text_or_empty(entry, "accessRole");
    if (auto deleted = entry.is_object() ? entry.find("deleted") : entry.end();
        entry.is_object() && deleted != entry.end() && deleted->is_boolean() && deleted->get<bool>())
      continue;
    if (role != "owner" && role != "writer" && role != "reader" && role != "writerWithoutPrivateAccess")
      continue;
    const auto* id = nonempty_text(entry, "id");
    if (!id) co_return std::unexpected(incomplete_response());
    RemoteCalendar calendar;
    calendar.remote = RemoteRef{provider_.account(), *id, text_or_empty(entry, "etag")};
    const auto usable = [&](std::string_view key) -> const std::string* {
      const auto* text = text_member(entry, key);
      if (!text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return nullptr;
      return text;
    };
    if (const auto* name = usable("summaryOverride"))
      calendar.name = *name;
    else if (const auto* summary = usable("summary"))
      calendar.name = *summary;
    else
      calendar.name = *id;
    const auto* colour = text_member(entry, "backgroundColor");
    calendar.colour = colour ? *colour : std::string(kDefaultColour);
    const auto* owner = text_member(entry, "dataOwner");
    calendar.owner = owner ? *owner : *id;
    const auto primary = entry.find("primary");
    calendar.is_default = primary != entry.end() && primary->is_boolean() && primary->get<bool>();
    calendar.can_write = role == "owner" || role == "writer";
    calendar.is_shared = role != "owner";
    Json defaults = Json::array();
    if (auto found = entry.find("defaultReminders"); found != entry.end() && found->is_array())
      defaults = *found;
    QP_CO_AWAIT_CHECK(provider_.state().write_state(defaults_key(*id), std::move(defaults)));
    out.push_back(std::move(calendar));
  }
  co_return out;
}

Future<GoogleCalendar::Listing> GoogleCalendar::list_calendar_events(std::string calendar_id,
                                                                     std::optional<std::string> uid) {
  transport::PageRequest request;
  request.api = GoogleApi::Calendar;
  request.path = list_of("calendars", calendar_id, "events");
  request.query = {{"maxResults", "2500"}, {"singleEvents", "false"}, {"showDeleted", "true"}};
  if (uid) request.query.emplace_back("iCalUID", *uid);
  request.items_key = "items";
  request.context_key = "timeZone";
  QP_CO_LET(auto pages, transport::fetch_pages(&provider_.transport(), std::move(request)));
  Listing listing;
  listing.items = std::move(pages.items);
  if (pages.context) {
    if (!pages.context->is_string())
      co_return std::unexpected(protocol_error("Invalid Google calendar timezone"));
    listing.zone = pages.context->get<std::string>();
  }
  co_return listing;
}

Future<std::vector<RemoteEvent>> GoogleCalendar::build_event_resources(std::string calendar_id,
                                                                       std::vector<Json> items,
                                                                       std::optional<std::string> zone) {
  QP_CO_LET(auto stored, provider_.state().load_state(defaults_key(calendar_id)));
  std::vector<Json> defaults;
  if (stored && stored->is_array()) defaults.assign(stored->begin(), stored->end());

  std::map<std::string, std::vector<const Json*>> instances;
  std::map<std::string, const Json*> masters;
  for (const auto& item : items) {
    if (const auto* master_id = text_member(item, "recurringEventId")) {
      instances[*master_id].push_back(&item);
      continue;
    }
    if (is_cancelled(item)) continue;
    const auto* id = nonempty_text(item, "id");
    if (!id) co_return std::unexpected(incomplete_response());
    masters[*id] = &item;
  }

  std::vector<RemoteEvent> out;
  for (const auto& [id, master] : masters) {
    const auto* uid = nonempty_text(*master, "iCalUID");
    if (!uid) co_return std::unexpected(incomplete_response());
    auto lines = QP_CO_TRY(google_event_to_ical_lines(*master, *uid, defaults, zone));
    std::string text = wrap_in_vcalendar(lines, "VEVENT");
    if (auto found = instances.find(id); found != instances.end() && !found->second.empty()) {
      text.resize(text.size() - std::string_view("END:VCALENDAR\r\n").size());
      for (const Json* instance : found->second) {
        auto instance_lines = QP_CO_TRY(google_event_to_ical_lines(*instance, *uid, defaults, zone));
        text += "BEGIN:VEVENT\r\n";
        for (const auto& line : instance_lines) text += line + "\r\n";
        text += "END:VEVENT\r\n";
      }
      text += "END:VCALENDAR\r\n";
    }
    QP_CO_CHECK(quillpost_ical::protocol::parse_event_calendar(text, "UTC"));
    RemoteEvent event;
    event.remote =
        RemoteRef{provider_.account(), format_resource_pair(calendar_id, id), text_or_empty(*master, "etag")};
    event.uid = *uid;
    event.ical = std::move(text);
    out.push_back(std::move(event));
  }
  co_return out;
}

Future<qc::support::EventChanges> GoogleCalendar::sync_events(RemoteRef calendar,
                                                              std::optional<std::string> checkpoint,
                                                              qc::support::DateRange /*range*/) {
  QP_CO_CHECK(provider_.check_ref(calendar));
  const std::string context = "calendar:" + calendar.remote_id;
  auto before = co_await detail::load_id_set(&provider_, context, checkpoint);
  if (!before) co_return std::unexpected(resync_error(std::move(before.error())));
  QP_CO_LET(auto listing, list_calendar_events(calendar.remote_id, std::nullopt));
  QP_CO_LET(auto resources,
            build_event_resources(calendar.remote_id, std::move(listing.items), listing.zone));
  std::set<std::string> now;
  for (const auto& resource : resources) now.insert(resource.remote.remote_id);
  auto update =
      co_await detail::store_id_set(&provider_, context, checkpoint, std::move(*before), std::move(now));
  if (!update) co_return std::unexpected(resync_error(std::move(update.error())));
  qc::support::EventChanges changes;
  changes.created = std::move(resources);
  changes.removed = std::move(update->removed);
  changes.checkpoint = std::move(update->token);
  co_return changes;
}

Future<std::string> GoogleCalendar::fetch_event(RemoteRef event) {
  auto pair = QP_CO_TRY(detail::checked_pair(provider_, event));
  QP_CO_LET(auto current, transport::get_json(&provider_.transport(), GoogleApi::Calendar,
                                              list_of("calendars", pair.first, "events", pair.second),
                                              transport::QueryPairs()));
  if (current.is_object() && is_cancelled(current)) co_return std::unexpected(ProviderError::not_found());
  const auto* uid = nonempty_text(current, "iCalUID");
  if (!uid) co_return std::unexpected(incomplete_response());
  QP_CO_LET(auto listing, list_calendar_events(pair.first, *uid));
  QP_CO_LET(auto resources, build_event_resources(pair.first, std::move(listing.items), listing.zone));
  for (auto& resource : resources)
    if (resource.remote.remote_id == event.remote_id) co_return std::move(resource.ical);
  co_return std::unexpected(ProviderError::not_found());
}

Future<std::string> GoogleCalendar::export_event(RemoteRef event) {
  co_return co_await fetch_event(std::move(event));
}

Future<std::pair<GoogleCalendar::WriteOutcome, RemoteRef>> GoogleCalendar::write_event(
    RemoteRef calendar, std::string ical, std::optional<RemoteRef> existing, bool send_updates,
    bool import_mode) {
  QP_CO_CHECK(provider_.check_ref(calendar));
  auto guard = co_await provider_.item_write_lock().lock();
  if (!guard) co_return std::unexpected(detail::cancelled());
  auto converted = QP_CO_TRY(event_to_google_json(ical));
  Json body = std::move(converted.body);
  const std::string send = send_updates ? "all" : "none";

  if (existing) {
    auto pair = QP_CO_TRY(detail::checked_pair(provider_, *existing));
    if (pair.first != calendar.remote_id) co_return std::unexpected(ProviderError::conflict());
    QP_CO_LET(auto current, transport::get_json(&provider_.transport(), GoogleApi::Calendar,
                                                list_of("calendars", pair.first, "events", pair.second),
                                                transport::QueryPairs()));
    const auto* uid = nonempty_text(current, "iCalUID");
    if (!uid) co_return std::unexpected(incomplete_response());
    if (*uid != converted.uid) co_return std::unexpected(ProviderError::conflict());

    // Attendees keep what Google holds beyond the converted members.
    if (auto known = current.find("attendees"); known != current.end() && known->is_array()) {
      for (auto& attendee : body["attendees"]) {
        const std::string email = text_or_empty(attendee, "email");
        for (const auto& old : *known) {
          if (!ascii_iequal(text_or_empty(old, "email"), email)) continue;
          if (!old.is_object()) break;
          Json merged = old;
          for (const auto& [key, value] : attendee.items()) merged[key] = value;
          attendee = std::move(merged);
          break;
        }
      }
    }
    // Reminders: unchanged pop-ups leave Google's reminders alone; other kinds survive a change.
    QP_CO_LET(auto stored, provider_.state().load_state(defaults_key(calendar.remote_id)));
    Json previous = Json::array();
    const Json* reminders = nullptr;
    if (auto found = current.find("reminders"); found != current.end() && found->is_object())
      reminders = &*found;
    const auto use_default = reminders ? reminders->find("useDefault") : Json::const_iterator();
    if (reminders && use_default != reminders->end() && use_default->is_boolean() &&
        use_default->get<bool>()) {
      if (stored && stored->is_array()) previous = *stored;
    } else if (reminders) {
      if (auto overrides = reminders->find("overrides");
          overrides != reminders->end() && overrides->is_array())
        previous = *overrides;
    }
    Json popups = Json::array();
    for (const auto& reminder : previous)
      if (text_or_empty(reminder, "method") == "popup") popups.push_back(reminder);
    if (body["reminders"]["overrides"] == popups) {
      body.erase("reminders");
    } else {
      for (const auto& reminder : previous)
        if (text_or_empty(reminder, "method") != "popup") body["reminders"]["overrides"].push_back(reminder);
    }
    body.erase("organizer");
    transport::GoogleRequest request;
    request.api = GoogleApi::Calendar;
    request.method = "PATCH";
    request.path = list_of("calendars", pair.first, "events", pair.second);
    request.query = {{"sendUpdates", send}};
    request.body = std::move(body);
    request.if_match = if_match_of(*existing);
    QP_CO_LET(auto response, transport::send_request(&provider_.transport(), std::move(request)));
    co_return co_await complete_write(&provider_, calendar.remote_id, std::move(ical), std::move(response));
  }

  const std::string marker = import_marker_key(calendar.remote_id, converted.uid);
  QP_CO_LET(auto listing, list_calendar_events(calendar.remote_id, converted.uid));
  for (const auto& entry : listing.items) {
    if (is_instance(entry) || is_cancelled(entry)) continue;
    const auto* id = nonempty_text(entry, "id");
    if (!id) co_return std::unexpected(incomplete_response());
    co_return std::pair{WriteOutcome::Existing,
                        RemoteRef{provider_.account(), format_resource_pair(calendar.remote_id, *id),
                                  text_or_empty(entry, "etag")}};
  }
  body["iCalUID"] = converted.uid;
  // The marker stays whatever becomes of the request: a creation whose answer was lost is found by the
  // listing above once Google shows it, and is never sent twice.
  Json pending = Json::object();
  pending["pending"] = true;
  QP_CO_LET(auto claimed, provider_.state().write_state_if_absent(marker, std::move(pending)));
  if (!claimed) co_return std::unexpected(ProviderError::conflict());
  transport::GoogleRequest request;
  request.api = GoogleApi::Calendar;
  request.method = "POST";
  if (import_mode) {
    request.path = list_of("calendars", calendar.remote_id, "events", "import");
  } else {
    body.erase("organizer");
    request.path = list_of("calendars", calendar.remote_id, "events");
    request.query = {{"sendUpdates", send}};
  }
  request.body = std::move(body);
  QP_CO_LET(auto response, transport::send_request(&provider_.transport(), std::move(request)));
  co_return co_await complete_write(&provider_, calendar.remote_id, std::move(ical), std::move(response));
}

Future<RemoteRef> GoogleCalendar::save_event(RemoteRef calendar, std::string ical,
                                             std::optional<RemoteRef> existing, bool send_scheduling) {
  QP_CO_LET(auto written,
            write_event(std::move(calendar), std::move(ical), std::move(existing), send_scheduling, false));
  co_return std::move(written.second);
}

Future<quillpost_contracts::support::ImportOutcome> GoogleCalendar::import_event(RemoteRef calendar,
                                                                                 std::string ical,
                                                                                 std::string uid) {
  QP_CO_CHECK(provider_.check_ref(calendar));
  auto parsed = QP_CO_TRY(quillpost_ical::protocol::parse_event_calendar(ical, "UTC"));
  for (const auto& event : parsed.events)
    if (event.uid != uid) co_return std::unexpected(protocol_error("Calendar UID mismatch"));
  std::optional<std::string> organizer;
  if (const auto& fields = parsed.events.front().fields; fields && fields->organizer)
    organizer = fields->organizer->email;
  QP_CO_LET(auto listing, list_calendar_events(calendar.remote_id, uid));
  for (const auto& entry : listing.items) {
    if (is_instance(entry) || is_cancelled(entry)) continue;
    if (organizer) {
      const Json* their = nullptr;
      if (auto found = entry.find("organizer"); found != entry.end()) their = &*found;
      if (!their || !ascii_iequal(text_or_empty(*their, "email"), *organizer)) continue;
    }
    const auto* id = nonempty_text(entry, "id");
    if (!id) co_return std::unexpected(incomplete_response());
    co_return quillpost_contracts::support::ImportOutcome::already_present(RemoteRef{
        provider_.account(), format_resource_pair(calendar.remote_id, *id), text_or_empty(entry, "etag")});
  }
  // write_event may still find the event (by UID alone, whoever organizes it): then nothing was added.
  QP_CO_LET(auto written, write_event(std::move(calendar), std::move(ical), std::nullopt, false, true));
  if (written.first == WriteOutcome::Existing)
    co_return quillpost_contracts::support::ImportOutcome::already_present(std::move(written.second));
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(written.second));
}

Future<void> GoogleCalendar::delete_event(RemoteRef event, bool send_scheduling) {
  auto pair = QP_CO_TRY(detail::checked_pair(provider_, event));
  transport::GoogleRequest request;
  request.api = GoogleApi::Calendar;
  request.method = std::string(transport::kHttpDelete);
  request.path = list_of("calendars", pair.first, "events", pair.second);
  request.query = {{"sendUpdates", send_scheduling ? "all" : "none"}};
  request.if_match = if_match_of(event);
  auto response = co_await transport::send_request(&provider_.transport(), std::move(request));
  if (!response && response.error().kind() != qc::provider::ProviderErrorKind::NotFound)
    co_return std::unexpected(std::move(response.error()));
  co_return std::expected<void, ProviderError>();
}

Future<void> GoogleCalendar::respond_to_invitation(RemoteRef event, qc::model::PartStat answer,
                                                   std::optional<std::string> comment) {
  auto pair = QP_CO_TRY(detail::checked_pair(provider_, event));
  QP_CO_LET(auto current, transport::get_json(&provider_.transport(), GoogleApi::Calendar,
                                              list_of("calendars", pair.first, "events", pair.second),
                                              transport::QueryPairs()));
  const Json* self = nullptr;
  if (current.is_object())
    if (auto attendees = current.find("attendees"); attendees != current.end() && attendees->is_array())
      for (const auto& attendee : *attendees)
        if (auto flag = attendee.is_object() ? attendee.find("self") : attendee.end();
            attendee.is_object() && flag != attendee.end() && flag->is_boolean() && flag->get<bool>()) {
          self = &attendee;
          break;
        }
  if (!self) co_return std::unexpected(ProviderError::auth(qc::provider::AuthError::PermissionDenied));
  const auto* email = nonempty_text(*self, "email");
  if (!email) co_return std::unexpected(incomplete_response());
  qc::model::Attendee me;
  me.partstat = answer;
  auto status = QP_CO_TRY(next_attendee_json(me));
  const auto* etag = nonempty_text(current, "etag");
  if (!etag) co_return std::unexpected(incomplete_response());
  Json reply = Json::object();
  reply["attendeesOmitted"] = true;
  reply["attendees"] = Json::array({Json{{"email", *email},
                                         {"responseStatus", status["responseStatus"]},
                                         {"comment", comment ? Json(*comment) : Json(nullptr)}}});
  transport::GoogleRequest request;
  request.api = GoogleApi::Calendar;
  request.method = "PATCH";
  request.path = list_of("calendars", pair.first, "events", pair.second);
  request.query = {{"sendUpdates", "all"}};
  request.body = std::move(reply);
  request.if_match = *etag;
  QP_CO_AWAIT_CHECK(transport::send_request(&provider_.transport(), std::move(request)));
  co_return std::expected<void, ProviderError>();
}

Future<std::vector<qc::support::FreeBusy>> GoogleCalendar::free_busy(std::vector<std::string> /*attendees*/,
                                                                     qc::support::DateRange /*range*/) {
  co_return std::unexpected(ProviderError::unsupported("Google free/busy is not enabled"));
}

}  // namespace quillpost_gmail::calendar
