// Reading the presentation of an element (its `style` attribute and the old colour attributes) as far
// as it decides whether the text inside can be seen.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "css_syntax_internal.hpp"
#include "html_dom_internal.hpp"
#include "text_visibility_internal.hpp"

namespace quillpost_mime::detail {
namespace {

using css::ComponentValue;
using css::ComponentValues;
using css::TokenType;

// A style attribute longer than this is not read (the display cleaner drops it as well).
constexpr std::size_t kMaxStyleText = 65'536;
// Text whose colour differs from its background by less than this (summed over the three channels,
// 0 to 765) does not stand out from it.
constexpr int kMinColourDistance = 48;
// Text more transparent than this cannot be read.
constexpr double kMinOpacity = 0.1;

struct Declaration {
  std::string name;
  std::vector<const ComponentValue*> value;
};

bool is_token(const ComponentValue& v, TokenType type) {
  return v.kind == ComponentValue::Kind::Token && v.token.type == type;
}

// The declarations of a style attribute, in order, without `!important` and the white space around the
// value; later ones win, as in the browser.
std::vector<Declaration> declarations(const ComponentValues& values) {
  std::vector<Declaration> out;
  std::size_t i = 0;
  while (i < values.size()) {
    while (i < values.size() &&
           (css::is_whitespace_or_comment(values[i]) || is_token(values[i], TokenType::Semicolon)))
      ++i;
    if (i >= values.size()) break;
    Declaration d;
    if (is_token(values[i], TokenType::Ident)) d.name = css::ascii_lower(values[i].token.value);
    ++i;
    while (i < values.size() && css::is_whitespace_or_comment(values[i])) ++i;
    const bool colon = i < values.size() && is_token(values[i], TokenType::Colon);
    if (colon) ++i;
    while (i < values.size() && !is_token(values[i], TokenType::Semicolon)) {
      if (!css::is_whitespace_or_comment(values[i])) d.value.push_back(&values[i]);
      ++i;
    }
    // "!important" at the end.
    if (d.value.size() >= 2 && is_token(*d.value.back(), TokenType::Ident) &&
        css::ascii_iequals(d.value.back()->token.value, "important") &&
        is_token(*d.value[d.value.size() - 2], TokenType::Delim) &&
        d.value[d.value.size() - 2]->token.value == "!") {
      d.value.resize(d.value.size() - 2);
    }
    if (colon && !d.name.empty() && !d.value.empty()) out.push_back(std::move(d));
  }
  return out;
}

// The inline style's declarations (kept in `storage`).
std::vector<Declaration> inline_style(const html::Node& element, ComponentValues& storage) {
  const std::string* style = element.attribute("style");
  if (style == nullptr || style->size() > kMaxStyleText) return {};
  storage = css::parse_component_values(*style);
  return declarations(storage);
}

std::optional<double> number(std::string_view repr) {
  double value = 0;
  const auto [end, error] = std::from_chars(repr.data(), repr.data() + repr.size(), value);
  if (error != std::errc() || end != repr.data() + repr.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_ident(const Declaration& d, std::string_view word) {
  return d.value.size() == 1 && is_token(*d.value.front(), TokenType::Ident) &&
         css::ascii_iequals(d.value.front()->token.value, word);
}

// A length of zero (any unit, or none).
bool is_zero_length(const Declaration& d) {
  if (d.value.size() != 1 || d.value.front()->kind != ComponentValue::Kind::Token) return false;
  const auto& token = d.value.front()->token;
  if (token.type != TokenType::Number && token.type != TokenType::Dimension &&
      token.type != TokenType::Percentage)
    return false;
  const auto value = number(token.repr);
  return value && *value <= 0;
}

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

struct NamedColour {
  std::string_view name;
  Rgba colour;
};

// The named colours that are white or nearly so, black, and the common ones; a name not listed is an
// unknown colour.
constexpr std::array<NamedColour, 31> kNamedColours = {{
    {"white", {255, 255, 255, 255}},
    {"snow", {255, 250, 250, 255}},
    {"ghostwhite", {248, 248, 255, 255}},
    {"whitesmoke", {245, 245, 245, 255}},
    {"ivory", {255, 255, 240, 255}},
    {"floralwhite", {255, 250, 240, 255}},
    {"seashell", {255, 245, 238, 255}},
    {"mintcream", {245, 255, 250, 255}},
    {"azure", {240, 255, 255, 255}},
    {"aliceblue", {240, 248, 255, 255}},
    {"honeydew", {240, 255, 240, 255}},
    {"lavenderblush", {255, 240, 245, 255}},
    {"oldlace", {253, 245, 230, 255}},
    {"linen", {250, 240, 230, 255}},
    {"cornsilk", {255, 248, 220, 255}},
    {"lightyellow", {255, 255, 224, 255}},
    {"beige", {245, 245, 220, 255}},
    {"gainsboro", {220, 220, 220, 255}},
    {"lightgray", {211, 211, 211, 255}},
    {"lightgrey", {211, 211, 211, 255}},
    {"silver", {192, 192, 192, 255}},
    {"gray", {128, 128, 128, 255}},
    {"grey", {128, 128, 128, 255}},
    {"black", {0, 0, 0, 255}},
    {"red", {255, 0, 0, 255}},
    {"green", {0, 128, 0, 255}},
    {"blue", {0, 0, 255, 255}},
    {"yellow", {255, 255, 0, 255}},
    {"navy", {0, 0, 128, 255}},
    {"maroon", {128, 0, 0, 255}},
    {"transparent", {0, 0, 0, 0}},
}};

std::optional<Rgba> hex_colour(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (std::any_of(hex.begin(), hex.end(), [&](char c) { return digit(c) < 0; })) return std::nullopt;
  std::array<int, 4> parts{0, 0, 0, 255};
  if (hex.size() == 3 || hex.size() == 4) {
    for (std::size_t i = 0; i < hex.size(); ++i) parts[i] = digit(hex[i]) * 17;
  } else if (hex.size() == 6 || hex.size() == 8) {
    for (std::size_t i = 0; i < hex.size() / 2; ++i)
      parts[i] = digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]);
  } else {
    return std::nullopt;
  }
  return Rgba{channel(parts[0]), channel(parts[1]), channel(parts[2]), channel(parts[3])};
}

// The numbers of a colour function (commas, slashes and white space between them left out), each with
// whether it was a percentage; an angle counts as its number.
std::vector<std::pair<double, bool>> function_numbers(const ComponentValue& function) {
  std::vector<std::pair<double, bool>> out;
  for (const auto& child : function.children) {
    if (child.kind != ComponentValue::Kind::Token) return {};
    const auto& token = child.token;
    if (token.type == TokenType::Whitespace || token.type == TokenType::Comma ||
        token.type == TokenType::Comment || (token.type == TokenType::Delim && token.value == "/"))
      continue;
    if (token.type != TokenType::Number && token.type != TokenType::Percentage &&
        token.type != TokenType::Dimension)
      return {};
    const auto value = number(token.repr);
    if (!value) return {};
    out.emplace_back(*value, token.type == TokenType::Percentage);
  }
  return out;
}

std::uint8_t alpha_of(const std::vector<std::pair<double, bool>>& parts) {
  if (parts.size() < 4) return 255;
  const auto [value, percent] = parts[3];
  return channel((percent ? value / 100 : value) * 255);
}

std::optional<Rgba> function_colour(const ComponentValue& function) {
  const std::string name = css::ascii_lower(function.token.value);
  const auto parts = function_numbers(function);
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  if (name == "rgb" || name == "rgba") {
    auto rgb = [&](std::size_t i) {
      return channel(parts[i].second ? parts[i].first * 2.55 : parts[i].first);
    };
    return Rgba{rgb(0), rgb(1), rgb(2), alpha_of(parts)};
  }
  if (name == "hsl" || name == "hsla") {
    const double h = std::fmod(std::fmod(parts[0].first, 360) + 360, 360) / 60;
    const double s = std::clamp(parts[1].first / 100, 0.0, 1.0);
    const double l = std::clamp(parts[2].first / 100, 0.0, 1.0);
    const double c = (1 - std::fabs(2 * l - 1)) * s;
    const double x = c * (1 - std::fabs(std::fmod(h, 2) - 1));
    const double m = l - c / 2;
    std::array<double, 3> rgb{};
    const int sector = static_cast<int>(h);
    static constexpr std::array<std::array<int, 3>, 6> kOrder = {
        {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}}};
    const auto& order = kOrder[static_cast<std::size_t>(std::clamp(sector, 0, 5))];
    const std::array<double, 3> values{c, x, 0};
    for (std::size_t i = 0; i < 3; ++i) rgb[i] = values[static_cast<std::size_t>(order[i])];
    return Rgba{channel((rgb[0] + m) * 255), channel((rgb[1] + m) * 255), channel((rgb[2] + m) * 255),
                alpha_of(parts)};
  }
  return std::nullopt;
}

// One component as a colour, or nothing when it is none that this reader knows.
std::optional<Rgba> colour_of(const ComponentValue& value) {
  if (value.kind == ComponentValue::Kind::Function) return function_colour(value);
  if (value.kind != ComponentValue::Kind::Token) return std::nullopt;
  if (value.token.type == TokenType::Hash) return hex_colour(value.token.value);
  if (value.token.type == TokenType::Ident) {
    const std::string name = css::ascii_lower(value.token.value);
    for (const auto& named : kNamedColours) {
      if (named.name == name) return named.colour;
    }
  }
  return std::nullopt;
}

// The value of an old colour attribute (`color`, `bgcolor`): a hash colour with or without its "#", or
// a name.
std::optional<Rgba> attribute_colour(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('#')) return hex_colour(text.substr(1));
  if (auto hex = hex_colour(text); hex && text.size() == 6) return hex;
  ComponentValues values = css::parse_component_values(text);
  if (values.size() != 1) return std::nullopt;
  return colour_of(values.front());
}

