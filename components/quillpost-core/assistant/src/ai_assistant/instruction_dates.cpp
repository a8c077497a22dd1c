// Zones, dates and clock times the instruction writes, and the account and calendar choices.

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>
#include <string>

#include "instruction_text.hpp"
#include "quillpost_core/assistant/ai_assistant/instruction.hpp"

namespace quillpost_core::ai_runtime::assistant {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the text helpers of this reader
using quillpost_contracts::identity::LocalId;

// Leading zeros don't count towards the limit of six digits, which keeps the value far below what
// 32 bits hold. "0012" gives 12 and "000" gives 0, but empty text, a sign or a space gives
// nothing.
std::optional<std::uint32_t> small_number(std::string_view digits) {
  if (!all_ascii_digits(digits)) return std::nullopt;
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  digits.remove_prefix(first);
  if (digits.size() > 6) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

// locate_zone throws for a name it does not know; callers here test for null instead.
const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A whole text read with one of "%Y-%m-%d", "%d-%m-%Y", "%d/%m/%Y".
std::optional<std::chrono::year_month_day> read_date(std::string_view text, char separator, bool year_first) {
  // Cuts at the first two separators only. A third one stays in the last part, which then fails as
  // a number, so "2025-06-12-1" is no date.
  const auto first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(separator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view a = text.substr(0, first);
  std::string_view b = text.substr(first + 1, second - first - 1);
  std::string_view c = text.substr(second + 1);
  std::string_view year_text = year_first ? a : c;
  std::string_view day_text = year_first ? c : a;
  bool negative = false;
  if (year_text.starts_with('-')) {
    negative = true;
    year_text.remove_prefix(1);
  }
  // Zeros in front are not required, so "1-6-2025" is read. The limit of two digits on the day
  // also keeps the orders apart: "2025-06-12" read day-first would have the day 2025 and is
  // refused here.
  if (year_text.empty() || year_text.size() > 5 || b.empty() || b.size() > 2 || day_text.empty() ||
      day_text.size() > 2) {
    return std::nullopt;
  }
  const auto y = small_number(year_text);
  const auto m = small_number(b);
  const auto d = small_number(day_text);
  if (!y || !m || !d) return std::nullopt;
  const int year = negative ? -static_cast<int>(*y) : static_cast<int>(*y);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{*m},
                                         std::chrono::day{*d}};
  // The digits alone prove nothing about the calendar: "31-04-2025" gets this far and is dropped
  // because April has 30 days.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Compares whole, lower-case names in Dutch and English, so the caller must fold the text first;
// abbreviations such as "jun" are not found.
std::optional<unsigned> month_of(std::string_view word) {
  static constexpr std::pair<std::string_view, unsigned> kMonths[] = {
      {"januari", 1},   {"january", 1},  {"februari", 2}, {"february", 2},  {"maart", 3},
      {"march", 3},     {"april", 4},    {"mei", 5},      {"may", 5},       {"juni", 6},
      {"june", 6},      {"juli", 7},     {"july", 7},     {"augustus", 8},  {"august", 8},
      {"september", 9}, {"oktober", 10}, {"october", 10}, {"november", 11}, {"december", 12}};
  for (const auto& [name, number] : kMonths) {
    if (name == word) return number;
  }
  return std::nullopt;
}

bool is_year_word(std::string_view word) { return word.size() == 4 && all_ascii_digits(word); }

// "12 juni", "juni 12", each with the year written right after the pair ("12 juni 2025"); a pair
// without its own year is this year's date, or next year's when this year's already passed. Only the word
// after the pair is taken as its year, and other words never stop the move to next year: taking any
// four-digit word would read "at 1430 on 12 June" as the year 1430, and letting any four-byte word stop
// the move would put "afspraak met Anna op 3 maart" in the past.
std::optional<std::chrono::year_month_day> day_and_month(const std::vector<std::string>& words, std::size_t i,
                                                         std::chrono::year_month_day today) {
  // The caller must make sure that i + 1 is a valid index.
  const std::string& first = words[i];
  const std::string& second = words[i + 1];
  std::optional<std::uint32_t> day;
  std::optional<unsigned> month;
  // When both words are digits the first is tried as the day and the second is no month, so the
  // pair gives nothing.
  if (all_ascii_digits(first)) {
    day = small_number(first);
    month = month_of(second);
  } else if (all_ascii_digits(second)) {
    day = small_number(second);
    month = month_of(first);
  }
  // The limit comes before the chrono::day is built, since that type only promises to keep values
  // up to 255. It also drops the pair "juni 2025" inside "12 juni 2025", where 2025 would be the
  // day.
  if (!day || !month || *day >= 32) return std::nullopt;
  const bool has_year = i + 2 < words.size() && is_year_word(words[i + 2]);
  const std::chrono::year year =
      has_year ? std::chrono::year{static_cast<int>(*small_number(words[i + 2]))} : today.year();
  std::chrono::year_month_day date{year, std::chrono::month{*month}, std::chrono::day{*day}};
  if (!date.ok()) return std::nullopt;
  // With today at 20 June 2025, "12 juni" becomes 12 June 2026, while "20 juni" stays today
  // because only earlier dates move.
  if (!has_year && std::chrono::sys_days{date} < std::chrono::sys_days{today}) {
    date = std::chrono::year_month_day{year + std::chrono::years{1}, date.month(), date.day()};
    // Checked again because 29 February may not exist a year later: asked for on 1 March 2028, it
    // would land in 2029 and gives no date.
    if (!date.ok()) return std::nullopt;
  }
  return date;
}

bool is_clock_mark(char c) { return c == '.' || c == ':' || (c >= '0' && c <= '9'); }

enum class Meridiem { None, Am, Pm };

// Closing marks go first and then a single period, so "5pm.)" becomes "5pm" and "p.m.," becomes
// "p.m".
std::string_view without_sentence_end(std::string_view word) {
  while (!word.empty() && (word.back() == ',' || word.back() == ';' || word.back() == '!' ||
                           word.back() == '?' || word.back() == ')')) {
    word.remove_suffix(1);
  }
  if (word.ends_with('.')) word.remove_suffix(1);
  return word;
}

Meridiem meridiem_word(std::string_view word) {
  // The final period is already gone at this point, which is why the dotted forms are compared as
  // "a.m" and "p.m".
  const std::string w = ascii_lower(without_sentence_end(word));
  if (w == "am" || w == "a.m") return Meridiem::Am;
  if (w == "pm" || w == "p.m") return Meridiem::Pm;
  return Meridiem::None;
}

// Where "pm" or "am" begins in a clock word such as "5pm" or "5:30am.".
std::size_t meridiem_start(std::string_view word) { return without_sentence_end(word).size() - 2; }

// The twelve-hour mark of a clock time: written on to the digits ("5pm") or as the next word ("5 p.m.").
// Without it "at 5pm" would be read as five in the morning and a proposal for 17:00 taken as a mismatch.
Meridiem meridiem_of(std::string_view word, std::string_view next) {
  const std::string_view core = without_sentence_end(word);
  // A digit must stand right before the two letters. In "5pm" that is the 5, while "team" has an e
  // there and is left alone.
  if (core.size() >= 3 && core[core.size() - 3] >= '0' && core[core.size() - 3] <= '9') {
    if (auto m = meridiem_word(core.substr(core.size() - 2)); m != Meridiem::None) return m;
  }
  if (!core.empty() && core.back() >= '0' && core.back() <= '9' && core.size() == word.size()) {
    return meridiem_word(next);
  }
  return Meridiem::None;
}

}  // namespace

// Looks for a zone word by word, and the last usable one wins. An abbreviation from the refused
// group ends the search at once, even after a usable zone was found. Only when the text neither
// names a zone nor speaks of one does the user's own zone apply.
std::variant<std::string, UnusableZone> instruction_time_zone(std::string_view stripped,
                                                              std::string_view user_zone) {
  std::optional<std::string> found;
  for (const auto& word : cut(stripped, is_white)) {
    const std::u32string chars = characters(word);
    // Strips signs from both ends but none from the middle, so "(America/New_York)," becomes
    // "America/New_York" with its underscore.
    const auto keep = [](char32_t c) { return is_alphanumeric(c) || c == U'/'; };
    std::size_t b = 0;
    std::size_t e = chars.size();
    while (b < e && !keep(chars[b])) ++b;
    while (e > b && !keep(chars[e - 1])) --e;
    const std::string w = utf8(std::u32string_view(chars).substr(b, e - b));
    const bool slash = w.find('/') != std::string::npos;
    const std::string folded = ascii_lower(w);
    if (w.size() == 3 && (folded == "gmt" || folded == "utc")) {
      found = "UTC";
    } else if (w.size() == 3 && !slash &&
               (folded == "cet" || folded == "est" || folded == "pst" || folded == "edt" ||
                folded == "pdt")) {
      return UnusableZone{};
    } else if (w.size() == 4 && !slash && folded == "cest") {
      // Without the slash, plain words that are also zone names, such as Cuba or Japan, would be
      // taken as a zone. The lookup uses the spelling as written, not the folded one.
      return UnusableZone{};
    } else if (slash && find_zone(w) != nullptr) {
      found = w;
    }
  }
  if (found) return *found;
  const std::string t = lower(stripped);
  // The text mentions a time zone but none could be read from it, so falling back to the user's
  // zone would hide a request that was not understood.
  if (contains(t, "tijdzone") || contains(t, "timezone") || contains(t, "time zone")) return UnusableZone{};
  return std::string(user_zone);
}

// Reads the date and clock time as local time in the given zone. The closing Z or offset must be
// well formed but does not shift the result: "2025-06-12T10:00:00Z" with Europe/Amsterdam, two
// hours ahead in June, is 08:00 UTC.
std::optional<quillpost_contracts::DateTime> parse_event_time(std::string_view text, std::string_view zone) {
  // date, 'T' / 't' / ' ', hh:mm:ss, optional fraction, then 'Z' / 'z' or +hh:mm / -hh:mm.
  if (text.size() < 20) return std::nullopt;
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<std::uint32_t> {
    if (at + n > text.size()) return std::nullopt;
    return small_number(text.substr(at, n));
  };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
             s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
      text[16] != ':' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == begin) return std::nullopt;
    std::string fraction(text.substr(begin, std::min<std::size_t>(at - begin, 9)));
    fraction.resize(9, '0');
    nanos = *small_number(fraction);
  }
  std::string_view rest = text.substr(at);
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             small_number(rest.substr(1, 2)) && small_number(rest.substr(4, 2)) &&
             *small_number(rest.substr(1, 2)) <= 23 && *small_number(rest.substr(4, 2)) <= 59) {
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day day{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*mo},
                                        std::chrono::day{*d}};
  // Second 60 is let through for leap seconds and then held at 59 below, so 23:59:60 becomes
  // 23:59:59 and does not spill into the next day.
  if (!day.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr) return std::nullopt;
  const date::local_seconds local{std::chrono::sys_days{day}.time_since_epoch() + std::chrono::hours{*h} +
                                  std::chrono::minutes{*mi} +
                                  std::chrono::seconds{std::min<std::uint32_t>(*s, 59)}};
  const auto info = tz->get_info(local);
  // When clocks change, a local time can be skipped or occur twice. In Amsterdam 02:30 is missing
  // on the last Sunday of March and comes twice on the last Sunday of October; both give no time
  // instead of a guess.
  if (info.result != date::local_info::unique) return std::nullopt;
  const auto instant = std::chrono::sys_seconds{local.time_since_epoch()} - info.first.offset;
  return quillpost_contracts::DateTime{instant.time_since_epoch().count(), nanos};
}

