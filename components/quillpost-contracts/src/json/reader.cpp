/*
 * Reads JSON straight from text, one token at a time, with no tree in between. A caller peeks at
 * the kind of the next value, then takes a scalar or enters a container; in a container it loops
 * on next_element or next_key, reads one value per round, and closes with the matching finish
 * call. The position, the first-item flag and the remaining depth carry the state across these
 * calls. The first failure is stored with its line and column, and the false that comes back must
 * end the reading. A last call to finish checks that only blanks remain.
 */
#include "quillpost_contracts/json/reader.hpp"

#include "quillpost_platform/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillpost_contracts::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at `p` (which is at least 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  std::size_t need;
  std::uint32_t cp;
  // C0 and C1 could only start overlong two-byte forms, and F5 and up lie past U+10FFFF, so these
  // lead bytes are refused at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < need) return 0;
  for (std::size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point: E0 80 80 decodes to 0,
  // which is below 0x800, and ED A0 80 decodes to D800.
  if ((need == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (need == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return need;
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return found_unsigned(unsigned_value);
    case Kind::negative_integer:
      return found_signed(negative_value);
    case Kind::fraction:
      break;
  }
  return found_float(fraction);
}

bool TextReader::fail_at(std::size_t index, std::string text) {
  // The first failure wins, since any later one comes from a reader that has already lost its
  // place.
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 1;
  std::size_t column = 0;
  // Lines are counted only on failure, so successful reads pay nothing for them. Index is a count
  // of bytes up to the error, and pos_ + 1 includes the bad byte: in "nulx" the x at offset 3 is
  // reported at column 4. Columns count bytes, not characters.
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ = JsonError{std::move(text), line, column};
  return false;
}

bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail_at(pos_, std::string(kEofValue));
    if (text_[pos_] != expected) return fail_at(pos_ + 1, std::string(kExpectedIdent));
    ++pos_;
  }
  return true;
}

bool TextReader::take_null() {
  // Steps over the n without testing it, so the caller must have peeked at it first.
  ++pos_;
  return parse_ident("ull");
}

bool TextReader::take_bool(bool& value) {
  // Only t or f may stand here, since any other byte would be taken for the start of false.
  value = text_[pos_] == 't';
  ++pos_;
  return parse_ident(value ? std::string_view("rue") : std::string_view("alse"));
}

bool TextReader::take_number(Number& number) {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == size) return fail_at(pos_, std::string(kEofValue));
  std::uint64_t significand = 0;
  bool overflow = false;
  char first = text_[pos_];
  if (first == '0') {
    ++pos_;
    // JSON allows no digit after a leading zero, so 01 fails here while 0 and 0.5 go on.
    if (pos_ < size && is_digit(text_[pos_])) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < size && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!overflow) {
        // Once the integer no longer fits 64 bits, its digits are still consumed but not added,
        // and the number is read as a double instead, as happens with 18446744073709551616.
        if (significand > (kMax - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++pos_;
    }
  } else {
    return fail_peek(kInvalidNumber);
  }
  bool is_fraction = overflow;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ == size) return fail_at(pos_, std::string(kEofValue));
    if (!is_digit(text_[pos_])) return fail_peek(kInvalidNumber);
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    is_fraction = true;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == size) return fail_at(pos_, std::string(kEofValue));
    if (!is_digit(text_[pos_])) return fail_peek(kInvalidNumber);
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    is_fraction = true;
  }
  if (!is_fraction) {
    constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
    if (!negative) {
      number.kind = Number::Kind::unsigned_integer;
      number.unsigned_value = significand;
      return true;
    }
    // Negative integers reach down to -2^63, whose magnitude does not fit int64_t and so gets its
    // own case. Both -0 and anything lower fall through to the double, which keeps the sign of
    // zero.
    if (significand != 0 && significand <= kNegativeLimit) {
      number.kind = Number::Kind::negative_integer;
      number.negative_value = significand == kNegativeLimit ? std::numeric_limits<std::int64_t>::min()
                                                            : -static_cast<std::int64_t>(significand);
      return true;
    }
  }
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  double value = 0;
  // Converts the raw text from the sign onward, not the significand, so that fraction and exponent
  // are included.
  auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large fails; too small reads as (signed) zero or the nearest subnormal.
    std::string copy(begin, end);
    // strtod needs a terminated string, hence the copy, and it separates the two cases that
    // from_chars reports alike: 1e999 gives infinity, 1e-999 gives 0.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return fail(std::string(kNumberOutOfRange));
  } else if (result.ec != std::errc() || result.ptr != end) {
    return fail(std::string(kInvalidNumber));
  }
  if (!std::isfinite(value)) return fail(std::string(kNumberOutOfRange));
  number.kind = Number::Kind::fraction;
  number.fraction = value;
  return true;
}

