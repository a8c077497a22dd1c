#pragma once
// Reminders: which appointment and task reminders are due, the notifications the desktop announces, and
// the snoozes and dismissals the user records per reminder key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::reminders {

/// Texts of the reminder refusals.
inline constexpr std::string_view kInvalidReminderKey = "Invalid reminder key";
inline constexpr std::string_view kInvalidSnooze = "Choose a snooze between 1 minute and 1 day";

/// The key of an appointment reminder: SHA-256 of "<event id>:<occurrence start>:<minutes before>" (the
/// start as the canonical reminder time text) in lower-case hexadecimal.
std::string event_reminder_key(quillpost_contracts::identity::LocalId event,
                               quillpost_contracts::DateTime start, std::int32_t minutes_before);
/// The key of a task reminder: SHA-256 of "task:<task id>:<due instant>".
std::string task_reminder_key(quillpost_contracts::identity::LocalId task, quillpost_contracts::DateTime due);

/// 64 ASCII hexadecimal digits, either case.
bool valid_reminder_key(std::string_view key);

/// The https address to join an appointment: its meeting link, else the first qualifying word of its
/// location, else of its description. A word qualifies when, without ( ) , . < > [ ] at either end, it is an
/// https URL with a host and no user name or password; the URL's serialised form is returned.
std::optional<std::string> reminder_meeting_url(const quillpost_contracts::model::Event& event);

/// The instant a task due on `date_text` ("YYYY-MM-DD") reminds: 09:00 local time in `zone`, the earlier
/// of two when clocks go back; none when that local time does not exist or the text is no such date.
std::optional<quillpost_contracts::DateTime> task_due_instant(std::string_view date_text,
                                                              std::string_view zone);

/// The computer's own time zone: TZ when it names a zone, else the zone /etc/localtime points into,
/// else "UTC".
std::string local_zone_name();

/// The due appointment reminders, at most 100, by trigger then key; copies of one appointment in several
/// calendars (same UID, start and lead time) give one notice, the lowest event id's, whose key receives the
/// combined snooze or dismissal of all copies. `look_ahead` also lists snoozed reminders and those due in
/// the next two days. Errors: those of the calendar list and range, "Invalid stored reminder time", the
/// converted store errors.
boost::asio::awaitable<std::expected<std::vector<ReminderNotice>, CoreError>> compute_event_reminders(
    Core core, bool look_ahead);

/// The same reminders in groups, one per occurrence (UID and start), each by trigger then key, the groups
/// by their first notice.
boost::asio::awaitable<std::expected<std::vector<std::vector<ReminderNotice>>, CoreError>>
due_event_reminders(Core core, bool look_ahead);

/// The due task reminders, at most 100, by due instant then key: tasks neither completed nor cancelled
/// whose due instant lies in the last 7 days (look-ahead: up to 2 days ahead), not dismissed and (normal
/// form) not snoozed. Errors: "Invalid stored reminder time", the converted store errors.
boost::asio::awaitable<std::expected<std::vector<TaskReminderNotice>, CoreError>> due_task_reminders(
    Core core, bool look_ahead);

/// The computations above with the local zone and the instant given, for tests and the commands.
boost::asio::awaitable<std::expected<std::vector<TaskReminderNotice>, CoreError>> due_task_reminders_at(
    Core core, bool look_ahead, quillpost_contracts::DateTime now, std::string zone);

/// Snoozes the appointment reminder group of `key` (every key of its occurrence), or `key` alone when no
/// listed group holds it. Errors: "Invalid reminder key", "Choose a snooze between 1 minute and 1 day",
/// those of `due_event_reminders`, the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> snooze_event_reminder(Core core, std::string key,
                                                                             std::uint16_t minutes);
boost::asio::awaitable<std::expected<void, CoreError>> snooze_task_reminder(Core core, std::string key,
                                                                            std::uint16_t minutes);
/// Dismisses the group of `key` (appointments) or `key` (tasks); a later snooze brings it back.
boost::asio::awaitable<std::expected<void, CoreError>> dismiss_event_reminder(Core core, std::string key);
boost::asio::awaitable<std::expected<void, CoreError>> dismiss_task_reminder(Core core, std::string key);

/// What a reminder notification is about.
enum class ReminderKind : std::uint8_t { Appointment, Task };

/// One reminder the desktop announces.
struct ReminderNotification {
  ReminderKind kind = ReminderKind::Appointment;
  std::string key;
  quillpost_contracts::identity::LocalId item_id;
  std::string title;
  std::optional<std::string> location;
  std::optional<std::string> meeting_url;
  quillpost_contracts::DateTime start;
  std::optional<quillpost_contracts::DateTime> end;
  /// When to announce: the trigger, or the snooze end once the key was snoozed.
  quillpost_contracts::DateTime trigger;
  /// The stored snooze text; empty when never snoozed.
  std::string generation;
  /// Names this announcement: changes with the snooze and with the item's account, server id and UID.
  std::string action_key;
};

/// The reminders to announce: appointments and tasks whose trigger (or snooze end) lies in the last day
/// (look-ahead: up to 2 days ahead), not dismissed, several reminders of one occurrence snoozed together
/// once; at most 100 (look-ahead: 60), by trigger then key. Errors: those of the computations, "NotFound"
/// for an item deleted meanwhile, the converted store errors.
boost::asio::awaitable<std::expected<std::vector<ReminderNotification>, CoreError>>
pending_reminder_notifications(Core core, bool look_ahead);

/// Claims the announcement of a notification; true only the first time for its generation and action key.
boost::asio::awaitable<std::expected<bool, CoreError>> claim_reminder_notification(
    Core core, ReminderNotification notification);

}  // namespace quillpost_core::reminders
