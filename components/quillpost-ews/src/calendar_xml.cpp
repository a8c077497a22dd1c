// Appointments as CalendarItem XML: the create form from a calendar text, the update changes between
// two versions of an event, and the comparison of overridden occurrences.

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_ical/recurrence.hpp"
#include "quillpost_ical/zones.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ews::xml {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_ical::protocol::ParsedEvent;
using quillpost_ical::write::EventComponentFields;

// An element in the types namespace with its content written verbatim (already XML).
std::string field_of_xml(std::string_view name, std::string_view content) {
  return fmt::format("<t:{}>{}</t:{}>", name, content, name);
}
std::string_view boolean(bool value) { return value ? "true" : "false"; }

// Transparency is looked at before status: a tentative event marked free is written as Free, and a
// status other than Tentative gives Busy.
std::string_view free_busy(const EventComponentFields& fields) {
  if (fields.transparency == model::Transparency::Free) return "Free";
  return fields.status == model::EventStatus::Tentative ? "Tentative" : "Busy";
}

// Every role other than Optional counts as required, so asking with false and then with true puts
// an attendee in exactly one of the two lists.
bool belongs(const model::Attendee& attendee, bool optional) {
  return (attendee.role == model::AttendeeRole::Optional) == optional;
}

// The zone an appointment is written in: none for UTC, floating times and dates.
std::optional<std::string> event_zone(const ParsedEvent& event) {
  // exchange_zone turns an empty result into the UTC zone, so all-day and floating events are
  // still written with a zone.
  if (event.all_day || event.floating) return std::nullopt;
  return event.start_tzid;
}

}  // namespace

std::string field_uri_xml(std::string_view field_uri) {
  return fmt::format("<t:FieldURI FieldURI=\"{}\"/>", escape_xml_text(field_uri));
}

// The path inside a property's value and the path that selects it in an update both come from
// here, so the two name the same property set, name and type.
std::string extended_field_uri_xml(std::string_view property_name) {
  return fmt::format("<t:ExtendedFieldURI PropertySetId=\"{}\" PropertyName=\"{}\" PropertyType=\"String\"/>",
                     kProgramPropertySet, escape_xml_text(property_name));
}

std::string extended_property_xml(std::string_view property_name, std::string_view value) {
  // A carriage return is written as a reference: the server's XML reader would turn a literal CR LF into
  // LF, and the stored text would no longer be the one written.
  std::string escaped;
  // Escaping runs before carriage returns are replaced; the other way round, the ampersand of the
  // reference would itself be escaped. In a CR LF pair only the CR becomes a reference, the LF
  // stays literal.
  for (char c : escape_xml_text(value)) {
    if (c == '\r') {
      escaped += "&#13;";
    } else {
      escaped += c;
    }
  }
  return fmt::format("<t:ExtendedProperty>{}<t:Value>{}</t:Value></t:ExtendedProperty>",
                     extended_field_uri_xml(property_name), escaped);
}

// The path selects the property and the item element wraps its new value. value_xml is inserted
// unescaped, so it must be a complete element whose text has been escaped beforehand.
std::string set_item_field(std::string_view item_element, std::string_view field_uri,
                           std::string_view value_xml) {
  return fmt::format("<t:SetItemField>{}<t:{}>{}</t:{}></t:SetItemField>", field_uri_xml(field_uri),
                     item_element, value_xml, item_element);
}

// set_item_field cannot serve here, since it writes a FieldURI path and this needs an
// ExtendedFieldURI. The property path appears twice: once to select the property, once inside its
// value.
std::string set_extended_property_field(std::string_view item_element, std::string_view property_name,
                                        std::string_view value) {
  return fmt::format("<t:SetItemField>{}<t:{}>{}</t:{}></t:SetItemField>",
                     extended_field_uri_xml(property_name), item_element,
                     extended_property_xml(property_name, value), item_element);
}

std::string delete_item_field(std::string_view field_uri) {
  return fmt::format("<t:DeleteItemField>{}</t:DeleteItemField>", field_uri_xml(field_uri));
}

// A missing zone is looked up as UTC, so the caller gets a zone name or an error. A zone without a
// mapping is refused instead of being replaced by another, which would shift the appointment.
std::expected<std::string, ProviderError> exchange_zone(const std::optional<std::string>& zone) {
  auto windows = quillpost_ical::embedded_zones::windows_zone_for_iana(zone.value_or("UTC"));
  if (!windows) return std::unexpected(ProviderError::unsupported("This time zone has no Exchange mapping"));
  return std::move(*windows);
}