// Without escapes the result is a view into the input and costs no copy. With an escape it is a
// view of scratch_, which the next escaped string overwrites, so a value that must last longer has
// to be copied.
bool TextReader::take_string(std::string_view& value) {
  ++pos_;  // the opening quotation mark
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  while (pos_ < size) {
    unsigned char c = bytes[pos_];
    if (c == '"') {
      value = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') return parse_string_slow(start, value);
    if (c < 0x20) return fail_at(pos_ + 1, std::string(kControlCharInString));
    // A whole sequence is checked and stepped over at once, so the loop does not stop in the
    // middle of a character.
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(bytes + pos_, bytes + size);
      if (n == 0) return fail_at(pos_ + 1, std::string(kInvalidCodePoint));
      pos_ += n;
      continue;
    }
    ++pos_;
  }
  return fail_at(size, std::string(kEofString));
}

bool TextReader::parse_string_slow(std::size_t start, std::string_view& value) {
  // Saves the plain bytes scanned so far, so the loop can append decoded ones after them. The
  // position still stands on the first backslash.
  scratch_.assign(text_.data() + start, pos_ - start);
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  auto read_hex4 = [&](std::uint32_t& out) {
    // The position does not pass the size, so this subtraction cannot wrap.
    if (size - pos_ < 4) return fail_at(size, std::string(kEofString));
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(text_[pos_]);
      ++pos_;
      if (h < 0) return fail_at(pos_, std::string(kInvalidEscape));
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  };
  while (pos_ < size) {
    unsigned char c = bytes[pos_];
    if (c == '"') {
      ++pos_;
      value = scratch_;
      return true;
    }
    if (c < 0x20) return fail_at(pos_ + 1, std::string(kControlCharInString));
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(bytes + pos_, bytes + size);
      if (n == 0) return fail_at(pos_ + 1, std::string(kInvalidCodePoint));
      scratch_.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ == size) return fail_at(size, std::string(kEofString));
    char escape = text_[pos_++];
    switch (escape) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // A unit from DC00 to DFFF is valid only as the second half of a pair, so it fails when it
        // comes first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_, std::string(kLoneLeadingSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= size) return fail_at(size, std::string(kEofString));
            return fail_at(pos_ + 1, std::string(kUnexpectedEndOfHexEscape));
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_, std::string(kLoneLeadingSurrogate));
          // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        quillpost_platform::unicode::append_utf8(scratch_, cp);
        break;
      }
      default:
        return fail_at(pos_, std::string(kInvalidEscape));
    }
  }
  return fail_at(size, std::string(kEofString));
}

// Scalars are read before the message is built, so it can name their value, and a malformed one
// reports its own syntax error instead. Arrays and objects are named without being read.
bool TextReader::fail_invalid_type(std::string_view expected) {
  ValueKind kind = ValueKind::null;
  if (!peek(kind)) return false;
  std::string found;
  switch (kind) {
    case ValueKind::null:
      if (!take_null()) return false;
      found = found_null();
      break;
    case ValueKind::boolean: {
      bool b = false;
      if (!take_bool(b)) return false;
      found = found_bool(b);
      break;
    }
    case ValueKind::number: {
      Number n;
      if (!take_number(n)) return false;
      found = n.describe();
      break;
    }
    case ValueKind::string: {
      std::string_view s;
      if (!take_string(s)) return false;
      found = found_string(s);
      break;
    }
    case ValueKind::array:
      found = found_sequence();
      break;
    case ValueKind::object:
      found = found_map();
      break;
  }
  return fail(invalid_type(found, expected));
}

bool TextReader::enter_array() {
  // The budget drops on entry and finish_array gives it back. Since it is tested after the
  // decrement, a budget of 128 allows 127 open containers.
  if (--remaining_depth_ == 0) return fail_peek(kRecursionLimit);
  ++pos_;
  // One flag serves all nesting levels: entering sets it, and finishing a child clears it, because
  // the parent has by then had its first item.
  first_ = true;
  return true;
}

bool TextReader::next_element(bool& more) {
  if (failed_) return false;
  skip_blanks();
  if (pos_ == text_.size()) return fail_at(pos_, std::string(kEofList));
  char c = text_[pos_];
  // The bracket is left unread, since finish_array consumes it and restores the depth.
  if (c == ']') {
    more = false;
    return true;
  }
  if (first_) {
    first_ = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_peek(kExpectedListCommaOrEnd);
  ++pos_;
  skip_blanks();
  if (pos_ == text_.size()) return fail_at(pos_, std::string(kEofValue));
  if (text_[pos_] == ']') return fail_peek(kTrailingComma);
  more = true;
  return true;
}

// Also catches a caller that stops early: after two elements of [1,2,3], the third is reported as
// trailing characters.
bool TextReader::finish_array() {
  if (failed_) return false;
  skip_blanks();
  if (pos_ == text_.size()) return fail_at(pos_, std::string(kEofList));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    first_ = false;
    return true;
  }
  if (c == ',') {
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_peek(kTrailingComma);
  }
  return fail_peek(kTrailingCharacters);
}

