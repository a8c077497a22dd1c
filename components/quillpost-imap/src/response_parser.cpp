/*
 * Cuts one IMAP server response out of a growing byte buffer and turns it into a tree of values.
 * parse_response walks the buffer line by line and jumps over literals until it finds the line
 * that ends the response, then gives exactly that frame to a recursive-descent parser. Between
 * calls the ResponseParserState remembers where to resume and what the first line was, so after
 * NeedMore the caller must pass the same bytes again with more appended. Line, literal, nesting,
 * response and memory limits are enforced along the way, and breaking one ends in a ParseError.
 */
#include "quillpost_imap/wire/response_parser.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quillpost_imap::wire {
namespace {

// Changes ASCII letters only and ignores the locale, so protocol words compare the same
// everywhere.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// Gives at most 32 characters for an error report, with a dot for each byte outside printable
// ASCII, so line breaks and control bytes from the server do not reach it. An offset at or past
// the end gives an empty text.
std::string excerpt_at(std::string_view frame, std::size_t offset) {
  std::string out;
  for (std::size_t i = offset; i < frame.size() && out.size() < 32; ++i) {
    const auto c = static_cast<unsigned char>(frame[i]);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return out;
}

// What a text takes beyond its string object: nothing while it fits the object's own room, else its
// allocation and the allocator's bookkeeping.
constexpr std::size_t kAllocationOverhead = 16;
std::size_t text_heap(const std::string& text) {
  // An empty string's capacity is the room inside the object itself. Where that is 15, a text of
  // capacity 30 counts as 30 + 1 for the terminator + 16 = 47.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 + kAllocationOverhead : 0;
}
std::size_t list_heap(const std::vector<Value>& items) {
  // Counts capacity rather than size, since a vector holds its spare slots in memory too.
  return items.capacity() == 0 ? 0 : items.capacity() * sizeof(Value) + kAllocationOverhead;
}
// A value's memory beyond the object itself (which its list's room already counts).
std::size_t value_heap(const Value& v) {
  std::size_t n = text_heap(v.text) + list_heap(v.items);
  for (const Value& item : v.items) n += value_heap(item);
  return n;
}

// The literal count at the end of a line ("{12}", "{12+}", "~{12}"), if any.
std::optional<std::size_t> literal_count(std::string_view line, std::size_t max_literal, bool& too_large) {
  too_large = false;
  // Expects the line without its CR and LF; the closing brace has to be the very last character.
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  std::size_t digits_end = line.size();
  std::size_t start = digits_end;
  while (start > 0 && is_digit(line[start - 1])) --start;
  // Refuses braces without digits and digits without an opening brace. In "X {12+}" the brace and
  // the plus are dropped, start stops at the 1, and the character before it is '{'.
  if (start == digits_end || start == 0 || line[start - 1] != '{') return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = start; i < digits_end; ++i) {
    n = n * 10 + static_cast<std::size_t>(line[i] - '0');
    // Tested after each digit, so an overlong run of digits stops at the first value past the
    // limit instead of being multiplied further. too_large tells the caller this case from a line
    // that has no literal.
    if (n > max_literal) {
      too_large = true;
      return std::nullopt;
    }
  }
  return n;
}

// Whether the first line is a status response or a continuation, whose text never carries literals.
bool is_status_line(std::string_view line) {
  // Text such as "* OK see {12}" only looks like a literal; treating it as one would leave the
  // parser waiting for twelve octets that are not coming.
  if (!line.empty() && line[0] == '+') return true;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  const auto sp2 = rest.find(' ');
  // When there is no second space, sp2 is npos and substr takes all the rest, so "A1 OK" without
  // text is recognised too.
  const std::string word = upper_text(rest.substr(0, sp2));
  return word == "OK" || word == "NO" || word == "BAD" || word == "PREAUTH" || word == "BYE";
}

// Recursive-descent parser for one complete frame, literals included. It only views the frame and
// refers to the limits, so both must outlive it, while the values it returns own their text. The
// methods share pos_, which is also the place an error reports; an instance serves a single
// response() call.
class FrameParser {
 public:
  FrameParser(std::string_view frame, const ParserLimits& limits) : s_(frame), limits_(limits) {}

