#pragma once
// Calendar events and their parts: attendees, reminders, recurrence and meeting link.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

// --- enumerations and their iCalendar values --------------------------------------------------
//
// Attendee parameters (CUTYPE, ROLE, PARTSTAT) are read leniently, as RFC 5545 asks: values are
// compared without regard to case, a quoted value is read without its quotes, and a value that
// names no variant (GROUP, UNKNOWN, x-names, new IANA tokens) reads as the parameter's default,
// so that no invitation becomes unreadable over a parameter. The JSON forms stay strict.

/// CUTYPE: a person, a room or a resource.
enum class AttendeeKind : std::uint8_t { Individual, Room, Resource };

constexpr auto describe(std::type_identity<AttendeeKind>) {
  return reflect::enumeration<AttendeeKind>({"AttendeeKind", reflect::kModelModule},
                                            {"Individual", "Room", "Resource"});
}

/// "INDIVIDUAL", "ROOM" or "RESOURCE".
std::string_view to_ical_text(AttendeeKind kind);
/// ROOM and RESOURCE in any case are themselves; every other value (INDIVIDUAL, GROUP, UNKNOWN,
/// an x-name, the empty value) is `Individual`.
AttendeeKind attendee_kind_from_ical(std::string_view value);

/// ROLE of an attendee.
enum class AttendeeRole : std::uint8_t { Chair, Required, Optional, NonParticipant };

constexpr auto describe(std::type_identity<AttendeeRole>) {
  return reflect::enumeration<AttendeeRole>({"AttendeeRole", reflect::kModelModule},
                                            {"Chair", "Required", "Optional", "NonParticipant"});
}

/// "CHAIR", "REQ-PARTICIPANT", "OPT-PARTICIPANT" or "NON-PARTICIPANT".
std::string_view to_ical_text(AttendeeRole role);
/// The role a ROLE value names in any case; every other value is `Required` (REQ-PARTICIPANT).
AttendeeRole role_from_ical(std::string_view value);

/// PARTSTAT: an attendee's answer.
enum class PartStat : std::uint8_t { NeedsAction, Accepted, Declined, Tentative, Delegated };

constexpr auto describe(std::type_identity<PartStat>) {
  return reflect::enumeration<PartStat>({"PartStat", reflect::kModelModule},
                                        {"NeedsAction", "Accepted", "Declined", "Tentative", "Delegated"});
}

/// "NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE" or "DELEGATED".
std::string_view to_ical_text(PartStat partstat);
/// The answer a PARTSTAT value names in any case; every other value is `NeedsAction`.
PartStat partstat_from_ical(std::string_view value);

/// STATUS of an event.
enum class EventStatus : std::uint8_t { Tentative, Confirmed, Cancelled };

constexpr auto describe(std::type_identity<EventStatus>) {
  return reflect::enumeration<EventStatus>({"EventStatus", reflect::kModelModule},
                                           {"Tentative", "Confirmed", "Cancelled"});
}

/// "TENTATIVE", "CONFIRMED" or "CANCELLED".
std::string_view to_ical_text(EventStatus status);
/// The status a STATUS value names, compared exactly; the empty value is `Confirmed` (as is an
/// event without STATUS). Other values are none.
std::optional<EventStatus> event_status_from_ical(std::string_view value);

/// TRANSP: whether an event blocks time.
enum class Transparency : std::uint8_t { Free, Busy };

constexpr auto describe(std::type_identity<Transparency>) {
  return reflect::enumeration<Transparency>({"Transparency", reflect::kModelModule}, {"Free", "Busy"});
}

/// "TRANSPARENT" for Free, "OPAQUE" for Busy.
std::string_view to_ical_text(Transparency transparency);
/// The transparency a TRANSP value names, compared exactly; the empty value is `Busy` (as is an
/// event without TRANSP). Other values are none.
std::optional<Transparency> transparency_from_ical(std::string_view value);

/// Who hosts an online meeting.
enum class MeetProvider : std::uint8_t { Corvane, Other };

constexpr auto describe(std::type_identity<MeetProvider>) {
  return reflect::enumeration<MeetProvider>({"MeetProvider", reflect::kModelModule}, {"Corvane", "Other"});
}

// --- records ----------------------------------------------------------------------------------

