#include "quillpost_desktop/desktop_notifications.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillpost_desktop::mail_notifications {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Address;
using quillpost_contracts::model::JsonValue;

// Marks each source text, so that a test sees which texts went through translation.
std::string marked(std::string_view text) { return "[" + std::string(text) + "]"; }

DueReminder reminder(std::string action_key, std::optional<std::string> meeting = std::nullopt) {
  DueReminder r;
  r.key = std::string(64, 'a');
  r.action_key = std::move(action_key);
  r.title = "Standup";
  r.meeting_url = std::move(meeting);
  r.source_id = LocalId::from_row(7);
  r.when = "2026-12-17T09:00:00Z";
  return r;
}

NotificationTarget mail_target(std::int64_t notice) { return NotificationTarget{MailTarget{notice}}; }
NotificationTarget reminder_target(DueReminder r) { return NotificationTarget{ReminderTarget{std::move(r)}}; }

TEST(CleanNotificationText, DropsControlCharactersAndCountsScalarValues) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Line breaks and tabs are control characters like any other: left out, nothing put in their place.
      {"Plans\tfor\nthe\rweek", 100, "Plansfortheweek"},
      {"Many thanks.\r\n\r\nAlice Liddell", 100, "Many thanks.Alice Liddell"},
      {"Hi \nBob\n Ann", 100, "Hi Bob Ann"},
      {"\n\tHello\r\n", 100, "Hello"},
      {"ab\ncd", 3, "abc"},
      {"co\x01op", 100, "coop"},
      {std::string("a\0b", 3) + "\x7f" + "c", 100, "abc"},
      // C1 controls (U+0080 to U+009F) go too, the next-line character U+0085 among them; U+00A0 is not a
      // control.
      {"x\xc2\x85y\xc2\x9fz\xc2\xa0", 100, "xyz\xc2\xa0"},
      // The limit counts characters, not bytes: three two-byte and one four-byte character.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80tail", 4, "\xc3\xa9\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80"},
      // Dropped characters do not count towards the limit.
      {"\x01\x02\x03"
       "abc",
       2, "ab"},
      // Only control characters: an empty text, not a replacement.
      {"\t\n\x07", 10, ""},
      // A byte that is no UTF-8 is no character of the text: it is left out, and the result is valid
      // UTF-8 for the bus.
      {"ok\xff!", 10, "ok!"},
      {"\xc3(\xed\xa0\x80z", 10, "(z"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_notification_text(c.text, c.max), c.expected) << c.text;
  }
}

TEST(NotificationBody, JoinsTheDetailAndEscapesMarkupOnce) {
  struct Case {
    std::string text;
    std::string detail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Subject", "", "Subject"},
      {"Subject", "Preview", "Subject\nPreview"},
      {"Tom & Jerry <tj@example.test>", "a > b", "Tom &amp; Jerry &lt;tj@example.test&gt;\na &gt; b"},
      // An entity already in the text reaches the service as text.
      {"&amp; &lt;b&gt;", "", "&amp;amp; &amp;lt;b&amp;gt;"},
  };
  for (const auto& c : cases) {
    DesktopNotification notification{"<b>Summary</b>", c.text, c.detail, mail_target(1)};
    EXPECT_EQ(notification_body(notification), c.expected);
  }
}

TEST(NotificationActions, OffersOpenAndDeleteForMailAndDismissOrMeetingForReminders) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(notification_actions(mail_target(42), marked),
            (Pairs{{"open:42", "[Open]"}, {"delete:42", "[Delete]"}}));
  const std::string key(64, 'b');
  EXPECT_EQ(notification_actions(reminder_target(reminder(key)), marked),
            (Pairs{{"dismiss:" + key, "[Dismiss]"}}));
  EXPECT_EQ(notification_actions(reminder_target(reminder(key, "https://meet.example.test/x")), marked),
            (Pairs{{"dismiss:" + key, "[Dismiss]"}, {"meeting:" + key, "[Open meeting]"}}));
}