// The background painted behind the element's text: an opaque enough colour replaces the one around,
// a transparent one keeps it, and a picture or a colour this reader does not know makes it unknown.
std::optional<Rgba> background_after(const std::optional<Rgba>& around, std::optional<Rgba> colour,
                                     bool known) {
  if (!known) return std::nullopt;
  if (!colour || colour->a < 128) return around;
  return Rgba{colour->r, colour->g, colour->b, 255};
}

// The `background` shorthand: its colour, a picture (anything but a colour, a keyword or a length)
// making the background unknown.
std::optional<Rgba> shorthand_background(const std::optional<Rgba>& around, const Declaration& d) {
  std::optional<Rgba> colour;
  for (const ComponentValue* v : d.value) {
    if (auto c = colour_of(*v)) {
      colour = c;
      continue;
    }
    if (v->kind == ComponentValue::Kind::Function || is_token(*v, TokenType::Url) ||
        is_token(*v, TokenType::BadUrl))
      return std::nullopt;
    if (v->kind == ComponentValue::Kind::Token && v->token.type == TokenType::Ident &&
        css::ascii_iequals(v->token.value, "none"))
      continue;
    if (v->kind == ComponentValue::Kind::Token && v->token.type == TokenType::Ident) return std::nullopt;
  }
  return background_after(around, colour, true);
}

