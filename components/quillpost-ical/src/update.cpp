/*
 * Applies an edit to one event of a stored calendar while leaving the rest of the text as it was.
 * The stored and the edited event are both written by the same writer, and only the property names
 * on which the two results differ are replaced in the stored text. On the way each new line is
 * merged with the stored one, so parameters the model does not hold survive, and combinations that
 * cannot be merged are refused as unsupported. Throughout, an empty replacement stands for
 * removal.
 */
#include "quillpost_ical/update.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include "all_day_dates.hpp"
#include "ascii_text.hpp"
#include "event_writer_internal.hpp"
#include "sequence.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical {

namespace {

using protocol::protocol_error;
using protocol::ProviderError;

using quillpost_ical::ascii_text::entry_name;

ProviderError unsupported(quillpost_contracts::provider::FixedText text) {
  return ProviderError::unsupported(text);
}

// The parameters a changed property takes only from the canonical line.
bool reserved_parameter(std::string_view property, std::string_view parameter) {
  if (property == "ATTENDEE") {
    return parameter == "CN" || parameter == "CUTYPE" || parameter == "ROLE" || parameter == "PARTSTAT" ||
           parameter == "RSVP";
  }
  if (property == "ORGANIZER") return parameter == "CN";
  if (property == "DTSTART" || property == "DTEND" || property == "RDATE" || property == "EXDATE") {
    return parameter == "VALUE" || parameter == "TZID";
  }
  // Any other parameter, such as LANGUAGE, is carried over from the stored line by merge_name.
  return false;
}

// Puts bare property lines into a VEVENT so that the component reader accepts them. The lines must
// end with a line break, because the closing line is appended directly. The flag affects only the
// wording of errors.
std::expected<protocol::Component, ProviderError> read_wrapped(std::string_view lines, bool source) {
  std::string text(protocol::kBeginHead);
  text += "VEVENT\r\n";
  text += lines;
  text += protocol::kEndHead;
  text += "VEVENT\r\n";
  auto component = protocol::read_component(text);
  if (!component) {
    const bool missing = component.error() == "No component";
    if (source) {
      return std::unexpected(
          protocol_error(missing ? "Missing source component" : "Invalid source property"));
    }
    return std::unexpected(
        protocol_error(missing ? "Missing replacement component" : "Invalid replacement property"));
  }
  return std::move(*component);
}

// Returns the text to store for one property name. A stored "SUMMARY;LANGUAGE=en:Old" with the
// replacement "SUMMARY:New" gives "SUMMARY;LANGUAGE=en:New". With an empty replacement the loop
// over the wanted lines does not run and the result is empty, but the checks on the stored lines
// still apply.
std::expected<std::string, ProviderError> merge_name(std::string_view name, std::string_view stored_lines,
                                                     const std::string& replacement) {
  auto stored = QP_TRY(read_wrapped(stored_lines, true));
  auto wanted = QP_TRY(read_wrapped(replacement, false));

  if (name == "VALARM") {
    // Alarms are replaced as a whole, so each stored one may contain only what the edit can write
    // again. A REPEAT property, a parameter or a nested component would be lost, and the edit is
    // refused instead.
    for (const auto& alarm : stored.components) {
      const bool plain =
          alarm.components.empty() && std::ranges::all_of(alarm.properties, [](const protocol::Property& p) {
            return (p.name == "ACTION" || p.name == "TRIGGER" || p.name == "DESCRIPTION") &&
                   p.parameters.empty();
          });
      if (!plain)
        return std::unexpected(unsupported("Editing reminders with unrepresented alarm properties"));
    }
    return replacement;
  }
  if (name == "RDATE" || name == "EXDATE") {
    // Date lists are rewritten in full and have no stored partner line, so a parameter other than
    // these two could not be carried over.
    for (const auto& property : stored.properties) {
      for (const auto& parameter : property.parameters) {
        if (parameter.name != "VALUE" && parameter.name != "TZID") {
          return std::unexpected(unsupported("Editing recurrence dates with extra parameters"));
        }
      }
    }
  } else if (name != "ATTENDEE" && stored.properties.size() > 1) {
    return std::unexpected(unsupported("Editing duplicate calendar properties"));
  }

  std::string merged;
  for (const auto& line : wanted.properties) {
    const protocol::Property* partner = nullptr;
    if (name == "ATTENDEE") {
      for (const auto& candidate : stored.properties) {
        // Participants are paired by their exact value. An unmatched one is new and keeps just its
        // canonical parameters; two stored lines with the same value leave no clear partner.
        if (candidate.value != line.value) continue;
        if (partner) return std::unexpected(unsupported("Editing duplicate calendar participants"));
        partner = &candidate;
      }
    } else if (name != "RDATE" && name != "EXDATE" && !stored.properties.empty()) {
      partner = &stored.properties.front();
    }
    protocol::Property rebuilt = line;
    if (partner) {
      for (const auto& parameter : partner->parameters) {
        if (reserved_parameter(name, parameter.name)) continue;
        // The alternate representation describes the old text and would contradict the new one.
        if (parameter.name == "ALTREP") {
          return std::unexpected(unsupported("Editing text with an alternate representation"));
        }
        if (parameter.name == "VALUE" && (name == "SUMMARY" || name == "DESCRIPTION" || name == "LOCATION") &&
            parameter.value != "TEXT") {
          return std::unexpected(unsupported("Editing text with a non-text value type"));
        }
        if (!parameter.value) return std::unexpected(unsupported("Editing valueless calendar parameters"));
        // The stored parameter takes the place of a canonical one with the same name, so the name
        // does not appear twice.
        std::erase_if(rebuilt.parameters,
                      [&](const protocol::Parameter& p) { return p.name == parameter.name; });
        rebuilt.parameters.push_back(parameter);
      }
    }
    merged += edits::serialize_property(rebuilt);
  }
  return merged;
}

// An all-day event may be stored with a TZID on its dates; its canonical form is the same dates at UTC
// midnight without a zone, so that the stored and the edited event compare by their calendar dates.
void all_day_dates_in_utc(write::EventInput& input) {
  // Timed events and dates without a zone need no change. If the zone is not found, the function
  // also returns early and leaves both the instants and the zone as they were.
  if (!input.all_day || !input.tz) return;
  const date::time_zone* zone = detail::find_zone(*input.tz);
  if (!zone) return;
  const auto in_utc = [zone](protocol::DateTime& instant) {
    instant = detail::all_day_date_in_utc(*zone, instant);
  };
  in_utc(input.start);
  in_utc(input.end);
  if (input.fields.recurrence) {
    for (auto& instant : input.fields.recurrence->rdates) in_utc(instant);
    for (auto& instant : input.fields.recurrence->exdates) in_utc(instant);
  }
  input.tz.reset();
}

}  // namespace