// Collects every date the text yields in a set and answers only if exactly one distinct date
// remains. With today at 12 June, "tomorrow, 13 June" agrees with itself and gives the 13th;
// "today or tomorrow" gives two dates and so none.
std::optional<std::chrono::year_month_day> resolve_relative_date(std::string_view stripped,
                                                                 std::chrono::year_month_day today) {
  const std::string t = lower(stripped);
  // Hyphens and slashes stay inside words, or "12-06-2025" would fall apart before read_date sees
  // it.
  const auto words = cut(t, [](char32_t c) { return !is_alphanumeric(c) && c != U'-' && c != U'/'; });
  const auto has = [&](std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  const std::chrono::sys_days base{today};
  std::set<std::chrono::sys_days> candidates;
  // Has to be tested before "tomorrow", because "day after tomorrow" holds that word too and would
  // otherwise add a second date.
  if (has("overmorgen") || contains(t, "day after tomorrow")) {
    candidates.insert(base + std::chrono::days{2});
  } else if (has("tomorrow") || has("morgen")) {
    candidates.insert(base + std::chrono::days{1});
  }
  if (has("today") || has("vandaag")) candidates.insert(base);
  for (const auto& word : words) {
    if (word.size() >= 10) {
      // "2025-06-12t10" is the date of a date-time written as one word.
      const std::size_t boundary = word.size() == 10 || (static_cast<unsigned char>(word[10]) & 0xC0) != 0x80;
      if (boundary) {
        if (auto d = read_date(std::string_view(word).substr(0, 10), '-', true)) candidates.insert(*d);
      }
    }
    // Trying all forms on each word is harmless for a full date: the same day found twice is one
    // entry in the set. A short "12-06-25" fits both hyphen orders, gives two different days and
    // therefore no answer.
    for (auto d : {read_date(word, '-', true), read_date(word, '-', false), read_date(word, '/', false)}) {
      if (d) candidates.insert(*d);
    }
  }
  // Pairs overlap, so the month in "12 june 14" is joined with both numbers; that makes two dates
  // and the result is none.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (auto d = day_and_month(words, i, today)) candidates.insert(*d);
  }
  // No date and several dates look the same to the caller, which then treats the date as not
  // confirmed.
  if (candidates.size() != 1) return std::nullopt;
  return std::chrono::year_month_day{*candidates.begin()};
}

