// Fact extraction and the checks of the local model's answers.

#include "quillpost_core/ai/output_checks.hpp"
#include "ai_errors_internal.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace quillpost_core::ai_runtime {

namespace {

// Decides whether text from the local model may be used, mainly by comparing the facts in it with
// the facts in the text it was based on. Text is cut into words or runs of digits, those that
// carry a fact are collected as strings, and the rewrite, draft and notes checks look for exact
// matches between two such lists. The subject check looks at form instead. Nothing is repaired: a
// check returns success or the first refusal it meets. No state is shared, so the checks do not
// depend on each other's order.
constexpr std::size_t kMaxAnswerBytes = 24000;

/// The code point at `i` (advancing it); U+FFFD for a malformed sequence.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  // U8_NEXT works on a signed 32-bit index, so the text must be short enough for its length to
  // fit. It moves past at least one byte even on malformed input, which is what lets the loops
  // built on this function end.
  UChar32 c = 0;
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? 0xFFFD : c;
}

/// Words split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  // The words are views into the caller's text and are valid only as long as that text is.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const UChar32 c = next_code_point(text, i);
    if (u_isUWhiteSpace(c)) {
      // Two spaces in a row leave at equal to start, so no empty word is added.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

bool is_trimmed_mark(char c) {
  return c == '!' || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == '.' || c == ':' ||
         c == ';' || c == '?';
}

// Square brackets are not among the trimmed marks, so a placeholder keeps the brackets that
// fact_tokens looks for: "([date])," becomes "[date]". Marks inside the word stay, so "10:30."
// becomes "10:30". A word made only of marks ends up empty.
std::string_view strip_marks(std::string_view word) {
  while (!word.empty() && is_trimmed_mark(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_trimmed_mark(word.back())) word.remove_suffix(1);
  return word;
}

bool contains_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at every character that is not an ASCII digit, so "10:30" gives "10" and "30". Runs stay
// text and keep leading zeros: "09" and "9" are different runs.
std::vector<std::string> digit_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      const std::size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      runs.emplace_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return runs;
}

// The match is exact, byte for byte, including upper and lower case.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string_view trim_front(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!u_isUWhiteSpace(next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

bool is_blank(std::string_view text) { return unicode_trim(text).empty(); }

using quillpost_core::ai_shared::refused;

}  // namespace

std::string unicode_lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string_view unicode_trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t next = first;
    if (!u_isUWhiteSpace(next_code_point(text, next))) break;
    first = next;
  }
  std::size_t last = text.size();
  while (last > first) {
    // Step back over one code point.
    std::size_t start = last - 1;
    while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding starts at the lead byte found above, because white space can take several bytes. A
    // no-break space at the end is C2 A0: the step back passes A0, stops at C2, and both bytes are
    // dropped together.
    std::size_t probe = start;
    if (!u_isUWhiteSpace(next_code_point(text, probe))) break;
    last = start;
  }
  return text.substr(first, last - first);
}

std::size_t unicode_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    next_code_point(text, i);
    ++count;
  }
  return count;
}

// A word counts as a fact when it holds an @, "http" or an ASCII digit, or is bracketed at both
// ends. "Call Ann at 3pm, [place]." gives "3pm" and "[place]". Duplicates and text order are kept.
std::vector<std::string> fact_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (const auto raw : words_of(text)) {
    const std::string_view word = strip_marks(raw);
    if (word.empty()) continue;
    const bool fact = word.find('@') != std::string_view::npos ||
                      word.find("http") != std::string_view::npos || contains_digit(word) ||
                      (word.front() == '[' && word.back() == ']');
    if (fact) tokens.emplace_back(word);
  }
  return tokens;
}