// A font size that leaves the text unreadable: zero, or below about two pixels (a relative size below
// a tenth of the size around it); relative sizes keep a tiny size tiny.
std::optional<bool> tiny_font_size(const Declaration& d, bool around) {
  if (d.value.size() != 1 || d.value.front()->kind != ComponentValue::Kind::Token) return std::nullopt;
  const auto& token = d.value.front()->token;
  const auto value = number(token.repr);
  if (token.type == TokenType::Number) return value && *value <= 0;
  if (token.type == TokenType::Percentage) return around || (value && *value < 10);
  if (token.type != TokenType::Dimension || !value) return std::nullopt;
  const std::string unit = css::ascii_lower(token.unit);
  if (unit == "px" || unit == "pt") return *value < 2;
  if (unit == "em" || unit == "ex" || unit == "ch") return around || *value < 0.1;
  if (unit == "rem") return *value < 0.1;
  return *value <= 0;
}

// One compound selector: an element name (or none for any), classes and an id, all of which must hold.
struct Compound {
  std::string name;
  std::vector<std::string> classes;
  std::string id;
};

// The last compound selector of each selector of a rule's prelude; pseudo-classes and attribute
// selectors are passed over (they only narrow what the compound names).
std::vector<Compound> subjects(std::span<const ComponentValue> prelude) {
  std::vector<Compound> out;
  Compound current;
  bool after_space = false;
  auto finish = [&] {
    out.push_back(std::move(current));
    current = {};
  };
  for (std::size_t i = 0; i < prelude.size(); ++i) {
    const ComponentValue& v = prelude[i];
    if (is_token(v, TokenType::Comma)) {
      finish();
      after_space = false;
      continue;
    }
    if (css::is_whitespace_or_comment(v)) {
      after_space = true;
      continue;
    }
    const bool combinator = is_token(v, TokenType::Delim) &&
                            (v.token.value == ">" || v.token.value == "+" || v.token.value == "~");
    if (after_space || combinator) current = {};
    after_space = false;
    if (combinator) continue;
    if (is_token(v, TokenType::Ident)) {
      current.name = css::ascii_lower(v.token.value);
    } else if (is_token(v, TokenType::Hash)) {
      current.id = v.token.value;
    } else if (is_token(v, TokenType::Delim) && v.token.value == "." && i + 1 < prelude.size() &&
               is_token(prelude[i + 1], TokenType::Ident)) {
      current.classes.push_back(prelude[++i].token.value);
    } else if (is_token(v, TokenType::Colon)) {
      // A pseudo-class or pseudo-element and its name (or function) go.
      while (i + 1 < prelude.size() && is_token(prelude[i + 1], TokenType::Colon)) ++i;
      if (i + 1 < prelude.size()) ++i;
    }
  }
  finish();
  return out;
}

