/*
 * Converts event and attendee values to and from iCalendar text, validates meeting links and
 * writes attendees as JSON for storage. Attendee parameters are read leniently, with a fallback
 * for unknown text, while status and transparency accept only exact spellings and report anything
 * else as nullopt. Meeting links pass through check_meet_link, which relies on check_meet_url and
 * names_host; create reports the reason for a refusal, whereas accept_meet_link just drops the
 * link.
 */
#include "quillpost_contracts/model/event.hpp"

#include <array>
#include <utility>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "text_rules_internal.hpp"

namespace quillpost_contracts::model {
namespace {

// The position in this table and the four below is the enumerator's numeric value, since the
// conversions cast in both directions. Reordering a table or its enum alone would change the
// meaning of values without an error.
constexpr std::array<std::string_view, 3> kKindValues = {"INDIVIDUAL", "ROOM", "RESOURCE"};
constexpr std::array<std::string_view, 4> kRoleValues = {"CHAIR", "REQ-PARTICIPANT", "OPT-PARTICIPANT",
                                                         "NON-PARTICIPANT"};
constexpr std::array<std::string_view, 5> kPartStatValues = {"NEEDS-ACTION", "ACCEPTED", "DECLINED",
                                                             "TENTATIVE", "DELEGATED"};
constexpr std::array<std::string_view, 3> kStatusValues = {"TENTATIVE", "CONFIRMED", "CANCELLED"};
constexpr std::array<std::string_view, 2> kTranspValues = {"TRANSPARENT", "OPAQUE"};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only value is folded, so upper must already be in capitals; a lower-case letter in a table entry
// could never match.
bool equals_ignoring_case(std::string_view value, std::string_view upper) {
  if (value.size() != upper.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (ascii_upper(value[i]) != upper[i]) return false;
  }
  return true;
}

/// A parameter value may be written as a quoted string; the quotes are not part of it.
std::string_view unquoted(std::string_view value) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

/// The index of the table entry the value names (any case, quotes removed), or `fallback`.
template <std::size_t N>
std::size_t lenient_index(std::string_view value, const std::array<std::string_view, N>& table,
                          std::size_t fallback) {
  value = unquoted(value);
  for (std::size_t i = 0; i < N; ++i) {
    if (equals_ignoring_case(value, table[i])) return i;
  }
  return fallback;
}

// Unlike lenient_index, this neither folds case nor strips quotes, and leaves the choice for a
// missing match to the caller.
template <std::size_t N>
std::optional<std::size_t> exact_index(std::string_view value, const std::array<std::string_view, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    if (value == table[i]) return i;
  }
  return std::nullopt;
}

/// An https address names a host: the authority after "https://" (up to "/", "?", "#" or "\",
/// which browsers treat as "/") holds a non-empty host after any user information, followed at
/// most by ":" and a decimal port. Without one, a browser takes the host from further on
/// ("https:///other.example" opens other.example), so the link shown is not the one opened.
bool names_host(std::string_view url) {
  auto rest = url.substr(8);
  auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 host contains colons of its own, so the port is looked for only after ']'.
  // For "[::1]:8443" the bracket closes at index 4 and the port is "8443"; "[]" closes at index 1
  // and is refused as empty.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    // Takes the first colon, so an IPv6 address without brackets fails: "fe80::1" leaves ":1" as
    // the port, and ':' is not a digit.
    auto colon = authority.find(':');
    if (colon == 0 || authority.empty()) return false;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // With no port, or nothing after the colon, the loop has nothing to reject. Only the digits are
  // checked, not the numeric range.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view to_ical_text(AttendeeKind kind) { return kKindValues[static_cast<std::size_t>(kind)]; }

// Unknown text falls back to entry 0, INDIVIDUAL.
AttendeeKind attendee_kind_from_ical(std::string_view value) {
  return static_cast<AttendeeKind>(lenient_index(value, kKindValues, 0));
}

std::string_view to_ical_text(AttendeeRole role) { return kRoleValues[static_cast<std::size_t>(role)]; }

AttendeeRole role_from_ical(std::string_view value) {
  return static_cast<AttendeeRole>(
      lenient_index(value, kRoleValues, static_cast<std::size_t>(AttendeeRole::Required)));
}

std::string_view to_ical_text(PartStat partstat) {
  return kPartStatValues[static_cast<std::size_t>(partstat)];
}

// Unknown text falls back to entry 0, NEEDS-ACTION, so an unreadable answer is not taken for an
// acceptance.
PartStat partstat_from_ical(std::string_view value) {
  return static_cast<PartStat>(lenient_index(value, kPartStatValues, 0));
}

std::string_view to_ical_text(EventStatus status) { return kStatusValues[static_cast<std::size_t>(status)]; }

// Empty text means Confirmed. Other text must match in case too, so "confirmed" gives nullopt.
std::optional<EventStatus> event_status_from_ical(std::string_view value) {
  if (value.empty()) return EventStatus::Confirmed;
  if (auto i = exact_index(value, kStatusValues)) return static_cast<EventStatus>(*i);
  return std::nullopt;
}

std::string_view to_ical_text(Transparency transparency) {
  return kTranspValues[static_cast<std::size_t>(transparency)];
}

// Empty text means Busy; unlisted text gives nullopt, not that default.
std::optional<Transparency> transparency_from_ical(std::string_view value) {
  if (value.empty()) return Transparency::Busy;
  if (auto i = exact_index(value, kTranspValues)) return static_cast<Transparency>(*i);
  return std::nullopt;
}

std::string reminder_trigger_text(std::int32_t minutes_before) {
  // Widened first: the magnitude of the most negative 32-bit value does not fit in 32 bits.
  auto minutes = static_cast<std::int64_t>(minutes_before);
  // The sign is inverted because a trigger before the start is a negative duration: 15 gives
  // "-PT15M", 0 gives "PT0M" and -10, ten minutes after, gives "PT10M".
  std::string text = minutes > 0 ? "-PT" : "PT";
  text += std::to_string(minutes < 0 ? -minutes : minutes);
  text += 'M';
  return text;
}

std::expected<void, std::string_view> check_meet_url(std::string_view url) {
  // The prefix test must stay ahead of names_host, which cuts off the first 8 characters
  // unchecked; short-circuiting keeps other texts away from it.
  if (!url.starts_with("https://") || text_rules::has_control_character(url) ||
      text_rules::has_white_space(url) || !names_host(url)) {
    return std::unexpected(kMeetLinkNotHttps);
  }
  return {};
}

std::expected<void, std::string_view> check_meet_link(const MeetLink& link) {
  const auto& url = link.url;
  // Control characters are tested here as well as in check_meet_url so that they are reported as
  // an invalid property, not as a link that is not https.
  if (url.empty() || url.size() > kMeetUrlMaxBytes || text_rules::has_control_character(url)) {
    return std::unexpected(kCalendarPropertyInvalid);
  }
  if (auto checked = check_meet_url(url); !checked) return checked;
  // A room id must be present for this one provider and absent for the others; either mismatch is
  // an error.
  if (link.room_id.has_value() != (link.provider == MeetProvider::Corvane)) {
    return std::unexpected(kMeetProviderRoomMismatch);
  }
  if (link.room_id.has_value()) {
    const auto& room = *link.room_id;
    if (room.empty() || room.size() > kMeetRoomMaxBytes || text_rules::has_control_character(room)) {
      return std::unexpected(kCalendarPropertyInvalid);
    }
  }
  return {};
}

std::expected<MeetLink, std::string_view> MeetLink::create(MeetProvider provider, std::string url,
                                                           std::optional<std::string> room_id) {
  // The strings are moved into the link before checking, so a refused link takes them with it and
  // the caller gets only the error.
  MeetLink link{provider, std::move(url), std::move(room_id)};
  if (auto checked = check_meet_link(link); !checked) return std::unexpected(checked.error());
  return link;
}

std::optional<MeetLink> accept_meet_link(std::optional<MeetLink> link) {
  if (!link.has_value() || !check_meet_link(*link)) return std::nullopt;
  return link;
}

// Returns one JSON object text per attendee, in input order and with a fixed key order. A missing
// name is written as null, so the key is present in each object.
std::vector<std::string> write_attendee_stored_json(const std::vector<Attendee>& attendees) {
  std::vector<std::string> texts;
  texts.reserve(attendees.size());
  for (const auto& attendee : attendees) {
    std::string out = "{\"address\":{\"name\":";
    if (attendee.address.name) {
      json::write_string(out, *attendee.address.name);
    } else {
      out += "null";
    }
    out += ",\"email\":";
    json::write_string(out, attendee.address.email);
    out += "},\"kind\":";
    // No quotes are added around the enum values here, so to_json_text has to return complete JSON
    // values.
    out += json::to_json_text(attendee.kind);
    out += ",\"role\":";
    out += json::to_json_text(attendee.role);
    out += ",\"partstat\":";
    out += json::to_json_text(attendee.partstat);
    out += attendee.rsvp ? ",\"rsvp\":true}" : ",\"rsvp\":false}";
    texts.push_back(std::move(out));
  }
  return texts;
}

}  // namespace quillpost_contracts::model
