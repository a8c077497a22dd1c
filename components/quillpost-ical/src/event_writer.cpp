/*
 * Turns an EventInput into iCalendar text with one VEVENT, or returns an error in place of partial
 * text. The builder in detail caps counts and total size, checks single values, then appends
 * property after property to one string and finally parses that string again. Dates pass through
 * format_date_value and addresses through address_property; both build a Property that
 * serialize_property turns into folded output. The line helpers check nothing themselves, so a
 * value has to pass its check before it reaches them. The set of stored addresses travels down
 * from the builder and relaxes only the plain-address test.
 */
#include "quillpost_ical/event_writer.hpp"

#include <date/date.h>

#include <algorithm>
#include <limits>

#include "event_writer_internal.hpp"
#include "quillpost_ical/recurrence.hpp"
#include "quillpost_platform/result.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical {

namespace {

using protocol::protocol_error;
using protocol::ProviderError;
namespace model = quillpost_contracts::model;

// In bytes, not characters. It limits each text by itself in check_text_value and also the sum of
// the event's texts in detail::build_event_calendar.
constexpr std::size_t kMaxText = 2'097'152;

// C0, DEL and C1 controls; `allowed` lists the ones a text may hold.
bool has_control(std::string_view text, std::string_view allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return true;
    // In UTF-8 a C1 control is two bytes, C2 followed by 80 through 9F, so the single-byte test
    // above cannot see it. The `allowed` list is not consulted here: no caller can let a C1
    // control through.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// ASCII white space and the Unicode space characters met in addresses (NBSP, the U+2000 block, line and
// paragraph separators, narrow NBSP, ideographic space, and the other Unicode white-space points).
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // Reads a byte ahead and gives 0 past the end, so the multi-byte patterns below need no length
    // tests of their own.
    const auto at = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return true;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return true;
    // U+2000 through U+200A are E2 80 80 through E2 80 8A. A, 8, 9 and F at the end stand for the
    // last space, the two separators and the narrow NBSP.
    if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
      return true;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return true;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return true;
  }
  return false;
}

// Encodes a parameter value with the caret escapes of RFC 6868, since a quoted parameter can hold
// neither a quote nor a line break. The caret itself is doubled so that decoding stays
// unambiguous: a"b^c becomes a^'b^^c.
std::string caret_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '^') {
      out += "^^";
    } else if (c == '\n') {
      out += "^n";
    } else if (c == '"') {
      out += "^'";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Floors to the day instead of truncating, so instants before 1970 fall in the right year: -1
// second belongs to the last day of 1969, not to 1970. The range keeps the year within the four
// digits an iCalendar date has room for.
bool year_in_range(protocol::DateTime instant) {
  const auto day = date::floor<date::days>(detail::to_sys(instant));
  const auto year = date::year_month_day(day).year();
  return year >= date::year(1) && year <= date::year(9999);
}

}  // namespace

