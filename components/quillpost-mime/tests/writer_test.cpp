#include <gtest/gtest.h>

#include <regex>

#include "quillpost_mime/mime_writer.hpp"

namespace quillpost_mime {
namespace {

using quillpost_contracts::provider::ProviderError;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", start)) {
    out.push_back(text.substr(start, p - start));
    start = p + 2;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

void expect_line_limits(const std::string& header) {
  for (const std::string& line : lines_of(header)) {
    std::size_t limit = line.find("=?") != std::string::npos ? 76 : 78;
    EXPECT_LE(line.size(), limit) << header;
  }
  EXPECT_TRUE(header.ends_with("\r\n"));
}

TEST(HeaderEncoding, TextDecisionTable) {
  struct Case {
    std::string subject;
    std::string expected;
  };
  const Case cases[] = {
      {"Plain words", "Subject: Plain words\r\n"},
      {"", "Subject: \r\n"},
      {"hello world ", "Subject: =?us-ascii?Q?hello_world_?=\r\n"},
      {"abcde ", "Subject: =?utf-8?B?YWJjZGUg?=\r\n"},
      {"Grüße", "Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"},
      {"Jörg Schneider-Müller", "Subject: =?utf-8?Q?J=C3=B6rg_Schneider-M=C3=BCller?=\r\n"},
      {"Привет", "Subject: =?utf-8?B?0J/RgNC40LLQtdGC?=\r\n"},
      {"a=b?", "Subject: a=b?\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_header_line({"Subject", TextValue{c.subject}}), c.expected) << c.subject;
  }
}

TEST(HeaderEncoding, LongSubjectsFoldAndEncode) {
  std::string words;
  while (words.size() < 200) words += "lorem ipsum ";
  words.pop_back();
  std::string short77 = std::string(77, 'a');
  std::string plain = write_header_line({"Subject", TextValue{short77}});
  EXPECT_EQ(plain, "Subject: " + short77 + "\r\n");  // one word, never split

  std::string seventy_eight(78, 'b');
  std::string q = write_header_line({"Subject", TextValue{seventy_eight}});
  EXPECT_TRUE(q.starts_with("Subject: =?us-ascii?Q?")) << q;
  expect_line_limits(q);
  std::regex word(R"(=\?[^?]+\?[QB]\?[^?]*\?=)");
  for (auto it = std::sregex_iterator(q.begin(), q.end(), word); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(it->str().size(), 75u);
  }

  std::string cyrillic;
  for (int i = 0; i < 60; ++i) cyrillic += "Ж";
  std::string b = write_header_line({"Subject", TextValue{cyrillic}});
  expect_line_limits(b);
  EXPECT_NE(b.find("=?utf-8?B?"), std::string::npos);
  // Every B word decodes on a character boundary: each word's byte count is even here.
  for (auto it = std::sregex_iterator(b.begin(), b.end(), word); it != std::sregex_iterator(); ++it) {
    std::string text = it->str().substr(10, it->str().size() - 12);
    std::size_t bytes = text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
    EXPECT_EQ(bytes % 2, 0u) << it->str();
  }

  // A value that would be one word, but not within the first line, is split there rather than written past
  // column 76.
  std::string short_cyrillic;
  for (int i = 0; i < 22; ++i) short_cyrillic += "Ж";
  for (const std::string& line :
       {write_header_line({"Subject", TextValue{short_cyrillic}}),
        write_header_line({"From", AddressValue{{Mailbox{short_cyrillic, "a@example.org"}}}})}) {
    SCOPED_TRACE(line);
    expect_line_limits(line);
    EXPECT_GE(std::distance(std::sregex_iterator(line.begin(), line.end(), word), std::sregex_iterator()), 2);
  }

  std::string mixed = write_header_line({"Subject", TextValue{"Re: " + words + " ünïcödé"}});
  expect_line_limits(mixed);
}

TEST(HeaderEncoding, Addresses) {
  EXPECT_EQ(write_header_line({"From", AddressValue{{Mailbox{"", "a@example.org"}}}}),
            "From: \"\" <a@example.org>\r\n");
  EXPECT_EQ(write_header_line({"From", AddressValue{{Mailbox{"Doe, Jane \"JD\"", "j@example.org"}}}}),
            "From: \"Doe, Jane \\\"JD\\\"\" <j@example.org>\r\n");
  EXPECT_EQ(write_header_line({"From", AddressValue{{Mailbox{"Jörg Schneider-Müller", "j@example.org"}}}}),
            "From: =?utf-8?Q?J=C3=B6rg_Schneider-M=C3=BCller?= <j@example.org>\r\n");
  EXPECT_EQ(write_header_line({"From", AddressValue{{Mailbox{"Jörg (Büro)", "j@example.org"}}}}),
            "From: =?utf-8?B?SsO2cmcgKELDvHJvKQ==?= <j@example.org>\r\n");
  EXPECT_EQ(write_header_line({"To", AddressValue{{Group{"Team", {}}}}}), "To: \"Team\":;\r\n");
  EXPECT_EQ(
      write_header_line(
          {"To",
           AddressValue{{Group{"Team", {Mailbox{std::nullopt, "a@x.org"}, Mailbox{std::nullopt, "b@x.org"}}},
                         Mailbox{std::nullopt, "c@x.org"}}}}),
      "To: \"Team\": <a@x.org>, <b@x.org>;, <c@x.org>\r\n");

  AddressValue many;
  for (int i = 0; i < 12; ++i)
    many.items.emplace_back(
        Mailbox{"Person " + std::to_string(i), "person" + std::to_string(i) + "@example.org"});
  std::string list = write_header_line({"To", many});
  expect_line_limits(list);
  for (const std::string& line : lines_of(list)) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '<'), std::count(line.begin(), line.end(), '>')) << line;
  }
  EXPECT_NE(list.find(",\r\n "), std::string::npos);
}

