// Body parts, transfer encodings and multipart framing into a size-limited buffer.

#include <chrono>
#include <random>

#include "quillpost_mime/mime_writer.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_mime {
namespace {

using quillpost_contracts::provider::ProviderError;

// Counted with the line break, and reaching it already forces an encoding: 76 characters and a
// bare LF (77) still pass as 7bit, while 76 and a CRLF (78) do not.
constexpr std::size_t kMaxLine = 78;
// 57 bytes encode to exactly 76 characters. Being a multiple of 3, it leaves no padding at the end
// of a full line.
constexpr std::size_t kBase64LineInput = 57;

bool is_ws(unsigned char c) { return c == ' ' || c == '\t'; }

// A control byte that may not stand in a 7bit or quoted-printable body as it is.
bool is_bare_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r'); }

enum class Cte { SevenBit, QuotedPrintable, Base64 };

struct Choice {
  Cte cte;
};

// Makes one pass that notes whether 7bit is ruled out (`needs`) and how many bytes
// quoted-printable would escape, then picks the smaller encoding. The `escaped` count follows the
// cases `quoted_printable` escapes, so a change to one belongs in the other. `attachment_mode`
// means line breaks are data to be kept byte for byte; otherwise they may be rewritten as CRLF.
Cte choose_encoding(std::string_view body, bool attachment_mode) {
  std::size_t n = body.size();
  bool needs = false;
  std::size_t escaped = 0;
  std::size_t bare_lf = 0;
  std::size_t line_len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    bool last = i + 1 == n;
    ++line_len;
    if (c >= 0x7F) {
      needs = true;
      ++escaped;
    } else if (c == '=') {
      // An equals sign is fine in 7bit, so it only adds to the cost of quoted-printable.
      ++escaped;
    } else if (is_bare_control(c)) {
      needs = true;
      ++escaped;
    }
    if (c == '\n') {
      if (line_len >= kMaxLine) needs = true;
      line_len = 0;
      bool after_cr = i > 0 && body[i - 1] == '\r';
      // Quoted-printable escapes both bytes of an attachment's CRLF, so each is counted. A bare LF
      // or lone CR also rules out 7bit, which has no way to mark it as data.
      if (attachment_mode) {
        if (!after_cr) needs = true;
        ++escaped;
      } else if (!after_cr) {
        ++bare_lf;
      }
    } else if (c == '\r') {
      bool before_lf = i + 1 < n && body[i + 1] == '\n';
      if (attachment_mode) {
        ++escaped;
        if (!before_lf) needs = true;
      } else if (!before_lf) {
        needs = true;  // a lone CR is never sent as it is
        ++escaped;
      }
    } else if (is_ws(c) && !attachment_mode) {
      bool before_break =
          (i + 1 < n && body[i + 1] == '\n') || (i + 2 < n && body[i + 1] == '\r' && body[i + 2] == '\n');
      if (before_break) {
        needs = true;
        ++escaped;
      }
    }
    if (last && is_ws(c)) {
      needs = true;
      ++escaped;
    }
  }
  if (line_len >= kMaxLine) needs = true;
  if (!needs) return Cte::SevenBit;
  // Compares estimated sizes, and a tie goes to base64. For 100 bytes base64 takes (133 + 3) / 4 *
  // 4 = 136. With 17 escapes quoted-printable takes 100 + 1 + 34 = 135 and wins; with 18 it takes
  // 137 and loses.
  std::size_t b64 = (4 * n / 3 + 3) / 4 * 4;
  std::size_t qp = n + n / 76 + 2 * escaped + (attachment_mode ? 0 : bare_lf);
  return qp < b64 ? Cte::QuotedPrintable : Cte::Base64;
}

void escape(unsigned char c, std::string& out) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('=');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

