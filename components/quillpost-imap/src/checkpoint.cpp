/*
 * Turns a mail checkpoint (a validity number, a set of UIDs and the optional days, folder, anchor
 * and cutoff) into JSON text and back, and derives an IMAP search criterion from an anchor time.
 * Encoding writes the UIDs as ranges, or as deltas once the range text grows too long. Reading
 * checks the shape of the text and keeps the UIDs in the form they were written; the walk behind
 * the check and expand functions then enforces order, bounds and count. To get `uids` from a text
 * written here, read it and then expand it.
 */
#include "quillpost_imap/mail/checkpoint.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include "quillpost_contracts/civil_day.hpp"
#include "quillpost_contracts/json/error.hpp"
#include "quillpost_contracts/json/strict_tree.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_imap::mail {

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;

namespace {

// Division rounded towards minus infinity, for times before 1970: -1 / 86400 is 0 in C++, while
// floor_div(-1, 86400) gives day -1. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Reads a date and time with a mandatory zone and gives UTC seconds plus nanoseconds. The whole
// text has to match: a missing zone, a trailing character or an impossible date gives nullopt.
std::optional<DateTime> parse_date_time(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // The size test has to stand before the indexed separators. 20 is the length of the shortest
  // accepted form, "2024-03-01T00:00:00Z".
  if (!y || !mo || !d || !h || !mi || !se || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 ||
      static_cast<unsigned>(*d) > quillpost_contracts::days_in_month(*y, static_cast<unsigned>(*mo)) ||
      *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, which truncates the fraction and keeps `nanos` from
      // overflowing. Shorter fractions are scaled up below: ".25" gives 25, and seven times ten
      // makes 250000000.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 6 > s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // A positive offset means local time is ahead of UTC, so it is subtracted at the end:
    // 1970-01-01T02:00:00+02:00 has offset 7200 and gives second 0.
    offset = (*oh * 60 + *om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int sec = *se;
  // Second 60 must stay distinct from second 0 of the next minute, so it becomes second 59 with
  // 1000000000 added to `nanos`. The largest result, 1999999999, still fits 32 bits, and
  // format_date_time undoes the step.
  if (sec == 60) {
    sec = 59;
    nanos += 1'000'000'000u;
  }
  const std::int64_t days =
      quillpost_contracts::days_from_civil({*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)});
  return DateTime{days * 86400 + *h * 3600 + *mi * 60 + sec - offset, nanos};
}

ProviderError conflict() { return ProviderError::conflict(); }

}  // namespace

std::string format_date_time(DateTime t) {
  std::int64_t secs = t.unix_seconds;
  std::uint32_t nanos = t.nanos;
  int extra_sec = 0;
  if (nanos >= 1'000'000'000u) {  // a leap second is held as second 59 plus a second
    nanos -= 1'000'000'000u;
    extra_sec = 1;
  }
  // Floor division keeps `rem` between 0 and 86399 for negative times too: second -1 is day -1
  // with rem 86399, printed as 1969-12-31T23:59:59Z.
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  const auto c = quillpost_contracts::civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60) + extra_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Three, six or nine digits are written, the fewest of these that lose nothing: 250000000
    // becomes ".250".
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06u", nanos / 1'000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09u", nanos);
    }
    out += frac;
  }
  return out + "Z";
}

std::optional<quillpost_contracts::CalendarDate> day_before(DateTime anchor) {
  const std::int64_t days = floor_div(anchor.unix_seconds, 86400) - 1;
  const auto c = quillpost_contracts::civil_from_days(days);
  if (c.year < -32767 || c.year > 32767) return std::nullopt;  // outside the calendar date type
  return quillpost_contracts::CalendarDate{std::chrono::year(static_cast<int>(c.year)),
                                           std::chrono::month(c.month), std::chrono::day(c.day)};
}

std::expected<quillpost_contracts::CalendarDate, ProviderError> require_mail_cutoff(
    std::optional<quillpost_contracts::CalendarDate> day) {
  if (!day) return std::unexpected(ProviderError::protocol("Invalid mail cutoff"));
  return *day;
}

std::string search_all_criterion() { return "ALL"; }

// Without an anchor everything is searched. With one, the search starts a day before the anchor's
// UTC day, because SINCE compares bare dates and disregards time and zone: an anchor on 2024-03-01
// gives "SINCE 29-Feb-2024".
std::expected<std::string, ProviderError> search_criterion(std::optional<DateTime> anchor) {
  if (!anchor) return search_all_criterion();
  auto day = QP_TRY(require_mail_cutoff(day_before(*anchor)));
  // The protocol fixes these English abbreviations, so they must not follow the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[48];
  std::snprintf(buf, sizeof buf, "SINCE %02u-%s-%04d", static_cast<unsigned>(day.day()),
                kMonths[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()));
  return std::string(buf);
}