// The class names of an element's `class` attribute.
std::vector<std::string_view> class_names(const html::Node& element) {
  std::vector<std::string_view> names;
  const std::string* list = element.attribute("class");
  if (list == nullptr) return names;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\n\r\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\n\r\f"), rest.size());
    names.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return names;
}

bool matches(const Compound& compound, const html::Node& element,
             const std::vector<std::string_view>& classes) {
  if (!compound.name.empty() && compound.name != element.name) return false;
  if (!compound.id.empty()) {
    const std::string* id = element.attribute("id");
    if (id == nullptr || *id != compound.id) return false;
  }
  return std::all_of(compound.classes.begin(), compound.classes.end(), [&](const std::string& c) {
    return std::find(classes.begin(), classes.end(), c) != classes.end();
  });
}

// The properties whose value can hide text: only rules that set one of them are kept.
constexpr std::array<std::string_view, 17> kHidingProperties = {
    "display",          "visibility", "opacity",    "color",       "background", "background-color",
    "background-image", "font-size",  "height",     "max-height",  "width",      "max-width",
    "overflow",         "overflow-x", "overflow-y", "text-indent", "font"};

bool sets_hiding_property(const ComponentValues& block) {
  const auto found = declarations(block);
  return std::any_of(found.begin(), found.end(), [](const Declaration& d) {
    return std::find(kHidingProperties.begin(), kHidingProperties.end(), d.name) != kHidingProperties.end();
  });
}

// The most rules read from a document's style sheets, and how deep `@media` groups are followed.
constexpr std::size_t kMaxRules = 512;
constexpr int kMaxGroupDepth = 4;

}  // namespace

struct TextStyles::Rule {
  std::vector<Compound> subjects;
  ComponentValues block;
};

namespace {

void read_rules(const ComponentValues& values, std::vector<TextStyles::Rule>& out, int depth);

}  // namespace

TextStyles::TextStyles() = default;
TextStyles::TextStyles(TextStyles&&) noexcept = default;
TextStyles& TextStyles::operator=(TextStyles&&) noexcept = default;
TextStyles::~TextStyles() = default;

TextStyles::TextStyles(html::Node& document) {
  const auto sheets =
      html::find_all(document, [](const html::Node& e) { return e.name == "style" && !e.foreign; });
  for (const html::Node* sheet : sheets) {
    if (rules_.size() >= kMaxRules) break;
    read_rules(css::parse_component_values(html::text_content(*sheet)), rules_, 0);
  }
}

namespace {

void read_rules(const ComponentValues& values, std::vector<TextStyles::Rule>& out, int depth) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < values.size() && out.size() < kMaxRules; ++i) {
    const ComponentValue& v = values[i];
    if (is_token(v, TokenType::Semicolon)) {
      start = i + 1;  // the end of a statement at-rule (no rule's selector holds one)
      continue;
    }
    if (v.kind != ComponentValue::Kind::Block || v.open != '{') continue;
    const std::span<const ComponentValue> prelude(values.data() + start, i - start);
    const auto at = std::find_if(prelude.begin(), prelude.end(),
                                 [](const ComponentValue& p) { return !css::is_whitespace_or_comment(p); });
    if (at != prelude.end() && is_token(*at, TokenType::AtKeyword)) {
      if (depth < kMaxGroupDepth) read_rules(v.children, out, depth + 1);
    } else if (sets_hiding_property(v.children)) {
      out.push_back({subjects(prelude), v.children});
    }
    start = i + 1;
  }
}

// The declarations that apply to `element`: those of the rules that name it, in order, then its inline
// style's (kept in `storage`).
std::vector<Declaration> element_declarations(const std::vector<TextStyles::Rule>& rules,
                                              const html::Node& element, ComponentValues& storage) {
  std::vector<Declaration> out;
  const auto classes = rules.empty() ? std::vector<std::string_view>() : class_names(element);
  for (const auto& rule : rules) {
    if (!std::any_of(rule.subjects.begin(), rule.subjects.end(),
                     [&](const Compound& c) { return matches(c, element, classes); }))
      continue;
    auto found = declarations(rule.block);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  auto own = inline_style(element, storage);
  out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return out;
}

}  // namespace

