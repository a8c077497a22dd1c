// The checks of the local model's answers, and rewriting a selection through the stand-in server.

#include "quillpost_core/ai/output_checks.hpp"

#include <gtest/gtest.h>

#include "quillpost_core/ai/rewriting.hpp"

namespace quillpost_core::ai_runtime {
namespace {

std::string message_of(const std::expected<void, CoreError>& result) {
  return result ? std::string() : result.error().message;
}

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
  for (const auto& c : cases) EXPECT_EQ(fact_tokens(c.text), c.tokens) << c.text;
}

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

TEST(OutputChecks, RewritesKeepExactlyTheirFactsAndNames) {
  struct Case {
    const char* source;
    const char* answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Call Ann at 9:45 on the 3rd.", "Phone Ann at 9:45 on the 3rd.", ""},
      {"Call Ann at 9:45 on the 3rd.", "Phone Ann at 10:15 on the 3rd.",
       "Local AI introduced an unsupported fact: 10:15"},
      {"Call Ann at 9:45 on the 3rd.", "Phone Ann on the 3rd.", "Local AI dropped a required fact: 9:45"},
      {"(see [name])", "see [name].", ""},
      {"thanks for the offer", "Thanks for the offer.", ""},
      {"thanks for the offer", "Thanks for the offer, Bob.", "Local AI introduced an unsupported name: Bob"},
      {"ask Ann about it", "Please ask Ann and Bob about it.",
       "Local AI introduced an unsupported name: Bob"},
      {"groet aan ÉLISE", "Groet aan Élise.", ""},  // Unicode case, not ASCII
      {"I will check. maybe later", "I will check. Maybe later.", ""},
      {"text", "   \n\u2003", "Local AI returned an empty or oversized rewrite"},
      {"text", "", "Local AI returned an empty or oversized rewrite"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(check_rewrite_output(c.source, c.answer)), c.error) << c.answer;
  EXPECT_EQ(message_of(check_rewrite_output("a", std::string(24001, 'a'))),
            "Local AI returned an empty or oversized rewrite");
  // What is named is cut by characters, never inside one.
  const std::string long_name = "Ab" + std::string(20, 'x') +
                                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(message_of(check_rewrite_output("thanks", "Thanks, " + long_name + ".")),
            "Local AI introduced an unsupported name: " + long_name.substr(0, 22 + 2 * 18) + "\u2026");
}

TEST(OutputChecks, DraftsOnlyUseGroundedNumbersAndLinks) {
  struct Case {
    const char* grounding;
    const char* answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no digits here", "See you at 10:00", "Local AI introduced an unsupported date or number: 10"},
      {"meet at 10", "See you at 10:00", ""},
      {"meet at 10", "1. Agenda\n2) Notes\n+3. More", ""},
      {"meet at 10", "21. Agenda", "Local AI introduced an unsupported date or number: 21"},
      {"write to ann@example.org", "Mail Ann@example.org",
       "Local AI introduced an unsupported address or link: Ann@example.org"},
      {"write to ann@example.org", "Mail ann@example.org soon", ""},
      {"ask ann", "Ask ann and tell Carol", "Local AI introduced an unsupported name: Carol"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(check_draft_output(c.grounding, c.answer)), c.error) << c.answer;
}

// Ordinary letters in the five writing languages: greetings with the recipient's name, polite pronouns,
// contractions, abbreviations, closing phrases and German nouns. Each must pass both checks, and the
// same letter with an invented name, number, date or link must be refused, naming what it refused.
TEST(OutputChecks, OrdinaryLettersPassAndInventionsAreNamed) {
  const std::string grounding = "Reply to Anna Berger, anna@example.org, about the report due on 12.05.";
  const std::vector<std::string> ordinary = {
      "Hi Anna,\n\nI'd be glad to help. I\u2019ll send the report on 12.05, OK?\n\nKind Regards",
      "Dear Anna,\n\nThanks for your note. Could we talk on Friday? Just let me know, OK?\n\nBest Wishes",
      "Dear Mrs. Berger,\n\nThe report (PDF) follows on 12.05, as agreed with the Team.\n\nYours Sincerely",
      "Hallo Anna,\n\nvielen Dank f\u00fcr Ihre Nachricht. Ich schicke Ihnen den Bericht mit allen Zahlen "
      "am 12.05. Die Unterlagen f\u00fcr das Projekt sind fast fertig.\n\nViele Gr\u00fc\u00dfe",
      "Sehr geehrte Frau Berger,\n\nanbei erhalten Sie den Bericht. Bei Fragen stehe ich Ihnen gerne zur "
      "Verf\u00fcgung.\n\nMit freundlichen Gr\u00fc\u00dfen",
      "Hallo Anna,\n\nanbei der Bericht.",
      "Sehr geehrte Damen und Herren,\n\nwir senden Ihnen den Bericht am 12.05.\n\nLiebe Gr\u00fc\u00dfe",
      "Bonjour Anna,\n\nMerci pour votre message. Je vous envoie le rapport le 12.05.\n\nCordialement",
      "Ch\u00e8re Madame Berger,\n\nJe vous remercie. Le rapport suit.\n\nBien Cordialement",
      "Hola Anna,\n\nGracias por tu mensaje. Te env\u00edo el informe el 12.05, \u00bfvale?\n\nSaludos "
      "cordiales",
      "Estimada Sra. Berger:\n\nLe env\u00edo el informe. Quedo a su disposici\u00f3n, Usted "
      "dir\u00e1.\n\nUn "
      "Saludo",
      "Beste Anna,\n\nBedankt voor uw bericht. Kunt U mij het rapport op 12.05 sturen?\n\nMet Vriendelijke "
      "Groet",
      "Geachte mevrouw Berger,\n\nHierbij het rapport.\n\nHartelijke groeten",
      "Hi all,\n\n- Report: 12.05\n- Contact: anna@example.org\n\nThanks",
  };
  for (const auto& answer : ordinary) {
    EXPECT_EQ(message_of(check_draft_output(grounding, answer)), "") << answer;
    EXPECT_EQ(message_of(check_rewrite_output(grounding, answer)).find("unsupported name"), std::string::npos)
        << answer;
  }

  struct Case {
    const char* answer;
    const char* error;
  };
  const std::vector<Case> invented = {
      {"Hi Anna,\n\nplease ask Carlos to send it on 12.05.",
       "Local AI introduced an unsupported name: Carlos"},
      {"Dear Carlos,\n\nthe report follows.", "Local AI introduced an unsupported name: Carlos"},
      {"Hallo Carlos,\n\nder Bericht folgt am 12.05.", "Local AI introduced an unsupported name: Carlos"},
      {"Sehr geehrter Herr Schmidt,\n\nder Bericht folgt.",
       "Local AI introduced an unsupported name: Schmidt"},
      {"Ich habe mit Frau M\u00fcller gesprochen und schicke den Bericht.",
       "Local AI introduced an unsupported name: M\u00fcller"},
      {"Bonjour Monsieur Dupont,\n\nle rapport suit.", "Local AI introduced an unsupported name: Dupont"},
      {"Estimado Sr. Garc\u00eda:\n\nle env\u00edo el informe.",
       "Local AI introduced an unsupported name: Garc\u00eda"},
      {"Beste Jan,\n\nhierbij het rapport.", "Local AI introduced an unsupported name: Jan"},
      {"Hi Anna,\n\nthe report follows on 14.05.", "Local AI introduced an unsupported date or number: 14"},
      {"Hallo Anna,\n\nder Bericht kostet 500 Euro.",
       "Local AI introduced an unsupported date or number: 500"},
      {"Bonjour Anna,\n\nvoir https://evil.example/r",
       "Local AI introduced an unsupported address or link: https://evil.example/r"},
      {"Hola Anna,\n\nescribe a jefe@example.com",
       "Local AI introduced an unsupported address or link: jefe@example.com"},
  };
  for (const auto& c : invented)
    EXPECT_EQ(message_of(check_draft_output(grounding, c.answer)), c.error) << c.answer;
}

TEST(OutputChecks, NotesAndSubjects) {
  EXPECT_EQ(message_of(check_expanded_notes({"Budget 1.200 EUR"}, "The budget is 1,200 euros.")), "");
  EXPECT_EQ(message_of(check_expanded_notes({"Budget 1.200 EUR"}, "The budget is 1 200k.")), "");
  EXPECT_EQ(message_of(check_expanded_notes({"at [2pm"}, "at 2pm")),
            "Local AI omitted a date, address, link or placeholder from the notes: [2pm");
  EXPECT_EQ(message_of(check_expanded_notes({"call at 10"}, "call soon")),
            "Local AI omitted a date, address, link or placeholder from the notes: 10");
  EXPECT_EQ(message_of(check_expanded_notes({"[contract"}, "nothing")), "");
  struct Case {
    std::string subject;
    const char* current;
    const char* error;
  };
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
    EXPECT_EQ(checked ? *checked : checked.error().message, c.result) << c.input.selection.substr(0, 10);
  }
  EXPECT_EQ(
      rewrite_user_content({.selection = "Hi", .surrounding = "", .language = "EN", .preset = "spelling"},
                           "Fix spelling, grammar and punctuation only. Change nothing else."),
      R"({"LANGUAGE":"EN","PRESET_INSTRUCTION":"Fix spelling, grammar and punctuation only. Change nothing else.",)"
      R"("SELECTION":"Hi","SURROUNDING":""})");
  EXPECT_EQ(std::string(kRewriteSystemPrompt).size(), 598u);
}

}  // namespace
}  // namespace quillpost_core::ai_runtime
