/*
 * Reads one vCard 3.0 or 4.0 text into a VCard, writes cards out as 4.0, and merges an edited or
 * server copy into a stored card. parse_vcard fills two views side by side: decoded fields such as
 * display_name, and properties, the lines themselves. The fields decide what has changed, but only
 * properties reach the output of write_vcard, so a caller that edits a field must also change the
 * matching line. Failures come back as ProviderError values in std::expected.
 */
#include "quillpost_vcard/vcard.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_vcard {

namespace {

ProviderError refusal(std::string_view message) { return ProviderError::protocol(std::string(message)); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), upper);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Gives at least one piece even for an empty text, and keeps empty pieces: "a;;b" yields "a", ""
// and "b". The views point into text, which must outlive them.
std::vector<std::string_view> split_plain(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// The first TYPE= piece of a head, quotes removed; empty when there is none.
std::string label_of(std::string_view head) {
  // The match is exact and in capitals: EMAIL;TYPE=work gives "work", EMAIL;type=WORK an empty
  // label.
  for (std::string_view piece : split_plain(head, ';')) {
    if (piece.size() >= 5 && piece.starts_with("TYPE=")) return std::string(strip_quotes(piece.substr(5)));
  }
  return {};
}

// A 3.0 line in 4.0 form.
std::expected<std::string, ProviderError> upgrade_v3_property(std::string_view line) {
  auto split = QP_TRY(split_property_line(line));
  const auto& [head, value] = split;
  const std::string name = property_name(head);
  const std::string head_upper = upper_ascii(head);
  // Searching the upper-cased head lets ENCODING=b match too, as does ENCODING=BASE64, which
  // begins the same way.
  if (head_upper.find("ENCODING=B") != std::string::npos &&
      (name == "PHOTO" || name == "LOGO" || name == "SOUND")) {
    std::string_view subtype = "JPEG";
    for (std::string_view piece : split_plain(head, ';')) {
      if (piece.starts_with("TYPE=")) {
        subtype = piece.substr(5);
        break;
      }
    }
    // Only the bare name is kept of the head, so the group and the parameters go:
    // item2.PHOTO;ENCODING=B:/9j/ becomes PHOTO:data:image/jpeg;base64,/9j/.
    return name + ":data:" + (name == "SOUND" ? "audio/" : "image/") + lower_ascii(subtype) + ";base64," +
           value;
  }
  if (head_upper.find("ENCODING=") != std::string::npos)
    return std::unexpected(refusal("Unsupported vCard encoding"));
  // TEL;TYPE=HOME:555-0101 becomes TEL;TYPE=HOME;VALUE=text:555-0101.
  if (name == "TEL" && head_upper.find("VALUE=") == std::string::npos) return head + ";VALUE=text:" + value;
  return std::string(line);
}

// Logical lines of a card: folded lines joined, line ends and empty lines dropped.
std::expected<std::vector<std::string>, ProviderError> logical_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view piece : split_plain(text, '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (piece.front() == ' ' || piece.front() == '\t') {
      if (lines.empty()) return std::unexpected(refusal("Invalid folded vCard line"));
      // Only the one blank that marks the fold goes: "FN:Jane" followed by "  Doe" joins to
      // "FN:Jane Doe".
      lines.back() += piece.substr(1);
    } else {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

// One flag for each field a merge may replace, set when it differs between two cards. owns expects
// the property name in upper case. Names it does not list, such as UID and PHOTO, are never owned,
// so merge keeps their stored lines.
struct Fields {
  bool display_name = false, name = false, org = false, title = false, notes = false;
  bool emails = false, phones = false, addresses = false;

  bool owns(std::string_view property) const {
    return (property == "FN" && display_name) || (property == "N" && name) || (property == "ORG" && org) ||
           (property == "TITLE" && title) || (property == "NOTE" && notes) ||
           (property == "EMAIL" && emails) || (property == "TEL" && phones) ||
           (property == "ADR" && addresses);
  }
};

// Position counts: the same entries in another order are a difference.
bool lists_differ(const std::vector<Labelled>& a, const std::vector<Labelled>& b, bool compare_labels) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].value != b[i].value || (compare_labels && a[i].label != b[i].label)) return true;
  }
  return false;
}

Fields changed_fields(const VCard& stored, const VCard& edited, bool compare_labels) {
  Fields f;
  f.display_name = stored.display_name != edited.display_name;
  f.name = stored.given != edited.given || stored.family != edited.family;
  f.org = stored.org != edited.org;
  f.title = stored.title != edited.title;
  f.notes = stored.notes != edited.notes;
  f.emails = lists_differ(stored.emails, edited.emails, compare_labels);
  f.phones = lists_differ(stored.phones, edited.phones, compare_labels);
  f.addresses = lists_differ(stored.addresses, edited.addresses, compare_labels);
  return f;
}