/// One ATTENDEE of an event.
struct Attendee {
  /// The mailto address and CN name.
  Address address;
  /// Individual when the JSON form leaves it out.
  AttendeeKind kind = AttendeeKind::Individual;
  AttendeeRole role = AttendeeRole::Required;
  PartStat partstat = PartStat::NeedsAction;
  /// The organizer asks this attendee for a reply.
  bool rsvp = false;

  friend bool operator==(const Attendee&, const Attendee&) = default;
  friend constexpr auto describe(std::type_identity<Attendee>) {
    using R = Attendee;
    return reflect::record<R>({"Attendee", reflect::kModelModule}, reflect::field("address", &R::address),
                              reflect::field("kind", &R::kind, reflect::kDefaultWhenMissing),
                              reflect::field("role", &R::role), reflect::field("partstat", &R::partstat),
                              reflect::field("rsvp", &R::rsvp));
  }
};

/// The compact JSON text of each attendee, in the attendees' order: {"address":{"name":…,"email":…},
/// "kind":…,"role":…,"partstat":…,"rsvp":…} with no white space. Texts made at different times are
/// compared as bytes when appointments are copied between calendars, so the form never changes.
std::vector<std::string> write_attendee_stored_json(const std::vector<Attendee>& attendees);

/// One display alarm of an event, relative to its start.
struct Reminder {
  /// Minutes from the alarm to the start: positive before, 0 at, negative after the start.
  std::int32_t minutes_before = 0;
  /// The alarm's DESCRIPTION; "Reminder" is written when it is absent.
  std::optional<std::string> description;

  friend bool operator==(const Reminder&, const Reminder&) = default;
  friend constexpr auto describe(std::type_identity<Reminder>) {
    using R = Reminder;
    return reflect::record<R>({"Reminder", reflect::kModelModule},
                              reflect::field("minutes_before", &R::minutes_before),
                              reflect::field("description", &R::description));
  }
};

/// The TRIGGER value of a reminder: "-PT15M" for 15 minutes before the start, "PT0M" at the
/// start, "PT5M" for 5 minutes after it. Every 32-bit value has its text.
std::string reminder_trigger_text(std::int32_t minutes_before);

/// The repetition of a series master.
struct Recurrence {
  /// The RRULE value without the property name, e.g. "FREQ=DAILY;COUNT=1"; absent without a rule.
  std::optional<std::string> rrule;
  /// Added occurrence starts in UTC; ascending without duplicates when read from iCalendar.
  std::vector<DateTime> rdates;
  /// Excluded occurrence starts in UTC; ascending without duplicates when read from iCalendar.
  std::vector<DateTime> exdates;

  friend bool operator==(const Recurrence&, const Recurrence&) = default;
  friend constexpr auto describe(std::type_identity<Recurrence>) {
    using R = Recurrence;
    return reflect::record<R>({"Recurrence", reflect::kModelModule}, reflect::field("rrule", &R::rrule),
                              reflect::field("rdates", &R::rdates), reflect::field("exdates", &R::exdates));
  }
};

// Refusals of a meeting link.
inline constexpr std::string_view kCalendarPropertyInvalid = "Invalid calendar property value";
inline constexpr std::string_view kMeetLinkNotHttps = "Meeting links must use HTTPS";
inline constexpr std::string_view kMeetProviderRoomMismatch = "Meeting provider and room ID do not match";
inline constexpr std::size_t kMeetUrlMaxBytes = 8192;
inline constexpr std::size_t kMeetRoomMaxBytes = 1024;

/// The online-meeting link of an event. A link reaches a Join button, so every path that makes one
/// holds its url to `check_meet_url`; the program and iCalendar hold it to the whole `check_meet_link`.
struct MeetLink {
  MeetProvider provider = MeetProvider::Other;
  /// The address participants open: an https address.
  std::string url;
  /// The room on the maker's meeting service (X-CORVANE-MEET-ROOM); present exactly for Corvane.
  std::optional<std::string> room_id;

  /// A link that passes `check_meet_link`, or the refusal of the first rule it breaks.
  static std::expected<MeetLink, std::string_view> create(MeetProvider provider, std::string url,
                                                          std::optional<std::string> room_id);

  friend bool operator==(const MeetLink&, const MeetLink&) = default;
  friend constexpr auto describe(std::type_identity<MeetLink>) {
    using R = MeetLink;
    return reflect::record<R>({"MeetLink", reflect::kModelModule}, reflect::field("provider", &R::provider),
                              reflect::field("url", &R::url), reflect::field("room_id", &R::room_id));
  }
};

