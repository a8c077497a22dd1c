#pragma once
// The framing of POP3 answers over bytes as they arrive, apart from the connection: one line up to its LF
// within a limit, and the data lines of a multi-line answer up to its terminating line within a budget,
// unstuffed (RFC 1939 section 3). The session feeds them what its buffer holds.

#include <cstddef>
#include <string>
#include <string_view>

#include "quillpost_connection/wire/pop3_reply.hpp"
#include "quillpost_pop3/pop3_session.hpp"

namespace quillpost_pop3::lines {

/// One line up to its LF within a limit, as every POP3 reply line is read.
using LineReader = quillpost_connection::wire::Pop3LineReader;

/// The data of a multi-line answer after its status line: each line read within what is left of the budget
/// (at least 3 bytes, so that the terminating line still fits once the data has used it up), a line
/// beginning with two dots losing one, up to the terminating line ".\r\n" or ".\n", which is not part of the
/// data. Errors: `TooLarge` carrying the budget, for a line longer than what is left and for data that would
/// pass the budget.
class MultilineReader {
 public:
  explicit MultilineReader(std::size_t budget) : budget_(budget), line_(line_limit()) {}
  /// Takes bytes of `available`, up to the end of the terminating line at most, and answers how many.
  Pop3Result<std::size_t> take(std::string_view available);
  /// Whether the terminating line has been read.
  bool done() const { return done_; }
  /// The data, line endings kept.
  std::string& data() { return data_; }

 private:
  std::size_t line_limit() const;

  std::size_t budget_;
  std::string data_;
  LineReader line_;
  bool done_ = false;
};

}  // namespace quillpost_pop3::lines
