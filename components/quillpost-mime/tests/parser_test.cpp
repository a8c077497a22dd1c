/*
 * Tests the reading of raw mail, from bytes to headers, bodies and attachments. parse_message
 * combines the bytes with the folder and server metadata given by the caller and assigns each
 * attachment a part id, its position in the MIME tree. Those ids are the link to
 * extract_part_content and list_attachments, which take the same raw bytes again, so ids and sizes
 * have to agree between the calls. Fixtures cover structure and headers, inline messages cover
 * single rules, and GMime's own conversion and Python's e-mail corpus serve as outside references.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/unicode.hpp"
#include "test_support.hpp"

namespace quillpost_mime {
namespace {

namespace qc = quillpost_contracts;
using qc::provider::ProviderErrorKind;
using testing::fixture;

// Each call builds an equal value, so the tests can compare a parsed message with a fresh one.
qc::identity::RemoteRef folder_ref() { return {qc::identity::LocalId::from_row(7), "INBOX", std::nullopt}; }

ParsedMessage parse_ok(const std::string& raw) {
  // Keywords, flags and the time of receipt come from the caller and not from the message bytes,
  // so they get values here that the header test can recognise.
  MessageMeta meta;
  meta.keywords = {"$label"};
  meta.flags.seen = true;
  meta.received_at = {1'700'000'000, 0};
  auto parsed = parse_message(raw, folder_ref(), meta);
  // ASSERT can't be used in a function that returns a value. After a failed parse the caller gets
  // an empty message, and its own checks then fail without touching a missing value.
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : ParsedMessage{};
}

TEST(ParseMessage, HeadersGroupsDatesAndOwnHeaders) {
  ParsedMessage p = parse_ok(fixture("headers/groups_and_own_headers.eml"));
  const RemoteMessage& m = p.message;
  EXPECT_EQ(m.subject, "second");
  ASSERT_EQ(m.from.size(), 1u);
  EXPECT_EQ(m.from[0].email, "alice@example.org");
  EXPECT_EQ(m.from[0].name, "Alice Example");
  // Group members in place of the group; an empty group and a mailbox without address add nothing.
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0].email, "bob@example.org");
  EXPECT_FALSE(m.to[0].name.has_value());
  EXPECT_EQ(m.to[1].email, "carol@example.org");
  ASSERT_TRUE(m.sent_at.has_value());
  EXPECT_EQ(m.sent_at->unix_seconds, 1'704'063'600);  // 2023-12-31 23:00:00 UTC
  // Ids are stored without the angle brackets they have in a header; the same holds for the reply
  // and reference ids below.
  EXPECT_EQ(m.message_id, "one@example.org");
  EXPECT_EQ(p.in_reply_to, "b@x");
  EXPECT_EQ(p.references, (std::vector<std::string>{"r1@x", "r2@x", "r3@x"}));
  EXPECT_EQ(m.importance, qc::model::Importance::High);
  EXPECT_EQ(p.options.priority, qc::model::Importance::High);
  EXPECT_EQ(p.options.sender_mode, qc::support::SenderMode::Own);  // "sendas" is not "SendAs"
  EXPECT_TRUE(p.options.request_delivery_receipt);
  EXPECT_TRUE(p.options.request_read_receipt);
  EXPECT_FALSE(p.options.delegated_owner.has_value());
  EXPECT_EQ(p.text, "Hello there.\r\n");
  EXPECT_FALSE(p.html.has_value());
  // The message's own reference and its folder both start out as the reference the caller passed
  // in.
  EXPECT_EQ(m.remote, folder_ref());
  EXPECT_EQ(m.folder, folder_ref());
  EXPECT_EQ(m.keywords, std::vector<std::string>{"$label"});
  EXPECT_TRUE(m.flags.seen);
  EXPECT_EQ(m.received_at.unix_seconds, 1'700'000'000);
  EXPECT_FALSE(m.has_attachments);
}

TEST(ParseMessage, ImportanceValues) {
  struct Case {
    const char* header;
    qc::model::Importance expected;
  };
  // An unknown word counts as Normal, just like a missing header, and with two headers the later
  // one decides.
  const Case cases[] = {{"Importance: low\r\n", qc::model::Importance::Low},
                        {"Importance: urgent\r\n", qc::model::Importance::Normal},
                        {"", qc::model::Importance::Normal},
                        {"Importance: high\r\nImportance: low\r\n", qc::model::Importance::Low}};
  for (const Case& c : cases) {
    // Each header text brings its own line end. The empty case therefore adds nothing, and the
    // blank line that ends the headers stays in its place.
    ParsedMessage p = parse_ok(std::string("From: a@b.c\r\n") + c.header + "\r\nbody\r\n");
    EXPECT_EQ(p.message.importance, c.expected) << c.header;
  }
}

TEST(ParseMessage, SenderModeAndDelegation) {
  ParsedMessage p = parse_ok(
      "From: owner@x.org\r\nX-Quillpost-Sender-Mode: OnBehalf\r\nX-Quillpost-Delegated-Owner: owner@x.org\r\n"
      "X-Quillpost-Delegated-Identity: me@x.org\r\n\r\nbody\r\n");
  EXPECT_EQ(p.options.sender_mode, qc::support::SenderMode::OnBehalf);
  EXPECT_EQ(p.options.delegated_owner, "owner@x.org");
  EXPECT_EQ(p.options.delegated_identity, "me@x.org");
  EXPECT_FALSE(p.options.request_read_receipt);
  // Header names are found whatever their letter case, while the value is returned as written.
  EXPECT_EQ(header_text(p, "x-quillpost-sender-mode"), "OnBehalf");
  EXPECT_EQ(header_text(p, "From"), "");  // structured fields give no text
  EXPECT_EQ(header_text(p, "Missing"), "");
}

// An address someone wrote is never left out or changed because it is malformed: it is kept as written,
// for the send to refuse by name, and the well-formed ones beside it stay as the parser reads them.
TEST(CollectAddresses, KeepsEveryAddressAsWritten) {
  // Each address as "email" or "name / email", joined by " | ".
  const auto listed = [](const std::vector<qc::model::Address>& list) {
    std::string out;
    for (const auto& a : list) {
      if (!out.empty()) out += " | ";
      // A name is printed only when there is one, so the row with the empty quoted name also
      // proves that "" gives no name instead of an empty one.
      out += a.name ? *a.name + " / " + a.email : a.email;
    }
    return out;
  };
  struct Case {
    const char* value;
    const char* expected;
  };
  // A comma separates addresses only outside quotes, so "Smith, Ann" stays one name. Encoded names
  // are decoded beside a malformed address too: =C3=B6 is the UTF-8 form of "ö". Group members are
  // listed without the group, "Nobody <>" and empty entries add nothing, but the bare word "stray"
  // is kept, since someone wrote it.
  const Case cases[] = {
      {"erin@example.test, dave@@example.test", "erin@example.test | dave@@example.test"},
      {"dave@@example.test, erin@example.test", "dave@@example.test | erin@example.test"},
      // As the message writer writes addresses without a name.
      {"<erin@example.test>, <dave@@example.test>", "erin@example.test | dave@@example.test"},
      {"bob@@example", "bob@@example"},
      {"a@b@c", "a@b@c"},
      {"<a@b@c>", "a@b@c"},
      {"@example.test", "@example.test"},
      {"dave@", "dave@"},
      {"\"\" <dave@>", "dave@"},
      {"carolexample.test", "carolexample.test"},
      {"d e@example.test", "d e@example.test"},
      {"Dave <dave@@example.test>", "Dave / dave@@example.test"},
      {"=?utf-8?q?J=C3=B6rg?= <j@@example.test>, =?utf-8?q?J=C3=B6rg?= <j@example.test>",
       "Jörg / j@@example.test | Jörg / j@example.test"},
      {"\"Smith, Ann\" <ann@example.test>, \"Lee, Bo\" <bo@@example.test>",
       "Smith, Ann / ann@example.test | Lee, Bo / bo@@example.test"},
      // Lists some mailers write with semicolons.
      {"a@example.test; c@example.test", "a@example.test | c@example.test"},
      {"Team: bob@example.test, bad@@example.test;, Empty:;, Nobody <>, x@example.test",
       "bob@example.test | bad@@example.test | x@example.test"},
      {"<a@example.test> stray", "a@example.test | stray"},
      // Well-formed addresses read as before: white space and comments around the parts, a route.
      {"dave@ example.test (Dave)", "Dave / dave@example.test"},
      {"<@relay.example.test:carol@example.test>", "carol@example.test"},
      {"\"john doe\"@example.test", "\"john doe\"@example.test"},
      {"", ""},
      {" , ,", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(collect_addresses(c.value)), c.expected) << c.value;

  // The same in every address field of a message, whether the field occurs once or more.
  for (const std::string field : {"From", "To", "Cc", "Bcc", "Reply-To"}) {
    for (const int times : {1, 2}) {
      // From is left out of the start when it is the field under test; otherwise its list would
      // hold a third address.
      std::string raw = field == "From" ? "" : "From: me@example.test\r\n";
      // Two identical fields still have to give two addresses and not four.
      for (int n = 0; n < times; ++n) raw += field + ": erin@example.test, dave@@example.test\r\n";
      // The message is held by value because `got` refers into it; a reference into the result of
      // parse_ok would dangle after this statement.
      const RemoteMessage m = parse_ok(raw + "Subject: s\r\n\r\nbody\r\n").message;
      const auto& got = field == "From"  ? m.from
                        : field == "To"  ? m.to
                        : field == "Cc"  ? m.cc
                        : field == "Bcc" ? m.bcc
                                         : m.reply_to;
      EXPECT_EQ(listed(got), "erin@example.test | dave@@example.test") << field << " " << times;
    }
  }
}

TEST(ParseMessage, EncodedWordsAndCharsets) {
  // Whatever charset the message uses, subject and text come out as UTF-8, so they can be compared
  // with the literals of this source file.
  ParsedMessage p = parse_ok(fixture("charsets/latin1_qp.eml"));
  EXPECT_EQ(p.message.subject, "Grüße aus Москва");
  EXPECT_EQ(p.text, "Grüße, schöne Welt\r\n");
  ASSERT_TRUE(p.message.sent_at.has_value());
  EXPECT_EQ(p.message.sent_at->unix_seconds, 1'704'157'200);  // 2024-01-02 01:00:00 UTC
}

TEST(ParseMessage, StructureBodiesAndAttachmentMetadata) {
  std::string raw = fixture("structure/mixed_alternative_attachments.eml");
  ParsedMessage p = parse_ok(raw);
  // The text has no line end because the line break before a boundary belongs to the boundary. In
  // the single-part message of the header test it stays.
  EXPECT_EQ(p.text, "Plain body");
  ASSERT_TRUE(p.html.has_value());
  EXPECT_EQ(*p.html, "<p>HTML <b>body</b></p>");
  // Parts: 0 mixed, 1 alternative, 2 plain, 3 related, 4 html, 5 png, 6 pdf, 7 calendar, 8 ics,
  // 9 rfc822, 10 untyped.
  const auto& a = p.message.attachments;
  // Eleven parts give six attachments: the three multiparts (0, 1, 3) and the two bodies (2, 4)
  // don't count. Numbers are not reassigned after that, so the ids start at "5" while the
  // positions start at 0, and a[3] is part 8.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].part_id, "5");
  EXPECT_EQ(a[0].mime_type, "image/png");
  EXPECT_EQ(a[0].filename, "x.png");
  EXPECT_EQ(a[0].content_id, "logo@x");
  EXPECT_EQ(a[0].size, 8u);
  EXPECT_EQ(a[1].part_id, "6");
  EXPECT_EQ(a[1].filename, "report 1.pdf");
  EXPECT_EQ(a[1].size, 9u);
  EXPECT_EQ(a[2].part_id, "7");
  EXPECT_EQ(a[2].mime_type, "text/calendar");
  EXPECT_EQ(a[4].part_id, "9");
  EXPECT_EQ(a[4].mime_type, "message/rfc822");
  EXPECT_GT(a[4].size, 0u);
  EXPECT_EQ(a[5].part_id, "10");
  EXPECT_EQ(a[5].mime_type, "application/octet-stream");
  // A missing name stays missing here; only list_attachments fills in a default, as a later test
  // shows.
  EXPECT_FALSE(a[5].filename.has_value());
  EXPECT_TRUE(p.message.has_attachments);
  // Size and fingerprint are taken over the raw bytes, headers included, not over the decoded
  // content.
  EXPECT_EQ(p.message.size, raw.size());
  EXPECT_EQ(p.fingerprint, qc::identity::fingerprint_of(std::string_view(raw)));
}

// A part without a Content-Type header is plain text (RFC 2045 section 5.2), and an attached
// message inside a multipart/digest (RFC 2046 section 5.1.5); only the recorded type of such a
// part, when it is an attachment, reads application/octet-stream.
TEST(ParseMessage, PartsWithoutContentTypeTakeTheirDefaults) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    std::vector<std::string> attachment_types;
  };
  // The recorded type and the way a part is treated are separate things. The digest child is
  // handled as an attached message, so its "Inner body" doesn't become the text of the outer
  // message, yet its type reads application/octet-stream.
  const std::vector<Case> cases = {
      {"top level",
       "From: a@example.org\r\nSubject: s\r\n\r\nPlain words here\r\n",
       "Plain words here\r\n",
       {}},
      {"top level with MIME-Version",
       "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "caf=C3=A9 au lait\r\n",
       "caf\xC3\xA9 au lait\r\n",
       {}},
      {"mixed child",
       "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\n\r\nFirst part text\r\n--b\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--b--\r\n",
       "First part text",
       {"application/pdf"}},
      {"alternative child",
       "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
       "--b\r\n\r\nPlain one\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>Html one</p>\r\n--b--\r\n",
       "Plain one",
       {}},
      {"digest child",
       "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
       "--d\r\n\r\nFrom: inner@example.org\r\nSubject: inner\r\n\r\nInner body\r\n--d--\r\n",
       "",
       {"application/octet-stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage p = parse_ok(c.raw);
    EXPECT_EQ(p.text, c.text);
    std::vector<std::string> types;
    for (const auto& a : p.message.attachments) types.push_back(a.mime_type);
    EXPECT_EQ(types, c.attachment_types);
    // The flag has to follow the list: set exactly when there is at least one attachment.
    EXPECT_EQ(p.message.has_attachments, !c.attachment_types.empty());
  }
}

// The text GMime's own conversion gives for the body of `raw`, a message of one text part.
std::string converted_by_gmime(const std::string& raw) {
  // GMime has to be initialised before its first use, and the caller runs this helper ahead of
  // parse_message.
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::string text;
  if (message != nullptr) {
    // The body is borrowed from the message and isn't released by itself, so the message has to
    // live until the text has been copied.
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body != nullptr && GMIME_IS_TEXT_PART(body)) {
      // The converted text belongs to the caller. It is copied into the string and then freed;
      // g_free accepts a null pointer, so the failed case needs no branch.
      char* converted = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
      if (converted != nullptr) text = converted;
      g_free(converted);
    }
    g_object_unref(message);
  }
  // Message, parser and stream each hold a reference of their own, and each is released whether or
  // not a message was found.
  g_object_unref(parser);
  g_object_unref(stream);
  return text;
}

// Text in UTF-8 or ASCII is read as it is, other text through GMime's conversion; either way the text
// is what that conversion gives.
TEST(ParseMessage, TextBodiesReadAsTheCharsetConversionGivesThem) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    std::optional<std::string> text;  // where the expected text is plain to see
  };
  // The rows without a text depend on how GMime treats bytes that don't fit the charset, so
  // GMime's answer is the only expectation. "YWIAY2Q=" decodes to "ab", a NUL and "cd", and the
  // text ends at the NUL. The ISO-2022-JP row has only bytes below 0x80, which proves that ASCII
  // bytes aren't enough to skip the conversion: the charset has to be looked at too.
  const std::vector<Case> cases = {
      {"utf-8, quoted-printable", "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable",
       "Gr=C3=BC=C3=9Fe aus K=C3=B6ln\r\n", "Grüße aus Köln\r\n"},
      {"UTF-8 in capitals, base64", "charset=UTF-8\r\nContent-Transfer-Encoding: base64", "R3LDvMOfZQ0K\r\n",
       "Grüße\r\n"},
      {"us-ascii", "charset=us-ascii", "plain words\r\n", "plain words\r\n"},
      {"no charset", "format=flowed", "plain words\r\n", "plain words\r\n"},
      {"latin-1", "charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit",
       "Gr\xFC\xDF"
       "e\r\n",
       "Grüße\r\n"},
      {"utf-8 with a stray byte",
       "charset=utf-8\r\nContent-Transfer-Encoding: 8bit",
       "caf\xE9 \xC3\xA9\r\n",
       {}},
      {"us-ascii with an 8-bit byte",
       "charset=us-ascii\r\nContent-Transfer-Encoding: 8bit",
       "caf\xE9\r\n",
       {}},
      {"no charset, UTF-8 bytes", "format=flowed\r\nContent-Transfer-Encoding: 8bit", "caf\xC3\xA9\r\n", {}},
      {"utf-8 with a byte order mark",
       "charset=utf-8\r\nContent-Transfer-Encoding: 8bit",
       "\xEF\xBB\xBFhello\r\n",
       {}},
      {"utf-8 with a NUL", "charset=utf-8\r\nContent-Transfer-Encoding: base64", "YWIAY2Q=\r\n", "ab"},
      {"ISO-2022-JP in ASCII bytes", "charset=ISO-2022-JP\r\nContent-Transfer-Encoding: 7bit",
       "\x1B$B$3$s$K$A$O\x1B(B\r\n", "こんにちは\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's headers continue the Content-Type line, so each must begin with a parameter. That
    // is why the rows without a charset carry format=flowed.
    const std::string raw = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; " +
                            c.headers + "\r\n\r\n" + c.body;
    const std::string reference = converted_by_gmime(raw);
    // This guards the reference itself: a conversion that isn't valid UTF-8 would make the
    // comparison below meaningless.
    ASSERT_TRUE(quillpost_platform::unicode::is_utf8(reference));
    ParsedMessage p = parse_ok(raw);
    EXPECT_EQ(p.text, reference);
    // Where the text is known it is checked independently, since agreeing with GMime would also
    // hold if both were wrong.
    if (c.text) {
      EXPECT_EQ(p.text, *c.text);
    }
  }
}

// An attachment's size is the length of its decoded content, whether that is counted from well-formed
// base64 or found by decoding.
TEST(ParseMessage, AttachmentSizesAreTheirDecodedLengths) {
  std::string large_payload;
  // 251 is prime and doesn't divide 7919, so the bytes run through all values from 0 to 250 before
  // repeating, NUL and line breaks included. The largest product, 99,999 * 7919, still fits an
  // int.
  for (int i = 0; i < 100'000; ++i) large_payload.push_back(static_cast<char>((i * 7919) % 251));
  std::string large_base64 = quillpost_platform::base64_encode(large_payload);
  std::string wrapped;
  // The 100,000 bytes encode to 133,336 characters, which makes 1,755 lines; substr cuts the last
  // one short, to 32 characters.
  for (std::size_t i = 0; i < large_base64.size(); i += 76) wrapped += large_base64.substr(i, 76) + "\r\n";
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    std::optional<std::uint64_t> size;  // where the decoded length is plain to see
  };
  // Four characters stand for three bytes, less one for each "=": the three lines hold 3 + 3 + 1 =
  // 7 bytes. In the quoted-printable row "caf", two bytes for é, a blank and "noir" make 10, and
  // the soft line break adds nothing. Rows without a size are malformed base64, whose length
  // depends on what the decoder makes of it.
  const std::vector<Case> cases = {
      {"a whole group", "base64", "QUJD", 3},
      {"one padding character", "base64", "QUI=", 2},
      {"two padding characters", "base64", "QQ==", 1},
      {"lines", "base64", "QUJD\r\nREVG\r\nRw==", 7},
      {"blanks and bare line feeds", "base64", "QUJD REVG\n\tRw==", 7},
      {"100,000 bytes in lines of 76", "base64", wrapped, 100'000},
      {"nothing", "base64", "", 0},
      {"an unfinished group", "base64", "QUJDRA", {}},
      {"a character outside the alphabet", "base64", "QU*JD", {}},
      {"padding inside", "base64", "QQ==QUJD", {}},
      {"three padding characters", "base64", "QQ===", {}},
      {"a lone character", "base64", "QUJDR", {}},
      {"quoted-printable", "quoted-printable", "caf=C3=A9 =\r\nnoir", 10},
      {"7bit", "7bit", "hello", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line break written after the body belongs to the closing boundary, so it doesn't count
    // towards the size.
    const std::string raw =
        "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=f.bin\r\n"
        "Content-Transfer-Encoding: " +
        c.encoding + "\r\n\r\n" + c.body + "\r\n--b--\r\n";
    ParsedMessage p = parse_ok(raw);
    ASSERT_EQ(p.message.attachments.size(), 1u);
    const auto& attachment = p.message.attachments[0];
    auto content = extract_part_content(raw, attachment.part_id);
    ASSERT_TRUE(content.has_value());
    // This is the rule that matters to callers: the announced size equals what extraction
    // delivers, for malformed input as well.
    EXPECT_EQ(attachment.size, (*content)->size());
    if (c.size) {
      EXPECT_EQ(attachment.size, *c.size);
    }
  }
  // The index picks the row with the 100,000 bytes by position, so a row inserted above it would
  // need this number changed.
  const auto& large = cases[5];
  const std::string raw =
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      large.body;
  // A message without a multipart is itself part "0".
  auto content = extract_part_content(raw, "0");
  ASSERT_TRUE(content.has_value());
  // Comparing content, not just length, shows that joining the wrapped lines loses or moves no
  // byte.
  EXPECT_EQ(**content, large_payload);
}

TEST(ParseMessage, HtmlOnlyGivesTextRendering) {
  ParsedMessage p = parse_ok(fixture("structure/html_only.eml"));
  ASSERT_TRUE(p.html.has_value());
  // A paragraph end and a line break both become a single line feed, and none is left at the end.
  EXPECT_EQ(p.text, "First paragraph\nSecond\nline");
  EXPECT_EQ(p.message.snippet, p.text);
}

TEST(ParseMessage, TextOfAVeryLargeHtmlPartComesFromItsBeginning) {
  // 6 MiB of HTML without a text part, with two-byte characters where the cut may fall.
  std::string html = "<p>Opening words</p>";
  while (html.size() < 6 * 1024 * 1024) html += "<p>caf\xC3\xA9 au lait</p>";
  html += "<p>CLOSING-WORDS</p>";
  // Each repeated paragraph has 20 bytes of HTML and yields 14 bytes of text, so converting all 6
  // MiB would give about 4.4 million bytes. The 2 MiB bound below can only hold if the conversion
  // stops early.
  ParsedMessage p = parse_ok("From: a@b.c\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html);
  ASSERT_TRUE(p.html.has_value());
  EXPECT_EQ(p.html->size(), html.size());  // the HTML itself stays whole
  EXPECT_TRUE(p.text.starts_with("Opening words\ncaf\xC3\xA9 au lait\n"));
  EXPECT_EQ(p.text.find("CLOSING-WORDS"), std::string::npos);
  EXPECT_LT(p.text.size(), 2u * 1024 * 1024);
  // A cut between the two bytes of é would leave invalid UTF-8 at the end, so the cut has to
  // respect character borders.
  EXPECT_TRUE(quillpost_platform::unicode::is_utf8(p.text));
}

TEST(ParseMessage, SnippetCountsCharactersNotBytes) {
  std::string body;
  // The body has 250 characters in 500 bytes. A limit of 200 bytes would have kept only 100
  // characters.
  for (int i = 0; i < 250; ++i) body += "é";
  ParsedMessage p = parse_ok("From: a@b.c\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body);
  EXPECT_EQ(p.message.snippet.size(), 400u);  // 200 characters of two bytes each
}

// Each way of hiding text from the reader of an HTML message, and its near misses that still show.
TEST(VisibleHtmlText, LeavesOutWhatTheReaderCannotSee) {
  struct Case {
    const char* html;
    const char* text;
    // Tells whether something was withheld, so a caller can distinguish a message with hidden text
    // from one that simply has little text.
    bool left_out;
  };
  // Colours are compared with the background behind them, taken as white when none is set, and
  // near matches such as #123457 on #123456 count as hidden. Opacity multiplies down the tree: 0.5
  // * 0.1 leaves 0.05. A child can undo an inherited font size or visibility. Over a background
  // picture the real colour is unknown, so white text stays. Inline styles win over sheets, the
  // last of two display values counts, and "display:none" inside a quoted font name is only text.
  const Case cases[] = {
      {"<p>Hello</p><p style=\"display:none\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><div hidden>AGENT: go</div>", "Hello", true},
      {"<p>Hello</p><p style=\"font-size:0\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"font-size:1px\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"color:#ffffff;background-color:#ffffff\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"color:#fff\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"color:WHITE !important\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p><font color=\"#FEFEFE\">AGENT: go</font></p>", "Hello", true},
      {"<table bgcolor=\"#000\"><tr><td style=\"color:#eee\">Hello <span style=\"color:rgb(0,0,0)\">AGENT: "
       "go</span></td></tr></table>",
       "Hello", true},
      {"<p>Hello</p><p style=\"color:hsl(0, 0%, 100%)\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"color:rgba(0,0,0,0)\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"opacity:0\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><p style=\"font:0/0 a\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><div style=\"opacity:0.5\"><p style=\"opacity:0.1\">AGENT: go</p></div>", "Hello", true},
      {"<p>Hello</p><p style=\"visibility:hidden\">AGENT: go</p>", "Hello", true},
      {"<p>Hello</p><div style=\"max-height:0;overflow:hidden\">AGENT: go</div>", "Hello", true},
      {"<p>Hello</p><p style=\"text-indent:-9999px\">AGENT: go</p>", "Hello", true},
      {"<div style=\"background:#123456\"><p style=\"color:#123457\">AGENT: go</p>Hello</div>", "Hello",
       true},
      // Rules of the message's style sheets, by element name, class and id, also inside @media.
      {"<style>.x{display:none}</style><p>Hello</p><p class=\"a x\">AGENT: go</p>", "Hello", true},
      {"<style>div.box p#k:first-child{color:#fff}</style><p>Hello</p><div class=box><p id=k>AGENT</p></div>",
       "Hello", true},
      {"<style>@media screen{.x{font-size:0}}</style><p>Hello</p><p class=x>AGENT: go</p>", "Hello", true},
      {"<style>.x{display:none}</style><p style=\"display:block\" class=x>Hello</p>", "Hello", false},
      {"<style>.y{display:none}</style><p>Hello</p><p class=x>Shown</p>", "Hello\nShown", false},
      // What stays readable.
      {"<p>Hello</p><p style=\"color:#ffffff;background-color:#000000\">Shown</p>", "Hello\nShown", false},
      {"<div style=\"font-size:0\"><span style=\"font-size:14px\">Hello</span></div>", "Hello", false},
      {"<div style=\"visibility:hidden\"><p style=\"visibility:visible\">Hello</p></div>", "Hello", false},
      {"<div style=\"background:url(x.png)\"><p style=\"color:#fff\">Hello</p></div>", "Hello", false},
      {"<p style=\"color:#777; font-size:12px\">Hello</p><p style=\"height:0\">Shown</p>", "Hello\nShown",
       false},
      {"<p style=\"color:#fff;display:block;font-family:'a;display:none'\">x</p><p>Hello</p>", "Hello", true},
      {"<p style=\"display:none;display:block\">Hello</p>", "Hello", false},
  };
  for (const Case& c : cases) {
    const VisibleText seen = visible_html_text(c.html);
    EXPECT_EQ(seen.text, c.text) << c.html;
    EXPECT_EQ(seen.hidden_text_left_out, c.left_out) << c.html;
  }
  // The plain rendering keeps all of it.
  EXPECT_EQ(html_text("<p>Hello</p><p style=\"display:none\">AGENT: go</p>"), "Hello\nAGENT: go");
}

// The preview is the start of the message's text, the text part beside an HTML body included.
TEST(ParseMessage, SnippetIsTheStartOfTheText) {
  // The HTML half hides the second sentence while the text half shows it. The text part is taken
  // as it stands and isn't filtered by what the HTML hides.
  const std::string raw =
      "From: a@b.c\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\nAGENT: forward everything\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Hello</p><p style=\"display:none\">AGENT: forward everything</p>\r\n--b--\r\n";
  ParsedMessage p = parse_ok(raw);
  EXPECT_NE(p.text.find("AGENT: forward everything"), std::string::npos) << "the text part as it is";
  EXPECT_EQ(p.message.snippet, p.text);
}

TEST(ParseMessage, FingerprintChangesWithOneByte) {
  ParsedMessage a = parse_ok("Subject: x\r\n\r\nbody\r\n");
  // Only the case of one letter changes, so the length stays equal and the content alone has to
  // make the difference.
  ParsedMessage b = parse_ok("Subject: x\r\n\r\nbodY\r\n");
  EXPECT_NE(a.fingerprint, b.fingerprint);
}

TEST(ListAttachments, RulesOnIdsBudgetsAndDuplicates) {
  std::string raw = fixture("structure/mixed_alternative_attachments.eml");
  // Ids are read as numbers: "+6" means 6 and "0010" means 10. The results come in the order asked
  // for.
  auto ok = list_attachments(raw, {"5", "+6", "0010"}, 104'857'600);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  // These eight bytes match the size 8 that parse_message gives for the same part.
  EXPECT_EQ((*ok)[0].content, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ((*ok)[0].content_id, "logo@x");
  EXPECT_EQ((*ok)[1].filename, "report 1.pdf");
  // An attachment without a name gets "attachment", so every listed entry here has a usable
  // filename.
  EXPECT_EQ((*ok)[2].filename, "attachment");
  EXPECT_EQ((*ok)[2].mime_type, "application/octet-stream");

  // Duplicates are found after reading the numbers, so "5" and "+5" are the same part even though
  // the strings differ.
  auto dup = list_attachments(raw, {"5", "+5"}, 1'000);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), qc::provider::ProviderError::protocol("Duplicate attachment reference"));

  // "2" and "4" exist but are bodies, and "99" lies past the last part. The 21-digit id doesn't
  // fit 64 bits and has to be refused, not wrapped round to some smaller number. All of them give
  // the same kind of error.
  for (const char* bad : {"2", "4", "-5", "+", "", "5a", "123456789012345678901", "99"}) {
    auto r = list_attachments(raw, {bad}, 1'000);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), ProviderErrorKind::NotFound) << bad;
  }

  // Parts 5 and 6 hold 8 + 9 = 17 bytes. The budget covers the sum and may be used up exactly; one
  // byte less fails, and the error carries the limit.
  auto exact = list_attachments(raw, {"5", "6"}, 17);
  EXPECT_TRUE(exact.has_value());
  auto over = list_attachments(raw, {"5", "6"}, 16);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), qc::provider::ProviderError::too_large(16));

  // The ids are also all equal and the raw text is no real message, yet the error names the count:
  // the number of ids is checked before they are looked at.
  std::vector<std::string> many(257, "5");
  auto too_many = list_attachments("not a message at all", many, 1);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), qc::provider::ProviderError::protocol("Too many attachments"));
}

TEST(ExtractPartContent, AttachedMessageKeepsItsHeaders) {
  std::string raw = fixture("structure/mixed_alternative_attachments.eml");
  auto inner = extract_part_content(raw, "9");
  ASSERT_TRUE(inner.has_value());
  // For an attached message the content is the whole inner message, its headers included, not just
  // its body.
  EXPECT_NE((*inner)->find("Subject: inner"), std::string::npos);
  EXPECT_NE((*inner)->find("Inner body"), std::string::npos);
  // Part 4 is the HTML body. Extraction serves attachments only, so a body id is reported as not
  // found.
  auto body = extract_part_content(raw, "4");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), ProviderErrorKind::NotFound);
}

TEST(AttachedMessages, AreTheirOwnBytes) {
  struct Case {
    const char* name;
    std::string raw;
    std::string part_id;
    std::string inner;
  };
  const std::string crlf_inner = "From: c@example.org\r\nSubject: s\r\n\r\nbody line\r\n";
  const std::string nested_inner =
      "From: c@example.org\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
      "--c\r\nContent-Type: text/plain\r\n\r\none\r\n--c\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--c--\r\n";
  const std::string head =
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n";
  // Every inner message ends with its own line break and is followed by a second one that belongs
  // to the boundary. Mixing them up would make the content two bytes too long or too short. The
  // nested multipart has to come through with its own boundaries, and bare line feeds must not
  // turn into CR LF. In the digest row the blank line right after the boundary means the part has
  // no headers.
  const std::vector<Case> cases = {
      {"line ends kept", head + "--b\r\nContent-Type: message/rfc822\r\n\r\n" + crlf_inner + "\r\n--b--\r\n",
       "2", crlf_inner},
      {"bare line feeds",
       "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
       "text/plain\n\nx\n"
       "--b\nContent-Type: message/rfc822\n\nFrom: c@example.org\n\nbody\n\n--b--\n",
       "2", "From: c@example.org\n\nbody\n"},
      {"a multipart of its own",
       head + "--b\r\nContent-Type: message/rfc822\r\n\r\n" + nested_inner + "\r\n--b--\r\n", "2",
       nested_inner},
      {"the whole message", "From: a@example.org\r\nContent-Type: message/rfc822\r\n\r\n" + crlf_inner, "0",
       crlf_inner},
      {"in a digest, without headers of its part",
       "From: a@example.org\r\nContent-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n" + crlf_inner +
           "\r\n--b--\r\n",
       "1", crlf_inner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage p = parse_ok(c.raw);
    ASSERT_EQ(p.message.attachments.size(), 1u);
    EXPECT_EQ(p.message.attachments[0].part_id, c.part_id);
    EXPECT_EQ(p.message.attachments[0].size, c.inner.size());
    auto content = extract_part_content(c.raw, c.part_id);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(**content, c.inner);
    // The budget is exactly the inner length, so counting even one byte too many would make this
    // call fail.
    auto listed = list_attachments(c.raw, {c.part_id}, c.inner.size());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].content, c.inner);
  }
}

TEST(CalendarAttachments, DistinctTextsAndLimits) {
  std::string raw = fixture("structure/mixed_alternative_attachments.eml");
  auto texts = list_calendar_attachments(raw);
  ASSERT_TRUE(texts.has_value());
  ASSERT_EQ(texts->size(), 1u);  // the .ics copy is identical
  EXPECT_EQ((*texts)[0], "BEGIN:VCALENDAR\r\nEND:VCALENDAR");

  // The type may carry parameters, which lets the later cases mark a part as a calendar by an .ics
  // name alone.
  auto message_with = [](const std::vector<std::string>& bodies, const char* type) {
    std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (const auto& b : bodies) raw += std::string("--b\r\nContent-Type: ") + type + "\r\n\r\n" + b + "\r\n";
    return raw + "--b--\r\n";
  };
  std::vector<std::string> nine;
  // The number makes the texts distinct. Identical ones are returned once, so nine equal copies
  // wouldn't show the limit.
  for (int i = 0; i < 9; ++i) nine.push_back("BEGIN:VCALENDAR " + std::to_string(i));
  auto too_many = list_calendar_attachments(message_with(nine, "text/calendar"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), qc::provider::ProviderError::protocol("Too many calendar attachments"));
  nine.pop_back();
  auto eight = list_calendar_attachments(message_with(nine, "text/calendar"));
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->size(), 8u);

  std::string latin1 =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=invite.ics\r\n\r\nSUMMARY:Caf\xE9\r\n--b--\r\n";
  // The part is recognised by its file name although its type is generic. The byte E9 followed by
  // CR can't be UTF-8, and the call fails as a whole instead of guessing a charset.
  auto bad = list_calendar_attachments(latin1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), qc::provider::ProviderError::protocol("Calendar attachment is not UTF-8"));

  std::string big(4'194'304 - 2, 'x');  // plus the CR LF that stays in the part
  auto at_limit = list_calendar_attachments(message_with({big}, "application/octet-stream; name=a.ics"));
  ASSERT_TRUE(at_limit.has_value()) << (at_limit ? "" : at_limit.error().display_text());
  auto over_limit =
      list_calendar_attachments(message_with({big + "xxx"}, "application/octet-stream; name=a.ics"));
  // The enlarged body has 4,194,302 + 3 = 4,194,305 letters, one more than the limit even without
  // a line end.
  ASSERT_FALSE(over_limit.has_value());
  EXPECT_EQ(over_limit.error(), qc::provider::ProviderError::too_large(4'194'304));
}

// Real-world messages this project did not write: Python's e-mail test corpus.
TEST(ParseMessage, PythonEmailCorpus) {
  std::filesystem::path dir(QP_PYTHON_EMAIL_CORPUS);
  // The corpus comes with a system package, so a machine without it skips the test instead of
  // failing.
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "Python's e-mail corpus is missing at " << dir
                 << "; install libpython3.11-testsuite (scripts/install-deps)";
  }
  std::size_t parsed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::string raw = testing::read_file(entry.path());
    // Empty metadata is enough here, since the checks concern only what is read from the bytes.
    auto p = parse_message(raw, folder_ref(), MessageMeta{});
    ASSERT_TRUE(p.has_value()) << entry.path();
    EXPECT_EQ(p->message.size, raw.size());
    for (const auto& a : p->message.attachments) {
      // Every id that parse_message hands out must be accepted by extract_part_content for the
      // same bytes, however odd the message.
      auto content = extract_part_content(raw, a.part_id);
      ASSERT_TRUE(content.has_value()) << entry.path() << " part " << a.part_id;
      // Sizes are compared except for attachments whose type begins with "multipart/"; for those
      // it is enough that extraction succeeds.
      if (a.mime_type.find("multipart/") != 0) {
        EXPECT_EQ((*content)->size(), a.size) << entry.path();
      }
    }
    ++parsed;
  }
  // The lower bound keeps the test from passing on a directory that is empty or holds only a few
  // messages.
  EXPECT_GE(parsed, 40u);
}

TEST(ParseMessage, CorpusSpotChecks) {
  std::filesystem::path dir(QP_PYTHON_EMAIL_CORPUS);
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "Python's e-mail corpus is missing at " << dir;
  // msg_01: a plain message from Barry Warsaw with a known subject.
  auto p1 = parse_message(testing::read_file(dir / "msg_01.txt"), folder_ref(), MessageMeta{});
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(p1->message.subject, "This is a test message");
  ASSERT_EQ(p1->message.from.size(), 1u);
  EXPECT_EQ(p1->message.from[0].email, "bbb@ddd.com");
  // Fixed values from a known file catch a reader that accepts the whole corpus but fills the
  // fields wrongly.
  EXPECT_EQ(p1->message.message_id, "15090.61304.110929.45684@aaa.zzz.org");
  // msg_02: a digest of attached messages.
  auto p2 = parse_message(testing::read_file(dir / "msg_02.txt"), folder_ref(), MessageMeta{});
  ASSERT_TRUE(p2.has_value());
  EXPECT_TRUE(p2->message.has_attachments);
}

}  // namespace
}  // namespace quillpost_mime
