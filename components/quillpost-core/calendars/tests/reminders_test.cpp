// Reminders over Local Folders at a clock the test sets: due appointment and task reminders, windows,
// copies of one appointment, snoozes that come back once, dismissals that stay, and the notifications the
// desktop claims once per snooze.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "calendar_test_support.hpp"
#include "core_fixture.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/reminders/reminders.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "quillpost_store/calendar_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace cal = quillpost_core::calendar;
namespace model = quillpost_contracts::model;
namespace rem = quillpost_core::reminders;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;

// 2026-03-02T10:00:00Z
constexpr DateTime kTen{1772445600, 0};

// Stands still at `at` until a test moves it, so that reminders fall due at exact seconds.
class SetClock final : public quillpost_platform::Clock {
 public:
  SystemTime now() const override {
    // Seconds and nanoseconds are added first and then cast to the tick of SystemTime, which may
    // be coarser than a nanosecond.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(at.unix_seconds) +
                                                                       std::chrono::nanoseconds(at.nanos)));
  }
  // Steady time is the real one; setting `at` does not affect it.
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  // Returns at once and without an error, whatever the deadline, so code that waits on this clock
  // does not hold up a test.
  boost::asio::awaitable<std::expected<void, quillpost_platform::Cancelled>> sleep_until(
      SteadyTime) override {
    co_return std::expected<void, quillpost_platform::Cancelled>{};
  }
  DateTime at = kTen;
};

// Fixture that opens the core on the settable clock. The core and the test share that clock, so
// changing clock->at is how a test lets time pass between two calls.
class RemindersTest : public CoreFixture {
 protected:
  // Opens the core itself because the clock has to be in the options at that point. The clock
  // member already exists here: default member initialisers run before the constructor body.
  RemindersTest() {
    CoreOptions options;
    options.clock = clock;
    auto opened = open_core(std::move(options));
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) core_.emplace(std::move(*opened));
    calendar = LocalId::from_row(query_int("SELECT id FROM calendars WHERE account_id=" +
                                           std::to_string(core().local_folders().value())));
  }

  // Stores a one-hour appointment with a reminder for each lead. Leads are minutes before the
  // start; a negative one reminds after it.
  cal::EventDetail appointment(std::string title, DateTime start, std::vector<std::int32_t> leads,
                               std::string location = {}) {
    cal::EventDraft d;
    d.calendar_id = calendar;
    // Must come before the title is moved into the draft below. The token is built from the title,
    // so appointments within a test need different titles.
    d.creation_token = "reminder-" + title + "-0123456789";
    d.title = std::move(title);
    d.location = std::move(location);
    d.start = start;
    d.end = plus(start, 3600);
    for (std::int32_t lead : leads) d.reminders.push_back({lead, std::nullopt});
    auto saved = run(cal::upsert_event(core(), std::move(d), false));
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : cal::EventDetail{};
  }

  // Gives each due reminder as title@minutes, for example "Now@15", in the order the service
  // returns them, so comparisons check the order too.
  std::vector<std::string> due_titles(bool look_ahead = false) {
    auto due = run(rem::compute_event_reminders(core(), look_ahead));
    EXPECT_TRUE(due) << due.error().message;
    std::vector<std::string> titles;
    if (due)
      for (const auto& n : *due) titles.push_back(n.title + "@" + std::to_string(n.minutes_before));
    return titles;
  }

  // What the desktop would be offered now, without looking ahead. Asking does not claim anything;
  // that is a separate call for each notification.
  std::vector<rem::ReminderNotification> pending() {
    auto offered = run(rem::pending_reminder_notifications(core(), false));
    EXPECT_TRUE(offered) << offered.error().message;
    return offered ? *offered : std::vector<rem::ReminderNotification>{};
  }

  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  LocalId calendar;
};

