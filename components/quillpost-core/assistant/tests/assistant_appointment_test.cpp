// An appointment's zone, start and end settled at planning from the user's words, not the model's.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillpost_core/assistant/ai_assistant/instruction.hpp"

namespace quillpost_core::ai_runtime::assistant {
namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_core::ai_assistant::AssistantActionStatus;

// 2026-05-03 08:00 UTC: 10:00 in Amsterdam, summer time (+02:00).
constexpr DateTime kNow{1777795200, 0};

// The calendar is the default one whatever its write permission, so can_write alone decides
// whether an appointment may land in it.
quillpost_contracts::model::Calendar calendar(std::int64_t id, bool can_write) {
  quillpost_contracts::model::Calendar c;
  c.id = LocalId::from_row(id);
  c.name = "Home";
  c.is_default = true;
  c.can_write = can_write;
  return c;
}

// Each row pairs the user's words with the times a model proposed and pins four results: status,
// question, UTC start and length. A contradiction drops the start, while times the words can't
// confirm are kept for the user to look at.
TEST(AssistantAppointment, ModelTimesAreCheckedAgainstTheInstruction) {
  struct Case {
    std::string name;
    std::string instruction;
    std::string start;
    std::string end;
    // Preferred length, which counts when the model gives no end: 30 yields 1800 seconds. The
    // largest int64 can't be turned into seconds without overflow, and that row expects the plain
    // hour, 3600, instead.
    std::optional<std::int64_t> minutes;
    AssistantActionStatus status;
    std::string question;
    // Empty means the settled action must carry no start at all, as in the rows with the mismatch
    // question.
    std::optional<std::int64_t> start_seconds;  // UTC
    // Has to be set whenever start_seconds is, because the loop dereferences it then. It may be
    // zero or negative: -30 minutes is kept as -1800 and answered with NeedsChoice.
    std::optional<std::int64_t> length_seconds;
  };
  const std::string mismatch = "The proposed date or time does not match your request. Ask Quillpost again";
  // Goes with times that are kept: "next week" names no day or hour, so the proposed 2026-05-11
  // 09:00 stays, under NeedsReview.
  const std::string unverified = "Check the proposed date and time before creating this appointment";
  // This is kNow plus 28 hours (100800 seconds), or 12:00 UTC, which is 14:00 at +02:00.
  constexpr std::int64_t kTomorrow14 = 1777896000;  // 2026-05-04 14:00 Amsterdam
  // The proposed offset carries no weight: 14:00Z and 14:00+02:00 both settle at kTomorrow14,
  // since the clock time is read in the user's zone. A length may reach a full day: 86400 seconds
  // remains a matter of review, 86401 turns into NeedsChoice, and so does 1441 minutes (86460).
  // Lengths of zero or less are also NeedsChoice, but start and end stay filled in.
  const std::vector<Case> cases = {
      {"matches", "plan a meeting tomorrow at 14:00 with Anna", "2026-05-04T14:00:00+02:00", "", std::nullopt,
       AssistantActionStatus::Ready, "", kTomorrow14, 3600},
      {"offset ignored", "plan a meeting tomorrow at 14:00", "2026-05-04T14:00:00Z", "", std::nullopt,
       AssistantActionStatus::Ready, "", kTomorrow14, 3600},
      {"other hour", "plan a meeting tomorrow at 14:00 with Anna", "2026-05-04T15:00:00+02:00", "",
       std::nullopt, AssistantActionStatus::NeedsChoice, mismatch, std::nullopt, std::nullopt},
      {"other day", "plan a meeting tomorrow at 14:00", "2026-05-05T14:00:00+02:00", "", std::nullopt,
       AssistantActionStatus::NeedsChoice, mismatch, std::nullopt, std::nullopt},
      {"nothing written", "plan a meeting next week", "2026-05-11T09:00:00+02:00", "", std::nullopt,
       AssistantActionStatus::NeedsReview, unverified, 1778482800, 3600},
      {"range", "from 10:00 to 11:30 on 2026-05-04", "2026-05-04T10:00:00+02:00", "2026-05-04T11:30:00+02:00",
       std::nullopt, AssistantActionStatus::Ready, "", 1777881600, 5400},
      {"range end differs", "from 10:00 to 11:30 on 2026-05-04", "2026-05-04T10:00:00+02:00",
       "2026-05-04T12:00:00+02:00", std::nullopt, AssistantActionStatus::NeedsChoice, mismatch, std::nullopt,
       std::nullopt},
      {"three times", "at 10:00, 11:00 or 12:00 on 2026-05-04", "2026-05-04T10:00:00+02:00",
       "2026-05-04T11:00:00+02:00", std::nullopt, AssistantActionStatus::NeedsChoice, mismatch, std::nullopt,
       std::nullopt},
      {"length preference", "tomorrow at 14:00", "2026-05-04T14:00:00+02:00", "", 30,
       AssistantActionStatus::Ready, "", kTomorrow14, 1800},
      {"length beyond a day", "tomorrow at 14:00", "2026-05-04T14:00:00+02:00", "", 1441,
       AssistantActionStatus::NeedsChoice, "", kTomorrow14, 86460},
      {"length overflowing", "tomorrow at 14:00", "2026-05-04T14:00:00+02:00", "",
       std::numeric_limits<std::int64_t>::max(), AssistantActionStatus::Ready, "", kTomorrow14, 3600},
      {"negative length", "tomorrow at 14:00", "2026-05-04T14:00:00+02:00", "", -30,
       AssistantActionStatus::NeedsChoice, "", kTomorrow14, -1800},
      {"no length", "tomorrow at 14:00", "2026-05-04T14:00:00+02:00", "", 0,
       AssistantActionStatus::NeedsChoice, "", kTomorrow14, 0},
      {"end at start", "tomorrow at 14:00", "2026-05-04T14:00:00+02:00", "2026-05-04T14:00:00+02:00",
       std::nullopt, AssistantActionStatus::NeedsChoice, "", kTomorrow14, 0},
      {"24 hours", "on 2026-05-04", "2026-05-04T14:00:00+02:00", "2026-05-05T14:00:00+02:00", std::nullopt,
       AssistantActionStatus::NeedsReview, unverified, kTomorrow14, 86400},
      {"24 hours and a second", "on 2026-05-04", "2026-05-04T14:00:00+02:00", "2026-05-05T14:00:01+02:00",
       std::nullopt, AssistantActionStatus::NeedsChoice, unverified, kTomorrow14, 86401},
      {"ambiguous zone", "tomorrow at 14:00 CET", "2026-05-04T14:00:00+02:00", "", std::nullopt,
       AssistantActionStatus::NeedsChoice, "Use UTC or an IANA timezone such as Europe/Amsterdam",
       std::nullopt, std::nullopt},
      {"zone named", "tomorrow at 14:00 Europe/London", "2026-05-04T14:00:00+01:00", "", std::nullopt,
       AssistantActionStatus::Ready, "", kTomorrow14 + 3600, 3600},
      // The readers' mends as the planner meets them.
      {"5pm", "call Anna tomorrow at 5pm", "2026-05-04T17:00:00+02:00", "", std::nullopt,
       AssistantActionStatus::Ready, "", kTomorrow14 + 3 * 3600, 3600},
      {"past day is next year's", "meet Anna on 3 March at 10:00", "2027-03-03T10:00:00+01:00", "",
       std::nullopt, AssistantActionStatus::Ready, "", 1804064400, 3600},
      {"a past date proposed", "meet Anna on 3 March at 10:00", "2026-03-03T10:00:00+01:00", "", std::nullopt,
       AssistantActionStatus::NeedsChoice, mismatch, std::nullopt, std::nullopt},
      {"four-digit time", "at 1430 on 4 May", "2026-05-04T14:30:00+02:00", "", std::nullopt,
       AssistantActionStatus::NeedsReview, unverified, kTomorrow14 + 1800, 3600},
  };
  for (const auto& c : cases) {
    AssistantAction action;
    action.kind = quillpost_core::ai_assistant::AssistantActionKind::CreateEvent;
    action.title = "Meeting";
    // Starting from Ready means any other status after the call was set by settle_appointment.
    action.status = AssistantActionStatus::Ready;
    // Quoted text is taken out before the words reach the context. The fixed kNow is what makes
    // "tomorrow" 2026-05-04 and puts 3 March in the past, so that it resolves to 2027.
    AppointmentContext context{strip_quoted_text(c.instruction),
                               "Europe/Amsterdam",
                               {calendar(1, true)},
                               std::nullopt,
                               c.minutes,
                               kNow};
    // The calendar name is empty, as if the model had named none, so the calendar must come from
    // the context.
    settle_appointment(action, "", c.start, c.end, context);
    EXPECT_EQ(action.status, c.status) << c.name;
    EXPECT_EQ(action.question, c.question) << c.name;
    // A fatal check, because the lines below dereference both optionals. It also ends the whole
    // table, leaving later rows unrun.
    ASSERT_EQ(action.start.has_value(), c.start_seconds.has_value()) << c.name;
    if (action.start) {
      EXPECT_EQ(action.start->unix_seconds, *c.start_seconds) << c.name;
      ASSERT_TRUE(action.end.has_value()) << c.name;
      EXPECT_EQ(action.end->unix_seconds - action.start->unix_seconds, *c.length_seconds) << c.name;
    }
    // Checked for refused times too: the calendar is settled independently of whether the date
    // matched.
    EXPECT_EQ(action.calendar_id, LocalId::from_row(1)) << c.name;
  }
}

// The sole calendar is read-only, yet it is both the id held in the context and the name the model
// gives. Neither may override the missing write permission.
TEST(AssistantAppointment, CalendarAndZoneComeFromTheUser) {
  AssistantAction action;
  action.title = "Meeting";
  AppointmentContext context{"tomorrow at 14:00",  "Europe/Amsterdam", {calendar(1, false)},
                             LocalId::from_row(1), std::nullopt,       kNow};
  // Words and proposed time agree here, which keeps the time from being a second reason for a
  // question.
  settle_appointment(action, "Home", "2026-05-04T14:00:00+02:00", "", context);
  EXPECT_FALSE(action.calendar_id.has_value());
  // The read-only calendar isn't offered as an alternative either.
  EXPECT_TRUE(action.calendar_choices.empty());
  EXPECT_EQ(action.status, AssistantActionStatus::NeedsChoice);
  // The instruction names no zone, so the context's zone is recorded.
  EXPECT_EQ(action.timezone, "Europe/Amsterdam");
}

}  // namespace
}  // namespace quillpost_core::ai_runtime::assistant
