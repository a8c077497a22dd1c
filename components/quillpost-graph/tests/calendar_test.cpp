// Calendars of a Microsoft account: the event conversion, calendar tokens, the listing and both ways of
// synchronising events, against the fake Graph.

#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_graph/calendar.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_graph {
namespace {

using quillpost_contracts::provider::ProviderErrorKind;
using testing::FakeGraph;
namespace fake = quillpost_test_support::fake_https;
using testing::GraphProviderTest;
namespace cal = calendar;

// value() throws on text that does not parse, so a mistyped date fails the test at once.
quillpost_contracts::DateTime at(const char* text) {
  return quillpost_contracts::json::parse_date_time(text).value();
}

nlohmann::json graph_event() {
  return nlohmann::json::parse(R"({
    "id":"e1","changeKey":"ek1","iCalUId":"040000008200E0",
    "singleValueExtendedProperties":[7,{"id":"String {9b821776-9b06-4723-93a2-e61532aacc6a} Name QuillpostCalendarUid","value":"uid-1@quillpost"}],
    "start":{"dateTime":"2026-03-02T09:00:00.0000000","timeZone":"UTC"},
    "end":{"dateTime":"2026-03-02T10:30:00.1234567","timeZone":"UTC"},
    "isAllDay":false,"subject":"Plan; review, notes","showAs":"tentative","sensitivity":"private",
    "body":{"contentType":"HTML","content":"<p>Line one</p>"},
    "location":{"displayName":"Room \\ 1"},
    "organizer":{"emailAddress":{"name":"Ann \"A\"","address":"ann@example.com"}},
    "attendees":[{"emailAddress":{"name":"Bob","address":"bob@example.com"},"status":{"response":"accepted"},"type":"optional"},
                 {"emailAddress":{"address":"carol@example.com"},"type":"required"}],
    "isReminderOn":true,"reminderMinutesBeforeStart":15,
    "onlineMeeting":{"joinUrl":"https://meet.example/j/1"},"type":"occurrence"})");
}

// Compares the whole text, so a change in the order of properties, in escaping or in line ends
// shows up here.
TEST(GraphEvent, ConvertedIntoAFixedShapeCalendar) {
  auto event = cal::remote_event_from_graph(LocalId::from_row(7), graph_event());
  ASSERT_TRUE(event) << event.error().display_text();
  EXPECT_EQ(event->remote, (RemoteRef{LocalId::from_row(7), "e1", "ek1"}));
  EXPECT_EQ(event->uid, "uid-1@quillpost");
  // Traced from the fixture: 10:30:00.1234567 loses its fraction and becomes 103000Z, the
  // semicolon and comma of the subject gain a backslash, and the backslash of the place is
  // doubled. Quotes cannot stand inside a quoted parameter, so the organizer's name carries ^' in
  // their place. Carol, without name and status, gets an empty CN and NEEDS-ACTION. No line break
  // follows END:VCALENDAR.
  EXPECT_EQ(event->ical,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Microsoft Graph//EN\r\nBEGIN:VEVENT\r\n"
            "UID:uid-1@quillpost\r\nDTSTART:20260302T090000Z\r\nDTEND:20260302T103000Z\r\n"
            "SUMMARY:Plan\\; review\\, notes\r\nDESCRIPTION:Line one\r\nLOCATION:Room \\\\ 1\r\n"
            "STATUS:TENTATIVE\r\nTRANSP:OPAQUE\r\nX-ALT-DESC;FMTTYPE=text/html:<p>Line one</p>\r\n"
            "CLASS:PRIVATE\r\nORGANIZER;CN=\"Ann ^'A^'\":mailto:ann@example.com\r\n"
            "ATTENDEE;CN=\"Bob\";ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
            "ATTENDEE;CN=\"\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:carol@example.com\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
            "CONFERENCE;VALUE=URI:https://meet.example/j/1\r\nX-QUILLPOST-GRAPH-OCCURRENCE:TRUE\r\n"
            "END:VEVENT\r\nEND:VCALENDAR");

  // The start keeps its 09:00, yet only the date is written. DTEND is exclusive, so 2 to 3 March
  // is one day. Without the program's own property the UID falls back to iCalUId.
  auto all_day = graph_event();
  all_day["isAllDay"] = true;
  all_day["end"]["dateTime"] = "2026-03-03T00:00:00";
  all_day.erase("singleValueExtendedProperties");
  auto day = cal::remote_event_from_graph(LocalId::from_row(7), all_day);
  ASSERT_TRUE(day) << day.error().display_text();
  EXPECT_EQ(day->uid, "040000008200E0");
  EXPECT_NE(day->ical.find("DTSTART;VALUE=DATE:20260302\r\nDTEND;VALUE=DATE:20260303"), std::string::npos);
}

