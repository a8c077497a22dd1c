#include "quillpost_desktop/desktop_notifications.hpp"

#include <nlohmann/json.hpp>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_desktop::mail_notifications {

namespace unicode = quillpost_platform::unicode;

std::string clean_notification_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const std::size_t length = unicode::utf8_sequence_length(text, i);
    if (length == 0) {
      // A byte that is no UTF-8 is no character: left out, it cannot make the notification invalid on
      // the bus.
      ++i;
      continue;
    }
    const auto decoded = unicode::decode_utf8(text.substr(i, length));
    if (decoded && !unicode::is_control(decoded->front())) {
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = unicode::utf8_sequence_length(text, i);
    if (length == 0) {
      unicode::append_utf8(out, U'\uFFFD');
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string notification_body(const DesktopNotification& notification) {
  std::string body = notification.text;
  if (!notification.detail.empty()) body += "\n" + notification.detail;
  std::string escaped;
  escaped.reserve(body.size());
  for (const char c : body) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::vector<std::pair<std::string, std::string>> notification_actions(const NotificationTarget& target,
                                                                      const Translate& translate) {
  std::vector<std::pair<std::string, std::string>> actions;
  if (const auto* mail = std::get_if<NotificationTarget::Mail>(&target.value)) {
    const std::string id = std::to_string(mail->notice_id);
    actions.emplace_back("open:" + id, translate("Open"));
    actions.emplace_back("delete:" + id, translate("Delete"));
    return actions;
  }
  const auto& reminder = std::get<NotificationTarget::Reminder>(target.value).reminder;
  actions.emplace_back("dismiss:" + reminder.action_key, translate("Dismiss"));
  if (reminder.meeting_url) actions.emplace_back("meeting:" + reminder.action_key, translate("Open meeting"));
  return actions;
}

std::optional<ChosenAction> match_action(const NotificationTarget& target, std::string_view key) {
  if (const auto* mail = std::get_if<NotificationTarget::Mail>(&target.value)) {
    const std::string id = std::to_string(mail->notice_id);
    if (key == "open:" + id)
      return ChosenAction{ChosenAction::Mail{mail->notice_id, MailNotificationAction::Open}};
    if (key == "delete:" + id)
      return ChosenAction{ChosenAction::Mail{mail->notice_id, MailNotificationAction::Delete}};
    return std::nullopt;
  }
  const auto& reminder = std::get<NotificationTarget::Reminder>(target.value).reminder;
  const std::string& k = reminder.action_key;
  const auto chosen = [&k](ReminderNotificationAction action) {
    return ChosenAction{ChosenAction::Reminder{k, action}};
  };
  if (key == "dismiss:" + k) return chosen(ReminderNotificationAction::Dismiss);
  if (reminder.meeting_url && key == "meeting:" + k) return chosen(ReminderNotificationAction::OpenMeeting);
  if (key == "snooze:" + k) return chosen(ReminderNotificationAction::Snooze);
  if (key == "open:" + k) return chosen(ReminderNotificationAction::Open);
  return std::nullopt;
}

DesktopNotification new_mail_notification(std::int64_t notice_id,
                                          const std::vector<quillpost_contracts::model::Address>& from,
                                          std::string_view subject, std::string_view snippet, bool preview,
                                          const Translate& translate) {
  std::string title;
  if (from.empty()) {
    title = translate("New mail");
  } else if (from.front().name && !from.front().name->empty()) {
    title = *from.front().name;
  } else {
    title = from.front().email;
  }
  // The choice of "(No subject)" is made on the raw subject: one of control characters alone stays empty.
  const std::string subject_text = subject.empty() ? translate("(No subject)") : std::string(subject);
  DesktopNotification notification;
  notification.summary = clean_notification_text(title, MAIL_TITLE_MAX_CHARS);
  notification.text = clean_notification_text(subject_text, MAIL_SUBJECT_MAX_CHARS);
  notification.detail = preview ? clean_notification_text(snippet, MAIL_PREVIEW_MAX_CHARS) : std::string();
  notification.target.value = NotificationTarget::Mail{notice_id};
  return notification;
}

bool preference_on(const quillpost_contracts::model::JsonValue& preferences, std::string_view key) {
  if (!preferences.is_object()) return true;
  const auto* value = preferences.find(key);
  if (value == nullptr) return true;
  const bool* flag = value->if_bool();
  return flag == nullptr || *flag;
}

std::string error_notification_payload(std::string_view title, std::string_view body) {
  nlohmann::ordered_json payload;
  payload["kind"] = "error";
  payload["title"] = std::string(title);
  payload["body"] = std::string(body);
  payload["action"] = nullptr;
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string theme_preference(const quillpost_contracts::model::JsonValue& preferences) {
  if (!preferences.is_object()) return "system";
  const auto* value = preferences.find("appearance.theme");
  const std::string* theme = value != nullptr ? value->if_string() : nullptr;
  return theme != nullptr ? *theme : std::string("system");
}

void ShownNotifications::record(std::uint32_t id, NotificationTarget target) {
  if (entries_.size() >= MAX_TRACKED_NOTIFICATIONS) entries_.clear();
  entries_.insert_or_assign(id, std::move(target));
}

std::optional<NotificationTarget> ShownNotifications::take(std::uint32_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  NotificationTarget target = std::move(it->second);
  entries_.erase(it);
  return target;
}

const NotificationTarget* ShownNotifications::find(std::uint32_t id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> ShownNotifications::drop_reminders_except(
    const std::vector<std::string>& action_keys) {
  std::vector<std::uint32_t> dropped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto* reminder = std::get_if<NotificationTarget::Reminder>(&it->second.value);
    bool keep = reminder == nullptr;
    for (std::size_t i = 0; !keep && i < action_keys.size(); ++i)
      keep = action_keys[i] == reminder->reminder.action_key;
    if (keep) {
      ++it;
    } else {
      dropped.push_back(it->first);
      it = entries_.erase(it);
    }
  }
  return dropped;
}

}  // namespace quillpost_desktop::mail_notifications

namespace quillpost_desktop::mail_notifications::reminders {

bool is_reminder_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

DesktopNotification reminder_notification(const DueReminder& reminder, const Translate& translate) {
  DueReminder cleaned = reminder;
  cleaned.title = clean_notification_text(reminder.title, REMINDER_TITLE_MAX_CHARS);
  DesktopNotification notification;
  notification.summary = translate(reminder.task ? "Task due" : "Appointment reminder");
  notification.text = cleaned.title.empty()
                          ? translate(reminder.task ? "Task reminder" : "Appointment reminder")
                          : cleaned.title;
  notification.target.value = NotificationTarget::Reminder{std::move(cleaned)};
  return notification;
}

ActionFailureTexts reminder_failure_texts(ReminderNotificationAction action) {
  constexpr std::string_view review = "Open Calendar or Tasks to review this reminder.";
  switch (action) {
    case ReminderNotificationAction::Dismiss:
      return {"Reminder could not be dismissed", "Open Quillpost and try Dismiss again."};
    case ReminderNotificationAction::OpenMeeting:
      return {"Meeting could not be opened", review};
    case ReminderNotificationAction::Snooze:
      return {"Reminder could not be postponed", review};
    case ReminderNotificationAction::Open:
      break;
  }
  return {"Appointment could not be opened", review};
}

}  // namespace quillpost_desktop::mail_notifications::reminders
