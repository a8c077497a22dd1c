#include "quillpost_desktop/reminder_notifications.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillpost_desktop::mail_notifications::reminders {
namespace {

using quillpost_contracts::identity::LocalId;

std::string marked(std::string_view text) { return "[" + std::string(text) + "]"; }

std::string hex_key(int n, char fill = 'a') {
  std::string key(64, fill);
  const std::string digits = std::to_string(n);
  key.replace(64 - digits.size(), digits.size(), digits);
  return key;
}

DueReminder due(int n, bool task = false) {
  DueReminder r;
  r.key = hex_key(n);
  r.action_key = hex_key(n, 'b');
  r.title = "Reminder " + std::to_string(n);
  r.source_id = LocalId::from_row(100 + n);
  r.when = "2026-12-17T09:00:00Z";
  r.task = task;
  return r;
}

// The calendar core's queue as the path sees it: due reminders, receipts per (key, generation, action
// key), dismissals and snoozes, and failures on request.
class FakeQueue final : public ReminderQueue {
 public:
  std::vector<DueReminder> due_list;
  std::set<std::string> receipts;
  std::vector<std::string> dismissed;
  std::vector<std::pair<std::string, int>> snoozed;
  std::optional<std::string> list_error;
  std::optional<std::string> write_error;

  // Only the look-ahead form lists `ahead_list` (reminders snoozed or due within two days).
  std::vector<DueReminder> ahead_list;
  std::expected<std::vector<DueReminder>, std::string> pending(bool look_ahead) override {
    if (list_error) return std::unexpected(*list_error);
    if (!look_ahead) return due_list;
    auto all = due_list;
    all.insert(all.end(), ahead_list.begin(), ahead_list.end());
    return all;
  }
  std::expected<bool, std::string> claim(const DueReminder& r) override {
    return receipts.insert(r.key + "/" + r.generation + "/" + r.action_key).second;
  }
  std::expected<void, std::string> dismiss(const DueReminder& r) override {
    if (write_error) return std::unexpected(*write_error);
    dismissed.push_back(r.key);
    return {};
  }
  std::expected<void, std::string> snooze(const DueReminder& r, int minutes) override {
    if (write_error) return std::unexpected(*write_error);
    snoozed.emplace_back(r.key, minutes);
    return {};
  }
};

struct Recorder {
  std::vector<NotificationRequest> sent;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> opened_links;
  std::vector<LocalId> opened;
  bool client_running = true;
  bool can_emit = true;
  std::optional<std::string> link_error;

  ReminderShell shell() {
    ReminderShell s;
    s.send = [this](NotificationRequest request) {
      if (!client_running) return false;
      sent.push_back(std::move(request));
      return true;
    };
    s.error_notice = [this](std::string_view title, std::string body) {
      notices.emplace_back(marked(title), std::move(body));
    };
    s.open_external = [this](std::string_view url) -> std::expected<void, std::string> {
      if (link_error) return std::unexpected(*link_error);
      opened_links.emplace_back(url);
      return {};
    };
    s.open_reminder = [this](const DueReminder& r) {
      if (can_emit) opened.push_back(r.source_id);
      return can_emit;
    };
    return s;
  }

