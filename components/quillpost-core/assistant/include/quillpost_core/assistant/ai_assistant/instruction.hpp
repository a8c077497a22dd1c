#pragma once
// Fixed readings of the user's instruction that the assistant relies on instead of the model: whether
// it asks to send now or for a draft, whether a planned action matches what was written, and which
// zone, date and clock times it names. All are pure functions; none fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"

namespace quillpost_core::ai_runtime::assistant {

using quillpost_core::ai_assistant::AssistantAction;
using quillpost_core::ai_assistant::AssistantActionChoice;
using quillpost_core::ai_assistant::AssistantActionOutcome;

/// The instruction without quoted mail lines (first non-blank character '>') and without what stands
/// between quotation marks; each mark becomes one blank. A mark without a partner drops the rest.
std::string strip_quoted_text(std::string_view instruction);

/// The instruction explicitly asks to send now: it opens with a send verb or joins one ("and send "),
/// and holds no negation, deferral, written date or clock time, nor draft wording. When its quotation
/// marks do not pair up, the negative tests also run on the unstripped text, and any negative wins.
bool scan_send_wording(std::string_view instruction);

/// One short, direct command to send now ("send now to Anna"): no line break, '!', ',', ';' or '?'.
bool is_direct_send_command(std::string_view instruction);

/// The instruction explicitly asks for a saved draft, and does not refuse one anywhere.
bool scan_draft_wording(std::string_view instruction);

/// The planned action is grounded in the instruction's wording (mail or appointment words, and the
/// recipient and attendee terms as written).
bool scan_instruction_intent(std::string_view instruction, const AssistantAction& action);

/// The instruction names a zone the assistant cannot settle (an abbreviation such as "CET", or "my time
/// zone" without a zone name).
struct UnusableZone {
  friend bool operator==(const UnusableZone&, const UnusableZone&) = default;
};
/// The zone the instruction names by its exact IANA name (or "UTC"), the finding that it names one that
/// cannot be used, or `user_zone` unchanged.
std::variant<std::string, UnusableZone> instruction_time_zone(std::string_view stripped,
                                                              std::string_view user_zone);

/// An RFC 3339 date-time read as the wall-clock time it writes (its offset ignored) in `zone`; none when
/// it does not read, the zone is unknown, or that local time is skipped or repeated there.
std::optional<quillpost_contracts::DateTime> parse_event_time(std::string_view text, std::string_view zone);

/// The one date the instruction names ("tomorrow", "12 June", "12-06-2025", ...); none for no date or
/// for several. A day and month without a year that already passed this year mean next year's.
std::optional<std::chrono::year_month_day> resolve_relative_date(std::string_view stripped,
                                                                 std::chrono::year_month_day today);

struct ClockTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  friend bool operator==(const ClockTime&, const ClockTime&) = default;
};

/// The clock times the instruction writes, in order ("10:30", "om 9 uur", "at 9", "5pm" as 17:00).
std::vector<ClockTime> instruction_times(std::string_view stripped);

/// A chosen identifier and the identifiers the user may choose from.
struct Choice {
  std::optional<quillpost_contracts::identity::LocalId> chosen;
  std::vector<quillpost_contracts::identity::LocalId> choices;
  friend bool operator==(const Choice&, const Choice&) = default;
};

/// The sending account: the preferred one when it may send, else the one the model's text names
/// exactly (address or display name), else the only account.
Choice resolve_account_choice(const std::vector<quillpost_contracts::model::Account>& accounts,
                              std::string_view account_text,
                              std::optional<quillpost_contracts::identity::LocalId> preferred);

/// The calendar among the writable ones: the preferred one, else the one named exactly, else the one
/// default, else the only one.
Choice resolve_calendar_choice(const std::vector<quillpost_contracts::model::Calendar>& calendars,
                               std::string_view calendar_text,
                               std::optional<quillpost_contracts::identity::LocalId> preferred);

/// The calendar an appointment is created in: the user's choice when it is one offered, else the
/// planned one.
std::optional<quillpost_contracts::identity::LocalId> chosen_calendar(
    const AssistantAction& action, const std::optional<AssistantActionChoice>& choice);

/// An outcome that asks the user to review the action, with `message`.
AssistantActionOutcome review_outcome(std::uint8_t index, std::string message);

/// The end of an appointment `minutes` after `start` (a negative length included; the planner's later
/// check refuses an end that is not after the start). A length whose seconds or end a date-time cannot
/// hold counts as 60 minutes.
quillpost_contracts::DateTime appointment_end(quillpost_contracts::DateTime start, std::int64_t minutes);

}  // namespace quillpost_core::ai_runtime::assistant

namespace quillpost_core::ai_runtime::assistant {

/// What an appointment's times are checked against.
struct AppointmentContext {
  /// The instruction with its quoted text removed.
  std::string stripped_instruction;
  /// The user's IANA zone.
  std::string user_zone;
  std::vector<quillpost_contracts::model::Calendar> calendars;
  std::optional<quillpost_contracts::identity::LocalId> calendar_hint;
  /// The "ai.appointment_minutes" preference when it is an integer; used within 1 to 1440, else 60.
  std::optional<std::int64_t> appointment_minutes;
  quillpost_contracts::DateTime now;
};

/// Settles an appointment's calendar, zone, start and end from the user's words and stored calendars
/// rather than the model's: the model's times are read as wall-clock times in the zone, compared with the
/// date and clock times the instruction writes, dropped on a contradiction and flagged when they cannot
/// be verified. The title comes from `raw`'s, trimmed, as the plan already holds it in `action`.
void settle_appointment(AssistantAction& action, std::string_view raw_calendar, std::string_view raw_start,
                        std::string_view raw_end, const AppointmentContext& context);

}  // namespace quillpost_core::ai_runtime::assistant
