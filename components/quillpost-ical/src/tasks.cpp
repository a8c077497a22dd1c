/*
 * Reads a task from a calendar resource that holds exactly one VTODO, and tells whether a
 * calendar's METHOD is REQUEST. Task parsing runs from cheap checks to costly ones: size, nesting,
 * outer frame, component tree, and then the single properties. The first failure ends it with an
 * error, so a caller never gets a half-filled task.
 */
#include "quillpost_ical/tasks.hpp"

#include <algorithm>
#include <charconv>

#include "nesting_scan.hpp"
#include "quillpost_ical/edits.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ical {

namespace edits {

namespace model = quillpost_contracts::model;
using protocol::protocol_error;
using protocol::ProviderError;

// An absent property gives an empty optional, not an error, so callers can tell "no date" from a
// bad one.
std::expected<std::optional<model::TaskDate>, ProviderError> read_task_date(
    const std::vector<protocol::Property>& properties, std::string_view name) {
  const protocol::Property* property = protocol::find_property(properties, name);
  if (!property) return std::optional<model::TaskDate>();
  // The length decides between date and instant, whatever a VALUE parameter says: "20240501"
  // becomes the date 2024-05-01, while "20240501T090000Z" is read as an instant.
  if (property->value.size() == 8) {
    auto day = protocol::parse_date_text(property->value, {}, "UTC");
    if (!day) return std::unexpected(protocol_error("Invalid task date"));
    return model::TaskDate::date(protocol::format_local(*day, "UTC", "%Y-%m-%d"));
  }
  auto instant = QP_TRY(protocol::parse_date_value(*property, "UTC"));
  return model::TaskDate::instant(instant);
}

// Absent and empty both read as 0. One leading "+" is accepted, so "+5" gives 5.
std::expected<std::uint8_t, ProviderError> read_task_number(const std::vector<protocol::Property>& properties,
                                                            std::string_view name, std::uint8_t max) {
  const std::string text = protocol::property_text(properties, name);
  std::string_view value = text;
  if (value.empty()) return std::uint8_t{0};
  if (value.starts_with('+')) value.remove_prefix(1);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The second emptiness check catches a lone "+". The end comparison refuses trailing characters,
  // as in "5x". Values above 255 count as invalid, so with a maximum of 100 the text "300" gives
  // this error and "101" the range error below.
  if (value.empty() || value.front() == '-' || ec != std::errc() || end != value.data() + value.size() ||
      number > 255)
    return std::unexpected(protocol_error("Invalid task number"));
  if (number > max) return std::unexpected(protocol_error("Task number outside range"));
  return static_cast<std::uint8_t>(number);
}

std::expected<ParsedTask, ProviderError> parse_task_calendar(std::string_view text) {
  if (text.size() > protocol::kMaxEventCalendarBytes) {
    return std::unexpected(ProviderError::too_large(protocol::kMaxEventCalendarBytes));
  }
  const std::string unfolded = protocol::unfold(text);
  // Nesting is checked on the flat text before read_component builds a tree from it. The component
  // count is given the largest possible limit, so depth is the bound that matters here.
  switch (detail::scan_nesting(unfolded, protocol::kMaxComponentDepth, static_cast<std::size_t>(-1),
                               detail::LeadingSpace::Kept)) {
    case detail::NestingFault::TooDeep:
    case detail::NestingFault::TooMany:
      return std::unexpected(protocol_error("Task nesting exceeds limits"));
    case detail::NestingFault::EndWithNothingOpen:
      return std::unexpected(protocol_error("Invalid task nesting"));
    case detail::NestingFault::LeftOpen:
      return std::unexpected(protocol_error("Incomplete task calendar"));
    case detail::NestingFault::None:
      break;
  }
  const std::string_view framed = detail::trim_space(unfolded);
  if (!framed.starts_with("BEGIN:VCALENDAR") || !framed.ends_with("END:VCALENDAR")) {
    return std::unexpected(protocol_error("Incomplete task calendar"));
  }
  auto calendar = protocol::read_component(framed);
  if (!calendar) return std::unexpected(protocol_error("Invalid task calendar"));
  const auto todos = vtodo_components(calendar->components);
  const bool other = std::ranges::any_of(calendar->components, [](const protocol::Component& c) {
    return c.name != "VTODO" && c.name != "VTIMEZONE";
  });
  // Time zone definitions may accompany the task; a second VTODO or another kind of component,
  // such as a VEVENT, is refused.
  if (todos.size() != 1 || other)
    return std::unexpected(ProviderError::unsupported("One VTODO per resource"));
  // Refers into the parsed calendar, which must outlive the reads below.
  const auto& properties = todos.front()->properties;

  ParsedTask task;
  task.uid = protocol::property_text(properties, "UID");
  if (task.uid.empty()) return std::unexpected(protocol_error("Task UID is required"));
  const auto status = model::task_status_from_ical(protocol::property_text(properties, "STATUS"));
  if (!status) return std::unexpected(protocol_error("Invalid task status"));
  task.status = *status;
  task.title = protocol::property_text(properties, "SUMMARY");
  task.description = protocol::property_text(properties, "DESCRIPTION");
  auto start = QP_TRY(read_task_date(properties, "DTSTART"));
  task.start = std::move(start);
  auto due = QP_TRY(read_task_date(properties, "DUE"));
  task.due = std::move(due);
  // DUE alone decides the zone when it is present, even if it names none; DTSTART is consulted
  // only when there is no DUE.
  const protocol::Property* zoned = protocol::find_property(properties, "DUE");
  if (!zoned) zoned = protocol::find_property(properties, "DTSTART");
  if (zoned) task.tz = protocol::resolve_tzid(zoned->parameters);
  // A completed task counts as 100 percent and its PERCENT-COMPLETE is not read, so a malformed
  // one there causes no error.
  if (task.status == model::TaskStatus::Completed) {
    task.percent_complete = 100;
  } else {
    auto percent = QP_TRY(read_task_number(properties, "PERCENT-COMPLETE", 100));
    task.percent_complete = percent;
  }
  auto priority = QP_TRY(read_task_number(properties, "PRIORITY", 9));
  task.priority = priority;
  if (const protocol::Property* completed = protocol::find_property(properties, "COMPLETED")) {
    auto at = QP_TRY(protocol::parse_date_value(*completed, "UTC"));
    task.completed_at = at;
  }
  return task;
}

}  // namespace edits

namespace protocol {

// Text that is too large or cannot be read gives false, the same answer as a calendar with another
// method or none.
bool calendar_method_is_request(std::string_view text) {
  if (text.size() > kMaxEventCalendarBytes) return false;
  auto calendar = read_component(text);
  if (!calendar) return false;
  const Property* method = find_property(calendar->properties, "METHOD");
  // Any other length cannot be REQUEST. The loop below then folds ASCII letters, so "request"
  // matches as well.
  if (!method || method->value.size() != 7) return false;
  std::string value = method->value;
  for (auto& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value == "REQUEST";
}

}  // namespace protocol

}  // namespace quillpost_ical
