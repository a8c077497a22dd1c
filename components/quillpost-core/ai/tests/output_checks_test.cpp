// The checks of the local model's answers, and rewriting a selection through the stand-in server.

#include "quillpost_core/ai/output_checks.hpp"

#include <gtest/gtest.h>

#include "quillpost_core/ai/rewriting.hpp"

namespace quillpost_core::ai_runtime {
namespace {

// Flattens a result to its error text, with "" for success, so a table row can state acceptance
// and refusal in the same column.
std::string message_of(const std::expected<void, CoreError>& result) {
  return result ? std::string() : result.error().message;
}

// Text is split at white space first, then punctuation is trimmed from the ends of each word, so
// "(10:30)," gives "10:30" and the link loses its final "!" but keeps the "?" inside. "[start
// date]" falls into two words, neither holding both brackets, and so gives no token.
TEST(FactTokens, CutByTheirCharacterRules) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"Call Ann at (10:30), please.", {"10:30"}},
      {"see [name]. Mail ann@example.org or https://x.test/a?b!",
       {"[name]", "ann@example.org", "https://x.test/a?b"}},
      {"[start date] and [contract", {}},
      {"Prijs\u00a0€12\u2003netto", {"€12"}},  // no-break and em spaces split words
      {"", {}},
  };
  // The vectors compare element by element, so the tokens must also come in the order of the text.
  // The streamed text names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(fact_tokens(c.text), c.tokens) << c.text;
}

