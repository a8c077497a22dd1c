#include "quillpost_platform/content_lines.hpp"

#include <gtest/gtest.h>

namespace {

using quillpost_platform::append_folded_line;
using quillpost_platform::escape_content_text;
using quillpost_platform::unescape_content_text;
using quillpost_platform::unfold_content_lines;

TEST(ContentLines, UnfoldJoinsContinuationsOnly) {
  struct Case {
    const char* text;
    bool tab_continues;
    const char* expected;
  };
  const Case cases[] = {
      {"SUMMARY:Lun\r\n ch\r\nUID:1\r\n", true, "SUMMARY:Lunch\r\nUID:1\r\n"},
      {"SUMMARY:Lun\n ch\n", true, "SUMMARY:Lunch\n"},
      {"SUMMARY:Lun\r\n\tch", true, "SUMMARY:Lunch"},
      {"SUMMARY:Lun\r\n\tch", false, "SUMMARY:Lun\r\n\tch"},
      // Only one white-space character belongs to the fold; the second is content.
      {"A:x\r\n  y", true, "A:x y"},
      // A break at the very end, or followed by a non-blank, stays.
      {"A:x\r\n", true, "A:x\r\n"},
      {"A:x\r\nB:y", true, "A:x\r\nB:y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unfold_content_lines(c.text, c.tab_continues), c.expected) << c.text;
  }
}

TEST(ContentLines, FoldingKeepsUtf8WholeAndRoundTrips) {
  std::string line = "DESCRIPTION:";
  for (int i = 0; i < 60; ++i) line += "\xC3\xA9";  // é, two octets each
  std::string out;
  append_folded_line(out, line);
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string physical = out.substr(start, end - start);
    EXPECT_LE(physical.size(), 75U);
    // No physical line ends inside a two-octet sequence: its last octet is never a lead byte.
    EXPECT_NE(static_cast<unsigned char>(physical.back()), 0xC3);
    start = end + 2;
  }
  EXPECT_EQ(unfold_content_lines(out), line + "\r\n");
}

// Where lines fold, and the size the folded form takes: plain text in runs, at and past the 75 octets,
// multi-octet characters at the fold, carriage returns kept with the character after them, empty lines.
TEST(ContentLines, FoldsAtTheLimitAndCountsWhatItWrites) {
  struct Case {
    std::string line;
    std::string folded;
  };
  const std::string a74(74, 'a');
  const std::string a75(75, 'a');
  const Case cases[] = {
      {"", "\r\n"},
      {a75, a75 + "\r\n"},
      {a75 + "b", a75 + "\r\n b\r\n"},
      {a75 + std::string(80, 'b'),
       a75 + "\r\n " + std::string(74, 'b') + "\r\n " + std::string(6, 'b') + "\r\n"},
      {a74 + "\xC3\xA9", a74 + "\r\n \xC3\xA9\r\n"},
      {a74 + "\xF0\x9F\x93\x85x", a74 + "\r\n \xF0\x9F\x93\x85x\r\n"},
      {a74 + "\r\rY", a74 + "\r\n \r\rY\r\n"},
      {std::string(72, 'a') + "\rYZ", std::string(72, 'a') + "\rYZ\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_folded_line(out, c.line);
    EXPECT_EQ(out, c.folded) << c.line.size();
    EXPECT_EQ(quillpost_platform::folded_line_size(c.line), out.size()) << c.line.size();
  }
}

TEST(ContentLines, TextEscapesRoundTrip) {
  const std::string text = "a\\b;c,d\nsecond line";
  EXPECT_EQ(escape_content_text(text), "a\\\\b\\;c\\,d\\nsecond line");
  EXPECT_EQ(unescape_content_text(escape_content_text(text)), text);
  EXPECT_EQ(escape_content_text("one\r\ntwo"), "one\\ntwo");
  EXPECT_EQ(unescape_content_text("x\\Ny"), "x\ny");
  EXPECT_EQ(unescape_content_text("trailing\\"), "trailing\\");
}

}  // namespace
