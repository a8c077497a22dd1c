// The multistatus reader, entity tags and checkpoints: what servers send and what the caller keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_dav/multistatus.hpp"
#include "quillpost_dav/resources.hpp"

namespace {

using quillpost_dav::Checkpoint;
using quillpost_dav::parse_multistatus;

// Stands in for the address the request was sent to. Relative hrefs resolve against its path, so
// "work/" becomes /cal/alice/work/, and absolute ones are held to its host. The dereference relies
// on the literal parsing.
quillpost_net::url::Url base() { return *quillpost_net::url::parse("https://dav.example.test/cal/alice/"); }

// Folds both outcomes into one string, so a document that is accepted by mistake shows up as
// "(success)" in a failed comparison and error() is not called on a result that holds a value.
std::string error_text(const quillpost_dav::DavResult<std::vector<quillpost_dav::DavResponse>>& r) {
  return r ? std::string("(success)") : r.error().display_text();
}

// The root counts as the first level, which is why the loop starts at 1. nested(3) gives a
// multistatus holding an x that holds another x. Opening tags grow at the back and closing tags at
// the front, so the two halves always pair up.
std::string nested(int levels) {
  std::string open = R"(<d:multistatus xmlns:d="DAV:">)";
  std::string close = "</d:multistatus>";
  for (int i = 1; i < levels; ++i) {
    open += "<d:x>";
    close = "</d:x>" + close;
  }
  return open + close;
}

// `per_element` attributes on each of `count` elements.
std::string attributes(int count, int per_element) {
  // Attribute names restart at a0 on each element, so none is repeated within one tag and only a
  // count can be at fault. The root's xmlns:d adds one to the total: attributes(1000, 100) carries
  // 1000 * 100 + 1 = 100,001.
  std::string doc = R"(<d:multistatus xmlns:d="DAV:">)";
  for (int i = 0; i < count; ++i) {
    doc += "<d:x";
    for (int a = 0; a < per_element; ++a) doc += " a" + std::to_string(a) + "=\"\"";
    doc += "/>";
  }
  return doc + "</d:multistatus>";
}

// Counts the root as the first element, so elements(3) is a multistatus with two empty children.
// All children sit on level two, far from the depth limit.
std::string elements(int count) {
  std::string doc = R"(<d:multistatus xmlns:d="DAV:">)";
  for (int i = 1; i < count; ++i) doc += "<d:x/>";
  return doc + "</d:multistatus>";
}

// `count` namespace declarations, each of its own prefix.
std::string declarations(int group, int count) {
  // The group number keeps the prefixes of nested elements apart, so an inner element adds to the
  // declarations in scope instead of redeclaring outer prefixes. declarations(1, 2) declares n1_0
  // and n1_1.
  std::string text;
  for (int n = 0; n < count; ++n) {
    text +=
        " xmlns:n" + std::to_string(group) + "_" + std::to_string(n) + "=\"urn:n:" + std::to_string(n) + "\"";
  }
  return text;
}

TEST(DavMultistatus, HostileAndBrokenDocumentsAreRefused) {
  // One refused document: a label that is printed on failure, the body, and the full error text
  // expected. The whole text is compared, so a document refused for another reason than the
  // intended one fails too.
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // A valid response placed ahead of a broken one, to show that a single bad response refuses the
  // whole document and the good ones before it are not returned.
  const std::string ok_response = R"(<d:response><d:href>/cal/alice/work/</d:href></d:response>)";
  // Each limit case stays below the other limits. For the scope case the root declares 1 + 63 = 64
  // prefixes and d:x another 64, so neither exceeds the 64 allowed on one element, and the single
  // prefix on d:y makes 129 in scope. In the cases that insert a tag, 16 is the length of the
  // closing multistatus tag, and the first closing x tag in nested(32) marks the innermost level,
  // so the new element lands on level 33.
  const std::vector<Case> cases = {
      {"document type declaration",
       R"(<!DOCTYPE d:multistatus [<!ENTITY x "y">]><d:multistatus xmlns:d="DAV:"/>)",
       "Invalid data or provider response: DAV DTDs are forbidden"},
      {"33 levels", nested(33), "Invalid data or provider response: DAV XML exceeds limits"},
      {"100,001 elements", elements(100001), "Invalid data or provider response: DAV XML exceeds limits"},
      {"257 attributes on one element", attributes(1, 257),
       "Invalid data or provider response: DAV XML exceeds limits"},
      {"100,001 attributes in all (the namespace declaration one of them)", attributes(1000, 100),
       "Invalid data or provider response: DAV XML exceeds limits"},
      {"65 namespace declarations on one element",
       R"(<d:multistatus xmlns:d="DAV:"><d:x)" + declarations(0, 65) + "/></d:multistatus>",
       "Invalid data or provider response: DAV XML exceeds limits"},
      {"129 namespace declarations in scope",
       R"(<d:multistatus xmlns:d="DAV:")" + declarations(0, 63) + "><d:x" + declarations(1, 64) +
           R"(><d:y xmlns:z="urn:z"/></d:x></d:multistatus>)",
       "Invalid data or provider response: DAV XML exceeds limits"},
      {"undeclared prefix", R"(<d:multistatus xmlns:d="DAV:"><x:y/></d:multistatus>)",
       "Invalid data or provider response: Invalid DAV namespace"},
      {"propfind root", R"(<d:propfind xmlns:d="DAV:"/>)",
       "Invalid data or provider response: Expected DAV multistatus"},
      {"multistatus of another namespace", R"(<multistatus/>)",
       "Invalid data or provider response: Expected DAV multistatus"},
      {"empty body", "", "Invalid data or provider response: Incomplete DAV XML"},
      {"white space only", "  \n ", "Invalid data or provider response: Incomplete DAV XML"},
      {"element left open", R"(<d:multistatus xmlns:d="DAV:"><d:response>)",
       "Invalid data or provider response: Incomplete DAV XML"},
      {"mismatched end tag", R"(<d:multistatus xmlns:d="DAV:"><d:a></d:b></d:multistatus>)",
       "Invalid data or provider response: Invalid DAV XML"},
      {"undefined entity in an attribute", R"(<d:multistatus xmlns:d="DAV:" a="&nbsp;"/>)",
       "Invalid data or provider response: Invalid DAV attribute"},
      // A tag's attributes are read before it is counted and its depth measured.
      {"a repeated attribute on the 100,001st element",
       elements(100000).insert(elements(100000).size() - 16, R"(<d:x a="1" a="2"/>)"),
       "Invalid data or provider response: Invalid DAV attribute"},
      {"a repeated attribute on the 33rd level",
       nested(32).insert(nested(32).find("</d:x>"), R"(<d:y a="1" a="2"/>)"),
       "Invalid data or provider response: Invalid DAV attribute"},
      {"an attribute named twice through two prefixes on the 33rd level",
       nested(32).insert(nested(32).find("</d:x>"),
                         R"(<d:y xmlns:p="urn:u" xmlns:q="urn:u" p:a="1" q:a="2"/>)"),
       "Invalid data or provider response: Invalid DAV attribute"},
      {"an undefined entity in an attribute of the 100,001st element",
       elements(100000).insert(elements(100000).size() - 16, R"(<d:x a="&nbsp;"/>)"),
       "Invalid data or provider response: Invalid DAV attribute"},
      {"response without href",
       R"(<d:multistatus xmlns:d="DAV:">)" + ok_response + "<d:response/></d:multistatus>",
       "Invalid data or provider response: DAV response lacks href"},
      {"href to another host",
       R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>https://evil.test/x/</d:href></d:response></d:multistatus>)",
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
      {"scheme-relative href to another host",
       R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>//evil.test/x/</d:href></d:response></d:multistatus>)",
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
      {"href with encoded slash",
       R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/cal/a%2Fb/</d:href></d:response></d:multistatus>)",
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
      {"href with a fragment",
       R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/cal/x#y</d:href></d:response></d:multistatus>)",
       "Invalid data or provider response: CalDAV returned an untrusted URL"},
  };
  // Where a document breaks two rules at once, the expected text also pins which check speaks
  // first. The tag inserted on level 33 must report its attribute and not the depth.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(parse_multistatus(base(), c.body)), c.error) << c.what;
  }
}

// The accepting side of the boundary: 32 levels and 100,000 elements pass, while the refusal table
// shows that one more of either fails. Both numbers must move together with that table.
TEST(DavMultistatus, LimitsAreInclusive) {
  EXPECT_TRUE(parse_multistatus(base(), nested(32)).has_value());
  EXPECT_TRUE(parse_multistatus(base(), elements(100000)).has_value());
}

// Character data before and after the document element is no part of the answer.
TEST(DavMultistatus, TextOutsideTheDocumentElementIsIgnored) {
  // The same valid response goes into each body, so the three variants differ only in what
  // surrounds it and in how hard the end of the root is to find.
  const std::string response = R"(<d:response><d:href>/cal/alice/work/</d:href></d:response>)";
  // The last body has "/>" inside an attribute value and a closing multistatus tag inside CDATA. A
  // plain text search for either would end the document too early, so the reader has to tell
  // markup from data when it looks for the end of the root.
  for (const std::string& body :
       {"text before <d:multistatus xmlns:d=\"DAV:\">" + response + "</d:multistatus> and after\n",
        "<?xml version=\"1.0\"?>\nHTTP/1.1 207<!-- a comment --> <d:multistatus xmlns:d=\"DAV:\">" +
            response + "</d:multistatus>&lt;x&gt;",
        "<d:multistatus xmlns:d=\"DAV:\" a='/>'>" + response +
            "<![CDATA[</d:multistatus>]]></d:multistatus>."}) {
    auto parsed = parse_multistatus(base(), body);
    ASSERT_TRUE(parsed.has_value()) << body << ": " << parsed.error().display_text();
    // Checked fatally because the next line indexes the first response.
    ASSERT_EQ(parsed->size(), 1u) << body;
    EXPECT_EQ((*parsed)[0].href.href(), "https://dav.example.test/cal/alice/work/") << body;
  }
  // Two document elements with text between them stay two: no single document element.
  EXPECT_EQ(error_text(parse_multistatus(
                base(), R"(<d:multistatus xmlns:d="DAV:"/>x<d:multistatus xmlns:d="DAV:"/>)")),
            "Invalid data or provider response: Incomplete DAV XML");
}

TEST(DavMultistatus, ReadsHrefsAndOnlyTheSuccessfulProperties) {
  // The second response has four propstat blocks and only two of them count. The 404 block with an
  // empty getetag stands before the block with the real tag, so merging blocks without regard to
  // their status would put the empty tag first.
  const std::string body = R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
  <response>
    <href> work/?? </href>
  </response>
  <response>
    <href>/cal/alice/a&amp;b/</href>
    <propstat><prop><displayname>&#160;&#12288;Caf&#233;&#8195; </displayname></prop><status>HTTP/1.1 200 OK</status></propstat>
    <propstat><prop><getetag/></prop><status>HTTP/1.1 404 Not Found</status></propstat>
    <propstat><prop><getetag>&quot;e1&quot;</getetag></prop><status>HTTP/1.1 200</status></propstat>
    <propstat><prop><getcontenttype>x</getcontenttype></prop><status>200 OK</status></propstat>
  </response>
  <sync-token>t</sync-token>
</multistatus>)";
  // The first href carries a query ("??") and is refused; a plain relative one resolves against the base.
  EXPECT_FALSE(parse_multistatus(base(), body).has_value());
  // The nine characters replaced are the space, "work/", the two question marks and the trailing
  // space. The leading space is put back, so trimming of the href is still exercised.
  std::string relative = body;
  relative.replace(relative.find(" work/?? "), 9, " work/");
  auto responses = parse_multistatus(base(), relative);
  ASSERT_TRUE(responses.has_value()) << responses.error().display_text();
  ASSERT_EQ(responses->size(), 2u);
  EXPECT_EQ((*responses)[0].href.href(), "https://dav.example.test/cal/alice/work/");
  // A response without any propstat is accepted and has an empty property tree. Only the href is
  // compulsory.
  EXPECT_TRUE((*responses)[0].props.children.empty());
  const auto& second = (*responses)[1];
  // The entity in the href is decoded before the URL is built, so the path holds a plain
  // ampersand.
  EXPECT_EQ(second.href.href(), "https://dav.example.test/cal/alice/a&b/");
  // Unicode white space (here no-break, ideographic and em spaces) is trimmed as ASCII white space is.
  EXPECT_EQ(quillpost_dav::child_text(second.props, "DAV:", "displayname"), "Caf\xC3\xA9");
  EXPECT_EQ(quillpost_dav::child_text(second.props, "DAV:", "getetag"), "\"e1\"");
  // "200 OK" has the reason phrase as its second word: that propstat adds nothing.
  EXPECT_EQ(quillpost_dav::child_text(second.props, "DAV:", "getcontenttype"), std::nullopt);
  // The two children are displayname and the getetag of the third block. This count would rise if
  // the 404 block or the block with the malformed status line were merged in.
  EXPECT_EQ(second.props.children.size(), 2u);
}

// Covers two strictness levels. usable_etag takes a tag from a listing and repairs a bare token by
// quoting it, while strong_etag accepts only a tag that is already quoted.
TEST(DavEntityTags, StrongAndUsableTags) {
  // The value as a server lists it, and the quoted tag made from it, or nothing when it can't be
  // used.
  struct Case {
    std::string listed;
    std::optional<std::string> usable;
  };
  // The length limit applies to the bare token: 128 characters pass and become 130 with their
  // quotes, 129 are refused. A quoted empty tag is valid, but an empty string is not. Weak tags,
  // spaces, inner quotes and bytes outside ASCII are refused and not repaired.
  const std::vector<Case> cases = {
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {"abc-DEF_1", R"("abc-DEF_1")"},
      {std::string(128, 'a'), "\"" + std::string(128, 'a') + "\""},
      {std::string(129, 'a'), std::nullopt},
      {R"(W/"abc")", std::nullopt},
      {R"("a b")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {"", std::nullopt},
      {"\"caf\xC3\xA9\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quillpost_dav::usable_etag(c.listed), c.usable) << c.listed;
  EXPECT_EQ(quillpost_dav::strong_etag(std::nullopt), std::nullopt);
  // The bare token that usable_etag would quote is refused here.
  EXPECT_EQ(quillpost_dav::strong_etag(std::string("abc")), std::nullopt);
  EXPECT_EQ(quillpost_dav::strong_etag(std::string(R"("abc")")), R"("abc")");
}

TEST(DavCheckpoint, WrittenFormAndReadForms) {
  // The entries are given with b.ics first and expected back with a.ics first, so the written form
  // does not depend on the order of insertion.
  Checkpoint cp{"https://h.test/c/",
                {{"https://h.test/c/b.ics", R"("2")"}, {"https://h.test/c/a.ics", R"("1")"}}};
  const std::string written = quillpost_dav::write_checkpoint(cp);
  EXPECT_EQ(
      written,
      R"({"calendar":"https://h.test/c/","etags":{"https://h.test/c/a.ics":"\"1\"","https://h.test/c/b.ics":"\"2\""}})");
  EXPECT_EQ(quillpost_dav::read_checkpoint(written), cp);
  EXPECT_EQ(quillpost_dav::write_checkpoint({"x\x01", {}}), R"({"calendar":"x\u0001","etags":{}})");
  // Members in byte order of their URL, each text escaped.
  const Checkpoint odd{"c\\", {{"h/\"q\".ics", "\"\t\""}, {"h/B.ics", R"("b")"}, {"h/a.ics", R"("a")"}}};
  const std::string odd_written = quillpost_dav::write_checkpoint(odd);
  EXPECT_EQ(odd_written,
            R"({"calendar":"c\\","etags":{"h/\"q\".ics":"\"\t\"","h/B.ics":"\"b\"","h/a.ics":"\"a\""}})");
  // Reading undoes the escapes exactly. Without that, a URL or tag with a quote or backslash would
  // no longer match the server's listing.
  EXPECT_EQ(quillpost_dav::read_checkpoint(odd_written), odd);

  // Unknown members, white space and member order are tolerated by the reader, although the writer
  // produces none of these variations.
  EXPECT_EQ(quillpost_dav::read_checkpoint(R"( { "etags" : {}, "x": 1, "calendar" : "c" } )"),
            (Checkpoint{"c", {}}));
  // The reader also takes a two-element array, calendar first and tags second, and gives the same
  // value as for the object form.
  EXPECT_EQ(quillpost_dav::read_checkpoint(R"(["c",{"h":"\"e\""}])"), (Checkpoint{"c", {{"h", R"("e")"}}}));
  // Both members are required and must have the right type, text after the closing brace is
  // refused, and so is a repeated top-level member. A refusal is an empty optional, not an error.
  for (const char* bad :
       {"{}", R"({"calendar":"c"})", R"({"calendar":"c","etags":{"h":1}})",
        R"({"calendar":"c","etags":{}} x)", "not json", R"({"calendar":1,"etags":{}})",
        R"({"calendar":"c","calendar":"c","etags":{}})", R"({"calendar":"c","etags":{},"etags":{}})"}) {
    EXPECT_EQ(quillpost_dav::read_checkpoint(bad), std::nullopt) << bad;
  }
  // A resource named twice keeps its last tag.
  EXPECT_EQ(quillpost_dav::read_checkpoint(R"({"calendar":"c","etags":{"h":"\"1\"","h":"\"2\""}})"),
            (Checkpoint{"c", {{"h", R"("2")"}}}));
  std::string many = R"({"calendar":"c","etags":{)";
  // The index keeps the 10,001 keys distinct. Repeated keys would collapse to one entry and the
  // count would stay below the limit.
  for (int i = 0; i < 10001; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + R"(":"\"e\"")";
  many += "}}";
  EXPECT_EQ(quillpost_dav::read_checkpoint(many), std::nullopt);
}