// Decides whether a stored line can be replaced without losing details that VCard has no field
// for. The head may hold no dot, and its parameters must be TYPE= or VALUE=text, in either letter
// case. N may fill just its first two components and ORG may have just one, so N:Lee;Ann;;; passes
// while N:Lee;Ann;Marie;; is refused.
std::expected<void, ProviderError> check_editable(std::string_view name, const std::string& head,
                                                  const std::string& value) {
  constexpr std::string_view kParameters = "This property has unsupported parameters; preserve it unchanged";
  constexpr std::string_view kStructured = "This structured property requires a more detailed editor";
  if (head.find('.') != std::string::npos) return std::unexpected(refusal(kParameters));
  const auto pieces = split_plain(head, ';');
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const bool type = piece.size() >= 5 && upper_ascii(piece.substr(0, 5)) == "TYPE=";
    const bool text_value = piece.size() == 10 && upper_ascii(piece) == "VALUE=TEXT";
    if (!type && !text_value) return std::unexpected(refusal(kParameters));
  }
  const auto components = split_components(value);
  if (name == "N" && components.size() > 2 &&
      std::any_of(components.begin() + 2, components.end(),
                  [](const std::string& c) { return !c.empty(); })) {
    return std::unexpected(refusal(kStructured));
  }
  if (name == "ORG" && components.size() > 1) return std::unexpected(refusal(kStructured));
  return {};
}

// Builds the result from lines: first the stored lines of unchanged properties in their old order,
// then the edited card's lines of changed ones. If only the note differs, the new NOTE therefore
// moves to the end. With strict, a stored line that check_editable refuses stops the merge;
// compare_labels says whether a differing label alone counts as a change.
std::expected<std::string, ProviderError> merge(const VCard& stored, const VCard& edited, bool strict,
                                                bool compare_labels) {
  if (edited.uid != stored.uid) return std::unexpected(refusal("Contact UID cannot change"));
  const Fields changed = changed_fields(stored, edited, compare_labels);
  VCard merged;
  for (const auto& line : stored.properties) {
    auto split = QP_TRY(split_property_line(line));
    const std::string name = property_name(split.first);
    if (!changed.owns(name)) {
      merged.properties.push_back(line);
      continue;
    }
    if (strict) {
      QP_CHECK(check_editable(name, split.first, split.second));
    }
  }
  for (const auto& line : edited.properties) {
    auto split = split_property_line(line);
    if (split && changed.owns(property_name(split->first))) merged.properties.push_back(line);
  }
  return write_vcard(merged);
}

}  // namespace

// Cuts at the first colon that is neither inside double quotes nor behind a backslash, so
// X-PARAM;X-Q="a:b":value splits before "value". Either part may be empty; only a missing
// separator is an error.
std::expected<std::pair<std::string, std::string>, ProviderError> split_property_line(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ':' && !quoted) {
      return std::pair{std::string(line.substr(0, i)), std::string(line.substr(i + 1))};
    }
  }
  return std::unexpected(refusal("vCard property has no value separator"));
}

// Parameters are cut off before the group, since a dot inside a parameter would otherwise be taken
// for the end of the group. Both item1.EMAIL;TYPE=work and a.b.email give EMAIL.
std::string property_name(std::string_view head) {
  std::string_view name = head.substr(0, head.find(';'));
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return upper_ascii(name);
}

std::string unescape_value(std::string_view value) {
  return quillpost_platform::unescape_content_text(value);
}

// Splits before unescaping, because afterwards an escaped semicolon would look like a separator:
// a\;b;c gives "a;b" and "c". There is always a first component, which parse_vcard relies on for
// parts[0].
std::vector<std::string> split_components(std::string_view value) {
  std::vector<std::string> raw(1);
  bool escaped = false;
  for (char c : value) {
    if (c == ';' && !escaped) {
      raw.emplace_back();
      continue;
    }
    raw.back().push_back(c);
    // A backslash that is itself escaped does not escape what follows, so in \\; the semicolon
    // still separates.
    escaped = c == '\\' && !escaped;
  }
  for (auto& component : raw) component = unescape_value(component);
  return raw;
}

std::string escape_value(std::string_view text) { return quillpost_platform::escape_content_text(text); }