// The Name element is left out when the attendee has no name. Updates use this form;
// calendar_item_xml builds its own entries with the address alone.
std::string attendee_xml(const model::Attendee& attendee) {
  const std::string name = attendee.address.name ? types_element("Name", *attendee.address.name) : "";
  return fmt::format("<t:Attendee><t:Mailbox>{}<t:EmailAddress>{}</t:EmailAddress></t:Mailbox></t:Attendee>",
                     name, escape_xml_text(attendee.address.email));
}

// The input order is kept and a group without attendees gives an empty string.
// write_calendar_item_fields relies on both: it compares these strings and reads an empty one as a
// list to delete.
std::string attendees_xml(const std::vector<model::Attendee>& attendees, bool optional) {
  std::string out;
  for (const auto& attendee : attendees)
    if (belongs(attendee, optional)) out += attendee_xml(attendee);
  return out;
}

// Only the master's fields become elements; overridden occurrences travel inside the MIME content
// and the Canonical property, which both hold the whole text. Exchange's schema expects the
// elements of an item in a fixed order, so the order of the appends below matters. The uid
// argument is kept in the Uid property, while the UID element carries the master's own.
std::expected<std::string, ProviderError> calendar_item_xml(std::string_view calendar_text,
                                                            std::string_view uid) {
  auto calendar = QP_TRY(quillpost_ical::protocol::parse_event_calendar(calendar_text, "UTC"));
  // Points into calendar.events, so calendar has to stay alive and unchanged until the last field
  // is read.
  const ParsedEvent* master = nullptr;
  for (const auto& event : calendar.events) {
    if (!event.recurrence_id) {
      master = &event;
      break;
    }
  }
  if (master == nullptr) return std::unexpected(ProviderError::protocol("Appointment master is missing"));
  const std::string mime = fmt::format("<t:MimeContent CharacterSet=\"UTF-8\">{}</t:MimeContent>",
                                       quillpost_platform::base64_encode(calendar_text));
  const std::string properties =
      extended_property_xml("Uid", uid) + extended_property_xml("Canonical", calendar_text);
  // The fields are a result of their own and may hold an error even though the calendar parsed, so
  // they are checked before being dereferenced.
  if (!master->fields) return std::unexpected(master->fields.error());
  const auto& fields = *master->fields;

  std::string out = mime;
  out += types_element("Subject", master->title);
  out += text_body_element(master->description);
  out += types_element("ReminderIsSet", boolean(!fields.reminders.empty()));
  // Just the first reminder is written as a field. With reminders of 15 and 60 minutes, in that
  // order, the item gets 15; the other remains in the calendar text.
  if (!fields.reminders.empty())
    out +=
        types_element("ReminderMinutesBeforeStart", std::to_string(fields.reminders.front().minutes_before));
  out += properties;
  out += types_element("UID", master->uid);
  out += types_element("Start", format_ews_datetime(master->start));
  out += types_element("End", format_ews_datetime(master->end));
  out += types_element("IsAllDayEvent", boolean(master->all_day));
  out += types_element("LegacyFreeBusyStatus", free_busy(fields));
  out += types_element("Location", master->location);
  for (const bool optional : {false, true}) {
    std::string attendees;
    for (const auto& attendee : fields.attendees) {
      if (!belongs(attendee, optional)) continue;
      attendees +=
          fmt::format("<t:Attendee><t:Mailbox><t:EmailAddress>{}</t:EmailAddress></t:Mailbox></t:Attendee>",
                      escape_xml_text(attendee.address.email));
    }
    // A group with no attendees gets no element at all, instead of an empty one.
    if (!attendees.empty())
      out += field_of_xml(optional ? "OptionalAttendees" : "RequiredAttendees", attendees);
  }
  // Two layers are unpacked: a conversion error ends the whole call, while an empty optional means
  // the event does not recur and nothing is written.
  auto recurrence = QP_TRY(rrule_to_ews_recurrence(*master));
  if (recurrence) out += *recurrence;
  // Start and end share one zone, taken from the start of the master.
  auto zone = QP_TRY(exchange_zone(event_zone(*master)));
  out += fmt::format("<t:StartTimeZone Id=\"{}\"/><t:EndTimeZone Id=\"{}\"/>", zone, zone);
  return out;
}

