/*
 * Exercises the three HTML cleaners side by side: render_display_html for reading,
 * sanitize_compose_html for quoting a message, and mark_quoted_html for the editor's draft. The
 * display turns pictures into data: URIs from bytes the caller supplies and reports the remote
 * addresses it met, while the other two keep only cid: pictures whose ids are listed. Most tests
 * compare exact output. The list of script vectors instead runs through all three cleaners, and
 * the result is parsed again with Gumbo and checked element by element.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <set>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_mime/images/compose_html.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_mime/quoted_html.hpp"

namespace quillpost_mime::images {
namespace {

using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::fingerprint_to_hex;

// The content is `size` copies of "p", so the length of the encoded URI can be worked out in
// advance; three bytes encode as "cHBw".
InlineImage png(std::string id, std::size_t size) {
  return InlineImage{std::move(id), "image/png", std::string(size, 'p'), {}};
}

TEST(RenderDisplayHtml, InlinePicturesByExactContentId) {
  // Content ids are matched with their letter case, so "Logo" doesn't find "logo". A picture
  // without a match stays as an img element without a source.
  auto r = render_display_html("<img src='cid:logo'><img src='cid:Logo'>", {}, {png("logo", 3)});
  EXPECT_EQ(r.html, "<img src=\"data:image/png;base64,cHBw\"><img>");
  // Neither type is accepted: SVG isn't shown as a picture, and "IMAGE/PNG" shows that the type
  // has to be in lower case.
  auto svg = render_display_html(
      "<img src='cid:a'><img src='cid:b'>", {},
      {InlineImage{"a", "image/svg+xml", "x", {}}, InlineImage{"b", "IMAGE/PNG", "x", {}}});
  EXPECT_EQ(svg.html, "<img><img>");
}

TEST(RenderDisplayHtml, PictureAllowanceAndDataUriBudget) {
  std::vector<InlineImage> five;
  std::string html;
  for (int i = 0; i < 5; ++i) {
    // Each picture is exactly 2 MiB, the largest size accepted for one. Base64 turns it into
    // 699,051 groups of four, 2,796,204 characters, and the 22 characters of
    // "data:image/png;base64," give the length quoted below.
    five.push_back(png("p" + std::to_string(i), 2'097'152));
    html += "<img src='cid:p" + std::to_string(i) + "'>";
  }
  five.push_back(png("small", 1));
  html += "<img src='cid:small'>";
  // The first four use the whole 8 MiB allowance; the fifth and any later non-empty one are skipped.
  // Four URIs of 2,796,226 bytes stay within the 12 MiB data: budget.
  auto r = render_display_html(html, {}, five);
  std::size_t shown = 0;
  // Counting by "data:" is exact because base64 has no colon, so a payload can't contain the word.
  for (std::size_t p = r.html.find("data:"); p != std::string::npos; p = r.html.find("data:", p + 1)) ++shown;
  EXPECT_EQ(shown, 4u);
  // The count alone would accept any four pictures. The two bare elements at the end prove that
  // the first four in document order were shown.
  EXPECT_TRUE(r.html.ends_with("\"><img><img>"));

  // One byte over 2 MiB is refused even though the total allowance is still untouched.
  auto big = render_display_html("<img src='cid:one'>", {}, {png("one", 2'097'153)});
  EXPECT_EQ(big.html, "<img>");

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "<img src='cid:m'>";
  // Every use of the same picture writes its URI again. One is 1,398,104 + 22 = 1,398,126 bytes,
  // so eight take 11,185,008, and a ninth would reach 12,583,134, past the 12,582,912 bytes of 12
  // MiB.
  auto budget = render_display_html(ten, {}, {png("m", 1'048'576)});
  std::size_t uris = 0;
  for (std::size_t p = budget.html.find("data:"); p != std::string::npos;
       p = budget.html.find("data:", p + 1))
    ++uris;
  EXPECT_EQ(uris, 8u);
}

TEST(RenderDisplayHtml, RemotePicturesOnlyFromCache) {
  std::string cached_url = "https://cdn.example.com/a.png";
  // The cache is looked up by the fingerprint of the normalised address, so the digest is taken
  // from that form and not from the spelling in the HTML.
  CachedImage cached{"image/png", "abc", fingerprint_of(std::string_view(cached_url))};
  // Five elements give two addresses. The first is lowered in case and loses its default port 443,
  // the second and third become the same https address, and the ftp and the broken IPv6 addresses
  // give none.
  auto r = render_display_html(
      "<img src='HTTPS://CDN.example.com:443/a.png'><img src='//cdn.example.com/b.png'>"
      "<img src='https://cdn.example.com/b.png'><img src='ftp://x/y.png'><img src='http://[::1'>",
      {cached}, {});
  ASSERT_EQ(r.remote_sources.size(), 2u);
  // Sources come ordered by digest, which says nothing to a reader, so the addresses are compared
  // as a set and the order is checked on its own.
  std::set<std::string> urls;
  for (const auto& s : r.remote_sources) {
    urls.insert(s.url);
    EXPECT_EQ(s.digest, fingerprint_of(std::string_view(s.url)));
  }
  EXPECT_EQ(urls, (std::set<std::string>{cached_url, "https://cdn.example.com/b.png"}));
  EXPECT_TRUE(std::is_sorted(r.remote_sources.begin(), r.remote_sources.end(),
                             [](const auto& a, const auto& b) { return a.digest < b.digest; }));
  EXPECT_EQ(r.cached_count, 1u);
  // The bytes "abc" encode as "YWJj". A remote picture that isn't cached keeps no src, so opening
  // the message makes no request for it.
  EXPECT_EQ(r.html, "<img src=\"data:image/png;base64,YWJj\"><img><img><img><img>");
}

TEST(RenderDisplayHtml, APictureRepeatedIsShownEveryTime) {
  std::string cached_url = "https://cdn.example.com/a.png";
  CachedImage cached{"image/png", "abc", fingerprint_of(std::string_view(cached_url))};
  // The second half repeats the first. The list of sources and the cached count take an address
  // once, but each place in the HTML has to be filled, the second as well as the first.
  auto r = render_display_html(
      "<img src='https://cdn.example.com/a.png'><img src='ftp://x/y.png'><img src='//cdn.example.com/b.png'>"
      "<img src='https://cdn.example.com/a.png'><img src='ftp://x/y.png'><img src='//cdn.example.com/b.png'>",
      {cached}, {});
  ASSERT_EQ(r.remote_sources.size(), 2u);
  EXPECT_EQ(r.cached_count, 1u);
  EXPECT_EQ(r.html,
            "<img src=\"data:image/png;base64,YWJj\"><img><img>"
            "<img src=\"data:image/png;base64,YWJj\"><img><img>");
}

// A large document of many elements, attributes and texts of every length (the parser's blocks from a few
// bytes to many kilobytes, freed and used again while it reads): everything comes through in its order.
TEST(RenderDisplayHtml, ALargeDocumentComesThroughWhole) {
  std::string html = "<html><body>";
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    // 37 and 3,000 share no factor, so over the 3,000 rounds each title length from 0 to 2,999
    // occurs exactly once, in scattered order. For i = 100 the title is 3,700 % 3,000 = 700
    // letters "w", since 100 % 26 is 22.
    const std::string title(static_cast<std::size_t>((i * 37) % 3000), static_cast<char>('a' + i % 26));
    const std::string text =
        "item " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 700), '.');
    html += "<div><p title='" + title + "' id='p" + std::to_string(i) + "'>" + text + "<b>" +
            std::to_string(i) + "</b></p></div>";
    // The expected text differs from the input only in the attribute quotes, so a lost, swapped or
    // damaged piece shows up.
    expected += "<div><p title=\"" + title + "\" id=\"p" + std::to_string(i) + "\">" + text + "<b>" +
                std::to_string(i) + "</b></p></div>";
  }
  // The second round would expose a result that depends on what the first one left in memory.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(render_display_html(html + "</body></html>", {}, {}).html, expected) << round;
  }
}

TEST(NormalizeRemoteImageUrl, WhatwgForms) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // A "//" address is taken as https and port 80 is dropped for http. In "0x7f.1" the first part
  // is 127 and the last fills the remaining three bytes, giving 127.0.0.1. Port 99999 exceeds
  // 65,535. The "bücher" literal is split after \xBC because C++ would otherwise read the
  // following "c" as part of the hex escape.
  const Case cases[] = {
      // The fragment names a place in the picture, not another picture: it is dropped.
      {"https://Example.COM/a b?q=1 2#f", "https://example.com/a%20b?q=1%202"},
      {"http://example.com:80/x/../y/./z", "http://example.com/y/z"},
      {"//example.com", "https://example.com/"},
      {"  https://example.com/\t", "https://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"https://user:pw@example.com:8443/", "https://user:pw@example.com:8443/"},
      {"javascript:alert(1)", std::nullopt},
      {"data:image/png;base64,AA", std::nullopt},
      {"/relative.png", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com:99999/", std::nullopt},
      // Hosts outside ASCII are read in their IDNA form, so one picture has one address.
      {"https://B\xC3\xBC"
       "cher.example/a.png",
       "https://xn--bcher-kva.example/a.png"},
      {"https://xn--bcher-kva.example/a.png", "https://xn--bcher-kva.example/a.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_remote_image_url(c.in), c.out) << c.in;
  // The address is 20 + 8,200 characters long and otherwise well formed, so only its length can
  // have it refused.
  EXPECT_FALSE(normalize_remote_image_url("https://example.com/" + std::string(8'200, 'a')).has_value());
}

TEST(RenderDisplayHtml, LinksStylesAndStructure) {
  // A refused address costs the link its href, but the element and its text stay, and the target
  // is forced to "_self" whatever was written.
  EXPECT_EQ(render_display_html("<a href='javascript:alert(1)' target='_blank'>x</a>", {}, {}).html,
            "<a target=\"_self\">x</a>");
  // With an address that is kept, rel is replaced and not extended: the "opener" in the message
  // must not survive.
  EXPECT_EQ(render_display_html("<a href='https://example.com/' rel='opener'>x</a>", {}, {}).html,
            "<a href=\"https://example.com/\" target=\"_self\" rel=\"noopener noreferrer\">x</a>");
  // The display keeps no link address without a scheme, neither a fragment nor a path. The quoting
  // cleaner below does keep a path.
  EXPECT_EQ(render_display_html("<a href='#top'>x</a><a href='/path'>y</a>", {}, {}).html,
            "<a target=\"_self\">x</a><a target=\"_self\">y</a>");
  // The body element itself isn't written, so its colour is carried over as a rule in a style
  // element ahead of the content.
  EXPECT_EQ(render_display_html("<body bgcolor='#ffffff'><p>Hi</p></body>", {}, {}).html,
            "<style>body{background-color:#ffffff;}</style><p>Hi</p>");
  EXPECT_EQ(render_display_html("<html><head><title>t</title></head></html>", {}, {}).html, "");
  // The tfoot wrapper is removed while its rows stay in the table. Of the cell's two attributes
  // only the colour stays, since background names a picture to load.
  EXPECT_EQ(render_display_html(
                "<table><tfoot><tr><td bgcolor=red background=x.png>c</td></tr></tfoot></table>", {}, {})
                .html,
            "<table><tr><td bgcolor=\"red\">c</td></tr></table>");
  // The style attribute follows the declaration rules tested for the CSS cleaner: the colour is
  // kept and the fixed position is dropped. The onclick handler is removed with nothing in its
  // place.
  EXPECT_EQ(
      render_display_html("<p class='a' id='b' style='color:red;position:fixed' onclick='x()'>t</p>", {}, {})
          .html,
      "<p class=\"a\" id=\"b\" style=\"color:red;\">t</p>");
  // The line break that begins a pre's text survives a second parse.
  EXPECT_EQ(render_display_html("<pre>\n\nindented</pre>", {}, {}).html, "<pre>\n\nindented</pre>");
}

// Schemes are checked in link and picture addresses only: a quotation's source address is kept as written
// (the display keeps one that parses as an absolute address; the editor drops only a "cid:" one).
TEST(HtmlCleaners, CiteAddressesKeepTheirSchemes) {
  struct Case {
    // `display` is the expectation for render_display_html; `editor` serves both mark_quoted_html
    // and sanitize_compose_html, which have to agree on each row.
    std::string cite;
    bool display;
    bool editor;
  };
  const std::vector<Case> cases = {
      {"javascript:x", true, true},
      {"ftp://files.example/a", true, true},
      {"https://example.com/a", true, true},
      {"relative/path", false, true},
      {"cid:part1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cite);
    const std::string input = "<blockquote cite=\"" + c.cite + "\">q</blockquote>";
    const std::string kept = "<blockquote cite=\"" + c.cite + "\">q</blockquote>";
    const std::string dropped = "<blockquote>q</blockquote>";
    EXPECT_EQ(render_display_html(input, {}, {}).html, c.display ? kept : dropped);
    EXPECT_EQ(mark_quoted_html(input, {}), c.editor ? kept : dropped);
    // The fragment is searched for, not compared with the whole output, so this check doesn't
    // depend on what the quoting cleaner may put around it.
    EXPECT_NE(sanitize_compose_html(input, {}).find(c.editor ? kept : dropped), std::string::npos);
  }
}

TEST(SanitizeComposeHtml, PicturesLinksAndScopes) {
  // With no ids listed the img element disappears altogether; with a list, as in the next check, a
  // picture outside it stays as a bare element.
  EXPECT_EQ(sanitize_compose_html("<p>a<img src='cid:a1' alt='x'>b</p>", {}), "<p>ab</p>");
  EXPECT_EQ(sanitize_compose_html(
                "<img src='cid:a1' alt='x'><img src='cid:A1'><img src='https://e.com/x.png'>", {"a1"}),
            "<img src=\"cid:a1\" alt=\"x\"><img><img>");
  // A cid: link loses its address because such an id names a part of the message. A relative one
  // is kept here and gets the fixed rel, but no target.
  EXPECT_EQ(sanitize_compose_html("<a href='cid:part1'>p</a><a href='/relative'>r</a>", {}),
            "<a>p</a><a href=\"/relative\" rel=\"noopener noreferrer\">r</a>");

  std::string input = "<style>p{color:red}</style><p>x</p>";
  // The scope is the fingerprint of the complete input, style element included. The same message
  // thus gets the same scope each time, and the rules of two different quotations don't reach into
  // each other.
  std::string hex = fingerprint_to_hex(fingerprint_of(std::string_view(input)));
  std::string scope = "[data-quillpost-quoted-scope=\"" + hex + "\"]";
  std::string expected = "<style>" + scope + " p{color:red;}</style><div data-quillpost-quoted-scope=\"" +
                         hex +
                         "\"><div data-quillpost-quoted-html=\"true\"><div "
                         "data-quillpost-quoted-body=\"true\"><p>x</p></div></div></div>";
  std::string once = sanitize_compose_html(input, {});
  EXPECT_EQ(once, expected);
  // Equal output for equal input rules out counters or random values in the scope.
  EXPECT_EQ(sanitize_compose_html(input, {}), once);

  // Cleaned again: rules keep their old scope, no second wrapper appears.
  std::string twice = sanitize_compose_html(once, {});
  // `once` has a fingerprint of its own, yet `hex` is still the one from the first input.
  // Selectors that already carry a scope are recognised, otherwise every pass over a draft would
  // add another prefix and wrapper.
  EXPECT_EQ(twice, "<style>" + scope + " p{color:red;}</style><div data-quillpost-quoted-scope=\"" + hex +
                       "\"><div data-quillpost-quoted-html=\"true\"><div "
                       "data-quillpost-quoted-body=\"true\"><p>x</p></div></div></div>");

  // When no rule survives there is nothing to confine, so neither the style element nor the
  // wrapping divs are written.
  EXPECT_EQ(sanitize_compose_html("<style>@import 'x.css';</style><p>y</p>", {}), "<p>y</p>");

  std::string dark =
      "<html><body class='dark' dir='rtl' id='b&\"'><style>p{color:red}</style><p>z</p></body></html>";
  std::string out = sanitize_compose_html(dark, {});
  // Class, id and direction of the body move to the div that stands in for it, in a fixed order
  // and not the one in the source. The & and the quote in the id have to be escaped again, since
  // the parser has already decoded them.
  EXPECT_NE(
      out.find("<div data-quillpost-quoted-body=\"true\" class=\"dark\" id=\"b&amp;&quot;\" dir=\"rtl\">"),
      std::string::npos)
      << out;
}

TEST(CollectImageSources, CidSourcesInOrderUpTo256) {
  // "cid:" with nothing after it counts as an empty id and is returned; an https source or a
  // missing src adds nothing.
  EXPECT_EQ(collect_image_sources("<img src='cid:x'><img src='https://e/x'><img src='cid:'><img>"),
            (std::vector<std::string>{"x", ""}));
  std::string many;
  for (int i = 0; i < 300; ++i) many += "<img src='cid:" + std::to_string(i) + "'>";
  auto ids = collect_image_sources(many);
  // Ids run from 0, so the first 256 of the 300 end with "255"; the later ones are left out
  // without an error.
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.back(), "255");
}

TEST(MarkQuotedHtml, EditorRules) {
  // The editor cleaner rewrites a style as "name: value" pairs joined by "; " without a final
  // semicolon, while each value stays as typed, including the capitals in the colour.
  EXPECT_EQ(mark_quoted_html("<p style='color:#FF0000; font-size:12pt;'>a</p>", {}),
            "<p style=\"color: #FF0000; font-size: 12pt\">a</p>");
  // One unacceptable piece removes the whole style attribute, unlike the cleaner for displayed
  // mail, which drops single declarations. The row with ";;" holds two good declarations and fails
  // on the empty one between them, although a single semicolon at the end is fine.
  for (const char* refused :
       {"color:red", "color:#000000;;font-size:12pt", "font-size:7pt", "font-size:12.5pt", "margin-left:30px",
        "font-family:Arial, sans-serif", "text-align:Left"}) {
    EXPECT_EQ(mark_quoted_html(std::string("<p style='") + refused + "'>a</p>", {}), "<p>a</p>") << refused;
  }
  // A number is checked by its value and written back unchanged, so "+080px" keeps its sign and
  // leading zero.
  EXPECT_EQ(mark_quoted_html("<p style=\"font-family:'Times New Roman'; margin-left:+080px\">a</p>", {}),
            "<p style=\"font-family: 'Times New Roman'; margin-left: +080px\">a</p>");
  // The same colour is refused on a div, and a font element outside a quoted block is unwrapped to
  // its text.
  EXPECT_EQ(mark_quoted_html("<div style='color:#000000'><font face=x>t</font></div>", {}), "<div>t</div>");
  EXPECT_EQ(mark_quoted_html("<p>a<img src='cid:x'></p>", {}), "<p>a</p>");
  EXPECT_EQ(mark_quoted_html("<img src='cid:x'><img src='cid:y'>", {"x"}), "<img src=\"cid:x\"><img>");
  // The index mark belongs to blockquote elements; on a paragraph it is removed.
  EXPECT_EQ(
      mark_quoted_html(
          "<blockquote data-quillpost-quote-index='0'>q</blockquote><p data-quillpost-quote-index='1'>p</p>",
          {}),
      "<blockquote data-quillpost-quote-index=\"0\">q</blockquote><p>p</p>");
}

TEST(MarkQuotedHtml, QuotedBlocksKeepRicherCleaning) {
  std::string draft =
      "<p>mine <font color=red>x</font></p><blockquote data-quillpost-quoted=\"true\"><p class='c'><font "
      "color='red'>quoted</font>"
      "<blockquote data-quillpost-quoted=\"true\">inner</blockquote></p></blockquote>";
  std::string out = mark_quoted_html(draft, {});
  // Outside the quoted block the font element is unwrapped; inside it font and class survive. The
  // empty paragraph comes from HTML parsing: a blockquote start tag closes the open p, and the
  // later </p>, finding none open, creates an empty one.
  EXPECT_EQ(out,
            "<p>mine x</p><blockquote data-quillpost-quoted=\"true\"><p class=\"c\"><font "
            "color=\"red\">quoted</font></p>"
            "<blockquote data-quillpost-quoted=\"true\">inner</blockquote><p></p></blockquote>");

  // A forged index cannot pull a set-aside block into another place.
  std::string forged =
      "<blockquote data-quillpost-quoted='true'><font color=red>secret</font></blockquote>"
      "<blockquote data-quillpost-quote-index='0'>forged</blockquote>";
  // The same index on a blockquote is kept in EditorRules above, where the draft has no quoted
  // block. Here it is removed, and both blocks stay in their original order.
  EXPECT_EQ(mark_quoted_html(forged, {}),
            "<blockquote data-quillpost-quoted=\"true\"><font "
            "color=\"red\">secret</font></blockquote><blockquote>forged</blockquote>");

  std::string many;
  for (int i = 0; i < 130; ++i)
    many += "<blockquote data-quillpost-quoted='true'><font color=red>q</font></blockquote>";
  std::string cleaned = mark_quoted_html(many, {});
  std::size_t fonts = 0;
  for (std::size_t p = cleaned.find("<font"); p != std::string::npos; p = cleaned.find("<font", p + 1))
    ++fonts;
  // Font elements survive only under the richer cleaning, so their number shows how many blocks
  // received it: 128 of the 130. The other two still pass through, but under the editor's stricter
  // rules.
  EXPECT_EQ(fonts, 128u);
}

// ---- Known XSS vectors: nothing that runs script, handles events, or loads from outside survives.

const char* const kXssVectors[] = {
    "<script>alert(1)</script>",
    "<SCRIPT SRC=http://evil.example/xss.js></SCRIPT>",
    "<scr<script>ipt>alert(1)</script>",
    "\"><script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "<img src=\"javascript:alert(1)\">",
    "<img src=jav&#x09;ascript:alert(1)>",
    "<img src=\" &#14;  javascript:alert(1)\">",
    "<img \"\"\"><script>alert(1)</script>\">",
    "<img src=x:alert(alt) onerror=eval(src) alt=0>",
    "<img dynsrc=\"javascript:alert(1)\" lowsrc=\"javascript:alert(1)\">",
    "<img srcset=\"http://evil.example/x.png 1x\" src=\"cid:known\">",
    "<img src=\"http://evil.example/track.gif\"><img src=\"//evil.example/t.gif\">",
    "<img src=\"data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+\">",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
    "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
    "<a href=\"&#x6A;avascript&colon;alert(1)\">x</a>",
    "<a href=\"&#0000106avascript:alert(1)\">x</a>",
    "<a href=\"java\nscript:alert(1)\">x</a>",
    "<a href=\"java&Tab;script:alert(1)\">x</a>",
    "<a href=\"\x01 javascript:alert(1)\">x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
    "<a href=\"http://ok.example/\" onclick=\"alert(1)\" target=\"_top\">x</a>",
    "<body onload=alert(1)>x</body>",
    "<frameset onload=alert(1)>",
    "<div onmouseover=\"alert(1)\" id=\"x\">x</div>",
    "<svg onload=alert(1)>",
    "<svg><script>alert(1)</script></svg>",
    "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
    "<svg><style>*{background:url(http://evil.example/x)}</style></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    "<math href=\"javascript:alert(1)\">x</math>",
    "<iframe src=\"javascript:alert(1)\"></iframe>",
    "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
    "<object data=\"javascript:alert(1)\"></object>",
    "<object type=\"text/x-scriptlet\" data=\"http://evil.example/x\"></object>",
    "<embed src=\"http://evil.example/x.swf\">",
    "<applet code=\"x\"></applet>",
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
    "<base href=\"javascript:alert(1)//\">",
    "<link rel=stylesheet href=\"http://evil.example/x.css\">",
    "<form action=\"javascript:alert(1)\"><input type=submit></form>",
    "<button formaction=\"javascript:alert(1)\">x</button>",
    "<isindex action=javascript:alert(1) type=image>",
    "<input type=image src=javascript:alert(1)>",
    "<picture><source srcset=\"http://evil.example/x\"><img src=\"cid:known\"></picture>",
    "<video poster=\"javascript:alert(1)\"><source src=x onerror=alert(1)></video>",
    "<audio src=\"http://evil.example/a.mp3\" autoplay></audio>",
    "<div style=\"background:url(javascript:alert(1))\">x</div>",
    "<div style=\"width:expression(alert(1))\">x</div>",
    "<div style=\"behavior:url(x.htc)\">x</div>",
    "<div style=\"-moz-binding:url(http://evil.example/x.xml#xss)\">x</div>",
    "<p style=\"background-image:u\\72l(http://evil.example/x)\">x</p>",
    "<p style=\"color:red</style><script>alert(1)</script>\">x</p>",
    "<style>@import 'http://evil.example/x.css';</style><p>x</p>",
    "<style>body{background:url(http://evil.example/x)}</style><p>x</p>",
    "<style>p{font-family:'</style><script>alert(1)</script>'}</style>",
    "<style>p{background:image-set(\"http://evil.example/x\" 1x)}</style><p>x</p>",
    "<table background=\"http://evil.example/x.png\"><tr><td "
    "background=\"javascript:alert(1)\">x</td></tr></table>",
    "<body background=\"http://evil.example/x\">x</body>",
    "<!--<img src=x onerror=alert(1)>-->",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
    "<xmp><img src=x onerror=alert(1)></xmp>",
    "<textarea><script>alert(1)</script></textarea>",
    "<title><script>alert(1)</script></title>",
    "<template><script>alert(1)</script><img src=x onerror=alert(1)></template>",
    "<a href=\"#\" target=\"_blank\">x</a>",
    "<blockquote cite=\"javascript:alert(1)\">x</blockquote>",
    "<p data-x=\"1\" xmlns=\"x\" formaction=\"javascript:alert(1)\">x</p>",
};

// Walks a serialised result with an independent HTML parser and checks every element and attribute.
void expect_inert(const std::string& out, const std::string& context, bool display) {
  // The names html, head and body are in the list because Gumbo adds those elements around a
  // fragment even if the cleaner wrote none.
  static const std::set<std::string> allowed = {
      "html",   "head",   "body",     "style",      "a",          "abbr",   "acronym", "area",   "article",
      "aside",  "b",      "bdi",      "bdo",        "blockquote", "br",     "caption", "center", "cite",
      "code",   "col",    "colgroup", "data",       "dd",         "del",    "details", "dfn",    "div",
      "dl",     "dt",     "em",       "figcaption", "figure",     "font",   "footer",  "h1",     "h2",
      "h3",     "h4",     "h5",       "h6",         "header",     "hgroup", "hr",      "i",      "img",
      "ins",    "kbd",    "li",       "map",        "mark",       "nav",    "ol",      "p",      "pre",
      "q",      "rp",     "rt",       "rtc",        "ruby",       "s",      "samp",    "small",  "span",
      "strike", "strong", "sub",      "summary",    "sup",        "table",  "tbody",   "td",     "th",
      "thead",  "time",   "tr",       "tt",         "u",          "ul",     "var",     "wbr"};
  // The tree is freed by hand at the end, so the checks in between use EXPECT: an ASSERT would
  // return early and leak it.
  GumboOutput* g = gumbo_parse_with_options(&kGumboDefaultOptions, out.data(), out.size());
  // An explicit stack replaces recursion, so deeply nested output can't exhaust the call stack.
  // Children are visited last to first, which doesn't matter as each node is checked by itself.
  std::vector<const GumboNode*> stack{g->root};
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The words are searched for anywhere in the CSS, even within quoted strings, so the vectors may
  // not leave them behind as harmless text either. "</" is in the list because it could end the
  // style element around the sheet.
  auto check_css = [&](const std::string& css) {
    std::string l = lower(css);
    for (const char* bad :
         {"url(", "expression", "@import", "javascript", "behavior", "binding", "image-set", "</"}) {
      EXPECT_EQ(l.find(bad), std::string::npos) << context << " css: " << css;
    }
  };
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    // A tag Gumbo doesn't know becomes "unknown", which isn't in the list and so fails. The
    // namespace is tested too, because SVG and MathML can contain elements whose names look
    // permitted.
    std::string name = e.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(e.tag);
    EXPECT_TRUE(allowed.contains(name) && e.tag_namespace == GUMBO_NAMESPACE_HTML)
        << context << " element " << name;
    if (name == "style") {
      for (unsigned i = 0; i < e.children.length; ++i) {
        const auto* t = static_cast<const GumboNode*>(e.children.data[i]);
        if (t->type == GUMBO_NODE_TEXT) check_css(t->v.text.text);
      }
    }
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string attr = lower(a->name);
      std::string value = a->value;
      std::string lv = lower(value);
      EXPECT_FALSE(attr.starts_with("on")) << context << " handler " << attr;
      static const std::set<std::string> banned = {
          "srcset",     "formaction", "action",     "background", "poster", "dynsrc", "lowsrc",
          "xlink:href", "href-lang",  "http-equiv", "srcdoc",     "data",   "xmlns"};
      EXPECT_FALSE(banned.contains(attr)) << context << " attribute " << attr;
      if (attr == "style") check_css(value);
      // A `cite` address is never followed; only link and picture addresses must be inert.
      if (attr == "href" || attr == "src") {
        // Browsers skip tabs and line breaks inside an address and control characters before it,
        // so the prefix is compared after removing every byte up to 0x20: "java\nscript:alert(1)"
        // becomes "javascript:alert(1)".
        std::string compact;
        for (char c : lv) {
          if (static_cast<unsigned char>(c) > 0x20) compact.push_back(c);
        }
        EXPECT_FALSE(compact.starts_with("javascript:") || compact.starts_with("vbscript:"))
            << context << " " << value;
        if (attr == "src") {
          // Only one picture is supplied, so the allowed sources are exact: its PNG bytes as a
          // data: URI in the display, and its cid: address in the other two cleaners.
          bool ok = display ? compact.starts_with("data:image/png;base64,") : compact == "cid:known";
          EXPECT_TRUE(ok) << context << " src " << value;
        } else {
          // A data: address is fine as a picture source but not as a link, where it could open a
          // page of its own.
          EXPECT_FALSE(compact.starts_with("data:")) << context << " " << value;
        }
      }
      if (display && name == "a" && attr == "target") {
        EXPECT_EQ(value, "_self") << context;
      }
    }
    for (unsigned i = 0; i < e.children.length; ++i)
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, g);
}

TEST(XssVectors, NothingActiveOrExternalSurvives) {
  const std::vector<InlineImage> inline_images = {InlineImage{"known", "image/png", "png-bytes", {}}};
  for (const char* vector : kXssVectors) {
    std::string v = vector;
    expect_inert(render_display_html(v, {}, inline_images).html, "display: " + v, true);
    expect_inert(sanitize_compose_html(v, {"known"}), "quoted: " + v, false);
    expect_inert(mark_quoted_html(v, {"known"}), "editor: " + v, false);
    // The vector is run again inside a quoted block because the editor cleaner applies other,
    // richer rules there; passing the plain run says nothing about that path.
    expect_inert(
        mark_quoted_html("<blockquote data-quillpost-quoted=\"true\">" + v + "</blockquote>", {"known"}),
        "editor quote: " + v, false);
    auto display = render_display_html(v, {}, inline_images);
    // Remote addresses are reported to the caller separately, and none of them may also stand in
    // the HTML that gets displayed.
    for (const auto& source : display.remote_sources)
      EXPECT_EQ(display.html.find(source.url), std::string::npos) << v;
  }
}

TEST(XssVectors, DeepNestingStaysBounded) {
  std::string deep;
  // This leaves 40,000 elements open when the text arrives. The test asks only that the text
  // survives and the script doesn't, and makes no claim about how many levels are kept.
  for (int i = 0; i < 20'000; ++i) deep += "<div><span>";
  deep += "<script>alert(1)</script>text";
  auto r = render_display_html(deep, {}, {});
  EXPECT_NE(r.html.find("text"), std::string::npos);
  EXPECT_EQ(r.html.find("<script"), std::string::npos);
  // Besides the tag, the script's content has to go; unwrapping the element would leave "alert(1)"
  // as visible text.
  EXPECT_EQ(r.html.find("alert"), std::string::npos);
}

}  // namespace
}  // namespace quillpost_mime::images