  // Stops a response whose values would take more than one command may hold, before they are all built.
  bool over_budget() const { return parsed_ > limits_.max_untagged_per_command; }

  // The first character picks the form: '+' is a continuation, '*' untagged data or status, and
  // anything else must be a tag followed by a status.
  std::expected<Response, ParseError> response() {
    Response r;
    if (peek() == '+') {
      ++pos_;
      r.kind = Response::Kind::Continuation;
      if (peek() == ' ') ++pos_;
      r.text = std::string(rest_of_line());
      return finish(std::move(r));
    }
    if (peek() == '*') {
      ++pos_;
      if (!eat(' ')) return fail("untagged");
      r.kind = Response::Kind::Untagged;
      return untagged(std::move(r));
    }
    r.kind = Response::Kind::Tagged;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_tag_char(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("tag");
    r.tag = std::string(s_.substr(start, pos_ - start));
    if (!eat(' ')) return fail("tag");
    auto st = status_word();
    // In IMAP, PREAUTH and BYE exist only as untagged responses; a command is completed by OK, NO
    // or BAD.
    if (!st || *st == Status::Preauth || *st == Status::Bye) return fail("resp-cond-state");
    auto resp = QP_TRY(resp_text(*st));
    r.status = std::move(resp);
    return finish(std::move(r));
  }

 private:
  static bool is_tag_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
           c != '\\' && c != '+';
  }
  // Wider than a strict atom: backslash, '*', '%' and ']' pass, so flags such as \Seen and \* are
  // read as atoms. Callers that care about brackets test for them separately.
  static bool is_atom_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '(' && c != ')' && c != '{' && c != '"';
  }

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  bool eat(char c) {
    // peek() answers '\0' at the end of the frame, so the position is tested as well to keep that
    // from counting as a real character.
    if (peek() == c && pos_ < s_.size()) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::unexpected<ParseError> fail(std::string rule) const {
    return std::unexpected(ParseError{pos_, std::move(rule), excerpt_at(s_, pos_)});
  }
  std::string_view rest_of_line() {
    const std::size_t start = pos_;
    while (!at_line_end()) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // Accepts CRLF or a bare LF, and only as the very end of the frame; anything the grammar left
  // unread is an error, not silently dropped.
  std::expected<Response, ParseError> finish(Response r) {
    if (eat('\r')) {
      if (!eat('\n')) return fail("CRLF");
    } else if (!eat('\n')) {
      return fail("CRLF");
    }
    if (pos_ != s_.size()) return fail("CRLF");
    return r;
  }

  std::optional<Status> status_word() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_atom_char(s_[pos_]) && s_[pos_] != '[') ++pos_;
    const std::string word = upper_text(s_.substr(start, pos_ - start));
    if (word == "OK") return Status::Ok;
    if (word == "NO") return Status::No;
    if (word == "BAD") return Status::Bad;
    if (word == "PREAUTH") return Status::Preauth;
    if (word == "BYE") return Status::Bye;
    // Steps back on a miss so that untagged() can read the same word again as a number or a
    // keyword.
    pos_ = start;
    return std::nullopt;
  }