namespace edits {

// For values that must be present and fit on one logical line: empty text and every control
// character are refused, tab and line feed included. A value of exactly max_bytes passes.
std::expected<void, ProviderError> check_property_value(std::string_view value, std::size_t max_bytes) {
  if (value.empty() || value.size() > max_bytes || has_control(value, "")) {
    return std::unexpected(protocol_error("Invalid calendar property value"));
  }
  return {};
}

// Looser than check_property_value: empty text passes, and so do tab and line feed. A carriage
// return is still refused, so line breaks in a text have to be plain LF.
std::expected<void, ProviderError> check_text_value(std::string_view text) {
  if (text.size() > kMaxText || has_control(text, "\t\n")) {
    return std::unexpected(
        protocol_error("Calendar text is too large or contains unsupported control characters"));
  }
  return {};
}

// Builds a property without parameters. The value is not checked here.
std::string simple_property_line(std::string_view name, std::string_view value) {
  return serialize_property(protocol::Property{std::string(name), {}, std::string(value)});
}

std::string serialize_property(const protocol::Property& property) {
  std::string out;
  protocol::append_folded(out, protocol::property_line(property));
  return out;
}

namespace {

// `stored`: the address was read from the resource being edited and goes back unchanged.
std::expected<protocol::Property, ProviderError> address_property(std::string_view name,
                                                                  const model::Address& address,
                                                                  bool stored) {
  // Length, emptiness and control characters are tested for stored addresses too; `stored` only
  // skips the test that follows.
  QP_CHECK(check_property_value(address.email, 1024));
  constexpr std::string_view kForbidden = "\"#%,:;<>?\\";
  if (!stored && (address.email.find('@') == std::string::npos || has_white_space(address.email) ||
                  address.email.find_first_of(kForbidden) != std::string::npos)) {
    return std::unexpected(protocol_error("Use a plain calendar email address"));
  }
  protocol::Property property{std::string(name), {}, "mailto:" + address.email};
  if (address.name) {
    QP_CHECK(check_text_value(*address.name));
    // The quotes let a name hold ";", ":" or "," without ending the parameter, and the encoding
    // deals with quotes and line feeds inside it. The name Sales: "East" is passed on as "Sales:
    // ^'East^'".
    property.parameters.push_back({"CN", "\"" + caret_encode(*address.name) + "\""});
  }
  return property;
}

}  // namespace

// Callers outside the builder have no stored addresses to name, so the plain-address test applies
// to each address given here.
std::expected<protocol::Property, ProviderError> calendar_address_property(std::string_view name,
                                                                           const model::Address& address) {
  return address_property(name, address, false);
}

}  // namespace edits

namespace protocol {

// Writes one date property in one of three forms: a DATE for all-day events, a UTC time ending in
// Z when there is no timezone, or a local time with a TZID. DTSTART, DTEND, RDATE and EXDATE all
// come through here, so the dates of one event share the same form.
std::expected<std::string, ProviderError> format_date_value(const write::EventInput& input,
                                                            std::string_view name, DateTime instant) {
  if (instant.nanos != 0 || !year_in_range(instant)) {
    return std::unexpected(protocol_error("Calendar dates require whole seconds and years 1 through 9999"));
  }
  Property property{std::string(name), {}, {}};
  if (input.all_day) {
    // An all-day date is carried as midnight UTC, so its seconds must be a multiple of 86400:
    // 172800 is accepted, 172801 is not. A timezone is refused because a DATE value has none.
    if (input.tz || instant.unix_seconds % 86'400 != 0) {
      return std::unexpected(protocol_error("All-day dates use UTC midnight with no timezone"));
    }
    property.parameters.push_back({"VALUE", "DATE"});
    property.value = format_local(instant, "UTC", "%Y%m%d");
  } else {
    const date::time_zone* zone = input.tz ? detail::find_zone(*input.tz) : nullptr;
    if (input.tz && !zone) return std::unexpected(protocol_error("Unknown calendar timezone"));
    if (!zone) {
      property.value = format_local(instant, "UTC", "%Y%m%dT%H%M%SZ");
      return edits::serialize_property(property);
    }
    // Converts to local time and back to see whether the local text still names the same instant.
    // When clocks go back in New York, 05:30 and 06:30 UTC both read 01:30, and a TZID with a
    // local time has no room to say which was meant. An instant that does not survive the round
    // trip is refused instead of being moved by an hour.
    const auto local = detail::to_local(*zone, detail::to_sys(instant));
    if (detail::to_instant(*zone, local) != detail::to_sys(instant)) {
      return std::unexpected(ProviderError::unsupported("Second occurrence of an ambiguous local time"));
    }
    property.parameters.push_back({"TZID", *input.tz});
    property.value = date::format("%Y%m%dT%H%M%S", local);
  }
  return edits::serialize_property(property);
}

}  // namespace protocol

