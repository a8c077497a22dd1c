/*
 * Moves data between stored iCalendar text and the event records kept for it, and looks after what
 * the parsed model leaves out. One path refills a record from its parsed event. Another lists the
 * property lines the model does not hold, so that two calendars can be compared on them. Two more
 * patch calendar text directly, adding meeting lines or renaming zones in TZID parameters; they
 * work with byte offsets into the unedited text and apply their changes from the back, so the
 * offsets still to be used stay valid.
 */
#include "quillpost_ical/stored_events.hpp"

#include <algorithm>
#include <array>

#include "all_day_dates.hpp"
#include "ascii_text.hpp"
#include "quillpost_ical/edits.hpp"
#include "quillpost_ical/zones.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ical {

namespace {

using protocol::ProviderError;
namespace model = quillpost_contracts::model;

// Folds only A to Z, so bytes outside ASCII must match exactly and the locale plays no part. The
// length check comes first and keeps b[i] in range.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

using quillpost_ical::ascii_text::entry_name;

// Tells the events of one UID apart: "x:None" without a recurrence identity,
// "x:Some(2024-05-01T09:00:00Z)" with one. The identity is put in UTC, so the zone it was written
// in does not matter.
std::string identity_of(const protocol::ParsedEvent& event) {
  if (!event.recurrence_id) return event.uid + ":None";
  return event.uid + ":Some(" + protocol::format_local(*event.recurrence_id, "UTC", "%Y-%m-%dT%H:%M:%SZ") +
         ")";
}

}  // namespace

namespace write {

// Overwrites the record's modelled fields with those of the parsed event; members not assigned
// here keep the values the caller passed in. A UID mismatch or unreadable fields end the call
// before anything is assigned.
std::expected<model::Event, ProviderError> verify_stored_event_uid(
    const protocol::ParsedEvent& parsed, model::Event stored,
    const std::vector<std::string>& owner_addresses) {
  if (parsed.uid != stored.uid) {
    return std::unexpected(protocol::protocol_error("Stored event UID does not match its content"));
  }
  if (!parsed.fields) return std::unexpected(parsed.fields.error());
  const EventComponentFields& fields = *parsed.fields;
  stored.title = parsed.title;
  stored.description = parsed.description;
  stored.location = parsed.location;
  stored.start = parsed.start;
  stored.end = parsed.end;
  stored.all_day = parsed.all_day;
  stored.tz = parsed.start_tzid;
  stored.recurrence_id = parsed.recurrence_id_text;
  // Cleared first, so a record whose resource no longer repeats does not keep its old rule.
  stored.recurrence.reset();
  if (fields.recurrence) {
    stored.recurrence =
        model::Recurrence{fields.recurrence->rrule, fields.recurrence->rdates, fields.recurrence->exdates};
  }
  // The record carries all-day dates at UTC midnight, however the resource wrote them: an editor that
  // reads the date of the record saves the same date back.
  const date::time_zone* zone =
      parsed.all_day && parsed.start_tzid ? detail::find_zone(*parsed.start_tzid) : nullptr;
  // The zone is null for timed events, for dates without a TZID and for zones that are not found;
  // the instants then stay as parsed. With a zone, an all-day 1 May 2024 in Europe/Paris, held as
  // 2024-04-30T22:00Z, becomes 2024-05-01T00:00Z. Recurrence dates move the same way, so they
  // still line up with the start.
  if (zone) {
    stored.start = detail::all_day_date_in_utc(*zone, stored.start);
    stored.end = detail::all_day_date_in_utc(*zone, stored.end);
    if (stored.recurrence) {
      for (auto& instant : stored.recurrence->rdates) instant = detail::all_day_date_in_utc(*zone, instant);
      for (auto& instant : stored.recurrence->exdates) instant = detail::all_day_date_in_utc(*zone, instant);
    }
  }
  stored.organizer = fields.organizer;
  stored.attendees = fields.attendees;
  stored.reminders = fields.reminders;
  stored.attachments = fields.attachments;
  stored.meet = fields.meet;
  stored.status = fields.status;
  stored.transparency = fields.transparency;
  // Stays empty unless an attendee matches one of the owner's addresses. With several matches, the
  // first attendee in the list decides.
  stored.my_partstat.reset();
  for (const auto& attendee : stored.attendees) {
    const bool own = std::ranges::any_of(owner_addresses, [&](const std::string& address) {
      return equal_ignoring_ascii_case(attendee.address.email, address);
    });
    if (own) {
      stored.my_partstat = attendee.partstat;
      break;
    }
  }
  return stored;
}

std::expected<std::vector<std::string>, ProviderError> check_transferable_event(
    const protocol::ParsedCalendar& calendar) {
  if (std::ranges::any_of(calendar.events, &protocol::ParsedEvent::unsupported_range)) {
    return std::unexpected(ProviderError::unsupported("Transferring this recurrence rule"));
  }
  auto tree = protocol::read_component(calendar.source);
  if (!tree) return std::unexpected(protocol::protocol_error("Invalid calendar"));
  std::vector<std::string> lines;
  std::size_t paired = 0;
  for (const auto& component : tree->components) {
    if (component.name != "VEVENT") continue;
    // The n-th VEVENT of the text is taken to be the n-th parsed event, so a surplus VEVENT is an
    // error. Other components, such as VTIMEZONE, do not advance the count.
    if (paired >= calendar.events.size()) {
      return std::unexpected(protocol::protocol_error("Calendar event identity mismatch"));
    }
    transfer::unmodelled_property_lines(component, identity_of(calendar.events[paired++]), false, lines);
  }
  // event_transfer_form_of_calendar runs a binary search over this result and depends on the
  // order.
  std::ranges::stable_sort(lines);
  return lines;
}

}  // namespace write

