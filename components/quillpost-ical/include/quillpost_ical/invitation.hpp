#pragma once
// The scheduling objects of invitations in mail: reading a calendar text's METHOD and events, and writing
// the iTIP REPLY that answers a REQUEST.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/time.hpp"

namespace quillpost_ical {

/// A calendar user: the address of a "mailto:" value and the CN parameter.
struct CalendarUser {
  std::optional<std::string> name;
  std::string email;
  /// The PARTSTAT parameter, upper-cased; empty when absent.
  std::string partstat;

  friend bool operator==(const CalendarUser&, const CalendarUser&) = default;
};

/// One VEVENT with the fields an invitation needs.
struct CalendarEvent {
  std::string uid;
  std::string summary;
  /// LOCATION and DESCRIPTION, unescaped; empty when absent.
  std::string location;
  std::string description;
  quillpost_contracts::DateTime start;
  quillpost_contracts::DateTime end;
  /// The DTSTART and DTEND property lines as written (unfolded), echoed in a reply.
  std::string start_line;
  std::string end_line;
  /// The RECURRENCE-ID property line, when the event overrides one occurrence.
  std::optional<std::string> recurrence_id_line;
  std::uint32_t sequence = 0;
  bool cancelled = false;
  std::optional<CalendarUser> organizer;
  std::vector<CalendarUser> attendees;
};

/// A calendar object (VCALENDAR) as far as invitations need it.
struct CalendarObject {
  /// The METHOD property, upper-cased; empty when absent.
  std::string method;
  std::vector<CalendarEvent> events;
};

/// The largest calendar text read.
inline constexpr std::size_t kMaxCalendarText = 4'194'304;

/// Reads a calendar text: content lines unfolded, names and parameter names without regard to case, TEXT
/// values unescaped. Times: UTC ("…Z"), a date (midnight UTC), a local time with a TZID of the time-zone
/// database (or a Windows zone name), or a floating time (read as UTC). A local time with a TZID no database
/// knows is read as UTC. DTEND, else DURATION, else the start (a day
/// later for a date); a DURATION as the calendar reader reads it (positive, its days counted in the start's
/// zone, every sum checked). Components other than VEVENT are passed over. Errors (texts): "Calendar text is
/// too large", "Calendar text is not a VCALENDAR", "Calendar line is malformed", "Event has no UID", "Event
/// has no start", "Unreadable date-time", and those of the duration reader and the end computation ("Invalid
/// event duration", "Event duration must be positive", "Event duration overflow", "Event date overflow",
/// "Event end falls in a daylight-saving gap").
std::expected<CalendarObject, std::string> read_calendar(std::string_view text);

}  // namespace quillpost_ical