TEST(ReminderKeyTest, KeysFollowTheirTexts) {
  // 42:2026-03-02T09:00:00+00:00:15
  EXPECT_EQ(rem::event_reminder_key(LocalId::from_row(42), plus(kTen, -3600), 15),
            quillpost_contracts::identity::fingerprint_to_hex(
                quillpost_contracts::identity::fingerprint_of("42:2026-03-02T09:00:00+00:00:15")));
  // The task key has a prefix and no minutes, so an appointment and a task with the same row id
  // and time still get different keys.
  EXPECT_EQ(rem::task_reminder_key(LocalId::from_row(7), plus(kTen, -7200)),
            quillpost_contracts::identity::fingerprint_to_hex(
                quillpost_contracts::identity::fingerprint_of("task:7:2026-03-02T08:00:00+00:00")));
  EXPECT_EQ(quillpost_store::reminder_states::reminder_time_text(DateTime{kTen.unix_seconds, 123'456'789}),
            "2026-03-02T10:00:00.123456789+00:00");
  // Trailing zeros of the fraction are dropped: 5,000,000 nanoseconds are written as .005.
  EXPECT_EQ(quillpost_store::reminder_states::reminder_time_text(DateTime{kTen.unix_seconds, 5'000'000}),
            "2026-03-02T10:00:00.005+00:00");
  // A key is 64 hex digits, and capitals are accepted as well.
  EXPECT_TRUE(rem::valid_reminder_key(std::string(64, 'A')));
  EXPECT_FALSE(rem::valid_reminder_key(std::string(63, 'a')));
  EXPECT_FALSE(rem::valid_reminder_key(std::string(63, 'a') + "g"));
}

TEST(ReminderKeyTest, MeetingAddresses) {
  struct Case {
    std::optional<std::string> meet;
    std::string location;
    std::string description;
    std::optional<std::string> url;
  };
  // The meeting link is tried first, then the location, then the description. An address that is
  // plain http or carries a user and password is passed over and the search goes on, as the second
  // and third rows show.
  const std::vector<Case> cases = {
      {"https://meet.example/room", "", "", "https://meet.example/room"},
      {"http://meet.example/room", "Room 4 (https://video.example/x).", "", "https://video.example/x"},
      {std::nullopt, "Office", "join https://me:pw@bad.example/ or https://good.example/j",
       "https://good.example/j"},
      {std::nullopt, "Office", "no link here", std::nullopt},
      // Words end at any Unicode white space, not only at ASCII: a no-break space (U+00A0), an ideographic
      // space (U+3000), a narrow no-break space (U+202F) and a line separator (U+2028).
      {std::nullopt, "https://video.example/nbsp\u00a0(room 4)", "", "https://video.example/nbsp"},
      {std::nullopt, "Room\u00a0https://video.example/after", "", "https://video.example/after"},
      {std::nullopt, "", "\u3000https://video.example/wide\u3000join", "https://video.example/wide"},
      {std::nullopt, "", "call https://video.example/narrow\u202f.\u2028next",
       "https://video.example/narrow"},
      // Other letters and bytes that are not UTF-8 stay inside the word.
      {std::nullopt, "https://video.example/caf\u00e9", "", "https://video.example/caf%C3%A9"},
      {std::nullopt, "https://video.example/\xff\xfe x", "", "https://video.example/%FF%FE"},
  };
  for (const Case& c : cases) {
    model::Event event;
    // Filled in directly, without MeetLink::create, so that the http address of the second row
    // gets into the event at all.
    if (c.meet) event.meet = model::MeetLink{model::MeetProvider::Other, *c.meet, std::nullopt};
    event.location = c.location;
    event.description = c.description;
    EXPECT_EQ(rem::reminder_meeting_url(event), c.url) << c.location << " / " << c.description;
  }
}

