/*
 * Pins the CSS cleaner through its three entry points: one takes a style attribute, one a sheet
 * with an optional scope selector, and one a whole HTML document whose sheets it gathers. Results
 * are compared as exact strings, so letter case, quoting and the closing semicolon are part of the
 * contract. An attribute with no surviving declaration gives no value, while a sheet with no
 * surviving rule gives an empty string.
 */
#include <gtest/gtest.h>

#include "quillpost_mime/images/css_sanitizer.hpp"

namespace quillpost_mime::images {
namespace {

struct AttrCase {
  const char* input;
  std::optional<std::string> expected;
};

TEST(SanitizeStyleAttribute, AllowListAndValues) {
  // Declarations are judged one by one, so "position:fixed; color:red" still yields "color:red;".
  // Escapes are decoded before the check: \72 is "r", which makes u\72l(x) a url. In "a\3c b" the
  // space ends the escape; without it the b would be read as another hex digit. The two calc rows
  // differ by one bracket level, and the deeper one is refused.
  const AttrCase cases[] = {
      {"color: RED", "color:RED;"},
      {"COLOR:red; font-size: 12px", "color:red;font-size:12px;"},
      {"background:url(x.png) red", std::nullopt},
      {"background-image:url('x')", std::nullopt},
      {"background:linear-gradient(red,blue)", "background:linear-gradient(red,blue);"},
      {"width:expression(alert(1))", std::nullopt},
      {"color:var(--x)", std::nullopt},
      {"font-family:'a<b'", "font-family:\"a\\3c b\";"},
      // A string left open at the end is closed on output; what it holds stays text.
      {"font:\"url(", "font:\"url(\";"},
      // A unit ending in "url" followed by a bracket stays a unit and a bracket.
      {"width:6url(x)", "width:6url(x);"},
      {"position:fixed; color:red", "color:red;"},
      {"color:red !important", "color:red;"},
      {"color: rgb(1,2,3)", "color:rgb(1,2,3);"},
      {"color:red; behavior:url(x.htc)", "color:red;"},
      {"background:u\\72l(x)", std::nullopt},
      {"background:URL(x)", std::nullopt},
      {"color:red;@import 'x';", "color:red;"},
      {"width:calc(((((((((((((1px)))))))))))))", std::nullopt},
      {"width:calc((((((((((((1px))))))))))))", "width:calc((((((((((((1px))))))))))));"},
      {"color:{red}", std::nullopt},
      {"", std::nullopt},
  };
  for (const AttrCase& c : cases) {
    EXPECT_EQ(sanitize_style_attribute(c.input), c.expected) << c.input;
  }
}

TEST(SanitizeStyleAttribute, OversizedAttributeIsDroppedWhole) {
  // "color:red;" is 10 bytes, so the spaces bring the total to 65,537. Removing one space gives
  // 65,536, which passes; the spaces add nothing to the output, so length alone decides.
  std::string big = "color:red;" + std::string(65'537 - 10, ' ');
  ASSERT_EQ(big.size(), 65'537u);
  EXPECT_FALSE(sanitize_style_attribute(big).has_value());
  big.pop_back();
  EXPECT_EQ(sanitize_style_attribute(big), "color:red;");
}

struct SheetCase {
  const char* input;
  const char* expected;
};

TEST(SanitizeStyleSheet, RulesAtRulesAndSelectors) {
  // A refused at-rule goes with its whole block, and a rule left without declarations goes with
  // its selector. A "<" inside a string is written as \3c, so the text can't end the surrounding
  // style element.
  const SheetCase cases[] = {
      {"@import url(a.css); p{color:red}", "p{color:red;}"},
      {"@font-face{font-family:x;src:url(x)} p{color:red}", "p{color:red;}"},
      {"@media screen{p{color:red}}", "@media screen{p{color:red;}}"},
      {"@media (min-width:calc(1px)){p{color:red}}", ""},
      {"p:has(a){color:red}", ""},
      {"p:not(.x){color:red}", "p:not(.x){color:red;}"},
      {"p{}", ""},
      {"p.note , a[href^='x']{color:red;position:absolute}", "p.note , a[href^=\"x\"]{color:red;}"},
      {"</style><script>alert(1)</script>{color:red}", ""},
      {"p{color:red}</style><script>", "p{color:red;}"},
      {"@keyframes x{from{color:red}} @supports (x:y){p{color:red}}", ""},
      {"<!-- p{color:red} -->", "p{color:red;}"},
      {"p{color:red", "p{color:red;}"},
      // Strings left open: closed on output at the end of the sheet, dropped at a line break; what they
      // hold stays text and never becomes an address.
      {"p{font-family:\"url(", "p{font-family:\"url(\";}"},
      {"p{font-family:'x;}</style>", "p{font-family:\"x;}\\3c /style\\3e \";}"},
      {"p{font-family:\"url(x)\n;color:red}", "p{color:red;}"},
      {"@media screen{p{font-family:'@import url(", "@media screen{p{font-family:\"@import url(\";}}"},
  };
  for (const SheetCase& c : cases) {
    EXPECT_EQ(sanitize_style_sheet(c.input, std::nullopt), c.expected) << c.input;
  }
}

TEST(SanitizeStyleSheet, MediaNestingStopsAtDepthFour) {
  // The rule sits inside a fifth @media and is dropped; the four outer blocks are then empty and
  // go too. In the second sheet q stands at level four, so its wrappers stay.
  std::string sheet = "@media a{@media b{@media c{@media d{@media e{p{color:red}}}}}}";
  EXPECT_EQ(sanitize_style_sheet(sheet, std::nullopt), "");
  std::string kept = "@media a{@media b{@media c{@media d{@media e{p{color:red}} q{color:blue}}}}}";
  EXPECT_EQ(sanitize_style_sheet(kept, std::nullopt),
            "@media a{@media b{@media c{@media d{q{color:blue;}}}}}");
}

TEST(SanitizeStyleSheet, ScopedSelectors) {
  const std::string scope = "S";
  // Type selectors html and body become the marked divs that replace those elements in quoted
  // mail. Each part of a comma list gets its own prefix, a selector that already begins with a
  // scope attribute gets none, and the class in "p.body" is left alone.
  EXPECT_EQ(sanitize_style_sheet("html body .a{color:red}", scope),
            "S div[data-quillpost-quoted-html] div[data-quillpost-quoted-body] .a{color:red;}");
  EXPECT_EQ(sanitize_style_sheet("body p, .x{color:red}", scope),
            "S div[data-quillpost-quoted-body] p,S .x{color:red;}");
  EXPECT_EQ(sanitize_style_sheet("[data-quillpost-quoted-scope='x'] p{color:red}", scope),
            "[data-quillpost-quoted-scope=\"x\"] p{color:red;}");
  EXPECT_EQ(sanitize_style_sheet("div>body{color:red}", scope),
            "S div>div[data-quillpost-quoted-body]{color:red;}");
  EXPECT_EQ(sanitize_style_sheet("p.body{color:red}", scope), "S p.body{color:red;}");
}

TEST(ExtractDocumentStyles, StyleElementsAndRootAttributes) {
  // The type is compared without regard to case or outer blanks, and a media text containing calc
  // loses its sheet. The body's colour attributes become a rule after the sheets.
  auto r = extract_document_styles(
      "<html><head><style>p{color:red}</style><style type='text/less'>a{color:blue}</style>"
      "<style type=' TEXT/CSS '>b{color:green}</style><style media='print'>i{color:red}</style>"
      "<style media='(x:calc(1px))'>u{color:red}</style></head>"
      "<body bgcolor='#fff' text='#000'><p>Hi</p></body></html>");
  EXPECT_EQ(r.styles,
            "p{color:red;}b{color:green;}@media print{i{color:red;}}body{background-color:#fff;color:#000;}");
  EXPECT_EQ(r.body_html, "<p>Hi</p>");
  // An accepted media text wraps the sheet even when nothing of the sheet survives.
  EXPECT_EQ(extract_document_styles("<style media='screen'>p{position:fixed}</style>").styles,
            "@media screen{}");
  auto empty = extract_document_styles("");
  EXPECT_EQ(empty.styles, "");
  EXPECT_EQ(empty.body_html, "");
}

// The first 64 style elements count wherever they stand, an SVG one among them.
TEST(ExtractDocumentStyles, SixtyFourStyleElementsWhereverTheyStand) {
  std::string html = "<body><svg><style>s{color:red}</style></svg>";
  std::string expected = "s{color:red;}";
  for (int i = 0; i < 64; ++i) {
    html += "<style>i{color:red}</style>";
    // The SVG sheet takes the first place, leaving room for 63 of the 64 that follow; the last one
    // must be missing from the result.
    if (i < 63) expected += "i{color:red;}";
  }
  EXPECT_EQ(extract_document_styles(html).styles, expected);
}

}  // namespace
}  // namespace quillpost_mime::images
