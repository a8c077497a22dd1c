// Whether the instruction asks to send now, asks for a draft, and grounds a planned action.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "instruction_text.hpp"
#include "quillpost_core/assistant/ai_assistant/instruction.hpp"

namespace quillpost_core::ai_runtime::assistant {

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the text helpers of this reader

// The straight apostrophe is judged by its neighbours: between two alphanumeric characters, as in
// "don't", it belongs to the word; elsewhere, as around 'hello', it quotes.
bool is_quotation_mark(const std::u32string& text, std::size_t i) {
  const char32_t c = text[i];
  if (c == U'"' || c == U'\u201C' || c == U'\u201D' || c == U'\u2018' || c == U'\u2019') return true;
  if (c != U'\'') return false;
  // An apostrophe at either end of the text lacks a neighbour; returning here also keeps the next
  // line from indexing outside the text.
  if (i == 0 || i + 1 == text.size()) return true;
  return !(is_alphanumeric(text[i - 1]) && is_alphanumeric(text[i + 1]));
}

struct Stripped {
  std::string text;
  /// A quotation mark was left without a partner, so the rest of the text was dropped.
  bool unbalanced = false;
};

// Lines that begin with '>' are dropped first and quoted passages second, so a stray quotation
// mark inside a dropped line cannot flip the state for the lines that stay.
Stripped strip(std::string_view instruction) {
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  while (start < instruction.size()) {
    std::size_t end = instruction.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = instruction.size();
    std::string_view line = instruction.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_start(line).starts_with('>')) {
      // The newline goes between kept lines, so dropping the opening lines leaves no empty line in
      // front.
      if (!first) joined.push_back('\n');
      joined.append(line);
      first = false;
    }
    // For the last line this moves past the size and ends the loop; a final newline therefore adds
    // no empty line.
    start = end + 1;
  }
  const std::u32string chars = characters(joined);
  std::u32string out;
  bool inside = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_quotation_mark(chars, i)) {
      // One flag serves all kinds of mark, so any mark closes any other. The space keeps
      // neighbours apart: stuur"x"nu becomes "stuur", two spaces, "nu" instead of "stuurnu".
      out.push_back(U' ');
      inside = !inside;
    } else if (!inside) {
      out.push_back(chars[i]);
    }
  }
  return {utf8(out), inside};
}

// Compared as whole words with lower-cased text, so entries must be lower case. The size has to
// follow the list: too many entries do not compile, too few leave empty entries at the end.
constexpr std::array<std::string_view, 109> kDeferralWords = {
    // conditions, order and waiting
    "na", "if", "als", "but", "mits", "maar", "when", "once", "wait", "hold", "later", "zodra", "eerst",
    "wacht", "after", "until", "first", "straks", "binnen", "indien", "totdat", "tenzij", "before", "unless",
    "wanneer", "whenever",
    // review and approval
    "check", "review", "akkoord", "confirm", "bevestig", "approval", "controleer", "permission",
    "toestemming", "goedkeuring", "bevestiging", "confirmation",
    // days and parts of days
    "today", "vandaag", "morgen", "tomorrow", "overmorgen", "vanavond", "vannacht", "vanmiddag", "tonight",
    "evening", "afternoon", "next", "komende", "volgende",
    // planning
    "schedule", "scheduled", "gepland", "inplannen",
    // units of time
    "uur", "uren", "hour", "hours", "dag", "dagen", "day", "days", "week", "weken", "weeks", "minuut",
    "minuten", "minute", "minutes", "maand", "maanden", "month", "months",
    // weekdays
    "maandag", "dinsdag", "woensdag", "donderdag", "vrijdag", "zaterdag", "zondag", "monday", "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday",
    // months
    "januari", "january", "februari", "february", "maart", "march", "april", "mei", "may", "juni", "june",
    "juli", "july", "augustus", "august", "september", "oktober", "october", "november", "december"};

bool is_deferral_word(std::string_view word) {
  return std::find(kDeferralWords.begin(), kDeferralWords.end(), word) != kDeferralWords.end();
}

