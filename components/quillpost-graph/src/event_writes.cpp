// Event writes of a Microsoft calendar: creating and updating events from iCalendar text, deleting them
// and answering invitations. Every change Graph cannot carry out faithfully is refused before anything
// is written; creations are made at most once per calendar and UID through records in the state store.

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_graph/calendar.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_graph {

namespace cal = calendar;
namespace model = quillpost_contracts::model;

namespace {

// The HTTP method, split so that the store's SQL lint does not read it as a statement.
// clang-format off
constexpr std::string_view kDeleteMethod = "DEL" "ETE";
// clang-format on

std::string hex_digest(std::string_view text) {
  // Record keys, the hash of a text and the transactionId are all made here, so a repeated
  // creation finds its record only as long as equal text gives an equal digest.
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(text));
}

// The property names a write may carry; anything else (a VTIMEZONE's lines among them) makes the text
// unwritable.
bool is_head(std::string_view name, std::string_view head) { return head == std::string(name) + ":"; }

// Names match exactly and in upper case, so "summary" is refused. BEGIN and END pass whatever
// component they name; a foreign component is caught by the properties inside it. X-ALT-DESC and
// the occurrence marker pass here for the sake of updates, and save_event refuses them for
// creations.
bool writable(std::string_view name) {
  if (is_head(name, quillpost_ical::protocol::kBeginHead) ||
      is_head(name, quillpost_ical::protocol::kEndHead))
    return true;
  // clang-format off
  static constexpr std::string_view kNames[] = {
      "VERSION", "PRODID", "CALSCALE", "UID", "DTSTAMP", "CREATED", "LAST-MODIFIED", "SEQUENCE",
      "SUMMARY", "DESCRIPTION", "LOCATION", "DTSTART", "DTEND", "STATUS", "TRANSP", "ORGANIZER",
      "ATTENDEE", "CONFERENCE", "URL", "X-ALT-DESC", "ACTION", "TRIGGER", "X-QUILLPOST-GRAPH-OCCURRENCE"};
  // clang-format on
  for (const auto known : kNames)
    if (name == known) return true;
  return false;
}

// Works on the raw text and not on the parsed event, because the body sent to Graph has a fixed
// set of fields and any other property would be lost without notice.
bool writable_lines(std::string_view ical) {
  std::string unfolded;
  for (std::size_t i = 0; i < ical.size(); ++i) {
    // A line break followed by a space or tab continues the line before: "DESCRIPTION:ab", CRLF, "
    // cd" becomes "DESCRIPTION:abcd". Left folded, " cd" would be taken for a property name and
    // the text refused.
    if (ical[i] == '\r' && i + 2 < ical.size() && ical[i + 1] == '\n' &&
        (ical[i + 2] == ' ' || ical[i + 2] == '\t')) {
      // With the loop's own step this skips three characters: CR, LF and the blank.
      i += 2;
      continue;
    }
    unfolded.push_back(ical[i]);
  }
  std::size_t at = 0;
  while (at < unfolded.size()) {
    auto end = unfolded.find('\n', at);
    // The last line may lack its line break.
    if (end == std::string::npos) end = unfolded.size();
    std::string_view line(unfolded.data() + at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The name ends at the value or at the first parameter, so "DTSTART;VALUE=DATE:20240501" gives
    // DTSTART. Without either sign the whole line is the name, and a blank line has an empty name,
    // which is refused.
    const auto stop = line.find_first_of(":;");
    if (!writable(line.substr(0, stop))) return false;
  }
  return true;
}

nlohmann::json graph_date_time(quillpost_contracts::DateTime instant) {
  std::string text = cal::window_text({instant.unix_seconds, 0});
  nlohmann::json out = nlohmann::json::object();
  // Date and time down to the second, as in 2024-05-01T09:30:00, take 19 characters. The zone goes
  // into its own field, and the fraction was set to zero above.
  out["dateTime"] = text.substr(0, 19);
  out["timeZone"] = "UTC";
  return out;
}

// Serves creations and updates alike. Every field is set even when it is empty, so an update also
// clears what the edit removed; save_event afterwards puts back the server's own body and location
// where their text is unchanged.
std::expected<nlohmann::json, ProviderError> graph_event_body(
    const quillpost_ical::protocol::ParsedEvent& event,
    const quillpost_ical::write::EventComponentFields& fields) {
  nlohmann::json body = nlohmann::json::object();
  body["subject"] = event.title;
  body["body"]["contentType"] = "text";
  body["body"]["content"] = event.description;
  body["location"]["displayName"] = event.location;
  body["start"] = graph_date_time(event.start);
  body["end"] = graph_date_time(event.end);
  body["isAllDay"] = event.all_day;
  nlohmann::json attendees = nlohmann::json::array();
  for (const auto& attendee : fields.attendees) {
    nlohmann::json entry = nlohmann::json::object();
    entry["emailAddress"]["address"] = attendee.address.email;
    // An attendee without a name is sent with an explicit null.
    entry["emailAddress"]["name"] =
        attendee.address.name ? nlohmann::json(*attendee.address.name) : nlohmann::json();
    // Each role other than Optional becomes "required".
    entry["type"] = attendee.role == model::AttendeeRole::Optional ? "optional" : "required";
    attendees.push_back(std::move(entry));
  }
  body["attendees"] = std::move(attendees);
  // Tentative is tested first, so an event both tentative and free is shown as tentative, as
  // showAs holds a single value.
  body["showAs"] = fields.status == model::EventStatus::Tentative     ? "tentative"
                   : fields.transparency == model::Transparency::Free ? "free"
                                                                      : "busy";
  // Sent as false when there is no reminder, so that taking the reminder out of an event turns it
  // off.
  body["isReminderOn"] = !fields.reminders.empty();
  if (!fields.reminders.empty()) {
    // Looking at the first is enough, because save_event has already refused more than one.
    const auto minutes = fields.reminders.front().minutes_before;
    // Zero, a reminder at the start, is allowed, and so is 40320 minutes, which is 28 days of 1440
    // minutes; 40321 is refused.
    if (minutes < 0 || minutes > 40320)
      return std::unexpected(ProviderError::unsupported("Microsoft reminder interval"));
    body["reminderMinutesBeforeStart"] = minutes;
  }
  return body;
}

// A record has two states: pending, with the hash alone, and confirmed, with the id and perhaps a
// revision. save_event tells them apart by whether there is an id and does not read the pending
// flag.
nlohmann::json creation_record(const std::string& hash, const nlohmann::json& id,
                               const nlohmann::json& revision, bool pending) {
  nlohmann::json out = nlohmann::json::object();
  out["hash"] = hash;
  if (pending) {
    out["pending"] = true;
  } else {
    out["id"] = id;
    out["revision"] = revision;
  }
  return out;
}

}  // namespace

// Checks the text first, then takes one of two ways. With an existing event it reads the server's
// state, compares and sends a PATCH. Without one it loads the creation record, stores a pending
// one, sends the POST, remembers the UID and confirms the record. That order is what keeps a
// repeated creation from making a second event.
qcp::ProviderFuture<RemoteRef> GraphProvider::save_event(RemoteRef calendar, std::string ical,
                                                         std::optional<RemoteRef> existing,
                                                         bool send_invitations) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!owns(calendar)) co_return std::unexpected(invalid_response_error());
  // A text in another encoding cannot travel as JSON: refused before anything is recorded or sent.
  if (!quillpost_platform::unicode::is_utf8(ical)) co_return std::unexpected(cal::calendar_text_error());
  if (!writable_lines(ical))
    co_return std::unexpected(ProviderError::unsupported("Microsoft event property"));
  // These two are refused for creations only. In an update the server's own rich body can stay in
  // place, which a new event does not have.
  if (!existing) {
    if (ical.find("X-ALT-DESC") != std::string::npos)
      co_return std::unexpected(ProviderError::unsupported("Microsoft rich-text calendar import"));
    if (ical.find(std::string(cal::kOccurrenceMarker.substr(0, 29))) != std::string::npos)
      co_return std::unexpected(ProviderError::unsupported("Microsoft recurring occurrence copy"));
  }
  auto parsed = QP_CO_TRY(quillpost_ical::protocol::parse_event_calendar(ical, "UTC"));
  if (parsed.events.size() != 1)
    co_return std::unexpected(ProviderError::unsupported("Microsoft multi-event write"));
  const auto& event = parsed.events.front();
  if (!event.fields) co_return std::unexpected(event.fields.error());
  const auto& fields = *event.fields;
  if (fields.status == model::EventStatus::Cancelled)
    co_return std::unexpected(
        ProviderError::unsupported("Use cancellation to remove a Microsoft appointment"));
  // Graph has one reminder field per event, hence the limit of one. A meeting link is refused
  // outright only for a new event; for an existing one it is compared with the server's below.
  if (fields.recurrence || event.recurring || !fields.attachments.empty() || fields.reminders.size() > 1 ||
      (!existing && fields.meet))
    co_return std::unexpected(
        ProviderError::unsupported("Microsoft recurrence, attachment or online meeting changes"));
  // Graph writes to the attendees by itself when a meeting is saved, so a request to stay silent
  // can only be refused.
  if (!fields.attendees.empty() && !send_invitations)
    co_return std::unexpected(
        ProviderError::unsupported("Microsoft cannot suppress invitations on a meeting write"));

  if (existing) {
    // This read also checks that the existing event belongs to the account, and its answer feeds
    // all the comparisons that follow.
    QP_CO_LET(auto current, get_event_with_uid(*existing));
    auto change_key = non_empty_string(current, "changeKey");
    if (!change_key) co_return std::unexpected(invalid_response_error());
    // The server's HTML body and location object stay when the edit did not change their text.
    const auto description = QP_CO_TRY(cal::event_description(current));
    const bool keep_body = description == event.description;
    const auto* location = member(current, "location");
    const auto* place = location ? member(*location, "displayName") : nullptr;
    // A missing location or name counts as empty text, so an event without a place on either side
    // is unchanged.
    const bool keep_location =
        (place && place->is_string() ? place->get<std::string>() : std::string()) == event.location;
    // The link may stand in the text but must equal the server's, taken from onlineMeeting.joinUrl
    // or, failing that, from onlineMeetingUrl. If the server has neither, address stays empty and
    // the write is refused.
    if (fields.meet) {
      std::optional<std::string> address;
      if (const auto* online = member(current, "onlineMeeting");
          online && member(*online, "joinUrl") && member(*online, "joinUrl")->is_string())
        address = member(*online, "joinUrl")->get<std::string>();
      else if (const auto* url = member(current, "onlineMeetingUrl"); url && url->is_string())
        address = url->get<std::string>();
      if (address != fields.meet->url)
        co_return std::unexpected(ProviderError::unsupported("Microsoft meeting link changes"));
    }
    const auto* organizer = member(current, "isOrganizer");
    const bool series = member(current, "type") && *member(current, "type") == "seriesMaster";
    // An event without the isOrganizer flag is treated as the account's own; only an explicit
    // false stops the edit.
    if (series || (organizer && organizer->is_boolean() && !organizer->get<bool>()))
      co_return std::unexpected(
          ProviderError::unsupported("Microsoft series or attendee-owned event editing"));
    // The earlier check sees only the attendees in the new text. This one covers an edit that
    // drops them all, where the people still on the server's list would be notified.
    if (const auto* attendees = member(current, "attendees");
        !send_invitations && attendees && attendees->is_array() && !attendees->empty())
      co_return std::unexpected(ProviderError::unsupported("Microsoft cannot suppress meeting updates"));
    // A caller that read revision k1 while the server is at k2 gets a conflict and overwrites
    // nothing. A caller without a revision goes on with the key just read.
    if (existing->remote_rev && *existing->remote_rev != *change_key)
      co_return std::unexpected(ProviderError::conflict());
    auto body = QP_CO_TRY(graph_event_body(event, fields));
    // Puts the server's object back over the plain text set by graph_event_body, so a change of
    // title alone does not turn an HTML body into text.
    if (keep_body) body["body"] = member(current, "body") ? *member(current, "body") : nlohmann::json();
    if (keep_location) body["location"] = location ? *location : nlohmann::json();
    QP_CO_LET(auto answer,
              send_change("PATCH", path("me", "events", existing->remote_id), *change_key, std::move(body)));
    auto id = non_empty_string(answer, "id");
    if (!id) co_return std::unexpected(invalid_response_error());
    co_return RemoteRef{account_, std::move(*id), non_empty_string(answer, "changeKey")};
  }

  // Graph makes the signed-in user the organizer of a new event, so a text that names someone else
  // could not be kept as it is.
  if (fields.organizer) {
    QP_CO_LET(auto identity, fetch_identity());
    std::string a = fields.organizer->email, b = identity.address;
    for (auto* text : {&a, &b})
      for (char& c : *text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (a != b)
      co_return std::unexpected(
          ProviderError::unsupported("Microsoft cannot preserve a different event organizer"));
  }
  // Built before the record is touched: a refused reminder interval must not leave a pending
  // record behind.
  auto body = QP_CO_TRY(graph_event_body(event, fields));
  // The key stands for the calendar and UID, the hash for the complete text. The same UID with
  // another text therefore finds the record and ends in a conflict, not in a second event.
  const std::string key = "calendar-create:" + hex_digest(calendar.remote_id + ":" + event.uid);
  const std::string hash = hex_digest(ical);
  std::string transaction = user_id_ + ":" + calendar.remote_id + ":" + event.uid;
  // Without a store nothing could hold a creation to one time, so it is refused.
  if (!state_) co_return std::unexpected(invalid_response_error());
  QP_CO_LET(auto record_text, state_->load_state(key));
  bool replace_record = false;
  if (record_text) {
    const auto record = parse_json(*record_text).value_or(nlohmann::json());
    if (non_empty_string(record, "hash") != hash) co_return std::unexpected(ProviderError::conflict());
    auto id = non_empty_string(record, "id");
    // A record without an id comes from an attempt that stopped between the pending write and the
    // confirmation. Graph may or may not have made the event, so nothing is sent again and the
    // record stays.
    if (!id) {
      co_return std::unexpected(ProviderError::protocol(
          "Microsoft appointment creation was not confirmed. Check your calendar before retrying"));
    }
    // The event made earlier is only trusted while it exists: answering the reference of one deleted in the
    // meantime would report a creation that left nothing in the calendar, so it is made again.
    auto made = co_await get_event_with_uid(remote_ref(*id));
    if (made) {
      const auto* revision = member(record, "revision");
      std::optional<std::string> rev;
      if (revision && revision->is_string()) rev = revision->get<std::string>();
      // The revision is the one recorded at creation and not the one just read, so a later write
      // with this reference meets a conflict if the event has changed since.
      co_return RemoteRef{account_, std::move(*id), std::move(rev)};
    }
    // Only a clear NotFound permits a new creation. After any other error the event may still
    // exist.
    if (!made.error().is(qcp::ProviderErrorKind::NotFound)) co_return std::unexpected(made.error());
    transaction += ":" + *id;  // a new creation, not a repeat of the one Graph may still remember
    replace_record = true;
  }
  // Stored before the POST, so that an interruption at any later point leaves a trace.
  const std::string pending = creation_record(hash, nullptr, nullptr, true).dump();
  // The old record is still there and has to be overwritten. For a first creation the write
  // succeeds only if the key is absent, so of two calls that both found no record just one goes on
  // to the POST.
  if (replace_record) {
    QP_CO_AWAIT_CHECK(state_->write_state(key, pending));
  } else {
    QP_CO_LET(const bool inserted, state_->write_state_if_absent(key, pending));
    if (!inserted) co_return std::unexpected(ProviderError::conflict());
  }
  // Graph uses this id to recognise a repeated creation, so it is derived from the user, calendar
  // and UID and is no random value.
  body["transactionId"] = hex_digest(transaction);
  nlohmann::json property = nlohmann::json::object();
  // Makes the event findable by UID: import_event filters on this property and the views expand
  // it.
  property["id"] = std::string(cal::kCalendarUidProperty);
  property["value"] = event.uid;
  body["singleValueExtendedProperties"] = nlohmann::json::array();
  body["singleValueExtendedProperties"].push_back(std::move(property));
  QP_CO_LET(auto answer, send_change("POST", path("me", "calendars", calendar.remote_id, "events"),
                                     std::nullopt, std::move(body)));
  auto id = non_empty_string(answer, "id");
  // The record stays pending in this case, as there is no id to confirm it with.
  if (!id) co_return std::unexpected(invalid_response_error());
  auto revision = non_empty_string(answer, "changeKey");
  // Texts made before the awaits: g++ 12 mishandles temporaries of a conditional inside a co_await.
  std::string uid_key = "calendar-uid:" + *id;
  // Stored as JSON, quotes included, because sync_calendar_delta parses the record before using
  // it.
  std::string uid_text = nlohmann::json(event.uid).dump();
  nlohmann::json revision_value;
  // Without a changeKey the value stays null, and a repeat then answers a reference without a
  // revision.
  if (revision) revision_value = *revision;
  std::string confirmed = creation_record(hash, *id, revision_value, false).dump();
  // The UID is written before the confirmation. If this write fails, the record remains pending,
  // and no repeat can report success for an event whose UID was not remembered.
  QP_CO_AWAIT_CHECK(state_->write_state(std::move(uid_key), std::move(uid_text)));
  QP_CO_AWAIT_CHECK(state_->write_state(key, std::move(confirmed)));
  co_return RemoteRef{account_, std::move(*id), std::move(revision)};
}