bool TextReader::enter_object() {
  if (--remaining_depth_ == 0) return fail_peek(kRecursionLimit);
  ++pos_;
  first_ = true;
  return true;
}

// When more comes back true, the colon has been consumed and the value is next. The key may be a
// view of scratch_, so use or copy it before reading that value.
bool TextReader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  skip_blanks();
  const std::size_t size = text_.size();
  if (pos_ == size) return fail_at(pos_, std::string(kEofObject));
  char c = text_[pos_];
  if (c == '}') {
    more = false;
    return true;
  }
  // Before the first key a comma is not accepted, so {,} fails the key check below.
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    skip_blanks();
    if (pos_ == size) return fail_at(pos_, std::string(kEofValue));
    c = text_[pos_];
    if (c == '}') return fail_peek(kTrailingComma);
  } else {
    return fail_peek(kExpectedObjectCommaOrEnd);
  }
  if (c != '"') return fail_peek(kKeyMustBeString);
  if (!take_string(key)) return false;
  skip_blanks();
  if (pos_ == size) return fail_at(pos_, std::string(kEofObject));
  if (text_[pos_] != ':') return fail_peek(kExpectedColon);
  ++pos_;
  more = true;
  return true;
}

bool TextReader::finish_object() {
  if (failed_) return false;
  skip_blanks();
  if (pos_ == text_.size()) return fail_at(pos_, std::string(kEofObject));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    ++remaining_depth_;
    first_ = false;
    return true;
  }
  if (c == ',') return fail_peek(kTrailingComma);
  return fail_peek(kTrailingCharacters);
}

// Runs the full token checks on what it throws away, so malformed text inside an ignored value
// still fails the read. The recursion is bounded by the depth budget that entering a container
// draws on.
bool TextReader::skip_value() {
  ValueKind kind = ValueKind::null;
  if (!peek(kind)) return false;
  switch (kind) {
    case ValueKind::null:
      return take_null();
    case ValueKind::boolean: {
      bool b = false;
      return take_bool(b);
    }
    case ValueKind::number: {
      Number n;
      return take_number(n);
    }
    case ValueKind::string: {
      std::string_view s;
      return take_string(s);
    }
    case ValueKind::array: {
      if (!enter_array()) return false;
      for (;;) {
        bool more = false;
        if (!next_element(more)) return false;
        if (!more) break;
        if (!skip_value()) return false;
      }
      return finish_array();
    }
    case ValueKind::object: {
      if (!enter_object()) return false;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!next_key(more, key)) return false;
        if (!more) break;
        if (!skip_value()) return false;
      }
      return finish_object();
    }
  }
  return false;
}

// Accepts two shapes: "name" alone has no content, while {"name": ...} does. After the second the
// caller reads the content and then calls variant_end, which gives back the depth taken here;
// after the first there is nothing to close.
bool TextReader::variant_begin(std::string_view& name, bool& has_content) {
  if (failed_) return false;
  skip_blanks();
  const std::size_t size = text_.size();
  if (pos_ == size) return fail_at(pos_, std::string(kEofValue));
  char c = text_[pos_];
  if (c == '"') {
    has_content = false;
    return take_string(name);
  }
  if (c != '{') return fail_invalid_type(kExpectStringOrMap);
  if (--remaining_depth_ == 0) return fail_peek(kRecursionLimit);
  ++pos_;
  skip_blanks();
  if (pos_ == size) return fail_at(pos_, std::string(kEofValue));
  if (text_[pos_] != '"') return fail_peek(kExpectedValue);
  if (!take_string(name)) return false;
  skip_blanks();
  if (pos_ == size) return fail_at(pos_, std::string(kEofObject));
  if (text_[pos_] != ':') return fail_peek(kExpectedColon);
  ++pos_;
  has_content = true;
  return true;
}

bool TextReader::variant_end() {
  if (failed_) return false;
  skip_blanks();
  if (pos_ == text_.size()) return fail_at(pos_, std::string(kEofObject));
  // The object holds exactly one entry, so a comma and a second key fail here.
  if (text_[pos_] != '}') return fail_peek(kExpectedValue);
  ++pos_;
  ++remaining_depth_;
  first_ = false;
  return true;
}

// Call it after the top-level value; without it, the 2 in "1 2" would go unnoticed.
bool TextReader::finish() {
  if (failed_) return false;
  skip_blanks();
  if (pos_ != text_.size()) return fail_peek(kTrailingCharacters);
  return true;
}

}  // namespace quillpost_contracts::json
