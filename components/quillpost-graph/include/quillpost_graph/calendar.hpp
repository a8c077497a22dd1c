#pragma once
// Calendars of a Microsoft account: the calendar record, the conversion of a Graph event into the
// program's iCalendar form, and the tokens of calendar synchronisation.

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/remote_calendar.hpp"
#include "quillpost_contracts/support/remote_event.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_graph::calendar {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::ProviderError;

/// The single-value extended property that keeps the iCalendar UID of events the program writes.
inline constexpr std::string_view kCalendarUidProperty =
    "String {9b821776-9b06-4723-93a2-e61532aacc6a} Name QuillpostCalendarUid";
/// The "$expand" value under which Graph returns that property.
std::string uid_property_expand();

/// The line added to an occurrence or exception of a Graph series.
inline constexpr std::string_view kOccurrenceMarker = "X-QUILLPOST-GRAPH-OCCURRENCE:TRUE";
/// The colour of a calendar Graph gives none for.
inline constexpr std::string_view kDefaultColour = "#0865b9";
/// The longest span of one calendar-view request (1825 days).
inline constexpr std::int64_t kViewSpanSeconds = 157680000;
/// The most page links and items one collection read may take.
inline constexpr std::size_t kMostCollectionPages = 1000;
inline constexpr std::size_t kMostCollectionItems = 100000;
/// The longest calendar token read back.
inline constexpr std::size_t kLongestCalendarCursor = 8388608;

/// Protocol "Calendar data is not UTF-8": an event text in another encoding, which no write can carry.
ProviderError calendar_text_error();

/// One calendar object: "id" and "name" non-empty strings; "hexColor", "isDefaultCalendar", "canEdit" and
/// "owner"."address" optional. Errors: the invalid-response error.
std::expected<quillpost_contracts::support::RemoteCalendar, ProviderError> read_calendar(
    LocalId account, const nlohmann::json& value);

/// The text of a Graph event's "body": its "content" as given, or for an HTML body the text the message
/// reader makes of it. Errors: the message reader's.
std::expected<std::string, ProviderError> event_description(const nlohmann::json& event);

/// One Graph event (times in UTC) as the program's event: its reference (id, change key), its UID (the
/// UID property when present, else "iCalUId") and a fixed-shape iCalendar text, checked with the
/// iCalendar parser. Errors: the invalid-response error, the parser's errors.
std::expected<quillpost_contracts::support::RemoteEvent, ProviderError> remote_event_from_graph(
    LocalId account, const nlohmann::json& event);

/// {"dateTime": "YYYY-MM-DDTHH:MM:SS[.f...]", "timeZone": "UTC" or "Etc/UTC"} as a UTC instant.
std::expected<DateTime, ProviderError> read_graph_date_time(const nlohmann::json& value);

/// iCalendar TEXT escaping (backslash, line feed, semicolon, comma; carriage returns dropped).
std::string escape_text(std::string_view text);
/// RFC 6868 caret escaping of a quoted parameter value.
std::string escape_param(std::string_view text);

/// An instant as the window of a calendar token: RFC 3339 with "+00:00", seconds always, a fraction of
/// 3, 6 or 9 digits only when the instant has one.
std::string window_text(DateTime instant);

/// The token of a calendar listed by calendar view: the ids its last complete listing of the window gave.
struct CalendarCursor {
  LocalId account;
  std::string user;
  std::string calendar;
  std::set<std::string> ids;
  std::string from;
  std::string to;
  friend bool operator==(const CalendarCursor&, const CalendarCursor&) = default;
};

/// The token of the default calendar, synchronised by calendar-view delta.
struct DeltaCursor {
  LocalId account;
  std::string user;
  std::string calendar;
  std::string from;
  std::string to;
  std::string url;
  std::set<std::string> ids;
  friend bool operator==(const DeltaCursor&, const DeltaCursor&) = default;
};

std::string write_cursor(const CalendarCursor& cursor);
std::string write_cursor(const DeltaCursor& cursor);
/// Nothing when the text is not such a record (exact members, `account` a row id, `ids` strings).
std::optional<CalendarCursor> read_calendar_cursor(std::string_view text);
std::optional<DeltaCursor> read_delta_cursor(std::string_view text);

}  // namespace quillpost_graph::calendar
