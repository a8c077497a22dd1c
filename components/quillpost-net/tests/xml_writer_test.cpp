/*
 * Checks how XML is escaped and written, against literal expected strings and against the parser.
 * Escaping is tested from a table of byte strings; the writer is tested on exact documents, on a
 * table of misuses with the error kind expected for each, and on random input. Writer calls are
 * chained and report nothing on the spot, so each writer test ends in finish(), which yields
 * either the text or the error. The round trips pass the text to parse_document and compare the
 * result with replace_forbidden_xml_chars of the input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_net/xml/xml_writer.hpp"

namespace {

using quillpost_net::xml::escape_xml_text;
using quillpost_net::xml::parse_document;
using quillpost_net::xml::replace_forbidden_xml_chars;
using quillpost_net::xml::XmlErrorKind;
using quillpost_net::xml::XmlWriter;

// UTF-8 bytes of U+FFFD, the replacement character; the expected strings repeat it once for each
// substitution.
const std::string kFFFD = "\xEF\xBF\xBD";

// The number of replacements is part of the contract: a correctly encoded but forbidden character
// becomes one U+FFFD, while malformed UTF-8 becomes one for each byte. So EF BF BE gives one, but
// the surrogate ED A0 80 gives three. The input with a NUL needs its explicit length, because a
// plain literal would end at that byte.
TEST(XmlEscape, FiveCharactersAndForbiddenOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"<<&&", "&lt;&lt;&amp;&amp;"},
      {"&amp;", "&amp;amp;"},            // no protection against escaping twice
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},  // line ends and TAB pass unchanged
      {std::string("a\0b", 3), "a" + kFFFD + "b"},
      {"\x01\x08\x0B\x0C\x0E\x1F", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
      {"\x7F\xC2\x80", "\x7F\xC2\x80"},  // DEL and C1 controls are allowed characters in XML 1.0
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", kFFFD + "|" + kFFFD},   // U+FFFE, U+FFFF
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // an encoded surrogate is not UTF-8
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong form of "/"
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF is allowed
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"caf\xC3", "caf" + kFFFD},                           // cut in the middle of a character
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escape_xml_text(in), want);
  }
}

TEST(XmlWriter, WritesNamespacedDocuments) {
  XmlWriter w;
  // start() uses the prefix "d" before the next call binds it, so an unbound prefix can be judged
  // only once the start tag is complete.
  w.start("d:propfind")
      .declare_namespace("d", "DAV:")
      .declare_namespace("c", "urn:ietf:params:xml:ns:caldav");
  w.start("d:prop").start("d:displayname").end().start("c:calendar-home-set").end().end();
  // The double quotes around c stay as they are in element text here, whereas escape_xml_text
  // would turn them into &quot;.
  w.start("c:comp-filter").attribute("name", "VCALENDAR").element("d:note", "a<b & \"c\"").end();
  w.end();
  auto out = w.finish();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(
      *out,
      "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:displayname/>"
      "<c:calendar-home-set/></d:prop><c:comp-filter name=\"VCALENDAR\"><d:note>a&lt;b &amp; \"c\"</d:note>"
      "</c:comp-filter></d:propfind>");

  XmlWriter decl;
  // An empty prefix declares the default namespace. The xml: prefix needs no declaration because
  // XML itself binds it.
  decl.declaration().start("a").declare_namespace("", "urn:x").attribute("xml:lang", "en").end();
  EXPECT_EQ(decl.finish().value_or("?"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><a xmlns=\"urn:x\" xml:lang=\"en\"/>");

  // A fragment for insertion into an envelope that binds "t" itself.
  XmlWriter fragment;
  // Without assume_bound, "t:ItemId" would fail with UnboundPrefix; with it, the prefix is
  // accepted and no xmlns attribute is written.
  fragment.assume_bound("t", "urn:t").start("t:ItemId").attribute("Id", "A&B").end();
  EXPECT_EQ(fragment.finish().value_or("?"), "<t:ItemId Id=\"A&amp;B\"/>");
}

TEST(XmlWriter, RefusesWhatWouldNotReadBack) {
  struct Case {
    const char* name;
    void (*build)(XmlWriter&);
    XmlErrorKind kind;
  };
  // InvalidName also stands for calls made out of order, such as an attribute after text or a
  // second root. Text outside an element leaves the document without a root too, yet InvalidName
  // is expected, so a misuse takes precedence over Incomplete.
  const std::vector<Case> cases = {
      {"nothing written", [](XmlWriter&) {}, XmlErrorKind::Incomplete},
      {"element left open", [](XmlWriter& w) { w.start("a").start("b").end(); }, XmlErrorKind::Incomplete},
      {"end with nothing open", [](XmlWriter& w) { w.start("a").end().end(); }, XmlErrorKind::InvalidName},
      {"second document element", [](XmlWriter& w) { w.start("a").end().start("b").end(); },
       XmlErrorKind::InvalidName},
      {"name with a space", [](XmlWriter& w) { w.start("a b").end(); }, XmlErrorKind::InvalidName},
      {"name starting with a digit", [](XmlWriter& w) { w.start("1a").end(); }, XmlErrorKind::InvalidName},
      {"name with a control character", [](XmlWriter& w) { w.start("a\x01").end(); },
       XmlErrorKind::InvalidName},
      {"name with two colons", [](XmlWriter& w) { w.start("a:b:c").end(); }, XmlErrorKind::InvalidName},
      {"attribute name with a quote", [](XmlWriter& w) { w.start("a").attribute("x\"", "1").end(); },
       XmlErrorKind::InvalidName},
      {"attribute after content", [](XmlWriter& w) { w.start("a").text("t").attribute("x", "1").end(); },
       XmlErrorKind::InvalidName},
      {"xmlns written as an attribute", [](XmlWriter& w) { w.start("a").attribute("xmlns:p", "u").end(); },
       XmlErrorKind::InvalidName},
      {"attribute twice", [](XmlWriter& w) { w.start("a").attribute("x", "1").attribute("x", "2").end(); },
       XmlErrorKind::InvalidAttribute},
      {"prefix bound to nothing", [](XmlWriter& w) { w.start("a").declare_namespace("p", "").end(); },
       XmlErrorKind::InvalidAttribute},
      {"undeclared element prefix", [](XmlWriter& w) { w.start("p:a").end(); }, XmlErrorKind::UnboundPrefix},
      {"undeclared attribute prefix",
       [](XmlWriter& w) { w.start("a").attribute("p:x", "1").text("t").end(); }, XmlErrorKind::UnboundPrefix},
      {"prefix out of scope",
       [](XmlWriter& w) {
         // The binding of "p" ends with element a, so its sibling p:b is outside the scope
         // although both sit in r.
         w.start("r").start("a").declare_namespace("p", "u").end().start("p:b").end().end();
       },
       XmlErrorKind::UnboundPrefix},
      {"text outside an element", [](XmlWriter& w) { w.text("x"); }, XmlErrorKind::InvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlWriter w;
    c.build(w);
    auto out = w.finish();
    // Must be an ASSERT: error() on the next line may be read only when there is no value. The
    // streamed *out is evaluated only if the assertion fails, when a value does exist.
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().kind, c.kind) << out.error().message;
  }
}

// Whatever bytes go into text and attributes, the output is well-formed and reads back as the input
// with only the forbidden characters replaced.
TEST(XmlWriter, RoundTripsArbitraryBytesThroughTheReader) {
  // The seed differs between runs; to replay a failure, put the traced number here. mt19937 yields
  // the same sequence for a given seed on every platform, and picking with % keeps it so, which
  // the standard distributions do not promise.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a",
                                           "\xC3\xA9",
                                           "\xF0\x9F\x93\xA7",
                                           "<",
                                           ">",
                                           "&",
                                           "\"",
                                           "'",
                                           "]]>",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\r\n",
                                           " ",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1F",
                                           "\xFF",
                                           "\xED\xB0\x80",
                                           "\xEF\xBF\xBE",
                                           "&amp;",
                                           "&#0;",
                                           "\xC3"};
  // These inputs run whatever the seed, so bare line ends, blank text and "]]>" are covered in
  // each run.
  std::vector<std::string> inputs = {"", "plain", "\r", "\r\n", " \t\n ", "]]>"};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // Gives 0 to 11 pieces, so adjoining pieces can form new sequences, such as "\r" and "\n"
    // joining into one line end.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    XmlWriter w;
    w.start("r")
        .declare_namespace("", "urn:r")
        .attribute("v", in)
        .text(in)
        .start("c")
        .attribute("w", in)
        .end()
        .end();
    auto out = w.finish();
    ASSERT_TRUE(out.has_value());
    auto tree = parse_document(*out);
    ASSERT_TRUE(tree.has_value()) << tree.error().message << " in " << *out;
    // Replaced but not escaped, since the parser has already undone the escaping. Line ends and
    // TABs must survive as well: a parser turns a literal CR into LF, and a literal TAB or LF in
    // an attribute into a space, so the writer has to emit them as character references where that
    // would happen.
    const std::string want = replace_forbidden_xml_chars(in);
    EXPECT_EQ(tree->text, want) << *out;
    EXPECT_EQ(tree->attribute("v").value_or("?"), want) << *out;
    ASSERT_EQ(tree->children.size(), 1u);
    EXPECT_EQ(tree->children[0].attribute("w").value_or("?"), want) << *out;
    // c declares nothing itself; it inherits the default namespace from r.
    EXPECT_EQ(tree->children[0].namespace_uri, "urn:r");
  }
}

// The stand-alone escape is for templates written by hand ("<t:Subject>{}</t:Subject>"): its output must
// read back too, except for line ends, which it leaves to the reader's normalisation.
TEST(XmlEscape, EscapedTextReadsBack) {
  // No input here holds a TAB or line end, because the escape passes them through raw and the
  // parser would change them. "&lt;" must come back as those four characters, not as "<".
  for (const std::string& in : std::vector<std::string>{"a\"b'c<d>e&f", std::string("x\0y\x02z", 5),
                                                        "\xEF\xBF\xBF\xF0\x9F\x98\x80", "&lt;"}) {
    // The same escaped text goes into a double-quoted attribute and into content, so a quote left
    // unescaped would end the attribute early.
    const std::string doc =
        "<t:S xmlns:t=\"urn:t\" a=\"" + escape_xml_text(in) + "\">" + escape_xml_text(in) + "</t:S>";
    auto tree = parse_document(doc);
    ASSERT_TRUE(tree.has_value()) << doc;
    EXPECT_EQ(tree->text, replace_forbidden_xml_chars(in));
    EXPECT_EQ(tree->attribute("a").value_or("?"), replace_forbidden_xml_chars(in));
  }
}

}  // namespace
