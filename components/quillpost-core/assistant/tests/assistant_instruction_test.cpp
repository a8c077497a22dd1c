// The fixed readings of an assistant instruction: quotes, send and draft wording, grounding of actions,
// zones, dates, clock times and the account and calendar choosers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillpost_core/assistant/ai_assistant/instruction.hpp"

namespace quillpost_core::ai_runtime::assistant {
namespace {

using namespace std::chrono_literals;
using quillpost_contracts::identity::LocalId;
using quillpost_core::ai_assistant::AssistantActionKind;
using quillpost_core::ai_assistant::AssistantRecipientResolution;

// Each quotation mark that is taken out leaves one space in its place, and the words between the
// marks go. In "Stuur "niet versturen" naar Piet" the two marks and the two spaces around them
// make the four spaces expected. A mark that opens and finds no partner drops the rest of the
// text, so "Don’t send it" with a curly mark ends as "Don" and one space, while the straight
// apostrophe in "don't stop" stays.
TEST(AssistantWording, StripsQuotedLinesAndQuotedPassages) {
  struct Case {
    std::string instruction;
    std::string stripped;
  };
  // A line whose first non-blank character is ">" disappears together with its line break, but a
  // line of only spaces is kept. Line ends come back as "\n", without one after the last line. The
  // expected strings count spaces exactly, so reformatting them changes what is checked.
  const std::vector<Case> cases = {
      {"> quoted\n  > also\nkept", "kept"},
      {"> only\n>quoted", ""},
      {"line\r\nnext\n", "line\nnext"},
      {"   \nx", "   \nx"},
      {"Stuur \"niet versturen\" naar Piet", "Stuur    naar Piet"},
      {"a \u201Cb\u201D c", "a    c"},
      {"don't stop", "don't stop"},
      {"Don\u2019t send it", "Don "},
      {"'quoted' x", "   x"},
      {"mixed \"open\u2019 closed", "mixed    closed"},
      {"\u201Aplain\u201B", "\u201Aplain\u201B"},
  };
  // EXPECT lets the loop go on after a mismatch, and the instruction is printed because all rows
  // fail on this same line.
  for (const auto& c : cases) EXPECT_EQ(strip_quoted_text(c.instruction), c.stripped) << c.instruction;
}

// A send verb counts here at the start of the instruction or after "and" or "en"; after "please"
// it does not. It also needs an object such as "it": "Write to Anna and send it" passes and "Write
// to Anna and send" does not. Any sign of a condition, a refusal or a later moment turns the
// answer to false, even when the verb is right.
TEST(AssistantWording, SendWording) {
  struct Case {
    std::string instruction;
    bool send;
  };
  // A number alone is not a moment: "send it at 5" still sends, while "5 h", "05 uur", "17:00" and
  // "12-06" defer. Quoted words count for nothing, so the subject "niet versturen" does not block
  // the Dutch row, and a line behind ">" cannot ask for sending.
  const std::vector<Case> cases = {
      {"Send it to Anna", true},
      {"  Send it to Anna", true},
      {"SEND it to Anna", true},
      {"Send it to Anna tomorrow", false},
      {"send it at 17:00", false},
      {"send it at 5 h", false},
      {"send it at 05 uur", false},
      {"send it at 5", true},
      {"send it if Piet agrees", false},
      {"Send the draft to Anna", false},
      {"do not send it", false},
      {"Write to Anna and send it", true},
      {"Write to Anna and send", false},
      {"please send it", false},
      {"stuur het als Piet akkoord is", false},
      {"Stuur de mail met onderwerp \u201Cniet versturen\u201D naar Piet", true},
      {"send it on 12-06", false},
      {"Stuur het naar Piet en verstuur het", true},
      {"verzend zonder bijlage", false},
      {"Envoyer le message jamais", false},
      {"", false},
      {"> send it now", false},
      // A sentence-final deferral word is still a deferral word.
      {"Send it tomorrow.", false},
      {"Send it to Anna on monday:", false},
      {"Send it later!", false},
      // A mark without a partner must not hide what follows it from the negative tests.
      {"Send it to James\u2019 team tomorrow", false},
      {"Send it to the boss' team but not yet", false},
      {"Send it to \"Anna", true},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_send_wording(c.instruction), c.send) << c.instruction;
}

// This reading is narrower than the send wording: "Send it to Anna" passes there and fails here.
// The verb must be followed by "now" or "nu" and then by a recipient, so "send now" alone is not
// enough.
TEST(AssistantWording, DirectSendCommand) {
  struct Case {
    std::string instruction;
    bool direct;
  };
  // A full stop at the end is accepted, but a question mark, a comma after "now" or a second line
  // such as "bedankt" makes the text more than a bare command and gives false. A deferral after an
  // unpaired mark still counts, as in the row with James.
  const std::vector<Case> cases = {
      {"Send now to Anna", true},
      {"send now", false},
      {"Send now, please", false},
      {"Send now to Anna?", false},
      {"Stuur nu naar Piet.", true},
      {"Stuur nu naar Piet\nbedankt", false},
      {"Send it to Anna", false},
      {"send now to Anna tomorrow", false},
      {"Send now to James\u2019 team tomorrow", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_direct_send_command(c.instruction), c.direct) << c.instruction;
}

// A refusal outweighs a request wherever it stands. "Sla op als concept" is true by itself, and
// adding ", geen concept voor Piet" makes it false.
TEST(AssistantWording, DraftWording) {
  struct Case {
    std::string instruction;
    bool draft;
  };
  const std::vector<Case> cases = {
      {"Save as draft for Anna", true},
      {"Sla op als concept", true},
      {"Sla op als concept, geen concept voor Piet", false},
      {"Create a draft but do not save it", false},
      {"write to Anna", false},
      {"Create a draft for James\u2019 team, do not save it", false},
      {"> save as draft", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_draft_wording(c.instruction), c.draft) << c.instruction;
}

// The action must be supported by the user's own words. A new message needs its recipient term in
// the instruction, an appointment needs each attendee term, and a reply needs a word about mail.
// Summarizing and finding pass on any text here, even an empty or a wholly quoted one.
TEST(AssistantWording, ActionMatchesTheInstruction) {
  const auto mail = [](AssistantActionKind kind, std::optional<std::string> term) {
    AssistantAction a;
    a.kind = kind;
    // The resolution holds the term alone, with no candidates and nothing selected, so a match can
    // come only from the wording. With no term the recipient stays unset, which is a different
    // case from an empty term.
    if (term) a.recipient = AssistantRecipientResolution{*term, {}, std::nullopt, false};
    return a;
  };
  const auto event = [](std::vector<std::string> terms) {
    AssistantAction a;
    a.kind = AssistantActionKind::CreateEvent;
    // Without terms the attendee list stays empty, and then the instruction has to speak of a
    // calendar itself: "put it in my calendar" passes and "lunch with Anna" does not.
    for (auto& t : terms) a.attendees.push_back(AssistantRecipientResolution{t, {}, std::nullopt, false});
    return a;
  };
  struct Case {
    std::string instruction;
    AssistantAction action;
    bool matches;
  };
  // The whole term has to be found, with case ignored: "Piet" matches "PIET", but "mail Anna" does
  // not support "Anna de Vries". A term that occurs only in a quoted line is not found.
  const std::vector<Case> cases = {
      {"mail Piet about the invoice", mail(AssistantActionKind::ComposeMail, "Piet"), true},
      {"mail PIET about the invoice", mail(AssistantActionKind::ComposeMail, "piet"), true},
      {"write to him", mail(AssistantActionKind::ComposeMail, "Piet"), false},
      {"mail Anna", mail(AssistantActionKind::ComposeMail, "Anna de Vries"), false},
      {"mail Anna", mail(AssistantActionKind::ComposeMail, std::nullopt), false},
      {"check my mailbox", mail(AssistantActionKind::ReplyMail, std::nullopt), true},
      {"tell her yes", mail(AssistantActionKind::ReplyMail, std::nullopt), false},
      {"plan een afspraak met Anna en Piet", event({"Anna", "Piet"}), true},
      {"plan een afspraak met Anna", event({"Anna", "Piet"}), false},
      {"put it in my calendar", event({}), true},
      {"lunch with Anna", event({}), false},
      {"> mail Piet", mail(AssistantActionKind::ComposeMail, "Piet"), false},
      {"> mail Piet", mail(AssistantActionKind::SummarizeThread, std::nullopt), true},
      {"", mail(AssistantActionKind::FindMail, std::nullopt), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan_instruction_intent(c.instruction, c.action), c.matches) << c.instruction;
}

TEST(AssistantDates, ZoneNamedInTheInstruction) {
  using Zone = std::variant<std::string, UnusableZone>;
  struct Case {
    std::string text;
    // The two alternatives keep a usable zone name apart from a zone that was mentioned but cannot
    // be used. Falling back silently in the second case would plan the event at another hour than
    // the user meant.
    Zone zone;
  };
  // "Europe/Berlin" is the fallback passed in below, so rows that expect it named no zone that was
  // recognized. Region names are case-sensitive here, and "UTC+2" is not read as UTC. Of two
  // usable zones the last wins, but an abbreviation such as CET spoils the result even beside a
  // usable one.
  const std::vector<Case> cases = {
      {"plan at 10:00 CET", UnusableZone{}},
      {"Europe/Amsterdam or CET", UnusableZone{}},
      {"at 10:00 (UTC)", std::string("UTC")},
      {"at 10:00 gmt", std::string("UTC")},
      {"at 10:00 Europe/Amsterdam,", std::string("Europe/Amsterdam")},
      {"at 10:00 europe/amsterdam", std::string("Europe/Berlin")},
      {"at 10:00 UTC+2", std::string("Europe/Berlin")},
      {"europe/amsterdam time zone", UnusableZone{}},
      {"in my time zone", UnusableZone{}},
      {"Europe/Amsterdam then America/New_York", std::string("America/New_York")},
      {"nothing here", std::string("Europe/Berlin")},
  };
  for (const auto& c : cases) EXPECT_EQ(instruction_time_zone(c.text, "Europe/Berlin"), c.zone) << c.text;
}

// The date and clock digits are read as local time in the given zone, and the offset written
// behind them does not shift the result. Both 10:00 with "Z" and 10:00 with "+05:00" become 08:00
// UTC for Amsterdam in June, which is 1749715200; in zone UTC the same digits give 1749722400, two
// hours more.
TEST(AssistantDates, ProposedTimeInAZone) {
  struct Case {
    std::string text;
    std::string zone;
    std::optional<std::int64_t> unix_seconds;
  };
  // Amsterdam skips 02:30 on 30 March 2025 and has it twice on 26 October 2025, so neither names
  // one moment and both are refused, whatever offset is written. Seconds and an offset must be
  // present even though the offset is not applied. A day that does not exist or an unknown zone
  // also gives no value.
  const std::vector<Case> cases = {
      {"2025-06-12T10:00:00Z", "Europe/Amsterdam", 1749715200},
      {"2025-06-12t10:00:00+05:00", "Europe/Amsterdam", 1749715200},
      {"2025-06-12 10:00:00.5Z", "UTC", 1749722400},
      {"2025-03-30T02:30:00+01:00", "Europe/Amsterdam", std::nullopt},
      {"2025-10-26T02:30:00Z", "Europe/Amsterdam", std::nullopt},
      {"2025-06-12T10:00:00", "Europe/Amsterdam", std::nullopt},
      {"2025-06-12T10:00Z", "Europe/Amsterdam", std::nullopt},
      {"2025-02-30T10:00:00Z", "UTC", std::nullopt},
      {"2025-06-12T10:00:00Z", "Mars/Olympus", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_event_time(c.text, c.zone);
    // ASSERT is needed here: once both sides agree on having a value, reading the expected one
    // below is valid.
    ASSERT_EQ(read.has_value(), c.unix_seconds.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->unix_seconds, *c.unix_seconds) << c.text;
    }
  }
}

TEST(AssistantDates, DateNamedInTheInstruction) {
  // A fixed today keeps the rows independent of the day they run. It lies between 3 March, which
  // has passed, and 12 June, which is still to come, and it equals 10 March, which must stay in
  // this year.
  constexpr std::chrono::year_month_day kToday{2025y / std::chrono::March / 10};
  struct Case {
    std::string text;
    std::optional<std::chrono::year_month_day> date;
  };
  // Two different dates give no answer, while the same date written twice is accepted. Numbers are
  // read day first, so 12/06 is 12 June. "overmorgen" and "the day after tomorrow" must not also
  // count as "morgen" and "tomorrow", or they would contradict themselves. A written year is kept
  // even when the date has passed: "3 March 2025" does not move to 2026.
  const std::vector<Case> cases = {
      {"morgen", 2025y / std::chrono::March / 11},
      {"overmorgen", 2025y / std::chrono::March / 12},
      {"the day after tomorrow", 2025y / std::chrono::March / 12},
      {"today or tomorrow", std::nullopt},
      {"vandaag", kToday},
      {"on 12-06-2025", 2025y / std::chrono::June / 12},
      {"on 12/06/2025", 2025y / std::chrono::June / 12},
      {"on 2025-06-12", 2025y / std::chrono::June / 12},
      {"at 2025-06-12T10:00", 2025y / std::chrono::June / 12},
      {"12 juni 2025", 2025y / std::chrono::June / 12},
      {"June 12 2025", 2025y / std::chrono::June / 12},
      {"2025-06-12 and 12 June 2025", 2025y / std::chrono::June / 12},
      {"12.06.2025", std::nullopt},
      {"31 april", std::nullopt},
      {"vrijdag", std::nullopt},
      {"volgende week", std::nullopt},
      {"", std::nullopt},
      // A day and month without a year that passed already mean next year's, whatever the other words.
      {"afspraak op 3 maart", 2026y / std::chrono::March / 3},
      {"afspraak met Anna op 3 maart", 2026y / std::chrono::March / 3},
      {"meet Anna on 10 March", kToday},
      {"plan it on 12 June with Anna", 2025y / std::chrono::June / 12},
      // A clock time written as four digits is not a year.
      {"at 1430 on 12 June", 2025y / std::chrono::June / 12},
      {"at 1430 on 3 March", 2026y / std::chrono::March / 3},
      {"on 3 March 2025", 2025y / std::chrono::March / 3},
      {"on 29 February", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_relative_date(c.text, kToday), c.date) << c.text;
  // A leap day is a date only in a year that has one.
  EXPECT_EQ(resolve_relative_date("op 29 februari", 2028y / std::chrono::January / 10), 2028y / 2 / 29);
  // On 1 March 2028 that year's leap day has passed and 2029 has none, so moving on to the next
  // year finds no date. It does not slide to 28 February or 1 March.
  EXPECT_EQ(resolve_relative_date("op 29 februari", 2028y / std::chrono::March / 1), std::nullopt);
}

// A bare number becomes a time only with a cue: "9" gives nothing, but "at 9", "om 9 uur" and "9
// u" give 9:00. Times come back in the order written and repeats are kept, so a caller can see
// that two were named.
TEST(AssistantDates, ClockTimesInTheInstruction) {
  struct Case {
    std::string text;
    std::vector<ClockTime> times;
  };
  // Seconds and a range joined by a hyphen give no time at all, not a part of one. On the
  // twelve-hour clock 5pm adds twelve and becomes 17:00, 12pm stays 12:00 and 12am becomes 0:00.
  // Hours outside 1 to 12 are refused there, so "13pm" does not fall back to 13:00.
  const std::vector<Case> cases = {
      {"at 10:30", {{10, 30}}},
      {"om 10.30", {{10, 30}}},
      {"2025-06-12T10:30", {{10, 30}}},
      {"om 9 uur", {{9, 0}}},
      {"at 9", {{9, 0}}},
      {"9 u", {{9, 0}}},
      {"AT 9", {{9, 0}}},
      {"10:30:00", {}},
      {"14:00-15:00", {}},
      {"24:00", {}},
      {"10:60", {}},
      {"9", {}},
      {"om 10.", {}},
      {"from 10:00 to 11:30", {{10, 0}, {11, 30}}},
      {"10:00 and 10:00", {{10, 0}, {10, 0}}},
      // The twelve-hour clock.
      {"at 5pm", {{17, 0}}},
      {"5pm", {{17, 0}}},
      {"at 5 pm", {{17, 0}}},
      {"at 5:30pm.", {{17, 30}}},
      {"at 12pm", {{12, 0}}},
      {"at 12am", {{0, 0}}},
      {"at 9 a.m.", {{9, 0}}},
      {"at 13pm", {}},
      {"at 0am", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(instruction_times(c.text), c.times) << c.text;
}

TEST(AssistantChoices, AccountAndCalendar) {
  const auto account = [](std::int64_t id, std::string name, std::string email) {
    quillpost_contracts::model::Account a;
    a.id = LocalId::from_row(id);
    a.display_name = std::move(name);
    a.email = std::move(email);
    return a;
  };
  // Two accounts share the name "Home" to make that name ambiguous, while their addresses still
  // differ.
  const std::vector accounts = {account(1, "Work", "me@work.example"), account(2, "Home", "me@home.example"),
                                account(3, "Home", "other@home.example")};
  // A sole account is chosen even when the name given matches nothing.
  EXPECT_EQ(resolve_account_choice({accounts[0]}, "nobody", std::nullopt).chosen, LocalId::from_row(1));
  EXPECT_EQ(resolve_account_choice(accounts, " ME@WORK.example ", std::nullopt).chosen, LocalId::from_row(1));
  // An ambiguous name chooses nobody; taking the first match could send from the wrong account.
  EXPECT_EQ(resolve_account_choice(accounts, "home", std::nullopt).chosen, std::nullopt);
  EXPECT_EQ(resolve_account_choice(accounts, "", LocalId::from_row(3)).chosen, LocalId::from_row(3));
  // A suggested id that belongs to no account is ignored, and the name still decides.
  EXPECT_EQ(resolve_account_choice(accounts, "work", LocalId::from_row(9)).chosen, LocalId::from_row(1));
  EXPECT_EQ(resolve_account_choice(accounts, "", std::nullopt).choices.size(), 3u);

  const auto calendar = [](std::int64_t id, std::string name, bool is_default, bool can_write) {
    quillpost_contracts::model::Calendar c;
    c.id = LocalId::from_row(id);
    c.name = std::move(name);
    c.is_default = is_default;
    c.can_write = can_write;
    return c;
  };
  // The read-only calendar is marked as default too, so a choice that looked only at the default
  // flag would pick the first one.
  const std::vector calendars = {calendar(1, "Shared", true, false), calendar(2, "Work", false, true),
                                 calendar(3, "Home", true, true)};
  // The suggested calendar cannot be written to, so it is passed over for the writable default,
  // and it is not among the choices offered either.
  auto hinted = resolve_calendar_choice(calendars, "", LocalId::from_row(1));
  EXPECT_EQ(hinted.chosen, LocalId::from_row(3));
  EXPECT_EQ(hinted.choices, (std::vector{LocalId::from_row(2), LocalId::from_row(3)}));
  EXPECT_EQ(resolve_calendar_choice(calendars, " WORK ", std::nullopt).chosen, LocalId::from_row(2));
  // A sole writable calendar is taken without being the default, whereas a sole read-only one is
  // not taken even though it is.
  EXPECT_EQ(resolve_calendar_choice({calendars[1]}, "", std::nullopt).chosen, LocalId::from_row(2));
  EXPECT_EQ(resolve_calendar_choice({calendars[0]}, "", std::nullopt).chosen, std::nullopt);

  AssistantAction planned;
  planned.calendar_id = LocalId::from_row(2);
  planned.calendar_choices = {LocalId::from_row(2), LocalId::from_row(3)};
  AssistantActionChoice choice;
  EXPECT_EQ(chosen_calendar(planned, std::nullopt), LocalId::from_row(2));
  EXPECT_EQ(chosen_calendar(planned, choice), LocalId::from_row(2));
  choice.calendar_id = LocalId::from_row(3);
  EXPECT_EQ(chosen_calendar(planned, choice), LocalId::from_row(3));
  choice.calendar_id = LocalId::from_row(1);
  // A calendar outside the planned choices gives no result. It must not fall back to the planned
  // calendar, since the event would then land somewhere the user did not pick.
  EXPECT_EQ(chosen_calendar(planned, choice), std::nullopt);
}

TEST(AssistantChoices, ReviewOutcomeAndEventLength) {
  auto outcome = review_outcome(2, "Review and approve this draft");
  EXPECT_EQ(outcome.index, 2);
  EXPECT_EQ(outcome.status, "review_required");
  EXPECT_EQ(outcome.message, "Review and approve this draft");
  // An outcome that waits for review has created nothing, so it carries no id of a draft or an
  // event.
  EXPECT_FALSE(outcome.draft_id || outcome.event_id);
  EXPECT_TRUE(outcome.search_ids.empty());
  // Any length is kept as written; only one whose end a date-time cannot hold counts as an hour.
  const quillpost_contracts::DateTime start{1'777'896'000, 5};
  for (auto [minutes, used] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1, 1}, {1440, 1440}, {0, 0}, {1441, 1441}, {-5, -5}, {INT64_MAX, 60}, {INT64_MIN, 60}}) {
    const auto end = appointment_end(start, minutes);
    // For 1441 minutes the end lies 86460 seconds later, so a day is no upper bound, and a
    // negative length puts the end before the start. INT64_MAX minutes overflow when turned into
    // seconds, so the hour takes their place and the difference is 3600.
    EXPECT_EQ(end.unix_seconds - start.unix_seconds, used * 60) << minutes;
    EXPECT_EQ(end.nanos, 5u) << minutes;
  }
}

}  // namespace
}  // namespace quillpost_core::ai_runtime::assistant
