#pragma once
// The framing of POP3 answers over bytes as they arrive, apart from the connection: one line up to its LF
// within a limit, and the data lines of a multi-line answer up to its terminating line within a budget,
// unstuffed (RFC 1939 section 3). The session feeds them what its buffer holds.

#include <cstddef>
#include <string>
#include <string_view>

#include "quillpost_pop3/pop3_session.hpp"

namespace quillpost_pop3::lines {

/// One line: the bytes up to and including the first LF (a CR before it stays part of the line), at most
/// `limit` bytes in all.
class LineReader {
 public:
  explicit LineReader(std::size_t limit) : limit_(limit) {}
  /// Takes the bytes of `available` up to and including the first LF (all of them when there is none) and
  /// answers how many it took. Errors: `TooLarge` carrying the limit once the line would be longer, checked
  /// before anything is copied.
  Pop3Result<std::size_t> take(std::string_view available);
  /// Whether the line has its LF.
  bool complete() const { return !line_.empty() && line_.back() == '\n'; }
  std::string& line() { return line_; }

 private:
  std::size_t limit_;
  std::string line_;
};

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
