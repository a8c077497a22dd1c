#pragma once
// The IMAP response parser: a function over bytes, framed by CRLF and by the {n} count of literals.
//
//   ResponseParserState state;
//   auto step = parse_response(buffer, state);   // NeedMore, or one Response and the bytes it used
//
// Any byte sequence gives either NeedMore, a response or a ParseError; never a crash, and never more
// memory than the limits allow: a response is refused while it is read once its values take more than a
// command may hold, so a line of tiny values (numbers, flags) cannot turn 160 MiB of bytes into gigabytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "quillpost_connection/wire/parse_step.hpp"
#include "quillpost_imap/wire/response.hpp"

namespace quillpost_imap::wire {

using quillpost_connection::wire::NeedMore;
using quillpost_connection::wire::ParseError;

/// Limits of one response.
struct ParserLimits {
  std::size_t max_line = 1 << 20;         // bytes of one line outside literals
  std::size_t max_literal = 128u << 20;   // bytes of one literal
  std::size_t max_response = 160u << 20;  // bytes of the whole response
  std::size_t max_depth = 64;             // nesting of parenthesised lists
  // Memory the untagged responses of one command may take once read (their values, texts and lists, as
  // parsed_size counts them), held by the session until the tagged answer: a server that keeps streaming
  // complete responses must not grow the process without end. One response is refused above it too.
  std::size_t max_untagged_per_command = 192u << 20;
};

/// Framing progress kept between calls on a growing buffer. Reset after each complete response.
struct ResponseParserState {
  ParserLimits limits;
  std::size_t scanned = 0;  // bytes of the buffer already framed
  bool first_line_done = false;
  bool literals_allowed = true;  // status lines and continuations carry no literals
  std::size_t awaited = 0;       // while a literal arrives, the bytes the buffer holds once it is in
};

struct Parsed {
  Response response;
  std::size_t consumed = 0;  // bytes of the buffer that the response used
  std::size_t parsed = 0;    // memory the response takes once read (parsed_size)
};
using Step = std::variant<NeedMore, Parsed>;

/// The memory `response` takes: the objects themselves, the room of their lists and every text too long to
/// be kept inside its string object. A response read from n bytes takes 16 to 30 times n when it is made
/// of short values.
std::size_t parsed_size(const Response& response);

/// Parses the response at the start of `bytes`. On `Parsed`, drop `consumed` bytes and call again.
std::expected<Step, ParseError> parse_response(std::span<const std::byte> bytes, ResponseParserState& state);

}  // namespace quillpost_imap::wire