// Returns the clock times in the order written, duplicates included; settle_appointment relies on
// that order to tell start from end.
std::vector<ClockTime> instruction_times(std::string_view stripped) {
  const auto words = cut(stripped, is_white);
  std::vector<ClockTime> out;
  const auto is_word = [](std::string_view word, std::string_view expected) {
    return ascii_lower(word) == expected;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // Keeps what follows the first capital T, so "2025-06-12T10:30" is read as 10:30 and its date
    // digits don't get in the way.
    if (const auto t = word.find('T'); t != std::string_view::npos) word = word.substr(t + 1);
    const Meridiem meridiem = meridiem_of(word, i + 1 < words.size() ? words[i + 1] : std::string_view{});
    if (meridiem != Meridiem::None) word = word.substr(0, meridiem_start(word));
    // Takes the stretch from the first to the last clock mark, which frees "(10:30)" from its
    // brackets. A word without digits, periods or colons leaves an empty span and is skipped.
    const std::size_t begin = std::find_if(word.begin(), word.end(), is_clock_mark) - word.begin();
    std::size_t end = begin;
    for (std::size_t k = begin; k < word.size(); ++k) {
      if (is_clock_mark(word[k])) end = k + 1;
    }
    const std::string_view span = word.substr(begin, end - begin);
    const bool am = meridiem == Meridiem::Am;
    const bool pm = meridiem == Meridiem::Pm;
    if (span.empty()) continue;
    std::optional<ClockTime> time;
    // A colon takes precedence over a period as the divider; "10.30" is split at the period since
    // it has no colon.
    const std::size_t mark = span.find(':') != std::string_view::npos ? span.find(':') : span.find('.');
    if (mark != std::string_view::npos) {
      const auto hour = small_number(span.substr(0, mark));
      const auto minute = small_number(span.substr(mark + 1));
      if (hour && minute && *hour <= 23 && *minute <= 59) time = ClockTime{*hour, *minute};
    } else if (const auto hour = small_number(span); hour && *hour <= 23) {
      // A bare number is a time only with a hint beside it: "at 9", "om 9", "9 uur" or "9pm". The
      // 3 in "3 people" is passed over.
      const bool before = i > 0 && (is_word(words[i - 1], "at") || is_word(words[i - 1], "om"));
      const bool unit = i + 1 < words.size() && (is_word(words[i + 1], "u") || is_word(words[i + 1], "uur"));
      if (before || unit || am || pm) time = ClockTime{*hour, 0};
    }
    if (!time) continue;
    if (am || pm) {
      // The twelve-hour clock runs from 1 to 12, so "13pm" is dropped. The remainder turns 12 into
      // 0 before the afternoon is added: 12am is 0, 12pm is 12 and 5pm is 17.
      if (time->hour < 1 || time->hour > 12) continue;
      time->hour = time->hour % 12 + (pm ? 12 : 0);
    }
    out.push_back(*time);
  }
  return out;
}