  // Reads what follows the status word. In "OK [UIDVALIDITY 17] UIDs valid" the code name becomes
  // UIDVALIDITY, its arguments "17" and the text "UIDs valid".
  std::expected<StatusResponse, ParseError> resp_text(Status st) {
    StatusResponse out;
    out.status = st;
    if (at_line_end()) return out;  // "A1 OK" without text is common enough to accept
    if (!eat(' ')) return fail("resp-text");
    if (peek() == '[') {
      ++pos_;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && is_atom_char(s_[pos_]) && s_[pos_] != ']') ++pos_;
      if (pos_ == start) return fail("resp-text-code");
      ResponseCode code;
      code.name = upper_text(s_.substr(start, pos_ - start));
      if (eat(' ')) {
        // The arguments stay raw text up to the first ']' and are not parsed into values;
        // capabilities_of splits them itself.
        const std::size_t args = pos_;
        while (!at_line_end() && s_[pos_] != ']') ++pos_;
        code.arguments = std::string(s_.substr(args, pos_ - args));
      }
      if (!eat(']')) return fail("resp-text-code");
      out.code = std::move(code);
      eat(' ');
    }
    out.text = std::string(rest_of_line());
    return out;
  }

  std::expected<Response, ParseError> untagged(Response r) {
    // Tried first, because "OK" or "BYE" would otherwise pass as an ordinary keyword.
    if (auto st = status_word()) {
      auto resp = QP_TRY(resp_text(*st));
      r.status = std::move(resp);
      return finish(std::move(r));
    }
    if (is_digit(peek())) {
      std::uint64_t n = 0;
      const std::size_t start = pos_;
      while (is_digit(peek())) {
        n = n * 10 + static_cast<std::uint64_t>(s_[pos_++] - '0');
        // The test on each digit keeps n far below the 64-bit range and ensures that the cast to
        // 32 bits is exact.
        if (n > 0xFFFFFFFFull) return fail("number");
      }
      // The largest 32-bit number has ten digits, so a longer run that got this far is padded with
      // leading zeros, such as 00000000012.
      if (pos_ - start > 10) return fail("number");
      r.number = static_cast<std::uint32_t>(n);
      if (!eat(' ')) return fail("message-data");
    }
    // With the number already taken, "* 12 FETCH (...)" leaves FETCH as the keyword, and the list
    // after it becomes the first entry of data.
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_atom_char(s_[pos_]) && s_[pos_] != '[' && s_[pos_] != ']') ++pos_;
    if (pos_ == start) return fail("keyword");
    r.keyword = upper_text(s_.substr(start, pos_ - start));
    while (eat(' ')) {
      if (at_line_end()) break;  // trailing space
      auto v = QP_TRY(value(0));
      QP_CHECK(push(r.data, std::move(v)));
    }
    return finish(std::move(r));
  }

  // Reads one value and leaves pos_ just behind it. The depth limit bounds the recursion and so
  // the stack: top-level values have depth 0, and each enclosing list adds one.
  std::expected<Value, ParseError> value(std::size_t depth) {
    if (depth > limits_.max_depth) return fail("list");
    const char c = peek();
    if (c == '(') {
      ++pos_;
      Value list;
      list.kind = Value::Kind::List;
      if (eat(')')) return list;
      for (;;) {
        auto item = QP_TRY(value(depth + 1));
        QP_CHECK(push(list.items, std::move(item)));
        if (eat(')')) return list;
        if (!eat(' ')) return fail("list");
        // Tolerate a space before the closing parenthesis.
        if (eat(')')) return list;
      }
    }
    if (c == '"') return quoted();
    if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) return literal();
    return atom();
  }

  // Appends a finished value, counting what it and the list's growth take.
  std::expected<void, ParseError> push(std::vector<Value>& list, Value v) {
    // Only the growth of the list's allocation is added: from capacity 4 to 8 that is four more
    // Value objects, and nothing while spare slots remain. The items inside v were counted when
    // they were pushed into its own list, so only its text is added here.
    const std::size_t before = list_heap(list);
    parsed_ += text_heap(v.text);
    list.push_back(std::move(v));
    parsed_ += list_heap(list) - before;
    if (over_budget()) return fail("response");
    return {};
  }

  // Starts at the opening quote. A backslash may stand only before a quote or another backslash,
  // so "a\"b" gives a"b, and a line break inside the quotes is an error.
  std::expected<Value, ParseError> quoted() {
    ++pos_;
    Value v;
    v.kind = Value::Kind::String;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n') return fail("quoted");
      const char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\\') {
        if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\\')) return fail("quoted-specials");
        v.text += s_[pos_++];
      } else {
        v.text += c;
      }
    }
  }

  // Takes exactly the announced number of octets as they are, so line breaks, quotes and
  // parentheses inside carry no meaning: {5}, a line break and hello give a five-character string.
  std::expected<Value, ParseError> literal() {
    eat('~');
    ++pos_;  // '{'
    std::size_t n = 0;
    const std::size_t start = pos_;
    while (is_digit(peek())) {
      n = n * 10 + static_cast<std::size_t>(s_[pos_++] - '0');
      if (n > limits_.max_literal) return fail("literal");
    }
    if (pos_ == start) return fail("literal");
    eat('+');
    if (!eat('}')) return fail("literal");
    eat('\r');
    if (!eat('\n')) return fail("literal");
    // pos_ never passes the end of the frame, so the subtraction cannot wrap.
    if (s_.size() - pos_ < n) return fail("literal");
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::string(s_.substr(pos_, n));
    pos_ += n;
    return v;
  }

  std::expected<Value, ParseError> atom() {
    const std::size_t start = pos_;
    int bracket = 0;
    // After a section closes the scan goes on, which keeps "BODY[TEXT]<0>" together as one atom.
    while (pos_ < s_.size()) {
      const char ch = s_[pos_];
      if (bracket > 0) {
        // Inside a section ("BODY[HEADER.FIELDS (FROM TO)]") spaces and parentheses belong to the atom.
        if (ch == '\r' || ch == '\n') break;
        if (ch == '[') ++bracket;
        if (ch == ']') --bracket;
        ++pos_;
        continue;
      }
      if (ch == '[') {
        ++bracket;
        ++pos_;
        continue;
      }
      // An opening brace is accepted here although is_atom_char refuses it. value() sends a
      // leading brace to literal(), so only one inside an atom gets this far.
      if (!is_atom_char(ch) && ch != '{') break;
      if (ch == ']') break;
      ++pos_;
    }
    // The line ended while a section was still open.
    if (bracket != 0) return fail("section");
    if (pos_ == start) return fail("atom");
    Value v;
    const std::string_view text = s_.substr(start, pos_ - start);
    // Matches NIL in either case and leaves the text empty; a quoted "NIL" goes through quoted()
    // and stays a string.
    if (upper_text(text) == "NIL") {
      v.kind = Value::Kind::Nil;
      return v;
    }
    // Nineteen digits always fit in 64 bits, while twenty may not; longer runs stay atoms. The
    // text is kept beside the number, so leading zeros are not lost.
    if (text.size() <= 19 && std::all_of(text.begin(), text.end(), is_digit)) {
      v.kind = Value::Kind::Number;
      for (char d : text) v.number = v.number * 10 + static_cast<std::uint64_t>(d - '0');
      v.text = std::string(text);
      return v;
    }
    v.kind = Value::Kind::Atom;
    v.text = std::string(text);
    return v;
  }

  std::string_view s_;
  const ParserLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t parsed_ = 0;  // what the values built so far take (texts of nested lists counted as pushed)
};

}  // namespace