TEST(DavResources, UidOfEachKind) {
  using quillpost_dav::CollectionKind;
  // A weekly series and the override of one occurrence. Both components carry the same UID and
  // only RECURRENCE-ID tells them apart, so two VEVENTs in one resource are fine as long as their
  // UIDs agree.
  const std::string series =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
      "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\nDTEND:"
      "20260105T100000Z\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Series\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260112T090000Z\r\n"
      "DTSTART:20260112T110000Z\r\nDTEND:20260112T120000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\nEND:"
      "VCALENDAR\r\n";
  EXPECT_EQ(quillpost_dav::resource_uid(CollectionKind::Events, series), "u1");
  std::string mixed = series;
  // rfind reaches the UID of the override and leaves the series itself alone, so the resource now
  // holds u1 and u2.
  mixed.replace(mixed.rfind("UID:u1"), 6, "UID:u2");
  auto refused = quillpost_dav::resource_uid(CollectionKind::Events, mixed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display_text(),
            "Invalid data or provider response: Calendar resource contains mixed UIDs");
  // A calendar that is opened but never closed gives an error, not an empty UID.
  EXPECT_FALSE(quillpost_dav::resource_uid(CollectionKind::Events, "BEGIN:VCALENDAR\r\n").has_value());
  // For contacts the UID is read from the vCard. The kind passed in selects the format the text is
  // parsed as.
  EXPECT_EQ(quillpost_dav::resource_uid(CollectionKind::Contacts,
                                        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c1\r\nFN:Ann\r\nEND:VCARD\r\n"),
            "c1");
}

TEST(DavResources, ReserialisedTextIsTheSameContent) {
  using quillpost_dav::CollectionKind;
  // The text as the client wrote it. It has CRLF line ends and differs from the stored form only
  // in ways that don't alter the event.
  const std::string sent =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//"
      "EN\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nSUMMARY:Plan\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The same event as a server may store it: other line ends, properties in another order, another PRODID.
  const std::string stored =
      "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Server//EN\nBEGIN:VEVENT\nSUMMARY:Plan\nUID:u1\n"
      "DTSTART:20260105T090000Z\nDTEND:20260105T100000Z\nDTSTAMP:20260101T000000Z\nEND:VEVENT\nEND:"
      "VCALENDAR\n";
  // The comparison works on parsed content. Comparing bytes would report a changed event whenever
  // a server rewrites what it was given.
  EXPECT_TRUE(quillpost_dav::same_content(CollectionKind::Events, sent, stored));
  std::string other = stored;
  // One changed property value is enough to make the contents differ, so the tolerance shown above
  // does not hide a real edit.
  other.replace(other.find("SUMMARY:Plan"), 12, "SUMMARY:Else");
  EXPECT_FALSE(quillpost_dav::same_content(CollectionKind::Events, sent, other));
}

}  // namespace