// Lists every account as a choice and settles on one in this order: the preferred id, a single
// match on address or display name, the only account there is. Otherwise nothing is chosen.
Choice resolve_account_choice(const std::vector<quillpost_contracts::model::Account>& accounts,
                              std::string_view account_text, std::optional<LocalId> preferred) {
  Choice out;
  for (const auto& account : accounts) out.choices.push_back(account.id);
  if (preferred && std::find(out.choices.begin(), out.choices.end(), *preferred) != out.choices.end()) {
    out.chosen = preferred;
    return out;
  }
  const std::string w = lower(trim(account_text));
  if (!w.empty()) {
    std::vector<LocalId> matches;
    for (const auto& account : accounts) {
      if (ascii_lower(account.email) == ascii_lower(w) || lower(account.display_name) == w) {
        matches.push_back(account.id);
      }
    }
    // Two accounts with the same display name leave the choice open. Text that matches no account
    // does not stop the last rule below from picking a sole account.
    if (matches.size() == 1) {
      out.chosen = matches.front();
      return out;
    }
  }
  if (accounts.size() == 1) out.chosen = accounts.front().id;
  return out;
}

// Works like the account choice but offers writable calendars only, and tries the default calendar
// between the name and the sole one.
Choice resolve_calendar_choice(const std::vector<quillpost_contracts::model::Calendar>& calendars,
                               std::string_view calendar_text, std::optional<LocalId> preferred) {
  Choice out;
  std::vector<const quillpost_contracts::model::Calendar*> writable;
  for (const auto& calendar : calendars) {
    if (!calendar.can_write) continue;
    writable.push_back(&calendar);
    out.choices.push_back(calendar.id);
  }
  // Tested against the offered list, so a preferred calendar that is read-only or gone is ignored
  // and the later rules decide.
  if (preferred && std::find(out.choices.begin(), out.choices.end(), *preferred) != out.choices.end()) {
    out.chosen = preferred;
    return out;
  }
  // Gives the match only if it is the single one; two calendars of the same name, or two marked as
  // default, count as none.
  const auto only = [&](auto matches) -> std::optional<LocalId> {
    std::optional<LocalId> found;
    std::size_t count = 0;
    for (const auto* calendar : writable) {
      if (matches(*calendar)) {
        found = calendar->id;
        ++count;
      }
    }
    return count == 1 ? found : std::nullopt;
  };
  const std::string w = lower(trim(calendar_text));
  if (!w.empty()) {
    if (auto named = only([&](const auto& c) { return lower(c.name) == w; })) {
      out.chosen = named;
      return out;
    }
  }
  if (auto standard = only([](const auto& c) { return c.is_default; })) {
    out.chosen = standard;
    return out;
  }
  if (writable.size() == 1) out.chosen = writable.front()->id;
  return out;
}

