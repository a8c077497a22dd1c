/*
 * Reads message flags out of a parsed FETCH response. flags_from_fetch looks for FLAGS lists among
 * the attributes, and `apply` sorts their entries into the known booleans or the keyword list; a
 * response with another keyword gives no flags.
 */
#include "quillpost_imap/fetched_flags.hpp"

#include <string_view>

namespace quillpost_imap {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// \Recent and \* set nothing and are not kept as keywords either. Flags are only turned on here,
// so several FLAGS lists add up.
void apply(FetchedFlags& out, const std::string& flag) {
  auto& f = out.flags;
  if (flag == "\\Seen") {
    f.seen = true;
  } else if (flag == "\\Answered") {
    f.answered = true;
  } else if (flag == "\\Flagged") {
    f.flagged = true;
  } else if (flag == "\\Deleted") {
    f.deleted = true;
  } else if (flag == "\\Draft") {
    f.draft = true;
  } else if (flag == "\\Recent" || flag == "\\*") {
  } else if (iequals(flag, "$Junk")) {
    f.junk = true;
  } else if (iequals(flag, "$Forwarded")) {
    f.forwarded = true;
  } else {
    out.keywords.push_back(flag);
  }
}

}  // namespace

FetchedFlags flags_from_fetch(const wire::Response& fetch) {
  FetchedFlags out;
  if (fetch.keyword != "FETCH") return out;
  for (const wire::Value& att : fetch.data) {
    if (att.kind != wire::Value::Kind::List) continue;
    const auto& items = att.items;
    // Attributes come as pairs of name and value; the bound leaves out a last name without a
    // value.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      const auto& name = items[i];
      if (name.kind != wire::Value::Kind::Atom || !iequals(name.text, "FLAGS")) continue;
      if (items[i + 1].kind != wire::Value::Kind::List) continue;
      for (const auto& flag : items[i + 1].items) {
        // A keyword made of digits arrives as a Number, with its digits in `text`.
        if (flag.kind == wire::Value::Kind::Atom || flag.kind == wire::Value::Kind::String ||
            flag.kind == wire::Value::Kind::Number)
          apply(out, flag.text);
      }
    }
  }
  return out;
}

}  // namespace quillpost_imap
