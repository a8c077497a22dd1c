// An appointment's calendar, zone and times settled from the instruction at planning.

#include <date/tz.h>

#include "instruction_text.hpp"
#include "quillpost_core/assistant/ai_assistant/instruction.hpp"

namespace quillpost_core::ai_runtime::assistant {

namespace {

using quillpost_core::ai_assistant::AssistantActionStatus;

constexpr std::string_view kZoneNotice = "Use UTC or an IANA timezone such as Europe/Amsterdam";
constexpr std::string_view kMismatch =
    "The proposed date or time does not match your request. Ask Quillpost again";
constexpr std::string_view kUnverified = "Check the proposed date and time before creating this appointment";
// The greatest distance allowed between start and end; the last test in settle_appointment lets
// exactly this many seconds through only when the nanos add nothing on top.
constexpr std::int64_t kLongestSeconds = 86400;

struct Local {
  std::chrono::year_month_day day;
  ClockTime time;
};

// Floors to the day first, so the minutes within the day are never negative, even before 1970;
// seconds are dropped. With unix_seconds 5400 in a zone one hour ahead, the local value is 9000
// seconds: day 1970-01-01 and 150 minutes, so 02:30.
Local local_reading(quillpost_contracts::DateTime instant, const date::time_zone& zone) {
  const auto local = zone.to_local(std::chrono::sys_seconds{std::chrono::seconds{instant.unix_seconds}});
  const auto day = std::chrono::floor<std::chrono::days>(local.time_since_epoch());
  const auto in_day = std::chrono::duration_cast<std::chrono::minutes>(local.time_since_epoch() - day);
  return {std::chrono::year_month_day{std::chrono::sys_days{day}},
          {static_cast<std::uint32_t>(in_day.count() / 60), static_cast<std::uint32_t>(in_day.count() % 60)}};
}

}  // namespace

void settle_appointment(AssistantAction& action, std::string_view raw_calendar, std::string_view raw_start,
                        std::string_view raw_end, const AppointmentContext& context) {
  const Choice calendar = resolve_calendar_choice(context.calendars, raw_calendar, context.calendar_hint);
  action.calendar_id = calendar.chosen;
  action.calendar_choices = calendar.choices;
  // Cleared before anything can fail: a refused zone leaves both empty, and the completeness test
  // at the end then keeps the action from passing.
  action.start.reset();
  action.end.reset();

  const auto zone_found = instruction_time_zone(context.stripped_instruction, context.user_zone);
  if (std::holds_alternative<UnusableZone>(zone_found)) {
    action.status = AssistantActionStatus::NeedsChoice;
    action.question = std::string(kZoneNotice);
  } else {
    action.timezone = std::get<std::string>(zone_found);
    action.start = parse_event_time(raw_start, action.timezone);
    // An end that is written but can't be parsed stays empty; the default of 60 minutes steps in
    // only when no end was given and no length is set.
    if (!detail::trim(raw_end).empty()) {
      action.end = parse_event_time(raw_end, action.timezone);
    } else if (action.start) {
      action.end = appointment_end(*action.start, context.appointment_minutes.value_or(60));
    }
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(action.timezone);
    } catch (const std::exception&) {
      zone = nullptr;
    }
    if (action.start && zone != nullptr) {
      // "Tomorrow" counts from the current day in the appointment's own zone, which near midnight
      // can differ from the day in UTC.
      const Local today = local_reading(context.now, *zone);
      const auto written_date = resolve_relative_date(context.stripped_instruction, today.day);
      const auto times = instruction_times(context.stripped_instruction);
      const Local start = local_reading(*action.start, *zone);
      bool contradiction = false;
      // Written times are matched in order, the first with the start and the second with the end.
      // A second time with no end to compare is a contradiction, and so is a third, which has
      // nothing to match.
      if (!times.empty() && start.time != times[0]) contradiction = true;
      if (times.size() >= 2 && (!action.end || local_reading(*action.end, *zone).time != times[1])) {
        contradiction = true;
      }
      if (times.size() >= 3) contradiction = true;
      if (written_date && *written_date != start.day) contradiction = true;
      if (contradiction) {
        action.start.reset();
        action.end.reset();
        action.status = AssistantActionStatus::NeedsChoice;
        action.question = std::string(kMismatch);
      } else if (!written_date || times.empty()) {
        // Nothing contradicts the proposal, but a date or time is not confirmed by the
        // instruction, so the times stay and the user is asked to check them.
        action.status = AssistantActionStatus::NeedsReview;
        action.question = std::string(kUnverified);
      }
    }
  }
  // The end must lie strictly after the start and at most 24 hours later. This runs last, so a
  // missing title or calendar turns even a NeedsReview into NeedsChoice.
  const bool complete = !action.title.empty() && action.start && action.end && *action.start < *action.end &&
                        (action.end->unix_seconds - action.start->unix_seconds < kLongestSeconds ||
                         (action.end->unix_seconds - action.start->unix_seconds == kLongestSeconds &&
                          action.end->nanos <= action.start->nanos)) &&
                        action.calendar_id;
  if (!complete) action.status = AssistantActionStatus::NeedsChoice;
}

}  // namespace quillpost_core::ai_runtime::assistant