// A calendar the user picks must be among those offered at planning. One that was not offered
// gives nothing, without falling back to the planned calendar.
std::optional<LocalId> chosen_calendar(const AssistantAction& action,
                                       const std::optional<AssistantActionChoice>& choice) {
  if (!choice || !choice->calendar_id) return action.calendar_id;
  const auto& offered = action.calendar_choices;
  if (std::find(offered.begin(), offered.end(), *choice->calendar_id) != offered.end())
    return choice->calendar_id;
  return std::nullopt;
}

AssistantActionOutcome review_outcome(std::uint8_t index, std::string message) {
  AssistantActionOutcome out;
  out.index = index;
  out.status = "review_required";
  out.message = std::move(message);
  return out;
}

// Carries the start's nanos over, so the two lie a whole number of seconds apart: 90 minutes adds
// 5400. A zero or negative length gives an end that settle_appointment refuses as not later than
// the start.
quillpost_contracts::DateTime appointment_end(quillpost_contracts::DateTime start, std::int64_t minutes) {
  std::int64_t seconds = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(minutes, std::int64_t{60}, &seconds) ||
      __builtin_add_overflow(start.unix_seconds, seconds, &end)) {
    end = start.unix_seconds + 3600;
  }
  return quillpost_contracts::DateTime{end, start.nanos};
}

}  // namespace quillpost_core::ai_runtime::assistant