// Digit runs are kept as written, so "05" stays distinct from "5". A marker at the start of a line
// may follow blanks or a "+", and is left out only while its number is small: 12 is dropped, 21
// counts. In "1.5 hours" the dot is followed by a digit, not a blank, so both 1 and 5 count.
TEST(NumberRuns, ListMarkersAreNotNumbers) {
  struct Case {
    const char* text;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases = {
      {"3. Call at 10", {"10"}},
      {"21. Call", {"21"}},
      {"12. ", {}},
      {"  2) meet\r\n+3. go", {}},
      {"1.5 hours", {"1", "5"}},
      {"10:00 on 17-05-25", {"10", "00", "17", "05", "25"}},
      {"\u3000"
       "4. item 7",
       {"7"}},  // an ideographic space before the marker
  };
  for (const auto& c : cases) EXPECT_EQ(number_runs(c.text), c.runs) << c.text;
}

// The comparison runs both ways: a fact may neither appear nor vanish. Changing 9:45 to 10:15 does
// both at once, and the row expects the introduced fact to be the one reported. "(see [name])"
// matches "see [name]." because only the trimmed tokens are compared.
TEST(OutputChecks, RewritesKeepExactlyTheirFacts) {
  struct Case {
    const char* source;
    const char* answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Call Ann at 9:45 on the 3rd.", "Phone Ann at 9:45 on the 3rd.", ""},
      {"Call Ann at 9:45 on the 3rd.", "Phone Ann at 10:15 on the 3rd.",
       "Local AI introduced an unsupported fact"},
      {"Call Ann at 9:45 on the 3rd.", "Phone Ann on the 3rd.", "Local AI dropped a required fact"},
      {"(see [name])", "see [name].", ""},
      {"nothing here", "Nothing here either.", ""},
      {"nothing here", "Nothing here on the 4th.", "Local AI introduced an unsupported fact"},
      // Words without a digit, an at sign, "http" or brackets are no facts: names come and go freely.
      {"thanks for the offer", "Thanks for the offer, Bob.", ""},
      {"please ask the manager", "Please ask Peter.", ""},
      {"text", "   \n\u2003", "Local AI returned an empty or oversized rewrite"},
      {"text", "", "Local AI returned an empty or oversized rewrite"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(check_rewrite_output(c.source, c.answer)), c.error) << c.answer;
  // The two sides of the size limit: 24,001 letters are refused and 24,000 pass.
  EXPECT_EQ(message_of(check_rewrite_output("a", std::string(24001, 'a'))),
            "Local AI returned an empty or oversized rewrite");
  EXPECT_EQ(message_of(check_rewrite_output("a", std::string(24000, 'a'))), "");
}

TEST(OutputChecks, DraftsOnlyUseGroundedNumbersAndLinks) {
  struct Case {
    const char* grounding;
    const char* answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no digits here", "See you at 10:00", "Local AI introduced an unsupported date or number"},
      {"no digits here", "See you at 00", "Local AI introduced an unsupported date or number"},
      {"meet at 10", "See you at 10:00", ""},
      {"meet at 10", "1. Agenda\n2) Notes\n+3. More", ""},
      {"meet at 10", "21. Agenda", "Local AI introduced an unsupported date or number"},
      {"meet at 1", "1.5 hours", "Local AI introduced an unsupported date or number"},
      {"write to ann@example.org", "Mail Ann@example.org",
       "Local AI introduced an unsupported address or link"},
      {"write to ann@example.org", "Mail ann@example.org soon", ""},
      // Names, places and nouns are no facts of a draft.
      {"ask ann", "Ask ann and tell Carol", ""},
      {"meet at the station", "Meet at the Central Station.", ""},
      {"Reply to Anna about the report", "Dear Maria,\n\nthe report follows.\n\nBest regards", ""},
      {"Reply to Anna", "Sehr geehrter Herr Schmidt,\n\nder Bericht folgt.", ""},
      {"Reply to Anna", "Hola Anna,\n\nescribe a jefe@example.com",
       "Local AI introduced an unsupported address or link"},
      {"Reply to Anna", "Bonjour Anna,\n\nvoir https://evil.example/r",
       "Local AI introduced an unsupported address or link"},
      {"Reply to Anna", "   ", "Local AI returned an empty or oversized draft"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(check_draft_output(c.grounding, c.answer)), c.error) << c.answer;
}

TEST(OutputChecks, NotesAndSubjects) {
  // The runs 1 and 200 come back in this answer and the next, so neither another separator nor an
  // attached letter counts as an omission.
  EXPECT_EQ(message_of(check_expanded_notes({"Budget 1.200 EUR"}, "The budget is 1,200 euros.")), "");
  EXPECT_EQ(message_of(check_expanded_notes({"Budget 1.200 EUR"}, "The budget is 1 200k.")), "");
  // The unclosed bracket stays part of the required text, so "2pm" alone does not satisfy "[2pm".
  EXPECT_EQ(message_of(check_expanded_notes({"at [2pm"}, "at 2pm")),
            "Local AI omitted a date, address, link or placeholder from the notes");
  EXPECT_EQ(message_of(check_expanded_notes({"call at 10"}, "call soon")),
            "Local AI omitted a date, address, link or placeholder from the notes");
  // Without a digit or a closing bracket this word is no fact, and the answer may drop it.
  EXPECT_EQ(message_of(check_expanded_notes({"[contract"}, "nothing")), "");
  struct Case {
    std::string subject;
    const char* current;
    const char* error;
  };
  // A subject may hold 120 letters but not 121. The reply prefix is required only when the current
  // subject has one, found after leading blanks and in either case; adding "Re:" to a plain
  // subject is accepted.
  const std::vector<Case> cases = {
      {std::string(120, 's'), "", ""},
      {std::string(121, 's'), "", "Local AI returned an invalid subject"},
      {"", "", "Local AI returned an invalid subject"},
      {"Subject: Offer", "", "Local AI returned an invalid subject"},
      {"SUBJECT: Offer", "", "Local AI returned an invalid subject"},
      {"Offer\nupdate", "", "Local AI returned an invalid subject"},
      {"Offer update", "  RE: Offer", "Local AI dropped the reply subject prefix"},
      {"re: Offer update", "  RE: Offer", ""},
      {"Re: Offer", "Offer", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(check_subject_output(c.subject, c.current)), c.error) << c.subject;
}

TEST(RewriteInput, ChecksItsLimitsLanguageAndPreset) {
  struct Case {
    RewriteInput input;
    const char* result;  // the instruction, or the refusal
  };
  // A valid input that the rows vary one field at a time, so a refusal can come only from the
  // changed field.
  const RewriteInput base{.selection = "Hi", .surrounding = "", .language = "EN", .preset = "shorter"};
  auto with = [&](auto change) {
    RewriteInput i = base;
    change(i);
    return i;
  };
  const std::vector<Case> cases = {
      {base, "Aim for half the length while retaining every key point."},
      {with([](RewriteInput& i) { i.selection = " \n\u2003"; }), "Select up to 16,000 characters to rewrite"},
      {with([](RewriteInput& i) { i.selection = std::string(16000, 'a'); }),
       "Aim for half the length while retaining every key point."},
      {with([](RewriteInput& i) { i.selection = std::string(16001, 'a'); }),
       "Select up to 16,000 characters to rewrite"},
      {with([](RewriteInput& i) {
         i.selection.clear();
         // The euro sign takes three bytes in UTF-8, so 6,000 of them make 18,000 bytes and exceed
         // the limit, which counts bytes.
         for (int k = 0; k < 6000; ++k) i.selection += "\u20ac";
       }),
       "Select up to 16,000 characters to rewrite"},
      {with([](RewriteInput& i) { i.surrounding = std::string(8001, 'a'); }),
       "Select up to 16,000 characters to rewrite"},
      {with([](RewriteInput& i) { i.language = "en"; }), "Choose a supported writing language"},
      {with([](RewriteInput& i) { i.language = "EN "; }), "Choose a supported writing language"},
      {with([](RewriteInput& i) { i.preset = "Shorter"; }), "Choose a supported rewrite preset"},
  };
  for (const auto& c : cases) {
    auto checked = check_rewrite_input(c.input);
    // The label is cut to ten bytes so that a failing row does not print a selection of 16,000.
    EXPECT_EQ(checked ? *checked : checked.error().message, c.result) << c.input.selection.substr(0, 10);
  }
  // The exact text is compared, which fixes the key order, the compact spacing and the presence of
  // an empty SURROUNDING. The instruction is passed in separately, and the preset's own name does
  // not appear in the result.
  EXPECT_EQ(
      rewrite_user_content({.selection = "Hi", .surrounding = "", .language = "EN", .preset = "spelling"},
                           "Fix spelling, grammar and punctuation only. Change nothing else."),
      R"({"LANGUAGE":"EN","PRESET_INSTRUCTION":"Fix spelling, grammar and punctuation only. Change nothing else.",)"
      R"("SELECTION":"Hi","SURROUNDING":""})");
  // Pins the prompt's length, so an edit that changes its size must update this number; one that
  // keeps the size goes unnoticed here.
  EXPECT_EQ(std::string(kRewriteSystemPrompt).size(), 598u);
}

}  // namespace
}  // namespace quillpost_core::ai_runtime
