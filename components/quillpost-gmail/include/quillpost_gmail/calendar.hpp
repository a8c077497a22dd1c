#pragma once
// Google Calendar for a Google account: the calendar list and event listings turned into iCalendar
// resources (one per series or single event, modified and cancelled occurrences inside their series),
// deletions found against the previous pass's id set behind a short checkpoint token, and event writes,
// imports, deletions and invitation replies. Also the conversions between Google's event JSON and iCalendar.
//
//   auto* calendar = provider->calendar();
//   auto calendars = co_await calendar->list_calendars();
//   auto changes = co_await calendar->sync_events(calendars->front().remote, std::nullopt, range);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_gmail/transport.hpp"

namespace quillpost_ical::protocol {
struct ParsedEvent;
}

namespace quillpost_gmail {

class GmailProvider;

// The remote id of an item inside a collection: the compact JSON array of the two texts.
std::string format_resource_pair(std::string_view first, std::string_view second);
// Reads it back. Errors: Protocol "Invalid Google resource reference".
Result<std::pair<std::string, std::string>> parse_resource_pair(std::string_view text);

// A TEXT value of iCalendar or vCard: backslash, CR removed, LF as "\n", ";" and "," escaped.
std::string escape_ical_text(std::string_view text);
// The lines in a VCALENDAR with the program's PRODID around one component, CRLF after every line.
std::string wrap_in_vcalendar(const std::vector<std::string>& lines, std::string_view component);
// The Google time object of `instant` for `event`: a "date" for an all-day event, else "dateTime" in
// UTC with the event's zone (or "UTC"). Errors: Unsupported "Writing a non-IANA Google timezone".
Result<Json> check_iana_timezone(const quillpost_ical::protocol::ParsedEvent& event,
                                 quillpost_contracts::DateTime instant);

}  // namespace quillpost_gmail

namespace quillpost_gmail::calendar {

// The zone name of a Google time-zone name: the name itself when the time-zone database knows it,
// else the Etc/GMT zone of "GMT+hh:00" / "GMT-hh:00" (sign inverted), else none.
std::optional<std::string> resolve_google_timezone(std::string_view name);

// The Google attendee object of one attendee. Errors: Unsupported "Delegated Google attendance".
Result<Json> next_attendee_json(const quillpost_contracts::model::Attendee& attendee);

// RFC 6868 caret encoding of a quoted parameter value.
std::string encode_param_value(std::string_view text);
// Errors: Protocol "Invalid Google attendee" for an address holding NUL, CR or LF.
Result<std::string> check_attendee_address(std::string_view address);

// One DTSTART, DTEND or RECURRENCE-ID line of a Google time object. A zone problem of a series start
// is refused; elsewhere the time is written in UTC.
Result<std::string> google_time_property(std::string_view name, const Json& time, bool series_start);

// The content lines of one VEVENT for a Google event resource (not folded, no line ends).
Result<std::vector<std::string>> google_event_to_ical_lines(const Json& event, std::string_view uid,
                                                            const std::vector<Json>& default_reminders,
                                                            const std::optional<std::string>& calendar_zone);

struct GoogleEventBody {
  std::string uid;
  Json body;
};

// The Google event body of an iCalendar resource holding one event; refuses what Google cannot hold.
Result<GoogleEventBody> event_to_google_json(std::string_view ical);

// The calendar interface of a Google account. Lives inside its GmailProvider and uses its transport,
// state rows and write lock.
class GoogleCalendar final : public quillpost_contracts::provider::CalendarProvider {
 public:
  explicit GoogleCalendar(GmailProvider& provider) : provider_(provider) {}

  Future<std::vector<quillpost_contracts::support::RemoteCalendar>> list_calendars() override;
  Future<quillpost_contracts::support::EventChanges> sync_events(
      quillpost_contracts::identity::RemoteRef calendar, std::optional<std::string> checkpoint,
      quillpost_contracts::support::DateRange range) override;
  Future<std::string> fetch_event(quillpost_contracts::identity::RemoteRef event) override;
  Future<quillpost_contracts::identity::RemoteRef> save_event(
      quillpost_contracts::identity::RemoteRef calendar, std::string ical,
      std::optional<quillpost_contracts::identity::RemoteRef> existing, bool send_scheduling) override;
  Future<void> delete_event(quillpost_contracts::identity::RemoteRef event, bool send_scheduling) override;
  Future<void> respond_to_invitation(quillpost_contracts::identity::RemoteRef event,
                                     quillpost_contracts::model::PartStat answer,
                                     std::optional<std::string> comment) override;
  Future<std::vector<quillpost_contracts::support::FreeBusy>> free_busy(
      std::vector<std::string> attendees, quillpost_contracts::support::DateRange range) override;
  Future<std::string> export_event(quillpost_contracts::identity::RemoteRef event) override;
  Future<quillpost_contracts::support::ImportOutcome> import_event(
      quillpost_contracts::identity::RemoteRef calendar, std::string ical, std::string uid) override;

  // --- building blocks (public for tests)
  struct Listing {
    std::vector<Json> items;
    std::optional<std::string> zone;
  };
  // Every entry of a calendar (cancelled ones and series instances included), optionally only one UID.
  Future<Listing> list_calendar_events(std::string calendar_id, std::optional<std::string> uid);
  // One resource per live series master or single event, in ascending order of the event id.
  Future<std::vector<quillpost_contracts::support::RemoteEvent>> build_event_resources(
      std::string calendar_id, std::vector<Json> items, std::optional<std::string> zone);
  enum class WriteOutcome { Created, Existing };
  Future<std::pair<WriteOutcome, quillpost_contracts::identity::RemoteRef>> write_event(
      quillpost_contracts::identity::RemoteRef calendar, std::string ical,
      std::optional<quillpost_contracts::identity::RemoteRef> existing, bool send_updates, bool import_mode);

 private:
  GmailProvider& provider_;
};

}  // namespace quillpost_gmail::calendar