// `uids` is the one source of the encoded set: ranges and deltas already in the argument are
// dropped, so a checkpoint that was read has to be expanded first. The argument is a copy, and the
// caller's checkpoint stays as it was.
std::expected<std::string, ProviderError> encode_checkpoint(Checkpoint checkpoint) {
  checkpoint.uid_ranges.clear();
  for (std::uint32_t uid : checkpoint.uids) {
    // `uids` is in ascending order, so joining a UID to the last range when it follows directly
    // gives separate, ascending ranges: 1, 2, 3, 7 becomes [1,3], [7,7]. The test against
    // 0xFFFFFFFF keeps `second + 1` from wrapping to 0.
    if (!checkpoint.uid_ranges.empty() && checkpoint.uid_ranges.back().second != 0xFFFFFFFFu &&
        checkpoint.uid_ranges.back().second + 1 == uid) {
      checkpoint.uid_ranges.back().second = uid;
    } else {
      checkpoint.uid_ranges.emplace_back(uid, uid);
    }
  }
  checkpoint.uids.clear();
  checkpoint.uid_deltas.reset();
  auto text = write_checkpoint_json(checkpoint);
  if (!text) return std::unexpected(ProviderError::protocol("IMAP checkpoint could not be encoded"));
  if (text->size() <= kRangeFormLimit) return text;

  // In the delta form a UID is stored as its distance from the one before, seven bits to a byte,
  // low bits first, with the high bit set while more bytes follow. UIDs 5, 6, 300 have the
  // distances 5, 1, 294 and give the bytes 05 01 A6 02.
  std::string bytes;
  std::uint32_t previous = 0;
  for (const auto& [first, last] : checkpoint.uid_ranges) {
    // The counter has 64 bits so that a range ending at 0xFFFFFFFF ends the loop instead of
    // wrapping round.
    for (std::uint64_t u = first; u <= last; ++u) {
      std::uint32_t delta = static_cast<std::uint32_t>(u) - previous;
      do {
        std::uint8_t b = delta & 0x7F;
        delta >>= 7;
        if (delta != 0) b |= 0x80;
        bytes += static_cast<char>(b);
      } while (delta != 0);
      previous = static_cast<std::uint32_t>(u);
      // Stops a huge set while it is being built. The finished text is measured again below, as
      // base64 and the other fields add to its length.
      if (bytes.size() > kCheckpointLimit)
        return std::unexpected(
            ProviderError::protocol("Mail checkpoint is too large; choose a shorter history period"));
    }
  }
  checkpoint.uid_deltas = quillpost_platform::base64_encode(bytes, false);
  checkpoint.uid_ranges.clear();
  text = write_checkpoint_json(checkpoint);
  if (!text) return std::unexpected(ProviderError::protocol("IMAP checkpoint could not be encoded"));
  if (text->size() > kCheckpointLimit)
    return std::unexpected(
        ProviderError::protocol("Mail checkpoint is too large; choose a shorter history period"));
  return text;
}

