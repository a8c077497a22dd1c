/*
 * Assembles one IMAP command from text and literal parts, and formats command tags. Text is
 * appended to the last part unless that is a literal, in which case a new part begins, so an
 * announced {n} stays directly ahead of its bytes.
 */
#include "quillpost_imap/wire/command.hpp"

#include <cstdio>

namespace quillpost_imap::wire {

std::optional<std::string> quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n' || u == 0 || u > 0x7F) return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Command& Command::text(std::string_view t) {
  if (parts_.back().literal) {
    parts_.push_back({false, std::string(t)});
  } else {
    parts_.back().bytes += t;
  }
  return *this;
}

Command& Command::astring(std::string_view arg) {
  // Such an argument marks the command as not ok and appends nothing; a CR or LF inside it would
  // break the command line.
  for (char c : arg) {
    if (c == '\r' || c == '\n' || c == '\0') {
      ok_ = false;
      return *this;
    }
  }
  if (auto q = quoted_string(arg)) return text(" " + *q);
  // 8-bit text: a synchronising literal, which every server accepts in LOGIN.
  text(" {" + std::to_string(arg.size()) + "}");
  parts_.push_back({true, std::string(arg)});
  return *this;
}

Command& Command::literal(std::string bytes, bool non_synchronising) {
  text(" {" + std::to_string(bytes.size()) + (non_synchronising ? "+}" : "}"));
  parts_.push_back({true, std::move(bytes), non_synchronising});
  return *this;
}

Command& Command::literal(quillpost_contracts::support::SharedBytes bytes, bool non_synchronising) {
  // A null pointer is treated as an empty literal, announced as {0}.
  const std::size_t size = bytes ? bytes->size() : 0;
  text(" {" + std::to_string(size) + (non_synchronising ? "+}" : "}"));
  parts_.push_back({true, std::string(), non_synchronising, std::move(bytes)});
  return *this;
}

std::string_view Command::name() const {
  std::string_view first = parts_.front().bytes;
  return first.substr(0, first.find(' '));
}

std::string command_tag(unsigned counter) {
  // Tags repeat after 10000 values: counter 10001 gives "A0001" again.
  char buf[8];
  std::snprintf(buf, sizeof buf, "A%04u", counter % 10000);
  return buf;
}

}  // namespace quillpost_imap::wire
