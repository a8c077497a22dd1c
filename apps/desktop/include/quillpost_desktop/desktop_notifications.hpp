#pragma once
// Desktop notifications without the bus: what a new-mail or reminder notification says, the buttons it
// offers, which action a pressed button names, and the client's table of shown notifications.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/json_value.hpp"

namespace quillpost_desktop::mail_notifications {

inline constexpr int NEW_MAIL_TICK_SECONDS = 30;
inline constexpr int NEW_MAIL_SETTLE_SECONDS = 2;
inline constexpr std::int64_t NOTICE_MAX_AGE_SECONDS = 86400;
inline constexpr std::size_t MAIL_TITLE_MAX_CHARS = 100;
inline constexpr std::size_t MAIL_SUBJECT_MAX_CHARS = 160;
inline constexpr std::size_t MAIL_PREVIEW_MAX_CHARS = 200;
inline constexpr std::size_t NOTIFICATION_QUEUE_CAPACITY = 64;
inline constexpr std::size_t MAX_TRACKED_NOTIFICATIONS = 500;
inline constexpr std::int32_t NOTIFICATION_EXPIRE_MS = 10000;
inline constexpr std::string_view kNotificationAppName = "Quillpost";
inline constexpr std::string_view kNotificationIcon = "quillpost-desktop";

/// Translates an English source text into the interface language.
using Translate = std::function<std::string(std::string_view)>;

/// A due reminder as the notifications need it: the fields of the calendar core's due-reminder record
/// that the watcher, the client and the action handler read.
struct DueReminder {
  /// 64 hexadecimal characters: the key of its snooze and dismissal state and of its receipt.
  std::string key;
  /// 64 hexadecimal characters naming one showing; carried by the notification's buttons.
  std::string action_key;
  std::string title;
  /// The stored snooze time ("" when never snoozed); a new snooze starts a new generation.
  std::string generation;
  std::optional<std::string> meeting_url;
  quillpost_contracts::identity::LocalId source_id;
  /// The appointment's start or the task's due time, RFC 3339 in UTC.
  std::string when;
  bool task = false;

  friend bool operator==(const DueReminder&, const DueReminder&) = default;
};

/// A new-mail notice (its row id, not the message's).
struct MailTarget {
  std::int64_t notice_id = 0;
  friend bool operator==(const MailTarget&, const MailTarget&) = default;
};
struct ReminderTarget {
  DueReminder reminder;
  friend bool operator==(const ReminderTarget&, const ReminderTarget&) = default;
};

/// What a notification is about.
struct NotificationTarget {
  using Mail = MailTarget;
  using Reminder = ReminderTarget;
  std::variant<Mail, Reminder> value;

  friend bool operator==(const NotificationTarget&, const NotificationTarget&) = default;
};

struct DesktopNotification {
  std::string summary;
  /// The first line of the body.
  std::string text;
  /// An optional second line; "" for none.
  std::string detail;
  NotificationTarget target;

  friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

/// One request to the notification client; senders never wait for it.
struct NotificationRequest {
  struct Show {
    DesktopNotification notification;
  };
  /// The action keys of the reminders still due: every other shown reminder notification is closed.
  struct RetainReminders {
    std::vector<std::string> action_keys;
  };
  std::variant<Show, RetainReminders> value;
};

enum class MailNotificationAction : std::uint8_t { Open = 0, Delete = 1 };
enum class ReminderNotificationAction : std::uint8_t { Dismiss = 0, OpenMeeting = 1, Snooze = 2, Open = 3 };

struct ChosenMailAction {
  std::int64_t notice_id = 0;
  MailNotificationAction action = MailNotificationAction::Open;
  friend bool operator==(const ChosenMailAction&, const ChosenMailAction&) = default;
};
struct ChosenReminderAction {
  std::string action_key;
  ReminderNotificationAction action = ReminderNotificationAction::Dismiss;
  friend bool operator==(const ChosenReminderAction&, const ChosenReminderAction&) = default;
};

/// The action a pressed button names.
struct ChosenAction {
  using Mail = ChosenMailAction;
  using Reminder = ChosenReminderAction;
  std::variant<Mail, Reminder> value;
  friend bool operator==(const ChosenAction&, const ChosenAction&) = default;
};

/// The characters of `text` in order without control characters (U+0000–U+001F, U+007F–U+009F), at
/// most `max_chars` of them (Unicode scalar values). A run of line breaks and tabs between two words
/// becomes one space (none beside a space, at the start or at the end); other control characters are
/// left out. A byte that does not start a valid UTF-8 sequence becomes U+FFFD, so that the result is
/// always valid UTF-8 (the bus refuses anything else).
std::string clean_notification_text(std::string_view text, std::size_t max_chars);

/// `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

/// The body sent to the service: `text`, or `text` "\n" `detail`, with "&", "<" and ">" escaped in that
/// order.
std::string notification_body(const DesktopNotification& notification);

/// The (key, label) pairs of the notification's buttons: "open:"/"delete:" + notice id for mail;
/// "dismiss:" + action key, and "meeting:" + action key when it has a meeting link, for reminders.
std::vector<std::pair<std::string, std::string>> notification_actions(const NotificationTarget& target,
                                                                      const Translate& translate);

/// The action that `key` names on a notification about `target`, compared exactly; reminders also take
/// "snooze:" and "open:" though they are not offered. Nothing when no key matches.
std::optional<ChosenAction> match_action(const NotificationTarget& target, std::string_view key);

/// The new-mail notification of a claimed notice: the first sender's name (else address, else "New
/// mail") as summary, the subject (else "(No subject)") as text, the snippet as detail when previews
/// are on; each cleaned to its limit.
DesktopNotification new_mail_notification(std::int64_t notice_id,
                                          const std::vector<quillpost_contracts::model::Address>& from,
                                          std::string_view subject, std::string_view snippet, bool preview,
                                          const Translate& translate);

/// A preference switch that is on unless the preferences object holds the JSON value false under `key`.
bool preference_on(const quillpost_contracts::model::JsonValue& preferences, std::string_view key);

/// The payload of the interface event "notification" for a failure: {"kind": "error", "title", "body",
/// "action": null}, the two texts as given.
std::string error_notification_payload(std::string_view title, std::string_view body);

/// "appearance.theme" when it is a string, else "system".
std::string theme_preference(const quillpost_contracts::model::JsonValue& preferences);

/// The client's notifications on screen: notification id → target. Never more than
/// `MAX_TRACKED_NOTIFICATIONS`: recording into a full table empties it first.
class ShownNotifications {
 public:
  void record(std::uint32_t id, NotificationTarget target);
  /// Removes and answers the entry.
  std::optional<NotificationTarget> take(std::uint32_t id);
  const NotificationTarget* find(std::uint32_t id) const;
  /// Removes the reminder entries whose action key is not listed and answers their ids, in id order.
  std::vector<std::uint32_t> drop_reminders_except(const std::vector<std::string>& action_keys);
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::map<std::uint32_t, NotificationTarget> entries_;
};

}  // namespace quillpost_desktop::mail_notifications

namespace quillpost_desktop::mail_notifications::reminders {

inline constexpr int REMINDER_TICK_SECONDS = 30;
inline constexpr std::size_t REMINDER_BATCH = 20;
inline constexpr std::size_t REMINDER_TITLE_MAX_CHARS = 160;
inline constexpr int NOTIFICATION_SNOOZE_MINUTES = 15;

/// Exactly 64 characters, each a digit or a to f in either case.
bool is_reminder_key(std::string_view key);

/// The Show request's notification for a due reminder ("Appointment reminder" or "Task due").
DesktopNotification reminder_notification(const DueReminder& reminder, const Translate& translate);

/// The title of an action's failure notice and the hint that follows its message.
struct ActionFailureTexts {
  std::string_view title;
  std::string_view hint;
};
ActionFailureTexts reminder_failure_texts(ReminderNotificationAction action);

}  // namespace quillpost_desktop::mail_notifications::reminders