// Each case spoils one thing in an otherwise valid event, so the refusal can be laid to that
// change alone.
TEST(GraphEvent, FaultyEventsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string text;  // the Protocol text
  };
  const std::string invalid = "Invalid Microsoft Graph response or continuation";
  // The reminder limit is 28 days of 1440 minutes, or 40320, which makes 40321 the first value
  // beyond it. The line break in the meeting address would otherwise start a line of its own in
  // the calendar text. An end before the start is reported with a different text from the rest.
  const Case cases[] = {
      {"zone other than UTC", [](auto& j) { j["start"]["timeZone"] = "Pacific Standard Time"; }, invalid},
      {"date-time with an offset", [](auto& j) { j["start"]["dateTime"] = "2026-03-02T09:00:00Z"; }, invalid},
      {"no iCalUId", [](auto& j) { j.erase("iCalUId"); }, invalid},
      {"isAllDay missing", [](auto& j) { j.erase("isAllDay"); }, invalid},
      {"reminder beyond 28 days", [](auto& j) { j["reminderMinutesBeforeStart"] = 40321; }, invalid},
      {"negative reminder", [](auto& j) { j["reminderMinutesBeforeStart"] = -5; }, invalid},
      {"attendee without address", [](auto& j) { j["attendees"][1]["emailAddress"].erase("address"); },
       invalid},
      {"control character in the meeting address",
       [](auto& j) { j["onlineMeeting"]["joinUrl"] = "https://meet.example/\nBEGIN:VALARM"; }, invalid},
      {"end before start", [](auto& j) { j["end"]["dateTime"] = "2026-03-02T08:00:00"; },
       "DTEND must follow DTSTART"},
  };
  // Starts from a fresh event on each round, so that the changes do not add up.
  for (const auto& c : cases) {
    auto j = graph_event();
    c.change(j);
    auto event = cal::remote_event_from_graph(LocalId::from_row(7), j);
    ASSERT_FALSE(event) << c.what;
    EXPECT_EQ(event.error().kind(), ProviderErrorKind::Protocol) << c.what;
    // Searches for the text instead of comparing the whole, as the display text may hold more than
    // the message.
    EXPECT_NE(event.error().display_text().find(c.text), std::string::npos)
        << c.what << ": " << event.error().display_text();
  }
}

TEST(CalendarTokens, WindowTextAndStrictCursors) {
  // The fraction takes no digits, three or six, whichever shows it without loss: half a second is
  // .500, one microsecond .000001. The zone is written as +00:00, not Z.
  EXPECT_EQ(cal::window_text(at("2026-03-01T00:00:00Z")), "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(cal::window_text(at("2026-03-01T00:00:00.5Z")), "2026-03-01T00:00:00.500+00:00");
  EXPECT_EQ(cal::window_text(at("2026-03-01T00:00:00.000001Z")), "2026-03-01T00:00:00.000001+00:00");

  // The ids are given as b, a and written as a, b, so the same set of events yields the same token
  // whatever order they arrived in. The account number travels as a string.
  const cal::CalendarCursor view{LocalId::from_row(7), "u", "c", {"b", "a"}, "f", "t"};
  EXPECT_EQ(cal::write_cursor(view),
            R"({"account":"7","user":"u","calendar":"c","ids":["a","b"],"from":"f","to":"t"})");
  EXPECT_EQ(cal::read_calendar_cursor(cal::write_cursor(view)), view);
  const cal::DeltaCursor delta{LocalId::from_row(7), "u", "c", "f", "t", "https://x/", {"a"}};
  EXPECT_EQ(cal::read_delta_cursor(cal::write_cursor(delta)), delta);
  // Each token is refused by the other kind's reader; repeated ids collapse.
  EXPECT_FALSE(cal::read_calendar_cursor(cal::write_cursor(delta)));
  // The delta token carries a link that the view token lacks. Because the members must match
  // exactly, neither can be mistaken for the other.
  EXPECT_FALSE(cal::read_delta_cursor(cal::write_cursor(view)));
  EXPECT_EQ(cal::read_calendar_cursor(
                R"({"account":"7","user":"u","calendar":"c","ids":["a","a"],"from":"f","to":"t"})")
                ->ids.size(),
            1u);
  // One id of the wrong type spoils the whole token; it is not skipped, since a lost id would make
  // a known event look new.
  EXPECT_FALSE(cal::read_calendar_cursor(
      R"({"account":"7","user":"u","calendar":"c","ids":[1],"from":"f","to":"t"})"));
}

// Gives the account two calendars and adds the default one second, so a provider that took the
// first for the default would fail. The difference matters below: "main-id" is synchronised
// through deltas, "work-id" by listing it whole.
class GraphCalendarTest : public GraphProviderTest {
 protected:
  GraphCalendarTest() {
    graph_.add_calendar("work-id", "Work", false);
    graph_.add_calendar("main-id", "Calendar", true);
  }
  // The window used by most synchronisation tests; an event in May lies outside it.
  quillpost_contracts::support::DateRange march() {
    return {at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z")};
  }
  // Keeps the order of the answer, so the comparisons below check the order as well as the ids.
  static std::vector<std::string> ids(const std::vector<quillpost_contracts::support::RemoteEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.remote.remote_id);
    return out;
  }
};

// The calendars come back in the order the fixture added them, Work first, and the default is
// known by its flag. A read-only provider offers no calendar interface, and a listing asked of it
// directly is an error, not an empty list.
TEST_F(GraphCalendarTest, ListingRemembersTheDefaultCalendar) {
  auto provider = full();
  auto calendars = run(provider->list_calendars());
  ASSERT_TRUE(calendars) << calendars.error().display_text();
  ASSERT_EQ(calendars->size(), 2u);
  EXPECT_EQ(calendars->at(0).colour, "#0865b9");
  EXPECT_FALSE(calendars->at(0).is_default);
  EXPECT_TRUE(calendars->at(1).is_default);
  EXPECT_EQ(calendars->at(1).owner, "ann@example.com");
  EXPECT_EQ(read_only()->calendar(), nullptr);
  EXPECT_EQ(run(read_only()->list_calendars()).error(), ProviderError::unsupported(kReadOnly));
}

// A calendar list whose next links never end fails with the invalid-response error after 1000 pages.
TEST_F(GraphCalendarTest, AnEndlessCalendarListFailsAfterAThousandPages) {
  // Every page is empty and links to a new token, so neither a count of calendars nor a repeated
  // link can end the walk. After 1100 pages the fake answers normally again: a provider without
  // the limit would then finish with success and fail the test instead of running forever.
  int pages = 0;
  graph_.set_fault([&](const fake::Request& r) -> std::optional<fake::Response> {
    if (r.path != "/v1.0/me/calendars" || pages >= 1100) return std::nullopt;
    ++pages;
    return fake::Response::json(200, R"({"value":[],"@odata.nextLink":")" + graph_.root() +
                                         "me/calendars?%24skiptoken=" + std::to_string(pages) + R"("})");
  });
  EXPECT_EQ(run(full()->list_calendars()).error(), invalid_response_error());
  // Exactly 1000 shows that the limit strikes before page 1001 is requested.
  EXPECT_EQ(pages, 1000);
}