// Every refusal here is a conflict. Ranges and deltas are checked for type and number width alone;
// their order, overlap and count are left to walk_checkpoint_uids.
std::expected<Checkpoint, ProviderError> read_checkpoint(std::string_view text) {
  if (text.size() > kCheckpointLimit) return std::unexpected(conflict());
  using Kind = quillpost_contracts::json::StrictTree::Kind;
  // Unknown keys are ignored whatever their values, within the nesting every JSON text of the program may
  // have.
  auto json = quillpost_contracts::json::parse_strict_tree(
      text, static_cast<std::size_t>(quillpost_contracts::json::kMaxDepth));
  if (!json) return std::unexpected(conflict());
  // The array form holds the values in the order of the written keys; values missing at its end are absent.
  static constexpr std::array<std::string_view, 8> kOrder = {"validity", "uids",   "uid_ranges", "uid_deltas",
                                                             "days",     "folder", "anchor",     "cutoff"};
  if (json->kind == Kind::Array ? json->items.size() > kOrder.size() : json->kind != Kind::Object)
    return std::unexpected(conflict());
  // Gives null for an absent value in both forms, so the code below need not know which one it
  // reads. In the array form the position decides: index 4 is "days".
  const auto field = [&json](std::string_view key) -> const quillpost_contracts::json::StrictTree* {
    if (json->kind == Kind::Object) return json->member(key);
    for (std::size_t i = 0; i < kOrder.size() && i < json->items.size(); ++i)
      if (kOrder[i] == key) return &json->items[i];
    return nullptr;
  };
  Checkpoint cp;
  const auto* validity = field("validity");
  if (!validity) return std::unexpected(conflict());
  auto v = validity->as_uint(0xFFFFFFFFull);
  if (!v) return std::unexpected(conflict());
  cp.validity = static_cast<std::uint32_t>(*v);
  // Absent and null both succeed and leave `out` empty; false means a value of the wrong type.
  auto optional_string = [](const quillpost_contracts::json::StrictTree* j, std::optional<std::string>& out) {
    if (!j || j->kind == Kind::Null) return true;
    if (j->kind != Kind::String) return false;
    out = j->text;
    return true;
  };
  auto optional_time = [](const quillpost_contracts::json::StrictTree* j, std::optional<DateTime>& out) {
    if (!j || j->kind == Kind::Null) return true;
    if (j->kind != Kind::String) return false;
    // A time that does not parse refuses the checkpoint instead of passing for an absent one.
    out = parse_date_time(j->text);
    return out.has_value();
  };
  if (const auto* uids = field("uids"); uids && uids->kind != Kind::Null) {
    if (uids->kind != Kind::Array) return std::unexpected(conflict());
    // The plain list is the set as written; the text's own limit bounds its length.
    for (const auto& item : uids->items) {
      auto u = item.as_uint(0xFFFFFFFFull);
      if (!u) return std::unexpected(conflict());
      cp.uids.insert(static_cast<std::uint32_t>(*u));
    }
  }
  if (const auto* ranges = field("uid_ranges"); ranges && ranges->kind != Kind::Null) {
    if (ranges->kind != Kind::Array) return std::unexpected(conflict());
    for (const auto& r : ranges->items) {
      if (r.kind != Kind::Array || r.items.size() != 2) return std::unexpected(conflict());
      auto a = r.items[0].as_uint(0xFFFFFFFFull), b = r.items[1].as_uint(0xFFFFFFFFull);
      if (!a || !b) return std::unexpected(conflict());
      cp.uid_ranges.emplace_back(static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*b));
    }
  }
  if (!optional_string(field("uid_deltas"), cp.uid_deltas)) return std::unexpected(conflict());
  if (const auto* days = field("days"); days && days->kind != Kind::Null) {
    auto d = days->as_uint(0xFFFF);
    if (!d) return std::unexpected(conflict());
    cp.days = static_cast<std::uint16_t>(*d);
  }
  if (!optional_string(field("folder"), cp.folder)) return std::unexpected(conflict());
  if (!optional_time(field("anchor"), cp.anchor)) return std::unexpected(conflict());
  if (!optional_time(field("cutoff"), cp.cutoff)) return std::unexpected(conflict());
  return cp;
}

namespace {

// Walks the UIDs of a checkpoint in the form it was read (deltas, ranges or the plain list) with the
// checks an expansion makes, and hands each run of consecutive UIDs to `run(first, last)`, in
// ascending order; the plain list is taken as it is.
template <class Run>
std::expected<void, ProviderError> walk_checkpoint_uids(const Checkpoint& cp, Run&& run) {
  // With `days` set a checkpoint may hold 50,000 UIDs, without it 2,000,000. The bound applies to
  // deltas and ranges; a plain list succeeds without `run` being called.
  const std::size_t limit = cp.days ? 50'000 : 2'000'000;
  std::uint64_t count = 0;
  if (cp.uid_deltas) {
    // The forms exclude each other, since a mixture would leave open which set is meant.
    if (!cp.uids.empty() || !cp.uid_ranges.empty() || cp.uid_deltas->size() > kCheckpointLimit)
      return std::unexpected(conflict());
    auto bytes = quillpost_platform::base64_decode(*cp.uid_deltas, false);
    if (!bytes) return std::unexpected(conflict());
    std::uint64_t total = 0;
    std::size_t i = 0;
    while (i < bytes->size()) {
      std::uint64_t value = 0;
      std::size_t n = 0;
      for (;;) {
        if (i >= bytes->size()) return std::unexpected(conflict());  // ends inside a number
        const auto b = static_cast<std::uint8_t>((*bytes)[i++]);
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * n);
        ++n;
        // Five groups of seven bits cover a 32-bit value, so a fifth byte announcing a sixth is
        // refused. This also keeps the shift at 28 or less.
        if (n == 5 && (b & 0x80)) return std::unexpected(conflict());
        if (!(b & 0x80)) {
          if (n > 1 && b == 0) return std::unexpected(conflict());  // longer than needed
          break;
        }
      }
      // Five bytes can carry 35 bits, hence the upper test. A zero would repeat the previous UID
      // or, at the start, name UID 0.
      if (value == 0 || value > 0xFFFFFFFFull) return std::unexpected(conflict());
      total += value;
      if (total > 0xFFFFFFFFull) return std::unexpected(conflict());
      // Every delta is at least 1, so no UID comes twice and the count is the set's size.
      if (count >= limit) return std::unexpected(conflict());
      ++count;
      run(static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(total));
    }
    return {};
  }
  if (!cp.uid_ranges.empty()) {
    if (!cp.uids.empty()) return std::unexpected(conflict());
    std::uint64_t previous_last = 0;
    bool first_range = true;
    for (const auto& [first, last] : cp.uid_ranges) {
      if (first > last || first < 1) return std::unexpected(conflict());
      // Ranges may touch but not overlap or go back: [1,3], [4,6] passes, [1,3], [3,6] does not.
      if (!first_range && first <= previous_last) return std::unexpected(conflict());
      // The size is computed in 64 bits and before `run` is called, so [1,4294967295] is refused
      // by arithmetic and never expanded.
      if (count + (static_cast<std::uint64_t>(last) - first + 1) > limit) return std::unexpected(conflict());
      count += static_cast<std::uint64_t>(last) - first + 1;
      run(first, last);
      previous_last = last;
      first_range = false;
    }
    return {};
  }
  // The plain list is the set as it was read.
  return {};
}

}  // namespace

