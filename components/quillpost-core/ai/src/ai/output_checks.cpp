// Fact extraction and the checks of the local model's answers.

#include "quillpost_core/ai/output_checks.hpp"
#include "ai_errors_internal.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

namespace quillpost_core::ai_runtime {

namespace {

constexpr std::size_t kMaxAnswerBytes = 24000;

/// The code point at `i` (advancing it); U+FFFD for a malformed sequence.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? 0xFFFD : c;
}

/// Words split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const UChar32 c = next_code_point(text, i);
    if (u_isUWhiteSpace(c)) {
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

std::string_view strip_marks(std::string_view word) {
  while (!word.empty() && is_trimmed_mark(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_trimmed_mark(word.back())) word.remove_suffix(1);
  return word;
}

bool contains_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

/// A refusal that names what it refused: "<reason>: <what>", the word cut to 40 characters. A name is
/// what the user needs to see to judge the answer; the reason alone leaves them guessing.
CoreError refused_naming(std::string_view reason, std::string_view what) {
  constexpr std::size_t kShownCharacters = 40;
  std::size_t i = 0;
  std::size_t characters = 0;
  while (i < what.size() && characters < kShownCharacters) {
    next_code_point(what, i);
    ++characters;
  }
  std::string text = std::string(reason) + ": " + std::string(what.substr(0, i));
  if (i < what.size()) text += "\u2026";
  return quillpost_core::ai_shared::refused(text);
}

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

using WordSet = std::set<std::string_view, std::less<>>;

/// Words frequent in German and not words of the other writing languages: a text holding one of them
/// capitalises its nouns, so a capital in mid-sentence says nothing about a name there.
const WordSet kGermanMarkers = {
    "aber",  "anbei",  "auch",   "auf",  "beim",  "bitte", "danke",  "das",  "dem",   "der",  "eine",
    "einem", "einen",  "einer",  "für",  "gerne", "grüße", "grüßen", "habe", "haben", "ich",  "ihnen",
    "ihre",  "ist",    "können", "mit",  "nicht", "oder",  "schon",  "sehr", "sich",  "sind", "und",
    "viele", "vielen", "vom",    "wenn", "wir",   "wird",  "würde",  "zum",  "zur"};

/// Forms of address before a name (lower case, without their full stop).
const WordSet kTitles = {"dhr",   "don",   "doña",   "dr",           "frau",   "heer", "herr",
                         "herrn", "m",     "madame", "mademoiselle", "meneer", "mevr", "mevrouw",
                         "miss",  "mlle",  "mme",    "monsieur",     "mr",     "mrs",  "ms",
                         "prof",  "señor", "señora", "señorita",     "sr",     "sra",  "srta"};

/// First words of a greeting line, after which the addressee's name follows.
const WordSet kSalutations = {
    "bedankt", "beste",   "bonjour",  "bonsoir",  "cher",      "chers",   "chère",   "chères", "dag",
    "danke",   "dear",    "estimada", "estimado", "estimados", "geachte", "gracias", "hallo",  "hello",
    "hey",     "hi",      "hoi",      "hola",     "liebe",     "lieber",  "liebes",  "merci",  "moin",
    "querida", "querido", "queridos", "salut",    "servus",    "sehr",    "thank",   "thanks"};

/// Words written with a capital in ordinary letters of the writing languages: polite pronouns, groups
/// one greets, closing phrases, and the English names of days, months and languages.
const WordSet kOrdinaryCapitalised = {
    "all",         "allemaal",   "amis",         "april",        "atentamente",  "august",
    "besten",      "best",       "cheers",       "collega's",    "colleagues",   "collègues",
    "compañeros",  "cordiales",  "cordialement", "damen",        "december",     "dein",
    "deine",       "dich",       "dir",          "du",           "dutch",        "english",
    "equipo",      "euch",       "euer",         "eure",         "everybody",    "everyone",
    "faithfully",  "february",   "french",       "freundlichen", "friday",       "friends",
    "german",      "greetings",  "groet",        "groeten",      "gruß",         "grüße",
    "grüßen",      "hartelijke", "herren",       "herzliche",    "herzlichen",   "iedereen",
    "ihnen",       "ihr",        "ihre",         "ihrem",        "ihren",        "ihrer",
    "ihres",       "january",    "july",         "june",         "kind",         "kollegen",
    "kolleginnen", "madam",      "many",         "march",        "may",          "monday",
    "november",    "october",    "ok",           "okay",         "regards",      "salutations",
    "saludo",      "saludos",    "saturday",     "september",    "sie",          "sincerely",
    "sir",         "spanish",    "sunday",       "team",         "thanks",       "thursday",
    "todas",       "todos",      "toutes",       "tous",         "tuesday",      "u",
    "ud",          "uds",        "usted",        "ustedes",      "uw",           "vd",
    "vds",         "viele",      "vielen",       "vous",         "vriendelijke", "warm",
    "warmest",     "wednesday",  "wishes",       "you",          "yours",        "zusammen"};

bool is_capitalised(std::string_view word) {
  std::size_t i = 0;
  const UChar32 first = next_code_point(word, i);
  return u_isupper(first) || u_istitle(first);
}

/// "I" and its contractions, an abbreviation in capitals ("OK", "PDF"), a title or one of the ordinary
/// capitalised words.
bool is_ordinary_capitalised(std::string_view word, std::string_view lower) {
  if (word == "I" || word.starts_with("I'") || word.starts_with("I\u2019")) return true;
  if (kTitles.contains(lower) || kOrdinaryCapitalised.contains(lower)) return true;
  std::size_t letters = 0;
  for (std::size_t i = 0; i < word.size();) {
    const UChar32 c = next_code_point(word, i);
    if (u_islower(c)) return false;
    if (u_isalpha(c)) ++letters;
  }
  return letters >= 2;
}

using quillpost_core::ai_shared::refused;

}  // namespace

std::string unicode_lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower();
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
        for (const char c : marker) value = std::min(1000u, value * 10 + static_cast<unsigned>(c - '0'));
        std::size_t after = delimiter + 1;
        const bool spaced = after < line.size() && u_isUWhiteSpace(next_code_point(line, after));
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

std::vector<std::string> unsupported_names(std::string_view source, std::string_view answer,
                                           const std::vector<std::string>& people) {
  std::set<std::string> known;
  const auto know = [&known](std::string_view text, bool every_part) {
    for (const auto raw : words_of(text)) {
      const std::string word = unicode_lower(strip_marks(raw));
      // An address names its person, and so does each part of a person's name: each run of letters of it
      // is a known word ("bob.smith@x" gives "bob" and "smith", "Berg-Smit" "berg" and "smit").
      if (every_part || word.find('@') != std::string::npos) {
        for (std::size_t i = 0; i < word.size();) {
          const std::size_t start = i;
          std::size_t next = i;
          while (next < word.size()) {
            std::size_t after = next;
            if (!u_isalpha(next_code_point(word, after))) break;
            next = after;
          }
          if (next > start) {
            known.insert(word.substr(start, next - start));
            i = next;
          } else {
            next_code_point(word, i);
          }
        }
      }
      known.insert(word);
    }
  };
  know(source, false);
  for (const auto& person : people) know(person, true);
  struct Word {
    std::string_view raw;
    bool line_start;
  };
  std::vector<Word> words;
  for (std::string_view rest = answer; !rest.empty();) {
    const auto end = rest.find('\n');
    bool first = true;
    for (const auto w : words_of(rest.substr(0, end))) {
      words.push_back({w, first});
      first = false;
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  std::set<std::string> lowered;
  for (const auto& w : words) lowered.insert(unicode_lower(strip_marks(w.raw)));
  const bool nouns_capitalised = std::any_of(lowered.begin(), lowered.end(),
                                             [](const std::string& w) { return kGermanMarkers.contains(w); });

  std::vector<std::string> names;
  bool sentence_start = true;
  bool in_greeting = false;
  bool after_title = false;
  for (const auto& [raw, line_start] : words) {
    if (line_start) {
      sentence_start = true;
      in_greeting = false;
      after_title = false;
    }
    const std::string_view word = strip_marks(raw);
    const std::string lower = unicode_lower(word);
    const bool starts = sentence_start;
    const bool name_place = in_greeting || after_title;
    const bool title = kTitles.contains(lower);
    // A sentence mark (or a colon, as in "Hello Ann: thanks ...") starts the next sentence; the full stop
    // of an abbreviated title ("Dr.", "Sr.") does not.
    sentence_start = !title && !raw.empty() &&
                     (raw.back() == '.' || raw.back() == '!' || raw.back() == '?' || raw.back() == ':');
    after_title = title;
    if (line_start && kSalutations.contains(lower)) {
      in_greeting = true;
      continue;
    }
    // The addressee of a greeting ends at its comma or mark ("Dear Ann, thanks ...").
    if (!raw.empty() && (raw.back() == ',' || sentence_start)) in_greeting = false;
    // A list marker ("2)", "-", "3.") leaves the item's first word a sentence start.
    const bool marker =
        word.empty() || raw == "-" || raw == "*" || raw == "\u2022" || raw == "\u2013" ||
        std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '+'; });
    if (marker) {
      sentence_start = sentence_start || starts;
      continue;
    }
    if (!is_capitalised(word) || is_ordinary_capitalised(word, lower)) continue;
    if (known.contains(lower)) continue;
    // Where a name is the one reading (after a greeting or a title) it is checked in every language;
    // elsewhere a capital is a name only in mid-sentence, and not in a text whose nouns all have one.
    if (!name_place && (starts || nouns_capitalised)) continue;
    names.emplace_back(word);
  }
  return names;
}

std::expected<void, CoreError> check_rewrite_output(std::string_view source, std::string_view answer) {
  if (answer.size() > kMaxAnswerBytes || is_blank(answer)) {
    return std::unexpected(refused("Local AI returned an empty or oversized rewrite"));
  }
  const auto source_facts = fact_tokens(source);
  const auto answer_facts = fact_tokens(answer);
  for (const auto& token : answer_facts) {
    if (!contains(source_facts, token))
      return std::unexpected(refused_naming("Local AI introduced an unsupported fact", token));
  }
  for (const auto& token : source_facts) {
    if (!contains(answer_facts, token))
      return std::unexpected(refused_naming("Local AI dropped a required fact", token));
  }
  if (const auto names = unsupported_names(source, answer); !names.empty()) {
    return std::unexpected(refused_naming("Local AI introduced an unsupported name", names.front()));
  }
  return {};
}

std::expected<void, CoreError> check_draft_output(std::string_view grounding, std::string_view answer,
                                                  const std::vector<std::string>& people) {
  if (answer.size() > kMaxAnswerBytes || is_blank(answer)) {
    return std::unexpected(refused("Local AI returned an empty or oversized draft"));
  }
  const auto grounding_runs = number_runs(grounding);
  for (const auto& run : number_runs(answer)) {
    const bool allowed = contains(grounding_runs, run) || (run == "00" && !grounding_runs.empty());
    if (!allowed)
      return std::unexpected(refused_naming("Local AI introduced an unsupported date or number", run));
  }
  const auto grounding_links = link_tokens(grounding);
  for (const auto& link : link_tokens(answer)) {
    if (!contains(grounding_links, link)) {
      return std::unexpected(refused_naming("Local AI introduced an unsupported address or link", link));
    }
  }
  if (const auto names = unsupported_names(grounding, answer, people); !names.empty()) {
    return std::unexpected(refused_naming("Local AI introduced an unsupported name", names.front()));
  }
  return {};
}

std::expected<void, CoreError> check_expanded_notes(const std::vector<std::string>& points,
                                                    std::string_view answer) {
  if (points.empty()) return {};
  const auto answer_runs = digit_runs(answer);
  const auto answer_facts = fact_tokens(answer);
  for (const auto& point : points) {
    for (const auto& run : digit_runs(point)) {
      if (!contains(answer_runs, run)) {
        return std::unexpected(
            refused_naming("Local AI omitted a date, address, link or placeholder from the notes", run));
      }
    }
    for (const auto& token : fact_tokens(point)) {
      const bool needed = token.find('@') != std::string::npos || token.find("http") != std::string::npos ||
                          token.front() == '[';
      if (needed && !contains(answer_facts, token)) {
        return std::unexpected(
            refused_naming("Local AI omitted a date, address, link or placeholder from the notes", token));
      }
    }
  }
  return {};
}

std::expected<void, CoreError> check_subject_output(std::string_view subject,
                                                    std::string_view current_subject) {
  if (subject.empty() || subject.size() > 120 || subject.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(refused("Local AI returned an invalid subject"));
  }
  const std::string lower = unicode_lower(subject);
  if (lower.starts_with("subject:")) return std::unexpected(refused("Local AI returned an invalid subject"));
  const std::string current_lower = unicode_lower(trim_front(current_subject));
  if (current_lower.starts_with("re:") && !lower.starts_with("re:")) {
    return std::unexpected(refused("Local AI dropped the reply subject prefix"));
  }
  return {};
}

}  // namespace quillpost_core::ai_runtime
