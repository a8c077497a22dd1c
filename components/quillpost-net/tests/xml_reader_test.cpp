#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_net/xml/xml_tree.hpp"

namespace {

using quillpost_net::xml::parse_document;
using quillpost_net::xml::ReaderLimits;
using quillpost_net::xml::XmlElement;
using quillpost_net::xml::XmlError;
using quillpost_net::xml::XmlErrorKind;
using quillpost_net::xml::XmlEventKind;
using quillpost_net::xml::XmlReader;

// Reads the whole document; returns the error kind, or nullopt when it reads cleanly.
std::optional<XmlErrorKind> read_all(std::string_view doc, ReaderLimits limits = {}) {
  auto reader = XmlReader::create(doc, limits);
  if (!reader) return reader.error().kind;
  for (;;) {
    auto ev = reader->next();
    if (!ev) return ev.error().kind;
    if (ev->kind == XmlEventKind::EndOfDocument) return std::nullopt;
  }
}

std::string file_text(const std::string& name) {
  std::ifstream in(std::string(QP_NET_TEST_DATA) + "/xml/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string nested(std::size_t levels) {
  std::string doc;
  for (std::size_t i = 0; i < levels; ++i) doc += "<e>";
  for (std::size_t i = 0; i < levels; ++i) doc += "</e>";
  return doc;
}

std::string flat(std::size_t elements) {
  std::string doc = "<r>";
  for (std::size_t i = 1; i < elements; ++i) doc += "<e/>";
  return doc + "</r>";
}

struct ErrorCase {
  const char* name;
  std::string doc;
  std::optional<XmlErrorKind> expected;
};

TEST(XmlReaderErrors, EachFaultHasItsClass) {
  using K = XmlErrorKind;
  const std::vector<ErrorCase> cases = {
      {"empty", "", K::Incomplete},
      {"white space only", " \r\n\t ", K::Incomplete},
      {"declaration only", "<?xml version=\"1.0\"?>", K::Incomplete},
      {"two document elements", "<a/><b/>", K::Incomplete},
      {"ends between tags with elements open", "<a><b>text", K::Incomplete},
      {"ends inside a tag", "<a><b att", K::Malformed},
      {"ends inside an end tag", "<a></a", K::Malformed},
      {"end tag after the document element", "<a/></a>", K::UnmatchedEndTag},
      {"mismatched end tag", "<a><b></a></b>", K::Malformed},
      {"text after the document element", "<a>x</a>y", K::Malformed},
      {"invalid UTF-8", "<a>\xff</a>", K::Malformed},
      {"overlong UTF-8 inside CDATA", "<a><![CDATA[x\xC1\x96]]></a>", K::Malformed},
      {"control character inside CDATA", "<a><![CDATA[x\x01]]></a>", K::Malformed},
      {"UTF-16 byte order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), K::Malformed},
      {"stray ampersand", "<a>x & y</a>", K::Malformed},
      {"reference without semicolon", "<a>&amp x</a>", K::Malformed},
      {"unknown entity in text", "<a>&nbsp;</a>", K::InvalidReference},
      {"character reference to NUL", "<a>&#0;</a>", K::InvalidReference},
      {"character reference to U+FFFE", "<a>&#xFFFE;</a>", K::InvalidReference},
      {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", K::InvalidAttribute},
      {"unquoted attribute", "<a x=1/>", K::InvalidAttribute},
      {"attribute without value", "<a x/>", K::InvalidAttribute},
      {"less-than in attribute value", "<a x=\"a<b\"/>", K::InvalidAttribute},
      {"unknown entity in attribute value", "<a x=\"&nbsp;\"/>", K::InvalidAttributeValue},
      {"bad character reference in attribute", "<a x=\"&#1;\"/>", K::InvalidAttributeValue},
      {"stray ampersand in attribute", "<a x=\"a & b\"/>", K::InvalidAttributeValue},
      {"undeclared element prefix", "<a><p:b/></a>", K::UnboundPrefix},
      {"prefix declared on a sibling only", "<a><b xmlns:p=\"u\"/><p:c/></a>", K::UnboundPrefix},
      {"prefix bound to the empty namespace", "<a xmlns:p=\"\"/>", K::Malformed},
      {"document type declaration", "<!DOCTYPE a><a/>", K::DoctypeForbidden},
      {"doctype after declaration, comment and PI",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<?pi x?>\n<!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
       K::DoctypeForbidden},
      {"doctype after the document element", "<a/><!DOCTYPE a>", K::Malformed},
      // Accepted documents.
      {"empty element", "<a/>", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF<a/>", std::nullopt},
      {"white space after the document element", "<a><b/></a> \n", std::nullopt},
      {"comments and processing instructions", "<!--x--><a><?p q?><!--y--></a><!--z-->", std::nullopt},
      {"declared encoding is ignored, input is UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>", std::nullopt},
      {"unbound prefix on an attribute is not resolved", "<a p:x=\"1\"/>", std::nullopt},
      {"predefined entities and character references", "<a x=\"&lt;&#65;&#x42;\">&amp;&apos;&quot;&gt;</a>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_all(c.doc);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(quillpost_net::xml::to_string(*got), quillpost_net::xml::to_string(*c.expected));
    } else {
      EXPECT_FALSE(got.has_value()) << quillpost_net::xml::to_string(*got);
    }
  }
}

TEST(XmlReaderErrors, FirstErrorIsStickyAndCarriesAPosition) {
  auto reader = XmlReader::create("<a>\n  <b>&bogus;</b></a>");
  ASSERT_TRUE(reader.has_value());
  std::optional<XmlError> first;
  for (int i = 0; i < 10 && !first; ++i) {
    auto ev = reader->next();
    if (!ev) first = ev.error();
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, XmlErrorKind::InvalidReference);
  EXPECT_EQ(first->line, 2);
  EXPECT_NE(first->message.find("bogus"), std::string::npos) << first->message;
  auto again = reader->next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), *first);
}

TEST(XmlReaderErrors, NothingIsPrintedToStderr) {
  testing::internal::CaptureStderr();
  const std::vector<std::string> docs = {
      "<a><b></a>",
      "<a>&nbsp;</a>",
      "<p:a/>",
      "<a xmlns:p=\"\"/>",
      "<a>\xff</a>",
      "<a/><b/>",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xff</a>",
      "<?xml version=\"1.0\" encoding=\"bogus\"?><a/>",
      std::string("<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\0he</a>", 45)};
  for (const auto& doc : docs) (void)read_all(doc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Input is UTF-8 whatever the declaration says: a Latin-1 label does not turn "\xC3\xA9" into two characters.
TEST(XmlReaderEvents, DeclaredEncodingIsIgnored) {
  for (const char* label : {"ISO-8859-1", "UTF-16", "windows-1252", "bogus"}) {
    SCOPED_TRACE(label);
    auto tree =
        parse_document(std::string("<?xml version=\"1.0\" encoding=\"") + label + "\"?><a>\xC3\xA9</a>");
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    EXPECT_EQ(tree->text, "\xC3\xA9");
  }
}

// Document type declarations never reach the parser, so neither entity expansion nor external entities
// can do anything.
TEST(XmlReaderEntities, DtdAttacksAreRefusedWithoutReadingAnything) {
  const auto secret_path = std::filesystem::temp_directory_path() / "qp_xml_reader_secret.txt";
  {
    std::ofstream out(secret_path);
    out << "TOP-SECRET-CONTENT";
  }
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";
  const std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret_path.string() + "\">]><r>&x;</r>";
  const std::string parameter =
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret_path.string() + "\">%p;]><r/>";
  const std::string network = "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r/>";
  for (const std::string& doc : {laughs, external, parameter, network}) {
    SCOPED_TRACE(doc.substr(0, 60));
    auto tree = parse_document(doc);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().kind, XmlErrorKind::DoctypeForbidden);
    EXPECT_EQ(tree.error().message.find("TOP-SECRET"), std::string::npos);
  }
  // An entity reference without any declaration is refused as unknown, not looked up anywhere.
  auto undeclared = parse_document("<r>&x;</r>");
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error().kind, XmlErrorKind::InvalidReference);
  std::filesystem::remove(secret_path);
}

struct LimitCase {
  const char* name;
  std::string doc;
  ReaderLimits limits;
  bool accepted;
};

// Each case read whole: accepted, or refused for a limit.
void expect_limits(const std::vector<LimitCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_all(c.doc, c.limits);
    if (c.accepted) {
      EXPECT_FALSE(got.has_value()) << quillpost_net::xml::to_string(*got);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, XmlErrorKind::LimitExceeded);
    }
  }
}

TEST(XmlReaderLimits, DepthAndElementCountAreCappedPerReader) {
  const ReaderLimits dav{100000, 32};
  const std::vector<LimitCase> cases = {
      {"64 levels with the default limits", nested(64), {}, true},
      {"65 levels with the default limits", nested(65), {}, false},
      {"32 levels with the DAV limits", nested(32), dav, true},
      {"33 levels with the DAV limits", nested(33), dav, false},
      {"100000 elements with the DAV limits", flat(100000), dav, true},
      {"100001 elements with the DAV limits", flat(100001), dav, false},
      {"500000 elements with the default limits", flat(500000), {}, true},
      {"500001 elements with the default limits", flat(500001), {}, false},
      {"self-closing elements count", "<r><a/><b/></r>", {3, 8}, true},
      {"one more self-closing element", "<r><a/><b/><c/></r>", {3, 8}, false},
      {"a self-closing element counts as a level", "<r><a/></r>", {10, 1}, false},
  };
  expect_limits(cases);
}

std::string with_attributes(std::size_t count, std::string_view prefix = "a") {
  std::string doc = "<r";
  for (std::size_t i = 0; i < count; ++i) doc += " " + std::string(prefix) + std::to_string(i) + "=\"\"";
  return doc + "/>";
}

TEST(XmlReaderLimits, AttributesAreCappedPerElementAndPerDocumentBeforeTheyAreRead) {
  ReaderLimits few;
  few.max_element_attributes = 2;
  few.max_attributes = 3;
  const std::vector<LimitCase> cases = {
      {"256 attributes on one element", with_attributes(256), {}, true},
      {"257 attributes on one element", with_attributes(257), {}, false},
      {"257 namespace declarations", with_attributes(257, "xmlns:p"), {}, false},
      // Forty thousand took libxml2 seconds to check against each other; they are refused unread.
      {"40000 attributes on one element", with_attributes(40000), {}, false},
      {"two on each of two elements, three allowed in all", R"(<r a="1" b="2"><e c="3" d="4"/></r>)", few,
       false},
      {"three in all", R"(<r a="1" b="2"><e c="3"/></r>)", few, true},
      {"quoted '=' and '>' belong to the value", R"(<r a="x=y>z" b='p="q">'/>)", few, true},
      {"comments, CDATA and instructions hold no attributes",
       R"(<?xml version="1.0" encoding="utf-8"?><r a="1"><!-- <e b="1" c="2" d="3"> -->)"
       R"(<![CDATA[<e b="1" c="2" d="3">]]><?pi b="1" c="2" d="3"?></r>)",
       few, true},
      {"an end tag holds none", R"(<r a="1" b="2"></r >)", few, true},
  };
  expect_limits(cases);
  // The tree reader refuses the same.
  auto tree = parse_document(with_attributes(257));
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().kind, XmlErrorKind::LimitExceeded);
}