namespace update {

// Joins the raw bytes of entries with the same name in text order, so three ATTENDEE lines become
// one string under one key. The target must have been found in this same text, since its offsets
// are used to cut it.
std::map<std::string, std::string, std::less<>> component_property_map(std::string_view text,
                                                                       const edits::EditTarget& target) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& entry : target.entries) {
    out[std::string(entry_name(entry.text))] += text.substr(entry.start, entry.end - entry.start);
  }
  return out;
}

// Looks at the names alone, so removing one of these properties counts as a change too.
bool touches_recurrence_pattern(const PropertyChanges& changes) {
  return std::ranges::any_of(changes, [](const auto& change) {
    const std::string& n = change.first;
    return n == "DTSTART" || n == "DTEND" || n == "RRULE" || n == "RDATE" || n == "EXDATE";
  });
}

// Besides the given changes, it always raises SEQUENCE and sets DTSTAMP and LAST-MODIFIED to now,
// overriding entries the caller passed for them.
std::expected<std::string, ProviderError> replace_event_properties(std::string_view text, std::size_t index,
                                                                   PropertyChanges changes,
                                                                   protocol::DateTime now) {
  auto target = QP_TRY(edits::find_component_for_edit(text, index));
  const auto stored = component_property_map(text, target);

  // An event without SEQUENCE gets 1, as if it had stood at 0; "SEQUENCE:4" gives 5. A second
  // SEQUENCE line is an error, even if both agree.
  std::uint64_t sequence = 1;
  std::size_t sequences = 0;
  for (const auto& entry : target.entries) {
    if (entry_name(entry.text) != "SEQUENCE") continue;
    if (++sequences > 1) return std::unexpected(protocol_error("Duplicate event sequence"));
    auto next = QP_TRY(detail::next_sequence(entry.text));
    sequence = next;
  }
  const std::string stamp = protocol::format_local(now, "UTC", "%Y%m%dT%H%M%SZ");
  changes.insert_or_assign("SEQUENCE", "SEQUENCE:" + std::to_string(sequence) + "\r\n");
  changes.insert_or_assign("DTSTAMP", "DTSTAMP:" + stamp + "\r\n");
  changes.insert_or_assign("LAST-MODIFIED", "LAST-MODIFIED:" + stamp + "\r\n");

  // All merging is finished before output starts, so a refused property ends the call with no
  // partly edited text. A name not yet in the event is merged against empty stored lines.
  for (auto& [name, replacement] : changes) {
    const auto found = stored.find(name);
    auto merged = QP_TRY(merge_name(
        name, found == stored.end() ? std::string_view() : std::string_view(found->second), replacement));
    replacement = std::move(merged);
  }

  std::string out;
  out.reserve(text.size() + 256);
  std::size_t cut = 0;
  std::set<std::string, std::less<>> placed;
  // Copies the text between changed entries as it stands; cut marks how far the input has been
  // used, which relies on entries being in text order.
  for (const auto& entry : target.entries) {
    const auto found = changes.find(entry_name(entry.text));
    if (found == changes.end()) continue;
    out.append(text.substr(cut, entry.start - cut));
    // The first entry of a name receives the whole replacement and later ones are dropped: lines
    // A1, B, A2 with a new A become A, B.
    if (placed.insert(found->first).second) out += found->second;
    cut = entry.end;
  }
  out.append(text.substr(cut, target.end_offset - cut));
  // Names the event did not have go in at the end of the component, in the order of the map.
  for (const auto& [name, replacement] : changes) {
    if (!placed.contains(name)) out += replacement;
  }
  out.append(text.substr(target.end_offset));
  return out;
}

}  // namespace update

