/*
 * Checks how server bytes become Response values, on complete streams and on input that arrives in
 * pieces. One sample session is parsed whole against written expectations, then again in random
 * chunks that must give equal results. Both stream helpers keep a single ResponseParserState for
 * the stream and skip the consumed bytes after each response, so a call always starts at the
 * beginning of a response. The other tests cover refusals, limits and the byte count a pending
 * literal leaves in the state.
 */
#include <gtest/gtest.h>

#include <random>

#include "quillpost_imap/wire/response_parser.hpp"

namespace {

using namespace quillpost_imap::wire;

// Gives a view, not a copy, so the string must outlive its use. A temporary argument lasts until
// the end of the full expression, which covers the parse call but nothing that kept the view
// afterwards.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Parses a whole stream of responses at once.
std::vector<Response> parse_all(const std::string& stream) {
  std::vector<Response> out;
  ResponseParserState state;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto step = parse_response(bytes_of(stream.substr(pos)), state);
    EXPECT_TRUE(step.has_value()) << step.error().rule << " at " << step.error().offset;
    // EXPECT_TRUE does not leave the function, so an error has to stop here before step is
    // dereferenced. NeedMore stops too: the stream is already complete and pos would never move.
    if (!step || std::holds_alternative<NeedMore>(*step)) break;
    auto& parsed = std::get<Parsed>(*step);
    out.push_back(parsed.response);
    pos += parsed.consumed;
  }
  return out;
}

// Feeds the stream in random chunks, as a socket would deliver it.
std::vector<Response> parse_chunked(const std::string& stream, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Response> out;
  ResponseParserState state;
  std::string buffer;
  std::size_t fed = 0;
  // The first call sees an empty buffer, which must count as NeedMore and not as an error.
  while (fed < stream.size() || !buffer.empty()) {
    auto step = parse_response(bytes_of(buffer), state);
    EXPECT_TRUE(step.has_value());
    if (!step) break;
    if (auto* parsed = std::get_if<Parsed>(&*step)) {
      out.push_back(parsed->response);
      buffer.erase(0, parsed->consumed);
      // A chunk can end one response and begin the next, so the rest of the buffer is tried before
      // more is fed.
      continue;
    }
    // With nothing left to feed, n would be 0 and the loop would never end on an incomplete tail.
    if (fed == stream.size()) break;
    const std::size_t n =
        std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 7)(rng), stream.size() - fed);
    buffer += stream.substr(fed, n);
    fed += n;
  }
  return out;
}

// Literal counts must match their bytes exactly: {13} covers "From: a@b" (9) and two CRLFs (4).
// The BYE line ends in a bare LF and the last status is lower case; both must be accepted.
const std::string kSession =
    "* OK [CAPABILITY IMAP4rev1 LITERAL+ ID] Dovecot ready.\r\n"
    "+ go ahead\r\n"
    "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] Logged in\r\n"
    "* CAPABILITY IMAP4rev1 UIDPLUS MOVE\r\n"
    "* 12 EXISTS\r\n"
    "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent {5}\"\r\n"
    "* LIST () \"/\" {12}\r\nEntw&APw-rfe\r\n"
    "* 3 FETCH (UID 7 FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (FROM TO)] {13}\r\nFrom: a@b\r\n\r\n "
    "BODY[1]<0> NIL)\r\n"
    "A0002 NO [NOPERM] Permission denied\r\n"
    "* BYE bye\n"
    "A0003 bad\r\n";