bool TextStyles::hides_subtree(const html::Node& element) const {
  if (element.attribute("hidden") != nullptr) return true;
  ComponentValues storage;
  bool none = false;
  bool zero_box = false;
  bool clipped = false;
  bool indented_away = false;
  for (const auto& d : element_declarations(rules_, element, storage)) {
    if (d.name == "display") none = is_ident(d, "none");
    if (d.name == "height" || d.name == "max-height" || d.name == "width" || d.name == "max-width") {
      zero_box = zero_box || is_zero_length(d);
    }
    if (d.name == "overflow" || d.name == "overflow-x" || d.name == "overflow-y") {
      clipped = clipped || is_ident(d, "hidden") || is_ident(d, "clip");
    }
    if (d.name == "text-indent" && d.value.size() == 1 && is_token(*d.value.front(), TokenType::Dimension)) {
      const auto value = number(d.value.front()->token.repr);
      const std::string unit = css::ascii_lower(d.value.front()->token.unit);
      indented_away = value && ((unit == "px" && *value <= -500) || (unit == "em" && *value <= -30));
    }
  }
  return none || (zero_box && clipped) || indented_away;
}

TextPaint TextStyles::paint_inside(const html::Node& element, const TextPaint& around) const {
  TextPaint paint = around;
  if (const std::string* colour = element.attribute("color"); colour != nullptr && element.name == "font") {
    paint.colour = attribute_colour(*colour);
  }
  if (const std::string* colour = element.attribute("bgcolor"); colour != nullptr) {
    const auto read = attribute_colour(*colour);
    paint.background = background_after(around.background, read, read.has_value());
  }
  ComponentValues storage;
  for (const auto& d : element_declarations(rules_, element, storage)) {
    if (d.name == "color") {
      if (d.value.size() == 1 && is_token(*d.value.front(), TokenType::Ident) &&
          (css::ascii_iequals(d.value.front()->token.value, "inherit") ||
           css::ascii_iequals(d.value.front()->token.value, "currentcolor"))) {
        continue;
      }
      paint.colour = d.value.size() == 1 ? colour_of(*d.value.front()) : std::nullopt;
    } else if (d.name == "background-color") {
      const auto read = d.value.size() == 1 ? colour_of(*d.value.front()) : std::nullopt;
      paint.background = background_after(around.background, read, read.has_value());
    } else if (d.name == "background") {
      paint.background = shorthand_background(around.background, d);
    } else if (d.name == "background-image") {
      if (!is_ident(d, "none")) paint.background = std::nullopt;
    } else if (d.name == "opacity" && d.value.size() == 1 &&
               d.value.front()->kind == ComponentValue::Kind::Token) {
      const auto& token = d.value.front()->token;
      if (const auto value = number(token.repr)) {
        const double share = token.type == TokenType::Percentage ? *value / 100 : *value;
        paint.opacity = around.opacity * std::clamp(share, 0.0, 1.0);
      }
    } else if (d.name == "visibility") {
      if (is_ident(d, "hidden") || is_ident(d, "collapse")) paint.invisible = true;
      if (is_ident(d, "visible")) paint.invisible = false;
    } else if (d.name == "font-size") {
      if (const auto tiny = tiny_font_size(d, around.tiny_font)) paint.tiny_font = *tiny;
    } else if (d.name == "font") {
      // The shorthand's size is its first number (before a "/" and the line height).
      const auto size = std::find_if(d.value.begin(), d.value.end(), [](const ComponentValue* v) {
        return is_token(*v, TokenType::Number) || is_token(*v, TokenType::Dimension) ||
               is_token(*v, TokenType::Percentage);
      });
      if (size != d.value.end()) {
        const Declaration sized{"font-size", {*size}};
        if (const auto tiny = tiny_font_size(sized, around.tiny_font)) paint.tiny_font = *tiny;
      }
    }
  }
  return paint;
}

bool paint_shows_text(const TextPaint& paint) {
  if (paint.invisible || paint.tiny_font) return false;
  const double alpha = paint.colour ? paint.colour->a / 255.0 : 1.0;
  if (paint.opacity * alpha < kMinOpacity) return false;
  if (!paint.colour || !paint.background) return true;
  const int distance = std::abs(paint.colour->r - paint.background->r) +
                       std::abs(paint.colour->g - paint.background->g) +
                       std::abs(paint.colour->b - paint.background->b);
  return distance >= kMinColourDistance;
}

}  // namespace quillpost_mime::detail
