// Address header values read into mailboxes. The MIME parser leaves out an address it cannot read
// ("dave@@example.test") or shortens it ("a@b@c" becomes "a@b"); a recipient typed that way would be
// dropped from a send without a word. So the list is split here, each address is kept as written, and
// the parser only decodes display names.

#include <gmime/gmime.h>

#include <memory>

#include "mime_tree_internal.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "utf8_internal.hpp"

namespace quillpost_mime {
namespace {
// The helpers have a namespace of their own: the library's sources are compiled together in groups.
namespace address_reading {

namespace qc = quillpost_contracts;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One past the quoted string that starts at `at` (the end of the text when it is not closed).
std::size_t skip_quoted(std::string_view s, std::size_t at) {
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\\') {
      ++at;
    } else if (s[at] == '"') {
      return at + 1;
    }
  }
  return s.size();
}

// One past the comment that starts at `at`; comments nest.
std::size_t skip_comment(std::string_view s, std::size_t at) {
  std::size_t depth = 0;
  for (; at < s.size(); ++at) {
    if (s[at] == '\\') {
      ++at;
    } else if (s[at] == '(') {
      ++depth;
    } else if (s[at] == ')' && --depth == 0) {
      return at + 1;
    }
  }
  return s.size();
}

// One past the ">" that closes the angle address opened at `at`; a quoted local part inside is kept whole.
std::size_t skip_angle(std::string_view s, std::size_t at) {
  for (++at; at < s.size();) {
    if (s[at] == '"') {
      at = skip_quoted(s, at);
    } else if (s[at] == '>') {
      return at + 1;
    } else {
      ++at;
    }
  }
  return s.size();
}

// The items of an address list: split at the commas between them, and at semicolons outside a group (some
// mailers write lists so). The members of a group stand in its place, without its name; a text before a
// colon that holds an at sign or an angle address is no group name and stays in its item.
std::vector<std::string_view> list_items(std::string_view s) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  bool in_group = false;
  bool addressed = false;  // the item so far holds an at sign or an angle address
  const auto end_item = [&](std::size_t end) {
    items.push_back(s.substr(start, end - start));
    start = end + 1;
    addressed = false;
  };
  for (std::size_t at = 0; at < s.size();) {
    const char c = s[at];
    if (c == '"') {
      at = skip_quoted(s, at);
      continue;
    }
    if (c == '(') {
      at = skip_comment(s, at);
      continue;
    }
    if (c == '<') {
      at = skip_angle(s, at);
      addressed = true;
      continue;
    }
    if (c == ',') {
      end_item(at);
    } else if (c == ';') {
      end_item(at);
      in_group = false;
    } else if (c == ':' && !in_group && !addressed) {
      start = at + 1;
      in_group = true;
    } else if (c == '@') {
      addressed = true;
    }
    ++at;
  }
  if (start < s.size()) items.push_back(s.substr(start));
  return items;
}

// An address as written, without the comments and the white space that may stand around its parts (before
// and after "@" and "."); other white space and quoted strings are kept as they are, and runs of white
// space become one blank.
std::string address_text(std::string_view s) {
  std::string out;
  bool pending_space = false;
  const auto joins = [](char c) { return c == '@' || c == '.'; };
  const auto put = [&](std::string_view text) {
    if (pending_space && !out.empty() && !joins(out.back()) && !joins(text.front())) out.push_back(' ');
    pending_space = false;
    out.append(text);
  };
  for (std::size_t at = 0; at < s.size();) {
    const char c = s[at];
    if (c == '(') {
      at = skip_comment(s, at);
      pending_space = true;
    } else if (is_space(c)) {
      ++at;
      pending_space = true;
    } else if (c == '"') {
      const std::size_t end = skip_quoted(s, at);
      put(s.substr(at, end - at));
      at = end;
    } else {
      put(s.substr(at, 1));
      ++at;
    }
  }
  // An obsolete source route ("@relay.example:") names no recipient.
  if (out.starts_with('@')) {
    for (std::size_t at = 0; at < out.size(); ++at) {
      if (out[at] == '"') break;
      if (out[at] == ':') return out.substr(at + 1);
    }
  }
  return out;
}

// Text of a header in UTF-8: raw 8-bit text in another character set is converted as the parser converts
// the rest of the header.
std::string header_utf8(std::string_view s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
  GText decoded(g_mime_utils_decode_8bit(nullptr, s.data(), s.size()));
  return detail::to_valid_utf8(decoded ? std::string_view(decoded.get()) : s);
}

// The one mailbox of `text` as the parser reads it: its display name and address.
std::optional<qc::model::Address> parsed_mailbox(const std::string& text) {
  InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str());
  if (list == nullptr) return std::nullopt;
  std::optional<qc::model::Address> found;
  if (internet_address_list_length(list) == 1) {
    InternetAddress* address = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      const char* name = internet_address_get_name(address);
      found.emplace();
      found->email = detail::to_valid_utf8(addr != nullptr ? addr : "");
      if (name != nullptr && *name != '\0') found->name = detail::to_valid_utf8(name);
    }
  }
  g_object_unref(list);
  return found;
}

bool blank(std::string_view s) { return address_text(s).empty(); }

// The display name of a phrase written before an angle address, decoded as the parser decodes it.
std::optional<std::string> display_name(std::string_view phrase) {
  if (blank(phrase)) return std::nullopt;
  constexpr std::string_view kStandIn = "name@example.invalid";
  if (auto mailbox = parsed_mailbox(std::string(phrase) + " <" + std::string(kStandIn) + ">");
      mailbox && mailbox->email == kStandIn)
    return mailbox->name;
  // A phrase the parser cannot read is shown as written.
  std::string_view trimmed = phrase;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  return header_utf8(trimmed);
}

// The mailboxes of one item of the list: mostly one; text after an angle address starts another.
void add_item(std::string_view item, std::vector<qc::model::Address>& out) {
  std::size_t at = 0;
  while (at < item.size()) {
    std::size_t open = at;
    while (open < item.size() && item[open] != '<') {
      open = item[open] == '"'   ? skip_quoted(item, open)
             : item[open] == '(' ? skip_comment(item, open)
                                 : open + 1;
    }
    if (open >= item.size()) {
      // A bare address; a comment after it may name it.
      const std::string_view piece = item.substr(at);
      std::string email = header_utf8(address_text(piece));
      if (email.empty()) return;
      qc::model::Address entry{std::nullopt, std::move(email)};
      if (piece.find('(') != std::string_view::npos) {
        if (auto parsed = parsed_mailbox(std::string(piece)); parsed && parsed->email == entry.email)
          entry.name = std::move(parsed->name);
      }
      out.push_back(std::move(entry));
      return;
    }
    const std::size_t close = skip_angle(item, open);
    const std::size_t inner_end = item[close - 1] == '>' && close - 1 > open ? close - 1 : close;
    std::string email = header_utf8(address_text(item.substr(open + 1, inner_end - open - 1)));
    // "<>" is a mailbox without an address.
    if (!email.empty()) out.push_back({display_name(item.substr(at, open - at)), std::move(email)});
    at = close;
  }
}

}  // namespace address_reading
}  // namespace

std::vector<quillpost_contracts::model::Address> collect_addresses(std::string_view header_value) {
  using namespace address_reading;
  detail::ensure_gmime();
  GText unfolded(g_mime_utils_header_unfold(std::string(header_value).c_str()));
  const std::string value = unfolded ? std::string(unfolded.get()) : std::string(header_value);
  std::vector<qc::model::Address> out;
  for (const std::string_view item : list_items(value)) add_item(item, out);
  return out;
}

}  // namespace quillpost_mime