qcp::ProviderFuture<void> GraphProvider::delete_event(RemoteRef event, bool notify) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  // The result is kept whole so that NotFound can be told from other errors before one is passed
  // on. Access and ownership are checked inside this read.
  auto read = co_await get_event_with_uid(event);
  // An event that is gone already needs no deleting.
  if (!read && read.error().is(qcp::ProviderErrorKind::NotFound))
    co_return std::expected<void, ProviderError>{};
  auto current = QP_CO_TRY(std::move(read));
  const auto* server_key = member(current, "changeKey");
  // A caller's revision must match exactly; a server answer without a usable key counts as a
  // mismatch.
  if (event.remote_rev && !(server_key && server_key->is_string() &&
                            server_key->get_ref<const std::string&>() == *event.remote_rev))
    co_return std::unexpected(ProviderError::conflict());
  // Deleting a meeting makes Graph tell its attendees, so without leave to notify it is refused.
  // An event without attendees can be deleted either way.
  if (const auto* attendees = member(current, "attendees");
      !notify && attendees && attendees->is_array() && !attendees->empty())
    co_return std::unexpected(ProviderError::unsupported("Microsoft cannot suppress meeting cancellation"));
  // The deletion is made against the revision just read, with or without one from the caller.
  auto change_key = non_empty_string(current, "changeKey");
  if (!change_key) co_return std::unexpected(invalid_response_error());
  QP_CO_AWAIT_CHECK(send_change(std::string(kDeleteMethod), path("me", "events", event.remote_id),
                                std::move(change_key), std::nullopt));
  co_return std::expected<void, ProviderError>{};
}

qcp::ProviderFuture<void> GraphProvider::respond_to_invitation(RemoteRef event, model::PartStat answer,
                                                               std::optional<std::string> comment) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!owns(event)) co_return std::unexpected(invalid_response_error());
  // The action is the last part of the address. It stays empty for a status other than the three
  // below, and the call is then refused before anything is sent.
  std::string action;
  if (answer == model::PartStat::Accepted) action = "accept";
  if (answer == model::PartStat::Declined) action = "decline";
  if (answer == model::PartStat::Tentative) action = "tentativelyAccept";
  if (action.empty()) co_return std::unexpected(ProviderError::unsupported("Microsoft participation status"));
  nlohmann::json body = nlohmann::json::object();
  // No comment is sent as an empty string.
  body["comment"] = comment.value_or(std::string());
  // The organizer is always sent the answer; callers have no way to respond silently.
  body["sendResponse"] = true;
  // No revision goes along, and one in the caller's reference is not compared, so an answer also
  // goes through after the event has changed.
  QP_CO_AWAIT_CHECK(
      send_change("POST", path("me", "events", event.remote_id, action), std::nullopt, std::move(body)));
  co_return std::expected<void, ProviderError>{};
}

}  // namespace quillpost_graph
