// Header line encoding: plain and raw text, RFC 2047 encoded words, addresses, message
// identifiers, dates and content types with RFC 2231 parameters, folded at 78 characters
// (76 on lines that hold encoded words).

#include <array>
#include <chrono>
#include <cstdio>

#include "quillpost_mime/mime_writer.hpp"
#include "quillpost_platform/base64.hpp"
#include "utf8_internal.hpp"

namespace quillpost_mime {
namespace {

constexpr std::size_t kLineLimit = 78;
constexpr std::size_t kEncodedLimit = 76;
// With its prefix and closing ?= an encoded word may take 75 characters; behind the space that a
// fold writes it then ends at column 76, which is kEncodedLimit.
constexpr std::size_t kMaxWord = 75;

enum class Encoding { Plain, QAscii, QUtf8, B };

// Picks the shorter of Q and base64 by arithmetic, without encoding anything. d counts the bytes
// that Q turns into three characters, so Q takes about n + 2 * d. For "Café au lait", 13 bytes
// with two high ones, that is 17 against 20 in base64, so QUtf8 is chosen; a tie goes to B.
Encoding decide(std::string_view v) {
  if (v.empty()) return Encoding::Plain;
  std::size_t n = v.size();
  bool high = false;
  std::size_t d = 0;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x7F) high = true;
    if (c == '\t' || c == '\n' || c == '\r' || c == '=' || c == '?' || c >= 0x7F || c < 0x20) ++d;
  }
  bool needs = v.back() == ' ' || v.back() == '\t' || n >= 78 || high;
  // Control characters never go out unencoded.
  for (char ch : v) {
    if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') needs = true;
  }
  if (!needs) return Encoding::Plain;
  if (v.back() == ' ') ++d;
  std::size_t b64 = (4 * n / 3 + 3) / 4 * 4;
  if (n + 2 * d < b64) return high ? Encoding::QUtf8 : Encoding::QAscii;
  return Encoding::B;
}

void hex_escape(unsigned char c, std::string& out) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('=');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

// Q-encodes one character (its bytes) into `out`.
void q_char(std::string_view bytes, bool phrase, std::string& out) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // The underscore stands for a space in Q, so a real one is escaped in both modes below: "a_b
    // c" becomes a=5Fb_c.
    if (c == ' ') {
      out.push_back('_');
      continue;
    }
    bool literal;
    // A display name stands where quotes, commas, dots and brackets have a meaning in the address
    // syntax, so its set is much narrower than the one for free text.
    if (phrase) {
      literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
                c == '*' || c == '+' || c == '-' || c == '/';
    } else {
      literal = c >= 0x20 && c < 0x7F && c != '=' && c != '?' && c != '_';
    }
    if (literal) {
      out.push_back(static_cast<char>(c));
    } else {
      hex_escape(c, out);
    }
  }
}

std::size_t char_len(std::string_view s, std::size_t i) {
  // A length of 0 counts as one byte, so that loops stepping by this result always advance.
  std::size_t n = detail::utf8_sequence_length(s, i);
  return n == 0 ? 1 : n;
}

// Appends to the caller's string and counts the bytes since the last break, so that the writers
// below can ask whether their next piece fits. The string must outlive the Line, and text passed
// to write() must hold no line breaks, or the column goes wrong.
class Line {
 public:
  Line(std::string& out, std::size_t start) : out_(out), column_(start), line_start_(start) {}

  std::size_t column() const { return column_; }
  bool has_content() const { return column_ > line_start_; }
  std::size_t limit() const { return encoded_ ? kEncodedLimit : kLineLimit; }
  void write(std::string_view s) {
    out_ += s;
    column_ += s.size();
  }
  // The space after the break counts as column 1. The new line holds no encoded word yet, so its
  // limit goes back to 78.
  void fold(bool with_semicolon = false) {
    out_ += with_semicolon ? ";\r\n " : "\r\n ";
    column_ = 1;
    line_start_ = 1;
    encoded_ = false;
  }
  void mark_encoded() { encoded_ = true; }
  void end() { out_ += "\r\n"; }

 private:
  std::string& out_;
  std::size_t column_;
  std::size_t line_start_;
  bool encoded_ = false;
};

