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

long long big_number(std::string_view s) {
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// RFC 5322 section 3.3 date-time, as words joined by single spaces: the day must exist in its month, and a
// day of the week must be the one the date falls on.
bool is_rfc5322_date(std::string_view text) {
  std::vector<std::string_view> w;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      w.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::size_t k = 0;
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::optional<int> named_day;
  if (!w.empty() && w[0].size() == 4 && w[0].back() == ',') {
    const auto* day = std::find(kDays.begin(), kDays.end(), w[0].substr(0, 3));
    if (day == kDays.end()) return false;
    named_day = static_cast<int>(day - kDays.begin());
    k = 1;
  }
  if (w.size() < k + 5) return false;
  const auto* month = std::find(kMonths.begin(), kMonths.end(), w[k + 1]);
  if (month == kMonths.end()) return false;
  if (!all_digits(w[k + 2], 4, 9) || big_number(w[k + 2]) < 1900) return false;
  const long long year = big_number(w[k + 2]);
  const int month_number = static_cast<int>(month - kMonths.begin()) + 1;
  if (!all_digits(w[k], 1, 2) || number(w[k]) < 1 || number(w[k]) > days_in_month(year, month_number))
    return false;
  if (named_day && *named_day != weekday(year, month_number, number(w[k]))) return false;
  std::string_view time = w[k + 3];
  if (time.size() != 5 && time.size() != 8) return false;
  if (!all_digits(time.substr(0, 2), 2, 2) || time[2] != ':' || !all_digits(time.substr(3, 2), 2, 2))
    return false;
  if (number(time.substr(0, 2)) > 23 || number(time.substr(3, 2)) > 59) return false;
  if (time.size() == 8 &&
      (time[5] != ':' || !all_digits(time.substr(6, 2), 2, 2) || number(time.substr(6, 2)) > 60)) {
    return false;
  }
  std::string_view zone = w[k + 4];
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !all_digits(zone.substr(1), 4, 4) ||
      number(zone.substr(3, 2)) > 59) {
    return false;
  }
  // A trailing comment such as "(UTC)" is allowed white space in the grammar.
  if (w.size() == k + 5) return true;
  std::string_view rest = text.substr(static_cast<std::size_t>(zone.data() + zone.size() - text.data()) + 1);
  return rest.size() >= 2 && rest.front() == '(' && rest.back() == ')' &&
         std::count(rest.begin(), rest.end(), '(') == 1 && std::count(rest.begin(), rest.end(), ')') == 1;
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