// Walks with a callback that does nothing, which validates the UIDs without building the set.
std::expected<void, ProviderError> check_checkpoint_uids(const Checkpoint& cp) {
  return walk_checkpoint_uids(cp, [](std::uint32_t, std::uint32_t) {});
}

std::expected<void, ProviderError> expand_checkpoint_uids(Checkpoint& cp) {
  // A plain list has to leave here: the walk hands out no runs for it, and the empty local set
  // would replace `uids` below.
  if (!cp.uid_deltas && cp.uid_ranges.empty()) return check_checkpoint_uids(cp);
  std::set<std::uint32_t> uids;
  // The UIDs are collected aside and assigned after the walk, so runs handed out before a later
  // refusal never reach `cp`. Runs ascend, which is why the end of the set is the right insertion
  // hint.
  QP_CHECK(walk_checkpoint_uids(cp, [&uids](std::uint32_t first, std::uint32_t last) {
    for (std::uint64_t u = first; u <= last; ++u) uids.insert(uids.end(), static_cast<std::uint32_t>(u));
  }));
  cp.uids = std::move(uids);
  cp.uid_deltas.reset();
  cp.uid_ranges.clear();
  return {};
}

}  // namespace quillpost_imap::mail

namespace quillpost_imap {

// Writes the UID forms the checkpoint holds without checking them. Absent UID forms are left out,
// while unset days, folder, anchor and cutoff are written as null; read_checkpoint treats both the
// same.
std::expected<std::string, quillpost_contracts::provider::ProviderError> write_checkpoint_json(
    const mail::Checkpoint& cp) {
  std::string out = "{\"validity\":" + std::to_string(cp.validity);
  if (!cp.uids.empty()) {
    out += ",\"uids\":[";
    bool first = true;
    for (std::uint32_t u : cp.uids) {
      if (!first) out += ',';
      out += std::to_string(u);
      first = false;
    }
    out += ']';
  }
  if (!cp.uid_ranges.empty()) {
    out += ",\"uid_ranges\":[";
    bool first = true;
    for (const auto& [a, b] : cp.uid_ranges) {
      if (!first) out += ',';
      out += "[" + std::to_string(a) + "," + std::to_string(b) + "]";
      first = false;
    }
    out += ']';
  }
  if (cp.uid_deltas) {
    out += ",\"uid_deltas\":";
    quillpost_contracts::json::write_string(out, *cp.uid_deltas);
  }
  out += ",\"days\":" + (cp.days ? std::to_string(*cp.days) : std::string("null"));
  out += ",\"folder\":";
  if (cp.folder) {
    quillpost_contracts::json::write_string(out, *cp.folder);
  } else {
    out += "null";
  }
  // A formatted time holds digits and plain punctuation and letters, so it is quoted without the
  // escaping that the folder name needs.
  out +=
      ",\"anchor\":" + (cp.anchor ? "\"" + mail::format_date_time(*cp.anchor) + "\"" : std::string("null"));
  out +=
      ",\"cutoff\":" + (cp.cutoff ? "\"" + mail::format_date_time(*cp.cutoff) + "\"" : std::string("null"));
  out += '}';
  return out;
}

}  // namespace quillpost_imap