// Plain text cut into words at spaces and tabs; a fold replaces a single space.
void write_plain(Line& line, std::string_view v) {
  // A text value gets here with fewer than 78 bytes, yet the header name can push it over: 70
  // bytes after "Subject: " make 79 and are folded.
  if (line.column() + v.size() <= kLineLimit) {
    line.write(v);
    return;
  }
  std::size_t i = 0;
  bool first = true;
  while (i < v.size()) {
    std::size_t ws_end = i;
    while (ws_end < v.size() && (v[ws_end] == ' ' || v[ws_end] == '\t')) ++ws_end;
    std::size_t word_end = ws_end;
    while (word_end < v.size() && v[word_end] != ' ' && v[word_end] != '\t') ++word_end;
    std::string_view ws = v.substr(i, ws_end - i);
    std::string_view word = v.substr(ws_end, word_end - ws_end);
    if (!first && !ws.empty() && line.has_content() && line.column() + ws.size() + word.size() > kLineLimit) {
      if (ws == " ") {
        line.fold();
      } else {
        // The fold's space stands for the first character of the gap and the others follow, so the
        // gap keeps its length; a tab in first place turns into a space.
        line.fold();
        line.write(ws.substr(1));
      }
    } else {
      line.write(ws);
    }
    line.write(word);
    first = false;
    i = word_end;
  }
}

// Encoded words for a text value or a display name. `after` is the number of characters that
// must follow the value on the same line.
void write_encoded(Line& line, std::string_view v, Encoding enc, bool phrase, std::size_t after = 0) {
  const std::string_view prefix = enc == Encoding::B       ? "=?utf-8?B?"
                                  : enc == Encoding::QUtf8 ? "=?utf-8?Q?"
                                                           : "=?us-ascii?Q?";
  const std::size_t overhead = prefix.size() + 2;
  bool first_word = true;
  std::size_t i = 0;
  auto room_now = [&](std::size_t sep) {
    std::size_t used = line.column() + sep + after;
    // The sizes are unsigned: without this test a line past column 76 would report a huge room.
    return used >= kEncodedLimit ? std::size_t{0} : kEncodedLimit - used;
  };
  auto encoded_rest_len = [&](std::size_t from) {
    if (enc == Encoding::B) return (v.size() - from + 2) / 3 * 4;
    std::string tmp;
    q_char(v.substr(from), phrase, tmp);
    return tmp.size();
  };
  while (i < v.size()) {
    std::size_t sep = first_word ? 0 : 1;
    std::size_t room = room_now(sep);
    std::size_t rest_enc = encoded_rest_len(i);
    bool rest_fits_word = rest_enc + overhead <= kMaxWord;
    if (line.has_content() && room <= 74) {
      std::size_t left = v.size() - i;
      // Base64 needs 20: 12 of overhead and 8 characters that carry 6 bytes. Q needs its overhead
      // and 12 characters, enough for a four-byte character with all bytes escaped, or less where
      // fewer bytes are left.
      bool too_small = enc == Encoding::B ? room < 20 : room < overhead + std::min<std::size_t>(12, left);
      // A rest that fits one word but not this line moves to the next line whole, rather than
      // being split in two.
      if (too_small || (rest_fits_word && rest_enc + overhead > room)) {
        line.fold();
        sep = 0;
        room = kMaxWord;
      }
    }
    // Readers drop white space between neighbouring encoded words, so this space does not become
    // part of the value.
    if (sep) line.write(" ");
    std::size_t capacity = std::min(room, kMaxWord);
    capacity = capacity > overhead ? capacity - overhead : 0;
    std::string word(prefix);
    if (enc == Encoding::B) {
      // Four base64 characters carry three bytes: a room of 75 leaves 63, which is 15 groups or 45
      // bytes. At least 6 bytes are aimed for even with less room, so a line that cannot be folded
      // may run past its limit.
      std::size_t take = std::max<std::size_t>(capacity / 4 * 3, 6);
      // The rest goes as one word where it ends by the line's limit; on a line that cannot be folded (its
      // first content) a longer rest is split like any other.
      if (rest_fits_word && rest_enc + overhead <= room) take = v.size() - i;
      std::size_t end = std::min(v.size(), i + take);
      // Back to a character boundary.
      std::size_t cut = i;
      // RFC 2047 wants whole characters in each encoded word, since readers may decode the words
      // one by one.
      while (cut < end) {
        std::size_t n = char_len(v, cut);
        if (cut + n > end) break;
        cut += n;
      }
      // A character whose length runs past the end of the value stops the loop at once; it is then
      // taken up to that end, or i would not move.
      if (cut == i) cut = std::min(v.size(), i + char_len(v, i));
      quillpost_platform::base64_append(v.substr(i, cut - i), word);
      i = cut;
    } else {
      capacity = std::max<std::size_t>(capacity, 12);
      std::size_t text = 0;
      std::string piece;
      while (i < v.size()) {
        std::size_t n = char_len(v, i);
        std::string enc_char;
        q_char(v.substr(i, n), phrase, enc_char);
        // The first character goes in whatever its size, and the escapes of one character are not
        // split between words.
        if (text > 0 && text + enc_char.size() > capacity) break;
        piece += enc_char;
        text += enc_char.size();
        i += n;
      }
      word += piece;
    }
    word += "?=";
    line.write(word);
    line.mark_encoded();
    first_word = false;
  }
}

