// Calendars and appointments over Local Folders and a server account: colours, visibility, ranges with
// series, saving, deleting, and stored appointments that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "calendar_test_support.hpp"
#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace cal = quillpost_core::calendar;
namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;

DateTime at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
  using namespace std::chrono;
  const sys_days date =
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return DateTime{(date.time_since_epoch() + hours{hour} + minutes{minute}) / seconds{1}, 0};
}

class CalendarTest : public CoreFixture {
 protected:
  CalendarTest() {
    open_or_fail();
    local_calendar = LocalId::from_row(query_int("SELECT id FROM calendars WHERE account_id=" +
                                                 std::to_string(core().local_folders().value())));
  }

  cal::EventDraft draft(std::string title, DateTime start, std::int64_t seconds) {
    cal::EventDraft d;
    d.calendar_id = local_calendar;
    d.creation_token = "token-" + title + "-0123456789abcdef";
    d.title = std::move(title);
    d.start = start;
    d.end = plus(start, seconds);
    return d;
  }

  cal::EventDetail create(cal::EventDraft d) {
    auto saved = run(cal::upsert_event(core(), std::move(d), false));
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : cal::EventDetail{};
  }

  std::vector<cal::EventInstance> range(DateTime from, DateTime to,
                                        std::optional<std::vector<LocalId>> calendars = {}) {
    auto listed = run(cal::events_in_range(core(), from, to, std::move(calendars)));
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<cal::EventInstance>{};
  }

  // The message a range fails with; empty when it succeeds.
  std::string range_refusal(DateTime from, DateTime to) {
    auto listed = run(cal::events_in_range(core(), from, to, std::nullopt));
    return listed ? std::string() : listed.error().message;
  }

  std::vector<std::string> titles(const std::vector<cal::EventInstance>& listing) {
    std::vector<std::string> out;
    for (const auto& instance : listing) out.push_back(instance.event.title);
    return out;
  }

  // A calendar text of one event on 10 March 2025, 10:00 to 11:00 UTC.
  static std::string one_event_text(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T100000Z\r\nDTEND:20250310T110000Z\r\nSUMMARY:" +
           summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }

  // Stores a resource text as it came from elsewhere (a server, an import) with its events row.
  std::int64_t insert_stored_event(std::int64_t calendar, const std::string& uid, const std::string& text,
                                   DateTime start, DateTime end, bool recurs = false) {
    auto blob = quillpost_store::blobs::put_blob(
        core().store(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(blob);
    const std::int64_t id = query_int("SELECT coalesce(max(id),0)+1000 FROM events");
    exec_sql("INSERT INTO events(id,calendar_id,uid,ical_blob_hash,title,start_utc,end_utc,rrule) VALUES(" +
             std::to_string(id) + "," + std::to_string(calendar) + ",'" + uid + "',x'" +
             quillpost_contracts::identity::fingerprint_to_hex(*blob) + "','stored'," +
             std::to_string(start.unix_seconds) + "," + std::to_string(end.unix_seconds) + "," +
             (recurs ? "'FREQ=DAILY'" : "NULL") + ")");
    return id;
  }

  LocalId local_calendar;
};

TEST(CalendarColourTest, DisplayColourFallsBackToThePalette) {
  struct Case {
    std::int64_t id;
    std::string account_colour;
    std::optional<std::string> override_colour;
    std::string shown;
  };
  const Case cases[] = {
      {1, "", std::nullopt, "#E1190E"},         {9, "#ABC", std::nullopt, "#B9160E"},
      {64, "ABCDEF1", std::nullopt, "#88116A"}, {65, "", std::nullopt, "#E1190E"},
      {3, "#abcdef", std::nullopt, "#abcdef"},  {3, "#ABCDEG", std::nullopt, "#E1B70E"},
      {3, "#abcdef", "#0EE120", "#0EE120"},
  };
  for (const Case& c : cases) {
    quillpost_store::calendar_rows::CalendarListing listing;
    listing.calendar.id = LocalId::from_row(c.id);
    listing.account_colour = c.account_colour;
    listing.colour_override = c.override_colour;
    EXPECT_EQ(cal::display_colour(listing), c.shown) << c.id << " " << c.account_colour;
  }
}

TEST_F(CalendarTest, ColoursAndVisibility) {
  const auto account = core().local_folders().value();
  exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(900," +
           std::to_string(account) + ",'Second','#000000','second')");
  auto wrong = run(cal::set_calendar_colour(core(), LocalId::from_row(900), "#e1190e"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Choose a colour from the calendar palette");
  ASSERT_TRUE(run(cal::set_calendar_colour(core(), LocalId::from_row(900), "#0EE120")));
  ASSERT_TRUE(run(cal::set_calendar_visible(core(), LocalId::from_row(900), false)));

  auto listed = run(cal::list_calendars(core()));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].calendar.id, LocalId::from_row(900));
  EXPECT_FALSE((*listed)[1].is_visible);
  EXPECT_EQ((*listed)[1].display_colour, "#0EE120");

  // The primary calendar's colour is the account's, and it clears the other calendars' overrides.
  ASSERT_TRUE(run(cal::set_calendar_colour(core(), local_calendar, "#F12D22")));
  listed = run(cal::list_calendars(core()));
  ASSERT_TRUE(listed);
  for (const auto& view : *listed) EXPECT_EQ(view.display_colour, "#F12D22");

  // A server account's colour travels in its shared record, written in the same step.
  auto added =
      quillpost_store::add_account(core().store(), imap_settings("colour@example.test"), std::nullopt);
  ASSERT_TRUE(added) << added.error().debug_string();
  const auto server = added->id.value();
  exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default) VALUES(910," +
           std::to_string(server) + ",'Work','#000000','work',1)");
  const std::string shared_colour =
      "SELECT count(*) FROM configuration_records r JOIN configuration_accounts c ON "
      "r.key='account/'||c.uuid "
      "WHERE c.account_id=" +
      std::to_string(server) + " AND json_extract(r.value_json,'$.colour')='#B9160E'";
  EXPECT_EQ(query_int(shared_colour), 0);
  ASSERT_TRUE(run(cal::set_calendar_colour(core(), LocalId::from_row(910), "#B9160E")));
  EXPECT_EQ(query_int(shared_colour), 1) << "the shared account record carries the new colour";

  auto missing = run(cal::set_calendar_visible(core(), LocalId::from_row(4242), true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.name(), "NotFound");
}

TEST_F(CalendarTest, RangeRequestsAreChecked) {
  const DateTime day = at(2025, 3, 10);
  struct Case {
    DateTime from, to;
    std::size_t calendars;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {day, day, 0, "Select a calendar range of at most 366 days"},
      {day, DateTime{day.unix_seconds, 1}, 0, std::nullopt},
      {day, plus(day, cal::kMaxRangeSeconds), 0, std::nullopt},
      {day, DateTime{day.unix_seconds + cal::kMaxRangeSeconds, 500'000'000}, 0, std::nullopt},
      {day, plus(day, cal::kMaxRangeSeconds + 1), 0, "Select a calendar range of at most 366 days"},
      {day, plus(day, 86'400), 256, std::nullopt},
      {day, plus(day, 86'400), 257, "Select at most 256 calendars"},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<LocalId>> calendars;
    if (c.calendars) calendars = std::vector<LocalId>(c.calendars, local_calendar);
    auto listed = run(cal::events_in_range(core(), c.from, c.to, calendars));
    EXPECT_EQ(listed.has_value(), !c.refusal)
        << c.to.unix_seconds - c.from.unix_seconds << " " << c.calendars;
    if (!listed && c.refusal) {
      EXPECT_EQ(listed.error().message, *c.refusal);
    }
  }
  auto unknown =
      run(cal::events_in_range(core(), day, plus(day, 60), std::vector<LocalId>{LocalId::from_row(4242)}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code.name(), "NotFound");
}

// Without a list every visible calendar is read: more than 256 of them is more than one query may read.
TEST_F(CalendarTest, MoreThan256VisibleCalendarsFailARangeWithoutAList) {
  const DateTime day = at(2025, 3, 10);
  const auto add_calendars = [&](int first, int last) {
    exec_sql("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
             " UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(last) +
             ") INSERT INTO calendars(id,account_id,name,colour,remote_id) SELECT 5000+i," +
             std::to_string(core().local_folders().value()) + ",'c'||i,'#000000','c'||i FROM n");
  };
  add_calendars(1, 255);  // with Local Folders' own: 256
  EXPECT_EQ(range_refusal(day, plus(day, 86'400)), "");
  add_calendars(256, 256);
  EXPECT_EQ(range_refusal(day, plus(day, 86'400)), "Calendar query exceeds resource limits");
  // Named, hidden or not, at most 256 of them are read.
  EXPECT_TRUE(
      run(cal::events_in_range(core(), day, plus(day, 86'400), std::vector<LocalId>{local_calendar})));
}

TEST_F(CalendarTest, CreateChangeAndDeleteInLocalFolders) {
  const DateTime start = at(2025, 3, 10, 9);
  cal::EventDraft first = draft("Planning", start, 3600);
  auto created = create(first);
  EXPECT_EQ(created.event.title, "Planning");
  EXPECT_EQ(created.event.start, start);
  EXPECT_EQ(created.revision, created.event.ical_blob_ref);
  EXPECT_EQ(created.event.uid, cal::creation_uid(local_calendar, *first.creation_token));

  // The same creation again answers the appointment made the first time.
  auto again = create(first);
  EXPECT_EQ(again.event.id, created.event.id);
  EXPECT_EQ(again.revision, created.revision);
  EXPECT_EQ(query_int("SELECT count(*) FROM events"), 1);

  auto got = run(cal::get_event(core(), created.event.id));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, created);

  cal::EventDraft change = first;
  change.id = created.event.id;
  change.creation_token.reset();
  change.expected_revision = created.revision;
  change.title = "Planning (moved)";
  change.start = plus(start, 3600);
  change.end = plus(start, 7200);
  auto changed = run(cal::upsert_event(core(), change, false));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->event.id, created.event.id);
  EXPECT_NE(changed->revision, created.revision);
  EXPECT_EQ(changed->event.title, "Planning (moved)");

  // An editor still holding the first revision cannot overwrite or delete the change.
  auto stale = run(cal::upsert_event(core(), change, false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code.name(), "Conflict");
  auto stale_delete = run(cal::delete_event(core(), created.event.id, created.revision, std::nullopt, false));
  ASSERT_FALSE(stale_delete);
  EXPECT_EQ(stale_delete.error().message, "Event changed in another editor; reload before deleting");

  auto notify = run(cal::delete_event(core(), created.event.id, changed->revision, std::nullopt, true));
  ASSERT_FALSE(notify);
  EXPECT_EQ(notify.error().message, "Not supported: Calendar cancellation notifications for this account");

  ASSERT_TRUE(run(cal::delete_event(core(), created.event.id, changed->revision, std::nullopt, false)));
  EXPECT_EQ(query_int("SELECT count(*) FROM events"), 0);
  EXPECT_TRUE(range(at(2025, 3, 10), at(2025, 3, 11)).empty());
  for (const auto& request : scheduler->requests())
    EXPECT_NE(request.account, core().local_folders().value());
}

TEST_F(CalendarTest, LocalFoldersAppointmentsKeepTheirAttendeesButSendNoInvitations) {
  // The Local Folders account has no address: nobody to organize invitations from.
  cal::EventDraft d = draft("Review", at(2025, 3, 11, 14), 1800);
  model::Attendee anna;
  anna.address = model::Address{"Anna", "anna@example.org"};
  anna.rsvp = true;
  d.attendees = {anna};

  auto invites = run(cal::upsert_event(core(), d, true));
  ASSERT_FALSE(invites);
  EXPECT_EQ(invites.error().message, "Not supported: Calendar invitations for this account");
  EXPECT_EQ(query_int("SELECT count(*) FROM events"), 0);

  // Kept without invitations: the attendee list is stored and read back, with no organizer made up.
  auto saved = create(d);
  EXPECT_FALSE(saved.event.organizer.has_value());
  ASSERT_EQ(saved.event.attendees.size(), 1u);
  EXPECT_EQ(saved.event.attendees[0].address.email, "anna@example.org");
  auto got = run(cal::get_event(core(), saved.event.id));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->event.attendees, saved.event.attendees);
  EXPECT_FALSE(got->event.organizer.has_value());
}

TEST_F(CalendarTest, DraftsAreChecked) {
  const DateTime start = at(2025, 3, 10, 9);
  struct Case {
    std::string what;
    std::function<void(cal::EventDraft&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short token", [](cal::EventDraft& d) { d.creation_token = std::string(15, 'a'); },
       "A new appointment requires a fresh creation token of 16 through 256 bytes"},
      {"long token", [](cal::EventDraft& d) { d.creation_token = std::string(257, 'a'); },
       "A new appointment requires a fresh creation token of 16 through 256 bytes"},
      {"tab in token", [](cal::EventDraft& d) { d.creation_token = "0123456789\tabcdef"; },
       "A new appointment requires a fresh creation token of 16 through 256 bytes"},
      {"no token", [](cal::EventDraft& d) { d.creation_token.reset(); },
       "A new appointment requires a fresh creation token of 16 through 256 bytes"},
      {"new with occurrence", [](cal::EventDraft& d) { d.recurrence_id = "RECURRENCE-ID:20250310T090000Z"; },
       "Create the appointment before editing a revision or occurrence"},
      {"change without revision", [](cal::EventDraft& d) { d.id = LocalId::from_row(5); },
       "Existing appointments require a revision and no creation token"},
      {"http meeting link",
       [](cal::EventDraft& d) {
         d.meet = model::MeetLink{model::MeetProvider::Other, "http://meet.example", {}};
       },
       "Meeting links require HTTPS without embedded credentials"},
      {"credentials in link",
       [](cal::EventDraft& d) {
         d.meet = model::MeetLink{model::MeetProvider::Other, "https://user:pw@meet.example/x", {}};
       },
       "Meeting links require HTTPS without embedded credentials"},
      // A link that does not read as a URL: a host with a space, a port out of range, no scheme.
      {"unreadable link",
       [](cal::EventDraft& d) {
         d.meet = model::MeetLink{model::MeetProvider::Other, "https://meet example/x", {}};
       },
       "Invalid meeting link"},
      {"port out of range",
       [](cal::EventDraft& d) {
         d.meet = model::MeetLink{model::MeetProvider::Other, "https://meet.example:99999/x", {}};
       },
       "Invalid meeting link"},
      {"no scheme",
       [](cal::EventDraft& d) {
         d.meet = model::MeetLink{model::MeetProvider::Other, "meet.example/x", {}};
       },
       "Invalid meeting link"},
      {"end before start", [&](cal::EventDraft& d) { d.end = plus(start, -60); },
       "Invalid data or provider response: Appointment end must follow its start"},
  };
  for (const Case& c : cases) {
    cal::EventDraft d = draft("Checked", start, 3600);
    c.edit(d);
    auto saved = run(cal::upsert_event(core(), d, false));
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().message, c.message) << c.what;
    EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key LIKE 'internal.event_creation.%'"), 0)
        << c.what;
  }
  cal::EventDraft exact = draft("Exact", start, 3600);
  exact.creation_token = std::string(256, 'x');
  create(exact);
  EXPECT_EQ(query_int("SELECT count(*) FROM events"), 1);
  // Only the saved draft left a creation record; the refused ones claimed nothing.
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key LIKE 'internal.event_creation.%'"), 1);
}

// With invitations the calendar's organizer is settled first: a calendar that cannot send them refuses so
// whatever else is wrong with the draft. Without them a calendar that is not there is found out when the save
// is stored, after the draft has been checked and written once.
TEST_F(CalendarTest, TheOrganizerIsSettledBeforeTheDraftsOwnChecks) {
  // Two Exchange accounts with an address: one that may send invitations, one that may not.
  quillpost_contracts::provider::CapabilitySet none;
  quillpost_contracts::provider::CapabilitySet scheduling;
  scheduling.scheduling = true;
  for (const auto& [account, capabilities] :
       {std::pair{720, quillpost_contracts::json::to_json_text(none)},
        std::pair{730, quillpost_contracts::json::to_json_text(scheduling)}}) {
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,"
        "capabilities_json,created_at) VALUES(" +
        std::to_string(account) + ",'ews','Work','me@work.example','#112233',0,'{}','" + capabilities +
        "',0)");
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(" +
             std::to_string(account + 1) + "," + std::to_string(account) + ",'Work','#000','cal')");
  }
  const DateTime start = at(2025, 3, 10, 9);
  cal::EventDraft bad_token = draft("Checked", start, 3600);
  bad_token.creation_token = std::string(15, 'a');
  cal::EventDraft change = draft("Checked", start, 3600);
  change.id = LocalId::from_row(5);
  cal::EventDraft elsewhere = bad_token;
  elsewhere.calendar_id = LocalId::from_row(999);
  cal::EventDraft unscheduled = bad_token;
  unscheduled.calendar_id = LocalId::from_row(721);
  cal::EventDraft scheduled = bad_token;
  scheduled.calendar_id = LocalId::from_row(731);
  cal::EventDraft backwards = draft("Checked", start, -60);
  backwards.calendar_id = LocalId::from_row(999);
  const struct {
    const cal::EventDraft& draft;
    bool invites;
    std::string message;
  } cases[] = {
      {bad_token, true, "Not supported: Calendar invitations for this account"},
      {change, true, "Not supported: Calendar invitations for this account"},
      {elsewhere, true, "Item not found"},
      {elsewhere, false, "A new appointment requires a fresh creation token of 16 through 256 bytes"},
      {unscheduled, true, "Not supported: Calendar invitations for this account"},
      {scheduled, true, "A new appointment requires a fresh creation token of 16 through 256 bytes"},
      {backwards, false, "Invalid data or provider response: Appointment end must follow its start"},
  };
  for (const auto& c : cases) {
    auto saved = run(cal::upsert_event(core(), c.draft, c.invites));
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().message, c.message);
  }
}

TEST_F(CalendarTest, StoreSavesCheckTheirInput) {
  namespace rows = quillpost_store::calendar_rows;
  auto saved = create(draft("Kept", at(2025, 3, 10, 9), 3600));
  const std::string blob_hex = quillpost_contracts::identity::fingerprint_to_hex(saved.revision);
  const auto base = [&] {
    rows::EventSave save;
    save.record = saved.event;
    save.record.uid = "another@test";
    save.blob = saved.revision;
    return save;
  };
  struct Case {
    std::string what;
    std::function<void(rows::EventSave&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no UID", [](rows::EventSave& s) { s.record.uid.clear(); }, "Invalid event snapshot"},
      {"end before start", [](rows::EventSave& s) { s.record.end = plus(s.record.start, -1); },
       "Invalid event snapshot"},
      {"no stored resource", [](rows::EventSave& s) { s.blob.bytes.fill(7); }, "Invalid event snapshot"},
      {"occurrence of no series",
       [](rows::EventSave& s) { s.record.recurrence_id = "RECURRENCE-ID:20250310T090000Z"; },
       "Create a series before editing an occurrence"},
  };
  for (const Case& c : cases) {
    rows::EventSave save = base();
    c.edit(save);
    auto refused = rows::save_event(core().store(), save);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM events"), 1);

  // A change whose old revision has lost its reference is refused instead of leaving the count wrong.
  cal::EventDraft change = draft("Kept", at(2025, 3, 10, 9), 3600);
  change.id = saved.event.id;
  change.creation_token.reset();
  change.expected_revision = saved.revision;
  change.title = "Changed";
  exec_sql("UPDATE blobs SET refcount=0 WHERE hash=x'" + blob_hex + "'");
  auto lost = run(cal::upsert_event(core(), change, false));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "Event blob is not retained");
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE title='Kept'"), 1);
}

TEST_F(CalendarTest, RangesAreBoundedByTheirDates) {
  const DateTime day = at(2025, 3, 10);
  create(draft("Ends at the range start", plus(day, -3600), 3600));
  create(draft("Starts at the range end", plus(day, 86'400), 600));
  create(draft("Runs into the range", plus(day, -1800), 3600));
  create(draft("Inside", plus(day, 36'000), 600));

  auto listing = range(day, plus(day, 86'400));
  EXPECT_EQ(titles(listing), (std::vector<std::string>{"Runs into the range", "Inside"}));
  EXPECT_EQ(listing[0].start, plus(day, -1800));
  EXPECT_FALSE(listing[0].recurrence_id);
}

TEST_F(CalendarTest, SeriesAreExpandedAndOccurrencesCancelled) {
  const DateTime start = at(2025, 3, 10, 9);
  cal::EventDraft daily = draft("Stand-up", start, 900);
  daily.recurrence = model::Recurrence{"FREQ=DAILY;COUNT=10", {}, {}};
  auto series = create(daily);
  create(draft("Review", plus(start, 1800), 600));

  auto week = range(at(2025, 3, 10), at(2025, 3, 17));
  ASSERT_EQ(week.size(), 8u);
  EXPECT_EQ(week[1].event.title, "Review");
  const auto& third = week[3];
  EXPECT_EQ(third.start, plus(start, 2 * 86'400));
  EXPECT_EQ(third.event.start, start);
  ASSERT_TRUE(third.recurrence_id);
  EXPECT_EQ(*third.recurrence_id, "RECURRENCE-ID:20250312T090000Z");

  // A series that began long before the range still shows its occurrences inside it.
  auto later = range(at(2025, 3, 18), at(2025, 3, 25));
  EXPECT_EQ(later.size(), 2u);

  ASSERT_TRUE(run(cal::delete_event(core(), series.event.id, series.revision, *third.recurrence_id, false)));
  auto after = range(at(2025, 3, 10), at(2025, 3, 17));
  EXPECT_EQ(after.size(), 7u);
  for (const auto& instance : after) EXPECT_NE(instance.start, third.start);

  auto reloaded = run(cal::get_event(core(), series.event.id));
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(reloaded->event.recurrence);
  EXPECT_EQ(reloaded->event.recurrence->exdates, std::vector<DateTime>{third.start});

  const std::string too_long = "RECURRENCE-ID:" + std::string(499, '1');
  for (const std::string& identity : {too_long, std::string("RECURRENCE-ID:20250313T\t090000Z")}) {
    auto refused = run(cal::delete_event(core(), series.event.id, reloaded->revision, identity, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid data or provider response: Invalid recurrence identity");
  }

  ASSERT_TRUE(run(cal::delete_event(core(), series.event.id, reloaded->revision, std::nullopt, false)));
  EXPECT_EQ(range(at(2025, 3, 10), at(2025, 3, 17)).size(), 1u);
}

// One stored appointment that cannot be read fails every range of its calendar, wherever it lies in time:
// a listing is whole or it is an error.
TEST_F(CalendarTest, AnUnreadableStoredEventFailsEveryRangeOfItsCalendar) {
  const DateTime start = at(2025, 3, 10, 9);
  create(draft("Readable", start, 3600));
  const DateTime elsewhere = at(2019, 6, 1, 9);
  const auto blob_of = [](std::int64_t id) {
    return "(SELECT ical_blob_hash FROM events WHERE id=" + std::to_string(id) + ")";
  };
  struct Case {
    const char* uid;
    std::string text;
    // Damages the stored row or its blob row, given the row's id.
    std::function<std::string(std::int64_t)> damage;
    // How the refusal begins.
    std::string refusal;
  };
  const Case cases[] = {
      {"gone@test", one_event_text("gone@test", "Gone"),
       [](std::int64_t id) {
         return "UPDATE events SET ical_blob_hash=x'" + std::string(64, '0') +
                "' WHERE id=" + std::to_string(id);
       },
       "Calendar body is not cached"},
      {"negative@test", one_event_text("negative@test", "Negative"),
       [&](std::int64_t id) { return "UPDATE blobs SET size=-1 WHERE hash=" + blob_of(id); },
       "Invalid calendar body size"},
      {"garbage@test", "not a calendar", nullptr, "Invalid data or provider response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto id =
        insert_stored_event(local_calendar.value(), c.uid, c.text, elsewhere, plus(elsewhere, 3600));
    if (c.damage) exec_sql(c.damage(id));
    const std::string refusal = range_refusal(at(2025, 3, 10), at(2025, 3, 11));
    EXPECT_FALSE(refusal.empty());
    EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
    exec_sql("DELETE FROM events WHERE id=" + std::to_string(id));
    EXPECT_EQ(titles(range(at(2025, 3, 10), at(2025, 3, 11))), std::vector<std::string>{"Readable"});
  }
}

// The invitation lookup answers every stored copy or the failure to read one: an appointment it cannot read
// is not left out as if the invitation were in no calendar.
TEST_F(CalendarTest, TheInvitationLookupFailsWithAStoredCopyItCannotRead) {
  const DateTime start = at(2025, 3, 10, 9);
  insert_stored_event(local_calendar.value(), "invite@test", one_event_text("invite@test", "Invite"), start,
                      plus(start, 3600));
  auto found = run(cal::find_invitation_events(core(), core().local_folders(), "invite@test"));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1U);
  insert_stored_event(local_calendar.value(), "invite@test", "not a calendar", start, plus(start, 3600));
  auto unreadable = run(cal::find_invitation_events(core(), core().local_folders(), "invite@test"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("Invalid data or provider response: "))
      << unreadable.error().message;
}

TEST_F(CalendarTest, AStoredEventIsReadWithinItsLimits) {
  const DateTime start = at(2025, 3, 10, 9);
  const std::string text = one_event_text("limits@test", "Caf\xE9");
  const auto latin1 =
      insert_stored_event(local_calendar.value(), "limits@test", text, start, plus(start, 60));
  auto read = run(cal::get_event(core(), LocalId::from_row(latin1)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Calendar data is not UTF-8");

  // A text of more than 4 MiB is refused whatever size the store recorded for it.
  std::string big = one_event_text("large@test", "Large");
  big.insert(big.find("SUMMARY:"), "DESCRIPTION:" + std::string(4'194'304, 'a') + "\r\n");
  const auto large = insert_stored_event(local_calendar.value(), "large@test", big, start, plus(start, 60));
  exec_sql("UPDATE blobs SET size=100 WHERE hash=(SELECT ical_blob_hash FROM events WHERE id=" +
           std::to_string(large) + ")");
  read = run(cal::get_event(core(), LocalId::from_row(large)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code.name(), "Protocol");
  EXPECT_EQ(read.error().message, "Resource exceeds size limit");

  // A text read before and changed on disk since no longer matches its address; one gone from the disk is a
  // storage failure.
  const auto changed = create(draft("Changed", start, 600));
  ASSERT_TRUE(run(cal::get_event(core(), changed.event.id)));
  const auto path = quillpost_store::blobs::blob_path(core().store().data_dir(), changed.revision);
  std::ofstream(path, std::ios::trunc) << one_event_text("changed@test", "Other");
  read = run(cal::get_event(core(), changed.event.id));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code.name(), "Conflict");
  EXPECT_EQ(read.error().message, "Blob integrity check failed");
  std::filesystem::remove(path);
  read = run(cal::get_event(core(), changed.event.id));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Local storage operation failed");
}

TEST_F(CalendarTest, ASecondlySeriesIsListedWhereItFitsAndFailsWhereItDoesNot) {
  const DateTime start = at(2025, 3, 10, 8);
  cal::EventDraft ticks = draft("Tick", start, 1);
  ticks.recurrence = model::Recurrence{"FREQ=SECONDLY", {}, {}};
  create(ticks);
  const std::string too_many =
      "Invalid data or provider response: Recurrence limit reached; request a smaller range";
  struct Case {
    DateTime from;
    std::int64_t seconds;
    std::size_t listed;
    std::string refusal;
  };
  const Case cases[] = {
      {start, 3600, 3600, ""},
      {start, 4 * 3600, 0, too_many},
      {start, 366LL * 86'400, 0, too_many},
      // A month after the series began: the seconds before the range are not walked one by one.
      {at(2025, 4, 10, 8), 600, 600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto listed = run(cal::events_in_range(core(), c.from, plus(c.from, c.seconds), std::nullopt));
    ASSERT_EQ(listed.has_value(), c.refusal.empty()) << (listed ? "" : listed.error().message);
    if (!listed) {
      EXPECT_EQ(listed.error().message, c.refusal);
      continue;
    }
    EXPECT_EQ(listed->size(), c.listed);
    EXPECT_EQ(listed->front().start, c.from);
  }
}

// A range answers every occurrence or fails: 10,000 occurrences fit, the 10,001st fails in the step that
// collects them, a series with more than that fails in the expansion.
TEST_F(CalendarTest, ARangeOfMoreThanTenThousandOccurrencesFails) {
  const DateTime start = at(2025, 3, 10);
  const DateTime end = plus(start, 8 * 86'400);
  struct Case {
    int count;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {10'000, std::nullopt},
      {10'001, "Calendar occurrence limit exceeded"},
      {10'002, "Invalid data or provider response: Occurrence limit reached; request a smaller range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    cal::EventDraft minutes = draft("Minutes " + std::to_string(c.count), start, 30);
    minutes.recurrence = model::Recurrence{"FREQ=MINUTELY;COUNT=" + std::to_string(c.count), {}, {}};
    auto series = create(minutes);
    auto whole = run(cal::events_in_range(core(), start, end, std::nullopt));
    EXPECT_EQ(whole.has_value(), !c.refusal);
    if (whole) {
      EXPECT_EQ(whole->size(), static_cast<std::size_t>(c.count));
    } else if (c.refusal) {
      EXPECT_EQ(whole.error().message, *c.refusal);
    }
    ASSERT_TRUE(run(cal::delete_event(core(), series.event.id, series.revision, std::nullopt, false)));
  }
}

// Series a hostile sender can send: each one fails a day's range on its own, and so does an appointment
// that could not be read; once it is gone the range lists the rest.
TEST_F(CalendarTest, HostileSeriesFailARange) {
  const DateTime day = at(2027, 1, 4);
  const std::string every_second = [] {
    std::string rule = "FREQ=SECONDLY;UNTIL=20991231T235959Z;BYSECOND=0";
    for (int i = 1; i < 60; ++i) rule += "," + std::to_string(i);
    return rule;
  }();
  const std::string every_minute_of_the_year = [] {
    std::string rule = "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYMONTHDAY=1";
    for (int i = 2; i <= 31; ++i) rule += "," + std::to_string(i);
    rule += ";BYHOUR=0";
    for (int i = 1; i < 24; ++i) rule += "," + std::to_string(i);
    rule += ";BYMINUTE=0";
    for (int i = 1; i < 60; ++i) rule += "," + std::to_string(i);
    return rule;
  }();
  struct Case {
    std::string rule;
    DateTime first;
    std::string refusal;
  };
  const std::string recurrence_limit =
      "Invalid data or provider response: Recurrence limit reached; request a smaller range";
  const Case cases[] = {
      {every_second, at(2026, 12, 1), recurrence_limit},
      {"FREQ=SECONDLY;COUNT=1000000000", at(2026, 1, 1), recurrence_limit},
      {every_minute_of_the_year, at(2019, 1, 1), recurrence_limit},
  };
  auto meeting = create(draft("Meeting", plus(day, 9 * 3600), 3600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.substr(0, 40));
    cal::EventDraft hostile = draft("Hostile " + std::to_string(&c - cases), c.first, 1);
    hostile.recurrence = model::Recurrence{c.rule, {}, {}};
    auto series = create(hostile);
    auto whole = run(cal::events_in_range(core(), day, plus(day, 86'400), std::nullopt));
    ASSERT_FALSE(whole) << whole->size();
    EXPECT_EQ(whole.error().message, c.refusal);
    ASSERT_TRUE(run(cal::delete_event(core(), series.event.id, series.revision, std::nullopt, false)));
  }

  // An appointment whose stored text is gone fails the range.
  const auto missing = insert_stored_event(local_calendar.value(), "gone@test", "BEGIN:VCALENDAR\r\n",
                                           plus(day, 3600), plus(day, 7200));
  exec_sql("UPDATE events SET ical_blob_hash=x'" + std::string(64, '0') +
           "' WHERE id=" + std::to_string(missing));
  EXPECT_EQ(range_refusal(day, plus(day, 86'400)), "Calendar body is not cached");
  exec_sql("DELETE FROM events WHERE id=" + std::to_string(missing));
  auto alone = run(cal::events_in_range(core(), day, plus(day, 86'400), std::nullopt));
  ASSERT_TRUE(alone) << alone.error().message;
  ASSERT_EQ(alone->size(), 1U);
  EXPECT_EQ(alone->front().event.id, meeting.event.id);
}

TEST_F(CalendarTest, TheBodiesOneRangeReadsAreBounded) {
  const DateTime start = at(2025, 3, 10, 9);
  for (int i = 0; i < 17; ++i) create(draft("Big " + std::to_string(i), start, 600));
  // Recorded as 4 MiB each: sixteen fill the 64 MiB a range may read; a seventeenth, anywhere in time, fails
  // every range of its calendar.
  exec_sql("UPDATE blobs SET size=4194304 WHERE hash IN (SELECT ical_blob_hash FROM events)");
  EXPECT_EQ(range_refusal(at(2025, 3, 10), at(2025, 3, 11)), "Calendar query exceeds resource limits");
  EXPECT_EQ(range_refusal(at(2024, 3, 10), at(2024, 3, 11)), "Calendar query exceeds resource limits");
  exec_sql("DELETE FROM events WHERE id=(SELECT max(id) FROM events)");
  EXPECT_EQ(range(at(2025, 3, 10), at(2025, 3, 11)).size(), 16U);
}

TEST_F(CalendarTest, AllDayEventsWrittenWithAZoneAreListedOnTheirDates) {
  // Another client wrote the dates with a TZID: midnight of the zone is the evening before in UTC east of
  // it and the morning of the date west of it. The listing carries all-day dates at midnight UTC.
  struct Case {
    const char* zone;
    int offset_hours;  // midnight of the zone, in UTC hours from midnight UTC of the date
  };
  for (const Case& c : {Case{"Europe/Berlin", -1}, Case{"America/New_York", 4}}) {
    SCOPED_TRACE(c.zone);
    const std::string uid = std::string("fair-") + c.zone + "@test";
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
        "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;VALUE=DATE;TZID=" + c.zone +
        ":20250310\r\nDTEND;VALUE=DATE;TZID=" + c.zone +
        ":20250311\r\nSUMMARY:Fair\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto id = insert_stored_event(local_calendar.value(), uid, text, at(2025, 3, 10, c.offset_hours),
                                        at(2025, 3, 11, c.offset_hours));
    auto on_its_day = range(at(2025, 3, 10), at(2025, 3, 11));
    ASSERT_EQ(on_its_day.size(), 1U);
    EXPECT_EQ(on_its_day[0].start, at(2025, 3, 10));
    EXPECT_EQ(on_its_day[0].end, at(2025, 3, 11));
    EXPECT_TRUE(range(at(2025, 3, 9), at(2025, 3, 10)).empty());
    EXPECT_TRUE(range(at(2025, 3, 11), at(2025, 3, 12)).empty());
    exec_sql("DELETE FROM events WHERE id=" + std::to_string(id));
  }
}

// Every stored appointment of the selected calendars counts toward the 10,000 a range may read, whatever
// its dates.
TEST_F(CalendarTest, StoredEventsOutsideTheRangeCountTowardItsLimit) {
  create(draft("This week", at(2025, 3, 10, 9), 3600));
  auto old = create(draft("Old", at(2019, 3, 10, 9), 1800));
  const auto add_old = [&](int first, int last) {
    exec_sql("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
             " UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(last) +
             ") INSERT INTO events(id,calendar_id,uid,ical_blob_hash,title,start_utc,end_utc) "
             "SELECT 100000+i,calendar_id,uid,ical_blob_hash,title,start_utc,end_utc FROM n, events WHERE "
             "events.id=" +
             std::to_string(old.event.id.value()));
  };
  // Copies of an appointment of an earlier year: with this week's, 10,000 records, one of them in the week.
  add_old(1, 9'998);
  EXPECT_EQ(titles(range(at(2025, 3, 10), at(2025, 3, 17))), std::vector<std::string>{"This week"});
  add_old(9'999, 9'999);
  EXPECT_EQ(range_refusal(at(2025, 3, 10), at(2025, 3, 17)), "Calendar query exceeds resource limits");
}

// Listings asked again and again (the views and the reminders do on every change) keep reading what is
// stored now: a changed text, and each row's own checks against a text another row already brought in.
TEST_F(CalendarTest, RepeatedListingsFollowTheStoredTexts) {
  const DateTime start = at(2025, 3, 10, 9);
  const std::string text = one_event_text("shared@test", "Shared");
  const auto shared =
      insert_stored_event(local_calendar.value(), "shared@test", text, plus(start, 3600), plus(start, 7200));
  auto created = create(draft("Planning", start, 3600));
  const auto week = [&] { return range(at(2025, 3, 10), at(2025, 3, 17)); };
  EXPECT_EQ(titles(week()), (std::vector<std::string>{"Planning", "Shared"}));

  // The appointment changed: the next listing shows the new text.
  cal::EventDraft change = draft("Planning (moved)", start, 3600);
  change.id = created.event.id;
  change.creation_token.reset();
  change.expected_revision = created.revision;
  ASSERT_TRUE(run(cal::upsert_event(core(), change, false)));
  EXPECT_EQ(titles(week()), (std::vector<std::string>{"Planning (moved)", "Shared"}));

  // A second row naming the same text under another UID is refused, though the text was read before.
  const auto other =
      insert_stored_event(local_calendar.value(), "other@test", text, plus(start, 3600), plus(start, 7200));
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(range_refusal(at(2025, 3, 10), at(2025, 3, 17)),
              "Stored calendar UID does not match its content");
  exec_sql("DELETE FROM events WHERE id=" + std::to_string(other));
  EXPECT_EQ(titles(week()), (std::vector<std::string>{"Planning (moved)", "Shared"}));
  // A row whose text is gone from the store is said to be so, whatever was read before.
  exec_sql("UPDATE events SET ical_blob_hash=x'" + std::string(64, '1') +
           "' WHERE id=" + std::to_string(shared));
  EXPECT_EQ(range_refusal(at(2025, 3, 10), at(2025, 3, 17)), "Calendar body is not cached");
}

TEST_F(CalendarTest, HiddenCalendarsAreListedOnlyWhenAskedFor) {
  const DateTime start = at(2025, 3, 10, 9);
  create(draft("Private", start, 3600));
  ASSERT_TRUE(run(cal::set_calendar_visible(core(), local_calendar, false)));
  EXPECT_TRUE(range(at(2025, 3, 10), at(2025, 3, 11)).empty());
  EXPECT_EQ(range(at(2025, 3, 10), at(2025, 3, 11), std::vector<LocalId>{local_calendar}).size(), 1u);
  EXPECT_TRUE(range(at(2025, 3, 10), at(2025, 3, 11), std::vector<LocalId>{}).empty());
}

TEST_F(CalendarTest, ServerAccountChangesWaitForTheServer) {
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
      "VALUES(700,'ews','Work','me@work.example','#112233',0,'{}',0)");
  exec_sql(
      "INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default) "
      "VALUES(701,700,'Work','#000','cal',1)");
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
      "VALUES(710,'imap','Mail only','me@mail.example','#112233',0,'{}',0)");
  exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(711,710,'Dav','#000','dav')");

  cal::EventDraft d = draft("Work meeting", at(2025, 3, 10, 9), 3600);
  d.calendar_id = LocalId::from_row(711);
  auto refused = run(cal::upsert_event(core(), d, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not supported: Remote calendar writes require durable synchronization");

  d.calendar_id = LocalId::from_row(701);
  auto invites = run(cal::upsert_event(core(), d, true));
  ASSERT_FALSE(invites);
  EXPECT_EQ(invites.error().message, "Not supported: Calendar invitations for this account");

  auto saved = create(d);
  const auto requests = scheduler->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().account, 700);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"UpsertEvent\"' AND account_id=700"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE id=" + std::to_string(saved.event.id.value())), 1);

  cal::EventDraft change = d;
  change.id = saved.event.id;
  change.creation_token.reset();
  change.expected_revision = saved.revision;
  change.title = "Work meeting again";
  auto pending = run(cal::upsert_event(core(), change, false));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message,
            "This item has a pending server change; synchronize before editing again");

  // Once the server has the appointment, a deletion is queued and hides it at once.
  exec_sql("UPDATE local_ops SET state='done' WHERE account_id=700");
  exec_sql("UPDATE events SET remote_id='srv-1' WHERE id=" + std::to_string(saved.event.id.value()));
  ASSERT_TRUE(run(cal::delete_event(core(), saved.event.id, saved.revision, std::nullopt, false)));
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE id=" + std::to_string(saved.event.id.value())), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"DeleteEvent\"' AND state='pending'"), 1);
  EXPECT_TRUE(range(at(2025, 3, 10), at(2025, 3, 11)).empty());
  // The invitation lookup still finds the stored copy until the server has deleted it.
  auto copies = run(cal::find_invitation_events(core(), LocalId::from_row(700), saved.event.uid));
  ASSERT_TRUE(copies) << copies.error().message;
  ASSERT_EQ(copies->size(), 1U);
  EXPECT_EQ(copies->front().event.id, saved.event.id);
}

// The stored text of an appointment.
std::string stored_text(const Core& core, const cal::EventDetail& detail) {
  auto bytes = quillpost_store::blobs::read_blob_limited(core.store(), detail.revision, 1 << 22);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A time in a zone that is UTC all the time is written as a UTC value, never with a TZID naming UTC: the
// server receives what a new appointment without a zone gets. Other zones are written with their TZID.
TEST_F(CalendarTest, TimesInUtcAreWrittenAsUtcValues) {
  const DateTime start = at(2027, 1, 4, 10);
  struct Case {
    const char* zone;
    const char* start_line;
  };
  const Case cases[] = {
      {"UTC", "\r\nDTSTART:20270104T100000Z\r\n"},
      {"Etc/UTC", "\r\nDTSTART:20270104T100000Z\r\n"},
      {"Europe/Berlin", "\r\nDTSTART;TZID=Europe/Berlin:20270104T110000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    cal::EventDraft d = draft(std::string("Zone ") + c.zone, start, 3600);
    d.tz = c.zone;
    const auto saved = create(d);
    const std::string text = stored_text(core(), saved);
    EXPECT_NE(text.find(c.start_line), std::string::npos) << text;
    EXPECT_EQ(text.find("TZID=UTC"), std::string::npos) << text;
    EXPECT_EQ(text.find("TZID=Etc/UTC"), std::string::npos) << text;
  }

  // An appointment stored with a TZID naming UTC, as another client may write it, moved by a day.
  const std::string older =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:moved@test\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART;TZID=UTC:20270104T100000\r\nDTEND;TZID=UTC:20270104T110000\r\n"
      "SUMMARY:Moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto id = insert_stored_event(local_calendar.value(), "moved@test", older, start, plus(start, 3600));
  auto loaded = run(cal::get_event(core(), LocalId::from_row(id)));
  ASSERT_TRUE(loaded) << loaded.error().message;
  cal::EventDraft move = draft("Moved", plus(start, 86'400), 3600);
  move.id = loaded->event.id;
  move.creation_token.reset();
  move.expected_revision = loaded->revision;
  move.tz = "UTC";
  auto moved = run(cal::upsert_event(core(), move, false));
  ASSERT_TRUE(moved) << moved.error().message;
  const std::string text = stored_text(core(), *moved);
  EXPECT_NE(text.find("\r\nDTSTART:20270105T100000Z\r\nDTEND:20270105T110000Z\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("TZID"), std::string::npos) << text;
  EXPECT_EQ(moved->event.tz, std::nullopt);
}

// Everything a save needs is read before it is stored: a failure answers an appointment that was not saved.
TEST_F(CalendarTest, ASaveThatCannotBeCompletedStoresNothing) {
  exec_sql("ALTER TABLE identities RENAME TO identities_elsewhere");
  auto saved = run(cal::upsert_event(core(), draft("Unsaved", at(2025, 3, 10, 9), 3600), false));
  exec_sql("ALTER TABLE identities_elsewhere RENAME TO identities");
  ASSERT_FALSE(saved);
  EXPECT_EQ(query_int("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(create(draft("Saved", at(2025, 3, 10, 9), 3600)).event.title, "Saved");
}

// Cancelling one occurrence stores the new text under the record as it was: the series' own fields are not
// read again, so a master whose attendee the model cannot represent still loses the occurrence.
TEST_F(CalendarTest, AnOccurrenceIsCancelledUnderTheStoredRecord) {
  const DateTime start = at(2025, 3, 10, 9);
  const std::string series =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:odd@test\r\n"
      "DTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n"
      "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Odd\r\nATTENDEE;PARTSTAT=SOMETIMES:mailto:a@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto id =
      insert_stored_event(local_calendar.value(), "odd@test", series, start, plus(start, 3600), true);
  const auto revision = quillpost_contracts::identity::fingerprint_of(series);
  ASSERT_TRUE(run(cal::delete_event(core(), LocalId::from_row(id), revision,
                                    std::string("RECURRENCE-ID:20250311T090000Z"), false)));
  auto row = quillpost_store::calendar_rows::load_event_row(core().store(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->event.title, "stored") << "the row keeps the record it had";
  EXPECT_NE(row->event.ical_blob_ref, revision);
  const std::string text = stored_text(core(), cal::EventDetail{row->event, row->event.ical_blob_ref});
  EXPECT_NE(text.find("\r\nEXDATE:20250311T090000Z\r\n"), std::string::npos) << text;
}

// The result's size is counted before an occurrence's component is applied to its record: a range too large
// fails as such even where the component beyond the limit could not be applied.
TEST_F(CalendarTest, TheResultSizeIsCountedBeforeAComponentIsApplied) {
  const DateTime start = at(2025, 3, 10, 9);
  const auto text = [](const std::string& uid, const std::string& extra, std::size_t description) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n" + extra +
           "DESCRIPTION:" + std::string(description, 'd') + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // 127 daily occurrences of about half a megabyte each, then one of about four megabytes whose attendee
  // cannot be read: the sum passes the limit of 64 MiB only with the last one.
  insert_stored_event(local_calendar.value(), "big@test",
                      text("big@test", "RRULE:FREQ=DAILY;COUNT=127\r\n", 500'000), start, plus(start, 3600),
                      true);
  insert_stored_event(local_calendar.value(), "last@test",
                      text("last@test", "ATTENDEE;PARTSTAT=SOMETIMES:mailto:a@example.org\r\n", 4'000'000),
                      start, plus(start, 3600));
  EXPECT_EQ(range_refusal(at(2025, 3, 10), at(2025, 7, 20)), "Calendar result is too large");
}

}  // namespace
}  // namespace quillpost_core::testing