TEST(MatchAction, TakesOnlyTheKeysOfTheRecordedTarget) {
  const std::string key(64, 'c');
  const std::string other(64, 'd');
  struct Case {
    NotificationTarget target;
    std::string pressed;
    std::optional<ChosenAction> expected;
  };
  const auto mail = [](std::int64_t id, MailNotificationAction a) {
    return ChosenAction{ChosenMailAction{id, a}};
  };
  const auto rem = [&key](ReminderNotificationAction a) {
    return ChosenAction{ChosenReminderAction{key, a}};
  };
  const std::vector<Case> cases = {
      {mail_target(5), "open:5", mail(5, MailNotificationAction::Open)},
      {mail_target(5), "delete:5", mail(5, MailNotificationAction::Delete)},
      // Another notice's id, a prefix or a longer id never act on this notification.
      {mail_target(5), "delete:6", std::nullopt},
      {mail_target(5), "delete:55", std::nullopt},
      {mail_target(5), "delete:", std::nullopt},
      {mail_target(5), "default", std::nullopt},
      {reminder_target(reminder(key)), "dismiss:" + key, rem(ReminderNotificationAction::Dismiss)},
      // Not offered, but accepted.
      {reminder_target(reminder(key)), "snooze:" + key, rem(ReminderNotificationAction::Snooze)},
      {reminder_target(reminder(key)), "open:" + key, rem(ReminderNotificationAction::Open)},
      // A meeting button only where the reminder has a link.
      {reminder_target(reminder(key)), "meeting:" + key, std::nullopt},
      {reminder_target(reminder(key, "https://meet.example.test/x")), "meeting:" + key,
       rem(ReminderNotificationAction::OpenMeeting)},
      {reminder_target(reminder(key)), "dismiss:" + other, std::nullopt},
      // A mail key on a reminder notification.
      {reminder_target(reminder(key)), "delete:5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_action(c.target, c.pressed), c.expected) << c.pressed;
  }
}

TEST(NewMailNotification, TitleSubjectAndPreviewFromTheClaimedRow) {
  const Address named{std::string("Bob\x1b Builder"), "bob@example.test"};
  const Address unnamed{std::string(""), "carol@example.test"};
  const Address no_name{std::nullopt, "dave@example.test"};
  struct Case {
    std::vector<Address> from;
    std::string subject;
    std::string snippet;
    bool preview;
    std::string summary;
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{named},
       "Plans\tfor the week",
       "Hello\nthere",
       true,
       "Bob Builder",
       "Plansfor the week",
       "Hellothere"},
      {{unnamed}, "Hi", "x", true, "carol@example.test", "Hi", "x"},
      {{no_name}, "Hi", "x", false, "dave@example.test", "Hi", ""},
      // Only the first sender counts.
      {{unnamed, named}, "Hi", "", true, "carol@example.test", "Hi", ""},
      {{}, "", "", true, "[New mail]", "[(No subject)]", ""},
      // A subject of control characters alone is empty after cleaning, not "(No subject)".
      {{named}, "\t\x07", "", true, "Bob Builder", "", ""},
      {{named},
       std::string(300, 's'),
       std::string(500, 'p'),
       true,
       "Bob Builder",
       std::string(160, 's'),
       std::string(200, 'p')},
      {{Address{std::string(150, 'n'), "x@example.test"}}, "s", "", true, std::string(100, 'n'), "s", ""},
  };
  for (const auto& c : cases) {
    const auto n = new_mail_notification(9, c.from, c.subject, c.snippet, c.preview, marked);
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.detail, c.detail);
    // The notice's id, not the message's.
    EXPECT_EQ(n.target, mail_target(9));
  }
}

