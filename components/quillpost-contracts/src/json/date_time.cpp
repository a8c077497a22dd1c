/*
 * Writes and reads date-times and calendar dates as text. The date-time writer floors Unix seconds
 * to a day number and a second of the day, while the readers drive a Scanner that eats the text
 * from the front and stop at the first failure with a shared error text. Both readers get year,
 * month and day from scan_date, then check the day against the length of the month themselves. A
 * leap second is held as second 59 with a billion or more in nanos, and the date-time writer and
 * reader both rely on that form.
 */
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_platform/result.hpp"

#include <cstdint>

#include "quillpost_contracts/civil_day.hpp"
#include "quillpost_contracts/json/writer.hpp"

namespace quillpost_contracts::json {

namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Expects a value below 100, since the tens digit is not reduced any further.
void two_digits(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Pads to four digits and adds a sign only outside 0 to 9999: 33 becomes 0033, 12024 becomes
// +12024 and -5 becomes -0005.
void write_year(std::string& out, std::int64_t year) {
  if (year < 0 || year > 9999) out.push_back(year < 0 ? '-' : '+');
  auto magnitude = static_cast<std::uint64_t>(year < 0 ? -year : year);
  std::string digits = std::to_string(magnitude);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

void write_civil(std::string& out, const CivilDay& c) {
  write_year(out, c.year);
  out.push_back('-');
  two_digits(out, c.month);
  out.push_back('-');
  two_digits(out, c.day);
}

// A cursor over the text with the scanning rules of the relaxed reader.
struct Scanner {
  // The text not read yet; a successful read shortens it from the front.
  std::string_view s;

  bool empty() const { return s.empty(); }
  char front() const { return s.front(); }
  static bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }
  void skip_blanks() {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  }

  // Between `min` and `max` digits; fewer bytes than `min` left is "premature end".
  std::expected<std::int64_t, std::string_view> number(std::size_t min, std::size_t max) {
    if (s.size() < min) return std::unexpected(kDateTooShort);
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < s.size() && i < max; ++i) {
      char c = s[i];
      if (c < '0' || c > '9') break;
      // Tested before multiplying, because a signed year is read with no practical digit limit and
      // the product could overflow. The bound is exact, so INT64_MAX itself still reads.
      if (value > (INT64_MAX - (c - '0')) / 10) return std::unexpected(kDateOutOfRange);
      value = value * 10 + (c - '0');
    }
    // Too few digits with enough bytes left is invalid, not short: with a min of 2, "7:" fails
    // here while "7" fails at the top.
    if (i < min) return std::unexpected(kDateInvalid);
    s.remove_prefix(i);
    return value;
  }

  std::expected<void, std::string_view> literal(char c) {
    if (s.empty()) return std::unexpected(kDateTooShort);
    if (s.front() != c) return std::unexpected(kDateInvalid);
    s.remove_prefix(1);
    return {};
  }
};

struct DateParts {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// `fixed` asks for the full-width fields of a date-time: a four-digit year, two-digit month and day.
std::expected<DateParts, std::string_view> scan_date(Scanner& sc, bool fixed) {
  // A calendar date may be written 2024-3-7, while a date-time needs 2024-03-07.
  std::size_t field = fixed ? 2 : 1;
  std::int64_t year = 0;
  // A signed year of any length is read too, in date-times as well: the writer gives a year outside 0 to
  // 9999 its sign, and the rows the store keeps (a message's received time among them, which a server may
  // put anywhere up to year 262142) must read back what was written, or the row could not be read at all.
  if (!sc.empty() && (sc.front() == '+' || sc.front() == '-')) {
    bool negative = sc.front() == '-';
    sc.s.remove_prefix(1);
    auto digits = QP_TRY(sc.number(1, SIZE_MAX));
    year = negative ? -digits : digits;
  } else {
    auto digits = QP_TRY(sc.number(fixed ? 4 : 1, 4));
    year = digits;
  }
  if (year < kMinYear || year > kMaxYear) return std::unexpected(kDateOutOfRange);
  if (auto r = sc.literal('-'); !r) return std::unexpected(r.error());
  auto month = QP_TRY(sc.number(field, 2));
  if (month < 1 || month > 12) return std::unexpected(kDateOutOfRange);
  if (auto r = sc.literal('-'); !r) return std::unexpected(r.error());
  auto day = QP_TRY(sc.number(field, 2));
  if (day < 1 || day > 31) return std::unexpected(kDateOutOfRange);
  return DateParts{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

}  // namespace

void write_date_time(std::string& out, DateTime value) {
  std::int64_t secs = value.unix_seconds;
  std::uint32_t nanos = value.nanos;
  // Nanos of a billion or more mark a leap second: 1,500,000,000 on second 59 is written as
  // 60.500.
  bool leap = nanos >= kNanosPerSecond;
  if (leap) nanos -= kNanosPerSecond;
  // Integer division truncates toward zero, so negative seconds are rounded down by hand: -1 gives
  // day -1 and second 86399, not day 0 and second -1.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  auto of_day = static_cast<unsigned>(secs - days * 86400);
  write_civil(out, civil_from_days(days));
  out.push_back('T');
  two_digits(out, of_day / 3600);
  out.push_back(':');
  two_digits(out, of_day / 60 % 60);
  out.push_back(':');
  two_digits(out, leap ? 60 : of_day % 60);
  if (nanos != 0) {
    char digits[9];
    std::uint32_t rest = nanos;
    // Filled from the right so that leading zeros stay, then cut to 3, 6 or 9 digits without
    // losing a nonzero one: 5,000,000 gives .005 and 1,500 gives .000001500.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    std::size_t count = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    out.push_back('.');
    out.append(digits, count);
  }
  out.push_back('Z');
}

std::string format_date_time(DateTime value) {
  std::string out;
  write_date_time(out, value);
  return out;
}

std::expected<DateTime, std::string_view> parse_date_time(std::string_view text) {
  Scanner sc{text};
  auto date = QP_TRY(scan_date(sc, true));
  if (sc.empty()) return std::unexpected(kDateTooShort);
  if (char c = sc.front(); c == 'T' || c == 't' || c == ' ') {
    sc.s.remove_prefix(1);
  } else {
    return std::unexpected(kDateInvalid);
  }
  auto hour = QP_TRY(sc.number(2, 2));
  if (hour > 23) return std::unexpected(kDateOutOfRange);
  if (auto r = sc.literal(':'); !r) return std::unexpected(r.error());
  auto minute = QP_TRY(sc.number(2, 2));
  if (minute > 59) return std::unexpected(kDateOutOfRange);
  if (auto r = sc.literal(':'); !r) return std::unexpected(r.error());
  auto second = QP_TRY(sc.number(2, 2));
  if (second > 60) return std::unexpected(kDateOutOfRange);
  std::uint32_t nanos = 0;
  if (!sc.empty() && sc.front() == '.') {
    sc.s.remove_prefix(1);
    if (sc.empty()) return std::unexpected(kDateTooShort);
    std::size_t count = 0;
    while (!sc.empty() && sc.front() >= '0' && sc.front() <= '9') {
      // Digits past the ninth are consumed but dropped, so a longer fraction is truncated, not
      // rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.front() - '0');
      ++count;
      sc.s.remove_prefix(1);
    }
    if (count == 0) return std::unexpected(kDateInvalid);
    // Scales a short fraction to nanoseconds: .25 is read as 25 with a count of 2, and seven more
    // zeros make 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  sc.skip_blanks();
  std::int64_t offset = 0;
  if (sc.empty()) return std::unexpected(kDateTooShort);
  auto starts_utc = [&] {
    if (sc.s.size() < 3) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(sc.s[0]) == 'u' && lower(sc.s[1]) == 't' && lower(sc.s[2]) == 'c';
  };
  // UTC in any letter case, Z and a numeric offset are the accepted zones. A date-time without a
  // zone fails.
  if (starts_utc()) {
    sc.s.remove_prefix(3);
  } else if (sc.front() == 'Z' || sc.front() == 'z') {
    sc.s.remove_prefix(1);
  } else if (sc.front() == '+' || sc.front() == '-') {
    bool negative = sc.front() == '-';
    sc.s.remove_prefix(1);
    auto two = [&]() -> std::expected<int, std::string_view> {
      if (sc.s.size() < 2) return std::unexpected(kDateTooShort);
      char a = sc.s[0], b = sc.s[1];
      if (a < '0' || a > '9' || b < '0' || b > '9') return std::unexpected(kDateInvalid);
      sc.s.remove_prefix(2);
      return (a - '0') * 10 + (b - '0');
    };
    auto hours = QP_TRY(two());
    // The colon is optional, so +0530 and +05:30 both give 19,800 seconds.
    if (!sc.empty() && sc.front() == ':') sc.s.remove_prefix(1);
    auto minutes = QP_TRY(two());
    offset = hours * 3600 + minutes * 60;
    if (offset >= 86400) return std::unexpected(kDateOutOfRange);
    if (negative) offset = -offset;
  } else {
    return std::unexpected(kDateInvalid);
  }
  sc.skip_blanks();
  if (!sc.empty()) return std::unexpected(kDateTooLong);

  // Checked only once the whole text has been read, so a malformed tail after 2023-02-30 is
  // reported ahead of the impossible day.
  if (date.day > days_in_month(date.year, date.month)) return std::unexpected(kDateOutOfRange);
  bool leap = second == 60;
  // Subtracting the offset gives UTC: 00:30 at +01:00 falls at 23:30 on the day before. A second
  // of 60 counts as 59 here and is kept apart through nanos.
  std::int64_t secs = days_from_civil({date.year, date.month, date.day}) * 86400 + hour * 3600 + minute * 60 +
                      (leap ? 59 : second) - offset;
  if (leap) nanos += kNanosPerSecond;
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  // The offset can carry a date at the edge of the range into a year outside it, so the year is
  // checked again after the shift.
  auto year = civil_from_days(days).year;
  if (year < kMinYear || year > kMaxYear) return std::unexpected(kDateOutOfRange);
  return DateTime{secs, nanos};
}

void write_calendar_date(std::string& out, CalendarDate date) {
  write_civil(out, {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day())});
}

std::expected<CalendarDate, std::string_view> parse_calendar_date(std::string_view text) {
  Scanner sc{text};
  auto date = QP_TRY(scan_date(sc, false));
  // Nothing may follow the day here, not even blanks, unlike in a date-time.
  if (!sc.empty()) return std::unexpected(kDateTooLong);
  if (date.day > days_in_month(date.year, date.month)) return std::unexpected(kDateOutOfRange);
  // A calendar date holds years -32767..32767.
  if (date.year < -32767 || date.year > 32767) return std::unexpected(kDateOutOfRange);
  return CalendarDate{std::chrono::year(static_cast<int>(date.year)), std::chrono::month(date.month),
                      std::chrono::day(date.day)};
}

}  // namespace quillpost_contracts::json
