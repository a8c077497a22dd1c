#include "quillpost_contracts/provider/provider_error.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include "text_rules_internal.hpp"

namespace quillpost_contracts::provider {

namespace {

constexpr std::array<std::string_view, 11> kCodes = {
    "Auth",     "Network",         "Tls",      "UnencryptedConnection", "Throttled", "NotFound",
    "Conflict", "SenderForbidden", "TooLarge", "Unsupported",           "Protocol",
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (the clang fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::uint64_t kMaxDelaySeconds = 4294967295ULL;

// The code points with the Unicode White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\x09",         "\x0A",         "\x0B",         "\x0C",         "\x0D",
    "\x20",         "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trim_unicode_white_space(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        changed = true;
        break;
      }
    }
  }
  changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// --- RFC 2822 date-time reader -----------------------------------------------------------------
//
// date-time = [ day-of-week "," ] date time [CFWS]
// date      = day month year
// time      = hour ":" minute [ ":" second ] zone
// Comments and folding white space may stand between the tokens.

class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  std::optional<DateTime> read() {
    skip_cfws();
    std::optional<int> weekday;
    if (peek_alpha()) {
      auto name = word();
      weekday = index_of(name, kDayNames);
      if (!weekday) return std::nullopt;
      skip_cfws();
      if (!consume(',')) return std::nullopt;
      skip_cfws();
    }
    auto day = number(1, 2);
    if (!day) return std::nullopt;
    skip_cfws();
    auto month = index_of(word(), kMonthNames);
    if (!month) return std::nullopt;
    skip_cfws();
    std::size_t year_start = pos_;
    auto year_value = number(2, 9);
    if (!year_value) return std::nullopt;
    std::size_t year_digits = pos_ - year_start;
    int year = *year_value;
    if (year_digits == 2) {
      year += year < 50 ? 2000 : 1900;
    } else if (year_digits == 3) {
      year += 1900;
    }
    if (year > 9999) return std::nullopt;
    skip_cfws();
    auto hour = number(2, 2);
    if (!hour) return std::nullopt;
    skip_cfws();
    if (!consume(':')) return std::nullopt;
    skip_cfws();
    auto minute = number(2, 2);
    if (!minute) return std::nullopt;
    std::size_t before_seconds = pos_;
    skip_cfws();
    int second = 0;
    if (consume(':')) {
      skip_cfws();
      auto s = number(2, 2);
      if (!s) return std::nullopt;
      second = *s;
    } else {
      pos_ = before_seconds;
    }
    skip_cfws();
    auto offset_minutes = zone();
    if (!offset_minutes) return std::nullopt;
    skip_cfws();
    if (pos_ != text_.size()) return std::nullopt;

    if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(*month + 1)},
                       std::chrono::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok()) return std::nullopt;
    sys_days days{ymd};
    if (weekday && weekday_of(days) != *weekday) return std::nullopt;
    // A leap second (second 60) is held as the first second of the next minute.
    auto local = days + hours{*hour} + minutes{*minute} + seconds{second};
    auto utc = local - minutes{*offset_minutes};
    return DateTime{utc.time_since_epoch().count(), 0};
  }

 private:
  static constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                                "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

  template <std::size_t N>
  static std::optional<int> index_of(std::string_view name, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (text_rules::equal_ignoring_ascii_case(name, names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  static int weekday_of(std::chrono::sys_days days) {
    return static_cast<int>(std::chrono::weekday{days}.c_encoding());  // 0 = Sunday
  }

  bool peek_alpha() const {
    if (pos_ >= text_.size()) return false;
    char c = text_rules::ascii_lower(text_[pos_]);
    return c >= 'a' && c <= 'z';
  }

  std::string_view word() {
    std::size_t start = pos_;
    while (peek_alpha()) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Between `min_digits` and `max_digits` decimal digits; longer runs are refused.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    std::size_t n = pos_ - start;
    if (n < min_digits || n > max_digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = start; i < pos_; ++i) value = value * 10 + (text_[i] - '0');
    return value;
  }

  // Blanks, tabs, line breaks and (nested) comments.
  void skip_cfws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        int depth = 0;
        std::size_t p = pos_;
        for (; p < text_.size(); ++p) {
          if (text_[p] == '\\') {
            ++p;
          } else if (text_[p] == '(') {
            ++depth;
          } else if (text_[p] == ')') {
            if (--depth == 0) break;
          }
        }
        if (p >= text_.size()) return;  // unclosed comment: leave it for the caller to refuse
        pos_ = p + 1;
      } else {
        return;
      }
    }
  }

  // The zone's offset east of UTC in minutes.
  std::optional<int> zone() {
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      int sign = text_[pos_] == '-' ? -1 : 1;
      ++pos_;
      std::size_t start = pos_;
      auto digits = number(4, 4);
      if (!digits) return std::nullopt;
      int hh = (text_[start] - '0') * 10 + (text_[start + 1] - '0');
      int mm = (text_[start + 2] - '0') * 10 + (text_[start + 3] - '0');
      if (hh > 23 || mm > 59) return std::nullopt;
      return sign * (hh * 60 + mm);
    }
    auto name = word();
    struct Named {
      std::string_view name;
      int offset_hours;
    };
    static constexpr std::array<Named, 10> kNamed = {{{"UT", 0},
                                                      {"GMT", 0},
                                                      {"EST", -5},
                                                      {"EDT", -4},
                                                      {"CST", -6},
                                                      {"CDT", -5},
                                                      {"MST", -7},
                                                      {"MDT", -6},
                                                      {"PST", -8},
                                                      {"PDT", -7}}};
    for (const auto& z : kNamed) {
      if (text_rules::equal_ignoring_ascii_case(name, z.name)) return z.offset_hours * 60;
    }
    // Military zones were defined with the wrong sign, so their meaning is unknown: read as UTC.
    if (name.size() == 1 && text_rules::ascii_lower(name[0]) != 'j') return 0;
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Duration whole_seconds(std::uint64_t s) { return Duration{s, 0}; }

}  // namespace

