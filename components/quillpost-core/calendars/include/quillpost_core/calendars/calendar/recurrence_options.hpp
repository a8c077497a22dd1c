#pragma once
// The recurrence editor's simple choices turned into an iCalendar RRULE: how often, every how many
// periods, on which weekdays, and until a date or for a number of times.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::recurrence_options {

/// The choices of the recurrence editor, from which an RRULE is built.
struct RecurrenceOptions {
  /// "Daily", "Weekly", "Monthly" or "Yearly".
  std::string frequency;
  std::uint16_t interval = 0;
  /// ISO weekdays: Monday = 1, Sunday = 7.
  std::vector<std::uint8_t> weekdays;
  std::optional<std::uint16_t> count;
  /// Inclusive calendar date in the event's time zone.
  std::optional<std::string> until_date;
  quillpost_contracts::DateTime start;
  bool all_day = false;
  /// "UTC" when not given.
  std::optional<std::string> tz;

  friend bool operator==(const RecurrenceOptions&, const RecurrenceOptions&) = default;
  friend constexpr auto describe(std::type_identity<RecurrenceOptions>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = RecurrenceOptions;
    return reflect::record<R>(
        {"RecurrenceOptions", "quillpost_core::recurrence_options"},
        reflect::field("frequency", &R::frequency), reflect::field("interval", &R::interval),
        reflect::documented_field("weekdays", &R::weekdays, "ISO weekdays: Monday = 1, Sunday = 7."),
        reflect::field("count", &R::count),
        reflect::documented_field("until_date", &R::until_date,
                                  "Inclusive calendar date in the event's time zone."),
        reflect::field("start", &R::start), reflect::field("all_day", &R::all_day),
        reflect::field("tz", &R::tz));
  }
};

/// The rule the choices describe, its parts always in the order FREQ (with BYMONTH and BYMONTHDAY taken
/// from the start's local date), INTERVAL, BYDAY (weekly only; the start's local weekday when none is
/// chosen), COUNT, UNTIL (a date for all-day events, else 23:59:59 local on the end date in UTC); no
/// dates added or excluded. Pure: reads nothing and keeps nothing. Errors ("Protocol"): "Invalid
/// recurrence interval, days or end range", "Invalid recurrence time zone", "Choose a supported
/// recurrence frequency", "Weekdays can only be selected for weekly recurrence", "Choose a valid
/// recurrence end date", "Recurrence cannot end before it starts", "Invalid recurrence end date in this
/// time zone".
std::expected<quillpost_contracts::model::Recurrence, CoreError> rrule_from_options(
    RecurrenceOptions options);

}  // namespace quillpost_core::recurrence_options