TEST(ReminderKeyTest, TaskDueDatesRemindAtNineLocalTime) {
  struct Case {
    std::string date;
    std::string zone;
    std::optional<std::string> due;
  };
  // Paris is one hour ahead of UTC on this date, so nine o'clock there is 08:00Z. Text that is not
  // in date form and a day that does not exist both give no due time.
  const std::vector<Case> cases = {
      {"2026-03-02", "Europe/Paris", "2026-03-02T08:00:00Z"},
      {"2026-03-02", "UTC", "2026-03-02T09:00:00Z"},
      {"2 March", "UTC", std::nullopt},
      {"2026-02-30", "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    auto due = rem::task_due_instant(c.date, c.zone);
    ASSERT_EQ(due.has_value(), c.due.has_value()) << c.date;
    if (due) {
      EXPECT_EQ(quillpost_contracts::json::format_date_time(*due), *c.due);
    }
  }
}

TEST_F(RemindersTest, AppointmentWindows) {
  appointment("Now", plus(kTen, 15 * 60), {15});                // triggers exactly now
  // It starts 600 seconds after the moment seven days ago and reminds ten minutes before, which
  // puts the trigger on that moment exactly. The next one is a second earlier and drops out.
  appointment("Week old", plus(kTen, -7 * 86400 + 600), {10});  // triggered 7 days ago, to the second
  appointment("Too old", plus(kTen, -7 * 86400 + 599), {10});
  appointment("After", plus(kTen, -45 * 60), {-30});  // 30 minutes after its start
  appointment("Soon", plus(kTen, 3600), {30});
  // This reminder would have triggered 59 minutes less than seven days ago, inside the window. It
  // is left out because of its lead: 10081 minutes is one more than seven days.
  appointment("Far lead", plus(kTen, 3600), {10081});
  // The triggers run from seven days ago through 09:45 to 10:00; looking ahead adds the one at
  // 10:30.
  EXPECT_EQ(due_titles(), (std::vector<std::string>{"Week old@10", "After@-30", "Now@15"}));
  EXPECT_EQ(due_titles(true), (std::vector<std::string>{"Week old@10", "After@-30", "Now@15", "Soon@30"}));
}

// An appointment whose stored text is gone fails the occurrence search, and with it the reminders of every
// other appointment: nothing is listed in part.
TEST_F(RemindersTest, AFailedOccurrenceSearchFailsTheReminders) {
  appointment("Now", plus(kTen, 15 * 60), {15});
  // Tomorrow's appointment, whose own reminder is not due yet. It lies in the searched time all
  // the same, so its missing text matters.
  auto gone = appointment("Gone", plus(kTen, 86'400), {15});
  // Points the row at a hash under which no text is stored.
  exec_sql("UPDATE events SET ical_blob_hash=x'" + std::string(64, '0') +
           "' WHERE id=" + std::to_string(gone.event.id.value()));
  auto notices = run(rem::compute_event_reminders(core(), false));
  ASSERT_FALSE(notices);
  EXPECT_EQ(notices.error().message, "Calendar body is not cached");
  // The grouped form has to fail in the same way and not return an empty list, which would read as
  // "nothing due".
  auto groups = run(rem::due_event_reminders(core(), false));
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message, "Calendar body is not cached");
}

TEST_F(RemindersTest, SnoozeComesBackOnceAndDismissStays) {
  auto detail = appointment("Dentist", plus(kTen, 30 * 60), {30, 10}, "Main street");
  // The appointment starts at 10:30, so its reminders triggered at 10:00 and, exactly now, at
  // 10:20.
  clock->at = plus(kTen, 20 * 60);  // both reminders of the occurrence are due

  auto groups = run(rem::due_event_reminders(core(), false));
  ASSERT_TRUE(groups) << groups.error().message;
  // One group for each occurrence, holding both of its reminders with the earlier trigger first.
  ASSERT_EQ(groups->size(), 1u);
  ASSERT_EQ(groups->front().size(), 2u);
  EXPECT_EQ(groups->front().front().minutes_before, 30);

  // The first pass offers both and claims each once; the next pass claims nothing again.
  auto offered = pending();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered.front().location, "Main street");
  // An empty generation means that the reminder has not been snoozed yet.
  EXPECT_EQ(offered.front().generation, "");
  for (const auto& n : offered) EXPECT_TRUE(*run(rem::claim_reminder_notification(core(), n)));
  // Anything offered a second time is refused at the claim, which is what keeps the desktop from
  // showing it twice.
  for (const auto& n : pending()) EXPECT_FALSE(*run(rem::claim_reminder_notification(core(), n)));

  // Snoozing one key snoozes the whole occurrence; it is gone until the snooze ends.
  ASSERT_TRUE(run(rem::snooze_event_reminder(core(), groups->front().back().key, 5)));
  EXPECT_TRUE(due_titles().empty());
  EXPECT_TRUE(pending().empty());
  // Looking ahead still shows both, since the end of the snooze is near.
  EXPECT_EQ(due_titles(true).size(), 2u);

  clock->at = plus(kTen, 25 * 60);
  auto back = pending();
  ASSERT_EQ(back.size(), 1u) << "reminders snoozed together come back as one notification";
  // The trigger is now the end of the snooze and no longer a lead before the start.
  EXPECT_EQ(back.front().trigger, plus(kTen, 25 * 60));
  // The generation is the end of the snooze as text. It differs from the empty one claimed
  // earlier, so the same reminder can be claimed once more.
  EXPECT_EQ(back.front().generation, "2026-03-02T10:25:00+00:00");
  EXPECT_TRUE(*run(rem::claim_reminder_notification(core(), back.front())));
  EXPECT_FALSE(*run(rem::claim_reminder_notification(core(), back.front())));

  // A dismissal through one key also covers the whole occurrence, and unlike a snooze it holds
  // when looking ahead.
  ASSERT_TRUE(run(rem::dismiss_event_reminder(core(), back.front().key)));
  EXPECT_TRUE(due_titles().empty());
  EXPECT_TRUE(due_titles(true).empty());
  EXPECT_TRUE(pending().empty());
  (void)detail;
}

TEST_F(RemindersTest, RefusalsWriteNothing) {
  const std::string key(64, 'a');
  struct Case {
    std::string key;
    std::uint16_t minutes;
    std::string message;
  };
  // A snooze may last from 1 to 1440 minutes; the rows try one below and one above. Appointments
  // and tasks give the same messages.
  for (const Case& c :
       {Case{"abc", 5, "Invalid reminder key"}, Case{key, 0, "Choose a snooze between 1 minute and 1 day"},
        Case{key, 1441, "Choose a snooze between 1 minute and 1 day"}}) {
    auto event = run(rem::snooze_event_reminder(core(), c.key, c.minutes));
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message, c.message);
    auto task = run(rem::snooze_task_reminder(core(), c.key, c.minutes));
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().message, c.message);
  }
  EXPECT_FALSE(run(rem::dismiss_task_reminder(core(), "xyz")));
  // Counts every row, so a refused call that had still stored something would show here.
  EXPECT_EQ(query_int("SELECT count(*) FROM reminder_states"), 0);
  // A well-formed key that names no reminder is stored as given.
  ASSERT_TRUE(run(rem::snooze_event_reminder(core(), key, 1440)));
  EXPECT_EQ(query_int("SELECT count(*) FROM reminder_states WHERE key='" + key + "' AND dismissed=0"), 1);
}

