/*
 * Decides whether two calendars hold the same events, for checking a transfer from one place to
 * another. Each event is written as one JSON array with fixed positions, and details whose order
 * carries no meaning are sorted, so equal events give equal strings. The comparison of calendars
 * then works in two parts: these forms must be identical, and the property lines the model does
 * not cover must reach the destination.
 */
#include "quillpost_ical/transfer_form.hpp"

#include <algorithm>
#include <cstdio>

#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_ical/edits.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ical::transfer {

namespace {

namespace model = quillpost_contracts::model;
using protocol::DateTime;

void json_string(std::string& out, std::string_view text) {
  quillpost_contracts::json::write_string(out, text);
}

void json_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json_string(out, *text);
  } else {
    out += "null";
  }
}

std::string utc_text(DateTime instant) {
  return protocol::format_local(instant, "UTC", "%Y-%m-%dT%H:%M:%SZ");
}

// Takes the vector by value, so sorting leaves the event's own dates in their order.
void json_instants(std::string& out, std::vector<DateTime> instants) {
  std::ranges::sort(instants);
  out.push_back('[');
  for (std::size_t i = 0; i < instants.size(); ++i) {
    if (i != 0) out.push_back(',');
    json_string(out, utc_text(instants[i]));
  }
  out.push_back(']');
}

// Sorts the parts of the rule: "FREQ=WEEKLY;BYDAY=MO" and "BYDAY=MO;FREQ=WEEKLY" both give
// "BYDAY=MO;FREQ=WEEKLY". Lists inside a part are not touched, so "BYDAY=MO,TU" and "BYDAY=TU,MO"
// still differ.
std::string canonical_rule(std::string_view rule) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto semi = rule.find(';');
    // On the last part semi is npos and substr takes all that is left. The parts are views into
    // the caller's text and are used only within this call.
    pieces.push_back(rule.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rule.remove_prefix(semi + 1);
  }
  std::ranges::sort(pieces);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out.push_back(';');
    out += pieces[i];
  }
  return out;
}