TEST(ResponseParser, ReadsEveryKindOfResponse) {
  auto all = parse_all(kSession);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0].status->code->name, "CAPABILITY");
  EXPECT_EQ(capabilities_of(all[0]), (std::vector<std::string>{"IMAP4rev1", "LITERAL+", "ID"}));
  EXPECT_EQ(all[1].kind, Response::Kind::Continuation);
  EXPECT_EQ(all[1].text, "go ahead");
  EXPECT_EQ(all[2].tag, "A0001");
  EXPECT_EQ(capabilities_of(all[2]), (std::vector<std::string>{"IMAP4rev1", "UIDPLUS", "MOVE"}));
  EXPECT_EQ(capabilities_of(all[3]), (std::vector<std::string>{"IMAP4rev1", "UIDPLUS", "MOVE"}));
  EXPECT_EQ(all[4].number, 12u);
  EXPECT_EQ(all[4].keyword, "EXISTS");
  // A quoted string that ends in "{5}" is no literal announcement.
  EXPECT_EQ(all[5].data.back().text, "Sent {5}");
  EXPECT_EQ(all[6].data.back().text, "Entw&APw-rfe");
  const auto& fetch = all[7].data.front();
  ASSERT_EQ(fetch.kind, Value::Kind::List);
  // Names and values alternate: UID, 7, FLAGS, its list, then two body sections with their values.
  // The brackets keep "(FROM TO)" inside one name, or the count would be higher.
  ASSERT_EQ(fetch.items.size(), 8u);
  EXPECT_EQ(fetch.items[4].text, "BODY[HEADER.FIELDS (FROM TO)]");
  EXPECT_EQ(fetch.items[5].text, "From: a@b\r\n\r\n");
  EXPECT_EQ(fetch.items[7].kind, Value::Kind::Nil);
  EXPECT_EQ(all[8].status->status, Status::No);
  EXPECT_EQ(all[9].status->status, Status::Bye);
  EXPECT_EQ(all[10].status->status, Status::Bad);
}

TEST(ResponseParser, ChunkedInputGivesTheSameResponses) {
  const auto whole = parse_all(kSession);
  const std::uint32_t seed = std::random_device{}();
  for (std::uint32_t i = 0; i < 20; ++i) {
    // The seed changes with each run, so a failure has to print it to be repeatable.
    SCOPED_TRACE("seed " + std::to_string(seed + i));
    EXPECT_EQ(parse_chunked(kSession, seed + i), whole);
  }
}

TEST(ResponseParser, WaitsForTheWholeLiteral) {
  ResponseParserState state;
  const std::string partial = "* 1 FETCH (BODY[] {10}\r\n01234";
  auto step = parse_response(bytes_of(partial), state);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(std::holds_alternative<NeedMore>(*step));
  // After NeedMore the caller passes the response again from its first byte, with the same state,
  // not just the new bytes.
  const std::string whole = partial + "56789)\r\n";
  step = parse_response(bytes_of(whole), state);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(std::get<Parsed>(*step).response.data[0].items[1].text, "0123456789");
}

TEST(ResponseParser, RefusesMalformedInputWithItsPlace) {
  struct Case {
    std::string input;
    std::string rule;
  };
  // Each input has its line end, so an unclosed list or quote must be an error here and not a wait
  // for more.
  const Case cases[] = {
      {"A1 MAYBE done\r\n", "resp-cond-state"},
      {"* 1 FETCH (FLAGS (\\Seen)\r\n", "list"},
      {"* 1 FETCH (X \"open\r\n", "quoted"},
      {"* OK [ALERT\r\n", "resp-text-code"},
      {"* 99999999999 EXISTS\r\n", "number"},
      {"\r\n", "tag"},
      {"* \r\n", "keyword"},
      {"* 1 FETCH (BODY[] {99999999999999})\r\n", "literal"},
      {"* 1 FETCH (BODY[1 NIL)\r\n", "section"},
  };
  for (const auto& c : cases) {
    ResponseParserState state;
    auto step = parse_response(bytes_of(c.input), state);
    ASSERT_FALSE(step.has_value()) << c.input;
    EXPECT_EQ(step.error().rule, c.rule) << c.input;
  }
}

