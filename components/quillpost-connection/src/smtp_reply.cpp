/*
 * Reads SMTP replies out of a growing byte buffer and picks the extensions out of an EHLO reply.
 * The parser keeps its place in a state object between calls: a call with too few bytes reports
 * that more are needed, and the next one goes on from there with the same bytes plus the new ones.
 * A finished reply tells how many bytes it used and resets the state, so the caller removes those
 * bytes before parsing again.
 */
#include "quillpost_connection/wire/smtp_reply.hpp"

#include <algorithm>
#include <string_view>

namespace quillpost_connection::wire {
namespace {

std::string printable(std::string_view s, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < s.size() && out.size() < 32; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return out;
}

}  // namespace

// Starts from nothing, so after NeedMore the caller has to pass the whole reply again from its
// first byte.
std::expected<SmtpStep, ParseError> parse_smtp_reply(std::span<const std::byte> bytes, SmtpLimits limits) {
  SmtpReplyState state;
  return parse_smtp_reply(bytes, state, limits);
}

std::expected<SmtpStep, ParseError> parse_smtp_reply(std::span<const std::byte> bytes, SmtpReplyState& state,
                                                     SmtpLimits limits) {
  const std::string_view buf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  SmtpReply& reply = state.partial;
  for (;;) {
    const std::size_t pos = state.line_start;
    const auto nl = buf.find('\n', std::max(state.searched, pos));
    if (nl == std::string_view::npos) {
      // Checked before a line end has arrived too, since a peer that never sends one would
      // otherwise keep the buffer growing.
      if (buf.size() - pos > limits.max_line)
        return std::unexpected(ParseError{pos, "reply-line", printable(buf, pos)});
      state.searched = buf.size();
      return NeedMore{};
    }
    std::string_view line = buf.substr(pos, nl - pos);
    if (line.size() > limits.max_line)
      return std::unexpected(ParseError{pos, "reply-line", printable(buf, pos)});
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || line[0] < '2' || line[0] > '5' || line[1] < '0' || line[1] > '9' ||
        line[2] < '0' || line[2] > '9')
      return std::unexpected(ParseError{pos, "reply-code", printable(buf, pos)});
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // Code 0 means no line has been read yet; later lines of one reply must repeat the first code.
    if (reply.code != 0 && code != reply.code)
      return std::unexpected(ParseError{pos, "reply-code", printable(buf, pos)});
    reply.code = code;
    bool last = true;
    std::string_view text;
    // A bare "250" is a complete last line with empty text, while "250-" announces another line.
    if (line.size() > 3) {
      if (line[3] == '-') {
        last = false;
      } else if (line[3] != ' ') {
        return std::unexpected(ParseError{pos + 3, "reply-line", printable(buf, pos + 3)});
      }
      text = line.substr(4);
    }
    if (reply.lines.size() >= limits.max_lines)
      return std::unexpected(ParseError{pos, "reply", printable(buf, pos)});
    reply.lines.emplace_back(text);
    state.line_start = nl + 1;
    state.searched = nl + 1;
    if (last) {
      ParsedReply done{std::move(reply), state.line_start};
      state = SmtpReplyState{};
      return done;
    }
  }
}

std::vector<SmtpExtension> ehlo_extensions(const SmtpReply& reply) {
  std::vector<SmtpExtension> out;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view line = reply.lines[i];
    SmtpExtension ext;
    bool first = true;
    while (!line.empty()) {
      const auto sp = line.find(' ');
      std::string word(line.substr(0, sp));
      if (!word.empty()) {
        if (first) {
          for (char& c : word)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          ext.keyword = std::move(word);
          first = false;
        } else {
          ext.params.push_back(std::move(word));
        }
      }
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp + 1);
    }
    if (!ext.keyword.empty()) out.push_back(std::move(ext));
  }
  return out;
}

}  // namespace quillpost_connection::wire
