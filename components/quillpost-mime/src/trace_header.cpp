// Comparison of sent and stored message bytes, allowing the import service's one trace line.

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "quillpost_mime/trace_header.hpp"
#include "utf8_internal.hpp"

namespace quillpost_mime {
namespace {

constexpr std::size_t kMaxPrefix = 2048;
constexpr std::size_t kMaxTraceLine = 998;

bool all_digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(long long year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Day of the week of a Gregorian date, 0 for Monday; years from 1900 on.
int weekday(long long year, int month, int day) {
  // Count days from Monday 1 January 1900.
  const long long y = year - 1900;
  long long days = y * 365 + (y + 3) / 4 - (y + 99) / 100 + (y + 299) / 400;
  for (int m = 1; m < month; ++m) days += days_in_month(year, m);
  days += day - 1;
  return static_cast<int>(days % 7);
}

// A year of at least four digits as a year the calendar repeats: the Gregorian calendar repeats every 400
// years, so leap years and days of the week follow from the year modulo 400. Nothing below 1900.
std::optional<long long> calendar_year(std::string_view digits) {
  if (!all_digits(digits, 4, digits.size())) return std::nullopt;
  std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.size() < 4 || (significant.size() == 4 && number(significant) < 1900)) return std::nullopt;
  int modulo = 0;
  for (char c : significant) modulo = (modulo * 10 + (c - '0')) % 400;
  return 2000 + modulo;
}

// Whether `text` is comments and blanks only (RFC 5322 CFWS): comments may nest and hold quoted pairs.
bool is_comments(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return false;
      --depth;
    } else if (c == '\\' && depth > 0) {
      if (++i == text.size()) return false;
    } else if (depth == 0 && c != ' ' && c != '\t') {
      return false;
    }
  }
  return depth == 0;
}

// RFC 5322 section 3.3 date-time, as words joined by single spaces: the day must exist in its month, and a
// day of the week must be the one the date falls on.
bool is_rfc5322_date(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::optional<int> named_day;
  // The day of the week and its comma; the blank after them is optional.
  if (text.size() >= 4 && text[3] == ',') {
    const auto* day = std::find(kDays.begin(), kDays.end(), text.substr(0, 3));
    if (day == kDays.end()) return false;
    named_day = static_cast<int>(day - kDays.begin());
    text.remove_prefix(4);
    if (text.starts_with(' ')) text.remove_prefix(1);
  }
  // Day, month, year and time, then the zone and what follows it.
  std::array<std::string_view, 4> w;
  for (auto& word : w) {
    const std::size_t end = text.find(' ');
    if (end == std::string_view::npos) return false;
    word = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  const auto* month = std::find(kMonths.begin(), kMonths.end(), w[1]);
  if (month == kMonths.end()) return false;
  const auto year = calendar_year(w[2]);
  if (!year) return false;
  const int month_number = static_cast<int>(month - kMonths.begin()) + 1;
  if (!all_digits(w[0], 1, 2) || number(w[0]) < 1 || number(w[0]) > days_in_month(*year, month_number))
    return false;
  if (named_day && *named_day != weekday(*year, month_number, number(w[0]))) return false;
  std::string_view time = w[3];
  if (time.size() != 5 && time.size() != 8) return false;
  if (!all_digits(time.substr(0, 2), 2, 2) || time[2] != ':' || !all_digits(time.substr(3, 2), 2, 2))
    return false;
  if (number(time.substr(0, 2)) > 23 || number(time.substr(3, 2)) > 59) return false;
  if (time.size() == 8 &&
      (time[5] != ':' || !all_digits(time.substr(6, 2), 2, 2) || number(time.substr(6, 2)) > 60)) {
    return false;
  }
  std::string_view zone = text.substr(0, 5);
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !all_digits(zone.substr(1), 4, 4) ||
      number(zone.substr(3, 2)) > 59) {
    return false;
  }
  // Comments such as "(UTC)" may follow: they are white space in the grammar.
  return is_comments(text.substr(5));
}

}  // namespace

bool mime_matches_with_trace_header(std::string_view expected, std::string_view stored) {
  std::size_t n = expected.size();
  std::size_t m = stored.size();
  if (n == 0) return false;
  if (m == n) return stored == expected;
  if (m < n) return false;
  std::size_t p = m - n;
  if (p == 0 || p > kMaxPrefix || p < 10) return false;
  if (stored.substr(p) != expected) return false;
  std::string_view prefix = stored.substr(0, p);
  if (!prefix.starts_with("Received: ") || !prefix.ends_with("\r\n")) return false;
  std::string_view text = prefix.substr(0, p - 2);
  if (!detail::is_valid_utf8(text)) return false;

  std::size_t start = 0;
  bool first = true;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool at_break = i + 1 < text.size() + 1 && i < text.size() && text[i] == '\r' && i + 1 < text.size() &&
                    text[i + 1] == '\n';
    if (i != text.size() && !at_break) continue;
    std::string_view line = text.substr(start, i - start);
    if (line.empty() || line.size() > kMaxTraceLine) return false;
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    }
    if (!first && line.front() != ' ' && line.front() != '\t') return false;
    first = false;
    start = i + 2;
    if (at_break) ++i;
  }

  std::vector<std::string_view> words;
  std::size_t w = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (w < text.size()) {
    while (w < text.size() && ws(text[w])) ++w;
    std::size_t e = w;
    while (e < text.size() && !ws(text[e])) ++e;
    if (e > w) words.push_back(text.substr(w, e - w));
    w = e;
  }
  if (words.size() < 10) return false;
  if (words[0] != "Received:" || words[1] != "from" || !all_digits(words[2], 1, 20)) return false;
  if (words[3] != "named" || words[4] != "unknown" || words[5] != "by" || words[6] != kGmailImportTraceHost ||
      words[7] != "with" || words[8] != "HTTPREST;") {
    return false;
  }
  std::string date;
  for (std::size_t i = 9; i < words.size(); ++i) {
    if (i > 9) date.push_back(' ');
    date += words[i];
  }
  return is_rfc5322_date(date);
}

}  // namespace quillpost_mime
