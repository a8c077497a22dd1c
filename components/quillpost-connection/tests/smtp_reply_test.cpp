#include "quillpost_connection/wire/smtp_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quillpost_connection::wire;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(SmtpReply, ReadsMultiLineRepliesAndExtensions) {
  const std::string ehlo =
      "250-mail.example.test\r\n250-PIPELINING\r\n250-auth plain LOGIN\r\n250 STARTTLS\r\n";
  auto step = parse_smtp_reply(bytes_of(ehlo + "221 extra"));
  ASSERT_TRUE(step.has_value());
  const auto& parsed = std::get<ParsedReply>(*step);
  EXPECT_EQ(parsed.consumed, ehlo.size());
  EXPECT_EQ(parsed.reply.code, 250);
  auto exts = ehlo_extensions(parsed.reply);
  ASSERT_EQ(exts.size(), 3u);
  EXPECT_EQ(exts[1].keyword, "AUTH");
  EXPECT_EQ(exts[1].params, (std::vector<std::string>{"plain", "LOGIN"}));

  EXPECT_TRUE(std::holds_alternative<NeedMore>(*parse_smtp_reply(bytes_of("250-first\r\n250 sec"))));
  EXPECT_EQ(std::get<ParsedReply>(*parse_smtp_reply(bytes_of("220\n"))).reply.code, 220);
  for (const char* bad : {"250-a\r\n251 b\r\n", "25x ok\r\n", "600 no\r\n", "250_x\r\n", "hello\r\n"}) {
    EXPECT_FALSE(parse_smtp_reply(bytes_of(bad)).has_value()) << bad;
  }
}

}  // namespace