TEST(HeaderEncoding, IdentifiersDatesAndContentTypes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back("identifier-" + std::to_string(i) + "@mail.example.org");
  std::string refs = write_header_line({"References", MessageIdsValue{ids}});
  expect_line_limits(refs);
  EXPECT_TRUE(refs.starts_with("References: <identifier-0@mail.example.org> <identifier-1"));

  EXPECT_EQ(write_header_line({"Date", DateValue{1'717'581'600}}),
            "Date: Wed, 5 Jun 2024 10:00:00 +0000\r\n");
  EXPECT_EQ(write_header_line({"Content-Type", ContentTypeValue{"text/plain", {{"charset", "utf-8"}}}}),
            "Content-Type: text/plain; charset=\"utf-8\"\r\n");
  EXPECT_EQ(write_header_line(
                {"Content-Disposition", ContentTypeValue{"attachment", {{"filename", "my file.pdf"}}}}),
            "Content-Disposition: attachment; filename=\"my file.pdf\"\r\n");
  EXPECT_EQ(write_header_line(
                {"Content-Disposition", ContentTypeValue{"attachment", {{"filename", "résumé.pdf"}}}}),
            "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n");
  std::string long_name;
  for (int i = 0; i < 20; ++i) long_name += "übersicht";
  std::string segmented =
      write_header_line({"Content-Disposition", ContentTypeValue{"attachment", {{"filename", long_name}}}});
  expect_line_limits(segmented);
  EXPECT_NE(segmented.find("filename*0*=UTF-8''"), std::string::npos);
  EXPECT_NE(segmented.find(";\r\n filename*1*="), std::string::npos);
  EXPECT_EQ(segmented.find("%C3\r\n"), std::string::npos);
}

MimeNode text_leaf(std::string body, bool attachment = false) {
  MimeNode node;
  node.headers.push_back({"Content-Type", ContentTypeValue{"text/plain", {{"charset", "utf-8"}}}});
  if (attachment)
    node.headers.push_back({"Content-Disposition", ContentTypeValue{"attachment", {{"filename", "a.txt"}}}});
  node.body = std::move(body);
  node.body_is_text = true;
  return node;
}

std::string body_of(const MimeNode& node) {
  auto bytes = write_mime(node, 1'000'000);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  const std::string& s = **bytes;
  return s.substr(s.find("\r\n\r\n") - 0);
}

std::string encoding_of(const MimeNode& node) {
  auto bytes = write_mime(node, 1'000'000);
  std::smatch m;
  std::regex cte("Content-Transfer-Encoding: ([a-z0-9-]+)");
  return bytes && std::regex_search(**bytes, m, cte) ? m[1].str() : "";
}

TEST(MimeWriter, TransferEncodingChoice) {
  struct Case {
    std::string body;
    bool attachment;
    const char* expected;
  };
  std::string line75(75, 'a');
  std::string line76(76, 'a');
  const Case cases[] = {
      {line75 + "\r\n" + line75 + "\r\n", false, "7bit"},
      {line76 + "\r\n", false, "quoted-printable"},
      {std::string(77, 'x'), false, "7bit"},
      {std::string(78, 'x'), false, "quoted-printable"},
      {line76 + "\n", false, "7bit"},
      {"a\nb", false, "7bit"},
      {"a\nb", true, "base64"},
      {"aaaa\nbbbb cccc dddd", true, "quoted-printable"},
      {"hello world ", false, "quoted-printable"},
      {"x ", false, "base64"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", false, "base64"},
      {"", false, "7bit"},
      // Bare CR, NUL and other control bytes are never sent unencoded.
      {"line one\rline two", false, "quoted-printable"},
      {std::string("nul\0byte here", 13), false, "quoted-printable"},
      {"bell\x07 and escape\x1b[0m in text", false, "quoted-printable"},
      {"tab\tis fine\r\n", false, "7bit"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoding_of(text_leaf(c.body, c.attachment)), c.expected) << c.body;
}

TEST(MimeWriter, EncodedBodies) {
  EXPECT_EQ(body_of(text_leaf("a\nb")), "\r\n\r\na\r\nb");
  EXPECT_EQ(body_of(text_leaf("hello world ")), "\r\n\r\nhello world=20");
  EXPECT_EQ(body_of(text_leaf("aaaa\nbbbb cccc dddd", true)).substr(4), "aaaa=0Abbbb cccc dddd");
  EXPECT_EQ(body_of(text_leaf("one\rtwo\x01three = and more plain text")),
            "\r\n\r\none=0Dtwo=01three =3D and more plain text");
  std::string long_line = std::string(75, 'a') + "=" + std::string(10, 'b') + "\xC3\xA9";
  std::string qp = body_of(text_leaf(long_line)).substr(4);
  EXPECT_TRUE(qp.starts_with(std::string(75, 'a') + "=\r\n=3D")) << qp;
  for (const std::string& line : lines_of(qp)) EXPECT_LE(line.size(), 76u);

  MimeNode image;
  image.headers.push_back({"Content-Type", ContentTypeValue{"image/png", {}}});
  image.headers.push_back({"Content-Disposition", ContentTypeValue{"inline", {}}});
  image.body = std::string(58, 'z');
  std::string b64 = body_of(image).substr(4);
  auto b64_lines = lines_of(b64);
  ASSERT_EQ(b64_lines.size(), 2u);
  EXPECT_EQ(b64_lines[0].size(), 76u);
  EXPECT_EQ(b64_lines[1], "eg==");
  EXPECT_TRUE(b64.ends_with("\r\n"));
  image.body.clear();
  EXPECT_EQ(body_of(image), "\r\n\r\n");

  MimeNode own;
  own.headers.push_back({"Content-Type", ContentTypeValue{"text/plain", {}}});
  own.headers.push_back({"Content-Transfer-Encoding", RawValue{"8bit"}});
  own.body = "r\xC3\xA9sum\xC3\xA9 \n";
  EXPECT_EQ(body_of(own), "\r\n\r\nr\xC3\xA9sum\xC3\xA9 \n");
}

TEST(MimeWriter, MultipartBoundariesAndFraming) {
  MimeNode mixed;
  mixed.multipart = true;
  mixed.children.push_back(text_leaf("one"));
  mixed.children.push_back(text_leaf("two"));
  auto bytes = write_mime(mixed, 1'000'000);
  ASSERT_TRUE(bytes.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      **bytes, m,
      std::regex("Content-Type: multipart/mixed;\\s+boundary=\"([0-9a-f]+_[0-9a-f]+_[0-9a-f]+)\"")));
  std::string boundary = m[1];
  EXPECT_NE((*bytes)->find("\r\n\r\n\r\n--" + boundary + "\r\nContent-Type: text/plain"), std::string::npos);
  EXPECT_TRUE((*bytes)->ends_with("one\r\n--" + boundary + "\r\n" +
                                  "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                                  "Content-Transfer-Encoding: 7bit\r\n\r\ntwo\r\n--" +
                                  boundary + "--\r\n"));
  EXPECT_NE(new_boundary(), new_boundary());
}

TEST(MimeWriter, SizeLimit) {
  MimeNode node = text_leaf("body");
  auto exact = write_mime(node, 1'000'000);
  ASSERT_TRUE(exact.has_value());
  std::uint64_t size = (*exact)->size();
  EXPECT_TRUE(write_mime(node, size).has_value());
  auto over = write_mime(node, size - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ProviderError::too_large(size - 1));
  auto zero = write_mime(node, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), ProviderError::too_large(0));

  SizeLimitedBuffer buffer(4);
  EXPECT_TRUE(buffer.append("ab"));
  EXPECT_FALSE(buffer.append("abc"));
  EXPECT_TRUE(buffer.exceeded());
  EXPECT_EQ(buffer.bytes(), "ab");
  EXPECT_TRUE(buffer.append("cd"));
  EXPECT_TRUE(buffer.append(""));
  EXPECT_EQ(buffer.bytes(), "abcd");
}

}  // namespace
}  // namespace quillpost_mime
