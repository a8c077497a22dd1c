// Cleaning of a draft's HTML with its quoted blocks set aside.

#include <algorithm>
#include <array>
#include <charconv>

#include "html_filters_internal.hpp"
#include "quillpost_mime/images/compose_html.hpp"
#include "quillpost_mime/quoted_html.hpp"

namespace quillpost_mime {
namespace {

// Cleans a draft's HTML under two sets of rules. mark_quoted_html empties each outermost quoted
// blockquote it finds in the parsed draft, cleans the contents with images::sanitize_compose_html
// and leaves a number on the empty shell. The rest is cleaned under editor_policy, whose filter
// calls filter_compose_attribute, which hands styles to editor_style. The result is parsed again,
// the numbers become comment markers, and each marker in the serialised text is replaced by the
// block at that position in set_aside. The numbers must therefore match the order of set_aside
// from start to finish.
constexpr std::size_t kMaxQuotedBlocks = 128;
constexpr std::string_view kQuoteIndex = "data-quillpost-quote-index";

std::string_view trim_html_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Digits with at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty check is needed because all_of is true for an empty range, so "" and a lone "+"
  // would pass. A second sign, a minus, a space or a decimal point fails the digit test.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too large for 64 bits gives result_out_of_range here and is refused, not
  // wrapped.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole-number value with the editor's sign rules, followed by a fixed unit.
std::optional<std::uint64_t> unit_number(std::string_view value, std::string_view unit) {
  if (!value.ends_with(unit)) return std::nullopt;
  // With "pt", "12pt" gives 12, while "12 pt" and "12.5pt" give nothing. The unit is compared
  // case-sensitively, so "12PT" fails too.
  return parse_index(value.substr(0, value.size() - unit.size()));
}

bool is_hex_colour(std::string_view v) {
  // The size test must come first, since it makes v[0] and begin() + 1 valid. "#1a2B3c" passes;
  // "#fff" and "red" do not.
  return v.size() == 7 && v[0] == '#' && std::all_of(v.begin() + 1, v.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Expects a name already in lower case, as editor_style passes it. A property not listed here is
// refused.
bool declaration_ok(std::string_view name, std::string_view value) {
  if (name == "color" || name == "background-color") return is_hex_colour(value);
  if (name == "font-size") {
    auto n = unit_number(value, "pt");
    return n && *n >= 8 && *n <= 72;
  }
  if (name == "margin-left") {
    auto n = unit_number(value, "px");
    // Indents go in steps of 40 up to 320: 80px passes, 100px fails because 100 % 40 is 20, and
    // 360px is over the limit.
    return n && *n <= 320 && *n % 40 == 0;
  }
  if (name == "text-align")
    return value == "left" || value == "right" || value == "center" || value == "justify";
  if (name == "font-family") {
    // Quotes are stripped for the comparison alone; editor_style writes the value out with them. A
    // list such as "Arial, Georgia" matches no entry and is refused.
    std::string_view family = value;
    while (!family.empty() && (family.front() == '\'' || family.front() == '"')) family.remove_prefix(1);
    while (!family.empty() && (family.back() == '\'' || family.back() == '"')) family.remove_suffix(1);
    static constexpr std::array<std::string_view, 8> kFamilies = {
        "Arial",     "Tahoma",      "Verdana",      "Georgia",
        "Helvetica", "Courier New", "Trebuchet MS", "Times New Roman"};
    return std::find(kFamilies.begin(), kFamilies.end(), family) != kFamilies.end();
  }
  return false;
}

// Rebuilds the style in one uniform form, or returns nothing if a single declaration is refused,
// so one bad property costs the whole attribute. " Color : #112233;text-align:left; " becomes
// "color: #112233; text-align: left".
std::optional<std::string> editor_style(std::string_view value) {
  std::string_view text = trim_html_space(value);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  std::string out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final declaration, which has no semicolon
  // after it, is handled like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != ';') continue;
    std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    std::size_t colon = piece.find(':');
    // An empty style also ends here: its one piece is empty and has no colon. So does a doubled
    // semicolon between two declarations.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name(trim_html_space(piece.substr(0, colon)));
    std::string_view v = trim_html_space(piece.substr(colon + 1));
    if (name.empty()) return std::nullopt;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (!declaration_ok(name, v)) return std::nullopt;
    if (!out.empty()) out += "; ";
    out += name;
    out += ": ";
    out += v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

html::Policy editor_policy(const std::vector<std::string>& known_content_ids) {
  html::Policy policy;
  policy.elements = html::rich_elements();
  policy.elements.erase("font");
  // With no known content ids the filter would refuse every img src, so the element goes as well.
  if (known_content_ids.empty()) policy.elements.erase("img");
  policy.generic_attributes = {"lang", "title"};
  // The quote index must stay allowed on blockquote, because mark_quoted_html uses it to find the
  // emptied blocks after cleaning.
  policy.element_attributes = {
      {"p", {"style"}},
      {"span", {"style"}},
      {"h1", {"style"}},
      {"h2", {"style"}},
      {"h3", {"style"}},
      {"h4", {"style"}},
      {"h5", {"style"}},
      {"h6", {"style"}},
      {"a", {"href", "hreflang"}},
      {"bdo", {"dir"}},
      {"blockquote", {"cite", "data-quillpost-quoted", "data-quillpost-quote-index"}},
      {"q", {"cite"}},
      {"del", {"cite", "datetime"}},
      {"ins", {"cite", "datetime"}},
      {"hr", {"align", "size", "width"}},
      {"img", {"align", "alt", "height", "src", "width"}},
      {"ol", {"start"}},
      {"table", {"align", "char", "charoff", "summary"}},
      {"col", {"align", "char", "charoff", "span"}},
      {"colgroup", {"align", "char", "charoff", "span"}},
      {"tbody", {"align", "char", "charoff"}},
      {"thead", {"align", "char", "charoff"}},
      {"tr", {"align", "char", "charoff"}},
      {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
      {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
  };
  // "cid" is listed for the sake of img src; filter_compose_attribute refuses it for href and
  // cite.
  policy.url_schemes = {"https", "http", "mailto", "cid"};
  policy.link_rel = "noopener noreferrer";
  // Holds known_content_ids by reference, so the policy must not outlive the vector given to
  // editor_policy.
  policy.filter = [&known_content_ids](std::string_view element, std::string_view attribute,
                                       std::string_view value) {
    return filter_compose_attribute(element, attribute, value, known_content_ids);
  };
  return policy;
}

}  // namespace

std::optional<std::string> filter_compose_attribute(std::string_view element, std::string_view attribute,
                                                    std::string_view value,
                                                    const std::vector<std::string>& known_content_ids) {
  if (attribute == "style") return editor_style(value);
  if (attribute == "href" || attribute == "cite") {
    if (value.size() >= 4 && value.starts_with("cid:")) return std::nullopt;
    return std::string(value);
  }
  if (attribute == "src" && element == "img") {
    // The id after "cid:" must equal a known one exactly: "cid:logo1" needs "logo1" in the list.
    // Any other image source, including a web address, is refused.
    if (value.starts_with("cid:") && std::find(known_content_ids.begin(), known_content_ids.end(),
                                               value.substr(4)) != known_content_ids.end()) {
      return std::string(value);
    }
    return std::nullopt;
  }
  return std::string(value);
}

std::string mark_quoted_html(std::string_view html_text, const std::vector<std::string>& known_content_ids) {
  std::vector<std::string> set_aside;
  std::string working;
  if (html_text.find("data-quillpost-quoted") == std::string_view::npos) {
    working = std::string(html_text);
  } else {
    html::Node doc = html::parse_document(html_text);
    // Indexes that came with the draft are removed before numbering. One left in place could pull
    // a set-aside block into a second or wrong position.
    for (html::Node* n :
         html::find_all(doc, [](const html::Node& e) { return e.attribute(kQuoteIndex) != nullptr; })) {
      n->remove_attribute(kQuoteIndex);
    }
    // A quoted block nested in another travels inside the outer one's HTML. If it were matched
    // too, clearing the outer block's children would leave its pointer dangling.
    auto blocks = html::find_all(
        doc,
        [](const html::Node& e) {
          return e.name == "blockquote" && !e.foreign && e.attribute("data-quillpost-quoted") != nullptr;
        },
        /*skip_inside_matches=*/true);
    for (html::Node* block : blocks) {
      // Blocks past the limit keep their contents, get no index and are cleaned under
      // editor_policy with the rest of the draft.
      if (set_aside.size() >= kMaxQuotedBlocks) break;
      std::string inner = html::serialize_children(*block);
      // Has to be set before the push_back below, while the size still equals the position this
      // block will take.
      block->set_attribute(kQuoteIndex, std::to_string(set_aside.size()));
      block->children.clear();
      set_aside.push_back(images::sanitize_compose_html(inner, known_content_ids));
    }
    const html::Node* body = html::find_first(doc, "body");
    working = body != nullptr ? html::serialize_children(*body) : std::string();
  }

  html::Policy policy = editor_policy(known_content_ids);
  std::string cleaned = html::clean_fragment(working, policy);
  if (set_aside.empty()) return cleaned;

  html::Node doc = html::parse_document(cleaned);
  std::vector<std::pair<html::Node*, std::optional<std::uint64_t>>> targets;
  for (html::Node* block : html::find_all(doc, [](const html::Node& e) {
         return e.name == "blockquote" && !e.foreign && e.attribute(kQuoteIndex) != nullptr;
       })) {
    targets.emplace_back(block, parse_index(*block->attribute(kQuoteIndex)));
  }
  // Set-aside HTML goes in as raw markup; the blocks are filled while serialising.
  std::string out;
  std::vector<std::pair<const html::Node*, std::string>> fills;
  for (auto& [block, index] : targets) {
    block->remove_attribute(kQuoteIndex);
    // A missing, unreadable or out-of-range index leaves the block as it is, so each marker
    // written here names an existing entry of set_aside.
    if (index && *index < set_aside.size()) {
      html::Node marker;
      marker.type = html::Node::Type::Comment;
      marker.text = "\x01qp-fill-" + std::to_string(*index) + "\x01";
      block->children.clear();
      block->children.push_back(std::move(marker));
    }
  }
  const html::Node* body = html::find_first(doc, "body");
  std::string serialized = body != nullptr ? html::serialize_children(*body) : std::string();
  // Replace the markers (which no cleaned text can contain: control bytes never survive as
  // comments, and cleaned output holds no comments at all) with the set-aside blocks.
  std::size_t pos = 0;
  while (pos < serialized.size()) {
    std::size_t marker = serialized.find("<!--\x01qp-fill-", pos);
    if (marker == std::string::npos) {
      out.append(serialized, pos, std::string::npos);
      break;
    }
    out.append(serialized, pos, marker - pos);
    // 13 is the length of the searched prefix: 4 for "<!--", 1 for the control byte and 8 for
    // "qp-fill-". With a marker for block 12 at offset 100, the digits start at 113, the closing
    // byte is at 115 and pos moves on to 119.
    std::size_t num_start = marker + 13;
    std::size_t num_end = serialized.find('\x01', num_start);
    std::size_t index = std::stoul(serialized.substr(num_start, num_end - num_start));
    out += set_aside[index];
    pos = num_end + 1 + 3;  // "\x01-->"
  }
  return out;
}

}  // namespace quillpost_mime