// `levels` nested elements each declaring `per_level` namespaces (the first binding the element's own
// prefix), holding `leaves` elements in the outermost element's namespace: libxml2 walks every declaration
// in scope to resolve each leaf.
std::string declaring(std::size_t levels, std::size_t per_level, std::size_t leaves) {
  std::string doc;
  for (std::size_t l = 0; l < levels; ++l) {
    doc += "<e" + std::to_string(l) + ":e";
    for (std::size_t n = 0; n < per_level; ++n) {
      const std::string prefix =
          n == 0 ? "e" + std::to_string(l) : "n" + std::to_string(l) + "_" + std::to_string(n);
      doc += " xmlns:" + prefix + "=\"urn:x:" + std::to_string(l) + ":" + std::to_string(n) + "\"";
    }
    doc += ">";
  }
  for (std::size_t i = 0; i < leaves; ++i) doc += "<e0:x/>";
  for (std::size_t l = levels; l-- > 0;) doc += "</e" + std::to_string(l) + ":e>";
  return doc;
}

TEST(XmlReaderLimits, NamespaceDeclarationsAreCappedPerElementAndInScopeBeforeTheyAreRead) {
  const ReaderLimits dav{.max_elements = 100000, .max_depth = 32, .max_attributes = 100000};
  std::string siblings = "<r xmlns=\"urn:r\">";
  for (int i = 0; i < 1000; ++i) siblings += declaring(1, 64, 1);
  siblings += "</r>";
  std::string with_default = declaring(1, 64, 1);
  with_default.insert(5, R"( xmlns="urn:r")");
  // An element of 64 declarations closed by "/>", then one closed by its end tag, beside one of 64.
  std::string self_closing = declaring(1, 64, 0);
  self_closing.replace(self_closing.find("></e0:e>"), 8, "/>");
  const std::string closed = declaring(1, 64, 0);
  const std::vector<LimitCase> cases = {
      {"64 declarations on one element", declaring(1, 64, 1), {}, true},
      {"65 declarations on one element", declaring(1, 65, 1), {}, false},
      {"a default namespace counts", with_default, {}, false},
      {"128 declarations in scope", declaring(2, 64, 1), {}, true},
      {"129 declarations in scope", declaring(3, 43, 1), {}, false},
      {"129 in scope under the DAV limits", declaring(3, 43, 1), dav, false},
      {"1000 siblings of 64 each: never more than 65 in scope", siblings, {}, true},
      {"declarations end with their element's \"/>\"",
       R"(<a:r xmlns:a="urn:a">)" + self_closing + declaring(1, 64, 1) + "</a:r>",
       {},
       true},
      {"declarations end with their element's end tag",
       R"(<a:r xmlns:a="urn:a">)" + closed + declaring(1, 64, 1) + "</a:r>",
       {},
       true},
      {"a value naming xmlns declares nothing", R"(<r a="xmlns:p=1" b='xmlns=2' c="3"/>)", {}, true},
      // 30 levels of 250 over 90,000 leaves took libxml2 seconds of CPU, 60 of 255 over 495,000 nearly a
      // minute; 30 of 60 stay under the per-element cap.
      {"30 levels of 250 declarations", declaring(30, 250, 90000), {}, false},
      {"60 levels of 255 declarations", declaring(60, 255, 10), {}, false},
      {"30 levels of 60 declarations", declaring(30, 60, 90000), dav, false},
  };
  expect_limits(cases);

  // The namespaces of ordinary Exchange and DAV answers.
  const std::string soap =
      R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
      R"(<s:Header><h:ServerVersionInfo MajorVersion="15" xmlns:h="http://schemas.microsoft.com/exchange/services/2006/types")"
      R"( xmlns="http://schemas.microsoft.com/exchange/services/2006/types")"
      R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/>)"
      R"(</s:Header><s:Body xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)"
      R"(<m:GetFolderResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages")"
      R"( xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages>)"
      R"(<m:GetFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>)"
      R"(</m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse></s:Body></s:Envelope>)";
  std::string multistatus =
      R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/")"
      R"( xmlns:ical="http://apple.com/ns/ical/" xmlns:x1="http://apple.com/ns/ical/">)";
  // Some servers declare the namespaces again on every response.
  for (int i = 0; i < 5000; ++i) {
    multistatus += R"(<response xmlns="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><href>/cal/)" +
                   std::to_string(i) + R"(.ics</href></response>)";
  }
  multistatus += "</d:multistatus>";
  EXPECT_FALSE(read_all(soap).has_value());
  EXPECT_FALSE(read_all(multistatus, dav).has_value());
}

