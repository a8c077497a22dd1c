// Allow-list CSS filtering: values, declarations, selectors and style sheets are re-serialised
// token by token, and anything outside the lists drops the smallest unit that holds it.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "css_sanitizer_internal.hpp"
#include "css_syntax_internal.hpp"
#include "quillpost_mime/images/css_sanitizer.hpp"

namespace quillpost_mime::images {
namespace {

using css::ComponentValue;
using css::ComponentValues;
using css::TokenType;

// Applies to the output of each sanitize_values call, nested calls included.
constexpr std::size_t kMaxTextOutput = 65'536;
// Functions and bracketed blocks share this one nesting count.
constexpr int kMaxValueDepth = 12;
// Counts declarations examined in one block, including those that are rejected.
constexpr std::size_t kMaxDeclarations = 1'024;
// Applies to each rule list separately, so the contents of a media block start a fresh count.
constexpr std::size_t kMaxRuleItems = 1'024;
constexpr int kMaxMediaDepth = 4;
constexpr std::size_t kMaxSelectorList = 4'096;
constexpr std::size_t kMaxStyleAttribute = 65'536;

// Names are compared after lower-casing. A url with a quoted argument parses as a function, so its
// absence here is what refuses it; the unquoted form is a token of its own and is refused in
// sanitize_values. Adding a function that can load a resource would open that path.
constexpr std::array<std::string_view, 19> kValueFunctions = {"rgb",
                                                              "hsl",
                                                              "hwb",
                                                              "lab",
                                                              "lch",
                                                              "min",
                                                              "max",
                                                              "rgba",
                                                              "hsla",
                                                              "calc",
                                                              "oklab",
                                                              "oklch",
                                                              "color",
                                                              "clamp",
                                                              "conic-gradient",
                                                              "linear-gradient",
                                                              "radial-gradient",
                                                              "repeating-linear-gradient",
                                                              "repeating-radial-gradient"};
// Covers only pseudo-classes that take arguments. One without arguments, such as :hover, is a
// colon and an identifier and passes as plain tokens.
constexpr std::array<std::string_view, 9> kSelectorFunctions = {
    "is", "not", "dir", "lang", "where", "nth-child", "nth-of-type", "nth-last-child", "nth-last-of-type"};

// Entries must be lower-case, because the lookup is exact on a lower-cased name. Keep the array
// size in step with the list: too many entries fail to compile, while too few leave empty names at
// the end. Properties such as position, z-index and content are absent, so their declarations are
// dropped.
constexpr std::array<std::string_view, 106> kProperties = {"gap",
                                                           "flex",
                                                           "font",
                                                           "clear",
                                                           "color",
                                                           "float",
                                                           "order",
                                                           "width",
                                                           "border",
                                                           "height",
                                                           "margin",
                                                           "display",
                                                           "opacity",
                                                           "padding",
                                                           "row-gap",
                                                           "overflow",
                                                           "direction",
                                                           "flex-grow",
                                                           "flex-wrap",
                                                           "font-size",
                                                           "max-width",
                                                           "min-width",
                                                           "word-wrap",
                                                           "align-self",
                                                           "background",
                                                           "border-top",
                                                           "box-shadow",
                                                           "box-sizing",
                                                           "column-gap",
                                                           "flex-basis",
                                                           "font-style",
                                                           "list-style",
                                                           "margin-top",
                                                           "max-height",
                                                           "min-height",
                                                           "object-fit",
                                                           "overflow-x",
                                                           "overflow-y",
                                                           "text-align",
                                                           "visibility",
                                                           "word-break",
                                                           "align-items",
                                                           "border-left",
                                                           "empty-cells",
                                                           "flex-shrink",
                                                           "font-family",
                                                           "font-weight",
                                                           "line-height",
                                                           "margin-left",
                                                           "padding-top",
                                                           "text-indent",
                                                           "text-shadow",
                                                           "white-space",
                                                           "border-color",
                                                           "border-right",
                                                           "border-style",
                                                           "border-width",
                                                           "caption-side",
                                                           "font-variant",
                                                           "margin-right",
                                                           "padding-left",
                                                           "table-layout",
                                                           "unicode-bidi",
                                                           "word-spacing",
                                                           "align-content",
                                                           "border-bottom",
                                                           "border-radius",
                                                           "margin-bottom",
                                                           "overflow-wrap",
                                                           "padding-right",
                                                           "text-overflow",
                                                           "border-spacing",
                                                           "flex-direction",
                                                           "letter-spacing",
                                                           "padding-bottom",
                                                           "text-transform",
                                                           "vertical-align",
                                                           "border-collapse",
                                                           "justify-content",
                                                           "list-style-type",
                                                           "object-position",
                                                           "text-decoration",
                                                           "background-color",
                                                           "background-image",
                                                           "border-top-color",
                                                           "border-top-style",
                                                           "border-top-width",
                                                           "text-size-adjust",
                                                           "border-left-color",
                                                           "border-left-style",
                                                           "border-left-width",
                                                           "border-right-color",
                                                           "border-right-style",
                                                           "border-right-width",
                                                           "border-bottom-color",
                                                           "border-bottom-style",
                                                           "border-bottom-width",
                                                           "list-style-position",
                                                           "text-decoration-line",
                                                           "text-decoration-color",
                                                           "text-decoration-style",
                                                           "border-top-left-radius",
                                                           "border-top-right-radius",
                                                           "-webkit-text-size-adjust",
                                                           "border-bottom-left-radius",
                                                           "border-bottom-right-radius"};

// An exact, case-sensitive linear search; callers lower-case the name first.
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool function_allowed(CssMode mode, std::string_view lower_name) {
  switch (mode) {
    case CssMode::Value:
      return in_list(kValueFunctions, lower_name);
    case CssMode::Selector:
      return in_list(kSelectorFunctions, lower_name);
    // Media queries get no functions at all, so one that uses calc() is refused.
    case CssMode::Media:
      return false;
  }
  return false;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Rebuilds the text of a value, selector or media query from its parsed form. It is all or
// nothing: one refused item anywhere, however deeply nested, makes the whole result nullopt, and
// the caller then drops the unit that held it. Empty input gives an empty string, not a failure.
std::optional<std::string> sanitize_values(std::span<const ComponentValue> values, CssMode mode, int depth) {
  std::string out;
  for (const ComponentValue& v : values) {
    // The parser's own nesting mark; such an item is refused before its children are looked at.
    if (v.too_deep) return std::nullopt;
    if (v.kind == ComponentValue::Kind::Function) {
      std::string name = css::ascii_lower(v.token.value);
      // The outermost call has depth 0, so twelve levels of nesting pass and the thirteenth is
      // refused. This also bounds the recursion.
      if (!function_allowed(mode, name) || depth + 1 > kMaxValueDepth) return std::nullopt;
      auto inner = sanitize_values(v.children, mode, depth + 1);
      if (!inner) return std::nullopt;
      // Writes the lower-cased name that was checked, so the output holds exactly what the list
      // approved: RGB( becomes rgb(.
      css::serialize_ident(name, out);
      out.push_back('(');
      out += *inner;
      out.push_back(')');
    } else if (v.kind == ComponentValue::Kind::Block) {
      // Braces would open a rule body inside a value. Square brackets are left to selectors, where
      // they hold attribute tests; in a value they would be grid line names, for instance.
      if (v.open == '{') return std::nullopt;
      if (v.open == '[' && mode != CssMode::Selector) return std::nullopt;
      if (depth + 1 > kMaxValueDepth) return std::nullopt;
      auto inner = sanitize_values(v.children, mode, depth + 1);
      if (!inner) return std::nullopt;
      out.push_back(v.open);
      out += *inner;
      out.push_back(v.open == '(' ? ')' : ']');
    } else {
      // Refuses tokens that load a resource, are malformed, or could end or restructure the
      // surrounding rule once written out, such as a semicolon or a stray closing bracket. The
      // remaining token types go through the serialiser.
      switch (v.token.type) {
        case TokenType::AtKeyword:
        case TokenType::Url:
        case TokenType::Semicolon:
        case TokenType::BadUrl:
        case TokenType::BadString:
        case TokenType::RParen:
        case TokenType::RBracket:
        case TokenType::RBrace:
        case TokenType::LBrace:
        case TokenType::Eof:
          return std::nullopt;
        default:
          css::serialize_token(v.token, out);
      }
    }
    // Checked after each item, so an oversized value stops early instead of being built in full.
    if (out.size() > kMaxTextOutput) return std::nullopt;
  }
  // Nested calls trim as well, so rgb( 1 ) comes out as rgb(1).
  std::string_view kept = trim_ws(out);
  std::string result;
  result.reserve(kept.size());
  // Replaces each "<" with its CSS escape, because a literal one could begin a closing tag when
  // the text is placed in an HTML style element. The space after the escape ends it: "<b" becomes
  // "\3c b", whereas without the space the b would be read as another hex digit.
  for (char c : kept) {
    if (c == '<') {
      result += "\\3c ";
    } else {
      result.push_back(c);
    }
  }
  return result;
}

// Splits a list of component values at top-level tokens of one type.
std::vector<std::span<const ComponentValue>> split_at(std::span<const ComponentValue> values,
                                                      TokenType type) {
  // The parts are views into the input and do not outlive it. Two separators give three parts, and
  // neighbouring separators give an empty one.
  std::vector<std::span<const ComponentValue>> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Commas inside a function or block belong to its children, so :is(a, b) stays in one piece.
    if (values[i].kind == ComponentValue::Kind::Token && values[i].token.type == type) {
      parts.push_back(values.subspan(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(values.subspan(start));
  return parts;
}

// Narrows the view without copying. Comments are trimmed along with whitespace, so a value made
// only of them becomes empty.
std::span<const ComponentValue> trim_values(std::span<const ComponentValue> values) {
  while (!values.empty() && css::is_whitespace_or_comment(values.front())) values = values.subspan(1);
  while (!values.empty() && css::is_whitespace_or_comment(values.back()))
    values = values.first(values.size() - 1);
  return values;
}

// Filters the contents of a rule body or style attribute one declaration at a time. A bad
// declaration is skipped and reading resumes after its semicolon, so its neighbours survive. The
// result is empty when nothing is kept.
std::string declaration_list(std::span<const ComponentValue> values) {
  std::string out;
  std::size_t examined = 0;
  std::size_t i = 0;
  while (i < values.size()) {
    const ComponentValue& v = values[i];
    if (css::is_whitespace_or_comment(v) ||
        (v.kind == ComponentValue::Kind::Token && v.token.type == TokenType::Semicolon)) {
      ++i;
      continue;
    }
    // Reaching the limit ends the list but keeps the declarations already written.
    if (examined++ >= kMaxDeclarations) break;
    // Everything up to the next top-level semicolon (an at-rule also ends at its block).
    std::size_t end = i;
    bool at_rule = v.kind == ComponentValue::Kind::Token && v.token.type == TokenType::AtKeyword;
    while (end < values.size()) {
      const ComponentValue& e = values[end];
      if (e.kind == ComponentValue::Kind::Token && e.token.type == TokenType::Semicolon) break;
      // Stopping just past the block lets a declaration that follows directly, with no semicolon
      // between, still be read.
      if (at_rule && e.kind == ComponentValue::Kind::Block && e.open == '{') {
        ++end;
        break;
      }
      ++end;
    }
    std::span<const ComponentValue> item = values.subspan(i, end - i);
    // Moves on before any of the checks below can continue the loop. The item holds at least its
    // first value, so the loop always advances.
    i = end;
    // Nested at-rules are consumed above only to be skipped. A declaration must start with an
    // identifier, so an item opening with a delimiter or block is dropped.
    if (at_rule || v.kind != ComponentValue::Kind::Token || v.token.type != TokenType::Ident) continue;
    std::size_t k = 1;
    while (k < item.size() && css::is_whitespace_or_comment(item[k])) ++k;
    // Only whitespace and comments may stand between the property name and its colon.
    if (k >= item.size() || item[k].kind != ComponentValue::Kind::Token ||
        item[k].token.type != TokenType::Colon) {
      continue;
    }
    std::span<const ComponentValue> value = trim_values(item.subspan(k + 1));
    // A trailing "!important" belongs to the declaration, not to its value.
    if (value.size() >= 2) {
      const ComponentValue& last = value.back();
      // Steps back over any space between "!" and the word. For red, space, "!", important, b is 3
      // and value[2] is the "!", so the first two values remain and trim to red. The priority is
      // not written back to the output.
      std::size_t b = value.size() - 1;
      while (b > 0 && css::is_whitespace_or_comment(value[b - 1])) --b;
      if (b > 0 && last.kind == ComponentValue::Kind::Token && last.token.type == TokenType::Ident &&
          css::ascii_iequals(last.token.value, "important") &&
          value[b - 1].kind == ComponentValue::Kind::Token && value[b - 1].token.type == TokenType::Delim &&
          value[b - 1].token.value == "!") {
        value = trim_values(value.first(b - 1));
      }
    }
    if (auto decl = filter_css_declaration(v.token.value, value)) out += *decl;
  }
  return out;
}

// Filters a list of rules and calls itself for the contents of media blocks, passing the same
// scope down so nested selectors are confined too. A rule that cannot be kept is dropped whole and
// reading goes on after its block.
std::string rule_list(std::span<const ComponentValue> values, std::optional<std::string_view> scope,
                      int depth) {
  std::string out;
  std::size_t examined = 0;
  std::size_t i = 0;
  while (i < values.size()) {
    const ComponentValue& v = values[i];
    // The HTML comment markers that old style elements wrap around their contents are ignored at
    // the top level only. Inside a media block they become part of the next selector.
    if (css::is_whitespace_or_comment(v) ||
        (depth == 0 && v.kind == ComponentValue::Kind::Token &&
         (v.token.type == TokenType::Cdo || v.token.type == TokenType::Cdc))) {
      ++i;
      continue;
    }
    if (examined++ >= kMaxRuleItems) break;
    if (v.kind == ComponentValue::Kind::Token && v.token.type == TokenType::AtKeyword) {
      std::size_t end = i + 1;
      const ComponentValue* block = nullptr;
      // An at-rule ends at a semicolon or at its first brace block, whichever comes first; block
      // stays null in the semicolon case.
      while (end < values.size()) {
        const ComponentValue& e = values[end];
        if (e.kind == ComponentValue::Kind::Token && e.token.type == TokenType::Semicolon) break;
        if (e.kind == ComponentValue::Kind::Block && e.open == '{') {
          block = &e;
          break;
        }
        ++end;
      }
      std::span<const ComponentValue> prelude = values.subspan(i + 1, end - i - 1);
      // Steps over the semicolon or block. If neither was found, i passes the end of the list and
      // the loop stops.
      i = end + 1;
      // Other at-rules, such as imports and font faces, are dropped together with their blocks.
      // Media blocks may nest four deep, at depths 0 to 3.
      if (!css::ascii_iequals(v.token.value, "media") || depth >= kMaxMediaDepth || block == nullptr ||
          block->too_deep) {
        continue;
      }
      auto media = sanitize_css_value(prelude, CssMode::Media, 0);
      // A condition that cannot be kept takes its rules with it, since writing them without it
      // would apply them everywhere.
      if (!media) continue;
      std::string inner = rule_list(block->children, scope, depth + 1);
      // Avoids writing a media block with nothing in it.
      if (inner.empty()) continue;
      out += "@media ";
      out += *media;
      out.push_back('{');
      out += inner;
      out.push_back('}');
      continue;
    }
    // A qualified rule: a prelude up to its block; one without a block is invalid.
    std::size_t end = i;
    // A semicolon does not end the prelude here. In "x; a{color:red}" the prelude is "x; a", and
    // the semicolon then makes the selector check fail, so the whole rule is dropped.
    while (end < values.size() &&
           !(values[end].kind == ComponentValue::Kind::Block && values[end].open == '{'))
      ++end;
    // With no block left, the remaining values cannot form a rule, and those before them stay in
    // the output.
    if (end >= values.size()) break;
    std::span<const ComponentValue> prelude = values.subspan(i, end - i);
    const ComponentValue& block = values[end];
    i = end + 1;
    if (block.too_deep) continue;
    // One bad selector drops the rule for its whole list, as CSS itself does with an invalid
    // selector list.
    auto selectors = scope_selector_list(prelude, scope);
    if (!selectors) continue;
    std::string declarations = declaration_list(block.children);
    // A rule with no surviving declarations is not written, which also keeps an enclosing media
    // block from looking non-empty.
    if (declarations.empty()) continue;
    out += *selectors;
    out.push_back('{');
    out += declarations;
    out.push_back('}');
  }
  return out;
}

}  // namespace

// Makes the internal filter callable through the shared header. The depth is the nesting level the
// values already sit at, so a caller inside a nested structure leaves less room below the limit.
std::optional<std::string> sanitize_css_value(std::span<const css::ComponentValue> values, CssMode mode,
                                              int depth) {
  return sanitize_values(values, mode, depth);
}

// Returns the declaration as name, colon, value and semicolon, so results can be joined without
// separators. An unlisted name, a refused value or an empty value gives nullopt; COLOR with the
// value red gives "color:red;".
std::optional<std::string> filter_css_declaration(std::string_view name,
                                                  std::span<const css::ComponentValue> value) {
  std::string lower = css::ascii_lower(name);
  if (!in_list(kProperties, lower)) return std::nullopt;
  auto sanitized = sanitize_values(value, CssMode::Value, 0);
  if (!sanitized || sanitized->empty()) return std::nullopt;
  return lower + ":" + *sanitized + ";";
}

// Filters a rule's selector list and, when given a scope, puts it in front of the selectors as an
// ancestor. With scope S, "body p, .x" becomes "S div[data-quillpost-quoted-body] p,S .x".
std::optional<std::string> scope_selector_list(std::span<const css::ComponentValue> prelude,
                                               std::optional<std::string_view> scope) {
  if (!scope) {
    // Without a scope nothing is added per selector, so the list is filtered in one go with its
    // commas in place.
    auto all = sanitize_values(prelude, CssMode::Selector, 0);
    if (!all || all->empty() || all->size() > kMaxSelectorList) return std::nullopt;
    return all;
  }
  std::string out;
  bool first = true;
  // Each selector needs its own prefix; a single one at the front would leave those after the
  // first comma unconfined.
  for (auto selector : split_at(prelude, TokenType::Comma)) {
    auto clean = sanitize_values(selector, CssMode::Selector, 0);
    if (!clean) return std::nullopt;
    if (!first) out.push_back(',');
    first = false;
    constexpr std::string_view kScopePrefix = "[data-quillpost-quoted-scope=";
    // A selector that already starts with the scope attribute is copied without a second prefix.
    if (clean->size() > 28 && clean->starts_with(kScopePrefix)) {
      out += *clean;
    } else {
      out += *scope;
      out.push_back(' ');
      // Parsed again from the filtered text, so that only approved content is rewritten and html
      // and body can be recognised as whole tokens.
      ComponentValues tokens = css::parse_component_values(*clean);
      // True where an element name may stand. In div.body the dot sets this to false, so the class
      // name body is left alone, while in "div body" the space sets it to true and body is
      // replaced.
      bool compound_start = true;
      for (const ComponentValue& t : tokens) {
        bool is_token = t.kind == ComponentValue::Kind::Token;
        // The quoted message's root elements do not exist in the composer, so their names are
        // mapped to the wrapper divs that sanitize_compose_html adds.
        if (is_token && t.token.type == TokenType::Ident && compound_start &&
            (css::ascii_iequals(t.token.value, "html") || css::ascii_iequals(t.token.value, "body"))) {
          out += css::ascii_iequals(t.token.value, "html") ? "div[data-quillpost-quoted-html]"
                                                           : "div[data-quillpost-quoted-body]";
        } else {
          css::serialize_component(t, out);
        }
        compound_start =
            is_token &&
            (t.token.type == TokenType::Whitespace || t.token.type == TokenType::Comment ||
             (t.token.type == TokenType::Delim && (t.token.value == "+" || t.token.value == ">" ||
                                                   t.token.value == "~" || t.token.value == "|")));
      }
    }
    // Tested after each selector because the scope is repeated for each one, so a short list can
    // still grow past the limit.
    if (out.size() > kMaxSelectorList) return std::nullopt;
  }
  if (out.empty() || out.size() > kMaxSelectorList) return std::nullopt;
  return out;
}

// Cleans a bare media query such as the one in a style element's media attribute. Functions,
// braces and square brackets make it nullopt, while blank text gives an empty string, so a caller
// that cares must test for blank text itself.
std::optional<std::string> sanitize_media_text(std::string_view text) {
  ComponentValues values = css::parse_component_values(text);
  return sanitize_values(values, CssMode::Media, 0);
}

// The length is checked before parsing, so oversized text costs nothing more. Text with no usable
// declaration also gives nullopt, which lets callers leave the attribute or rule out instead of
// writing an empty one.
std::optional<std::string> sanitize_style_attribute(std::string_view text) {
  if (text.size() > kMaxStyleAttribute) return std::nullopt;
  ComponentValues values = css::parse_component_values(text);
  std::string out = declaration_list(values);
  if (out.empty()) return std::nullopt;
  return out;
}

// Has no failure result: a sheet with nothing usable gives an empty string. With nullopt as scope
// the selectors are filtered but not confined, which document_styles uses for its first pass;
// sanitize_compose_html then runs the result through again with a scope.
std::string sanitize_style_sheet(std::string_view text, std::optional<std::string_view> scope) {
  ComponentValues values = css::parse_component_values(text);
  return rule_list(values, scope, 0);
}

}  // namespace quillpost_mime::images
