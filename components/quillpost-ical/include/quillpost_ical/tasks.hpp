#pragma once
// Task resources: one VTODO per calendar text read into a flat task record, and the test that tells a
// scheduling request among the calendar parts of mail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/task.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/dates.hpp"

namespace quillpost_ical::edits {

/// The flat record of one task resource.
struct ParsedTask {
  std::string uid;
  std::string title;
  std::string description;
  std::optional<quillpost_contracts::model::TaskDate> start;
  std::optional<quillpost_contracts::model::TaskDate> due;
  /// The TZID of DUE, or of DTSTART when there is no DUE.
  std::optional<std::string> tz;
  quillpost_contracts::model::TaskStatus status = quillpost_contracts::model::TaskStatus::NeedsAction;
  std::uint8_t percent_complete = 0;
  std::uint8_t priority = 0;
  std::optional<protocol::DateTime> completed_at;
  friend bool operator==(const ParsedTask&, const ParsedTask&) = default;
};

/// Reads a task resource. Errors: TooLarge (4194304); Protocol "Task nesting exceeds limits", "Invalid
/// task nesting", "Incomplete task calendar", "Invalid task calendar", "Task UID is required", "Invalid
/// task status", "Invalid task date", "Invalid task number", "Task number outside range"; Unsupported
/// "One VTODO per resource"; the date reader's errors.
std::expected<ParsedTask, protocol::ProviderError> parse_task_calendar(std::string_view text);

/// DTSTART or DUE: an 8-digit day as a Date ("%Y-%m-%d"), any other value as an Instant.
std::expected<std::optional<quillpost_contracts::model::TaskDate>, protocol::ProviderError> read_task_date(
    const std::vector<protocol::Property>& properties, std::string_view name);

/// PERCENT-COMPLETE or PRIORITY: 0 when empty, else an unsigned number up to `max` ("Invalid task number"
/// for anything but digits after an optional "+", or above 255; "Task number outside range" above `max`).
std::expected<std::uint8_t, protocol::ProviderError> read_task_number(
    const std::vector<protocol::Property>& properties, std::string_view name, std::uint8_t max);

}  // namespace quillpost_ical::edits

namespace quillpost_ical::protocol {

/// The calendar's METHOD is REQUEST (any case). Never fails: an unreadable text answers no.
bool calendar_method_is_request(std::string_view text);

}  // namespace quillpost_ical::protocol