// Measures the finished response as a whole, including the tag, keyword and status texts that the
// running count in push() leaves out.
std::size_t parsed_size(const Response& response) {
  std::size_t n = sizeof(Response) + text_heap(response.tag) + text_heap(response.keyword) +
                  text_heap(response.text) + list_heap(response.data);
  if (response.status) {
    n += text_heap(response.status->text);
    if (response.status->code)
      n += text_heap(response.status->code->name) + text_heap(response.status->code->arguments);
  }
  for (const Value& v : response.data) n += value_heap(v);
  return n;
}

// Servers announce capabilities in two ways, as "* CAPABILITY IMAP4rev1 IDLE" or as a code in a
// status such as "* OK [CAPABILITY IMAP4rev1 IDLE]". Both give the names in the order sent, with
// their case and duplicates unchanged; any other response gives an empty list.
std::vector<std::string> capabilities_of(const Response& response) {
  std::vector<std::string> out;
  if (response.kind == Response::Kind::Untagged && response.keyword == "CAPABILITY") {
    for (const Value& v : response.data) {
      if (v.kind == Value::Kind::Atom || v.kind == Value::Kind::Number) out.push_back(v.text);
    }
    return out;
  }
  if (response.status && response.status->code && response.status->code->name == "CAPABILITY") {
    std::string_view args = response.status->code->arguments;
    while (!args.empty()) {
      const auto sp = args.find(' ');
      // A space at position 0 means two spaces in a row or a leading one, and no empty name is
      // added for it.
      if (sp != 0) out.emplace_back(args.substr(0, sp));
      if (sp == std::string_view::npos) break;
      args.remove_prefix(sp + 1);
    }
  }
  return out;
}