// `line` holds the characters since the last break and never passes 75, which leaves column 76 for
// the "=" of a soft break.
std::string quoted_printable(std::string_view body, bool attachment_mode) {
  std::string out;
  out.reserve(body.size() + body.size() / 8 + 8);
  std::size_t line = 0;
  auto soft_break = [&] {
    out += "=\r\n";
    line = 0;
  };
  auto put_escape = [&](unsigned char c) {
    // An escape is three characters that must not be split: from column 72 it ends at 75, from 73
    // it would end at 76 and leave no room for the "=".
    if (line >= 73) soft_break();
    escape(c, out);
    line += 3;
  };
  auto put_plain = [&](char c) {
    if (line >= 75) soft_break();
    out.push_back(c);
    ++line;
  };
  std::size_t n = body.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    bool last = i + 1 == n;
    // In text a CRLF and a bare LF both become one hard break, and the extra `++i` skips the LF of
    // a pair. In attachment mode they fall through and are escaped below.
    if (!attachment_mode && (c == '\n' || (c == '\r' && i + 1 < n && body[i + 1] == '\n'))) {
      if (c == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    if (c >= 0x7F || c == '=' || c == '\r' || c == '\n' || is_bare_control(c)) {
      put_escape(c);
      continue;
    }
    if (is_ws(c)) {
      // A blank at the end of a line may be stripped in transit, so it is escaped there and at the
      // end of the body.
      bool before_break = !attachment_mode && ((i + 1 < n && body[i + 1] == '\n') ||
                                               (i + 2 < n && body[i + 1] == '\r' && body[i + 2] == '\n'));
      if (last || before_break) {
        put_escape(c);
        continue;
      }
    }
    put_plain(static_cast<char>(c));
  }
  return out;
}

std::string base64_lines(std::string_view body) {
  std::string out;
  out.reserve((body.size() + 56) / 57 * 78);
  for (std::size_t i = 0; i < body.size(); i += kBase64LineInput) {
    quillpost_platform::base64_append(body.substr(i, kBase64LineInput), out);
    out += "\r\n";
  }
  return out;
}

// An attachment can be copied as it is, because `choose_encoding` gives 7bit only when each of its
// LFs follows a CR. Text gets the missing CR before a bare LF, and an existing CRLF is not
// doubled.
std::string seven_bit(std::string_view body, bool attachment_mode) {
  if (attachment_mode) return std::string(body);
  std::string out;
  out.reserve(body.size() + 64);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out.push_back('\r');
    out.push_back(body[i]);
  }
  return out;
}

// `failed` latches: after one refused append nothing more is written, so a later, shorter piece
// cannot land behind a gap.
struct Writer {
  SizeLimitedBuffer buffer;
  bool failed = false;

  void put(std::string_view bytes) {
    if (failed) return;
    if (!buffer.append(bytes)) failed = true;
  }

  void leaf(const MimeNode& node) {
    // Without headers the body goes out alone, with no encoding header and not even the empty line
    // that would end a header block.
    if (node.headers.empty()) {
      put(node.body);
      return;
    }
    bool is_text = node.body_is_text;
    bool is_attachment = false;
    bool own_encoding = false;
    for (const MimeHeader& h : node.headers) {
      put(write_header_line(h));
      if (h.name == "Content-Type") {
        if (const auto* ct = std::get_if<ContentTypeValue>(&h.value);
            ct && ct->type.size() >= 5 && ct->type.starts_with("text/")) {
          is_text = true;
        }
      } else if (h.name == "Content-Disposition") {
        if (const auto* cd = std::get_if<ContentTypeValue>(&h.value); cd && cd->type == "attachment")
          is_attachment = true;
      } else if (h.name == "Content-Transfer-Encoding") {
        own_encoding = true;
      }
    }
    // The node's own encoding header was written in the loop, so the body is taken as already
    // encoded.
    if (own_encoding) {
      put("\r\n");
      put(node.body);
      return;
    }
    if (!is_text) {
      put("Content-Transfer-Encoding: base64\r\n\r\n");
      put(base64_lines(node.body));
      return;
    }
    switch (choose_encoding(node.body, is_attachment)) {
      case Cte::SevenBit:
        put("Content-Transfer-Encoding: 7bit\r\n\r\n");
        put(seven_bit(node.body, is_attachment));
        break;
      case Cte::QuotedPrintable:
        put("Content-Transfer-Encoding: quoted-printable\r\n\r\n");
        put(quoted_printable(node.body, is_attachment));
        break;
      case Cte::Base64:
        put("Content-Transfer-Encoding: base64\r\n\r\n");
        put(base64_lines(node.body));
        break;
    }
  }

