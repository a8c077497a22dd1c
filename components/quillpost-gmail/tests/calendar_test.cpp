// The calendar interface of a Google account against the stateful fake Google Calendar: the calendar list,
// full-listing synchronisation with deletions found against the checkpoint, paging, event writes with their
// duplicate protection, conditional updates and deletions, imports and invitation replies.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "fake_google_apis.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using namespace quillpost_gmail;
using fake::FakeGoogleApis;
using nlohmann::json;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;
namespace fake_https = quillpost_test_support::fake_https;
namespace qc = quillpost_contracts;

// Drives the provider's coroutines to completion one at a time and checks three places after each
// call: the answer, the requests the fake recorded, and the rows of the state store. GoogleTest
// builds a new fixture for each test, so events, checkpoints and UID markers never carry over from
// one test to another. Inside a test they do carry over, and many tests depend on it: the order of
// the put, sync and save calls decides which checkpoint or marker the next call meets.
class CalendarTest : public ::testing::Test {
 protected:
  // The provider gets the same store the fixture holds, which is what lets tests read the rows it
  // wrote or plant rows before a call.
  void SetUp() override {
    provider_ = google_.provider(runtime_.executor(), state_);
    calendar_ = provider_->calendar();
  }
  // Blocks until the coroutine has finished, so requests and state rows can be inspected on the
  // next line without further waiting.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Serves calendars, with a plain id such as primary, and events, with a JSON pair such as
  // ["primary","e1"]. The local id is fixed at row 1 because a reference with row 2 is refused, as
  // CheckpointsThatCannotBeUsed shows.
  RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{LocalId::from_row(1), std::move(id), std::move(rev)};
  }
  // For passes that should succeed. EXPECT is used since ASSERT cannot return from a function with
  // a result; after a failure the caller goes on with empty changes, so tests that want an error
  // call sync_events through run instead.
  qc::support::EventChanges sync(const std::string& calendar, std::optional<std::string> token) {
    auto changes = run(calendar_->sync_events(ref(calendar), std::move(token), {}));
    EXPECT_TRUE(changes) << changes.error().display_text();
    return changes ? *changes : qc::support::EventChanges{};
  }
  // One confirmed hour, 10:00 to 11:00 in Berlin, which is 09:00 to 10:00 UTC. There are no
  // attendees, organizer, reminders or recurrence; tests add what they need before putting the
  // event.
  static json timed(std::string id, std::string uid, std::string summary = "Meeting") {
    return {{"id", id},
            {"iCalUID", uid},
            {"status", "confirmed"},
            {"summary", summary},
            {"start", {{"dateTime", "2024-01-10T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
            {"end", {{"dateTime", "2024-01-10T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}}};
  }
  // The extra text lands inside the VEVENT after SUMMARY, so it must consist of whole lines, each
  // ending in CRLF, or it would run into END:VEVENT. DTSTART is 10:00 UTC, an hour later than the
  // start that timed gives.
  static std::string ical(std::string uid, std::string extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTART:20240110T100000Z\r\nDTEND:20240110T110000Z\r\nSUMMARY:Written\r\n" + extra +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  }

  // Members are destroyed in reverse order, so the provider goes before the store, the fake and
  // the runtime whose executor it was given. Keep runtime_ first and provider_ after the others.
  quillpost_platform::Runtime runtime_;
  FakeGoogleApis google_;
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<GmailProvider> provider_;
  // Borrowed from provider_ and valid only as long as that lives.
  qc::provider::CalendarProvider* calendar_ = nullptr;
};

// Six entries go in and four come out, in the order they were added: me, team, holidays, w.
TEST_F(CalendarTest, CalendarListRolesNamesAndDefaults) {
  google_.add_calendar({{"id", "me@example.com"},
                        {"accessRole", "owner"},
                        {"summary", "Me"},
                        {"primary", true},
                        {"backgroundColor", "#123456"},
                        {"etag", "\"c1\""},
                        {"defaultReminders", {{{"method", "popup"}, {"minutes", 10}}}}});
  // An override of blanks counts as no override, so the name falls back to the summary, whose
  // trailing space is kept. This role does not give can_write, although it has writer in its name.
  google_.add_calendar({{"id", "team"},
                        {"accessRole", "writerWithoutPrivateAccess"},
                        {"summaryOverride", "  "},
                        {"summary", "Team "},
                        {"dataOwner", "boss@example.com"}});
  // Access to free/busy times alone is not enough to be listed: this entry appears neither in the
  // answer nor in the state rows, just like the deleted one after it.
  google_.add_calendar({{"id", "busy"}, {"accessRole", "freeBusyReader"}, {"summary", "Only busy"}});
  google_.add_calendar({{"id", "gone"}, {"accessRole", "owner"}, {"deleted", true}});
  // With neither summary nor override, the id serves as the name.
  google_.add_calendar({{"id", "holidays"}, {"accessRole", "reader"}});
  google_.add_calendar(
      {{"id", "w"}, {"accessRole", "writer"}, {"summaryOverride", "Mine"}, {"summary", "Theirs"}});

  auto calendars = run(calendar_->list_calendars());
  ASSERT_TRUE(calendars) << calendars.error().display_text();
  ASSERT_EQ(calendars->size(), 4u);
  const auto& me = (*calendars)[0];
  EXPECT_EQ(me.name, "Me");
  EXPECT_EQ(me.colour, "#123456");
  EXPECT_EQ(me.remote.remote_rev, "\"c1\"");
  // No dataOwner was given here, so the calendar's own id stands as the owner; team below shows
  // dataOwner being used when present.
  EXPECT_EQ(me.owner, "me@example.com");
  EXPECT_TRUE(me.is_default && me.can_write && !me.is_shared);
  const auto& team = (*calendars)[1];
  EXPECT_EQ(team.name, "Team ");
  // The fallback colour for an entry that has no backgroundColor.
  EXPECT_EQ(team.colour, "#4285F4");
  EXPECT_EQ(team.owner, "boss@example.com");
  // A missing etag gives an empty string, not an absent revision: comparing an empty optional with
  // "" would be false. In a save an empty revision means that no If-Match is sent, see
  // UpdateMergesWhatGoogleKeeps.
  EXPECT_EQ(team.remote.remote_rev, "");
  EXPECT_TRUE(!team.can_write && team.is_shared && !team.is_default);
  EXPECT_EQ((*calendars)[2].name, "holidays");
  EXPECT_FALSE((*calendars)[2].can_write);
  EXPECT_EQ((*calendars)[3].name, "Mine");
  EXPECT_TRUE((*calendars)[3].can_write && (*calendars)[3].is_shared);

  const auto rows = state_->rows();
  // The extra braces make an array holding one reminder object, the same shape the entry was added
  // with.
  EXPECT_EQ(rows.at("calendar-defaults:me@example.com"), (json{{{"method", "popup"}, {"minutes", 10}}}));
  // A listed calendar without default reminders still gets a row, with an empty array.
  EXPECT_EQ(rows.at("calendar-defaults:team"), json::array());
  EXPECT_FALSE(rows.contains("calendar-defaults:busy"));
  EXPECT_FALSE(rows.contains("calendar-defaults:gone"));
  // Paged (two entries a page): every page was asked for with the fixed parameters.
  const auto requests = google_.requests();
  // Six entries at two a page make three pages; the dropped entries busy and gone take up room in
  // them too. The page token is an offset here, so the second request carries 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET users/me/calendarList?maxResults=250&showHidden=true");
  EXPECT_EQ(requests[1], "GET users/me/calendarList?maxResults=250&showHidden=true&pageToken=2");
}

// One entry without an id fails the whole call; it is not skipped in favour of a shorter list.
TEST_F(CalendarTest, CalendarWithoutIdFailsTheList) {
  google_.add_calendar({{"accessRole", "owner"}, {"summary", "No id"}});
  auto calendars = run(calendar_->list_calendars());
  ASSERT_FALSE(calendars);
  EXPECT_EQ(calendars.error().display_text(),
            "Invalid data or provider response: Incomplete Google response");
}

TEST_F(CalendarTest, SyncBuildsSeriesAndFindsDeletions) {
  json master = timed("s1", "series@example.com", "Weekly");
  // Four weekly occurrences from 10 January: the 10th, 17th, 24th and 31st. The two exceptions put
  // below replace the second and the third.
  master["recurrence"] = {"RRULE:FREQ=WEEKLY;COUNT=4"};
  master["reminders"] = {{"useDefault", true}};
  google_.put_event("primary", master);
  // The occurrence due at 10:00 was moved to 12:00. It has no iCalUID of its own, so the UID in
  // its VEVENT has to come from the master found through recurringEventId.
  google_.put_event(
      "primary",
      {{"id", "s1_20240117T090000Z"},
       {"recurringEventId", "s1"},
       {"status", "confirmed"},
       {"summary", "Moved"},
       {"originalStartTime", {{"dateTime", "2024-01-17T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
       {"start", {{"dateTime", "2024-01-17T12:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
       {"end", {{"dateTime", "2024-01-17T13:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}}});
  // A cancelled occurrence of a listed series is not dropped like a cancelled single event. It
  // becomes a VEVENT with STATUS:CANCELLED, without which the rule would still produce the 24th.
  google_.put_event(
      "primary",
      {{"id", "s1_20240124T090000Z"},
       {"recurringEventId", "s1"},
       {"status", "cancelled"},
       {"originalStartTime", {{"dateTime", "2024-01-24T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}}});
  google_.put_event("primary", timed("a1", "single@example.com"));
  // Instances of a master that is not listed, and a cancelled single event, give nothing.
  google_.put_event("primary", {{"id", "x_1"},
                                {"recurringEventId", "x"},
                                {"status", "confirmed"},
                                {"originalStartTime", {{"date", "2024-01-01"}}},
                                {"start", {{"date", "2024-01-02"}}}});
  json dropped = timed("c1", "cancelled@example.com");
  dropped["status"] = "cancelled";
  google_.put_event("primary", dropped);
  // Planted by hand because this test never calls list_calendars, which normally writes the row.
  // The master says useDefault, so its alarm can come from nowhere else.
  ASSERT_TRUE(
      run(state_->write_state("calendar-defaults:primary", json{{{"method", "popup"}, {"minutes", 10}}})));

  auto first = sync("primary", std::nullopt);
  ASSERT_EQ(first.created.size(), 2u);
  EXPECT_TRUE(first.updated.empty());
  EXPECT_TRUE(first.removed.empty());
  // The answer does not follow the order of the puts: a1 was added after the series and comes
  // first. The remote id is the JSON array of calendar id and event id, as text.
  EXPECT_EQ(first.created[0].remote.remote_id, R"(["primary","a1"])");
  const auto& series = first.created[1];
  EXPECT_EQ(series.remote.remote_id, R"(["primary","s1"])");
  EXPECT_EQ(series.uid, "series@example.com");
  EXPECT_EQ(series.remote.remote_rev, google_.event("primary", "s1")->at("etag").get<std::string>());
  const std::string& text = series.ical;
  EXPECT_TRUE(text.starts_with(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Google//EN\r\nBEGIN:VEVENT\r\n"));
  EXPECT_TRUE(text.ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n"));
  // Three components are expected: the master, the moved occurrence and the cancelled one.
  // Searching on from at + 1 finds each match once.
  std::size_t vevents = 0;
  for (std::size_t at = text.find("BEGIN:VEVENT"); at != std::string::npos;
       at = text.find("BEGIN:VEVENT", at + 1))
    ++vevents;
  EXPECT_EQ(vevents, 3u);
  // Matches three adjacent lines, so the order of the properties is part of the check. The start
  // is written as Berlin local time with a TZID, not converted to 09:00 UTC.
  EXPECT_NE(
      text.find("UID:series@example.com\r\nDTSTART;TZID=Europe/Berlin:20240110T100000\r\nSUMMARY:Weekly"),
      std::string::npos);
  // Taken from originalStartTime, 10:00, not from the new start at 12:00; this is what ties the
  // exception to the occurrence it replaces.
  EXPECT_NE(text.find("RECURRENCE-ID;TZID=Europe/Berlin:20240117T100000"), std::string::npos);
  EXPECT_NE(text.find("STATUS:CANCELLED"), std::string::npos);
  EXPECT_NE(text.find("TRIGGER:-PT10M"), std::string::npos);  // the calendar's default reminder
  std::size_t uids = 0;
  for (std::size_t at = text.find("UID:series@example.com\r\n"); at != std::string::npos;
       at = text.find("UID:series@example.com\r\n", at + 1))
    ++uids;
  EXPECT_EQ(uids, 3u);  // the occurrences carry the series' UID
  // Every listing page asked for the whole calendar, cancelled entries and unexpanded series included.
  const auto requests = google_.requests();
  ASSERT_FALSE(requests.empty());
  // This can be the first request because nothing was listed before the sync; planting the
  // reminder row touches the store alone.
  EXPECT_EQ(requests[0], "GET calendars/primary/events?maxResults=2500&singleEvents=false&showDeleted=true");

  // Nothing changed: the same token, nothing removed.
  auto second = sync("primary", first.checkpoint);
  // The token follows from the set of ids, so an unchanged set gives the same token again.
  EXPECT_EQ(second.checkpoint, first.checkpoint);
  EXPECT_TRUE(second.removed.empty());
  // The created list is the whole current content on each pass, not a difference from the
  // checkpoint; both events come back although nothing changed. Callers have to treat entries they
  // already know as possible updates.
  EXPECT_EQ(second.created.size(), 2u);

  // A deleted event is reported removed once; the token before it still resolves, older ones do not.
  google_.cancel_event("primary", "a1");
  // The previous id set holds a1 and s1 and the listing now yields s1 alone, so a1 is the
  // difference.
  auto third = sync("primary", second.checkpoint);
  EXPECT_EQ(third.removed, std::vector<std::string>{R"(["primary","a1"])"});
  ASSERT_EQ(third.created.size(), 1u);
  EXPECT_NE(third.checkpoint, second.checkpoint);
  // Repeating the pass with the old token gives the same removal, so a caller that did not manage
  // to store the third answer can simply ask again.
  auto again = sync("primary", second.checkpoint);
  EXPECT_EQ(again.removed, std::vector<std::string>{R"(["primary","a1"])"});
}

// Three passes over growing id sets, a1, then a1 and a2, then a1 to a3, give three different
// tokens. The last pass pushes the first token out.
TEST_F(CalendarTest, CheckpointsThatCannotBeUsed) {
  google_.put_event("primary", timed("a1", "one@example.com"));
  auto first = sync("primary", std::nullopt);
  google_.put_event("primary", timed("a2", "two@example.com"));
  auto second = sync("primary", first.checkpoint);
  google_.put_event("primary", timed("a3", "three@example.com"));
  auto third = sync("primary", second.checkpoint);
  ASSERT_FALSE(third.checkpoint.empty());

  struct Case {
    std::optional<std::string> token;
    std::string calendar;
    ProviderErrorKind kind;
    std::string text;
  };
  // The kinds separate two situations. Conflict is for a well-formed token that no longer
  // resolves, or not for this calendar, and a pass without a token gets round it. Protocol is for
  // input that is malformed in itself: a token without a fingerprint after its prefix, or an empty
  // calendar id.
  const Case cases[] = {
      // Dropped two passes ago: the caller is asked to start over without a token.
      {first.checkpoint, "primary", ProviderErrorKind::Conflict,
       "Item changed or conflicts with existing data"},
      // Issued for another calendar.
      {first.checkpoint, "other", ProviderErrorKind::Conflict,
       "Item changed or conflicts with existing data"},
      {std::string("g1:xyz"), "primary", ProviderErrorKind::Protocol,
       "Invalid data or provider response: Invalid Google checkpoint"},
      {std::nullopt, "", ProviderErrorKind::Protocol,
       "Invalid data or provider response: Invalid Google resource reference"},
  };
  for (const auto& c : cases) {
    auto changes = run(calendar_->sync_events(ref(c.calendar), c.token, {}));
    ASSERT_FALSE(changes) << c.calendar;
    EXPECT_EQ(changes.error().kind(), c.kind) << c.calendar;
    EXPECT_EQ(changes.error().display_text(), c.text);
  }
  // The calendar id is valid and there is no token, so the local id, row 2 in place of row 1, is
  // the one thing that can cause the refusal.
  auto foreign =
      run(calendar_->sync_events(RemoteRef{LocalId::from_row(2), "primary", std::nullopt}, std::nullopt, {}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display_text(),
            "Invalid data or provider response: Invalid Google resource reference");
}

// A calendar of 50,000 events (the most a listing takes) with ids as long as those of group calendars: one
// id set alone fits a state row, the two a checkpoint keeps do not. The calendar keeps synchronising.
TEST_F(CalendarTest, LargeCalendarKeepsSynchronising) {
  // 90 characters. With the 40 of an event id and the JSON punctuation a resource pair has 137, so
  // 50,000 of them come to about 6.85 million characters for one id set.
  const std::string group = "c_" + std::string(62, '7') + "@group.calendar.google.com";
  // Matches the maxResults of the event listing, giving 20 pages. At the two entries a page used
  // elsewhere it would take 25,000 requests.
  google_.set_page_size(2500);
  google_.add_calendar({{"id", "primary"}, {"accessRole", "owner"}});
  google_.add_calendar({{"id", group}, {"accessRole", "reader"}});
  ASSERT_TRUE(run(calendar_->list_calendars()));
  // Pads to a fixed 40 characters, so 777 becomes ev, 35 zeros and 777. The fixed width also makes
  // the text order of the ids equal to their numeric order.
  const auto event_id = [](int n) {
    std::string digits = std::to_string(n);
    return "ev" + std::string(38 - digits.size(), '0') + digits;
  };
  std::vector<json> events;
  for (int n = 0; n < 50000; ++n)
    events.push_back({{"id", event_id(n)},
                      {"iCalUID", event_id(n) + "@google.com"},
                      {"status", "confirmed"},
                      {"summary", "Day"},
                      {"start", {{"date", "2024-01-10"}}},
                      {"end", {{"date", "2024-01-11"}}}});
  google_.add_events(group, std::move(events));
  // Taken before the large passes so that the last line of the test can show that they leave
  // another calendar's checkpoint usable.
  const auto primary = sync("primary", std::nullopt);

  const auto first = sync(group, std::nullopt);
  ASSERT_EQ(first.created.size(), 50000u);
  const auto second = sync(group, first.checkpoint);
  // The equal token shows that the large id set was stored and read back whole; the next lines
  // confirm that no id went missing from it.
  EXPECT_EQ(second.checkpoint, first.checkpoint);
  EXPECT_TRUE(second.removed.empty());
  EXPECT_EQ(second.created.size(), 50000u);

  google_.cancel_event(group, event_id(777));
  // Built with the production formatter, since the removed ids are resource pairs and not bare
  // event ids.
  const std::vector<std::string> gone{format_resource_pair(group, event_id(777))};
  const auto third = sync(group, second.checkpoint);
  EXPECT_EQ(third.removed, gone);
  EXPECT_EQ(third.created.size(), 49999u);
  EXPECT_NE(third.checkpoint, second.checkpoint);

  // The primary calendar is empty throughout, so its id set and token must still be those of the
  // start, after three passes over the large calendar.
  EXPECT_EQ(sync("primary", primary.checkpoint).checkpoint, primary.checkpoint);
}

// A checkpoint row as it was always written (every token with its id set in the one row) still serves.
TEST_F(CalendarTest, CheckpointRowOfTheEarlierFormIsRead) {
  google_.put_event("primary", timed("a1", "one@example.com"));
  // The two stored sets differ by a0, an event the fake does not hold. The ids are resource pairs
  // in text form, just as sync reports them.
  const json earlier = json::array({R"(["primary","a0"])", R"(["primary","a1"])"});
  const json before_that = json::array({R"(["primary","a1"])"});
  // A token is the prefix g1: and the hex fingerprint of the dumped id array. Order and spelling
  // of the ids therefore matter: the same ids in another order would give another token.
  const auto token_of = [](const json& ids) {
    return "g1:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(ids.dump()));
  };
  // The row's key holds a fingerprint of the calendar id with a prefix, not the id itself, so each
  // calendar has its own row.
  const std::string row =
      "checkpoints:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of("calendar:primary"));
  ASSERT_TRUE(
      run(state_->write_state(row, {{token_of(earlier), earlier}, {token_of(before_that), before_that}})));

  struct Case {
    json ids;
    std::vector<std::string> removed;
  };
  // Against the listing, which has a1 alone, the larger set yields a0 as removed and the equal set
  // yields nothing. The second case runs on the state the first pass left behind.
  const Case cases[] = {{earlier, {R"(["primary","a0"])"}}, {before_that, {}}};
  for (const auto& c : cases) {
    auto changes = sync("primary", token_of(c.ids));
    EXPECT_EQ(changes.removed, c.removed) << c.ids.dump();
    // The new token describes what is listed now, so both starting points lead to the token of the
    // set with a1 alone.
    EXPECT_EQ(changes.checkpoint, token_of(before_that));
  }
}

// One bad item or page fails the whole pass. Leaving the item out instead would make its event
// look deleted when compared with a checkpoint.
TEST_F(CalendarTest, BadListingsFailThePass) {
  struct Case {
    std::function<void(FakeGoogleApis&)> setup;
    std::string text;
  };
  const Case cases[] = {
      {[](FakeGoogleApis& g) { g.set_time_zone("primary", json(5)); },
       "Invalid data or provider response: Invalid Google calendar timezone"},
      {[](FakeGoogleApis& g) {
         // This item has no id; the next case has one but lacks the iCalUID, and both give the
         // same error.
         g.put_event("primary", {{"status", "confirmed"}, {"start", {{"date", "2024-01-01"}}}});
       },
       "Invalid data or provider response: Incomplete Google response"},
      {[](FakeGoogleApis& g) {
         g.put_event("primary", {{"id", "n"}, {"start", {{"date", "2024-01-01"}}}});
       },
       "Invalid data or provider response: Incomplete Google response"},
      {[](FakeGoogleApis& g) {
         // 50,000 minutes is almost 35 days before the start. The value is refused, neither
         // shortened nor left out.
         g.put_event("primary",
                     {{"id", "n"},
                      {"iCalUID", "u"},
                      {"start", {{"date", "2024-01-01"}}},
                      {"reminders", {{"overrides", {{{"method", "popup"}, {"minutes", 50000}}}}}}});
       },
       "Invalid data or provider response: Invalid Google reminder"},
      {[](FakeGoogleApis& g) {
         // The end lies four days before the start.
         g.put_event("primary", {{"id", "n"},
                                 {"iCalUID", "u"},
                                 {"start", {{"date", "2024-01-05"}}},
                                 {"end", {{"date", "2024-01-01"}}}});
       },
       "Invalid data or provider response: DTEND must follow DTSTART"},
      {[](FakeGoogleApis& g) {
         // The queued answers replace the fake's own. The first page names token 0 as the next
         // one, and the page fetched with it names 0 again, so following the tokens would never
         // end.
         g.fail_next("GET", "calendars/primary/events",
                     fake_https::Response::json(200, R"({"items":[],"nextPageToken":"0"})"));
         // The second copy is needed: after a single one the fake itself would answer the request
         // for token 0 and the listing could finish normally.
         g.fail_next("GET", "calendars/primary/events",
                     fake_https::Response::json(200, R"({"items":[],"nextPageToken":"0"})"));
       },
       "Invalid data or provider response: Google pagination did not complete"},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake and its own store, so a broken event or a queued answer from one
    // case cannot decide the result of the next.
    FakeGoogleApis google;
    c.setup(google);
    auto provider = google.provider(runtime_.executor(), std::make_shared<MemoryStateStore>());
    auto changes = run(provider->calendar()->sync_events(ref("primary"), std::nullopt, {}));
    ASSERT_FALSE(changes) << c.text;
    EXPECT_EQ(changes.error().display_text(), c.text);
  }
}

TEST_F(CalendarTest, PagesWithChangingTimezoneAreRefused) {
  google_.put_event("primary", timed("a1", "one@example.com"));
  google_.put_event("primary", timed("a2", "two@example.com"));
  google_.put_event("primary", timed("a3", "three@example.com"));
  // Stands in for the first page. Its token 2 leads to the fake's real second page, which holds a3
  // and does not report Europe/Paris. Three events are put because with two that page would be
  // empty.
  google_.fail_next(
      "GET", "calendars/primary/events",
      fake_https::Response::json(200, R"({"items":[],"nextPageToken":"2","timeZone":"Europe/Paris"})"));
  auto changes = run(calendar_->sync_events(ref("primary"), std::nullopt, {}));
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().display_text(),
            "Invalid data or provider response: Google pagination context changed");
}

TEST_F(CalendarTest, FetchAnswersTheSeriesResource) {
  json master = timed("s1", "series@example.com");
  master["recurrence"] = {"RRULE:FREQ=DAILY;COUNT=3"};
  google_.put_event("primary", master);
  // The original start has an offset but no timeZone, unlike the exceptions in the sync test, so
  // no TZID can be written for it.
  google_.put_event("primary", {{"id", "s1_2"},
                                {"recurringEventId", "s1"},
                                {"iCalUID", "series@example.com"},
                                {"status", "cancelled"},
                                {"originalStartTime", {{"dateTime", "2024-01-11T10:00:00+01:00"}}}});
  auto text = run(calendar_->fetch_event(ref(R"(["primary","s1"])")));
  ASSERT_TRUE(text) << text.error().display_text();
  // 10:00 at +01:00 is 09:00 UTC, hence the form ending in 090000Z.
  EXPECT_NE(text->find("RECURRENCE-ID:20240111T090000Z"), std::string::npos);
  // Export and fetch must give identical text for the same event.
  auto exported = run(calendar_->export_event(ref(R"(["primary","s1"])")));
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported, *text);
  // The second request of the fetch searches by UID with showDeleted and without expanding the
  // series, which is how the cancelled occurrence reaches the answer. The @ has to be encoded as
  // %40 in the query.
  EXPECT_EQ(google_.requests().at(1),
            "GET "
            "calendars/primary/"
            "events?maxResults=2500&singleEvents=false&showDeleted=true&iCalUID=series%40example.com");

  struct Case {
    std::string id;
    ProviderErrorKind kind;
  };
  // The first two are well-formed pairs that name nothing fetchable. The last two fail as
  // references: s1 is not a pair, and .. as an event id would act as a dot segment in the request
  // path.
  const Case cases[] = {
      {R"(["primary","s1_2"])", ProviderErrorKind::NotFound},  // a cancelled occurrence
      {R"(["primary","missing"])", ProviderErrorKind::NotFound},
      {"s1", ProviderErrorKind::Protocol},
      {R"(["primary",".."])", ProviderErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    auto fetched = run(calendar_->fetch_event(ref(c.id)));
    ASSERT_FALSE(fetched) << c.id;
    EXPECT_EQ(fetched.error().kind(), c.kind) << c.id << ": " << fetched.error().display_text();
  }
  // An occurrence that is not cancelled exists only inside its series.
  google_.put_event("primary", {{"id", "s1_3"},
                                {"recurringEventId", "s1"},
                                {"iCalUID", "series@example.com"},
                                {"status", "confirmed"},
                                {"start", {{"dateTime", "2024-01-12T12:00:00Z"}}},
                                {"originalStartTime", {{"dateTime", "2024-01-12T09:00:00Z"}}}});
  auto occurrence = run(calendar_->fetch_event(ref(R"(["primary","s1_3"])")));
  ASSERT_FALSE(occurrence);
  EXPECT_EQ(occurrence.error().kind(), ProviderErrorKind::NotFound);
}

TEST_F(CalendarTest, CreationIsIdempotentByUid) {
  // The organizer line is there to show that a creation does not send it, while the stored source
  // text keeps it.
  const std::string text = ical("new@example.com", "ORGANIZER:mailto:me@example.com\r\n");
  // No existing reference means a creation, and the final true shows up as sendUpdates=all in the
  // request.
  auto created = run(calendar_->save_event(ref("primary"), text, std::nullopt, true));
  ASSERT_TRUE(created) << created.error().display_text();
  // The text of the write is kept beside the event it made.
  EXPECT_EQ(state_->rows().at("calendar-source:" + created->remote_id), (json{{"ical", text}}));
  const auto events = google_.events("primary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(created->remote_id, format_resource_pair("primary", events[0]["id"].get<std::string>()));
  EXPECT_EQ(created->remote_rev, events[0]["etag"].get<std::string>());
  EXPECT_EQ(events[0]["iCalUID"], "new@example.com");
  EXPECT_FALSE(events[0].contains("organizer"));
  const auto requests = google_.requests();
  EXPECT_EQ(requests.back(), "POST calendars/primary/events?sendUpdates=all");

  // The same UID again writes nothing and answers the event already there.
  google_.clear_requests();
  // The text differs from the first one, as it has no organizer line; the UID alone decides that
  // the event is already there.
  auto again = run(calendar_->save_event(ref("primary"), ical("new@example.com"), std::nullopt, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->remote_id, created->remote_id);
  EXPECT_EQ(google_.bodies("POST").size(), 0u);
  EXPECT_EQ(google_.events("primary").size(), 1u);
}

// A creation claims its UID in the calendar before it is sent, and the claim stays whatever becomes of the
// request: a later creation of the UID answers the event the calendar lists with it, and Conflict without
// sending anything while it lists none (the first attempt failed, Google does not list it yet, or it was
// deleted since).
TEST_F(CalendarTest, ACreationsMarkerIsKept) {
  // Always a creation, since no existing event is passed, so each call goes through the UID
  // marker.
  const auto save = [&](const std::string& uid) {
    return run(calendar_->save_event(ref("primary"), ical(uid), std::nullopt, false));
  };
  // Cancelled events stay in the fake's list with their UID and have to be filtered out here. The
  // whole comparison is a bool, which adds 0 or 1.
  const auto live = [&](const std::string& uid) {
    std::size_t n = 0;
    for (const auto& event : google_.events("primary"))
      n += event["iCalUID"] == uid && event["status"] != "cancelled";
    return n;
  };
  // The marker is keyed by calendar and by the fingerprint of the UID, so the same UID in another
  // calendar has a marker of its own.
  const auto marker_of = [](const std::string& uid) {
    return "event-import:primary:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(uid));
  };
  struct Case {
    std::string uid;
    std::function<void()> fail;
    std::size_t made;  // live events of the UID after the failed attempt
  };
  // The first two attempts make nothing, one through a refusal and one through an outage. In the
  // third the event is made and just the answer is lost, which the caller cannot tell from a
  // failure; this is why a plain retry could create a duplicate.
  const Case cases[] = {
      {"refused@example.com",
       [&] {
         google_.fail_next("POST", "calendars/primary/events",
                           fake_https::Response::json(400, R"({"error":{"code":400}})"));
       },
       0},
      {"unavailable@example.com",
       [&] { google_.fail_next("POST", "calendars/primary/events", fake_https::Response::json(503, "{}")); },
       0},
      {"lost@example.com", [&] { google_.lose_answer_of_next("POST", "calendars/primary/events"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    // Affects the next POST and nothing after it. The second save would therefore succeed in
    // sending if it tried, and the empty list of POST bodies shows that it did not.
    c.fail();
    ASSERT_FALSE(save(c.uid));
    // Still pending although the request failed: the marker is not taken back on an error, not
    // even on a clear refusal.
    EXPECT_EQ(state_->rows().at(marker_of(c.uid)), (json{{"pending", true}}));
    EXPECT_EQ(live(c.uid), c.made);
    google_.clear_requests();
    auto again = save(c.uid);
    EXPECT_TRUE(google_.bodies("POST").empty());
    EXPECT_EQ(live(c.uid), c.made);
    if (c.made == 0) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), ProviderErrorKind::Conflict);
    } else {
      ASSERT_TRUE(again) << again.error().display_text();
      // The two earlier cases made no event, so the last one in the calendar is the one whose
      // answer was lost.
      EXPECT_EQ(again->remote_id,
                format_resource_pair("primary", google_.events("primary").back()["id"].get<std::string>()));
    }
  }

  // Deleted, then created again with the same UID (an undo): Conflict, nothing sent.
  auto created = save("undo@example.com");
  ASSERT_TRUE(created) << created.error().display_text();
  // The deletion leaves the marker in place. The event is now listed as cancelled, which does not
  // count as found, so the next creation ends in Conflict.
  ASSERT_TRUE(run(calendar_->delete_event(*created, false)));
  google_.clear_requests();
  auto recreated = save("undo@example.com");
  ASSERT_FALSE(recreated);
  EXPECT_EQ(recreated.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_TRUE(google_.bodies("POST").empty());
  EXPECT_EQ(live("undo@example.com"), 0u);

  // A creation Google does not list yet: Conflict until the listing shows it, then that event.
  google_.delay_listings(true);
  // The creation itself succeeds because its result comes from the answer to the POST, not from a
  // listing.
  auto first = save("late@example.com");
  ASSERT_TRUE(first) << first.error().display_text();
  auto early = save("late@example.com");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ProviderErrorKind::Conflict);
  google_.catch_up_listings();
  auto listed = save("late@example.com");
  ASSERT_TRUE(listed) << listed.error().display_text();
  EXPECT_EQ(listed->remote_id, first->remote_id);
  // However often the save was repeated, one event exists.
  EXPECT_EQ(live("late@example.com"), 1u);
}

// A calendar that leaves the calendar list keeps its defaults and checkpoints: the listing writes only the
// defaults of the calendars it lists, and the calendar's last token still resolves.
TEST_F(CalendarTest, CalendarsNoLongerListedKeepTheirState) {
  google_.add_calendar({{"id", "primary"},
                        {"accessRole", "owner"},
                        {"defaultReminders", {{{"method", "popup"}, {"minutes", 5}}}}});
  google_.add_calendar({{"id", "team"}, {"accessRole", "reader"}});
  ASSERT_TRUE(run(calendar_->list_calendars()));
  google_.put_event("team", timed("t1", "t1@example.com"));
  const auto team = sync("team", std::nullopt);
  ASSERT_EQ(team.created.size(), 1u);
  // A copy of all rows, with the defaults of both calendars and the checkpoint of team, to compare
  // after the next listing.
  const auto rows = state_->rows();

  google_.remove_calendar("team");
  auto listed = run(calendar_->list_calendars());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Comparing everything covers both directions: nothing of team was removed, and the rows of
  // primary were written again with the same values.
  EXPECT_EQ(state_->rows(), rows);
  google_.add_calendar({{"id", "team"}, {"accessRole", "reader"}});
  ASSERT_TRUE(run(calendar_->list_calendars()));
  // The token from before the removal resolves, and t1 is not reported as removed, since its id is
  // still in the stored set and in the listing.
  const auto again = sync("team", team.checkpoint);
  EXPECT_EQ(again.checkpoint, team.checkpoint);
  EXPECT_TRUE(again.removed.empty());
}

TEST_F(CalendarTest, UpdateMergesWhatGoogleKeeps) {
  google_.add_calendar({{"id", "primary"},
                        {"accessRole", "owner"},
                        {"defaultReminders",
                         {{{"method", "popup"}, {"minutes", 10}}, {{"method", "email"}, {"minutes", 60}}}}});
  // Needed before the save: it stores the default reminders that useDefault refers to, and without
  // them the alarm in the text could not be recognised as unchanged.
  ASSERT_TRUE(run(calendar_->list_calendars()));
  json event = timed("e1", "upd@example.com");
  // The address is in mixed case here and in lower case in the saved text, so attendees have to be
  // matched without regard to case for the comment and the guest count to survive.
  event["attendees"] = {{{"email", "Ann@Example.com"},
                         {"responseStatus", "accepted"},
                         {"comment", "see you"},
                         {"additionalGuests", 1}}};
  event["reminders"] = {{"useDefault", true}};
  event["organizer"] = {{"email", "me@example.com"}};
  google_.put_event("primary", event);
  // Used twice: as the current revision for the first save, and much later as the outdated one.
  const std::string etag = google_.event("primary", "e1")->at("etag");

  // Unchanged pop-up: no "reminders" sent; the attendee keeps Google's members and takes the new status.
  auto saved = run(calendar_->save_event(
      ref("primary"),
      ical("upd@example.com",
           "ATTENDEE;PARTSTAT=TENTATIVE:mailto:ann@example.com\r\n"
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"),
      ref(R"(["primary","e1"])", etag), false));
  ASSERT_TRUE(saved) << saved.error().display_text();
  auto patch = google_.bodies("PATCH").back();
  EXPECT_FALSE(patch.contains("reminders"));
  // The stored event has an organizer, but an update does not send that member.
  EXPECT_FALSE(patch.contains("organizer"));
  EXPECT_EQ(patch["attendees"][0]["comment"], "see you");
  EXPECT_EQ(patch["attendees"][0]["additionalGuests"], 1);
  EXPECT_EQ(patch["attendees"][0]["responseStatus"], "tentative");
  // The address is sent as the text spells it; of the stored attendee, the comment and guest count
  // were carried over.
  EXPECT_EQ(patch["attendees"][0]["email"], "ann@example.com");
  // Starts as false, so a request without the header fails the check as well as one with another
  // value. The etag has to be sent with its quotes.
  bool sent_if_match = false;
  for (const auto& [name, value] : google_.headers_of_last("PATCH"))
    if (name == "If-Match" || name == "if-match") sent_if_match = value == etag;
  EXPECT_TRUE(sent_if_match);
  EXPECT_EQ(saved->remote_rev, google_.event("primary", "e1")->at("etag").get<std::string>());
  // The source row is replaced by an update too and holds the text just saved.
  const std::string source = state_->rows().at("calendar-source:" + saved->remote_id).at("ical");
  EXPECT_NE(source.find("ATTENDEE;PARTSTAT=TENTATIVE:mailto:ann@example.com"), std::string::npos);

  // A changed pop-up keeps the e-mail reminder after it.
  auto changed = run(calendar_->save_event(
      ref("primary"),
      ical("upd@example.com",
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n"),
      *saved, false));
  ASSERT_TRUE(changed) << changed.error().display_text();
  // Once useDefault is false the calendar's defaults stop applying, so the e-mail reminder at 60
  // minutes has to be written out as an override, or the event would lose it by a change to the
  // pop-up.
  EXPECT_EQ(google_.bodies("PATCH").back()["reminders"],
            (json{{"useDefault", false},
                  {"overrides",
                   {{{"method", "popup"}, {"minutes", 30}}, {{"method", "email"}, {"minutes", 60}}}}}));

  // A stale revision is a conflict; an empty one sends no condition at all.
  auto stale = run(calendar_->save_event(ref("primary"), ical("upd@example.com"),
                                         ref(R"(["primary","e1"])", etag), false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);
  auto unconditional = run(
      calendar_->save_event(ref("primary"), ical("upd@example.com"), ref(R"(["primary","e1"])", ""), false));
  ASSERT_TRUE(unconditional) << unconditional.error().display_text();
  for (const auto& [name, value] : google_.headers_of_last("PATCH"))
    EXPECT_FALSE(name == "If-Match" || name == "if-match") << value;
}

TEST_F(CalendarTest, UpdatesThatAreRefused) {
  google_.put_event("primary", timed("e1", "one@example.com"));
  google_.clear_requests();
  // The requests member tells whether the refusal may come after asking Google. False means that
  // the arguments alone settle it and nothing may be sent.
  struct Case {
    std::string text;
    RemoteRef existing;
    ProviderErrorKind kind;
    bool requests;
  };
  // A different calendar and the CATEGORIES line can be judged without the network. A UID that
  // differs from the stored one, or an event that does not exist, shows itself only after a
  // request.
  const Case cases[] = {
      // Never moved between calendars by a save.
      {ical("one@example.com"), ref(R"(["other","e1"])"), ProviderErrorKind::Conflict, false},
      // Another event's UID.
      {ical("two@example.com"), ref(R"(["primary","e1"])"), ProviderErrorKind::Conflict, true},
      {ical("one@example.com", "CATEGORIES:x\r\n"), ref(R"(["primary","e1"])"),
       ProviderErrorKind::Unsupported, false},
      {ical("one@example.com"), ref(R"(["primary","missing"])"), ProviderErrorKind::NotFound, true},
  };
  for (const auto& c : cases) {
    google_.clear_requests();
    auto saved = run(calendar_->save_event(ref("primary"), c.text, c.existing, false));
    ASSERT_FALSE(saved) << c.existing.remote_id;
    EXPECT_EQ(saved.error().kind(), c.kind) << saved.error().display_text();
    EXPECT_EQ(!google_.requests().empty(), c.requests) << c.existing.remote_id;
    // Requests may have been made, but none of them changes the event.
    EXPECT_TRUE(google_.bodies("PATCH").empty());
  }
}

TEST_F(CalendarTest, ImportOncePerUidAndOrganizer) {
  const std::string text = ical("imp@example.com", "ORGANIZER;CN=Boss:mailto:boss@example.com\r\n");
  auto first = run(calendar_->import_event(ref("primary"), text, "imp@example.com"));
  ASSERT_TRUE(first) << first.error().display_text();
  auto body = google_.bodies("POST").back();
  // An import sends the organizer of the text, where a creation through save_event leaves it out.
  EXPECT_EQ(body["organizer"]["email"], "boss@example.com");
  EXPECT_EQ(body["iCalUID"], "imp@example.com");
  EXPECT_NE(google_.requests().back().find("calendars/primary/events/import"), std::string::npos);
  // The same text again returns the existing event's reference with is_imported false, so the
  // caller can tell finding from adding without treating it as an error.
  auto second = run(calendar_->import_event(ref("primary"), text, "imp@example.com"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->is_imported());
  EXPECT_FALSE(second->is_imported());
  EXPECT_EQ(second->remote().remote_id, first->remote().remote_id);
  EXPECT_EQ(google_.bodies("POST").size(), 1u);

  EXPECT_EQ(state_->rows().at("calendar-source:" + first->remote().remote_id), (json{{"ical", text}}));

  // Google holds the UID under another organizer: the organizer match passes it over, the creation step
  // still finds it, and the answer says that nothing was added.
  json held = timed("held", "held@example.com");
  held["organizer"] = {{"email", "someone@example.com"}};
  google_.put_event("primary", held);
  google_.clear_requests();
  // The UID matches the held event while the organizer, boss against someone, does not.
  auto found = run(calendar_->import_event(
      ref("primary"), ical("held@example.com", "ORGANIZER:mailto:boss@example.com\r\n"), "held@example.com"));
  ASSERT_TRUE(found) << found.error().display_text();
  EXPECT_FALSE(found->is_imported());
  EXPECT_EQ(found->remote().remote_id, format_resource_pair("primary", "held"));
  EXPECT_TRUE(google_.bodies("POST").empty());

  // The UID argument must equal the UID in the text. This text was imported without trouble above,
  // so the mismatch alone causes the error.
  auto mismatch = run(calendar_->import_event(ref("primary"), text, "other@example.com"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display_text(), "Invalid data or provider response: Calendar UID mismatch");
}

TEST_F(CalendarTest, DeletionIsConditionalAndRepeatable) {
  google_.put_event("primary", timed("e1", "one@example.com"));
  const std::string etag = google_.event("primary", "e1")->at("etag");
  // The revision is compared, quotes included, and the event stays as it is: the next call still
  // deletes it with the real etag.
  auto stale = run(calendar_->delete_event(ref(R"(["primary","e1"])", "\"old\""), true));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);
  ASSERT_TRUE(run(calendar_->delete_event(ref(R"(["primary","e1"])", etag), true)));
  EXPECT_EQ(google_.requests().back(), "DELETE calendars/primary/events/e1?sendUpdates=all");
  // The fake keeps a deleted event as a cancelled entry, which is what lets the next call meet one
  // that is already gone.
  EXPECT_EQ(google_.event("primary", "e1")->at("status"), "cancelled");
  // Already gone (410) and never there (404) both count as deleted.
  EXPECT_TRUE(run(calendar_->delete_event(ref(R"(["primary","e1"])"), false)));
  EXPECT_TRUE(run(calendar_->delete_event(ref(R"(["primary","nothing"])"), false)));
  // A server error is not taken for success, even though e1 is in fact cancelled by now: the
  // answer gives no ground for saying that the event is gone.
  google_.fail_next("DELETE", "calendars", fake_https::Response::json(500, "{}"));
  auto failed = run(calendar_->delete_event(ref(R"(["primary","e1"])"), false));
  EXPECT_FALSE(failed);
}

TEST_F(CalendarTest, InvitationReplies) {
  json event = timed("e1", "inv@example.com");
  // The reply must go to the attendee marked self, who stands second here, so taking the first one
  // would change the organizer's entry.
  event["attendees"] = {{{"email", "boss@example.com"}, {"organizer", true}, {"responseStatus", "accepted"}},
                        {{"email", "me@example.com"}, {"self", true}, {"responseStatus", "needsAction"}}};
  google_.put_event("primary", event);
  // Has no attendees at all, for the reply without an invitation further down.
  google_.put_event("primary", timed("e2", "mine@example.com"));

  ASSERT_TRUE(
      run(calendar_->respond_to_invitation(ref(R"(["primary","e1"])"), qc::model::PartStat::Accepted, "")));
  // Only the replying attendee is sent. The attendeesOmitted flag marks the list as partial, so
  // that Google does not read it as the complete list and drop the others.
  EXPECT_EQ(google_.bodies("PATCH").back(),
            (json{{"attendeesOmitted", true},
                  {"attendees",
                   {{{"email", "me@example.com"}, {"responseStatus", "accepted"}, {"comment", ""}}}}}));
  EXPECT_EQ(google_.requests().back(), "PATCH calendars/primary/events/e1?sendUpdates=all");
  EXPECT_EQ(google_.event("primary", "e1")->at("attendees")[1]["responseStatus"], "accepted");
  ASSERT_TRUE(run(calendar_->respond_to_invitation(ref(R"(["primary","e1"])"),
                                                   qc::model::PartStat::NeedsAction, std::nullopt)));
  // Without a comment argument the member compares equal to null, whereas the empty string passed
  // above was sent as an empty comment. The two are different requests.
  EXPECT_EQ(google_.bodies("PATCH").back()["attendees"][0]["comment"], nullptr);
  EXPECT_EQ(google_.bodies("PATCH").back()["attendees"][0]["responseStatus"], "needsAction");

  // Remembered so that the count at the end can show that neither refused reply sent a PATCH.
  const auto patches = google_.bodies("PATCH").size();
  auto delegated = run(calendar_->respond_to_invitation(ref(R"(["primary","e1"])"),
                                                        qc::model::PartStat::Delegated, std::nullopt));
  ASSERT_FALSE(delegated);
  EXPECT_EQ(delegated.error().display_text(), "Not supported: Delegated Google attendance");
  // Replying to an event without an invitation is reported as Auth, not as NotFound, since the
  // event itself exists.
  auto not_invited = run(calendar_->respond_to_invitation(ref(R"(["primary","e2"])"),
                                                          qc::model::PartStat::Accepted, std::nullopt));
  ASSERT_FALSE(not_invited);
  EXPECT_EQ(not_invited.error().kind(), ProviderErrorKind::Auth);
  EXPECT_EQ(google_.bodies("PATCH").size(), patches);

  // Answers with an explicit error, so that a caller cannot mistake missing support for a person
  // with no appointments.
  auto busy = run(calendar_->free_busy({"a@example.com"}, {}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display_text(), "Not supported: Google free/busy is not enabled");
}

}  // namespace
