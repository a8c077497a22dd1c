#pragma once
// Server deviations the IMAP client tolerates, each with the reason it exists. Nothing else in the
// component tests for a particular server.

#include "quillpost_imap/wire/response_parser.hpp"

namespace quillpost_imap {

struct Quirks {
  /// Some servers end lines with a bare LF; the parser accepts LF with or without CR. (Always on: a
  /// stricter reader would only turn those servers into network errors.)
  bool bare_lf_line_ends = true;
  /// Size limits of one response; a message literal may reach the product's 100 MiB message limit.
  wire::ParserLimits limits{};
};

}  // namespace quillpost_imap