void write_text(Line& line, std::string_view v, bool phrase) {
  Encoding enc = decide(v);
  if (enc == Encoding::Plain) {
    write_plain(line, v);
  } else {
    write_encoded(line, v, enc, phrase);
  }
}

// Named apart from std::quoted, which a call with a std::string argument would find by its namespace.
std::string quoted_string(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // Line breaks are dropped, and the two special characters below get a backslash. Other bytes
    // pass as they are, so callers test the value first, with decide() or printable_ascii().
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Writes a display name (plain as a quoted string, else encoded words); true when encoded.
bool write_display_name(Line& line, std::string_view name) {
  Encoding enc = decide(name);
  if (enc == Encoding::Plain) {
    line.write(quoted_string(name));
    return false;
  }
  write_encoded(line, name, enc, /*phrase=*/true);
  return true;
}

// `after` counts the characters the caller writes behind the address, such as a comma, so that
// they fit the line too. The address itself is not split.
void write_mailbox(Line& line, const Mailbox& m, std::size_t after) {
  std::string angle = "<" + m.address + ">";
  if (!m.name) {
    line.write(angle);
    return;
  }
  bool encoded = write_display_name(line, *m.name);
  std::size_t limit = encoded ? kEncodedLimit : kLineLimit;
  // From column 60, with a 16-character address part and a comma, the sum is 78, which fits after
  // a quoted name but folds after an encoded one.
  if (line.column() + 1 + angle.size() + after > limit) {
    line.fold();
  } else {
    line.write(" ");
  }
  line.write(angle);
}

// Rough width for choosing a fold before a mailbox. An encoded name counts for at most 20, since
// write_encoded can break it over lines. A plain name of 7 letters and an address of 15 give 17 +
// 9 + 1 = 27.
std::size_t estimate(const Mailbox& m) {
  std::size_t n = m.address.size() + 2;
  if (m.name)
    n += (decide(*m.name) == Encoding::Plain ? m.name->size() + 2
                                             : std::min<std::size_t>(m.name->size(), 20)) +
         1;
  return n;
}

// `trailing` is the number of characters after the last mailbox; the others are followed by a
// comma. The first one is written where the line stands, its place being settled by the caller.
void write_mailbox_list(Line& line, const std::vector<Mailbox>& list, std::size_t trailing) {
  for (std::size_t k = 0; k < list.size(); ++k) {
    bool last = k + 1 == list.size();
    std::size_t after = last ? trailing : 1;
    if (k > 0) {
      if (line.has_content() && line.column() + 1 + estimate(list[k]) + after > line.limit()) {
        line.fold();
      } else {
        line.write(" ");
      }
    }
    write_mailbox(line, list[k], after);
    if (!last) line.write(",");
  }
}

void write_addresses(Line& line, const AddressValue& value) {
  for (std::size_t k = 0; k < value.items.size(); ++k) {
    bool last = k + 1 == value.items.size();
    if (k > 0) {
      std::size_t next = 0;
      if (const auto* m = std::get_if<Mailbox>(&value.items[k])) next = estimate(*m);
      if (line.has_content() && line.column() + 1 + next + (last ? 0 : 1) > line.limit()) {
        line.fold();
      } else {
        line.write(" ");
      }
    }
    if (const auto* m = std::get_if<Mailbox>(&value.items[k])) {
      write_mailbox(line, *m, last ? 0 : 1);
    } else {
      const Group& g = std::get<Group>(value.items[k]);
      write_display_name(line, g.name);
      bool any = false;
      // Without a member that has an address the group takes its empty form. Past this test
      // front() has a member to look at.
      for (const auto& member : g.members) any = any || !member.address.empty();
      if (!any) {
        line.write(":;");
      } else {
        line.write(":");
        if (line.column() + 1 + estimate(g.members.front()) > line.limit()) {
          line.fold();
        } else {
          line.write(" ");
        }
        write_mailbox_list(line, g.members, 1);
        line.write(";");
      }
    }
    if (!last) line.write(",");
  }
}

void write_ids(Line& line, const MessageIdsValue& value) {
  for (std::size_t k = 0; k < value.ids.size(); ++k) {
    std::string id = "<" + value.ids[k] + ">";
    if (k > 0) {
      if (line.has_content() && line.column() + 1 + id.size() > kLineLimit) {
        line.fold();
      } else {
        line.write(" ");
      }
    }
    line.write(id);
  }
}

void write_date(Line& line, std::int64_t unix_seconds) {
  using namespace std::chrono;
  sys_seconds t{seconds(unix_seconds)};
  // floor rounds towards the past, so times before 1970 work: -1 gives 31 Dec 1969 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  weekday wd(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %u %s %04d %02d:%02d:%02d +0000", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  line.write(buf);
}

// True for an empty value, false for a tab, which therefore takes the percent-encoded form in
// write_content_type.
bool printable_ascii(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Leaves out the apostrophe, the asterisk and the percent sign, which RFC 2231 uses as marks of
// its own.
bool rfc2231_literal(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string pct_char(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (rfc2231_literal(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// `length` includes the semicolon that will follow the parameter, if any. On a fold the separating
// semicolon goes before the break, and the fold's space replaces the one after it.
void separate_parameter(Line& line, std::size_t length) {
  if (line.has_content() && line.column() + 2 + length > kLineLimit) {
    line.fold(/*with_semicolon=*/true);
  } else {
    line.write("; ");
  }
}

void write_content_type(Line& line, const ContentTypeValue& value) {
  line.write(value.type);
  for (std::size_t k = 0; k < value.parameters.size(); ++k) {
    const auto& [name, v] = value.parameters[k];
    bool last = k + 1 == value.parameters.size();
    std::size_t after = last ? 0 : 1;
    if (printable_ascii(v)) {
      std::string q = quoted_string(v);
      separate_parameter(line, name.size() + 1 + q.size() + after);
      if (line.column() + name.size() + 1 + q.size() + after <= kLineLimit) {
        line.write(name + "=" + q);
        continue;
      }
      // Too long for a line: fold inside the quotes at spaces and tabs, words kept whole.
      line.write(name + "=");
      // write_plain does not fold before its first word, so the opening quote stays next to the
      // equals sign.
      write_plain(line, q);
      continue;
    }
    std::string encoded;
    for (std::size_t i = 0; i < v.size();) {
      std::size_t n = char_len(v, i);
      encoded += pct_char(v.substr(i, n));
      i += n;
    }
    std::string single = name + "*=UTF-8''" + encoded;
    if (single.size() + after <= kMaxWord) {
      separate_parameter(line, single.size() + after);
      line.write(single);
      continue;
    }
    // Longer values go out as name*0*=, name*1*= and so on, numbered from 0 without gaps for
    // readers to join in that order. The charset stands in the first segment alone.
    std::size_t segment = 0;
    std::size_t i = 0;
    while (i < v.size()) {
      std::string head = name + "*" + std::to_string(segment) + "*=" + (segment == 0 ? "UTF-8''" : "");
      std::string piece;
      while (i < v.size()) {
        std::size_t n = char_len(v, i);
        std::string c = pct_char(v.substr(i, n));
        // Twelve characters hold a four-byte character in escapes, so even a very long name leaves
        // something in each segment. For filename the first head has 19 characters: nine é add 54
        // and make 73, and a tenth would make 79, so it opens segment 1.
        if (piece.size() >= 12 && head.size() + piece.size() + c.size() > 74) break;
        piece += c;
        i += n;
      }
      bool last_segment = i >= v.size();
      separate_parameter(line, head.size() + piece.size() + (last_segment ? after : 1));
      line.write(head + piece);
      ++segment;
    }
  }
}

}  // namespace

std::string write_header_line(const MimeHeader& header) {
  std::string out = header.name + ": ";
  Line line(out, header.name.size() + 2);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AddressValue>) {
          write_addresses(line, v);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          write_date(line, v.unix_seconds);
        } else if constexpr (std::is_same_v<T, MessageIdsValue>) {
          write_ids(line, v);
        } else if constexpr (std::is_same_v<T, RawValue>) {
          // Raw values are the program's own; a control byte still never goes out as is.
          std::string safe = v.text;
          // One space per byte, so a CR LF inside the value becomes two spaces and starts no new
          // line.
          for (char& c : safe) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
          }
          write_plain(line, safe);
        } else if constexpr (std::is_same_v<T, TextValue>) {
          write_text(line, v.text, /*phrase=*/false);
        } else {
          write_content_type(line, v);
        }
      },
      header.value);
  line.end();
  return out;
}

}  // namespace quillpost_mime