// `send_refused` keeps these characters inside its words so that "14:30" or "3/4" stays in one
// piece; the price is that "tomorrow." keeps its full stop, which `defers` takes off.
bool is_date_mark(char32_t c) { return c == U'-' || c == U'.' || c == U'/' || c == U':'; }

// A deferral word, also when punctuation of the sentence follows it ("tomorrow.", "monday:").
bool defers(std::string word) {
  if (is_deferral_word(word)) return true;
  while (!word.empty() && is_date_mark(static_cast<unsigned char>(word.back()))) word.pop_back();
  // A word made of marks alone, such as "-", is empty by now and defers nothing.
  return !word.empty() && is_deferral_word(word);
}

// A written date or clock time: a digit first, and a date mark anywhere.
bool is_written_date_or_time(std::string_view word) {
  return !word.empty() && word.front() >= '0' && word.front() <= '9' &&
         word.find_first_of("-./:") != std::string_view::npos;
}

// One of the send-wording tests that forbid sending now holds for the lower-cased text `t`.
bool send_refused(std::string_view t) {
  // Any single hit below refuses. The tests lean towards refusing, as a missed deferral would let
  // a message go out too early.
  const auto words = cut(t, [](char32_t c) { return !is_alphanumeric(c) && !is_date_mark(c); });
  for (const auto& word : words) {
    if (defers(word) || is_written_date_or_time(word)) return true;
  }
  // Looks for three words in a row, such as "om 14 u" or "at 9 h". Writing the bound as i + 2
  // keeps it from wrapping when there are fewer than two words.
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] != "om" && words[i] != "at") continue;
    const auto& hour = words[i + 1];
    if (!all_ascii_digits(hour)) continue;
    const std::string_view digits =
        std::string_view(hour).substr(std::min(hour.find_first_not_of('0'), hour.size()));
    // Leading zeros are gone here: "09" is read as "9", and "00" becomes empty and passes as
    // midnight. "24" is no hour. Testing the length first means `std::stoi` gets two digits at
    // most and cannot overflow.
    if (digits.size() > 2 || (digits.size() == 2 && std::stoi(std::string(digits)) > 23)) continue;
    const auto& unit = words[i + 2];
    if (unit == "h" || unit == "u" || unit == "uur" || unit == "hours") return true;
  }
  // Cut at everything that is not a letter, unlike the words above, so "not-now" yields "not"
  // while "nothing" does not match "no".
  for (const auto& run : cut(t, [](char32_t c) { return !is_alphabetic(c); })) {
    for (std::string_view negative :
         {"no", "not", "niet", "geen", "kein", "keine", "never", "zonder", "jamais", "without"}) {
      if (run == negative) return true;
    }
  }
  // Searched as substrings, so "concept" also catches "conceptmail". "don't send" has to be a
  // phrase because the cut above turns "don't" into "don" and "t".
  for (std::string_view phrase :
       {"niet versturen", "niet verzenden", "niet sturen", "stuur niet", "verstuur niet", "do not send",
        "don't send", "concept", "draft", "voorstel"}) {
    if (contains(t, phrase)) return true;
  }
  return false;
}

// An opening counts at the start of the text, a joined form anywhere after it. The spaces in the
// phrases keep "sender" from passing as "send".
bool send_asked(std::string_view t) {
  const std::string_view s = trim_start(t);
  for (std::string_view opening : {"verstuur ", "verzend ", "stuur ", "send ", "senden ", "envoyer "}) {
    if (s.starts_with(opening)) return true;
  }
  for (std::string_view joined : {" en verstuur ", " en verzend ", " en stuur ", " and send ",
                                  " daarna verstuur ", " vervolgens verstuur "}) {
    if (contains(s, joined)) return true;
  }
  return false;
}

// The lower-cased stripped instruction, and the lower-cased unstripped one when the stripping dropped
// text after a mark without a partner (the negative tests then read that too).
struct Scanned {
  std::string stripped;
  std::optional<std::string> whole;
};

Scanned scanned(std::string_view instruction) {
  Stripped s = strip(instruction);
  Scanned out{lower(s.text), std::nullopt};
  // `strip` may have dropped the user's own words after the lone mark, so the full text is kept
  // for the refusing tests.
  if (s.unbalanced) out.whole = lower(instruction);
  return out;
}

}  // namespace