TEST_F(RemindersTest, CopiesOfOneAppointmentShareTheirState) {
  auto first = appointment("Review", plus(kTen, 10 * 60), {10});
  // The same appointment received in a second calendar.
  exec_sql(
      "INSERT INTO calendars(id,account_id,remote_id,name,colour,can_write) SELECT "
      "900,account_id,'second','Second',colour,1 "
      "FROM calendars WHERE id=" +
      std::to_string(calendar.value()));
  // The copy takes over the uid and the times of the first, which makes the two one appointment
  // although they have different ids and calendars.
  cal::EventDraft copy;
  copy.calendar_id = LocalId::from_row(900);
  copy.creation_token = "reminder-copy-0123456789";
  copy.uid = first.event.uid;
  copy.title = "Review";
  copy.start = first.event.start;
  copy.end = first.event.end;
  copy.reminders = {{10, std::nullopt}};
  auto second = run(cal::upsert_event(core(), copy, false));
  ASSERT_TRUE(second) << second.error().message;

  auto due = run(rem::compute_event_reminders(core(), false));
  ASSERT_TRUE(due);
  // Both copies have a reminder due now, but only one notification comes out, under the id of the
  // first.
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().event_id, first.event.id);

  // A dismissal recorded under the other copy's key hides the shown one and is copied onto it.
  const std::string other = rem::event_reminder_key(second->event.id, first.event.start, 10);
  // The task call works on an appointment's key because it acts on the key alone, and both kinds
  // share the reminder_states table.
  ASSERT_TRUE(run(rem::dismiss_task_reminder(core(), other)));
  EXPECT_TRUE(due_titles().empty());
  // Read under the shown copy's key, not the one that was dismissed.
  EXPECT_EQ(query_int("SELECT dismissed FROM reminder_states WHERE key='" + due->front().key + "'"), 1);
}