/// The address a Join button may open: "https://" (exactly, lower case), no control characters and no
/// white space (any Unicode white space), naming a host; otherwise kMeetLinkNotHttps. Every reader of a
/// link applies it.
std::expected<void, std::string_view> check_meet_url(std::string_view url);

/// The full check of a meeting link made by the program or read from iCalendar, in this order:
/// 1. `url` is 1 to 8192 bytes without control characters (kCalendarPropertyInvalid);
/// 2. `url` begins with "https://" (exactly, lower case), holds no white space (any Unicode white
///    space) and names a host (kMeetLinkNotHttps);
/// 3. `room_id` is present for Corvane and absent for Other (kMeetProviderRoomMismatch);
/// 4. a `room_id` is 1 to 1024 bytes without control characters (kCalendarPropertyInvalid).
std::expected<void, std::string_view> check_meet_link(const MeetLink& link);

/// For links read from outside input: the link when it passes `check_meet_link`, otherwise none,
/// so that an event with a `javascript:` or `file:` "meeting link" simply has no link.
std::optional<MeetLink> accept_meet_link(std::optional<MeetLink> link);

/// One event record of a calendar: a single appointment, or a series master with the detached
/// occurrences kept in the same iCalendar text.
struct Event {
  identity::LocalId id;
  identity::LocalId calendar_id;
  /// The event's resource on its server.
  identity::RemoteRef remote;
  /// The iCalendar UID, shared by every record of one series.
  std::string uid;
  /// The fingerprint of the stored iCalendar text.
  identity::Fingerprint ical_blob_ref;
  std::string title;
  std::string description;
  std::string location;
  /// DTSTART in UTC; a floating time or a date is taken as UTC. Whole seconds when stored.
  DateTime start;
  /// DTEND (or DTSTART plus DURATION) in UTC, not part of the event; after `start`.
  DateTime end;
  /// The start is a DATE value; `start` and `end` are day boundaries.
  bool all_day = false;
  /// The IANA zone of the start's TZID; absent for UTC, floating and date starts.
  std::optional<std::string> tz;
  std::optional<Recurrence> recurrence;
  /// The RECURRENCE-ID content line of a detached occurrence kept without its master.
  std::optional<std::string> recurrence_id;
  /// The series master's record, for an occurrence stored apart from it.
  std::optional<identity::LocalId> master_id;
  std::optional<Address> organizer;
  std::vector<Attendee> attendees;
  /// The user's own participation status, when the event names it.
  std::optional<PartStat> my_partstat;
  std::vector<Reminder> reminders;
  EventStatus status = EventStatus::Confirmed;
  Transparency transparency = Transparency::Busy;
  std::optional<MeetLink> meet;
  std::vector<AttachmentMeta> attachments;
  /// The server's change tag of the resource; the same value as the revision in `remote`.
  std::optional<std::string> etag;
  std::optional<OsIndexState> os_index_state;
  std::optional<DateTime> os_index_at;

  friend bool operator==(const Event&, const Event&) = default;
  friend constexpr auto describe(std::type_identity<Event>) {
    using R = Event;
    return reflect::record<R>(
        {"Event", reflect::kModelModule}, reflect::field("id", &R::id),
        reflect::field("calendar_id", &R::calendar_id), reflect::field("remote", &R::remote),
        reflect::field("uid", &R::uid), reflect::field("ical_blob_ref", &R::ical_blob_ref),
        reflect::field("title", &R::title), reflect::field("description", &R::description),
        reflect::field("location", &R::location), reflect::field("start", &R::start),
        reflect::field("end", &R::end), reflect::field("all_day", &R::all_day), reflect::field("tz", &R::tz),
        reflect::field("recurrence", &R::recurrence), reflect::field("recurrence_id", &R::recurrence_id),
        reflect::field("master_id", &R::master_id), reflect::field("organizer", &R::organizer),
        reflect::field("attendees", &R::attendees), reflect::field("my_partstat", &R::my_partstat),
        reflect::field("reminders", &R::reminders), reflect::field("status", &R::status),
        reflect::field("transparency", &R::transparency), reflect::field("meet", &R::meet),
        reflect::field("attachments", &R::attachments), reflect::field("etag", &R::etag),
        reflect::field("os_index_state", &R::os_index_state, reflect::kDefaultWhenMissing),
        reflect::field("os_index_at", &R::os_index_at, reflect::kDefaultWhenMissing));
  }
};

}  // namespace quillpost_contracts::model
