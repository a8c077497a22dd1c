#pragma once
// Writing calendar text: the checks every written value passes, properties and date values as
// content lines, and the complete calendar of one new appointment.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_ical/event_calendar.hpp"

namespace quillpost_ical::edits {

/// 1 to `max_bytes` bytes without a control character. Error: Protocol "Invalid calendar property value".
std::expected<void, protocol::ProviderError> check_property_value(std::string_view value,
                                                                  std::size_t max_bytes);

/// At most 2 MiB, no control character but TAB and LF. Error: Protocol "Calendar text is too large or
/// contains unsupported control characters".
std::expected<void, protocol::ProviderError> check_text_value(std::string_view text);

/// "NAME:value" (escaped for TEXT names), folded, with CRLF.
std::string simple_property_line(std::string_view name, std::string_view value);

/// A property with its parameters in ascending name order, folded, with CRLF.
std::string serialize_property(const protocol::Property& property);

/// ORGANIZER or ATTENDEE for a plain address ("mailto:" + address; CN quoted with RFC 6868 escapes).
/// Errors (Protocol): "Invalid calendar property value", "Use a plain calendar email address", and
/// those of `check_text_value` for the name.
std::expected<protocol::Property, protocol::ProviderError> calendar_address_property(
    std::string_view name, const quillpost_contracts::model::Address& address);

}  // namespace quillpost_ical::edits

namespace quillpost_ical::write {

/// One appointment to be written.
struct EventInput {
  std::string uid;
  std::string title;
  std::string description;
  std::string location;
  EventComponentFields fields;
  /// The IANA zone timed values are written in; none: UTC.
  std::optional<std::string> tz;
  protocol::DateTime start;
  protocol::DateTime end;
  bool all_day = false;
};

/// The complete calendar of a new appointment, read back by the event parser before it is returned.
/// Errors: Protocol "Too many calendar participants or reminders", "Calendar content is too large",
/// "Invalid calendar creation date", "Appointment end must follow its start", "Too many calendar
/// recurrence dates", "Meeting links must use HTTPS", "Meeting provider and room ID do not match",
/// "Invalid recurrence rule"; Unsupported "Adding calendar attachments requires source content";
/// those of the value checks, of `format_date_value` and of the parser.
std::expected<std::string, protocol::ProviderError> build_event_calendar(const EventInput& input,
                                                                         protocol::DateTime now);

}  // namespace quillpost_ical::write

namespace quillpost_ical::protocol {

/// A DTSTART-like line for `instant`: VALUE=DATE for an all-day input, UTC without a zone, else TZID
/// and local time. Errors (Protocol): "Calendar dates require whole seconds and years 1 through 9999",
/// "All-day dates use UTC midnight with no timezone", "Unknown calendar timezone"; Unsupported
/// "Second occurrence of an ambiguous local time".
std::expected<std::string, ProviderError> format_date_value(const write::EventInput& input,
                                                            std::string_view name, DateTime instant);

}  // namespace quillpost_ical::protocol