  std::vector<std::string> shown_titles() const {
    std::vector<std::string> titles;
    for (const auto& request : sent) {
      if (const auto* show = std::get_if<NotificationRequest::Show>(&request.value))
        titles.push_back(show->notification.text);
    }
    return titles;
  }
};

TEST(ReminderPass, ShowsEachGenerationOnceAndAtMostTwentyAPass) {
  FakeQueue queue;
  Recorder shell;
  for (int i = 1; i <= 25; ++i) queue.due_list.push_back(due(i));
  reminder_pass(queue, shell.shell(), marked);
  // The retain request first, with every due reminder; then the first 20.
  ASSERT_FALSE(shell.sent.empty());
  const auto& retain = std::get<NotificationRequest::RetainReminders>(shell.sent.front().value);
  EXPECT_EQ(retain.action_keys.size(), 25u);
  EXPECT_EQ(shell.shown_titles().size(), 20u);
  EXPECT_EQ(shell.shown_titles().front(), "Reminder 1");

  shell.sent.clear();
  reminder_pass(queue, shell.shell(), marked);
  EXPECT_EQ(shell.shown_titles(), (std::vector<std::string>{"Reminder 21", "Reminder 22", "Reminder 23",
                                                            "Reminder 24", "Reminder 25"}));
  shell.sent.clear();
  reminder_pass(queue, shell.shell(), marked);
  EXPECT_TRUE(shell.shown_titles().empty());

  // A snooze is a new generation: shown again once it is due again.
  queue.due_list[3].generation = "2026-12-17T09:15:00Z";
  reminder_pass(queue, shell.shell(), marked);
  EXPECT_EQ(shell.shown_titles(), std::vector<std::string>{"Reminder 4"});
}

TEST(ReminderPass, SkipsInvalidKeysAndReportsAClientThatIsNotRunningOnce) {
  FakeQueue queue;
  Recorder shell;
  DueReminder broken = due(1);
  broken.key = "not-a-key";
  queue.due_list = {broken, due(2, true)};
  shell.client_running = false;
  reminder_pass(queue, shell.shell(), marked);
  ASSERT_EQ(shell.notices.size(), 1u);
  EXPECT_EQ(shell.notices[0], (std::pair<std::string, std::string>{
                                  "[Reminder could not be displayed]",
                                  "[Open Calendar or Tasks to review and dismiss this reminder.]"}));
  // The receipt stays: the next pass neither shows nor reports it again.
  shell.client_running = true;
  reminder_pass(queue, shell.shell(), marked);
  EXPECT_TRUE(shell.shown_titles().empty());
  EXPECT_EQ(shell.notices.size(), 1u);

  // A listing that fails ends the pass without a request.
  queue.list_error = "Storage worker stopped";
  shell.sent.clear();
  reminder_pass(queue, shell.shell(), marked);
  EXPECT_TRUE(shell.sent.empty());
}

TEST(ReminderAction, EachButtonAndItsFailures) {
  const DueReminder appointment = [] {
    DueReminder r = due(1);
    r.meeting_url = "https://meet.example.test/standup";
    return r;
  }();
  const DueReminder task = due(2, true);
  // Snoozed since its notification was shown (or due within two days): listed only in the look-ahead form.
  const DueReminder snoozed = due(3);
  const std::string review = "[Open Calendar or Tasks to review this reminder.]";
  struct Case {
    std::string name;
    std::string action_key;
    ReminderNotificationAction action;
    std::vector<std::pair<std::string, std::string>> notices;
  };
  const std::vector<Case> cases = {
      {"dismiss", appointment.action_key, ReminderNotificationAction::Dismiss, {}},
      {"dismiss of one no longer due", hex_key(9, 'b'), ReminderNotificationAction::Dismiss, {}},
      {"snooze", task.action_key, ReminderNotificationAction::Snooze, {}},
      {"snooze of one snoozed meanwhile", snoozed.action_key, ReminderNotificationAction::Snooze, {}},
      {"snooze of one no longer due",
       hex_key(9, 'b'),
       ReminderNotificationAction::Snooze,
       {{"[Reminder could not be postponed]", "[This reminder is no longer available.] " + review}}},
      {"meeting", appointment.action_key, ReminderNotificationAction::OpenMeeting, {}},
      {"meeting without a link",
       task.action_key,
       ReminderNotificationAction::OpenMeeting,
       {{"[Meeting could not be opened]",
         "[This meeting is no longer available. Open Calendar to review the appointment.] " + review}}},
      {"open", task.action_key, ReminderNotificationAction::Open, {}},
      {"open of one no longer due",
       hex_key(9, 'b'),
       ReminderNotificationAction::Open,
       {{"[Appointment could not be opened]", "[This reminder is no longer available.] " + review}}},
      {"a key of 63 characters",
       std::string(63, 'a'),
       ReminderNotificationAction::Dismiss,
       {{"[Reminder could not be dismissed]",
         "[Invalid reminder key] [Open Quillpost and try Dismiss again.]"}}},
      {"a key with a g",
       std::string(63, 'a') + "g",
       ReminderNotificationAction::Snooze,
       {{"[Reminder could not be postponed]", "[Invalid reminder key] " + review}}},
  };
  for (const auto& c : cases) {
    FakeQueue queue;
    queue.due_list = {appointment, task};
    queue.ahead_list = {snoozed};
    Recorder shell;
    handle_reminder_action(queue, shell.shell(), marked, c.action_key, c.action);
    EXPECT_EQ(shell.notices, c.notices) << c.name;
    if (c.name == "dismiss") {
      EXPECT_EQ(queue.dismissed, std::vector<std::string>{appointment.key});
    } else if (c.name == "snooze") {
      EXPECT_EQ(queue.snoozed,
                (std::vector<std::pair<std::string, int>>{{task.key, NOTIFICATION_SNOOZE_MINUTES}}));
    } else if (c.name == "snooze of one snoozed meanwhile") {
      EXPECT_EQ(queue.snoozed,
                (std::vector<std::pair<std::string, int>>{{snoozed.key, NOTIFICATION_SNOOZE_MINUTES}}));
    } else if (c.name == "meeting") {
      EXPECT_EQ(shell.opened_links, std::vector<std::string>{"https://meet.example.test/standup"});
    } else if (c.name == "open") {
      EXPECT_EQ(shell.opened, std::vector<LocalId>{task.source_id});
    }
    if (c.name.find("no longer due") != std::string::npos || c.name.starts_with("a key")) {
      EXPECT_TRUE(queue.dismissed.empty() && queue.snoozed.empty() && shell.opened.empty()) << c.name;
    }
  }
}

TEST(ReminderAction, FailuresOfTheCoreAndTheShellCarryTheirMessage) {
  FakeQueue queue;
  queue.due_list = {due(1)};
  queue.write_error = "Storage worker stopped";
  Recorder shell;
  handle_reminder_action(queue, shell.shell(), marked, due(1).action_key,
                         ReminderNotificationAction::Dismiss);
  handle_reminder_action(queue, shell.shell(), marked, due(1).action_key, ReminderNotificationAction::Snooze);
  shell.can_emit = false;
  handle_reminder_action(queue, shell.shell(), marked, due(1).action_key, ReminderNotificationAction::Open);
  queue.list_error = "The local database is busy. Quillpost will try again shortly.";
  handle_reminder_action(queue, shell.shell(), marked, due(1).action_key, ReminderNotificationAction::Open);
  const std::string review = "[Open Calendar or Tasks to review this reminder.]";
  EXPECT_EQ(shell.notices,
            (std::vector<std::pair<std::string, std::string>>{
                {"[Reminder could not be dismissed]",
                 "[Storage worker stopped] [Open Quillpost and try Dismiss again.]"},
                {"[Reminder could not be postponed]", "[Storage worker stopped] " + review},
                {"[Appointment could not be opened]", "[The appointment could not be opened] " + review},
                {"[Appointment could not be opened]",
                 "[The local database is busy. Quillpost will try again shortly.] " + review},
            }));
}

}  // namespace
}  // namespace quillpost_desktop::mail_notifications::reminders

