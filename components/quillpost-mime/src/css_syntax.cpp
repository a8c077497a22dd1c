// CSS tokenizer and parser after CSS Syntax Module Level 3, working on UTF-8 bytes: every byte at
// or above 0x80 counts as a non-ASCII name code point, which keeps multi-byte characters whole.

#include "css_syntax_internal.hpp"

#include <cstdint>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_mime::css {
namespace {

// Turns CSS text into tokens, groups the tokens into nested component values, and writes either
// form back as text. The text passes through preprocess first, so LF is the only line break the
// tokenizer meets and NUL never reaches it. The token vector ends with one Eof, which the parser
// uses as its stop mark instead of checking bounds. Names, strings and urls are held with their
// escapes already decoded, so the serialisers have to escape again whatever would read
// differently.
constexpr int kMaxBuiltDepth = 48;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The hyphen is left out because it starts a name only when the right characters follow;
// starts_ident makes that check.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_';
}
bool is_name(unsigned char c) { return is_name_start(c) || is_digit(c) || c == '-'; }
// CR and FF need no test here, since preprocess has already turned them into LF.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_non_printable(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  // NUL, surrogates and values beyond Unicode become U+FFFD, as CSS escapes require.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  quillpost_platform::unicode::append_utf8(out, static_cast<char32_t>(cp));
}