std::expected<VCard, ProviderError> parse_vcard(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(refusal("vCard contains a NUL byte"));
  auto lines = QP_TRY(logical_lines(text));
  // The size test must come first, as front() and back() need at least one line.
  if (lines.size() < 2 || lines.front() != "BEGIN:VCARD" || lines.back() != "END:VCARD") {
    return std::unexpected(refusal("Expected one complete VCARD"));
  }
  const std::vector<std::string> content(lines.begin() + 1, lines.end() - 1);

  VCard card;
  std::optional<std::string> version;
  for (const auto& line : content) {
    auto split = QP_TRY(split_property_line(line));
    const auto& [head, value] = split;
    const std::string name = property_name(head);
    if (name == "BEGIN" || name == "END") {
      return std::unexpected(refusal("Nested or multiple vCards are not supported"));
    }
    if (name == "VERSION") {
      if (version) return std::unexpected(refusal("Duplicate vCard version"));
      version = value;
      // VERSION stays out of properties because write_vcard puts its own line there.
      continue;
    }
    if (name == "FN") {
      // A repeated FN overwrites the earlier one, so an empty last FN gets the card refused below.
      card.display_name = unescape_value(value);
    } else if (name == "N") {
      auto parts = split_components(value);
      card.family = parts[0];
      card.given = parts.size() > 1 ? parts[1] : std::string();
    } else if (name == "UID") {
      // An empty UID: line does not count as a first one, so UID: followed by UID:u-1 is accepted.
      if (!card.uid.empty()) return std::unexpected(refusal("Duplicate contact UID"));
      card.uid = unescape_value(value);
    } else if (name == "ORG") {
      card.org = unescape_value(value);
    } else if (name == "TITLE") {
      card.title = unescape_value(value);
    } else if (name == "NOTE") {
      card.notes = unescape_value(value);
    } else if (name == "EMAIL") {
      card.emails.push_back({label_of(head), unescape_value(value)});
    } else if (name == "TEL") {
      std::string number = unescape_value(value);
      std::string_view rest = number;
      while (rest.starts_with("tel:")) rest.remove_prefix(4);
      card.phones.push_back({label_of(head), std::string(rest)});
    } else if (name == "ADR") {
      card.addresses.push_back({label_of(head), unescape_value(value)});
    }
    card.properties.push_back(line);
  }
  if (!version || (*version != "3.0" && *version != "4.0")) {
    return std::unexpected(refusal("Only vCard 3.0 and 4.0 are supported"));
  }
  if (card.display_name.empty()) return std::unexpected(refusal("Contact formatted name is required"));
  if (card.uid.empty()) {
    // The digest covers the text exactly as received: the same bytes give the same UID, other line
    // endings a different one. It is added as a line too, since write_vcard would otherwise lose
    // it.
    const auto digest = quillpost_contracts::identity::fingerprint_of(text);
    card.uid = "urn:sha256:" + quillpost_contracts::identity::fingerprint_to_hex(digest);
    card.properties.push_back("UID:" + card.uid);
  }
  if (*version == "3.0") {
    std::vector<std::string> upgraded;
    for (const auto& line : card.properties) {
      auto line_40 = QP_TRY(upgrade_v3_property(line));
      upgraded.push_back(std::move(line_40));
    }
    card.properties = std::move(upgraded);
  }
  return card;
}

std::string write_vcard(const VCard& card) {
  std::string out = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
  for (const auto& line : card.properties) quillpost_platform::append_folded_line(out, line);
  out += "END:VCARD\r\n";
  return out;
}

std::expected<std::string, ProviderError> apply_contact_to_vcard(const VCard& stored, const VCard& edited) {
  return merge(stored, edited, true, true);
}

// Server lines replace stored ones even where parameters are lost. With compare_labels false, a
// label alone is no change, but a changed value still brings in the server's whole list, labels
// included.
std::expected<std::string, ProviderError> merge_server_vcard(const VCard& stored, const VCard& server,
                                                             bool compare_labels) {
  return merge(stored, server, false, compare_labels);
}

// Going through parse_vcard refuses an empty name and gives an empty uid a derived one. Escaping
// keeps a line break in a name from starting another property.
std::expected<std::string, ProviderError> recipient_vcard(std::string_view uid, std::string_view display_name,
                                                          std::string_view email) {
  const std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + escape_value(uid) +
                           "\r\nFN:" + escape_value(display_name) + "\r\nEMAIL:" + escape_value(email) +
                           "\r\nEND:VCARD\r\n";
  auto card = QP_TRY(parse_vcard(text));
  return write_vcard(card);
}

}  // namespace quillpost_vcard