namespace quillpost_desktop::mail_notifications::reminders {
namespace {

// The desktop's link handler stand-in: records each link it is given and ends with `status` (no program at
// all when `status` is negative).
class FakeOpener {
 public:
  explicit FakeOpener(int status) : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto bin = directory_ / "bin";
    std::filesystem::create_directories(bin);
    if (status >= 0) {
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'"
                                      << (directory_ / "log").string() << "'\nexit " << status << "\n";
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", bin.c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::vector<std::string> opened() const {
    std::ifstream in(directory_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path directory_ =
      std::filesystem::temp_directory_path() / ("reminder-links-" + std::to_string(::getpid()));
  std::string saved_path_;
};

TEST(ReminderLinks, AMeetingLinkGoesThroughTheProgramsLinkOpener) {
  struct Case {
    std::string link;
    int opener_status;     // of the stand-in; negative: there is no handler program
    std::string launched;  // empty: nothing reaches the handler
    std::string error;     // empty: opened
  };
  const std::string refused = "Only web links and email addresses without embedded credentials can be opened";
  const std::vector<Case> cases = {
      {"HTTPS://Meet.Example.test/standup", 0, "https://meet.example.test/standup", ""},
      {"https://meet.example.test/a%20b?x=1#y", 0, "https://meet.example.test/a%20b?x=1#y", ""},
      // A mail link keeps the fields that fill in a message and loses those that could attach a file.
      {"mailto:team@example.test?subject=Standup&attach=/etc/passwd", 0,
       "mailto:team@example.test?subject=Standup", ""},
      {"http://[::1", 0, "", "Invalid external link"},
      {"https://meet.example.test/\xC2\xA0x", 0, "", "Invalid external link"},
      {"https://user:secret@meet.example.test/", 0, "", refused},
      {"file:///etc/passwd", 0, "", refused},
      // The handler's failures are told in the program's own words, which the interface translates.
      {"https://meet.example.test/", 4, "https://meet.example.test/",
       "The system could not open this link. Check your default browser or email app and try again"},
      {"https://meet.example.test/", -1, "", "Could not open link in the system browser"},
  };
  for (const Case& c : cases) {
    const FakeOpener opener(c.opener_status);
    auto opened = open_meeting_link(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << c.link << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened) << c.link;
      EXPECT_EQ(opened.error(), c.error) << c.link;
    }
    EXPECT_EQ(opener.opened(),
              c.launched.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.launched})
        << c.link;
  }
}

}  // namespace
}  // namespace quillpost_desktop::mail_notifications::reminders