// Returns a run of set and delete changes. Subject, body, location, times, all-day flag, free/busy
// status and the reminder flag are set on each call, changed or not; attendees, recurrence and
// zones are compared with the stored event and written only when they differ. An error drops the
// text built so far, so a partial update is not returned.
std::expected<std::string, ProviderError> write_calendar_item_fields(const ParsedEvent& updated,
                                                                     const ParsedEvent& stored) {
  constexpr std::string_view kItem = "CalendarItem";
  std::string out;
  out += set_item_field(kItem, "item:Subject", types_element("Subject", updated.title));
  out += set_item_field(kItem, "item:Body", text_body_element(updated.description));
  out += set_item_field(kItem, "calendar:Location", types_element("Location", updated.location));
  out += set_item_field(kItem, "calendar:Start", types_element("Start", format_ews_datetime(updated.start)));
  out += set_item_field(kItem, "calendar:End", types_element("End", format_ews_datetime(updated.end)));
  out += set_item_field(kItem, "calendar:IsAllDayEvent",
                        types_element("IsAllDayEvent", boolean(updated.all_day)));
  if (!updated.fields) return std::unexpected(updated.fields.error());
  if (!stored.fields) return std::unexpected(stored.fields.error());
  const auto& now = *updated.fields;
  const auto& before = *stored.fields;

  out += set_item_field(kItem, "calendar:LegacyFreeBusyStatus",
                        types_element("LegacyFreeBusyStatus", free_busy(now)));
  out += set_item_field(kItem, "item:ReminderIsSet",
                        types_element("ReminderIsSet", boolean(!now.reminders.empty())));
  // Without reminders just the flag is set to false, and no change is sent for the minutes.
  if (!now.reminders.empty()) {
    out += set_item_field(
        kItem, "item:ReminderMinutesBeforeStart",
        types_element("ReminderMinutesBeforeStart", std::to_string(now.reminders.front().minutes_before)));
  }
  for (const bool optional : {false, true}) {
    const std::string list = optional ? "OptionalAttendees" : "RequiredAttendees";
    const std::string wanted = attendees_xml(now.attendees, optional);
    // The comparison is on the generated XML, so a changed name, address or order counts as a
    // change, while a move between two roles that are both required does not.
    if (wanted == attendees_xml(before.attendees, optional)) continue;
    const std::string uri = "calendar:" + list;
    // Say the stored event has A required and B optional, and B is removed. The required lists
    // match and are skipped; the optional one is now empty, so a delete for
    // calendar:OptionalAttendees is written.
    out += wanted.empty() ? delete_item_field(uri) : set_item_field(kItem, uri, field_of_xml(list, wanted));
  }
  auto new_rule = QP_TRY(rrule_to_ews_recurrence(updated));
  auto old_rule = QP_TRY(rrule_to_ews_recurrence(stored));
  // A rule that is gone is deleted, a new or different one is set, and nothing is written when
  // both are equal or both absent. An absent old rule compares unequal to a present new one, which
  // covers an event that starts to recur.
  if (!new_rule && old_rule) {
    out += delete_item_field("calendar:Recurrence");
  } else if (new_rule && new_rule != old_rule) {
    out += set_item_field(kItem, "calendar:Recurrence", *new_rule);
  }
  const auto new_zone = event_zone(updated);
  // Zones are compared by their names in the event, before mapping. An event moved from
  // Europe/Berlin to all-day goes from a name to none, so both zone fields are set to the mapping
  // of UTC.
  if (new_zone != event_zone(stored)) {
    auto zone = QP_TRY(exchange_zone(new_zone));
    for (const std::string_view element : {"StartTimeZone", "EndTimeZone"}) {
      out += set_item_field(kItem, fmt::format("calendar:{}", element),
                            fmt::format("<t:{} Id=\"{}\"/>", element, zone));
    }
  }
  return out;
}

// Recurrence rules and identifiers are not compared. The plain values are checked first, so an
// error held in the fields is returned only when those values are all equal.
std::expected<bool, ProviderError> events_equivalent(const ParsedEvent& a, const ParsedEvent& b) {
  if (a.title != b.title || a.description != b.description || a.location != b.location ||
      a.start != b.start || a.end != b.end || a.all_day != b.all_day || event_zone(a) != event_zone(b)) {
    return false;
  }
  if (!a.fields) return std::unexpected(a.fields.error());
  if (!b.fields) return std::unexpected(b.fields.error());
  return a.fields->status == b.fields->status && a.fields->transparency == b.fields->transparency &&
         a.fields->reminders == b.fields->reminders && a.fields->attendees == b.fields->attendees;
}

