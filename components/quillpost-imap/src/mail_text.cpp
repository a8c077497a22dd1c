// The readers of server answers and the small text rules of the mail operations. Nothing here touches
// a socket, so the fuzz target mail_answers can run all of it.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "mail_text_internal.hpp"

namespace quillpost_imap::mail {

using quillpost_contracts::DateTime;

namespace {

// Folds ASCII letters only and by hand, so the result does not depend on the locale; bytes from
// 0x80 up must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Static storage, so that fetch_items can return a reference to an empty list that outlives the
// call.
const std::vector<wire::Value> kNoItems;

}  // namespace

// Only the first list among the answer's data counts. The reference points into `fetch` or to
// kNoItems, so the response must outlive its use.
const std::vector<wire::Value>& fetch_items(const wire::Response& fetch) {
  if (fetch.keyword != "FETCH") return kNoItems;
  for (const auto& v : fetch.data) {
    if (v.kind == wire::Value::Kind::List) return v.items;
  }
  return kNoItems;
}

const wire::Value* fetch_item(const wire::Response& fetch, std::string_view name) {
  const auto& items = fetch_items(fetch);
  // Names and values alternate, so stepping by two keeps a value that spells an attribute name
  // from matching. The bound `i + 1` passes over a last name that has no value. With a repeated
  // name the first one wins.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].kind == wire::Value::Kind::Atom && iequals(items[i].text, name)) return &items[i + 1];
  }
  return nullptr;
}

std::optional<std::uint32_t> fetch_uid(const wire::Response& fetch) {
  const auto* v = fetch_item(fetch, "UID");
  // The range is checked before the cast, which would otherwise turn 4294967297 into UID 1. Zero
  // is no UID in IMAP.
  if (v == nullptr || v->kind != wire::Value::Kind::Number || v->number == 0 || v->number > 0xFFFFFFFFu)
    return std::nullopt;
  return static_cast<std::uint32_t>(v->number);
}

std::optional<std::uint64_t> fetch_size(const wire::Response& fetch) {
  const auto* v = fetch_item(fetch, "RFC822.SIZE");
  if (v == nullptr || v->kind != wire::Value::Kind::Number) return std::nullopt;
  return v->number;
}

namespace {
// Tries `a`, then `b`; a value of another kind under `a` does not stop the search. NIL counts as
// found, so callers must look at the kind before they take the text as content; null means that
// neither attribute came.
const wire::Value* string_item(const wire::Response& fetch, std::string_view a, std::string_view b) {
  for (auto name : {a, b}) {
    const auto* v = fetch_item(fetch, name);
    if (v != nullptr && (v->kind == wire::Value::Kind::String || v->kind == wire::Value::Kind::Nil)) return v;
  }
  return nullptr;
}
}  // namespace

const wire::Value* fetch_body(const wire::Response& fetch) { return string_item(fetch, "BODY[]", "RFC822"); }
const wire::Value* fetch_header(const wire::Response& fetch) {
  return string_item(fetch, "BODY[HEADER]", "RFC822.HEADER");
}

std::optional<DateTime> parse_internal_date(std::string_view s) {
  // dd-Mon-yyyy HH:MM:SS +zzzz, the day possibly " d" or "d".
  if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // The dash gives the number of day digits: "5-Jan-..." has it at 1 and gets a "0" in front,
  // "05-Jan-..." has it at 2. After that each field sits at a fixed offset.
  const auto dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  std::string text(dash == 1 ? "0" : "");
  text += s;
  // "05-Jan-2024 10:20:30 +0100" is 26 characters. The fixed indexes below, and those inside
  // `num`, have no bounds check of their own and rely on this one.
  if (text.size() != 26) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (iequals(std::string_view(text).substr(3, 3), kMonths[m])) month = m + 1;
  }
  auto d = num(0, 2), y = num(7, 4), h = num(12, 2), mi = num(15, 2), se = num(18, 2), zh = num(22, 2),
       zm = num(24, 2);
  if (month == 0 || !d || !y || !h || !mi || !se || !zh || !zm || text[2] != '-' || text[6] != '-' ||
      text[11] != ' ' || text[14] != ':' || text[17] != ':' || text[20] != ' ' ||
      (text[21] != '+' && text[21] != '-'))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // `ok()` refuses days such as 30 February. Second 60 is let through for leap seconds and counts
  // as the first second of the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60 || *zm > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se;
  // The zone is what local time is ahead of UTC, so it is subtracted: 10:20:30 +0100 becomes
  // 09:20:30 UTC, and with -0100 it becomes 11:20:30.
  const std::int64_t offset = (*zh * 3600 + *zm * 60) * (text[21] == '-' ? -1 : 1);
  return DateTime{secs - offset, 0};
}

std::optional<DateTime> fetch_internal_date(const wire::Response& fetch) {
  const auto* v = fetch_item(fetch, "INTERNALDATE");
  if (v == nullptr || v->kind != wire::Value::Kind::String) return std::nullopt;
  return parse_internal_date(v->text);
}

