#pragma once
// The JSON text form of date-times (RFC 3339 in UTC) and calendar dates.

#include <expected>
#include <string>
#include <string_view>

#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::json {

inline constexpr std::string_view kDateInvalid = "input contains invalid characters";
inline constexpr std::string_view kDateTooShort = "premature end of input";
inline constexpr std::string_view kDateTooLong = "trailing input";
inline constexpr std::string_view kDateOutOfRange = "input is out of range";
inline constexpr std::string_view kDateImpossible = "no possible date and time matching input";
inline constexpr std::string_view kDateNotEnough = "input is not enough for unique date and time";

/// Appends the instant, without quotation marks: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
/// Years outside 0..9999 carry their sign and at least four digits; a leap second is written as
/// second 60.
void write_date_time(std::string& out, DateTime value);
std::string format_date_time(DateTime value);

/// Reads an RFC 3339 date-time, relaxed: "T", "t" or a blank between date and time; a fraction
/// of one or more digits (beyond nine ignored); blanks before the offset; the offset "Z", "z",
/// "UTC" in any case, or ±HH[:]MM; nothing but blanks after it. The result is in UTC.
/// Errors are the texts above (kDate*).
std::expected<DateTime, std::string_view> parse_date_time(std::string_view text);

/// Appends a calendar date "YYYY-MM-DD", without quotation marks.
void write_calendar_date(std::string& out, CalendarDate date);
/// Reads "YYYY-MM-DD" (the date part of the date-time form) and nothing else.
std::expected<CalendarDate, std::string_view> parse_calendar_date(std::string_view text);

}  // namespace quillpost_contracts::json
