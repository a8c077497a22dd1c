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

TEST(SmtpReply, AReplyReadInPiecesGoesOnWhereTheLastReadStopped) {
  // 100 lines of 65,000 bytes (the limits allow 1,000 of 64 KiB), read 8 KiB at a time as the session
  // reads: every call takes up the reply at the line it stopped in and searches on from where it stopped,
  // so that the whole reply is looked at once, not again after each read.
  const std::string filler(65'000, 'a');
  std::string reply;
  for (int i = 0; i < 99; ++i) reply += "250-" + filler + "\r\n";
  reply += "250 AUTH PLAIN\r\n";
  SmtpReplyState state;
  std::string buffer;
  std::size_t calls = 0;
  std::optional<ParsedReply> done;
  for (std::size_t fed = 0; !done && fed < reply.size();) {
    const std::size_t n = std::min<std::size_t>(8192, reply.size() - fed);
    buffer += reply.substr(fed, n);
    fed += n;
    const std::size_t searched_before = state.searched;
    auto step = parse_smtp_reply(bytes_of(buffer), state);
    ++calls;
    ASSERT_TRUE(step.has_value()) << fed;
    if (auto* parsed = std::get_if<ParsedReply>(&*step)) {
      done = std::move(*parsed);
      break;
    }
    // The lines before the one the buffer ends in are read; the search starts where the last one ended.
    EXPECT_EQ(state.line_start, buffer.rfind('\n') == std::string::npos ? 0 : buffer.rfind('\n') + 1) << fed;
    EXPECT_EQ(state.searched, buffer.size()) << fed;
    EXPECT_GE(state.searched, searched_before);
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->consumed, reply.size());
  EXPECT_GT(calls, 700u);
  auto whole = parse_smtp_reply(bytes_of(reply));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(done->reply, std::get<ParsedReply>(*whole).reply);
  EXPECT_EQ(state.line_start, 0u) << "the state is fresh for the next reply";

  // Refusals stay what they were when the reply comes in pieces: a code that changes, a line too long.
  for (const std::string& bad :
       {std::string("250-a\r\n251 b\r\n"), "250-" + std::string(70'000, 'x') + "\r\n"}) {
    SmtpReplyState pieces;
    std::optional<bool> refused;
    for (std::size_t end = 1; end <= bad.size() && !refused; end += 4096) {
      auto step = parse_smtp_reply(bytes_of(bad.substr(0, std::min(end, bad.size()))), pieces);
      if (!step)
        refused = true;
      else if (std::holds_alternative<ParsedReply>(*step))
        refused = false;
    }
    if (!refused) refused = !parse_smtp_reply(bytes_of(bad), pieces).has_value();
    EXPECT_TRUE(*refused) << bad.substr(0, 20);
  }
}

}  // namespace