TEST_F(GraphCalendarTest, OtherCalendarsAreListedWholeAndRemovalsFound) {
  // The last field is the UID in the program's own property. Event a has one; b has none and is
  // answered below with the UID Graph gave it.
  graph_.add_event({"a", "work-id", "A", "2026-03-02T09:00:00", "2026-03-02T10:00:00", "uid-a"});
  // The service lists b (the earlier) first; the answer comes in the order of the ids.
  graph_.add_event({"b", "work-id", "B", "2026-03-01T09:00:00", "2026-03-01T10:00:00", {}});
  graph_.add_event({"c", "work-id", "Later", "2026-05-05T09:00:00", "2026-05-05T10:00:00", {}});
  auto provider = full();
  ASSERT_TRUE(run(provider->list_calendars()));
  // Without a token nothing is known yet, so both events inside the window count as created. The
  // one in May is absent.
  auto first = run(provider->sync_events(ref("work-id"), std::nullopt, march()));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ(ids(first->created), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->created[0].uid, "uid-a");
  EXPECT_EQ(first->created[1].uid, "graph-uid-b");

  graph_.remove_event("a");
  graph_.rename_event("b", "B2");
  graph_.add_event({"d", "work-id", "D", "2026-03-09T09:00:00", "2026-03-09T10:00:00", {}});
  // The ids in the checkpoint are compared with the new listing: d is only in the listing and is
  // created, b is in both and is updated, a is only in the checkpoint and is removed.
  auto second = run(provider->sync_events(ref("work-id"), first->checkpoint, march()));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_EQ(ids(second->created), (std::vector<std::string>{"d"}));
  EXPECT_EQ(ids(second->updated), (std::vector<std::string>{"b"}));
  EXPECT_EQ(second->removed, (std::vector<std::string>{"a"}));

  // The engine's window moved: the token no longer fits and nothing is asked of the server.
  graph_.clear_requests();
  auto moved =
      quillpost_contracts::support::DateRange{at("2026-03-02T00:00:00Z"), at("2026-04-02T00:00:00Z")};
  EXPECT_EQ(run(provider->sync_events(ref("work-id"), second->checkpoint, moved)).error(),
            ProviderError::conflict());
  EXPECT_EQ(run(provider->sync_events(ref("main-id"), second->checkpoint, march())).error().kind(),
            ProviderErrorKind::Conflict);  // the default calendar cannot read a view token
  // A window whose end lies before its start is refused as well.
  EXPECT_EQ(run(provider->sync_events(ref("work-id"), std::nullopt, {march().to, march().from})).error(),
            invalid_response_error());
  // Covers the three refusals above together: none of them reached the server.
  EXPECT_TRUE(calls().empty());
}

// Tests the border itself: a window of exactly one span needs one listing, a window one second
// longer needs two.
TEST_F(GraphCalendarTest, LongWindowsAreReadInSpans) {
  graph_.add_event({"a", "work-id", "A", "2026-03-02T09:00:00", "2026-03-02T10:00:00", {}});
  auto provider = full();
  const auto from = at("2026-01-01T00:00:00Z");
  const quillpost_contracts::DateTime exact{from.unix_seconds + cal::kViewSpanSeconds, 0};
  const quillpost_contracts::DateTime longer{exact.unix_seconds + 1, 0};
  // Counts the listings among the requests since the last clear_requests, which is why the
  // requests are cleared between the two passes.
  auto views = [&] {
    int n = 0;
    for (const auto& call : calls()) n += call.ends_with("/calendarView");
    return n;
  };
  ASSERT_TRUE(run(provider->sync_events(ref("work-id"), std::nullopt, {from, exact})));
  EXPECT_EQ(views(), 1);
  graph_.clear_requests();
  auto two = run(provider->sync_events(ref("work-id"), std::nullopt, {from, longer}));
  ASSERT_TRUE(two);
  EXPECT_EQ(views(), 2);
  // The event is answered once although the window was read in two parts.
  EXPECT_EQ(ids(two->created), (std::vector<std::string>{"a"}));
}