TEST(ResponseParser, LimitsBoundLinesLiteralsAndNesting) {
  ResponseParserState state;
  state.limits.max_line = 64;
  state.limits.max_literal = 16;
  // No line end ever comes: passing 64 bytes is enough to refuse, without waiting for one.
  auto long_line = std::string(100, 'a');
  EXPECT_FALSE(parse_response(bytes_of(long_line), state).has_value());
  // Resetting the state also resets its limits, so max_literal is set again.
  state = {};
  state.limits.max_literal = 16;
  // The announcement alone is refused, 17 against 16, before any byte of the literal is there.
  EXPECT_FALSE(parse_response(bytes_of("* 1 FETCH (BODY[] {17}\r\n"), state).has_value());
  state = {};
  // The parentheses balance, so a missing one cannot be the cause of the refusal.
  EXPECT_FALSE(
      parse_response(bytes_of("* LIST " + std::string(100, '(') + std::string(100, ')') + "\r\n"), state)
          .has_value());
}

TEST(ResponseParser, AResponseIsRefusedOnceItsValuesTakeMoreThanACommandMayHold) {
  // Counted as the values are built: short values take many times their bytes (a number of one digit is an
  // object of its own), a literal about its length.
  struct Case {
    std::string what;
    std::string response;
    bool refused;
  };
  std::string numbers = "* SEARCH";
  // The text stays far below the 16384 set later, so a refusal can only come from the size of the
  // built values.
  for (int i = 0; i < 400; ++i) numbers += " 1";
  std::string nested = "* LIST ";
  for (int i = 0; i < 30; ++i) nested += "(a ";
  nested += "b" + std::string(30, ')') + " \"/\" x";
  const std::vector<Case> cases = {
      {"400 numbers in 800 bytes", numbers + "\r\n", true},
      {"a literal of 12,000 bytes", "* 1 FETCH (BODY[] {12000}\r\n" + std::string(12000, 'x') + ")\r\n",
       false},
      {"a literal of 17,000 bytes", "* 1 FETCH (BODY[] {17000}\r\n" + std::string(17000, 'x') + ")\r\n",
       true},
      {"thirty nested lists", nested + "\r\n", false},
      {"a status line", "* OK " + std::string(10000, 'o') + "\r\n", false},
  };
  for (const auto& c : cases) {
    ResponseParserState state;
    state.limits.max_untagged_per_command = 16384;
    auto step = parse_response(bytes_of(c.response), state);
    if (c.refused) {
      ASSERT_FALSE(step.has_value()) << c.what;
      EXPECT_EQ(step.error().rule, "response") << c.what;
      continue;
    }
    ASSERT_TRUE(step.has_value()) << c.what << ": " << step.error().rule;
    const auto& parsed = std::get<Parsed>(*step);
    // The size counted during parsing must agree with the one computed from the finished response.
    EXPECT_EQ(parsed.parsed, parsed_size(parsed.response)) << c.what;
    EXPECT_GT(parsed.parsed, parsed.consumed / 2) << c.what;
  }
}

TEST(ResponseParser, ALiteralOnItsWayNamesTheBytesItsResponseReachesOnceItIsIn) {
  // The reader sizes its buffer by it: each literal of a response in turn, none once it is parsed.
  const std::string first = "* 1 FETCH (UID 7 BODY[HEADER] {10}\r\n";
  const std::string second = "0123456789 BODY[] {12}\r\n";
  const std::string whole = first + second + "abcdefghijkl)\r\n";
  ResponseParserState state;
  EXPECT_TRUE(std::holds_alternative<NeedMore>(*parse_response(bytes_of(first + "0123"), state)));
  // Counted from the start of the response: 36 bytes up to the literal plus its 10 make 46, though
  // only 4 have arrived. The text after the literal is not included.
  EXPECT_EQ(state.awaited, first.size() + 10);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(*parse_response(bytes_of(first + second + "ab"), state)));
  // The second literal moves the mark to 36 + 24 + 12 = 72; its predecessor's bytes are part of
  // the 24.
  EXPECT_EQ(state.awaited, first.size() + second.size() + 12);
  auto step = parse_response(bytes_of(whole), state);
  ASSERT_TRUE(step.has_value());
  ASSERT_TRUE(std::holds_alternative<Parsed>(*step));
  EXPECT_EQ(std::get<Parsed>(*step).consumed, whole.size());
  EXPECT_EQ(state.awaited, 0u);
}

}  // namespace