// Input preprocessing: CR LF, CR and FF become LF; NUL becomes U+FFFD.
std::string preprocess(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r') {
      out.push_back('\n');
      // A CR LF pair must give one LF, so the LF is skipped here; a lone CR also gives one.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      out.push_back('\n');
    } else if (c == '\0') {
      // These three bytes are all at or above 0x80, so a NUL inside a name stays part of that name
      // instead of splitting it.
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Holds the text and `p_`, the index of the next unread byte. The look-ahead methods take an index
// and leave `p_` alone; the consuming methods start at `p_` and leave it just behind what they
// took. An instance serves one run, as `p_` is not reset.
class Tokenizer {
 public:
  explicit Tokenizer(std::string text) : s_(std::move(text)) {}

  // Ends because next() either returns Eof or moves `p_` on by at least one byte.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      Token t = next();
      bool eof = t.type == TokenType::Eof;
      tokens.push_back(std::move(t));
      if (eof) break;
    }
    return tokens;
  }

 private:
  // Past the end this gives 0, which no character of the preprocessed text can be, so comparisons
  // with real characters simply fail there. is_non_printable does accept 0, which is why url()
  // tests more() first.
  unsigned char at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }
  bool more(std::size_t i) const { return i < s_.size(); }

  // A backslash as the last byte counts as an escape, and consume_escape then yields U+FFFD; a
  // backslash before a line break does not count.
  bool valid_escape(std::size_t i) const {
    return more(i) && s_[i] == '\\' && (!more(i + 1) || s_[i + 1] != '\n');
  }
  // After a hyphen the next character decides: "-a", "--" and a hyphen before an escape start a
  // name, while "-1" and a lone "-" do not.
  bool starts_ident(std::size_t i) const {
    if (!more(i)) return false;
    unsigned char c = at(i);
    if (c == '-') {
      if (!more(i + 1)) return false;
      unsigned char d = at(i + 1);
      return is_name_start(d) || d == '-' || valid_escape(i + 1);
    }
    if (is_name_start(c)) return true;
    return valid_escape(i);
  }
  // A sign or dot needs a digit behind it: "+5", "-.5" and ".5" start a number, "+." and "." do
  // not.
  bool starts_number(std::size_t i) const {
    unsigned char c = at(i);
    if (!more(i)) return false;
    if (c == '+' || c == '-') {
      if (is_digit(at(i + 1)) && more(i + 1)) return true;
      return more(i + 2) && at(i + 1) == '.' && is_digit(at(i + 2));
    }
    if (c == '.') return more(i + 1) && is_digit(at(i + 1));
    return is_digit(c);
  }

  // Consumes an escape whose backslash was already consumed.
  void consume_escape(std::string& out) {
    if (!more(p_)) {
      append_utf8(0xFFFD, out);
      return;
    }
    unsigned char c = at(p_);
    if (is_hex(c)) {
      std::uint32_t cp = 0;
      int n = 0;
      // Six digits at most, so the value fits 32 bits. In "\000041b" the escape ends after "41"
      // and the result is "Ab".
      while (n < 6 && more(p_) && is_hex(at(p_))) {
        unsigned char h = at(p_++);
        // Setting bit 0x20 folds upper case to lower: "F" becomes "f", which gives 15.
        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        ++n;
      }
      // One whitespace character belongs to the escape as its end mark, so "\41 b" reads as "Ab"
      // without a space.
      if (more(p_) && is_ws(at(p_))) ++p_;
      append_utf8(cp, out);
      return;
    }
    // Only the first byte of a multi-byte character is taken here; the rest are at or above 0x80
    // and the calling loop picks them up as ordinary characters.
    out.push_back(static_cast<char>(c));
    ++p_;
  }

  // Does not check that a name starts at `p_`; callers do so beforehand. If none does, the result
  // is empty and `p_` stays put.
  std::string consume_name() {
    std::string out;
    for (;;) {
      if (!more(p_)) return out;
      unsigned char c = at(p_);
      if (is_name(c)) {
        out.push_back(static_cast<char>(c));
        ++p_;
      } else if (valid_escape(p_)) {
        ++p_;
        consume_escape(out);
      } else {
        return out;
      }
    }
  }

  std::string consume_number_repr() {
    std::size_t start = p_;
    if (at(p_) == '+' || at(p_) == '-') ++p_;
    while (more(p_) && is_digit(at(p_))) ++p_;
    // The dot is taken only with a digit behind it, so "1.x" gives the number "1" and leaves ".x"
    // unread.
    if (more(p_ + 1) && at(p_) == '.' && is_digit(at(p_ + 1))) {
      p_ += 2;
      while (more(p_) && is_digit(at(p_))) ++p_;
    }
    // An "e" is an exponent only when a digit, or a sign and a digit, follows. "1e3" is taken
    // whole, whereas "1em" stops after "1" and leaves "em" to become the unit.
    if ((at(p_) == 'e' || at(p_) == 'E') && more(p_ + 1)) {
      unsigned char d = at(p_ + 1);
      if (is_digit(d)) {
        p_ += 2;
        while (more(p_) && is_digit(at(p_))) ++p_;
      } else if ((d == '+' || d == '-') && more(p_ + 2) && is_digit(at(p_ + 2))) {
        p_ += 3;
        while (more(p_) && is_digit(at(p_))) ++p_;
      }
    }
    return s_.substr(start, p_ - start);
  }

  Token numeric() {
    Token t;
    t.repr = consume_number_repr();
    if (starts_ident(p_)) {
      t.type = TokenType::Dimension;
      t.unit = consume_name();
    } else if (at(p_) == '%' && more(p_)) {
      ++p_;
      t.type = TokenType::Percentage;
    } else {
      t.type = TokenType::Number;
    }
    return t;
  }

  void consume_bad_url_remnants() {
    while (more(p_)) {
      unsigned char c = at(p_);
      if (c == ')') {
        ++p_;
        return;
      }
      // Escapes are stepped over as a unit so that an escaped closing parenthesis does not end the
      // skipping too early.
      if (valid_escape(p_)) {
        ++p_;
        std::string sink;
        consume_escape(sink);
      } else {
        ++p_;
      }
    }
  }

  // Reads an unquoted url, starting behind the opening parenthesis. Whitespace may stand only at
  // the edges: "url( a )" has the value "a", but "url(a b)" becomes BadUrl. Text that ends before
  // the closing parenthesis still gives a Url with what was read.
  Token url() {
    Token t;
    t.type = TokenType::Url;
    while (more(p_) && is_ws(at(p_))) ++p_;
    for (;;) {
      if (!more(p_)) return t;
      unsigned char c = at(p_);
      if (c == ')') {
        ++p_;
        return t;
      }
      if (is_ws(c)) {
        while (more(p_) && is_ws(at(p_))) ++p_;
        if (!more(p_)) return t;
        if (at(p_) == ')') {
          ++p_;
          return t;
        }
        consume_bad_url_remnants();
        return Token{TokenType::BadUrl, {}, {}, {}, false};
      }
      if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
        ++p_;
        consume_bad_url_remnants();
        return Token{TokenType::BadUrl, {}, {}, {}, false};
      }
      if (c == '\\') {
        if (valid_escape(p_)) {
          ++p_;
          consume_escape(t.value);
          continue;
        }
        consume_bad_url_remnants();
        return Token{TokenType::BadUrl, {}, {}, {}, false};
      }
      t.value.push_back(static_cast<char>(c));
      ++p_;
    }
  }

  Token ident_like() {
    std::string name = consume_name();
    // The name is compared after decoding, so "\75rl(" is recognised as "url(" too.
    if (ascii_iequals(name, "url") && at(p_) == '(' && more(p_)) {
      ++p_;
      while (more(p_ + 1) && is_ws(at(p_)) && is_ws(at(p_ + 1))) ++p_;
      unsigned char c = at(p_);
      unsigned char d = at(p_ + 1);
      if (more(p_) && (c == '"' || c == '\'' || (is_ws(c) && more(p_ + 1) && (d == '"' || d == '\'')))) {
        // A quoted address yields a Function token followed by a String, an unquoted one a single
        // Url token. Code that looks for addresses has to handle both shapes.
        return Token{TokenType::Function, std::move(name), {}, {}, false};
      }
      return url();
    }
    if (at(p_) == '(' && more(p_)) {
      ++p_;
      return Token{TokenType::Function, std::move(name), {}, {}, false};
    }
    return Token{TokenType::Ident, std::move(name), {}, {}, false};
  }

  // Starts behind the opening quote. The end of the text closes the string as if the quote were
  // there; a bare line break makes it BadString.
  Token string_token(unsigned char quote) {
    Token t;
    t.type = TokenType::String;
    for (;;) {
      if (!more(p_)) return t;
      unsigned char c = at(p_++);
      if (c == quote) return t;
      if (c == '\n') {
        // The line break is handed back, so it becomes the next Whitespace token.
        --p_;
        t.type = TokenType::BadString;
        return t;
      }
      if (c == '\\') {
        // A backslash at the very end adds nothing to a string, unlike in a name, where it becomes
        // U+FFFD.
        if (!more(p_)) continue;
        if (at(p_) == '\n') {
          // An escaped line break continues the string and leaves no trace in the value.
          ++p_;
          continue;
        }
        consume_escape(t.value);
        continue;
      }
      t.value.push_back(static_cast<char>(c));
    }
  }

  Token simple(TokenType type) { return Token{type, {}, {}, {}, false}; }
  Token delim(unsigned char c) {
    return Token{TokenType::Delim, std::string(1, static_cast<char>(c)), {}, {}, false};
  }

  Token next() {
    if (!more(p_)) return simple(TokenType::Eof);
    // Comments are tokens here: the sanitiser turns each one into a space.
    if (at(p_) == '/' && at(p_ + 1) == '*' && more(p_ + 1)) {
      std::size_t end = s_.find("*/", p_ + 2);
      p_ = end == std::string::npos ? s_.size() : end + 2;
      return simple(TokenType::Comment);
    }
    unsigned char c = at(p_);
    if (is_ws(c)) {
      while (more(p_) && is_ws(at(p_))) ++p_;
      return simple(TokenType::Whitespace);
    }
    switch (c) {
      case '"':
      case '\'':
        ++p_;
        return string_token(c);
      case '#':
        if (more(p_ + 1) && (is_name(at(p_ + 1)) || valid_escape(p_ + 1))) {
          ++p_;
          Token t;
          t.type = TokenType::Hash;
          // Must run before consume_name moves `p_`. "#abc" gives true and "#0af" false;
          // serialize_token needs the flag to decide whether a leading digit has to be escaped.
          t.hash_is_id = starts_ident(p_);
          t.value = consume_name();
          return t;
        }
        ++p_;
        return delim(c);
      case '(':
        ++p_;
        return simple(TokenType::LParen);
      case ')':
        ++p_;
        return simple(TokenType::RParen);
      case '[':
        ++p_;
        return simple(TokenType::LBracket);
      case ']':
        ++p_;
        return simple(TokenType::RBracket);
      case '{':
        ++p_;
        return simple(TokenType::LBrace);
      case '}':
        ++p_;
        return simple(TokenType::RBrace);
      case ',':
        ++p_;
        return simple(TokenType::Comma);
      case ':':
        ++p_;
        return simple(TokenType::Colon);
      case ';':
        ++p_;
        return simple(TokenType::Semicolon);
      case '+':
      case '.':
        if (starts_number(p_)) return numeric();
        ++p_;
        return delim(c);
      case '-':
        if (starts_number(p_)) return numeric();
        // Has to come before the name test: starts_ident accepts "--", so "-->" would otherwise
        // split into the name "--" and a ">".
        if (at(p_ + 1) == '-' && at(p_ + 2) == '>' && more(p_ + 2)) {
          p_ += 3;
          return simple(TokenType::Cdc);
        }
        if (starts_ident(p_)) return ident_like();
        ++p_;
        return delim(c);
      case '<':
        if (s_.compare(p_, 4, "<!--") == 0) {
          p_ += 4;
          return simple(TokenType::Cdo);
        }
        ++p_;
        return delim(c);
      case '@':
        if (starts_ident(p_ + 1)) {
          ++p_;
          return Token{TokenType::AtKeyword, consume_name(), {}, {}, false};
        }
        ++p_;
        return delim(c);
      case '\\':
        if (valid_escape(p_)) return ident_like();
        // Reached only for a backslash before a line break; the break itself stays unread.
        ++p_;
        return delim(c);
      default:
        break;
    }
    if (is_digit(c)) return numeric();
    if (is_name_start(c)) return ident_like();
    ++p_;
    return delim(c);
  }

  std::string s_;
  std::size_t p_ = 0;
};