namespace write {

namespace {

// The caller must have tested that fields.recurrence is set, as it is dereferenced at once. The
// RRULE gets only a length and character check here; its grammar is tested when the builder reads
// the finished text back.
std::expected<void, ProviderError> write_recurrence(std::string& out, const EventInput& input) {
  const auto& recurrence = *input.fields.recurrence;
  // Counts the dates before duplicates are removed, so repeated dates use up the limit as well.
  if (recurrence.rdates.size() + recurrence.exdates.size() > 4096) {
    return std::unexpected(protocol_error("Too many calendar recurrence dates"));
  }
  if (recurrence.rrule) {
    if (auto valid = edits::check_property_value(*recurrence.rrule, 4096); !valid) return valid;
    out += edits::simple_property_line("RRULE", *recurrence.rrule);
  }
  for (auto [list, name] :
       {std::pair{&recurrence.rdates, "RDATE"}, std::pair{&recurrence.exdates, "EXDATE"}}) {
    // Works on a copy, since the input is const. Sorting comes first because std::unique drops
    // only neighbouring duplicates; the result is one line per distinct date, in ascending order.
    std::vector<protocol::DateTime> sorted = *list;
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (const auto& instant : sorted) {
      auto line = QP_TRY(protocol::format_date_value(input, name, instant));
      out += line;
    }
  }
  return {};
}

std::expected<void, ProviderError> write_attendee(std::string& out, const model::Attendee& attendee,
                                                  const detail::StoredAddresses& stored) {
  // The address is looked up exactly as given. A stored address that was changed in any byte is no
  // longer in the set and has to pass the plain-address test.
  auto property =
      QP_TRY(edits::address_property("ATTENDEE", attendee.address, stored.contains(attendee.address.email)));
  // INDIVIDUAL is the default of CUTYPE in iCalendar, so leaving it out loses nothing.
  if (attendee.kind != model::AttendeeKind::Individual) {
    property.parameters.push_back({"CUTYPE", std::string(model::to_ical_text(attendee.kind))});
  }
  property.parameters.push_back({"ROLE", std::string(model::to_ical_text(attendee.role))});
  property.parameters.push_back({"PARTSTAT", std::string(model::to_ical_text(attendee.partstat))});
  property.parameters.push_back({"RSVP", attendee.rsvp ? "TRUE" : "FALSE"});
  out += edits::serialize_property(property);
  return {};
}

std::expected<void, ProviderError> write_meet(std::string& out, const model::MeetLink& link) {
  // The link is checked before either line is appended; the text of the failure is passed on as a
  // protocol error.
  if (auto valid = model::check_meet_link(link); !valid)
    return std::unexpected(protocol_error(valid.error()));
  if (link.room_id) out += edits::simple_property_line("X-CORVANE-MEET-ROOM", *link.room_id);
  out += edits::simple_property_line("CONFERENCE", link.url);
  return {};
}

std::expected<void, ProviderError> write_alarm(std::string& out, const model::Reminder& reminder) {
  // A DISPLAY alarm must have a DESCRIPTION, hence the fallback text. It replaces only an absent
  // description; one that is present but empty is written empty.
  const std::string description = reminder.description.value_or("Reminder");
  if (auto valid = edits::check_text_value(description); !valid) return valid;
  out += "BEGIN:VALARM\r\nACTION:DISPLAY\r\n";
  out += edits::simple_property_line("TRIGGER", model::reminder_trigger_text(reminder.minutes_before));
  out += edits::simple_property_line("DESCRIPTION", description);
  out += "END:VALARM\r\n";
  return {};
}

}  // namespace

// Passes an empty set of stored addresses, so the organizer and all attendees must have plain
// addresses.
std::expected<std::string, ProviderError> build_event_calendar(const EventInput& input,
                                                               protocol::DateTime now) {
  return detail::build_event_calendar(input, now, {});
}

}  // namespace write