// The default calendar reports what changed since the token, where the other calendars are listed
// again in full.
TEST_F(GraphCalendarTest, TheDefaultCalendarFollowsDeltas) {
  graph_.add_event({"a", "main-id", "A", "2026-03-02T09:00:00", "2026-03-02T10:00:00", {}});
  graph_.add_event({"b", "main-id", "B", "2026-03-05T09:00:00", "2026-03-05T10:00:00", {}});
  // Stores what save_event leaves behind for an event it created: the UID as a JSON string, hence
  // the quotes inside the raw string.
  ASSERT_TRUE(run(state_->write_state("calendar-uid:b", R"("uid-b@quillpost")")));
  auto provider = full();
  // The listing tells the provider which calendar is the default, and so which way of
  // synchronising applies.
  ASSERT_TRUE(run(provider->list_calendars()));
  auto first = run(provider->sync_events(ref("main-id"), std::nullopt, march()));
  ASSERT_TRUE(first) << first.error().display_text();
  // A delta does not tell new events from changed ones, so even the first pass answers them as
  // updated.
  EXPECT_EQ(ids(first->updated), (std::vector<std::string>{"a", "b"}));
  // Delta items carry no extended properties: the remembered UID is used.
  EXPECT_EQ(first->updated[1].uid, "uid-b@quillpost");
  EXPECT_EQ(calls().back().rfind("GET /v1.0/me/calendarView/delta", 0), 0u);

  graph_.rename_event("a", "A2");
  graph_.remove_event("b");
  // After the first pass only a was renamed and b removed, and the answer holds just these two.
  auto second = run(provider->sync_events(ref("main-id"), first->checkpoint, march()));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_EQ(ids(second->updated), (std::vector<std::string>{"a"}));
  EXPECT_EQ(second->removed, (std::vector<std::string>{"b"}));
  // The token's set of known events follows the removals too, so b is no longer counted among
  // them.
  EXPECT_EQ(cal::read_delta_cursor(second->checkpoint)->ids, (std::set<std::string>{"a"}));

  // A token the delta path cannot read starts the cycle again.
  EXPECT_EQ(run(provider->sync_events(ref("main-id"), std::string(), march())).error(),
            ProviderError::conflict());
}

// A calendar-view delta whose next links never end (each page new events and a new link): the pass fails
// with the invalid-response error past 1000 page links or 100000 known events, answers nothing of what it
// read, and the provider keeps nothing of it: the same call walks again. Past `guard` pages the fake
// refuses, so that a walk without bounds fails the test.
TEST_F(GraphCalendarTest, AnEndlessCalendarDeltaFailsAtItsBounds) {
  // The guard is compared with the fake's page counter, which runs on through the whole test. It
  // must therefore exceed the sum of all walks so far, not the length of one.
  const auto endless = [this](std::size_t per_page, std::uint64_t guard) {
    graph_.set_endless(FakeGraph::Endless::CalendarDelta, per_page);
    graph_.set_fault([this, guard](const fake::Request&) -> std::optional<fake::Response> {
      if (graph_.endless_pages() >= guard) return FakeGraph::error(400, "EndlessGuard");
      return std::nullopt;
    });
  };
  auto provider = full();
  ASSERT_TRUE(run(provider->list_calendars()));
  // One event to a page reaches only 1000 events in 1000 pages, so here the limit on pages
  // strikes. Two walks make 2000 pages, just under the guard of 2100.
  endless(1, 2100);
  EXPECT_EQ(run(provider->sync_events(ref("main-id"), std::nullopt, march())).error(),
            invalid_response_error());
  EXPECT_EQ(graph_.endless_pages(), 1000u) << "the link after the thousandth is not asked for";
  EXPECT_EQ(run(provider->sync_events(ref("main-id"), std::nullopt, march())).error(),
            invalid_response_error());
  // A full second walk of 1000 pages shows that the failed pass left no link behind from which the
  // next could continue.
  EXPECT_EQ(graph_.endless_pages(), 2000u) << "walked again";

  // With 200 events to a page the limit on events comes first: 500 pages bring exactly 100000,
  // which is still allowed, and page 501 goes past it. Together with the 2000 pages before, that
  // is 2501, below the guard of 2600.
  endless(200, 2600);
  const auto before = graph_.endless_pages();
  EXPECT_EQ(run(provider->sync_events(ref("main-id"), std::nullopt, march())).error(),
            invalid_response_error());
  EXPECT_EQ(graph_.endless_pages() - before, 501u) << "the page that brings the 100001st event ends it";
}

// Every other calendar is listed whole on each pass and answered whole; a pass that fails answers only
// its error.
TEST_F(GraphCalendarTest, AListedCalendarIsAnsweredWhole) {
  // Runs from 1000 to 2199, so there are 1200 events whose ids all have four digits; with "gone"
  // the calendar holds 1201.
  for (int i = 1000; i < 2200; ++i)
    graph_.add_event(
        {"e" + std::to_string(i), "work-id", "E", "2026-03-02T09:00:00", "2026-03-02T10:00:00", {}});
  graph_.add_event({"gone", "work-id", "G", "2026-03-03T09:00:00", "2026-03-03T10:00:00", {}});
  auto provider = full();
  ASSERT_TRUE(run(provider->list_calendars()));
  auto first = run(provider->sync_events(ref("work-id"), std::nullopt, march()));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ(first->created.size(), 1201u);
  // The token must remember every event listed, or the next pass would report the forgotten ones
  // as created.
  EXPECT_EQ(cal::read_calendar_cursor(first->checkpoint)->ids.size(), 1201u);

  graph_.remove_event("gone");
  auto second = run(provider->sync_events(ref("work-id"), first->checkpoint, march()));
  ASSERT_TRUE(second) << second.error().display_text();
  // None of the 1200 was touched. A listing cannot show what changed since the token, so an event
  // that was known before is answered as updated each time.
  EXPECT_EQ(second->updated.size(), 1200u);
  EXPECT_EQ(second->removed, (std::vector<std::string>{"gone"}));

  // A page refused midway: the pass answers the error alone.
  int views = 0;
  // The path is tested before the counter is raised, so other requests do not count. The third
  // page is refused, which requires a listing of at least three pages; this is what the many
  // events above are for.
  graph_.set_fault([&views](const fake::Request& r) -> std::optional<fake::Response> {
    if (r.path.ends_with("/calendarView") && ++views == 3) return FakeGraph::error(503, "Busy");
    return std::nullopt;
  });
  EXPECT_FALSE(run(provider->sync_events(ref("work-id"), first->checkpoint, march())));
  // The fault refers to the local counter, while the fake belongs to the fixture and outlives this
  // function.
  graph_.set_fault(nullptr);
}