TEST_F(RemindersTest, TaskReminders) {
  auto lists = run(tasks::list_task_lists(core()));
  ASSERT_TRUE(lists);
  const LocalId list = lists->front().id;
  // Stores a task in the first list. The token is built from the title before the title is moved,
  // so titles must differ here as well.
  auto task = [&](std::string title, model::TaskDate due,
                  model::TaskStatus status = model::TaskStatus::NeedsAction) {
    model::TaskDraft d;
    d.list_id = list;
    d.creation_token = "reminder-task-" + title + "-0123456789";
    d.title = std::move(title);
    d.due = std::move(due);
    d.status = status;
    // A completed task is stored with its percentage at 100 to match its status.
    if (status == model::TaskStatus::Completed) d.percent_complete = 100;
    auto saved = run(tasks::upsert_task(core(), d));
    EXPECT_TRUE(saved) << saved.error().message;
  };
  task("due now", model::TaskDate::instant(kTen));
  task("in an hour", model::TaskDate::instant(plus(kTen, 3600)));
  // Lies beyond what looking ahead covers, while the task in an hour lies within it.
  task("in 49 hours", model::TaskDate::instant(plus(kTen, 49 * 3600)));
  task("done", model::TaskDate::instant(kTen), model::TaskStatus::Completed);
  // A date without a time falls due at nine in the given zone: 08:00Z in Paris, two hours before
  // the clock.
  task("this morning", model::TaskDate::date("2026-03-02"));
  // Four weeks overdue and therefore too old to be listed, although it was never completed.
  task("last month", model::TaskDate::date("2026-02-01"));

  // Reads clock->at anew on each call, so moving the clock between calls is enough to change the
  // result.
  auto titles = [&](bool look_ahead) {
    auto due = run(rem::due_task_reminders_at(core(), look_ahead, clock->at, "Europe/Paris"));
    EXPECT_TRUE(due) << due.error().message;
    std::vector<std::string> out;
    if (due)
      for (const auto& n : *due) out.push_back(n.title);
    return out;
  };
  // Ordered by due time, not by creation: "this morning" was created after "due now".
  EXPECT_EQ(titles(false), (std::vector<std::string>{"this morning", "due now"}));
  EXPECT_EQ(titles(true), (std::vector<std::string>{"this morning", "due now", "in an hour"}));

  auto due = run(rem::due_task_reminders_at(core(), false, clock->at, "Europe/Paris"));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->front().due, plus(kTen, -7200));
  // Snoozed at 10:00 until 10:30; the clock is then set a minute past that.
  ASSERT_TRUE(run(rem::snooze_task_reminder(core(), due->front().key, 30)));
  EXPECT_EQ(titles(false), std::vector<std::string>{"due now"});
  clock->at = plus(kTen, 31 * 60);
  // Back in its old place: the list is still ordered by the due time and not by the end of the
  // snooze.
  EXPECT_EQ(titles(false), (std::vector<std::string>{"this morning", "due now"}));
  // The key fetched before the snooze is still good, since it is made from the task's id and due
  // time and neither has changed.
  ASSERT_TRUE(run(rem::dismiss_task_reminder(core(), due->front().key)));
  EXPECT_EQ(titles(false), std::vector<std::string>{"due now"});
}

}  // namespace
}  // namespace quillpost_core::testing
