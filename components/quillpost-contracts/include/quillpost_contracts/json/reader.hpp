#pragma once
// The strict pull reader of JSON text.
//
// The codecs read records straight from text through this reader: it hands out one token at a
// time, keeps the nesting depth (at most 127 levels) and reports every failure with the
// standard texts and the line and column where it was found. After the first failure every
// call returns false and the error stays as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillpost_contracts/json/error.hpp"

namespace quillpost_contracts::json {

enum class ValueKind : std::uint8_t { null, boolean, number, string, array, object };

/// A JSON number in the kind the reader gave it: an integer from 0 to 18446744073709551615, an
/// integer from -1 to -9223372036854775808, or a fraction (everything else, "-0" included).
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, fraction };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double fraction = 0;

  /// "integer `5`", "integer `-5`" or "floating point `1.0`".
  std::string describe() const;
};

class TextReader {
 public:
  /// A text reader sees every member of an object, repeated ones included.
  static constexpr bool kSeesRepeatedKeys = true;

  explicit TextReader(std::string_view text) : text_(text) {}

  /// The kind of the next value, judged by its first byte; fails on end of input or a byte
  /// that starts no value.
  bool peek(ValueKind& kind) {
    if (failed_) return false;
    skip_blanks();
    if (pos_ == text_.size()) return fail_at(pos_, kEofValue);
    switch (text_[pos_]) {
      case 'n':
        kind = ValueKind::null;
        return true;
      case 't':
      case 'f':
        kind = ValueKind::boolean;
        return true;
      case '"':
        kind = ValueKind::string;
        return true;
      case '[':
        kind = ValueKind::array;
        return true;
      case '{':
        kind = ValueKind::object;
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        kind = ValueKind::number;
        return true;
      default:
        return fail_peek(kExpectedValue);
    }
  }

  // Each take_* follows a peek that gave its kind.
  bool take_null();
  bool take_bool(bool& value);
  bool take_number(Number& number);
  /// The string's content; valid until the next call on the reader.
  bool take_string(std::string_view& value);

  /// Fails with the invalid-type text describing the next value (scalars are read to describe
  /// them; an array is "sequence", an object "map"), unless reading it fails first.
  bool fail_invalid_type(std::string_view expected);

  bool enter_array();
  /// Before each element: `more` is false at the closing bracket (which stays unread).
  bool next_element(bool& more);
  /// Reads the closing bracket. Elements left over fail with "trailing comma" or "trailing
  /// characters".
  bool finish_array();

  bool enter_object();
  /// Before each member: reads the key and the colon; `more` is false at the closing brace.
  /// The key is valid until the next call on the reader.
  bool next_key(bool& more, std::string_view& key);
  bool finish_object();

  /// Reads over one well-formed value.
  bool skip_value();

  /// The start of an externally tagged variant: a string gives the name alone; an object gives
  /// its one key as the name and leaves the reader at the content. Anything else fails with the
  /// invalid-type text expecting "string or map".
  bool variant_begin(std::string_view& name, bool& has_content);
  /// The closing brace after a variant's content.
  bool variant_end();

  /// Nothing but blanks may follow the top-level value.
  bool finish();

  /// Fails at the current position with `text`; always returns false.
  bool fail(std::string text) { return fail_at(pos_, std::move(text)); }

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }
  std::size_t position() const { return pos_; }

 private:
  void skip_blanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  bool fail_peek(std::string_view text) {
    return fail_at(pos_ + 1 > text_.size() ? text_.size() : pos_ + 1, std::string(text));
  }
  bool fail_at(std::size_t index, std::string text);
  bool fail_at(std::size_t index, std::string_view text) { return fail_at(index, std::string(text)); }
  bool parse_ident(std::string_view rest);
  bool parse_string_slow(std::size_t start, std::string_view& value);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  // Whether the innermost open array or object has handed out no element yet. Closing a
  // container clears it: its parent has then handed out at least that container.
  bool first_ = false;
  bool failed_ = false;
  std::string scratch_;
  JsonError error_;
};

}  // namespace quillpost_contracts::json