// The single-event calls take no calendar, just the event's reference. An id of 4097 characters is
// refused as an invalid reference, unlike a well-formed id that the server does not know, which is
// reported as not found.
TEST_F(GraphCalendarTest, SingleEventsAndRefusedChanges) {
  graph_.add_event({"a", "work-id", "A", "2026-03-02T09:00:00", "2026-03-02T10:00:00", "uid-a"});
  auto provider = full();
  auto text = run(provider->fetch_event(ref("a")));
  ASSERT_TRUE(text) << text.error().display_text();
  EXPECT_NE(text->find("UID:uid-a\r\n"), std::string::npos);
  EXPECT_EQ(run(provider->fetch_event(ref("gone"))).error(), ProviderError::not_found());
  EXPECT_EQ(run(provider->fetch_event(ref(std::string(4097, 'x')))).error(), invalid_response_error());
  EXPECT_EQ(run(provider->free_busy({"bob@example.com"}, march())).error(),
            ProviderError::unsupported("Microsoft free/busy"));
}

}  // namespace
}  // namespace quillpost_graph

namespace quillpost_graph {
namespace {

// This and kPlain must stay above kZoned, which is built from both: constants of one file are
// initialised in the order of their definition.
const std::string kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";
// Names Europe/Berlin without defining it. Such a text can be written, while the same text with
// the definition added is refused.
const std::string kPlain =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:zoned-1@quillpost\r\nDTSTAMP:20260301T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20260302T100000\r\nDTEND;TZID=Europe/Berlin:20260302T110000\r\n"
    "SUMMARY:Dentist\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
// The same event with its zone's definition.
const std::string kZoned = std::string(kPlain).insert(kPlain.find("BEGIN:VEVENT"), kZone);

// Replaces the 15 characters of "SUMMARY:Dentist". A summary containing a line break adds further
// properties behind it, which the tests use to slip in CLASS, DESCRIPTION or LOCATION. The text
// must contain that line, otherwise replace() throws.
std::string with_summary(std::string text, const std::string& summary) {
  const auto at = text.find("SUMMARY:Dentist");
  return text.replace(at, 15, "SUMMARY:" + summary);
}

// Follows one event through its life: refused texts, creation, a repeated save, an edit, a stale
// edit, deletion and a new creation. The steps build on each other, so their order cannot be
// changed.
TEST_F(GraphCalendarTest, EventsAreWrittenOnceAndStayEditable) {
  auto provider = full();
  // A zone's definition, a classification or a zone name as a property of its own is not written.
  for (const auto& text : {kZoned, with_summary(kPlain, "Dentist\r\nCLASS:PRIVATE"),
                           with_summary(kPlain, "Dentist\r\nTZID:Europe/Berlin")}) {
    // What cannot be written is refused aloud, not dropped in silence, and the loop after this one
    // checks that nothing was posted for it.
    EXPECT_EQ(run(provider->save_event(ref("work-id"), text, std::nullopt, false)).error(),
              ProviderError::unsupported("Microsoft event property"))
        << text;
  }
  for (const auto& call : calls()) EXPECT_EQ(call.rfind("POST", 0), std::string::npos) << call;
  auto created = run(provider->save_event(ref("work-id"), kPlain, std::nullopt, false));
  ASSERT_TRUE(created) << created.error().display_text();
  auto body = graph_.last_event_write();
  // Berlin is one hour ahead of UTC on 2 March, so 10:00 there is sent as 09:00.
  EXPECT_EQ(body["start"], (nlohmann::json{{"dateTime", "2026-03-02T09:00:00"}, {"timeZone", "UTC"}}));
  // The text has no CLASS, and no sensitivity is made up for it.
  EXPECT_FALSE(body.contains("sensitivity"));
  EXPECT_EQ(body["singleValueExtendedProperties"][0]["value"], "zoned-1@quillpost");
  // Kept beside the event because delta items come without the extended property; synchronising
  // the default calendar takes the UID from here.
  EXPECT_EQ(state_->entries().at("calendar-uid:" + created->remote_id), "\"zoned-1@quillpost\"");

  // The same text again: the recorded event, nothing posted.
  graph_.clear_requests();
  // The answer equals the first reference in full, change key included.
  EXPECT_EQ(run(provider->save_event(ref("work-id"), kPlain, std::nullopt, false)), *created);
  for (const auto& call : calls()) EXPECT_EQ(call.rfind("POST", 0), std::string::npos) << call;

  // Edited with the change key it was given.
  auto updated =
      run(provider->save_event(ref("work-id"), with_summary(kPlain, "Dentist moved"), *created, false));
  ASSERT_TRUE(updated) << updated.error().display_text();
  EXPECT_EQ(graph_.event(created->remote_id)->subject, "Dentist moved");
  EXPECT_NE(updated->remote_rev, created->remote_rev);
  // An edit made from an old revision is a conflict.
  EXPECT_EQ(run(provider->save_event(ref("work-id"), with_summary(kPlain, "Stale"), *created, false)).error(),
            ProviderError::conflict());

  // Deleted on the server: importing the same text again makes the event again.
  ASSERT_TRUE(run(provider->delete_event(*updated, false)));
  EXPECT_FALSE(graph_.event(created->remote_id));
  // The record of the first save still names the deleted event. The save must notice that it is
  // gone and post again, which the new id proves.
  auto again = run(provider->save_event(ref("work-id"), kPlain, std::nullopt, false));
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_NE(again->remote_id, created->remote_id);
  EXPECT_TRUE(graph_.event(again->remote_id));
}

TEST_F(GraphCalendarTest, AnEditKeepsTheServersBodyAndPlaceWhenTheirTextsStayTheSame) {
  // The event's reminder is one the program's event text cannot hold; the body and place are compared
  // by their own texts all the same.
  FakeGraph::Event held{
      "e1", "work-id", "Dentist", "2026-03-02T09:00:00", "2026-03-02T10:00:00", "zoned-1@quillpost"};
  // The server's values say more than the event text can: markup around the description, and a
  // kind of place beside its name. Rewriting them from plain text would lose both.
  const nlohmann::json html = {{"contentType", "html"}, {"content", "<p>Bring the card</p>"}};
  const nlohmann::json place = {{"displayName", "Room 1"}, {"locationType", "conferenceRoom"}};
  // A reminder of 50000 minutes lies past the 40320 that the conversion accepts. An edit that
  // first converted the whole event would fail here.
  held.members = {
      {"body", html}, {"location", place}, {"isReminderOn", true}, {"reminderMinutesBeforeStart", 50000}};
  graph_.add_event(held);
  auto provider = full();
  // Only the summary differs from the server. Description and place read the same as the plain
  // text of the server's values, so these go back untouched.
  const auto edited = with_summary(kPlain, "Dentist moved\r\nDESCRIPTION:Bring the card\r\nLOCATION:Room 1");
  ASSERT_TRUE(run(provider->save_event(ref("work-id"), edited, ref("e1"), false)));
  EXPECT_EQ(graph_.last_event_write()["body"], html);
  EXPECT_EQ(graph_.last_event_write()["location"], place);

  // A changed text replaces them.
  graph_.add_event(held);
  // Now the summary is the old one and the two texts differ, so the server's richer values give
  // way to the new words.
  const auto changed = with_summary(kPlain, "Dentist\r\nDESCRIPTION:Bring the form\r\nLOCATION:Room 2");
  ASSERT_TRUE(run(provider->save_event(ref("work-id"), changed, ref("e1"), false)));
  EXPECT_EQ(graph_.last_event_write()["body"]["content"], "Bring the form");
  EXPECT_EQ(graph_.last_event_write()["location"]["displayName"], "Room 2");
}

// Goes through deletion without a revision, deletion of an event already gone and deletion with an
// old revision, then answers an invitation with the event that is left.
TEST_F(GraphCalendarTest, DeletionsAndInvitationAnswers) {
  graph_.add_event({"a", "work-id", "A", "2026-03-02T09:00:00", "2026-03-02T10:00:00", "uid-a"});
  graph_.add_event({"b", "work-id", "B", "2026-03-02T11:00:00", "2026-03-02T12:00:00", "uid-b"});
  auto provider = full();
  // Deleted against the revision the server holds, also when the caller names none.
  ASSERT_TRUE(run(provider->delete_event(ref("a"), false)));
  EXPECT_FALSE(graph_.event("a"));
  // An event that is gone already is deleted.
  EXPECT_TRUE(run(provider->delete_event(ref("a"), false)));
  // A revision older than the server's is a conflict, and nothing is deleted.
  graph_.rename_event("b", "B moved");
  graph_.clear_requests();
  // "ek1" is the key an event starts with; the rename has moved the server's on. The conflict is
  // found before a DELETE leaves, as the loop below checks.
  EXPECT_EQ(run(provider->delete_event(RemoteRef{account_, "b", "ek1"}, false)).error(),
            ProviderError::conflict());
  for (const auto& call : calls()) EXPECT_EQ(call.rfind("DELETE", 0), std::string::npos) << call;
  EXPECT_TRUE(graph_.event("b"));

  // An answer without a comment sends an empty one.
  ASSERT_TRUE(
      run(provider->respond_to_invitation(ref("b"), quillpost_contracts::model::PartStat::Tentative, {})));
  // The comment is sent even when there is none to give, and sendResponse asks Graph to tell the
  // organizer.
  EXPECT_EQ(graph_.last_event_write(), (nlohmann::json{{"comment", ""}, {"sendResponse", true}}));
  EXPECT_EQ(calls().back(), "POST /v1.0/me/events/b/tentativelyAccept");
  // The reference is judged before the answer.
  EXPECT_EQ(run(provider->respond_to_invitation(RemoteRef{account_, "", std::nullopt},
                                                quillpost_contracts::model::PartStat::NeedsAction, {}))
                .error(),
            invalid_response_error());
}

// Every text here is a valid event apart from one property Graph could not honour, and each
// refusal names its own reason.
TEST_F(GraphCalendarTest, WritesGraphCannotCarryOutAreRefusedUnsent) {
  auto provider = full();
  // `extra` goes in as the last property of the event, so it must be empty or end with a line
  // break.
  const auto event = [](const std::string& extra) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:r-1\r\nDTSTART:20260302T090000Z\r\n"
           "DTEND:20260302T100000Z\r\nSUMMARY:S\r\n" +
           extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // The second value is a part of the expected message. An attendee is refused because Graph mails
  // invitations when a meeting is written, and the caller asked for none.
  const std::pair<std::string, std::string_view> cases[] = {
      {event("RRULE:FREQ=DAILY\r\n"), "Microsoft event property"},
      {event("X-ALT-DESC;FMTTYPE=text/html:<b>S</b>\r\n"), "Microsoft rich-text calendar import"},
      {event("STATUS:CANCELLED\r\n"), "Use cancellation to remove a Microsoft appointment"},
      {event("ATTENDEE;CN=Bob:mailto:bob@example.com\r\n"),
       "Microsoft cannot suppress invitations on a meeting write"},
      {event("ORGANIZER:mailto:mallory@example.com\r\n"),
       "Microsoft cannot preserve a different event organizer"},
  };
  for (const auto& [text, feature] : cases) {
    graph_.clear_requests();
    auto result = run(provider->save_event(ref("work-id"), text, std::nullopt, false));
    ASSERT_FALSE(result) << feature;
    EXPECT_EQ(result.error().kind(), ProviderErrorKind::Unsupported) << feature;
    EXPECT_NE(result.error().display_text().find(feature), std::string::npos)
        << result.error().display_text();
    for (const auto& call : calls()) EXPECT_EQ(call.rfind("POST", 0), std::string::npos) << feature;
  }
  // Graph offers accept, tentativelyAccept and decline, so a delegated answer has no counterpart.
  // The event need not exist for this refusal.
  EXPECT_EQ(
      run(provider->respond_to_invitation(ref("x"), quillpost_contracts::model::PartStat::Delegated, {}))
          .error(),
      ProviderError::unsupported("Microsoft participation status"));
}

}  // namespace
}  // namespace quillpost_graph