namespace transfer {

// Calls itself for child components, adding the child's name to the identity. Under "u:None", a
// property X-P with parameters B=2 and A=1 and value v gives "u:None/X-P;A=1;B=2:v". Without
// parameters the semicolon stays: "u:None/X-P;:v".
void unmodelled_property_lines(const protocol::Component& component, std::string_view identity, bool nested,
                               std::vector<std::string>& lines) {
  static constexpr std::array<std::string_view, 4> kNever = {"DTSTAMP", "CREATED", "SEQUENCE",
                                                             "LAST-MODIFIED"};
  static constexpr std::array<std::string_view, 16> kModelled = {
      "UID",    "DTSTART", "DTEND",   "DURATION",    "RRULE",    "RDATE",     "EXDATE",   "RECURRENCE-ID",
      "STATUS", "TRANSP",  "SUMMARY", "DESCRIPTION", "LOCATION", "ORGANIZER", "ATTENDEE", "ATTACH"};
  for (const auto& property : component.properties) {
    // Left out at each depth, so copies that differ only in time stamps or revision number give
    // the same lines.
    if (std::ranges::find(kNever, property.name) != kNever.end()) continue;
    // Modelled names are skipped only directly inside the event. In a child such as VALARM a name
    // like DESCRIPTION belongs to the child and is listed.
    if (!nested && std::ranges::find(kModelled, property.name) != kModelled.end()) continue;
    std::vector<std::string> parameters;
    for (const auto& parameter : property.parameters) {
      parameters.push_back(parameter.name + "=" + parameter.value.value_or(""));
    }
    std::ranges::sort(parameters);
    std::string line = std::string(identity) + "/" + property.name + ";";
    for (std::size_t i = 0; i < parameters.size(); ++i) line += (i == 0 ? "" : ";") + parameters[i];
    line += ":" + property.value;
    lines.push_back(std::move(line));
  }
  for (const auto& child : component.components) {
    unmodelled_property_lines(child, std::string(identity) + "/" + child.name, true, lines);
  }
}

// Fills in only receiving events that have no CONFERENCE, from the supplying event with the same
// UID and recurrence identity. An event without such a counterpart, or whose counterpart has no
// CONFERENCE, is left as it is, so a room line is not copied on its own.
std::expected<std::string, ProviderError> restore_meeting_properties(
    const protocol::ParsedCalendar& receiving, const protocol::ParsedCalendar& supplying) {
  const std::string_view line_break = receiving.source.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::pair<std::size_t, std::string>> insertions;
  for (std::size_t index = 0; index < receiving.events.size(); ++index) {
    auto target = QP_TRY(edits::find_component_for_edit(receiving.source, index));
    const auto has = [](const edits::EditTarget& t, std::string_view name) {
      return std::ranges::any_of(t.entries,
                                 [&](const edits::EditEntry& e) { return entry_name(e.text) == name; });
    };
    if (has(target, "CONFERENCE")) continue;
    const auto& event = receiving.events[index];
    std::size_t match = supplying.events.size();
    for (std::size_t i = 0; i < supplying.events.size(); ++i) {
      if (supplying.events[i].uid == event.uid && supplying.events[i].recurrence_id == event.recurrence_id) {
        match = i;
        break;
      }
    }
    if (match == supplying.events.size()) continue;
    auto source = QP_TRY(edits::find_component_for_edit(supplying.source, match));
    if (!has(source, "CONFERENCE")) continue;
    std::string block;
    for (const auto& entry : source.entries) {
      const std::string_view name = entry_name(entry.text);
      // The target can hold a room line although it has no CONFERENCE; checking each name against
      // it avoids a second one.
      if ((name != "CONFERENCE" && name != "X-CORVANE-MEET-ROOM") || has(target, name)) continue;
      // Takes the raw bytes rather than entry.text, then gives them the receiving calendar's line
      // ends. A CR is dropped only when an LF follows it.
      std::string bytes = supplying.source.substr(entry.start, entry.end - entry.start);
      std::string normalised;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        if (bytes[i] == '\n') {
          normalised += line_break;
        } else {
          normalised.push_back(bytes[i]);
        }
      }
      block += normalised;
    }
    insertions.emplace_back(target.end_offset, std::move(block));
  }
  std::string out = receiving.source;
  for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) out.insert(it->first, it->second);
  return out;
}

}  // namespace transfer

