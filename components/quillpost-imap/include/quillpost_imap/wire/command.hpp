#pragma once
// IMAP commands as the client writes them: text pieces and literals, tagged by the session.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/support/shared_bytes.hpp"

namespace quillpost_imap::wire {

/// A command without its tag. Text pieces are sent as they are; a literal is announced as "{n}" and
/// its bytes are sent after the server's continuation request.
class Command {
 public:
  struct Part {
    bool literal = false;
    std::string bytes;
    /// A literal sent without waiting for the continuation request (LITERAL+, RFC 7888).
    bool non_synchronising = false;
    /// A literal's bytes held by the caller's shared buffer instead of `bytes`.
    quillpost_contracts::support::SharedBytes shared = nullptr;

    std::string_view data() const { return shared ? std::string_view(*shared) : std::string_view(bytes); }
  };

  explicit Command(std::string name) { parts_.push_back({false, std::move(name)}); }
  Command& text(std::string_view t);
  /// Appends " " and the argument as a quoted string when it can be one (7-bit, no CR, LF or NUL),
  /// otherwise as a literal. Returns nullopt-equivalent through `ok()` false for CR, LF or NUL, which
  /// this client never sends.
  Command& astring(std::string_view arg);
  /// Appends " {n}" and `bytes` as a synchronising literal (message data: any bytes); with
  /// `non_synchronising` " {n+}", sent at once (only to a server that announced LITERAL+).
  Command& literal(std::string bytes, bool non_synchronising = false);
  /// As `literal`, the bytes read from the shared buffer when the command is sent, never copied into
  /// it (null sends an empty literal).
  Command& literal(quillpost_contracts::support::SharedBytes bytes, bool non_synchronising = false);
  bool ok() const { return ok_; }
  const std::vector<Part>& parts() const { return parts_; }
  /// The command's name (first word), for logs.
  std::string_view name() const;

 private:
  std::vector<Part> parts_;
  bool ok_ = true;
};

/// The IMAP quoted string of `text` (backslash and double quote escaped), or nothing when `text` holds
/// a CR, LF, NUL or a byte above 0x7F, which a quoted string cannot carry.
std::optional<std::string> quoted_string(std::string_view text);

/// "A" and the counter modulo 10,000 in four digits.
std::string command_tag(unsigned counter);

}  // namespace quillpost_imap::wire
