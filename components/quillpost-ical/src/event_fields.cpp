/*
 * Reads the descriptive side of a VEVENT: people, alarms, status, meeting link, attachments and
 * recurrence lists. read_event_component drives the other readers and stops at the first error, so
 * the caller gets either a full set of fields or none. Values the model has no member for are
 * reported as unsupported instead of being mapped to a near match. Attachments are the exception,
 * as reading them cannot fail.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "ascii_text.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ical {

namespace {

using protocol::Component;
using protocol::find_parameter;
using protocol::find_property;
using protocol::Property;
using protocol::property_text;
using protocol::ProviderError;
namespace model = quillpost_contracts::model;

using quillpost_ical::ascii_text::upper_ascii;

// A C2 byte at the very end has no second byte to judge and is let through.
bool is_c0_c1_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

namespace metadata {

// Returns nothing for a parameter that is missing or has no value, and otherwise the text without
// its outer quotes and with caret escapes decoded. The quotes go first, so a quote written as ^'
// at either end survives.
std::optional<std::string> parameter_text(const std::vector<protocol::Parameter>& parameters,
                                          std::string_view name) {
  const auto* parameter = find_parameter(parameters, name);
  if (!parameter || !parameter->value) return std::nullopt;
  std::string_view value = *parameter->value;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '^' && i + 1 < value.size()) {
      // Each escape consumes two characters, so "a^^nb" becomes "a^nb": the second caret is used
      // up and does not form a line break with the n. A caret before any other character is kept
      // as it stands.
      const char next = value[i + 1];
      if (next == '\'' || next == '^' || next == 'n') {
        out.push_back(next == '\'' ? '"' : next == 'n' ? '\n' : '^');
        ++i;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

// Accepts mailto in any letter case and keeps what follows those seven characters exactly as
// written. Beyond being non-empty and free of control characters, the address is not checked. The
// display name stays unset when there is no CN.
std::expected<model::Address, ProviderError> parse_calendar_address(const Property& property) {
  const std::string_view value = property.value;
  if (value.size() < 7 || upper_ascii(value.substr(0, 7)) != "MAILTO:") {
    return std::unexpected(ProviderError::unsupported("Calendar addresses other than mailto"));
  }
  const std::string_view email = value.substr(7);
  if (email.empty() || is_c0_c1_control(email))
    return std::unexpected(protocol::protocol_error("Invalid calendar address"));
  return model::Address{parameter_text(property.parameters, "CN"), std::string(email)};
}

}  // namespace metadata

namespace transfer {

namespace {

/// The member of an enumeration with `count` members that a parameter names (letters in any case: such
/// values are case-insensitive in iCalendar, and a server that writes "accepted" must not lose every
/// attendee of its events), `absent` when the parameter is missing, none for a value the enumeration does
/// not hold.
template <class E>
std::optional<E> enumerated(const std::optional<std::string>& text, E absent, std::size_t count) {
  if (!text) return absent;
  const std::string value = upper_ascii(*text);
  // Relies on the members being numbered from 0 without gaps. The callers pass the count by hand,
  // so a new member needs a larger count there or its text will be refused.
  for (std::size_t i = 0; i < count; ++i) {
    if (value == model::to_ical_text(static_cast<E>(i))) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// One attendee that cannot be read fails the whole list, so a partial list is never returned. A
// missing ROLE, PARTSTAT, RSVP or CUTYPE takes its default and is no error.
std::expected<std::vector<model::Attendee>, ProviderError> read_attendee(const Component& event) {
  std::vector<model::Attendee> out;
  for (const auto& property : event.properties) {
    if (property.name != "ATTENDEE") continue;
    const auto param = [&](std::string_view name) {
      return metadata::parameter_text(property.parameters, name);
    };
    // A value this program cannot represent is refused rather than read as another one: a group read as an
    // individual, or a to-do's status read as no answer, would be written back changed.
    const auto role = enumerated(param("ROLE"), model::AttendeeRole::Required, 4);
    if (!role) return std::unexpected(ProviderError::unsupported("Calendar attendee role"));
    const auto partstat = enumerated(param("PARTSTAT"), model::PartStat::NeedsAction, 5);
    if (!partstat) return std::unexpected(ProviderError::unsupported("Calendar participation status"));
    // In any case, as the enumerations above: "true" from a server is a valid answer, not a damaged event.
    const auto rsvp = param("RSVP");
    const std::string rsvp_value = rsvp ? upper_ascii(*rsvp) : "FALSE";
    if (rsvp_value != "TRUE" && rsvp_value != "FALSE")
      return std::unexpected(protocol::protocol_error("Invalid calendar RSVP"));
    const auto kind = enumerated(param("CUTYPE"), model::AttendeeKind::Individual, 3);
    if (!kind) return std::unexpected(ProviderError::unsupported("Calendar attendee kind"));
    auto address = QP_TRY(metadata::parse_calendar_address(property));
    model::Attendee attendee;
    attendee.address = std::move(address);
    attendee.kind = *kind;
    attendee.role = *role;
    attendee.partstat = *partstat;
    attendee.rsvp = rsvp_value == "TRUE";
    out.push_back(std::move(attendee));
  }
  return out;
}

// Turns display alarms set relative to the event's start into whole minutes before it. "-PT15M"
// gives 15, and "PT10M", which fires after the start, gives -10. As with attendees, one
// unsupported alarm fails the list.
std::expected<std::vector<model::Reminder>, ProviderError> read_alarm(const Component& event) {
  std::vector<model::Reminder> out;
  for (const auto& alarm : event.components) {
    if (alarm.name != "VALARM") continue;
    if (property_text(alarm.properties, "ACTION") != "DISPLAY" || find_property(alarm.properties, "REPEAT")) {
      return std::unexpected(ProviderError::unsupported("Non-display or repeating calendar alarm"));
    }
    const Property* trigger = find_property(alarm.properties, "TRIGGER");
    if (!trigger) return std::unexpected(protocol::protocol_error("Missing alarm trigger"));
    // Parameter values in any case, as the attendees' are: "related=start" is the common alarm, not another.
    const auto value_type = metadata::parameter_text(trigger->parameters, "VALUE");
    const auto related = metadata::parameter_text(trigger->parameters, "RELATED");
    // Both parameters may be left out, since a trigger is by default a duration measured from the
    // start. An absolute time, or one measured from the end, cannot be expressed as minutes before
    // the start.
    if ((value_type && upper_ascii(*value_type) != "DURATION") ||
        (related && upper_ascii(*related) != "START")) {
      return std::unexpected(ProviderError::unsupported("Non-relative calendar alarm"));
    }
    std::string_view text = trigger->value;
    const bool before = text.starts_with('-');
    // The sign is taken off here and applied again when the minutes are stored, so the duration
    // reader sees only the length.
    if (before) text.remove_prefix(1);
    std::int64_t seconds = 0;
    // The four spellings of an alarm at the start, a common reminder rather than an empty length; any other
    // zero is refused by the duration reader.
    if (text != "P0D" && text != "PT0S" && text != "PT0M" && text != "PT0H") {
      auto length = QP_TRY(duration::parse_duration(text, "UTC", false));
      // A calendar day is not always 24 hours long, so a length in days has no fixed number of
      // minutes.
      if (length.days != 0) return std::unexpected(ProviderError::unsupported("Calendar-day alarm trigger"));
      seconds = length.seconds;
    }
    // The reminder holds whole minutes, so 90 seconds is refused instead of being rounded.
    if (seconds % 60 != 0) return std::unexpected(ProviderError::unsupported("Sub-minute calendar alarm"));
    const std::int64_t minutes = seconds / 60;
    // Checked while the value is still 64 bits wide. The largest 32-bit value also fits when
    // negated, so one test covers both signs.
    if (minutes > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(protocol::protocol_error("Alarm duration overflow"));
    }
    model::Reminder reminder;
    reminder.minutes_before = static_cast<std::int32_t>(before ? minutes : -minutes);
    if (const Property* description = find_property(alarm.properties, "DESCRIPTION")) {
      reminder.description = description->value;
    }
    out.push_back(std::move(reminder));
  }
  return out;
}

// Collects name and type only; the ATTACH value itself is not read. Part ids count the ATTACH
// properties from 0, giving "ical-attachment-0" first, so an id holds only while their order stays
// the same.
std::vector<model::AttachmentMeta> read_attachment(const Component& event) {
  std::vector<model::AttachmentMeta> out;
  for (const auto& property : event.properties) {
    if (property.name != "ATTACH") continue;
    model::AttachmentMeta attachment;
    attachment.part_id = "ical-attachment-" + std::to_string(out.size());
    attachment.filename = metadata::parameter_text(property.parameters, "FILENAME");
    // The X- spelling is consulted only when FILENAME gives nothing, so FILENAME wins if both are
    // present.
    if (!attachment.filename)
      attachment.filename = metadata::parameter_text(property.parameters, "X-FILENAME");
    attachment.mime_type =
        metadata::parameter_text(property.parameters, "FMTTYPE").value_or("application/octet-stream");
    out.push_back(std::move(attachment));
  }
  return out;
}

}  // namespace transfer

namespace write {

// Gathers the dates from every property with the given name, each of which may hold a
// comma-separated list, into one ascending list without repeats. Each property's own parameters
// apply to its dates.
std::expected<std::vector<quillpost_contracts::DateTime>, ProviderError> read_date_list(
    const std::vector<Property>& properties, std::string_view name, std::string_view default_zone) {
  std::vector<quillpost_contracts::DateTime> out;
  for (const auto& property : properties) {
    if (property.name != name) continue;
    std::string_view rest = property.value;
    for (;;) {
      const auto comma = rest.find(',');
      auto instant =
          QP_TRY(protocol::parse_date_text(rest.substr(0, comma), property.parameters, default_zone));
      out.push_back(instant);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::ranges::sort(out);
  // unique removes only neighbours that are equal, so the sort has to come first. Dates are
  // compared as instants: 09:00 in a zone one hour ahead and 08:00Z leave a single entry.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each part is read into a local result and moved into place only once it has succeeded. The order
// of the steps decides which error is reported when an event has several problems.
std::expected<EventComponentFields, ProviderError> read_event_component(const Component& event,
                                                                        std::string_view default_zone) {
  EventComponentFields out;
  if (const Property* organizer = find_property(event.properties, "ORGANIZER")) {
    auto address = QP_TRY(metadata::parse_calendar_address(*organizer));
    out.organizer = std::move(address);
  }
  auto attendees = QP_TRY(transfer::read_attendee(event));
  out.attendees = std::move(attendees);
  auto reminders = QP_TRY(transfer::read_alarm(event));
  out.reminders = std::move(reminders);

  const auto status = model::event_status_from_ical(property_text(event.properties, "STATUS"));
  if (!status) return std::unexpected(ProviderError::unsupported("Calendar event status"));
  out.status = *status;
  const auto transparency = model::transparency_from_ical(property_text(event.properties, "TRANSP"));
  if (!transparency) return std::unexpected(ProviderError::unsupported("Calendar transparency"));
  out.transparency = *transparency;

  std::optional<std::string> room;
  if (const Property* found = find_property(event.properties, "X-CORVANE-MEET-ROOM")) room = found->value;
  std::optional<std::string> address;
  // CONFERENCE wins. URL and then LOCATION are tried only if the event also names a meeting room,
  // so an ordinary event's web address or place is not taken for a meeting link.
  if (const Property* conference = find_property(event.properties, "CONFERENCE")) {
    address = conference->value;
  } else if (room) {
    if (const Property* url = find_property(event.properties, "URL")) {
      address = url->value;
    } else if (const Property* location = find_property(event.properties, "LOCATION")) {
      address = location->value;
    }
  }
  // The address comes from whoever sent the calendar and becomes a link the interface opens: only a plain
  // https link is kept, as the writer would write it.
  if (address) {
    out.meet = model::accept_meet_link(model::MeetLink{
        room ? model::MeetProvider::Corvane : model::MeetProvider::Other, std::move(*address), room});
  }

  out.attachments = transfer::read_attachment(event);

  RecurrenceFields recurrence;
  if (const Property* rrule = find_property(event.properties, "RRULE")) recurrence.rrule = rrule->value;
  auto rdates = QP_TRY(read_date_list(event.properties, "RDATE", default_zone));
  recurrence.rdates = std::move(rdates);
  auto exdates = QP_TRY(read_date_list(event.properties, "EXDATE", default_zone));
  recurrence.exdates = std::move(exdates);
  // Recurrence stays unset for an event with no rule and no extra or excluded dates. EXDATE alone
  // is enough to set it, unlike the event's recurring flag, which looks only at RRULE and RDATE.
  if (recurrence.rrule || !recurrence.rdates.empty() || !recurrence.exdates.empty()) {
    out.recurrence = std::move(recurrence);
  }
  return out;
}

}  // namespace write

}  // namespace quillpost_ical