namespace detail {

// The checks up to the attachments run before any output is built. Later failures return the error
// and drop the text written so far, so a caller gets a complete calendar or none.
std::expected<std::string, ProviderError> build_event_calendar(const write::EventInput& input,
                                                               protocol::DateTime now,
                                                               const StoredAddresses& stored) {
  using namespace write;
  const auto& fields = input.fields;
  if (fields.attendees.size() > 512 || fields.reminders.size() > 32) {
    return std::unexpected(protocol_error("Too many calendar participants or reminders"));
  }
  std::size_t total = 0;
  bool overflow = false;
  // Once a sum has overflowed, the flag stays set and no more sizes are added; a wrapped total can
  // therefore never pass for a small one in the test below.
  const auto add = [&](std::size_t n) { overflow = overflow || __builtin_add_overflow(total, n, &total); };
  for (const auto* text : {&input.uid, &input.title, &input.description, &input.location}) add(text->size());
  if (fields.organizer) {
    add(fields.organizer->email.size());
    add(fields.organizer->name ? fields.organizer->name->size() : 0);
  }
  for (const auto& attendee : fields.attendees) {
    add(attendee.address.email.size());
    add(attendee.address.name ? attendee.address.name->size() : 0);
  }
  for (const auto& reminder : fields.reminders) add(reminder.description ? reminder.description->size() : 0);
  if (overflow || total > kMaxText) return std::unexpected(protocol_error("Calendar content is too large"));
  if (input.tz) {
    QP_CHECK(edits::check_property_value(*input.tz, 128));
  }
  if (!year_in_range(now)) return std::unexpected(protocol_error("Invalid calendar creation date"));
  QP_CHECK(edits::check_property_value(input.uid, 1024));
  for (const auto* text : {&input.title, &input.description, &input.location}) {
    QP_CHECK(edits::check_text_value(*text));
  }
  // The end is exclusive. A timed event may have no length, but an all-day event covers at least
  // one day: start 0 with end 86400 is a single day, and start 0 with end 0 is refused.
  if (input.end < input.start || (input.all_day && input.end == input.start)) {
    return std::unexpected(protocol_error("Appointment end must follow its start"));
  }
  if (!fields.attachments.empty()) {
    return std::unexpected(ProviderError::unsupported("Adding calendar attachments requires source content"));
  }

  // Fractions of a second in `now` are dropped here, not refused as they are for the event's own
  // dates.
  const std::string stamp = protocol::format_local({now.unix_seconds, 0}, "UTC", "%Y%m%dT%H%M%SZ");
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Calendar//EN\r\nBEGIN:VEVENT\r\n";
  out += edits::simple_property_line("UID", input.uid);
  out += edits::simple_property_line("DTSTAMP", stamp);
  out += edits::simple_property_line("CREATED", stamp);
  out += "SEQUENCE:0\r\n";
  auto start = QP_TRY(protocol::format_date_value(input, "DTSTART", input.start));
  out += start;
  // DTEND has to be later than DTSTART in iCalendar, so an event without length is written with
  // its start alone, which readers take as ending when it starts.
  if (input.end != input.start) {
    auto end = QP_TRY(protocol::format_date_value(input, "DTEND", input.end));
    out += end;
  }
  out += edits::simple_property_line("SUMMARY", input.title);
  out += edits::simple_property_line("DESCRIPTION", input.description);
  out += edits::simple_property_line("LOCATION", input.location);
  out += edits::simple_property_line("STATUS", model::to_ical_text(fields.status));
  out += edits::simple_property_line("TRANSP", model::to_ical_text(fields.transparency));
  if (fields.recurrence) {
    QP_CHECK(write_recurrence(out, input));
  }
  if (fields.organizer) {
    auto organizer = QP_TRY(
        edits::address_property("ORGANIZER", *fields.organizer, stored.contains(fields.organizer->email)));
    out += edits::serialize_property(organizer);
  }
  for (const auto& attendee : fields.attendees) {
    QP_CHECK(write_attendee(out, attendee, stored));
  }
  if (fields.meet) {
    QP_CHECK(write_meet(out, *fields.meet));
  }
  // VALARM is a component nested in the VEVENT, so the alarms follow the event's own properties
  // and precede END:VEVENT.
  for (const auto& reminder : fields.reminders) {
    QP_CHECK(write_alarm(out, reminder));
  }
  out += "END:VEVENT\r\nEND:VCALENDAR\r\n";

  // Reads the finished text back with the calendar parser, so that output the reader would refuse
  // is reported here and not handed out.
  auto parsed = QP_TRY(protocol::parse_event_calendar(out, "UTC"));
  const auto& event = parsed.events.front();
  if (!event.fields) return std::unexpected(event.fields.error());
  // The rule set is read separately, as this is where a malformed RRULE is caught.
  if (!rrule::read_set(event.rule_text)) return std::unexpected(protocol_error("Invalid recurrence rule"));
  return out;
}

}  // namespace detail

}  // namespace quillpost_ical