// `levels` nested elements, each declaring `per_level` prefixes of `length` bytes that share all but their
// last four bytes, around `leaves` elements in the outermost element's first prefix: libxml2 compares the
// leaf's prefix, as text, with every declared one.
std::string long_prefixes(std::size_t levels, std::size_t per_level, std::size_t length, std::size_t leaves) {
  const auto prefix = [&](std::size_t level, std::size_t n) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02zu%02zu", level % 100, n % 100);
    return std::string(length - 4, 'p') + tail;
  };
  std::string doc;
  for (std::size_t l = 0; l < levels; ++l) {
    doc += "<" + prefix(l, 0) + ":e";
    for (std::size_t n = 0; n < per_level; ++n)
      doc += " xmlns:" + prefix(l, n) + "=\"urn:x:" + std::to_string(l) + ":" + std::to_string(n) + "\"";
    doc += ">";
  }
  for (std::size_t i = 0; i < leaves; ++i) doc += "<" + prefix(0, 0) + ":x/>";
  for (std::size_t l = levels; l-- > 0;) doc += "</" + prefix(l, 0) + ":e>";
  return doc;
}

TEST(XmlReaderLimits, TheBytesOfThePrefixesInScopeAreCappedBeforeTheyAreRead) {
  // Closed siblings each declaring 1000 bytes never hold more than that in scope.
  std::string siblings = "<r>";
  for (int i = 0; i < 100; ++i) siblings += long_prefixes(1, 5, 200, 1);
  siblings += "</r>";
  std::string self_closing = long_prefixes(1, 5, 200, 0);
  self_closing.replace(self_closing.find("></"), std::string::npos, "/>");
  std::string one_more = long_prefixes(2, 4, 128, 10);
  one_more.insert(one_more.rfind("\">") + 2, "<i xmlns:q=\"urn:q\"/>");
  std::string defaults = "<r xmlns=\"urn:a\"><s xmlns=\"urn:b\">" + long_prefixes(1, 1, 1024, 1) + "</s></r>";
  const std::vector<LimitCase> cases = {
      // Under the cap of 128 declarations these took libxml2 6.4 s of CPU over 300,000 leaves.
      {"128 prefixes of 200 bytes sharing 196", long_prefixes(2, 64, 200, 1000), {}, false},
      {"8 prefixes of 128 bytes in scope", long_prefixes(2, 4, 128, 10), {}, true},
      {"one byte more", one_more, {}, false},
      {"one prefix of 1024 bytes", long_prefixes(1, 1, 1024, 10), {}, true},
      {"one prefix of 1025 bytes", long_prefixes(1, 1, 1025, 10), {}, false},
      {"default declarations count nothing", defaults, {}, true},
      {"closed siblings of 1000 bytes each", siblings, {}, true},
      {"prefixes end with their element's \"/>\"",
       "<r>" + self_closing + long_prefixes(1, 5, 200, 1) + "</r>",
       {},
       true},
  };
  expect_limits(cases);
  auto refused = XmlReader::create(long_prefixes(2, 64, 200, 1000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "more than 1024 bytes of namespace prefixes in scope");
  EXPECT_EQ(refused.error().line, 1);
}

// There is no cap on text size of our own (the transport caps the reply): Exchange MIME content of a large
// message is one text node beyond libxml2's default 10 MB limit.
TEST(XmlReaderLimits, TextLargerThanTenMegabytesIsRead) {
  const std::string big(11 * 1024 * 1024, 'Q');
  auto tree = parse_document("<m:MimeContent xmlns:m=\"urn:m\">" + big + "</m:MimeContent>");
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  EXPECT_EQ(tree->text.size(), big.size());
}

TEST(XmlReaderEvents, NamespacesAttributesAndSelfClosingElements) {
  const std::string doc =
      "<s:Envelope xmlns:s=\"urn:s\" xmlns=\"urn:d\" a=\"x&#9;y\nz\" s:b=\"&amp;&quot;\">"
      "<Body><t:Item xmlns:t=\"urn:t\"/><s:X xmlns:s=\"urn:s2\"/><plain xmlns=\"\"/></Body></s:Envelope>";
  auto reader = XmlReader::create(doc);
  ASSERT_TRUE(reader.has_value());

  struct Seen {
    XmlEventKind kind;
    std::string ns, local, qname;
    bool self_closing;
    std::size_t depth;
  };
  std::vector<Seen> seen;
  std::vector<std::pair<std::string, std::string>> root_attrs;
  for (;;) {
    auto ev = reader->next();
    ASSERT_TRUE(ev.has_value()) << ev.error().message;
    if (ev->kind == XmlEventKind::EndOfDocument) break;
    if (ev->kind == XmlEventKind::Text) continue;
    seen.push_back({ev->kind, std::string(ev->namespace_uri), std::string(ev->local_name),
                    std::string(ev->qualified_name), ev->self_closing, ev->depth});
    if (ev->kind == XmlEventKind::StartElement && ev->depth == 1) {
      for (const auto& a : ev->attributes) root_attrs.emplace_back(a.name + "|" + a.namespace_uri, a.value);
    }
  }
  using K = XmlEventKind;
  const std::vector<std::tuple<K, std::string, std::string, bool, std::size_t>> want = {
      {K::StartElement, "urn:s", "Envelope", false, 1}, {K::StartElement, "urn:d", "Body", false, 2},
      {K::StartElement, "urn:t", "Item", true, 3},      {K::EndElement, "urn:t", "Item", false, 3},
      {K::StartElement, "urn:s2", "X", true, 3},        {K::EndElement, "urn:s2", "X", false, 3},
      {K::StartElement, "", "plain", true, 3},          {K::EndElement, "", "plain", false, 3},
      {K::EndElement, "urn:d", "Body", false, 2},       {K::EndElement, "urn:s", "Envelope", false, 1},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].kind, std::get<0>(want[i]));
    EXPECT_EQ(seen[i].ns, std::get<1>(want[i]));
    EXPECT_EQ(seen[i].local, std::get<2>(want[i]));
    EXPECT_EQ(seen[i].self_closing, std::get<3>(want[i]));
    EXPECT_EQ(seen[i].depth, std::get<4>(want[i]));
  }
  EXPECT_EQ(seen[0].qname, "s:Envelope");
  // Namespace declarations come first, then the attributes; values have references resolved and
  // white space normalised, except where it was written as a character reference.
  const std::vector<std::pair<std::string, std::string>> want_attrs = {
      {"xmlns:s|", "urn:s"}, {"xmlns|", "urn:d"}, {"a|", "x\ty z"}, {"s:b|urn:s", "&\""}};
  EXPECT_EQ(root_attrs, want_attrs);
}