std::string strip_quoted_text(std::string_view instruction) { return strip(instruction).text; }

// Refusals outrank the request, and the request is sought in the stripped text alone, so quoted
// words cannot ask for sending. In: send this "tomorrow, the lone mark hides "tomorrow" from the
// stripped text, but the whole text still refuses.
bool scan_send_wording(std::string_view instruction) {
  const Scanned t = scanned(instruction);
  if (send_refused(t.stripped)) return false;
  if (t.whole && send_refused(*t.whole)) return false;
  return send_asked(t.stripped);
}

// Stricter than `scan_send_wording`, which must hold first: the text must also be a single clause
// that opens with an explicit "now" form.
bool is_direct_send_command(std::string_view instruction) {
  if (!scan_send_wording(instruction)) return false;
  // The string is named because `s` is a view into it.
  const std::string t = scanned(instruction).stripped;
  const std::string_view s = trim_start(t);
  if (s.find_first_of("\n!,;?") != std::string_view::npos) return false;
  if (s.size() <= 8) return false;
  for (std::string_view opening :
       {"stuur nu ", "verzend nu ", "verstuur nu ", "send now ", "senden jetzt ", "envoyer maintenant "}) {
    if (s.starts_with(opening)) return true;
  }
  return false;
}

// Each asking phrase contains "concept" or "draft", which `send_refused` rejects, so an
// instruction accepted here never passes `scan_send_wording`.
bool scan_draft_wording(std::string_view instruction) {
  const Scanned t = scanned(instruction);
  const auto refuses = [](std::string_view text) {
    for (std::string_view phrase : {"geen concept", "niet als concept", "don't save", "do not save"}) {
      if (contains(text, phrase)) return true;
    }
    return false;
  };
  // Must come before the asking phrases: "don't save as draft" contains "save as draft".
  if (refuses(t.stripped) || (t.whole && refuses(*t.whole))) return false;
  for (std::string_view phrase :
       {"sla op als concept", "sla het op als concept", "bewaar als concept", "bewaar het als concept",
        "maak een concept", "maak een conceptmail", "maak een draft", "save as draft", "save a draft",
        "create a draft", "make a draft", "draft an email"}) {
    if (contains(t.stripped, phrase)) return true;
  }
  return false;
}

bool scan_instruction_intent(std::string_view instruction, const AssistantAction& action) {
  using quillpost_core::ai_assistant::AssistantActionKind;
  // Quoted text is gone, so a name or keyword that stands only inside quotation marks does not
  // ground an action.
  const std::string t = scanned(instruction).stripped;
  const auto any_of = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(t, w); });
  };
  switch (action.kind) {
    case AssistantActionKind::ComposeMail:
    case AssistantActionKind::ReplyMail:
    case AssistantActionKind::ReviseDraft:
      if (!any_of({"mail", "e-mail", "email", "concept", "draft", "schrijf", "antwoord", "beantwoord",
                   "reply", "write", "stuur", "send", "verzend", "verstuur"})) {
        return false;
      }
      if (action.kind != AssistantActionKind::ComposeMail) return true;
      // A new message needs a recipient whose term the user wrote literally, apart from case; this
      // stops a planned addressee the instruction never mentioned.
      return action.recipient.has_value() && contains(t, lower(action.recipient->term));
    case AssistantActionKind::CreateEvent:
      // The space after "plan" keeps words such as "planet" from matching.
      if (!any_of({"agenda", "afspraak", "meeting", "appointment", "plan ", "schedule", "kalender",
                   "calendar"})) {
        return false;
      }
      // Holds for an event without attendees; one attendee missing from the text fails the whole
      // action.
      return std::all_of(action.attendees.begin(), action.attendees.end(),
                         [&](const auto& attendee) { return contains(t, lower(attendee.term)); });
    case AssistantActionKind::SummarizeThread:
    case AssistantActionKind::FindMail:
    case AssistantActionKind::NeedsClarification:
      return true;
  }
  return false;
}

}  // namespace quillpost_core::ai_runtime::assistant