std::expected<Step, ParseError> parse_response(std::span<const std::byte> bytes, ResponseParserState& state) {
  const std::string_view buf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const ParserLimits& limits = state.limits;
  // Resumes at the line where the last call stopped; the min keeps the position inside the buffer
  // if it is now shorter.
  std::size_t pos = std::min(state.scanned, buf.size());
  for (;;) {
    const auto nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) {
      const std::size_t line_start = pos;
      // Remember how far we looked; the line start is recovered from `scanned` next time.
      if (buf.size() - line_start > limits.max_line)
        return std::unexpected(ParseError{line_start, "line", excerpt_at(buf, line_start)});
      if (buf.size() > limits.max_response)
        return std::unexpected(ParseError{0, "response", excerpt_at(buf, 0)});
      // Stores the start of the unfinished line, not the end of the buffer, because its length and
      // its closing literal count can be judged only on the whole line.
      state.scanned = line_start;
      return NeedMore{};
    }
    std::string_view line = buf.substr(pos, nl - pos);
    if (line.size() > limits.max_line) return std::unexpected(ParseError{pos, "line", excerpt_at(buf, pos)});
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the very first line decides whether literals may occur. Lines after a literal continue
    // the same response, and the flag survives NeedMore so that they are not taken for a new one.
    if (!state.first_line_done) {
      state.first_line_done = true;
      state.literals_allowed = !is_status_line(line);
    }
    bool too_large = false;
    std::optional<std::size_t> count;
    if (state.literals_allowed) count = literal_count(line, limits.max_literal, too_large);
    if (too_large) return std::unexpected(ParseError{pos, "literal", excerpt_at(buf, pos)});
    if (!count) {
      // A line that ends without a literal count closes the response, so the frame runs from the
      // start of the buffer through this line feed.
      const std::size_t end = nl + 1;
      if (end > limits.max_response) return std::unexpected(ParseError{0, "response", excerpt_at(buf, 0)});
      FrameParser parser(buf.substr(0, end), limits);
      auto response = parser.response();
      // Reset before the result is looked at, so after success or a parse failure the state is
      // ready for a new response with the same limits.
      state = ResponseParserState{.limits = limits};
      if (!response) return std::unexpected(response.error());
      const std::size_t parsed = parsed_size(*response);
      if (parsed > limits.max_untagged_per_command)
        return std::unexpected(ParseError{0, "response", excerpt_at(buf, 0)});
      // `end` is the number of bytes the response took from the front of the buffer, and `parsed`
      // the memory it occupies.
      return Parsed{std::move(*response), end, parsed};
    }
    // In "A {3}", CRLF, "abc", CRLF the first line feed is at 6, so the literal ends at 7 + 3 =
    // 10. The scan goes on there, finds an empty line and ends the frame at 12.
    const std::size_t literal_end = nl + 1 + *count;
    if (literal_end > limits.max_response)
      return std::unexpected(ParseError{0, "response", excerpt_at(buf, 0)});
    if (buf.size() < literal_end) {
      state.scanned = pos;  // rescan this line once the literal has arrived
      // The total buffer size needed before the scan can get past this literal; calling again with
      // less only returns here.
      state.awaited = literal_end;
      return NeedMore{};
    }
    pos = literal_end;
  }
}

}  // namespace quillpost_imap::wire