// Collects digit runs like digit_runs, but leaves out the number that opens a list item, so that a
// numbered answer is not taken to contain new figures. "2. Meet at 10:30" gives only "10" and
// "30".
std::vector<std::string> number_runs(std::string_view text) {
  std::vector<std::string> runs;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_front(line);
    const auto delimiter = line.find_first_of(".)");
    if (delimiter != std::string_view::npos && delimiter > 0) {
      std::string_view marker = line.substr(0, delimiter);
      if (marker.starts_with('+')) marker.remove_prefix(1);
      const bool digits = !marker.empty() && std::all_of(marker.begin(), marker.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        unsigned value = 0;
        // Capping at 1000 on every step keeps a very long row of digits from overflowing; anything
        // capped is still far above the limit of 20 below.
        for (const char c : marker) value = std::min(1000u, value * 10 + static_cast<unsigned>(c - '0'));
        std::size_t after = delimiter + 1;
        const bool spaced = after < line.size() && u_isUWhiteSpace(next_code_point(line, after));
        // White space after the delimiter separates a list marker from a decimal: "3. Call" loses
        // its 3, while "3.5 kg" keeps both runs. "25. May" keeps 25 because it is above 20.
        if (value >= 1 && value <= 20 && spaced) line = line.substr(delimiter + 1);
      }
    }
    for (auto& run : digit_runs(line)) runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<std::string> link_tokens(std::string_view text) {
  std::vector<std::string> links;
  for (auto& token : fact_tokens(text)) {
    if (token.find('@') != std::string::npos || token.find("http") != std::string::npos)
      links.push_back(std::move(token));
  }
  return links;
}

// Facts must match in both directions: a new token in the answer is refused, and so is a source
// token that went missing. Only presence counts, so facts may move or be repeated. The size limit
// is in bytes.
std::expected<void, CoreError> check_rewrite_output(std::string_view source, std::string_view answer) {
  if (answer.size() > kMaxAnswerBytes || is_blank(answer)) {
    return std::unexpected(refused("Local AI returned an empty or oversized rewrite"));
  }
  const auto source_facts = fact_tokens(source);
  const auto answer_facts = fact_tokens(answer);
  for (const auto& token : answer_facts) {
    if (!contains(source_facts, token))
      return std::unexpected(refused("Local AI introduced an unsupported fact"));
  }
  for (const auto& token : source_facts) {
    if (!contains(answer_facts, token)) return std::unexpected(refused("Local AI dropped a required fact"));
  }
  return {};
}

// Works in one direction only: a draft may leave out grounding facts but may not add numbers,
// addresses or links.
std::expected<void, CoreError> check_draft_output(std::string_view grounding, std::string_view answer) {
  if (answer.size() > kMaxAnswerBytes || is_blank(answer)) {
    return std::unexpected(refused("Local AI returned an empty or oversized draft"));
  }
  const auto grounding_runs = number_runs(grounding);
  for (const auto& run : number_runs(answer)) {
    // A whole hour may be written out: with "at 10" in the grounding, "10:00" gives the runs "10"
    // and "00", and the second passes through this exception. It needs at least one number in the
    // grounding.
    const bool allowed = contains(grounding_runs, run) || (run == "00" && !grounding_runs.empty());
    if (!allowed) return std::unexpected(refused("Local AI introduced an unsupported date or number"));
  }
  const auto grounding_links = link_tokens(grounding);
  for (const auto& link : link_tokens(answer)) {
    if (!contains(grounding_links, link))
      return std::unexpected(refused("Local AI introduced an unsupported address or link"));
  }
  return {};
}

// The reverse of the draft check: everything needed from the notes must appear in the answer,
// while additions are not examined here. With no points there is nothing to require and any answer
// passes.
std::expected<void, CoreError> check_expanded_notes(const std::vector<std::string>& points,
                                                    std::string_view answer) {
  if (points.empty()) return {};
  constexpr std::string_view kOmitted =
      "Local AI omitted a date, address, link or placeholder from the notes";
  const auto answer_runs = digit_runs(answer);
  const auto answer_facts = fact_tokens(answer);
  for (const auto& point : points) {
    for (const auto& run : digit_runs(point)) {
      if (!contains(answer_runs, run)) return std::unexpected(refused(kOmitted));
    }
    for (const auto& token : fact_tokens(point)) {
      // Other words with digits are not required whole, since their runs were checked above. A
      // note saying "10:30" is therefore met by "10.30" in the answer.
      const bool needed = token.find('@') != std::string::npos || token.find("http") != std::string::npos ||
                          token.front() == '[';
      if (needed && !contains(answer_facts, token)) return std::unexpected(refused(kOmitted));
    }
  }
  return {};
}

std::expected<void, CoreError> check_subject_output(std::string_view subject,
                                                    std::string_view current_subject) {
  // The limit of 120 counts bytes, and a line break is refused because a subject has to stay on
  // one line.
  if (subject.empty() || subject.size() > 120 || subject.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(refused("Local AI returned an invalid subject"));
  }
  const std::string lower = unicode_lower(subject);
  if (lower.starts_with("subject:")) return std::unexpected(refused("Local AI returned an invalid subject"));
  const std::string current_lower = unicode_lower(trim_front(current_subject));
  // Only the current subject had its leading white space removed, so the new one must begin with
  // the reply prefix at its very first character. Case does not matter: "RE: Plan" satisfies "Re:
  // Plan".
  if (current_lower.starts_with("re:") && !lower.starts_with("re:")) {
    return std::unexpected(refused("Local AI dropped the reply subject prefix"));
  }
  return {};
}

}  // namespace quillpost_core::ai_runtime