TEST(XmlReaderEvents, ReadTextAndSkip) {
  const std::string doc =
      "<r><t>a<![CDATA[b\r\n<c>\r]]>&amp;&#233;&#xE9;\r\nx\ry<child>not mine</child>z</t>"
      "<skip><deep><deeper>text</deeper></deep></skip><empty/><after>ok</after></r>";
  auto reader = XmlReader::create(doc);
  ASSERT_TRUE(reader.has_value());
  auto root = reader->next();
  ASSERT_TRUE(root.has_value());
  auto t = reader->next();
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->local_name, "t");
  auto text = reader->read_text();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "ab\n<c>\n&\xC3\xA9\xC3\xA9\nx\nyz");

  auto skip = reader->next();
  ASSERT_TRUE(skip.has_value());
  ASSERT_EQ(skip->local_name, "skip");
  ASSERT_TRUE(reader->skip().has_value());
  EXPECT_EQ(reader->depth(), 1u);

  auto empty = reader->next();
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->local_name, "empty");
  auto empty_text = reader->read_text();
  ASSERT_TRUE(empty_text.has_value());
  EXPECT_EQ(*empty_text, "");

  auto after = reader->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->local_name, "after");
  EXPECT_EQ(reader->read_text().value_or("?"), "ok");
  auto end = reader->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, XmlEventKind::EndElement);
  auto done = reader->next();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, XmlEventKind::EndOfDocument);
  auto still_done = reader->next();
  ASSERT_TRUE(still_done.has_value());
  EXPECT_EQ(still_done->kind, XmlEventKind::EndOfDocument);
}