std::string_view display_text(AuthError error) {
  switch (error) {
    case AuthError::SignInRequired:
      return "Sign in required";
    case AuthError::AccessTokenExpired:
      return "Access token expired";
    case AuthError::PermissionDenied:
      return "Permission denied";
  }
  return "Sign in required";
}

std::string_view code_of(ProviderErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kCodes.size() ? kCodes[index] : std::string_view{};
}

std::string ProviderError::display_text() const {
  return std::visit(
      Overloaded{
          [](const Auth& a) { return std::string(provider::display_text(a.error)); },
          [](const Network& n) { return "Network unavailable: " + n.detail; },
          [](const Tls& t) { return "TLS certificate validation failed: " + t.detail; },
          [](const UnencryptedConnection& u) {
            std::string text = "Could not connect securely to ";
            text += u.connection.view();
            text += ". Check the hostname or explicitly allow an unencrypted connection.";
            return text;
          },
          [](const Throttled&) { return std::string("Provider temporarily throttled requests"); },
          [](const NotFound&) { return std::string("Item not found"); },
          [](const Conflict&) { return std::string("Item changed or conflicts with existing data"); },
          [](const SenderForbidden&) { return std::string("You are not allowed to send as this address"); },
          [](const TooLarge& t) {
            return "Message exceeds the limit of " + std::to_string(t.limit) + " bytes";
          },
          [](const Unsupported& u) { return "Not supported: " + std::string(u.feature.view()); },
          [](const Protocol& p) { return "Invalid data or provider response: " + p.detail; },
      },
      value);
}

bool ProviderError::retryable() const {
  auto k = kind();
  return k == ProviderErrorKind::Network || k == ProviderErrorKind::Throttled;
}

std::optional<AuthError> ProviderError::auth_error() const {
  if (const auto* a = std::get_if<Auth>(&value)) return a->error;
  return std::nullopt;
}

const Throttle* ProviderError::throttle() const {
  if (const auto* t = std::get_if<Throttled>(&value)) return &t->throttle;
  return nullptr;
}

std::optional<DateTime> parse_rfc2822_date(std::string_view text) { return DateReader(text).read(); }

RetryDelay retry_after_delay(std::optional<std::string_view> header_value, DateTime now,
                             Duration default_delay) {
  const RetryDelay fallback{default_delay, false};
  if (!header_value) return fallback;
  std::string_view value = trim_unicode_white_space(*header_value);

  // Seconds: digits, after one optional "+".
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (seconds == 0) seconds = 1;
      if (seconds > kMaxDelaySeconds) seconds = kMaxDelaySeconds;
      return RetryDelay{whole_seconds(seconds), true};
    }
    // Too large for 64 bits: not a number we can use; try it as a date (which fails).
  }

  auto date = parse_rfc2822_date(value);
  if (!date) return fallback;

  // The difference in whole milliseconds, truncated toward zero. Far-away dates are settled
  // before the nanosecond arithmetic so that it cannot overflow.
  std::int64_t diff_seconds = date->unix_seconds - now.unix_seconds;
  std::int64_t millis = 0;
  if (diff_seconds > static_cast<std::int64_t>(kMaxDelaySeconds) + 1) {
    return RetryDelay{whole_seconds(kMaxDelaySeconds), true};
  }
  if (diff_seconds < -1) {
    millis = 1;
  } else {
    std::int64_t diff_nanos = diff_seconds * 1'000'000'000 + static_cast<std::int64_t>(date->nanos) -
                              static_cast<std::int64_t>(now.nanos);
    millis = diff_nanos / 1'000'000;
  }
  if (millis < 2) millis = 1;
  std::uint64_t seconds = (static_cast<std::uint64_t>(millis) + 999) / 1000;
  if (seconds > kMaxDelaySeconds) seconds = kMaxDelaySeconds;
  return RetryDelay{whole_seconds(seconds), true};
}

bool rate_limit_policy_names_upload(std::string_view header_value) {
  if (header_value.size() > 8192) return false;
  for (char c : header_value) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
  }
  std::size_t start = 0;
  while (start <= header_value.size()) {
    auto comma = header_value.find(',', start);
    auto item =
        header_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto semicolon = item.find(';'); semicolon != std::string_view::npos)
      item = item.substr(0, semicolon);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == 19 && (item == "\"blob-upload-files\"" || item == "\"blob-upload-bytes\""))
      return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool rate_limit_policy_names_upload(std::span<const std::string> header_values) {
  for (const auto& v : header_values) {
    if (rate_limit_policy_names_upload(std::string_view(v))) return true;
  }
  return false;
}

}  // namespace quillpost_contracts::provider
