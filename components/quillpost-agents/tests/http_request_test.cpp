/*
 * Checks the HTTP request reader and the response writer against exact bytes. The read() helper
 * pushes a byte string through a fresh HttpRequestReader in pieces of a chosen size and returns
 * what the reader reported, so the same input can be tried whole and split. The order matters:
 * feed while the reader answers NeedMore, then call finish() to say that no more bytes will come.
 * The response test calls http_response_text directly.
 */
#include "quillpost_agents/transport/http_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillpost_agents::transport {
namespace {

using State = HttpRequestReader::State;

// Holds its own values because the reader is local to read() and gone once it returns.
struct Read {
  State state;
  std::string error;
  HttpRequest request;
  std::size_t used;
};

// Feeds the bytes `step` at a time (0: all at once), then ends the input when asked.
Read read(std::string_view bytes, std::size_t step = 0, bool end = true) {
  HttpRequestReader reader;
  std::size_t used = 0;
  if (step == 0) step = bytes.size() == 0 ? 1 : bytes.size();
  while (used < bytes.size() && reader.state() == State::NeedMore) {
    const std::size_t took = reader.feed(bytes.substr(used, step));
    used += took;
    // Here used already includes took, so used - took is where this piece began: with 10 bytes and
    // a step of 7, the second piece offers min(7, 10 - 7) = 3 bytes. Leaving on a short take also
    // prevents an endless loop if the reader takes nothing while still asking for more.
    if (took < std::min(step, bytes.size() - (used - took))) break;
  }
  // Turns an unfinished request into a failure and leaves a Done one as it is; end = false shows
  // the state before that.
  if (end) reader.finish();
  return {reader.state(), reader.error(), reader.request(), used};
}

TEST(HttpRequestReader, ByteAtATimeEqualsWholeAndLeavesTheNextRequest) {
  // The body is 12 bytes, 11 of JSON and the x. Writing the length as 0012 requires leading zeros
  // to be read as decimal; octal would end the body after 10 bytes.
  const std::string one =
      "POST /mcp HTTP/1.1\r\nHost:  127.0.0.1:9 \t\r\nContent-Length: 0012\r\n\r\n{\"a\":\"bcd\"}x";
  const std::string bytes = one + "GET / HTTP/1.1\r\n\r\n";
  // The first request is 78 bytes long, so with a step of 7 the piece of bytes 77 to 83 holds its
  // last byte and 6 bytes of the next request.
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const Read got = read(bytes, step, false);
    ASSERT_EQ(got.state, State::Done) << step;
    EXPECT_EQ(got.request.method, "POST");
    EXPECT_EQ(got.request.target, "/mcp");
    // Names are lower-cased and blanks around a value trimmed, but the value stays text: 0012
    // keeps its zeros.
    EXPECT_EQ(got.request.headers,
              (std::map<std::string, std::string>{{"content-length", "0012"}, {"host", "127.0.0.1:9"}}));
    EXPECT_EQ(got.request.body, "{\"a\":\"bcd\"}x");
    EXPECT_EQ(got.used, one.size()) << "the next request's bytes are left over";
  }
}

TEST(HttpRequestReader, HeadBudgetIsExactlyEightKibibytes) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  // The start takes 23 bytes and the closing line ends take 4; pad fills the rest of the budget.
  const std::string pad(kMaxHeadBytes - start.size() - 4, 'p');
  const std::string exact = start + pad + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kMaxHeadBytes);
  EXPECT_EQ(read(exact).state, State::Done);
  EXPECT_EQ(read(exact, 1).state, State::Done);
  const std::string over = start + pad + "p\r\n\r\n";
  EXPECT_EQ(read(over).error, http_texts::kOverSize);
  // Refused as soon as the budget is passed, before the line ends.
  const Read endless = read(start + std::string(9000, 'p'), 0, false);
  // With end = false, this failure cannot come from finish().
  EXPECT_EQ(endless.state, State::Failed);
  EXPECT_EQ(endless.error, http_texts::kOverSize);
}

TEST(HttpRequestReader, RefusalTable) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string_view error;
  };
  // A repeated header is refused even when both values agree. 18446744073709551616 is 2^64 and
  // must not wrap round to 0; 8388609 is one more than 8 * 1024 * 1024.
  const std::vector<Case> cases = {
      {"nothing", "", http_texts::kMissingRequest},
      {"bare line feed", "GET / HTTP/1.1\n\r\n", http_texts::kInvalidRequest},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", http_texts::kInvalidRequest},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", http_texts::kInvalidRequest},
      {"no version", "GET /\r\n\r\n", http_texts::kInvalidRequest},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", http_texts::kInvalidRequest},
      {"cut inside the head", "GET / HTTP/1.1\r\nHost: x\r\n", http_texts::kIncompleteHeaders},
      {"header with bare line feed", "GET / HTTP/1.1\r\nHost: x\n\r\n", http_texts::kInvalidHeaders},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", http_texts::kInvalidHeader},
      {"underscore in name", "GET / HTTP/1.1\r\nX_Y: 1\r\n\r\n", http_texts::kInvalidHeaderName},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", http_texts::kInvalidHeaderName},
      {"tab inside value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", http_texts::kInvalidOrRepeatedHeader},
      {"Host and host", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", http_texts::kInvalidOrRepeatedHeader},
      {"identity encoding", "GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
       http_texts::kTransferEncoding},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       http_texts::kTransferEncoding},
      {"length with plus", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx",
       http_texts::kInvalidContentLength},
      {"length with letter", "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\nx",
       http_texts::kInvalidContentLength},
      {"length with inner space", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
       http_texts::kInvalidContentLength},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", http_texts::kInvalidContentLength},
      {"length over 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       http_texts::kInvalidContentLength},
      {"length over 8 MiB", "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
       http_texts::kRequestTooLarge},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", "End of file"},
  };
  for (const Case& c : cases) {
    // The error must not depend on how the input was split.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      const Read got = read(c.bytes, step);
      EXPECT_EQ(got.state, State::Failed) << c.label << " step " << step;
      EXPECT_EQ(got.error, c.error) << c.label << " step " << step;
    }
  }
  // No body byte is sent, so finish() would fail this request; it is left out.
  EXPECT_EQ(read("POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n", 0, false).state, State::NeedMore)
      << "8 MiB itself is allowed";
}

TEST(HttpResponseText, ExactBytesAndTheSizeLimit) {
  EXPECT_EQ(
      http_response_text(200, nlohmann::json::object(), true),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
      "Cache-Control: no-store\r\n\r\n{}");
  // A JSON string of n characters is n + 2 bytes.
  const std::string fits = http_response_text(200, std::string(kMaxResponseBodyBytes - 2, 'a'), false);
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string over = http_response_text(200, std::string(kMaxResponseBodyBytes - 1, 'a'), false);
  // An oversized body is replaced, not cut: 413 takes the place of the given 200, and 49 is the
  // length of the error object.
  EXPECT_EQ(
      over,
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 49\r\nConnection: "
      "close\r\nCache-Control: no-store\r\n\r\n{\"error\":\"Agent response exceeds the size limit\"}");
}

}  // namespace
}  // namespace quillpost_agents::transport