std::string format_internal_date(DateTime t) {
  // Rounds down for times before 1970, where plain division would round towards zero. For -1 this
  // gives day -1 and a rest of 86399, that is 31-Dec-1969 23:59:59; day 0 would leave a negative
  // rest.
  const std::int64_t days = t.unix_seconds >= 0 ? t.unix_seconds / 86400 : (t.unix_seconds - 86399) / 86400;
  const std::int64_t rest = t.unix_seconds - days * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d %02d:%02d:%02d +0000", static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

// The set merges results spread over several SEARCH answers. Data that is not a number, such as a
// parenthesised list, is passed over.
std::set<std::uint32_t> search_uids(const std::vector<wire::Response>& untagged) {
  std::set<std::uint32_t> uids;
  for (const auto& u : untagged) {
    if (u.keyword != "SEARCH") continue;
    for (const auto& v : u.data) {
      if (v.kind == wire::Value::Kind::Number && v.number > 0 && v.number <= 0xFFFFFFFFu)
        uids.insert(static_cast<std::uint32_t>(v.number));
    }
  }
  return uids;
}

std::optional<std::pair<std::string, std::vector<std::uint32_t>>> esearch_uids(
    const wire::Response& response) {
  if (response.kind != wire::Response::Kind::Untagged || response.keyword != "ESEARCH" ||
      response.data.empty())
    return std::nullopt;
  // The answer must open with (TAG "..."), because the tag is how a caller matches it to one of
  // several searches sent together.
  const auto& correlator = response.data.front();
  if (correlator.kind != wire::Value::Kind::List || correlator.items.size() != 2 ||
      !iequals(correlator.items[0].text, "TAG") || correlator.items[1].kind != wire::Value::Kind::String)
    return std::nullopt;
  std::vector<std::uint32_t> uids;
  // Moves one value at a time because "UID" stands alone without a value: in `UID ALL 4,7:9` index
  // 1 is UID, index 2 is ALL and index 3 the set.
  for (std::size_t i = 1; i + 1 < response.data.size(); ++i) {
    if (!iequals(response.data[i].text, "ALL")) continue;
    auto set = parse_uid_sequence(response.data[i + 1].text);
    // An unreadable set gives no answer at all, since an empty list would read as a search that
    // matched nothing.
    if (!set) return std::nullopt;
    uids = std::move(*set);
    // The set may list its parts in any order, and ranges may run downwards or overlap: "7:9,8,4"
    // becomes 4,7,8,9.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    break;
  }
  return std::pair(correlator.items[1].text, std::move(uids));
}

std::optional<std::vector<std::uint32_t>> parse_uid_sequence(std::string_view text, std::size_t max) {
  std::vector<std::uint32_t> out;
  auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole part must be digits that fit 32 bits, so "*", "12x", an empty part and 4294967296
    // all make the sequence unreadable.
    if (ec != std::errc{} || end != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
  };
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // A trailing comma is caught here; the loop would otherwise end on the empty rest and accept
    // "4,".
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
    const auto colon = part.find(':');
    auto first = number(part.substr(0, colon));
    if (!first) return std::nullopt;
    std::uint32_t last = *first;
    if (colon != std::string_view::npos) {
      auto l = number(part.substr(colon + 1));
      if (!l) return std::nullopt;
      last = *l;
    }
    // RFC 4315 writes ranges in either order; they count in the order given.
    const std::uint64_t count = (last >= *first ? last - *first : *first - last) + 1ull;
    // Checked before the range is expanded, so a short text such as "1:4294967295" is refused
    // without filling memory.
    if (out.size() + count > max) return std::nullopt;
    if (last >= *first) {
      // The counter is 64 bits wide because a 32-bit one would wrap after 4294967295 and never
      // pass a `last` of that value.
      for (std::uint64_t u = *first; u <= last; ++u) out.push_back(static_cast<std::uint32_t>(u));
    } else {
      for (std::uint64_t u = *first; u >= last; --u) out.push_back(static_cast<std::uint32_t>(u));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// UIDs keep their order and are not folded into ranges. An empty vector gives an empty string,
// which is no valid UID set for a command.
std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string s;
  for (auto uid : uids) {
    if (!s.empty()) s += ',';
    s += std::to_string(uid);
  }
  return s;
}

// The alphabet leaves out spaces, quotes, parentheses and the backslash, so a keyword can stand
// bare in a flag list and cannot pass for a system flag such as \Seen.
bool valid_keyword(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 64) return false;
  return std::all_of(keyword.begin(), keyword.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
           c == '_' || c == '-';
  });
}

// The owner needs a slash after it: "Shared Folders/sales/INBOX" gives "sales", while "Shared
// Folders/sales" gives none. The prefix is compared with case.
std::optional<std::string> shared_mailbox_owner(std::string_view folder) {
  constexpr std::string_view kShared = "Shared Folders/";
  if (!folder.starts_with(kShared)) return std::nullopt;
  const auto rest = folder.substr(kShared.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

std::vector<ListEntry> list_entries(const std::vector<wire::Response>& untagged) {
  std::vector<ListEntry> out;
  for (const auto& u : untagged) {
    if (u.keyword != "LIST" || u.data.size() < 3 || u.data[0].kind != wire::Value::Kind::List) continue;
    ListEntry e;
    for (const auto& a : u.data[0].items) {
      if (a.kind == wire::Value::Kind::Atom) e.attributes.push_back(a.text);
    }
    const auto& delimiter = u.data[1];
    if (delimiter.kind == wire::Value::Kind::String && delimiter.text.size() == 1)
      e.delimiter = delimiter.text[0];
    // A folder named 2024 may arrive unquoted and be read as a number, so its text is taken too. A
    // line with any other kind of name is dropped whole.
    const auto& name = u.data[2];
    if (name.kind == wire::Value::Kind::String || name.kind == wire::Value::Kind::Atom ||
        name.kind == wire::Value::Kind::Number)
      e.name = name.text;
    else
      continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quillpost_imap::mail