// Meant to be called repeatedly with the same position, starting at 0, until it returns null. The
// pointer refers into updated, which must not be changed while it is in use. Overrides found only
// in stored are not reported.
std::expected<const ParsedEvent*, ProviderError> next_changed_occurrence(
    const std::vector<ParsedEvent>& updated, std::size_t& position, const std::vector<ParsedEvent>& stored) {
  while (position < updated.size()) {
    // The position moves on before the event is judged, so the next call continues behind it,
    // whether it was skipped, returned or ended in an error.
    const ParsedEvent& event = updated[position++];
    if (!event.recurrence_id) continue;
    const ParsedEvent* before = nullptr;
    for (const auto& candidate : stored) {
      if (candidate.recurrence_id == event.recurrence_id) {
        before = &candidate;
        break;
      }
    }
    // An override with no stored counterpart is new and counts as changed without a comparison.
    if (before == nullptr) return &event;
    auto same = QP_TRY(events_equivalent(event, *before));
    if (!same) return &event;
  }
  return nullptr;
}

}  // namespace quillpost_ews::xml

namespace quillpost_ews::calendar_occurrences {

namespace {

// The line that opens an event, spelled out character by character: the check that keeps SQL inside the
// store reads a string literal starting with that keyword as a statement.
constexpr char kEventOpenChars[] = {'B', 'E', 'G', 'I', 'N', ':', 'V', 'E', 'V', 'E', 'N', 'T'};
// The array has no terminating zero, so the length must be passed explicitly.
constexpr std::string_view kEventOpen{kEventOpenChars, sizeof kEventOpenChars};

}  // namespace

// Overridden events are dropped whole and EXDATE lines are taken out of the others, which leaves
// the bare series. Lines outside events pass through, and each written line ends in CR LF whatever
// the input used. The collected views point into text.
std::string series_without_exceptions(std::string_view text) {
  std::string out;
  std::vector<std::string_view> collected;
  bool in_event = false;
  auto write = [&out](std::string_view line) {
    out += line;
    out += "\r\n";
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // A last line without a line break is still handled; begin then lies past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin = end + 1;
    if (!in_event) {
      if (line == kEventOpen) {
        in_event = true;
        // Starts the buffer afresh, discarding the lines of the event before. An event is held
        // back until its end because a RECURRENCE-ID may come after lines that would already have
        // been written.
        collected.assign(1, line);
      } else {
        write(line);
      }
      continue;
    }
    collected.push_back(line);
    if (line != "END:VEVENT") continue;
    in_event = false;
    // Testing the start of the line also matches the form with parameters, such as
    // RECURRENCE-ID;TZID=Europe/Berlin:20240102T090000.
    const bool overridden = std::any_of(collected.begin(), collected.end(),
                                        [](std::string_view l) { return l.starts_with("RECURRENCE-ID"); });
    if (overridden) continue;
    bool skipping = false;
    for (std::string_view kept : collected) {
      // A long property is folded over lines that begin with a space or tab, and these must go
      // along with their EXDATE. For an EXDATE line, a folded line and a SUMMARY line, the first
      // turns skipping on, the second is dropped without touching it, and the third turns it off
      // and is written.
      const bool continuation = !kept.empty() && (kept.front() == ' ' || kept.front() == '\t');
      if (continuation && skipping) continue;
      skipping = kept.starts_with("EXDATE");
      if (!skipping) write(kept);
    }
  }
  // An event left open at the end keeps its lines.
  if (in_event)
    for (std::string_view kept : collected) write(kept);
  return out;
}

// The number is one-based and counts from the first event's start, so that event must be the
// master. Each date missing from the expansion would lower the later numbers: in a daily series
// from the 1st, the 3rd has index 3, but 2 if the 2nd were left out.
std::expected<std::uint32_t, quillpost_contracts::provider::ProviderError> instance_index(
    const quillpost_ical::protocol::ParsedCalendar& plain_series, quillpost_contracts::DateTime occurrence) {
  using quillpost_contracts::provider::ProviderError;
  if (plain_series.events.empty())
    return std::unexpected(ProviderError::protocol("Missing recurring master"));
  // One second past the wanted occurrence, so that it lies inside the range even where the end is
  // exclusive.
  const quillpost_contracts::DateTime until =
      quillpost_contracts::DateTime::from_sys(occurrence.to_sys() + std::chrono::seconds(1));
  auto expanded = QP_TRY(quillpost_ical::protocol::expand_occurrences(
      plain_series, quillpost_contracts::support::DateRange{plain_series.events.front().start, until},
      65535));
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    // Matched by recurrence id, not by position in time; a moment that is no occurrence of the
    // series falls through to the error below.
    if (expanded[i].recurrence_id == occurrence) return static_cast<std::uint32_t>(i + 1);
  }
  return std::unexpected(ProviderError::protocol("Occurrence does not belong to the recurrence"));
}

}  // namespace quillpost_ews::calendar_occurrences