namespace write {

// Returns the new calendar text with the index of the edited event, which is the event without a
// recurrence identity.
std::expected<std::pair<std::string, std::size_t>, ProviderError> update_event_calendar(
    const protocol::ParsedCalendar& calendar, const EventInput& input,
    std::optional<std::string_view> occurrence_identity, protocol::DateTime now) {
  if (occurrence_identity) return std::unexpected(unsupported("Editing an individual calendar occurrence"));
  // One event with a foreign UID or an unsupported range blocks the edit, even if it is not the
  // one being edited.
  if (std::ranges::any_of(calendar.events, [&](const protocol::ParsedEvent& e) {
        return e.unsupported_range || e.uid != input.uid;
      })) {
    return std::unexpected(unsupported("Editing unsupported or mixed-UID calendar resources"));
  }
  const auto master = std::ranges::find_if(
      calendar.events, [](const protocol::ParsedEvent& e) { return !e.recurrence_id.has_value(); });
  if (master == calendar.events.end()) {
    return std::unexpected(unsupported("Select an occurrence when editing a detached event"));
  }
  const auto index = static_cast<std::size_t>(master - calendar.events.begin());
  if (!master->fields) return std::unexpected(master->fields.error());

  EventInput baseline{master->uid,      master->title,   master->description,
                      master->location, *master->fields, master->start_tzid,
                      master->start,    master->end,     master->all_day};
  if (input.fields.attachments != baseline.fields.attachments) {
    return std::unexpected(unsupported("Changing calendar attachments requires source content"));
  }
  EventInput edited = input;
  // Unchanged times keep the zone they are stored in: an editor in another zone does not rewrite them.
  // Rewriting the zone of a series would move its occurrences across daylight-saving changes and part
  // its overrides from the occurrences they replace, for an edit of the title alone.
  if (edited.start == baseline.start && edited.end == baseline.end && edited.all_day == baseline.all_day)
    edited.tz = baseline.tz;
  // The lists were found equal above, so neither side needs them in the comparison. Stored ATTACH
  // lines stay untouched, because no change is recorded for them.
  edited.fields.attachments.clear();
  baseline.fields.attachments.clear();
  all_day_dates_in_utc(baseline);
  all_day_dates_in_utc(edited);
  // The stored addresses go back as stored; an address the edit adds passes the writer's checks.
  detail::StoredAddresses stored_addresses;
  if (baseline.fields.organizer) stored_addresses.insert(baseline.fields.organizer->email);
  for (const auto& attendee : baseline.fields.attendees) stored_addresses.insert(attendee.address.email);
  // Both texts use the same now, so a time stamp cannot show up as a difference.
  auto old_text = QP_TRY(detail::build_event_calendar(baseline, now, stored_addresses));
  auto new_text = QP_TRY(detail::build_event_calendar(edited, now, stored_addresses));
  auto old_target = QP_TRY(edits::find_component_for_edit(old_text, 0));
  auto new_target = QP_TRY(edits::find_component_for_edit(new_text, 0));
  const auto old_map = update::component_property_map(old_text, old_target);
  const auto new_map = update::component_property_map(new_text, new_target);

  update::PropertyChanges changes;
  std::set<std::string, std::less<>> names;
  for (const auto& [name, lines] : old_map) names.insert(name);
  for (const auto& [name, lines] : new_map) names.insert(name);
  for (const auto& name : names) {
    // The UID was checked to be equal, and replace_event_properties sets DTSTAMP and SEQUENCE
    // itself.
    if (name == "UID" || name == "DTSTAMP" || name == "CREATED" || name == "SEQUENCE") continue;
    const auto before = old_map.find(name);
    const auto after = new_map.find(name);
    if (before != old_map.end() && after != new_map.end() && before->second == after->second) continue;
    changes[name] = after == new_map.end() ? std::string() : after->second;
  }
  // An edit that changes nothing returns the source byte for byte, without raising SEQUENCE.
  if (changes.empty()) return std::pair{calendar.source, index};
  // Overrides refer to occurrences by their original time, so a new pattern could leave them
  // pointing at occurrences that no longer exist.
  if (calendar.events.size() > 1 && update::touches_recurrence_pattern(changes)) {
    return std::unexpected(unsupported("Changing a recurrence pattern with existing detached overrides"));
  }
  if (changes.contains("DTSTART") || changes.contains("DTEND")) changes.emplace("DURATION", std::string());

  auto stored_target = QP_TRY(edits::find_component_for_edit(calendar.source, index));
  const auto stored_map = update::component_property_map(calendar.source, stored_target);
  // Covers an event stored with a room line but no CONFERENCE: when the meeting changes, its URL
  // line goes too. emplace does not overwrite, so a URL entry already among the changes is kept.
  if (changes.contains("CONFERENCE") && stored_map.contains("X-CORVANE-MEET-ROOM") &&
      !stored_map.contains("CONFERENCE")) {
    changes.emplace("URL", std::string());
  }
  auto replaced = QP_TRY(update::replace_event_properties(calendar.source, index, std::move(changes), now));
  // Reads the result back with the same default zone, so an edit that yields unreadable text or
  // fields is reported instead of returned. Only properties within one event were replaced, so the
  // index still names it.
  auto check = QP_TRY(protocol::parse_event_calendar(replaced, calendar.default_zone));
  if (!check.events[index].fields) return std::unexpected(check.events[index].fields.error());
  return std::pair{std::move(replaced), index};
}

}  // namespace write

}  // namespace quillpost_ical