namespace edits {

// Matches components, properties and parameters by position, so the second tree must be a copy of
// the first in which only values changed. The std::min bounds keep the walk in range, but they
// cannot realign trees of different shape.
void collect_tzid_rewrites(const std::vector<protocol::Component>& read,
                           const std::vector<protocol::Component>& rewritten,
                           std::map<std::string, std::string, std::less<>>& rewrites) {
  for (std::size_t c = 0; c < std::min(read.size(), rewritten.size()); ++c) {
    const auto& a = read[c];
    const auto& b = rewritten[c];
    for (std::size_t p = 0; p < std::min(a.properties.size(), b.properties.size()); ++p) {
      const auto& pa = a.properties[p].parameters;
      const auto& pb = b.properties[p].parameters;
      for (std::size_t k = 0; k < std::min(pa.size(), pb.size()); ++k) {
        if (pa[k].name != "TZID" || !pa[k].value || !pb[k].value || *pa[k].value == *pb[k].value) continue;
        // Without its surrounding quotes, a quoted and a bare spelling of one zone share a key;
        // normalise_calendar_tzids strips them before its lookup too. If a name was rewritten in
        // two ways, the later pair wins.
        std::string_view key = *pa[k].value;
        while (!key.empty() && key.front() == '"') key.remove_prefix(1);
        while (!key.empty() && key.back() == '"') key.remove_suffix(1);
        rewrites.insert_or_assign(std::string(key), *pb[k].value);
      }
    }
    collect_tzid_rewrites(a.components, b.components, rewrites);
  }
}

}  // namespace edits

namespace protocol {

// Learns the renames by letting the zone recogniser change a copy of the tree, then applies them
// to the text instead of writing the tree out. Lines without a renamed TZID therefore keep their
// exact bytes.
std::expected<std::string, ProviderError> normalise_calendar_tzids(const ParsedCalendar& calendar) {
  auto tree = read_component(calendar.source);
  if (!tree) return std::unexpected(protocol_error("Invalid iCalendar syntax"));
  std::vector<Component> copy = tree->components;
  QP_CHECK(embedded_zones::recognise_embedded_vtimezone(copy));
  std::map<std::string, std::string, std::less<>> rewrites;
  edits::collect_tzid_rewrites(tree->components, copy, rewrites);
  if (rewrites.empty()) return calendar.source;

  std::string out = calendar.source;
  const auto lines = edits::content_lines(calendar.source);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string& text = line->text;
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> replacements;  // [from, to) → zone
    bool quoted = false;
    bool named = false;
    std::size_t piece_start = 0;
    // Splits the part before the first unquoted colon at its unquoted semicolons; the first piece
    // is the property name and is not examined. In "DTSTART;TZID=Foo:20240501T090000" the second
    // piece covers offsets 8 to 16, and the range to replace is 13 to 16.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const bool end = i == text.size();
      // The end of the text counts as a colon, so the last piece is closed even without a colon or
      // with a quote left open.
      const char c = end ? ':' : text[i];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (quoted && !end) continue;
      if (c != ';' && c != ':') continue;
      if (named) {
        const std::string_view piece(text.data() + piece_start, i - piece_start);
        const auto eq = piece.find('=');
        if (eq == 4 && equal_ignoring_ascii_case(piece.substr(0, 4), "TZID")) {
          std::string_view value = piece.substr(5);
          while (!value.empty() && value.front() == '"') value.remove_prefix(1);
          while (!value.empty() && value.back() == '"') value.remove_suffix(1);
          if (const auto found = rewrites.find(value); found != rewrites.end()) {
            // The range runs from after the equals sign to the separator, so surrounding quotes
            // are replaced together with the name.
            replacements.emplace_back(piece_start + 5, i, found->second);
          }
        }
      }
      named = true;
      piece_start = i + 1;
      if (c == ':') break;
    }
    if (replacements.empty()) continue;
    std::string rebuilt = text;
    for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) {
      rebuilt.replace(std::get<0>(*r), std::get<1>(*r) - std::get<0>(*r), std::get<2>(*r));
    }
    // The line's text comes without its ending, so the ending is read from the raw bytes. A last
    // line that had none stays without one.
    const std::string_view bytes(calendar.source.data() + line->start, line->end - line->start);
    if (bytes.ends_with("\r\n")) {
      rebuilt += "\r\n";
    } else if (bytes.ends_with('\n')) {
      rebuilt += '\n';
    }
    out.replace(line->start, line->end - line->start, rebuilt);
  }
  return out;
}

}  // namespace protocol

}  // namespace quillpost_ical