// Builds the tree by recursive descent over `t_`, moving tokens out as it goes, so an instance
// parses once. The vector must end with Eof: `t_[p_]` is read without a bounds check, and value()
// may be called only when the current token is not Eof.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  ComponentValues list() {
    ComponentValues out;
    while (t_[p_].type != TokenType::Eof) out.push_back(value(0));
    return out;
  }

 private:
  static TokenType closer(TokenType open) {
    switch (open) {
      case TokenType::LBracket:
        return TokenType::RBracket;
      case TokenType::LBrace:
        return TokenType::RBrace;
      default:
        return TokenType::RParen;
    }
  }
  static bool opens(TokenType type) {
    return type == TokenType::LParen || type == TokenType::LBracket || type == TokenType::LBrace ||
           type == TokenType::Function;
  }

  // Skips to the end of a block or function without building it, counting nesting.
  void skip_nested(TokenType close) {
    // An explicit stack of awaited closers replaces recursion, so the nesting skipped here uses
    // heap memory and not call depth. A closer that does not match the innermost opener is passed
    // over.
    std::vector<TokenType> stack{close};
    while (!stack.empty() && t_[p_].type != TokenType::Eof) {
      TokenType type = t_[p_++].type;
      if (type == stack.back()) {
        stack.pop_back();
      } else if (opens(type)) {
        stack.push_back(closer(type == TokenType::Function ? TokenType::LParen : type));
      }
    }
  }

  // Only the matching closer ends a block, so "(a]b)" is one block with the children "a", "]" and
  // "b". A block still open at Eof ends there without any mark.
  ComponentValue value(int depth) {
    Token& tok = t_[p_++];
    ComponentValue cv;
    if (tok.type == TokenType::Function || tok.type == TokenType::LParen || tok.type == TokenType::LBracket ||
        tok.type == TokenType::LBrace) {
      bool fn = tok.type == TokenType::Function;
      cv.kind = fn ? ComponentValue::Kind::Function : ComponentValue::Kind::Block;
      cv.open = fn ? '('
                   : (tok.type == TokenType::LParen     ? '('
                      : tok.type == TokenType::LBracket ? '['
                                                        : '{');
      TokenType close = fn ? TokenType::RParen : closer(tok.type);
      cv.token = std::move(tok);
      // Top-level values have depth 0, so with 49 nested parentheses the first 48 are built and
      // the innermost is marked. It keeps its opener but has no children and would serialise as an
      // empty pair, so callers must look at `too_deep`.
      if (depth >= kMaxBuiltDepth) {
        cv.too_deep = true;
        skip_nested(close);
        return cv;
      }
      while (t_[p_].type != TokenType::Eof) {
        if (t_[p_].type == close) {
          ++p_;
          break;
        }
        cv.children.push_back(value(depth + 1));
      }
      return cv;
    }
    cv.token = std::move(tok);
    return cv;
  }

  std::vector<Token> t_;
  std::size_t p_ = 0;
};

