#pragma once
// SMTP replies (RFC 5321 section 4.2): one or more lines "ddd-text" ending with "ddd text" or "ddd".

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quillpost_connection/wire/parse_step.hpp"

namespace quillpost_connection::wire {

struct SmtpReply {
  int code = 0;                    // 200 to 599
  std::vector<std::string> lines;  // the text of each line, without code and separator
  bool positive() const { return code >= 200 && code < 400; }
  friend bool operator==(const SmtpReply&, const SmtpReply&) = default;
};

struct SmtpLimits {
  std::size_t max_line = 64 * 1024;
  std::size_t max_lines = 1000;
};

struct ParsedReply {
  SmtpReply reply;
  std::size_t consumed = 0;
};
using SmtpStep = std::variant<NeedMore, ParsedReply>;

/// What a reply read so far has given, kept between calls on a buffer that grows at its end: the lines
/// already read and where the next one starts, and how far that one has been searched for its end. Reset
/// after each complete reply.
struct SmtpReplyState {
  SmtpReply partial;
  std::size_t line_start = 0;  // bytes of the buffer that the lines in `partial` used
  std::size_t searched = 0;    // bytes of the buffer searched for a line end
};

/// Parses the reply at the start of `bytes`. Lines end in CRLF (a bare LF is accepted). Every line must
/// carry the same three-digit code, 2xx to 5xx.
std::expected<SmtpStep, ParseError> parse_smtp_reply(std::span<const std::byte> bytes,
                                                     SmtpLimits limits = {});

/// The same on a buffer that grows between calls (the bytes before `bytes.size()` of the last call
/// unchanged): each call goes on where the last one stopped, so that a reply of n bytes read in pieces costs
/// n steps, not n squared over the piece size.
std::expected<SmtpStep, ParseError> parse_smtp_reply(std::span<const std::byte> bytes, SmtpReplyState& state,
                                                     SmtpLimits limits = {});

/// The extensions of an EHLO reply (all lines but the first), keywords upper-cased with their
/// parameters: {"AUTH", {"PLAIN", "LOGIN"}}.
struct SmtpExtension {
  std::string keyword;
  std::vector<std::string> params;
};
std::vector<SmtpExtension> ehlo_extensions(const SmtpReply& reply);

}  // namespace quillpost_connection::wire