  // Only the first Content-Type header, matched without regard to case, settles the boundary. It
  // has to be known before any child is framed.
  void multipart(const MimeNode& node) {
    std::string boundary;
    bool found = false;
    for (const MimeHeader& h : node.headers) {
      if (!found && h.name.size() == 12 &&
          std::equal(h.name.begin(), h.name.end(), "content-type",
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
        found = true;
        if (const auto* ct = std::get_if<ContentTypeValue>(&h.value)) {
          ContentTypeValue copy = *ct;
          for (const auto& [name, value] : copy.parameters) {
            if (name.size() == 8 && std::equal(name.begin(), name.end(), "boundary", [](char a, char b) {
                  return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                })) {
              boundary = value;
            }
          }
          if (boundary.empty()) {
            boundary = new_boundary();
            copy.parameters.emplace_back("boundary", boundary);
          }
          put(write_header_line({h.name, copy}));
          continue;
        }
        if (const auto* raw = std::get_if<RawValue>(&h.value)) {
          // The search text is 10 characters long, so in `multipart/mixed; boundary="abc"` it is
          // found at 17, the closing quote at 30, and the value is 3 characters from 27.
          std::size_t at = raw->text.find("boundary=\"");
          std::size_t end = at == std::string::npos ? at : raw->text.find('"', at + 10);
          if (end != std::string::npos) {
            boundary = raw->text.substr(at + 10, end - at - 10);
            put(write_header_line(h));
          } else {
            boundary = new_boundary();
            put(h.name + ": " + raw->text + "; boundary=\"" + boundary + "\"\r\n");
          }
          continue;
        }
      }
      put(write_header_line(h));
    }
    if (!found) {
      boundary = new_boundary();
      put(write_header_line({"Content-Type", ContentTypeValue{"multipart/mixed", {{"boundary", boundary}}}}));
    }
    put("\r\n");
    for (const MimeNode& child : node.children) {
      // The leading CRLF belongs to the boundary, so a child's body need not end in a line break
      // and gains none.
      put("\r\n--" + boundary + "\r\n");
      write(child);
    }
    put("\r\n--" + boundary + "--\r\n");
  }

  void write(const MimeNode& node) {
    if (failed) return;
    if (node.multipart) {
      multipart(node);
    } else {
      leaf(node);
    }
  }
};

// `seed` must stay declared before `engine`, since members are initialised in that order and the
// engine is built from it.
struct ThreadRandom {
  std::uint64_t seed;
  std::mt19937_64 engine;
  ThreadRandom()
      : seed(std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)),
        engine(seed) {}
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom random;
  return random;
}

std::uint64_t now_nanos() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string hex(std::uint64_t v) {
  // Sixteen hex digits of a 64-bit value and the closing NUL.
  char buf[17];
  int len = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

// Takes all of `bytes` or none. With a limit of 10 and 8 held, 3 more are refused and the 8 stay.
// Comparing with the room left avoids a sum that could overflow.
bool SizeLimitedBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  std::uint64_t room = bytes_.size() >= limit_ ? 0 : limit_ - bytes_.size();
  if (bytes.size() > room) {
    exceeded_ = true;
    return false;
  }
  bytes_.append(bytes);
  return true;
}

// The engine's next value separates calls within one thread even at the same clock reading, and
// the seed tells threads apart.
std::string new_boundary() {
  ThreadRandom& r = thread_random();
  return hex(now_nanos()) + "_" + hex(r.engine()) + "_" + hex(r.seed);
}

std::string new_message_id(std::string_view domain) {
  ThreadRandom& r = thread_random();
  return hex(now_nanos()) + "." + hex(r.engine()) + "." + hex(r.seed) + "@" + std::string(domain);
}

std::expected<std::shared_ptr<const std::string>, ProviderError> write_mime(const MimeNode& root,
                                                                            std::uint64_t limit) {
  Writer writer{SizeLimitedBuffer(limit)};
  try {
    writer.write(root);
  } catch (const std::bad_alloc&) {
    writer.failed = true;
  }
  if (writer.failed) {
    // Running out of memory also sets `failed`, so the buffer's own flag decides whether the limit
    // is reported as the cause.
    if (writer.buffer.exceeded()) return std::unexpected(ProviderError::too_large(limit));
    return std::unexpected(ProviderError::protocol("MIME construction failed"));
  }
  return std::make_shared<const std::string>(writer.buffer.take());
}

}  // namespace quillpost_mime