namespace quillpost_graph {
namespace {

// An event of the Work calendar as another client made it, of the given Graph type.
FakeGraph::Event work_event(std::string id, std::string type, bool attachments) {
  // The UID is derived from the id ("single" gives "uid-single"), which lets the tests tell from a
  // text alone which event it came from.
  FakeGraph::Event e{id, "work-id", "E", "2026-03-02T09:00:00", "2026-03-02T10:00:00", "uid-" + id};
  e.type = std::move(type);
  e.has_attachments = attachments;
  return e;
}

// Reading is more lenient than exporting. A text read for display may leave something out, but an
// export stands for the whole event and is refused when a part would be missing.
TEST_F(GraphCalendarTest, ReadsAndExportsRefuseWhatTheTextCannotCarry) {
  graph_.add_event(work_event("single", "singleInstance", false));
  graph_.add_event(work_event("master", "seriesMaster", false));
  graph_.add_event(work_event("occurrence", "occurrence", false));
  graph_.add_event(work_event("exception", "exception", false));
  graph_.add_event(work_event("attached", "singleInstance", true));
  auto provider = full();
  struct Case {
    const char* id;
    std::optional<std::string_view> fetch_refusal;   // none: the text is read
    std::optional<std::string_view> export_refusal;  // none: the text is exported
  };
  // An occurrence or exception can be read alone, but exported alone it would lose its series. An
  // attachment hinders only the export. A series master is refused both ways, with a different
  // text for each.
  const Case cases[] = {
      {"single", {}, {}},
      {"master", "Microsoft recurring series export",
       "Microsoft event attachment or recurring series export"},
      {"occurrence", {}, "Export the complete recurring series in Outlook"},
      {"exception", {}, "Export the complete recurring series in Outlook"},
      {"attached", {}, "Microsoft event attachment or recurring series export"},
  };
  // Tries each event both ways, ten combinations in all, and checks the UID of those that succeed.
  for (const auto& c : cases) {
    for (const bool exporting : {false, true}) {
      auto text = run(exporting ? provider->export_event(ref(c.id)) : provider->fetch_event(ref(c.id)));
      const auto& refusal = exporting ? c.export_refusal : c.fetch_refusal;
      if (!refusal) {
        ASSERT_TRUE(text) << c.id << " " << exporting << ": " << text.error().display_text();
        EXPECT_NE(text->find("UID:uid-" + std::string(c.id) + "\r\n"), std::string::npos) << *text;
      } else {
        ASSERT_FALSE(text) << c.id << " " << exporting;
        EXPECT_EQ(text.error().kind(), ProviderErrorKind::Unsupported) << c.id << " " << exporting;
        EXPECT_NE(text.error().display_text().find(*refusal), std::string::npos)
            << text.error().display_text();
      }
    }
  }
  EXPECT_EQ(run(provider->export_event(ref("gone"))).error(), ProviderError::not_found());
}

// `extra` stands just before the closing line of the event. It may itself close the event and open
// another, which is how a text with two events is made below.
std::string import_text(const std::string& uid, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTART:20260302T090000Z\r\nDTEND:20260302T100000Z\r\nSUMMARY:Imported\r\n" + extra +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// An import is recognised by looking up its UID on the server within the target calendar. The
// apostrophe in the UID is there because it also delimits strings inside the filter.
TEST_F(GraphCalendarTest, ImportsFindTheirUidBeforeCreating) {
  auto provider = full();
  // Not there yet: created once, with the UID in the program's property.
  auto created = run(provider->import_event(ref("work-id"), import_text("o'brien-1"), "o'brien-1"));
  ASSERT_TRUE(created) << created.error().display_text();
  EXPECT_TRUE(created->is_imported());
  ASSERT_TRUE(graph_.event(created->remote().remote_id));
  EXPECT_EQ(graph_.event(created->remote().remote_id)->uid_property, "o'brien-1");
  // The answer carries the change key of the new event, so it can be edited or deleted without
  // being read first.
  EXPECT_EQ(created->remote().remote_rev, "ek1");

  // Imported again, even from another text: the event found by its UID, nothing written. The apostrophe
  // travels doubled inside the filter.
  graph_.clear_requests();
  // The text now has a place the first one lacked. The import still neither updates the event nor
  // creates a second one.
  auto again =
      run(provider->import_event(ref("work-id"), import_text("o'brien-1", "LOCATION:Hall\r\n"), "o'brien-1"));
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_EQ(*again, quillpost_contracts::support::ImportOutcome::already_present(created->remote()));
  ASSERT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/calendars/work-id/events"}));
  // %27 is the encoded apostrophe. Two of them show that it was doubled before the filter was
  // encoded.
  EXPECT_NE(graph_.requests().front().target.find("o%27%27brien-1"), std::string::npos)
      << graph_.requests().front().target;
  // The same UID in another calendar is another event.
  auto elsewhere = run(provider->import_event(ref("main-id"), import_text("o'brien-1"), "o'brien-1"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().display_text();
  EXPECT_NE(elsewhere->remote().remote_id, created->remote().remote_id);

  // Two events carrying one UID: which one is meant cannot be told.
  FakeGraph::Event twin = work_event("twin", "singleInstance", false);
  twin.uid_property = "o'brien-1";
  graph_.add_event(twin);
  EXPECT_EQ(run(provider->import_event(ref("work-id"), import_text("o'brien-1"), "o'brien-1")).error(),
            ProviderError::conflict());

  // Refused before anything is asked of the server.
  graph_.clear_requests();
  // The UID given beside the text must be the one inside it, or the search would look for a
  // different event from the one created.
  EXPECT_EQ(run(provider->import_event(ref("work-id"), import_text("a"), "b")).error(),
            invalid_response_error());
  // Closes event a and opens event b, whose end the template supplies. An import holds exactly one
  // event.
  const std::string two =
      import_text("a", "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20260303T090000Z\r\n");
  EXPECT_EQ(run(provider->import_event(ref("work-id"), two, "a")).error(), invalid_response_error());
  EXPECT_EQ(run(provider->import_event(ref("work-id"),
                                       import_text("m", "ATTENDEE;CN=Bob:mailto:bob@example.com\r\n"), "m"))
                .error(),
            ProviderError::unsupported("Microsoft calendar import cannot suppress invitations"));
  EXPECT_EQ(run(provider->import_event(ref(std::string(4097, 'x')), import_text("a"), "a")).error(),
            invalid_response_error());
  EXPECT_EQ(run(read_only()->import_event(ref("work-id"), import_text("a"), "a")).error(),
            ProviderError::unsupported(kReadOnly));
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(calls().empty()) << calls().front();
}

// Texts in another encoding (Latin-1 from a server that sent it so): refused whole, nothing sent or recorded.
TEST_F(GraphCalendarTest, EventTextsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  auto provider = full();
  auto created = run(provider->save_event(ref("work-id"), kPlain, std::nullopt, false));
  ASSERT_TRUE(created) << created.error().display_text();
  // Taken after a successful save, so the comparison below also catches a pending record left
  // behind by a refused write.
  const auto recorded = state_->entries();
  // The byte E9 is é in Latin-1. In UTF-8 it opens a sequence of three bytes, and at the end of
  // the summary the rest is missing.
  std::string other = with_summary(kPlain, "Caf\xe9");
  // Gives the text another UID, so that it counts as a new event and not as a repeat of the one
  // just saved.
  other.replace(other.find("zoned-1"), 7, "zoned-2");
  // Each write run to its end; only whether and how it failed counts.
  using Write = std::function<std::optional<ProviderError>()>;
  // Saving and importing answer with different types; reduced to the error alone, both fit one
  // table.
  const auto failure_of = [](const auto& result) -> std::optional<ProviderError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::pair<std::string, Write> cases[] = {
      {"a new event",
       [&] { return failure_of(run(provider->save_event(ref("work-id"), other, std::nullopt, false))); }},
      {"an edit",
       [&] {
         return failure_of(
             run(provider->save_event(ref("work-id"), with_summary(kPlain, "Caf\xe9"), *created, false)));
       }},
      {"an import",
       [&] {
         return failure_of(run(provider->import_event(ref("work-id"), import_text("caf\xe9"), "caf\xe9")));
       }},
  };
  // The exact error matters: it shows that the encoding was the reason, and not a conflict or a
  // refused property.
  for (const auto& [what, write] : cases) {
    graph_.clear_requests();
    const auto failure = write();
    ASSERT_TRUE(failure) << what;
    EXPECT_EQ(*failure, ProviderError::protocol("Calendar data is not UTF-8")) << what;
    EXPECT_TRUE(calls().empty()) << what << ": " << calls().front();
    EXPECT_EQ(state_->entries(), recorded) << what;
  }
  // The edit was aimed at an existing event, which must still have its old subject.
  EXPECT_EQ(graph_.event(created->remote_id)->subject, "Dentist");
}

}  // namespace
}  // namespace quillpost_graph