TEST(XmlReaderEvents, SkipReportsErrorsInsideTheSkippedSubtree) {
  auto reader = XmlReader::create("<r><s><x>&bad;</x></s></r>");
  ASSERT_TRUE(reader.has_value());
  // The error may surface on any call up to the skip; it must surface, and as the reference error.
  std::optional<XmlErrorKind> kind;
  for (int i = 0; i < 2 && !kind; ++i) {
    auto ev = reader->next();
    if (!ev) kind = ev.error().kind;
  }
  if (!kind) {
    auto r = reader->skip();
    ASSERT_FALSE(r.has_value());
    kind = r.error().kind;
  }
  EXPECT_EQ(kind, XmlErrorKind::InvalidReference);
}

TEST(XmlTree, ExchangeAndDavRepliesAsTrees) {
  const std::string ews = file_text("ews_get_item_reply.xml");
  auto env = parse_document(ews);
  ASSERT_TRUE(env.has_value()) << env.error().message;
  const std::string soap = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string m = "http://schemas.microsoft.com/exchange/services/2006/messages";
  const std::string t = "http://schemas.microsoft.com/exchange/services/2006/types";
  EXPECT_EQ(env->namespace_uri, soap);
  EXPECT_EQ(env->name, "Envelope");
  const XmlElement* body = env->child(soap, "Body");
  ASSERT_NE(body, nullptr);
  const XmlElement* msg = body->child(m, "GetItemResponse");
  ASSERT_NE(msg, nullptr);
  msg = msg->child(m, "ResponseMessages");
  ASSERT_NE(msg, nullptr);
  msg = msg->child(m, "GetItemResponseMessage");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->attribute("ResponseClass").value_or(""), "Success");
  EXPECT_EQ(msg->child(m, "ResponseCode")->text, "NoError");
  const XmlElement* item = msg->child(m, "Items")->child(t, "Message");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->child(t, "ItemId")->attribute("Id").value_or(""), "AAMk&1=");
  EXPECT_EQ(item->child(t, "Subject")->text, "Caf\xC3\xA9 <draft> a<b");
  // The ServerVersionInfo header element declares its own prefix on itself.
  const XmlElement* info = env->child(soap, "Header")->child(t, "ServerVersionInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->qualified_name, "h:ServerVersionInfo");

  auto dav = parse_document(file_text("dav_multistatus.xml"), {100000, 32});
  ASSERT_TRUE(dav.has_value()) << dav.error().message;
  EXPECT_EQ(dav->namespace_uri, "DAV:");
  const XmlElement* prop = dav->child("DAV:", "response")->child("DAV:", "propstat")->child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->child("DAV:", "displayname")->text, "Home & family");
  EXPECT_EQ(prop->child("DAV:", "getetag")->text, "\"e1\"");
  EXPECT_NE(prop->child("DAV:", "resourcetype")->child("urn:ietf:params:xml:ns:caldav", "calendar"), nullptr);
  // White space between child elements is kept in the parent's text.
  EXPECT_EQ(prop->child("DAV:", "resourcetype")->text, "");
  EXPECT_NE(dav->text.find('\n'), std::string::npos);
}

}  // namespace
