// libFuzzer target: the CSS filters on arbitrary text; nothing that loads or closes the style
// element may come out.
//
// The check reads the filters' output the way a browser does, with a tokenizer of its own after
// CSS Syntax Level 3 (written apart from the filters', so that a fault of theirs is not shared):
// only a function token named url or expression, a url token or an @import rule fetches or runs
// anything. "#url(" (a hash token) or "6\65 url(" (a dimension whose unit ends in "url") followed
// by a bracket is harmless text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillpost_mime/images/css_sanitizer.hpp"

namespace {

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_newline(unsigned char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || is_newline(c); }
// A NUL byte reads as U+FFFD, a name character.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 || c == 0;
}
unsigned hex_value(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_name(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Aborts on anything that would fetch or run: see the comment at the top.
  void check_all() {
    while (at_ < text_.size()) check_token();
  }

 private:
  unsigned char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? static_cast<unsigned char>(text_[at_ + ahead]) : 0;
  }
  bool more(std::size_t ahead = 0) const { return at_ + ahead < text_.size(); }
  bool valid_escape(std::size_t ahead = 0) const {
    return peek(ahead) == '\\' && more(ahead + 1) && !is_newline(peek(ahead + 1));
  }
  bool starts_ident(std::size_t ahead = 0) const {
    unsigned char c = peek(ahead);
    if (!more(ahead)) return false;
    if (c == '-') {
      return (more(ahead + 1) && (is_name_start(peek(ahead + 1)) || peek(ahead + 1) == '-')) ||
             valid_escape(ahead + 1);
    }
    return is_name_start(c) || valid_escape(ahead);
  }
  bool starts_number() const {
    unsigned char c = peek();
    if (c == '+' || c == '-') return is_digit(peek(1)) || (peek(1) == '.' && is_digit(peek(2)));
    if (c == '.') return is_digit(peek(1));
    return is_digit(c);
  }

  // An escape after its backslash; only ASCII letters matter to the names compared below.
  char escaped() {
    if (!is_hex(peek())) return static_cast<char>(text_[at_++]);
    unsigned long value = 0;
    for (int n = 0; n < 6 && is_hex(peek()); ++n) {
      value = value * 16 + hex_value(static_cast<unsigned char>(text_[at_++]));
    }
    if (more() && is_space(peek())) {
      if (peek() == '\r' && peek(1) == '\n') ++at_;
      ++at_;
    }
    return value > 0 && value < 0x80 ? static_cast<char>(value) : '?';
  }
  std::string name() {
    std::string out;
    while (more()) {
      if (is_name(peek())) {
        unsigned char c = peek();
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
        ++at_;
      } else if (valid_escape()) {
        ++at_;
        char c = escaped();
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      } else {
        break;
      }
    }
    return out;
  }
  void string(unsigned char quote) {
    while (true) {
      if (!more()) std::abort();  // the filters always close the strings they write
      unsigned char c = peek();
      if (c == quote) {
        ++at_;
        return;
      }
      if (is_newline(c)) return;  // a bad string: the newline starts the next token
      ++at_;
      if (c == '\\' && more()) ++at_;
    }
  }
  void digits() {
    while (is_digit(peek())) ++at_;
  }
  void number() {
    if (peek() == '+' || peek() == '-') ++at_;
    digits();
    if (peek() == '.' && is_digit(peek(1))) {
      at_ += 2;
      digits();
    }
    std::size_t e = (peek(1) == '+' || peek(1) == '-') ? 2 : 1;
    if ((peek() == 'e' || peek() == 'E') && is_digit(peek(e))) {
      at_ += e + 1;
      digits();
    }
    if (starts_ident()) {
      name();  // a dimension's unit: never a function, whatever follows
    } else if (peek() == '%') {
      ++at_;
    }
  }
  void ident_like() {
    std::string n = name();
    if (more() && peek() == '(') {
      if (n == "url" || n == "expression") std::abort();
      ++at_;
    }
  }
  void check_token() {
    unsigned char c = peek();
    if (c == '/' && peek(1) == '*' && more(1)) {
      auto end = text_.find("*/", at_ + 2);
      at_ = end == std::string_view::npos ? text_.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      ++at_;
      string(c);
    } else if (c == '#' && ((more(1) && is_name(peek(1))) || valid_escape(1))) {
      ++at_;
      name();
    } else if (c == '@' && starts_ident(1)) {
      ++at_;
      if (name() == "import") std::abort();
    } else if (starts_number()) {
      number();
    } else if (c == '-' && peek(1) == '-' && peek(2) == '>') {
      at_ += 3;
    } else if (starts_ident()) {
      ident_like();
    } else {
      ++at_;  // white space, punctuation or a delimiter
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void check(const std::string& css) {
  if (css.find('<') != std::string::npos) std::abort();
  Reader(css).check_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto attribute = quillpost_mime::images::sanitize_style_attribute(text)) check(*attribute);
  std::string sheet = quillpost_mime::images::sanitize_style_sheet(text, std::nullopt);
  check(sheet);
  check(quillpost_mime::images::sanitize_style_sheet(
      text, std::string_view("[data-quillpost-quoted-scope=\"0\"]")));
  check(quillpost_mime::images::sanitize_style_sheet(sheet, std::nullopt));
  return 0;
}