// Readers of the form rely on position, not on names, so an absent value is written as null
// instead of being left out. Instants are in UTC and the start zone comes last, so events at the
// same moment in different zones still differ.
std::string form_of(const protocol::ParsedEvent& event, const write::EventComponentFields& fields) {
  std::string out = "[";
  json_string(out, event.uid);
  out.push_back(',');
  json_string(out, event.title);
  out.push_back(',');
  // Line breaks at the end of a description are ignored, so "Notes" and "Notes" followed by CRLF
  // compare equal. Breaks inside the text count.
  std::string_view description = event.description;
  while (!description.empty() && (description.back() == '\r' || description.back() == '\n')) {
    description.remove_suffix(1);
  }
  json_string(out, description);
  out.push_back(',');
  json_string(out, event.location);
  out.push_back(',');
  json_string(out, utc_text(event.start));
  out.push_back(',');
  json_string(out, utc_text(event.end));
  out += event.all_day ? ",true," : ",false,";
  if (event.recurrence_id) {
    json_string(out, utc_text(*event.recurrence_id));
  } else {
    out += "null";
  }
  out += event.cancelled ? ",true," : ",false,";
  if (fields.organizer) {
    out += "{\"email\":";
    json_string(out, fields.organizer->email);
    out += ",\"name\":";
    json_optional(out, fields.organizer->name);
    out.push_back('}');
  } else {
    out += "null";
  }
  auto attendees = model::write_attendee_stored_json(fields.attendees);
  // Each attendee is already a JSON text here and is embedded as a string, which makes the list
  // sortable. Reminders and attachments below are not sorted, so their order is part of the form.
  std::ranges::sort(attendees);
  out += ",[";
  for (std::size_t i = 0; i < attendees.size(); ++i) {
    if (i != 0) out.push_back(',');
    json_string(out, attendees[i]);
  }
  out += "],[";
  for (std::size_t i = 0; i < fields.reminders.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += "{\"description\":";
    json_optional(out, fields.reminders[i].description);
    out += ",\"minutes_before\":" + std::to_string(fields.reminders[i].minutes_before) + "}";
  }
  out += "],";
  // Any status other than tentative or cancelled is written as Confirmed; likewise any
  // transparency other than free becomes Busy.
  json_string(out, fields.status == model::EventStatus::Tentative   ? "Tentative"
                   : fields.status == model::EventStatus::Cancelled ? "Cancelled"
                                                                    : "Confirmed");
  out += fields.transparency == model::Transparency::Free ? ",\"Free\"," : ",\"Busy\",";
  if (fields.meet) {
    out += fields.meet->provider == model::MeetProvider::Corvane ? "{\"provider\":\"Corvane\",\"room_id\":"
                                                                 : "{\"provider\":\"Other\",\"room_id\":";
    json_optional(out, fields.meet->room_id);
    out += ",\"url\":";
    json_string(out, fields.meet->url);
    out.push_back('}');
  } else {
    out += "null";
  }
  out += ",[";
  for (std::size_t i = 0; i < fields.attachments.size(); ++i) {
    const auto& a = fields.attachments[i];
    if (i != 0) out.push_back(',');
    out += "{\"blob_ref\":";
    if (a.blob_ref) {
      out.push_back('[');
      // The reference is written as a list of byte numbers: bytes 1 and 255 give [1,255].
      for (std::size_t b = 0; b < a.blob_ref->bytes.size(); ++b) {
        if (b != 0) out.push_back(',');
        out += std::to_string(a.blob_ref->bytes[b]);
      }
      out.push_back(']');
    } else {
      out += "null";
    }
    out += ",\"content_id\":";
    json_optional(out, a.content_id);
    out += ",\"filename\":";
    json_optional(out, a.filename);
    out += ",\"mime_type\":";
    json_string(out, a.mime_type);
    out += ",\"part_id\":";
    json_string(out, a.part_id);
    out += ",\"size\":" + std::to_string(a.size) + "}";
  }
  out += "],";
  if (fields.recurrence) {
    out += "{\"exdates\":";
    json_instants(out, fields.recurrence->exdates);
    out += ",\"rdates\":";
    json_instants(out, fields.recurrence->rdates);
    out += ",\"rrule\":";
    if (fields.recurrence->rrule) {
      json_string(out, canonical_rule(*fields.recurrence->rrule));
    } else {
      out += "null";
    }
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back(',');
  json_optional(out, event.start_tzid);
  out.push_back(']');
  return out;
}

}  // namespace

// A single event with unreadable fields fails the whole call. Sorting the forms makes the order of
// events in the calendar irrelevant.
std::expected<std::vector<std::string>, protocol::ProviderError> event_transfer_form(
    const std::vector<protocol::ParsedEvent>& events) {
  std::vector<std::string> forms;
  for (const auto& event : events) {
    if (!event.fields) return std::unexpected(event.fields.error());
    forms.push_back(form_of(event, *event.fields));
  }
  std::ranges::sort(forms);
  return forms;
}

// Both texts are read with UTC as default zone, so times without a zone are interpreted alike on
// both sides.
std::expected<bool, protocol::ProviderError> event_transfer_form_of_calendar(std::string_view source,
                                                                             std::string_view destination) {
  auto from = QP_TRY(protocol::parse_event_calendar(source, "UTC"));
  auto to = QP_TRY(protocol::parse_event_calendar(destination, "UTC"));
  auto to_lines = QP_TRY(write::check_transferable_event(to));
  auto from_forms = QP_TRY(event_transfer_form(from.events));
  auto to_forms = QP_TRY(event_transfer_form(to.events));
  // The source's own check comes after this, so when the forms differ the answer is false even for
  // a source that check would refuse. The destination has been checked by now.
  if (from_forms != to_forms) return false;
  auto from_lines = QP_TRY(write::check_transferable_event(from));
  // Runs one way only: each source line must be found, while the destination may have extra ones.
  // The search needs the sorted order check_transferable_event provides.
  return std::ranges::all_of(
      from_lines, [&](const std::string& line) { return std::ranges::binary_search(to_lines, line); });
}

}  // namespace quillpost_ical::transfer