// Digits are produced lowest first and written out in reverse. The closing space keeps a following
// hex digit apart: "<" before "b" gives "\3c b", while "\3cb" would be read as one other
// character.
void hex_escape(std::uint32_t cp, std::string& out) {
  static const char* digits = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.push_back('\\');
  while (n > 0) out.push_back(buf[--n]);
  out.push_back(' ');
}

// `as_ident` turns on the rules for the start of a name: "1a" becomes "\31 a", "-1" becomes "-\31
// " and a lone "-" becomes "\-". Without it a leading digit is written plainly.
void serialize_name_chars(std::string_view name, std::string& out, bool as_ident) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0) {
      out += "\xEF\xBF\xBD";
    } else if ((c >= 0x01 && c <= 0x1F) || c == 0x7F) {
      hex_escape(c, out);
    } else if (as_ident && i == 0 && is_digit(c)) {
      hex_escape(c, out);
    } else if (as_ident && i == 1 && is_digit(c) && name[0] == '-') {
      hex_escape(c, out);
    } else if (as_ident && i == 0 && c == '-' && name.size() == 1) {
      out += "\\-";
    } else if (c >= 0x80 || is_name(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '<' || c == '>' || c == '&') {
      // The hex form keeps the character itself out of the output, which a backslash before it
      // would not do; a name can therefore not spell out a closing style tag.
      hex_escape(c, out);
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
}

// Uses double quotes whatever the source used, so a single quote needs no escape. A decoded line
// break must be written in hex, since a raw one would read back as BadString.
void serialize_string(std::string_view value, std::string& out) {
  out.push_back('"');
  for (unsigned char c : value) {
    if (c == 0) {
      out += "\xEF\xBF\xBD";
    } else if ((c >= 0x01 && c <= 0x1F) || c == 0x7F || c == '<' || c == '>' || c == '&') {
      hex_escape(c, out);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

// Folds only A to Z, independent of locale; bytes at or above 0x80 must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<Token> tokenize(std::string_view text) { return Tokenizer(preprocess(text)).run(); }

ComponentValues parse_component_values(std::string_view text) { return Parser(tokenize(text)).list(); }

void serialize_ident(std::string_view ident, std::string& out) { serialize_name_chars(ident, out, true); }

void serialize_token(const Token& t, std::string& out) {
  switch (t.type) {
    case TokenType::Ident:
      serialize_ident(t.value, out);
      break;
    case TokenType::Function:
      serialize_ident(t.value, out);
      // Only the opening parenthesis belongs to the token; serialize_component adds the closing
      // one after the arguments.
      out.push_back('(');
      break;
    case TokenType::AtKeyword:
      out.push_back('@');
      serialize_ident(t.value, out);
      break;
    case TokenType::Hash:
      out.push_back('#');
      serialize_name_chars(t.value, out, t.hash_is_id);
      break;
    case TokenType::String:
      serialize_string(t.value, out);
      break;
    case TokenType::BadString:
      break;
    case TokenType::Url:
      out += "url(";
      // The address is always quoted, so "url(a)" comes out with a string argument and would parse
      // again as a Function, not as a Url token.
      serialize_string(t.value, out);
      out.push_back(')');
      break;
    case TokenType::BadUrl:
      break;
    case TokenType::Delim:
      if (t.value == "\\") {
        // A backslash stands alone only before a line break. Written without one, it would escape
        // whatever came next.
        out += "\\\n";
      } else {
        out += t.value;
      }
      break;
    case TokenType::Number:
      out += t.repr;
      break;
    case TokenType::Percentage:
      out += t.repr;
      out.push_back('%');
      break;
    case TokenType::Dimension:
      out += t.repr;
      // A unit that starts with "e" could be read back as an exponent.
      if (!t.unit.empty() && (t.unit[0] == 'e' || t.unit[0] == 'E')) {
        // The unit of "1em" is written as "\65 m". With a unit "e3", plain output would turn the
        // dimension into the number "1e3".
        hex_escape(static_cast<unsigned char>(t.unit[0]), out);
        serialize_name_chars(std::string_view(t.unit).substr(1), out, false);
      } else {
        serialize_ident(t.unit, out);
      }
      break;
    case TokenType::Whitespace:
    case TokenType::Comment:
      out.push_back(' ');
      break;
    case TokenType::Cdo:
      out += "<!--";
      break;
    case TokenType::Cdc:
      out += "-->";
      break;
    case TokenType::Colon:
      out.push_back(':');
      break;
    case TokenType::Semicolon:
      out.push_back(';');
      break;
    case TokenType::Comma:
      out.push_back(',');
      break;
    case TokenType::LBracket:
      out.push_back('[');
      break;
    case TokenType::RBracket:
      out.push_back(']');
      break;
    case TokenType::LParen:
      out.push_back('(');
      break;
    case TokenType::RParen:
      out.push_back(')');
      break;
    case TokenType::LBrace:
      out.push_back('{');
      break;
    case TokenType::RBrace:
      out.push_back('}');
      break;
    case TokenType::Eof:
      break;
  }
}

void serialize_component(const ComponentValue& v, std::string& out) {
  if (v.kind == ComponentValue::Kind::Token) {
    serialize_token(v.token, out);
    return;
  }
  if (v.kind == ComponentValue::Kind::Function) {
    serialize_token(v.token, out);
  } else {
    out.push_back(v.open);
  }
  for (const auto& child : v.children) serialize_component(child, out);
  // Written even when the source never closed the block: "(a" comes back as "(a)". Functions also
  // carry "(" in `open`, so they get the right closer here.
  out.push_back(v.open == '(' ? ')' : v.open == '[' ? ']' : '}');
}

bool is_whitespace_or_comment(const ComponentValue& v) {
  return v.kind == ComponentValue::Kind::Token &&
         (v.token.type == TokenType::Whitespace || v.token.type == TokenType::Comment);
}

}  // namespace quillpost_mime::css