TEST(Preferences, SwitchesAreOnUnlessFalseAndTheThemeFallsBackToSystem) {
  JsonValue::Object object;
  object["mail.notifications"] = JsonValue{false};
  object["mail.notification_preview"] = JsonValue{std::string("false")};
  object["appearance.theme"] = JsonValue{std::string("dark")};
  const JsonValue prefs{object};
  EXPECT_FALSE(preference_on(prefs, "mail.notifications"));
  // Only the JSON value false turns a switch off.
  EXPECT_TRUE(preference_on(prefs, "mail.notification_preview"));
  EXPECT_TRUE(preference_on(prefs, "missing"));
  EXPECT_TRUE(preference_on(JsonValue{std::string("not an object")}, "mail.notifications"));
  EXPECT_EQ(theme_preference(prefs), "dark");
  JsonValue::Object numeric;
  numeric["appearance.theme"] = JsonValue{1.0};
  EXPECT_EQ(theme_preference(JsonValue{numeric}), "system");
  EXPECT_EQ(theme_preference(JsonValue{JsonValue::Object{}}), "system");
}

TEST(ErrorNotification, KindTitleBodyAndANullActionInThisOrder) {
  EXPECT_EQ(error_notification_payload("Meeting could not be opened", "Say \"why\"\n"),
            R"({"kind":"error","title":"Meeting could not be opened","body":"Say \"why\"\n","action":null})");
}

TEST(ShownNotifications, RetainClosesOnlyUnlistedRemindersAndAFullTableStartsOver) {
  ShownNotifications shown;
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  shown.record(1, mail_target(10));
  shown.record(2, reminder_target(reminder(a)));
  shown.record(3, reminder_target(reminder(b)));
  // Every shown reminder still due: nothing to close.
  EXPECT_EQ(shown.drop_reminders_except({b, a}), std::vector<std::uint32_t>{});
  EXPECT_EQ(shown.drop_reminders_except({b}), std::vector<std::uint32_t>{2});
  // An empty list closes every reminder and no mail notification.
  EXPECT_EQ(shown.drop_reminders_except({}), std::vector<std::uint32_t>{3});
  ASSERT_NE(shown.find(1), nullptr);
  EXPECT_EQ(shown.take(1), mail_target(10));
  EXPECT_EQ(shown.take(1), std::nullopt);

  for (std::uint32_t id = 0; id < MAX_TRACKED_NOTIFICATIONS; ++id) shown.record(id, mail_target(id));
  EXPECT_EQ(shown.size(), MAX_TRACKED_NOTIFICATIONS);
  shown.record(9999, mail_target(1));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.find(0), nullptr);
  EXPECT_NE(shown.find(9999), nullptr);
}

TEST(Reminders, KeysTitlesAndFailureTexts) {
  struct KeyCase {
    std::string key;
    bool valid;
  };
  const std::vector<KeyCase> keys = {
      {std::string(64, 'f'), true},        {std::string(32, 'A') + std::string(32, '9'), true},
      {std::string(63, 'a'), false},       {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& c : keys) EXPECT_EQ(reminders::is_reminder_key(c.key), c.valid) << c.key;

  DueReminder task = reminder(std::string(64, 'e'));
  task.task = true;
  task.title = "";
  auto n = reminders::reminder_notification(task, marked);
  EXPECT_EQ(n.summary, "[Task due]");
  EXPECT_EQ(n.text, "[Task reminder]");
  EXPECT_EQ(n.detail, "");
  DueReminder appointment = reminder(std::string(64, 'e'));
  appointment.title = std::string(300, 't') + "\n";
  n = reminders::reminder_notification(appointment, marked);
  EXPECT_EQ(n.summary, "[Appointment reminder]");
  EXPECT_EQ(n.text, std::string(160, 't'));
  // The record travels with its title cleaned.
  EXPECT_EQ(std::get<ReminderTarget>(n.target.value).reminder.title, std::string(160, 't'));

  EXPECT_EQ(reminders::reminder_failure_texts(ReminderNotificationAction::Dismiss).hint,
            "Open Quillpost and try Dismiss again.");
  EXPECT_EQ(reminders::reminder_failure_texts(ReminderNotificationAction::Snooze).title,
            "Reminder could not be postponed");
  EXPECT_EQ(reminders::reminder_failure_texts(ReminderNotificationAction::Open).title,
            "Appointment could not be opened");
}

}  // namespace
}  // namespace quillpost_desktop::mail_notifications
