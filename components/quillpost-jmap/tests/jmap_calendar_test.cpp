// The JMAP provider's calendars against the stateful fake server: the catalogue across accounts, event
// synchronisation from checkpoint tokens, batched reads, optimistic writes, deletions and imports.

#include <gtest/gtest.h>

#include <functional>

#include "fake_jmap.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/when_all.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::DateRange;
using quillpost_contracts::support::EventChanges;
using quillpost_jmap_test::FakeJmap;
using quillpost_jmap_test::Json;

const LocalId kCalendarAccount = LocalId::from_row(7);

quillpost_contracts::DateTime at(const char* text) {
  return quillpost_contracts::json::parse_date_time(text).value();
}
const DateRange kRange{at("2025-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z")};

RemoteRef item(const std::string& id, std::optional<std::string> rev = std::nullopt) {
  return RemoteRef{kCalendarAccount, id, std::move(rev)};
}

Json event_json(const std::string& uid, const std::string& start, const std::string& title) {
  return Json{{"@type", "Event"},
              {"uid", uid},
              {"title", title},
              {"start", start},
              {"timeZone", "Etc/UTC"},
              {"duration", "PT1H"},
              {"calendarIds", Json{{"c1", true}}}};
}

std::string ical_event(const std::string& uid, const std::string& summary, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nSUMMARY:" +
         summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class JmapCalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
    provider_ = quillpost_jmap::make_jmap_provider(nullptr, kCalendarAccount);
    jmap_.calendars().enable();
    jmap_.calendars().add_simple_calendar("u1", "c1", "Home");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  void connect() {
    quillpost_contracts::support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Corvane;
    s.endpoints["jmap_session_url"] = jmap_.session_url();
    auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), s));
    ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
    jmap_.clear_calls();
  }

  quillpost_contracts::provider::CalendarProvider& cal() { return *provider_->calendar(); }

  EventChanges sync(std::optional<std::string> token, RemoteRef calendar = item("c1"),
                    DateRange range = kRange) {
    auto changes = run(cal().sync_events(std::move(calendar), std::move(token), range));
    EXPECT_TRUE(changes.has_value()) << changes.error().display_text();
    return changes.value_or(EventChanges{});
  }

  static std::set<std::string> ids(const std::vector<quillpost_contracts::support::RemoteEvent>& events) {
    std::set<std::string> out;
    for (const auto& e : events) out.insert(e.remote.remote_id);
    return out;
  }

  std::size_t count(const std::string& method) const {
    auto methods = jmap_.methods();
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }

  quillpost_platform::Runtime rt_;
  FakeJmap jmap_;
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider_;
};

TEST_F(JmapCalendarTest, CalendarsOnlyWhereTheSessionGrantsThem) {
  ASSERT_NE(provider_->calendar(), nullptr);  // before the account is opened: asks for a sign-in
  auto early = run(cal().list_calendars());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), ProviderError::auth(AuthError::SignInRequired));
  FakeJmap plain;
  auto other = quillpost_jmap::make_jmap_provider(nullptr, kCalendarAccount);
  quillpost_contracts::support::AccountSettings s;
  s.kind = quillpost_contracts::model::AccountKind::Corvane;
  s.endpoints["jmap_session_url"] = plain.session_url();
  ASSERT_TRUE(run(other->connect(Credentials::password("jo@example.org", "secret"), s)).has_value());
  // The provider is still its own calendar provider; the capability set tells that there are none, and
  // the catalogue is empty without a request.
  ASSERT_NE(other->calendar(), nullptr);
  EXPECT_FALSE(run(other->capabilities()).calendar);
  plain.clear_calls();
  auto none = run(other->calendar()->list_calendars());
  ASSERT_TRUE(none.has_value()) << none.error().display_text();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(plain.methods().empty());
  connect();
  EXPECT_NE(provider_->calendar(), nullptr);
  auto caps = run(provider_->capabilities());
  EXPECT_TRUE(caps.calendar);
}

TEST_F(JmapCalendarTest, CatalogueAcrossOwnAndSharedAccounts) {
  auto& c = jmap_.calendars();
  c.add_calendar("u1", Json{{"id", "c2"},
                            {"name", "Work"},
                            {"color", "red"},
                            {"isDefault", true},
                            {"myRights", Json{{"mayReadItems", true}, {"mayWriteAll", false}}}});
  c.add_calendar("u1",
                 Json{{"id", "hidden"}, {"name", "No rights"}, {"myRights", Json{{"mayReadItems", false}}}});
  c.add_calendar("u1",
                 Json{{"id", "odd"}, {"name", "Text rights"}, {"myRights", Json{{"mayReadItems", "yes"}}}});
  c.add_account({"team", "Team", false, false});
  c.add_account({"ro", "Archive", false, true});
  c.add_calendar("team", Json{{"id", "c2"},
                              {"name", "Rota"},
                              {"color", nullptr},
                              {"isDefault", true},
                              {"myRights", Json{{"mayReadItems", true}, {"mayWriteAll", true}}}});
  c.add_calendar(
      "ro",
      Json{{"id", "c2"}, {"name", "Old"}, {"myRights", Json{{"mayReadItems", true}, {"mayWriteAll", true}}}});
  connect();
  auto calendars = run(cal().list_calendars());
  ASSERT_TRUE(calendars.has_value()) << calendars.error().display_text();
  std::map<std::string, quillpost_contracts::support::RemoteCalendar> by_id;
  for (const auto& calendar : *calendars) by_id[calendar.remote.remote_id] = calendar;
  ASSERT_EQ(by_id.size(), 4u);
  const auto& home = by_id.at("c1");
  EXPECT_EQ(home.name, "Home");
  EXPECT_EQ(home.colour, "#0865b9");
  EXPECT_TRUE(home.can_write);
  EXPECT_FALSE(home.is_shared);
  EXPECT_FALSE(home.owner.has_value());
  const auto& work = by_id.at("c2");
  EXPECT_EQ(work.colour, "red");
  EXPECT_TRUE(work.is_default);
  EXPECT_FALSE(work.can_write);
  const auto& rota = by_id.at("j1:4:team:c2");
  EXPECT_EQ(rota.name, "Team \u00b7 Rota");
  EXPECT_EQ(rota.owner, std::optional<std::string>("Team"));
  EXPECT_TRUE(rota.is_shared);
  EXPECT_FALSE(rota.is_default);
  EXPECT_TRUE(rota.can_write);
  EXPECT_EQ(rota.colour, "#0865b9");
  EXPECT_FALSE(by_id.at("j1:2:ro:c2").can_write);  // read-only account
  for (const auto& calendar : *calendars) EXPECT_EQ(calendar.remote.account_id, kCalendarAccount);
}

TEST_F(JmapCalendarTest, CatalogueFaults) {
  struct Case {
    const char* name;
    Json entry;
    std::string error;
  } cases[] = {
      {"no name", Json{{"id", "x"}, {"myRights", Json{{"mayReadItems", true}}}},
       "JMAP result field is missing"},
      {"numeric name", Json{{"id", "x"}, {"name", 5}, {"myRights", Json{{"mayReadItems", true}}}},
       "JMAP result field is missing"},
      {"repeated id", Json{{"id", "c1"}, {"name", "Again"}, {"myRights", Json{{"mayReadItems", true}}}},
       "Duplicate calendar ID"},
      {"tab in id", Json{{"id", "a\tb"}, {"name", "Tab"}, {"myRights", Json{{"mayReadItems", true}}}},
       "Invalid remote item ID"},
      {"long id",
       Json{{"id", std::string(1025, 'x')}, {"name", "Long"}, {"myRights", Json{{"mayReadItems", true}}}},
       "Invalid remote item ID"},
  };
  connect();
  for (const auto& c : cases) {
    FakeJmap server;
    server.calendars().enable();
    server.calendars().add_simple_calendar("u1", "c1", "Home");
    server.calendars().add_calendar("u1", c.entry);
    auto provider = quillpost_jmap::make_jmap_provider(nullptr, kCalendarAccount);
    quillpost_contracts::support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Corvane;
    s.endpoints["jmap_session_url"] = server.session_url();
    ASSERT_TRUE(run(provider->connect(Credentials::password("jo@example.org", "secret"), s)).has_value());
    auto listed = run(provider->calendar()->list_calendars());
    ASSERT_FALSE(listed.has_value()) << c.name;
    EXPECT_EQ(listed.error(), ProviderError::protocol(c.error)) << c.name;
  }
}

TEST_F(JmapCalendarTest, CatalogueLimit) {
  for (int i = 1; i < 1000; ++i) jmap_.calendars().add_simple_calendar("u1", "k" + std::to_string(i), "K");
  connect();
  auto thousand = run(cal().list_calendars());
  ASSERT_TRUE(thousand.has_value());
  EXPECT_EQ(thousand->size(), 1000u);
  jmap_.calendars().add_simple_calendar("u1", "one-more", "K");
  auto over = run(cal().list_calendars());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ProviderError::protocol("Calendar catalog exceeds 1000 calendars"));
}

TEST_F(JmapCalendarTest, SyncFromNothingThenOnlyWhatChanged) {
  auto& c = jmap_.calendars();
  std::string a = c.put_event("u1", event_json("a", "2025-03-01T10:00:00", "A"));
  std::string b = c.put_event("u1", event_json("b", "2025-04-01T10:00:00", "B"));
  std::string outside = c.put_event("u1", event_json("old", "2019-04-01T10:00:00", "Old"));
  Json elsewhere = event_json("x", "2025-04-01T10:00:00", "Other calendar");
  elsewhere["calendarIds"] = Json{{"c9", true}};
  c.put_event("u1", elsewhere);
  connect();
  auto first = sync(std::nullopt);
  EXPECT_EQ(ids(first.created), (std::set<std::string>{a, b}));
  EXPECT_TRUE(first.updated.empty());
  EXPECT_TRUE(first.removed.empty());
  for (const auto& e : first.created) {
    EXPECT_TRUE(e.remote.remote_rev->starts_with("ical-v2:"));
    EXPECT_NE(e.ical.find("BEGIN:VEVENT"), std::string::npos);
  }
  Json token = Json::parse(first.checkpoint);
  EXPECT_EQ(token["version"], 2);
  EXPECT_EQ(token["account"], "u1");
  EXPECT_EQ(token["calendar"], "c1");
  EXPECT_EQ(token["from"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(token["ids"], Json::array({a, b}));
  EXPECT_EQ(first.checkpoint.substr(0, 12), "{\"version\":2");

  // Nothing changed: one request, the same token.
  jmap_.clear_calls();
  auto same = sync(first.checkpoint);
  EXPECT_EQ(jmap_.methods(), std::vector<std::string>{"CalendarEvent/get"});
  EXPECT_EQ(same.checkpoint, first.checkpoint);
  EXPECT_TRUE(same.created.empty() && same.updated.empty() && same.removed.empty());

  // A changed event, a new one, one moved out of the range, one moved in without a change of its own
  // recorded, and a change outside the range.
  Json changed = *c.event("u1", a);
  changed["title"] = "A2";
  c.put_event("u1", changed);
  std::string fresh = c.put_event("u1", event_json("n", "2025-06-01T10:00:00", "New"));
  Json moved = *c.event("u1", b);
  moved["start"] = "2027-01-01T10:00:00";
  c.put_event("u1", moved);
  Json outside_changed = *c.event("u1", outside);
  outside_changed["title"] = "Still old";
  c.put_event("u1", outside_changed);
  jmap_.clear_calls();
  auto next = sync(first.checkpoint);
  EXPECT_EQ(ids(next.updated), std::set<std::string>{a});
  EXPECT_EQ(ids(next.created), std::set<std::string>{fresh});
  EXPECT_EQ(next.removed, std::vector<std::string>{b});
  ASSERT_EQ(next.updated.size(), 1u);
  EXPECT_NE(next.updated[0].ical.find("SUMMARY:A2"), std::string::npos);
  // Fetched: only the changed and the new event (two reads each chunk).
  auto calls = jmap_.calls();
  std::set<std::string> fetched;
  for (const auto& call : calls) {
    const Json& m = call["methodCalls"][0];
    if (m[0] == "CalendarEvent/get" && !m[1]["ids"].empty())
      for (const auto& id : m[1]["ids"]) fetched.insert(id.get<std::string>());
  }
  EXPECT_EQ(fetched, (std::set<std::string>{a, fresh}));
  // The range query asks in UTC without zone designator.
  for (const auto& call : calls) {
    const Json& m = call["methodCalls"][0];
    if (m[0] != "CalendarEvent/query") continue;
    EXPECT_EQ(m[1]["filter"]["after"], "2025-01-01T00:00:00");
    EXPECT_EQ(m[1]["filter"]["before"], "2026-01-01T00:00:00");
    EXPECT_EQ(m[1]["timeZone"], "Etc/UTC");
    // The calendar condition is a list of calendar ids.
    EXPECT_EQ(m[1]["filter"]["inCalendars"], Json::array({"c1"}));
    EXPECT_FALSE(m[1]["filter"].contains("inCalendar"));
  }
}

TEST_F(JmapCalendarTest, TokensThatDoNotFitAreConflicts) {
  jmap_.calendars().add_simple_calendar("u1", "c2", "Other");
  jmap_.calendars().put_event("u1", event_json("a", "2025-03-01T10:00:00", "A"));
  connect();
  const std::string good = sync(std::nullopt).checkpoint;
  Json token = Json::parse(good);
  auto edited = [&](const char* member, Json value) {
    Json t = token;
    t[member] = std::move(value);
    return t.dump();
  };
  Json repeated_ids = token["ids"];
  repeated_ids.push_back(repeated_ids[0]);
  std::vector<std::string> many;
  for (int i = 0; i < 10001; ++i) many.push_back("e" + std::to_string(100000 + i));
  struct Case {
    const char* name;
    std::string token;
    DateRange range = kRange;
    std::string calendar = "c1";
  } cases[] = {
      {"version 1", edited("version", 1)},
      {"version 256", edited("version", 256)},
      {"other account", edited("account", "u9")},
      {"other calendar", good, kRange, "c2"},
      {"other range", good, DateRange{at("2025-01-01T00:00:00Z"), at("2025-07-01T00:00:00Z")}},
      {"too many ids", edited("ids", many)},
      {"not json", "g1:abc"},
      {"trailing text", good + " x"},
      {"repeated member", good.substr(0, good.size() - 1) + ",\"state\":\"s1\"}"},
      {"wrong type", edited("ids", "a")},
      {"too long", std::string(4'194'305, ' ')},
  };
  for (const auto& c : cases) {
    jmap_.clear_calls();
    auto result = run(cal().sync_events(item(c.calendar), c.token, c.range));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), ProviderError::conflict()) << c.name;
    EXPECT_TRUE(jmap_.methods().empty()) << c.name;
  }
  // Unknown members and another member order are fine.
  Json reordered = token;
  reordered["extra"] = true;
  auto ok = run(cal().sync_events(item("c1"), reordered.dump(), kRange));
  EXPECT_TRUE(ok.has_value()) << ok.error().display_text();
  // An id written twice is the one id.
  auto twice = run(cal().sync_events(item("c1"), edited("ids", repeated_ids), kRange));
  EXPECT_TRUE(twice.has_value()) << twice.error().display_text();
  // The members' values as an array in their order are not a token.
  Json values = Json::array();
  for (const char* name : {"version", "account", "calendar", "from", "to", "state", "ids"})
    values.push_back(token[name]);
  EXPECT_EQ(run(cal().sync_events(item("c1"), values.dump(), kRange)).error(), ProviderError::conflict());
}

TEST_F(JmapCalendarTest, ServerConditionsThatAskForAFreshStart) {
  auto& c = jmap_.calendars();
  std::string a = c.put_event("u1", event_json("a", "2025-03-01T10:00:00", "A"));
  connect();
  const std::string token = sync(std::nullopt).checkpoint;
  // The server lost its change log: Conflict, and a run without a token lists everything again.
  c.put_event("u1", event_json("b", "2025-03-02T10:00:00", "B"));
  c.forget_changes_before_now();
  auto lost = run(cal().sync_events(item("c1"), token, kRange));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), ProviderError::conflict());
  auto again = sync(std::nullopt);
  EXPECT_EQ(again.created.size(), 2u);
  // The query state moves between pages.
  for (int i = 0; i < 250; ++i)
    c.put_event("u1", event_json("m" + std::to_string(i), "2025-05-01T10:00:00", "M"));
  c.shift_state_on_query_page(1);
  auto shifted = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_FALSE(shifted.has_value());
  EXPECT_EQ(shifted.error(), ProviderError::conflict());
  // The two reads of a chunk disagree on the state.
  c.shift_state_on_next_full_read();
  auto disagree = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_FALSE(disagree.has_value());
  EXPECT_EQ(disagree.error(), ProviderError::conflict());
  // An event the server lists though nobody asked for it.
  Json stray_event = event_json("stray", "2025-03-01T10:00:00", "Stray");
  stray_event["id"] = "stray";
  c.add_to_next_full_read(stray_event);
  auto stray = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error(), ProviderError::conflict());
  (void)a;
}

TEST_F(JmapCalendarTest, ServerAnswersThatAreNotUnderstood) {
  auto& c = jmap_.calendars();
  std::string a = c.put_event("u1", event_json("a", "2025-03-01T10:00:00", "A"));
  Json elsewhere = event_json("x", "2025-03-01T10:00:00", "X");
  elsewhere["calendarIds"] = Json{{"c1", false}, {"c2", true}};
  std::string x = c.put_event("u1", elsewhere);
  connect();
  const std::string token = sync(std::nullopt).checkpoint;
  c.put_event("u1", event_json("b", "2025-03-02T10:00:00", "B"));
  const std::string state = c.state();
  auto answer = [&](const std::string& method, Json result) {
    result["accountId"] = "u1";
    Json body{{"methodResponses", Json::array({Json::array({method, result, "qp0"})})}};
    jmap_.answer_next(method, quillpost_test_support::fake_https::Response::json(200, body.dump()));
  };
  auto page = [&](Json ids, Json total) {
    Json result{{"queryState", "q"}, {"ids", std::move(ids)}};
    if (!total.is_null()) result["total"] = std::move(total);
    return result;
  };
  struct Case {
    const char* name;
    bool with_token;
    std::function<void()> arrange;
    ProviderError error;
  } cases[] = {
      {"probe without state", false,
       [&] {
         answer("CalendarEvent/get", Json{{"list", Json::array()}});
       },
       ProviderError::protocol("JMAP result field is missing")},
      {"changes without marker", true,
       [&] {
         answer("CalendarEvent/changes",
                Json{{"created", Json::array()}, {"updated", Json::array()}, {"newState", state}});
       },
       ProviderError::protocol("Calendar changes page marker missing")},
      {"changes without progress", true,
       [&] {
         Json t = Json::parse(token);
         answer("CalendarEvent/changes", Json{{"created", Json::array()},
                                              {"updated", Json::array()},
                                              {"newState", t["state"]},
                                              {"hasMoreChanges", true}});
       },
       ProviderError::conflict()},
      {"changes ending elsewhere", true,
       [&] {
         answer("CalendarEvent/changes", Json{{"created", Json::array()},
                                              {"updated", Json::array()},
                                              {"newState", "s999"},
                                              {"hasMoreChanges", false}});
       },
       ProviderError::conflict()},
      {"changes with a malformed list", true,
       [&] {
         answer("CalendarEvent/changes", Json{{"created", Json::array({1})},
                                              {"updated", Json::array()},
                                              {"newState", state},
                                              {"hasMoreChanges", false}});
       },
       ProviderError::protocol("Malformed JMAP ID list")},
      {"total missing", false, [&] { answer("CalendarEvent/query", page(Json::array({a}), nullptr)); },
       ProviderError::protocol("Calendar query total missing")},
      {"total negative", false, [&] { answer("CalendarEvent/query", page(Json::array({a}), -1)); },
       ProviderError::protocol("Calendar query total missing")},
      {"total over the limit", false, [&] { answer("CalendarEvent/query", page(Json::array({a}), 10001)); },
       ProviderError::protocol("Calendar range exceeds 10000 resources")},
      {"id repeated in a page", false,
       [&] {
         answer("CalendarEvent/query", page(Json::array({a, a}), 3));
       },
       ProviderError::protocol("Calendar query repeated an event")},
      {"more ids than declared", false,
       [&] {
         answer("CalendarEvent/query", page(Json::array({a, x}), 1));
       },
       ProviderError::protocol("Calendar query exceeded its declared total")},
      {"a page without progress", false, [&] { answer("CalendarEvent/query", page(Json::array(), 4)); },
       ProviderError::protocol("Calendar query made no progress")},
      {"an event no longer in the calendar", false,
       [&] {
         answer("CalendarEvent/query", page(Json::array({a, x}), 2));
       },
       ProviderError::conflict()},
      {"query refused", false, [&] { jmap_.fail_next("CalendarEvent/query", "unknownMethod"); },
       ProviderError::unsupported("JMAP server method")},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto result =
        run(cal().sync_events(item("c1"), c.with_token ? std::optional(token) : std::nullopt, kRange));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().display_text();
  }
  // The last page may be shorter; the total decides the end.
  answer("CalendarEvent/query", page(Json::array({a}), 1));
  auto fine = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_TRUE(fine.has_value()) << fine.error().display_text();
  EXPECT_EQ(ids(fine->created), std::set<std::string>{a});
}

TEST_F(JmapCalendarTest, ChangePagesFollowedToTheEnd) {
  auto& c = jmap_.calendars();
  c.put_event("u1", event_json("a", "2025-03-01T10:00:00", "A"));
  connect();
  const std::string token = sync(std::nullopt).checkpoint;
  std::set<std::string> made;
  for (int i = 0; i < 450; ++i)
    made.insert(c.put_event("u1", event_json("n" + std::to_string(i), "2025-05-01T10:00:00", "N")));
  jmap_.clear_calls();
  auto changes = sync(token);
  EXPECT_EQ(ids(changes.created), made);
  EXPECT_EQ(count("CalendarEvent/changes"), 3u);
  EXPECT_EQ(count("CalendarEvent/query"), 3u);  // 451 ids, 200 a page
}

TEST_F(JmapCalendarTest, BatchReadsInChunksOfTheServerLimit) {
  jmap_.set_object_limits(10, 10);
  for (int i = 0; i < 51; ++i)
    jmap_.calendars().put_event("u1", event_json("e" + std::to_string(i), "2025-03-01T10:00:00", "E"));
  connect();
  auto all = sync(std::nullopt);
  EXPECT_EQ(all.created.size(), 51u);
  // Two state probes and two reads for each of six chunks.
  EXPECT_EQ(count("CalendarEvent/get"), 2u + 12u);
  // The second read of a chunk names every property the first one showed, and "iCalendar".
  for (const auto& call : jmap_.calls()) {
    const Json& m = call["methodCalls"][0];
    if (m[0] != "CalendarEvent/get" || !m[1].contains("properties") || m[1]["ids"].empty()) continue;
    // The computed UTC times are not among the default properties; "isDraft" and "isOrigin" are.
    EXPECT_EQ(m[1]["properties"], Json::array({"@type", "calendarIds", "duration", "iCalendar", "id",
                                               "isDraft", "isOrigin", "start", "timeZone", "title", "uid"}));
    EXPECT_LE(m[1]["ids"].size(), 10u);
  }
}

TEST_F(JmapCalendarTest, TasksAndSharedAccounts) {
  auto& c = jmap_.calendars();
  c.add_account({"team", "Team", false, false});
  c.add_simple_calendar("team", "tc", "Rota");
  Json shared = event_json("s", "2025-03-01T10:00:00", "Shared");
  shared["calendarIds"] = Json{{"tc", true}};
  std::string s = c.put_event("team", shared);
  Json task = shared;
  task["@type"] = "Task";
  task["uid"] = "t";
  std::string t = c.put_event("team", task);
  connect();
  auto first = sync(std::nullopt, item("j1:4:team:tc"));
  EXPECT_EQ(ids(first.created), std::set<std::string>{"j1:4:team:" + s});
  Json token = Json::parse(first.checkpoint);
  EXPECT_EQ(token["account"], "u1");
  EXPECT_EQ(token["ids"], Json::array({s, t}));  // plain ids, the task's among them
  // A touched task that the token held is dropped; the moved event is removed in the qualified form.
  Json later = *c.event("team", t);
  later["title"] = "Changed task";
  c.put_event("team", later);
  c.remove_event("team", s);
  auto second = sync(first.checkpoint, item("j1:4:team:tc"));
  EXPECT_TRUE(second.created.empty());
  EXPECT_TRUE(second.updated.empty());
  EXPECT_EQ(second.removed, (std::vector<std::string>{"j1:4:team:" + s, "j1:4:team:" + t}));
}

TEST_F(JmapCalendarTest, RefusedBeforeAnyRequest) {
  connect();
  struct Case {
    const char* name;
    RemoteRef calendar;
    DateRange range;
    ProviderError error;
  } cases[] = {
      {"empty range", item("c1"), DateRange{kRange.from, kRange.from},
       ProviderError::protocol("Calendar date range is empty")},
      {"other account", RemoteRef{LocalId::from_row(8), "c1", std::nullopt}, kRange,
       ProviderError::auth(AuthError::PermissionDenied)},
      {"bad qualified id", item("j1:9:u1:c1"), kRange, ProviderError::protocol("Invalid JMAP remote ID")},
      {"unknown account", item("j1:2:zz:c1"), kRange, ProviderError::auth(AuthError::PermissionDenied)},
      {"control character", item("c\x7f"), kRange, ProviderError::protocol("Invalid remote item ID")},
  };
  for (const auto& c : cases) {
    auto result = run(cal().sync_events(c.calendar, std::nullopt, c.range));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().display_text();
  }
  EXPECT_TRUE(jmap_.methods().empty());
}

TEST_F(JmapCalendarTest, SaveCreatesReadsBackAndRepeatsSafely) {
  connect();
  const std::string text = ical_event("meet-1", "Planning", "LOCATION:Room 2\r\n");
  auto saved = run(cal().save_event(item("c1"), text, std::nullopt, true));
  ASSERT_TRUE(saved.has_value()) << saved.error().display_text();
  EXPECT_TRUE(saved->remote_rev->starts_with("ical-v2:"));
  auto stored = jmap_.calendars().event("u1", saved->remote_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["title"], "Planning");
  EXPECT_EQ((*stored)["calendarIds"], (Json{{"c1", true}}));
  // The server put its own time into "updated" and filled in "created".
  EXPECT_EQ((*stored)["updated"], "2025-06-01T12:00:00Z");
  EXPECT_EQ((*stored)["created"], "2025-06-01T12:00:00Z");
  // Scheduling flag passed on; the creation id is fixed; the UID is looked up in the calendar first.
  for (const auto& call : jmap_.calls()) {
    const Json& m = call["methodCalls"][0];
    if (m[0] == "CalendarEvent/query") {
      EXPECT_EQ(m[1]["filter"], (Json{{"inCalendars", Json::array({"c1"})}, {"uid", "meet-1"}}));
    }
    if (m[0] != "CalendarEvent/set") continue;
    EXPECT_EQ(m[1]["sendSchedulingMessages"], true);
    EXPECT_TRUE(m[1]["create"].contains("quillpost"));
    EXPECT_FALSE(m[1].contains("ifInState"));
  }
  // The same resource again (an answer that was lost): the server copy carries the times the server put in,
  // which the resource lacks, so it is not the content being written.
  jmap_.clear_calls();
  auto repeat = run(cal().save_event(item("c1"), text, std::nullopt, false));
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error(), ProviderError::conflict());
  EXPECT_EQ(count("CalendarEvent/set"), 0u);
  // A resource that already names those times is the server copy: repeated, it answers its reference and
  // writes nothing.
  const std::string stamped = ical_event("meet-2", "Review", "CREATED:20250601T120000Z\r\n");
  const std::string at_server_time =
      stamped.substr(0, stamped.find("DTSTAMP:")) + "DTSTAMP:20250601T120000Z" +
      stamped.substr(stamped.find("DTSTAMP:") + std::string("DTSTAMP:20250101T090000Z").size());
  auto first = run(cal().save_event(item("c1"), at_server_time, std::nullopt, false));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  jmap_.clear_calls();
  auto again = run(cal().save_event(item("c1"), at_server_time, std::nullopt, false));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("CalendarEvent/set"), 0u);
  // The same UID with other content.
  auto other = run(cal().save_event(item("c1"), ical_event("meet-1", "Something else"), std::nullopt, false));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ProviderError::conflict());
  EXPECT_EQ(jmap_.calendars().event_count("u1"), 2u);
  // The text fetched back is the event.
  auto fetched = run(cal().fetch_event(*saved));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display_text();
  EXPECT_NE(fetched->find("SUMMARY:Planning"), std::string::npos);
  EXPECT_NE(fetched->find("LOCATION:Room 2"), std::string::npos);
  auto exported = run(cal().export_event(*saved));
  EXPECT_EQ(exported, fetched);
}

TEST_F(JmapCalendarTest, UpdatesReplaceTheWholeEventUnderItsState) {
  connect();
  auto saved = run(
      cal().save_event(item("c1"), ical_event("u-1", "First", "LOCATION:Room 2\r\n"), std::nullopt, false));
  ASSERT_TRUE(saved.has_value()) << saved.error().display_text();
  const std::string state = jmap_.calendars().state();
  jmap_.clear_calls();
  auto updated = run(cal().save_event(item("c1"), ical_event("u-1", "Second"), *saved, false));
  ASSERT_TRUE(updated.has_value()) << updated.error().display_text();
  EXPECT_NE(updated->remote_rev, saved->remote_rev);
  EXPECT_EQ(updated->remote_id, saved->remote_id);
  Json patch;
  for (const auto& call : jmap_.calls()) {
    const Json& m = call["methodCalls"][0];
    if (m[0] != "CalendarEvent/set") continue;
    EXPECT_EQ(m[1]["ifInState"], state);
    patch = m[1]["update"][saved->remote_id];
  }
  EXPECT_EQ(patch["title"], "Second");
  EXPECT_TRUE(patch.contains("locations") && patch["locations"].is_null()) << patch.dump();
  // Every other member of the server copy that the resource lacks is cleared ("created", which the server
  // filled in), server-set members never.
  EXPECT_TRUE(patch.contains("created") && patch["created"].is_null()) << patch.dump();
  for (const char* server_set : {"utcStart", "utcEnd", "calendarIds", "id"})
    EXPECT_FALSE(patch.contains(server_set)) << server_set;
  auto stored = jmap_.calendars().event("u1", saved->remote_id);
  EXPECT_FALSE(stored->contains("locations"));
  EXPECT_FALSE(stored->contains("created"));
  EXPECT_EQ((*stored)["sequence"], 1);

  // The old revision again: the server holds other content now.
  auto stale = run(cal().save_event(item("c1"), ical_event("u-1", "Third"), *saved, false));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), ProviderError::conflict());
  // The old revision with the content the server already holds: done, nothing written. The content is the
  // server copy's whole, its "sequence" moved on by the update and its own time in "updated" included; the
  // same resource without them is other content.
  const std::string second = ical_event("u-1", "Second", "SEQUENCE:1\r\n");
  const std::string held =
      second.substr(0, second.find("DTSTAMP:")) + "DTSTAMP:20250601T120000Z" +
      second.substr(second.find("DTSTAMP:") + std::string("DTSTAMP:20250101T090000Z").size());
  jmap_.clear_calls();
  auto done = run(cal().save_event(item("c1"), held, *saved, false));
  ASSERT_TRUE(done.has_value()) << done.error().display_text();
  EXPECT_EQ(*done, *updated);
  auto differs = run(cal().save_event(item("c1"), ical_event("u-1", "Second"), *saved, false));
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error(), ProviderError::conflict());
  EXPECT_EQ(count("CalendarEvent/set"), 0u);
  // No revision at all: refused before any request.
  jmap_.clear_calls();
  auto blind = run(cal().save_event(item("c1"), ical_event("u-1", "Fourth"), item(saved->remote_id), false));
  ASSERT_FALSE(blind.has_value());
  EXPECT_EQ(blind.error(), ProviderError::conflict());
  EXPECT_TRUE(jmap_.methods().empty());
  // The server's state moved between the read and the write.
  jmap_.fail_next("CalendarEvent/set", "stateMismatch");
  auto raced = run(cal().save_event(item("c1"), ical_event("u-1", "Fifth"), *updated, false));
  ASSERT_FALSE(raced.has_value());
  EXPECT_EQ(raced.error(), ProviderError::conflict());
  // An event that moved to another calendar, or one with another UID.
  Json moved = *jmap_.calendars().event("u1", saved->remote_id);
  moved["calendarIds"] = Json{{"c9", true}};
  jmap_.calendars().put_event("u1", moved);
  auto current = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_TRUE(current.has_value());
  RemoteRef now = item(saved->remote_id, std::nullopt);
  auto moved_save =
      run(cal().save_event(item("c1"), ical_event("u-1", "Sixth"),
                           RemoteRef{kCalendarAccount, saved->remote_id, updated->remote_rev}, false));
  ASSERT_FALSE(moved_save.has_value());
  EXPECT_EQ(moved_save.error(), ProviderError::conflict());
  (void)now;
}

TEST_F(JmapCalendarTest, DeletionsAndRefusals) {
  connect();
  auto saved = run(cal().save_event(item("c1"), ical_event("d-1", "Gone soon"), std::nullopt, false));
  ASSERT_TRUE(saved.has_value());
  // A stale revision.
  auto stale = run(cal().delete_event(item(saved->remote_id, "ical-v2:" + std::string(64, '0')), false));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), ProviderError::conflict());
  // The plain revision reads but does not delete.
  jmap_.clear_calls();
  ASSERT_TRUE(run(cal().delete_event(*saved, true)).has_value());
  EXPECT_FALSE(jmap_.calendars().event("u1", saved->remote_id).has_value());
  // Already gone: success without a write.
  jmap_.clear_calls();
  ASSERT_TRUE(run(cal().delete_event(*saved, true)).has_value());
  EXPECT_EQ(count("CalendarEvent/set"), 0u);
  // Replies and availability are not offered, and nothing is asked of the server.
  jmap_.clear_calls();
  auto reply =
      run(cal().respond_to_invitation(*saved, quillpost_contracts::model::PartStat::Accepted, std::nullopt));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ProviderError::unsupported("Calendar invitation replies"));
  auto busy = run(cal().free_busy({"a@example.org"}, kRange));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ProviderError::unsupported("Calendar availability"));
  EXPECT_TRUE(jmap_.methods().empty());
}

TEST_F(JmapCalendarTest, WriteAnswersThatDoNotAcknowledge) {
  connect();
  auto saved = run(cal().save_event(item("c1"), ical_event("w-1", "Written"), std::nullopt, false));
  ASSERT_TRUE(saved.has_value());
  auto set_answer = [&](Json result) {
    result["accountId"] = "u1";
    Json body{{"methodResponses", Json::array({Json::array({"CalendarEvent/set", result, "qp0"})})}};
    jmap_.answer_next("CalendarEvent/set",
                      quillpost_test_support::fake_https::Response::json(200, body.dump()));
  };
  struct Case {
    const char* name;
    Json answer;
    bool remove;  // a deletion, else an update
    ProviderError error;
  } cases[] = {
      {"destroyed lacks the id", Json{{"destroyed", Json::array({"other"})}}, true,
       ProviderError::protocol("Calendar deletion was not acknowledged")},
      {"no destroyed list", Json::object(), true, ProviderError::protocol("JMAP ID list is missing")},
      {"refused as gone", Json{{"notDestroyed", Json{{saved->remote_id, Json{{"type", "notFound"}}}}}}, true,
       ProviderError::not_found()},
      {"updated lacks the id", Json{{"updated", Json::object()}}, false,
       ProviderError::protocol("Calendar update was not acknowledged")},
      {"refused for the state",
       Json{{"notUpdated", Json{{saved->remote_id, Json{{"type", "stateMismatch"}}}}}}, false,
       ProviderError::conflict()},
  };
  for (const auto& c : cases) {
    set_answer(c.answer);
    std::expected<void, ProviderError> result;
    if (c.remove) {
      result = run(cal().delete_event(*saved, false));
    } else {
      auto written = run(cal().save_event(item("c1"), ical_event("w-1", "Rewritten"), *saved, false));
      if (!written) result = std::unexpected(written.error());
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().display_text();
  }
}

TEST_F(JmapCalendarTest, PlainRevisionFetches) {
  Json object = event_json("p", "2025-03-01T10:00:00", "Plain");
  std::string id = jmap_.calendars().put_event("u1", object);
  connect();
  // What the first read answers (without "iCalendar", which is read by name only).
  Json first = *jmap_.calendars().plain_read("u1", id);
  std::string plain = quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(first.dump()));
  auto fetched = run(cal().fetch_event(item(id, plain)));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display_text();
  EXPECT_NE(fetched->find("SUMMARY:Plain"), std::string::npos);
  auto deleted = run(cal().delete_event(item(id, plain), false));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), ProviderError::conflict());
}

TEST_F(JmapCalendarTest, ReadOnlySessionsReadButDoNotWrite) {
  Json session = jmap_.default_session();
  session["accounts"]["u1"]["isReadOnly"] = true;
  std::string id = jmap_.calendars().put_event("u1", event_json("r", "2025-03-01T10:00:00", "Read"));
  jmap_.set_session(session);
  connect();
  auto sync_result = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_TRUE(sync_result.has_value());
  auto fetched = run(cal().fetch_event(sync_result->created.at(0).remote));
  EXPECT_TRUE(fetched.has_value());
  auto calendars = run(cal().list_calendars());
  ASSERT_TRUE(calendars.has_value());
  EXPECT_FALSE(calendars->at(0).can_write);
  (void)id;
}

TEST_F(JmapCalendarTest, ImportsAreIdempotentByUid) {
  connect();
  // A resource whose UID is not the one expected: nothing is sent.
  auto wrong = run(cal().import_event(item("c1"), ical_event("a", "A"), "b"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), ProviderError::protocol("Calendar import UID does not match its resource"));
  EXPECT_TRUE(jmap_.methods().empty());
  auto first = run(cal().import_event(item("c1"), ical_event("imp", "Imported"), "imp"));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  auto second = run(cal().import_event(item("c1"), ical_event("imp", "Imported"), "imp"));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  EXPECT_TRUE(first->is_imported());
  EXPECT_EQ(*second, quillpost_contracts::support::ImportOutcome::already_present(first->remote()));
  // Other content under the UID: the held event stands.
  auto third = run(cal().import_event(item("c1"), ical_event("imp", "Different"), "imp"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->remote(), first->remote());
  EXPECT_EQ(jmap_.calendars().event_count("u1"), 1u);
  EXPECT_EQ((*jmap_.calendars().event("u1", first->remote().remote_id))["title"], "Imported");
}

// What an import or a transfer import answered, without its outcome.
boost::asio::awaitable<std::expected<void, ProviderError>> import_answer(
    quillpost_contracts::provider::CalendarProvider* calendars, std::string ical, std::string uid) {
  QP_CO_LET(auto done, calendars->import_event(item("c1"), std::move(ical), std::move(uid)));
  (void)done;
  co_return std::expected<void, ProviderError>();
}
boost::asio::awaitable<std::expected<void, ProviderError>> transfer_answer(
    quillpost_contracts::provider::CalendarProvider* calendars, std::optional<std::string> revision) {
  quillpost_contracts::support::EventTransfer transfer{item("e1", std::move(revision)), ical_event("t", "T")};
  QP_CO_LET(auto done, calendars->import_transfer_event(item("c1"), std::move(transfer)));
  (void)done;
  co_return std::expected<void, ProviderError>();
}

// An import checks what it is given before it takes the account's session: on an account not connected,
// a resource that does not match its UID, text that is no event and a receipt without an event revision
// are answered as such; only an import that passes its checks meets the missing session.
TEST_F(JmapCalendarTest, ImportsAreCheckedBeforeTheSessionIsTaken) {
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<std::expected<void, ProviderError>>()> import;
    ProviderError expected;
  };
  auto plain = [this](std::string ical, std::string uid) {
    return [calendars = &cal(), ical, uid] { return import_answer(calendars, ical, uid); };
  };
  auto transfer = [this](std::optional<std::string> revision) {
    return [calendars = &cal(), revision] { return transfer_answer(calendars, revision); };
  };
  const Case cases[] = {
      {"another UID", plain(ical_event("a", "A"), "b"),
       ProviderError::protocol("Calendar import UID does not match its resource")},
      {"a task, not an event",
       plain("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:t\r\n"
             "DTSTAMP:20250101T090000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
             "t"),
       ProviderError::protocol("Calendar contains no events")},
      {"a receipt without a revision", transfer(std::nullopt), ProviderError::conflict()},
      {"a receipt with a plain digest", transfer(std::string(64, 'a')), ProviderError::conflict()},
      {"an import that passes its checks", plain(ical_event("a", "A"), "a"),
       ProviderError::auth(AuthError::SignInRequired)},
      {"a transfer that passes its checks", transfer("ical-v2:" + std::string(64, 'a')),
       ProviderError::auth(AuthError::SignInRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run(c.import());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected) << answer.error().display_text();
  }
  EXPECT_TRUE(jmap_.methods().empty());
}

// One event per UID in the account, whatever its calendars: a second calendar of the account takes a copy
// only under a UID of its own, and a refused one is reported, not taken for the event already there.
TEST_F(JmapCalendarTest, AUidLivesInOneEventOfTheAccount) {
  jmap_.calendars().add_simple_calendar("u1", "c2", "Work");
  connect();
  auto first = run(cal().import_event(item("c1"), ical_event("one", "Once"), "one"));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  auto beside = run(cal().import_event(item("c2"), ical_event("one", "Once"), "one"));
  EXPECT_FALSE(beside.has_value());
  auto own = run(cal().import_event(item("c2"), ical_event("one-copy", "Once"), "one-copy"));
  ASSERT_TRUE(own.has_value()) << own.error().display_text();
  EXPECT_NE(own->remote().remote_id, first->remote().remote_id);
  EXPECT_EQ(jmap_.calendars().event_count("u1"), 2u);
}

TEST_F(JmapCalendarTest, ConcurrentImportsOfOneUidWriteOnce) {
  connect();
  auto both = [](quillpost_contracts::provider::CalendarProvider* calendars)
      -> boost::asio::awaitable<
          std::pair<std::expected<quillpost_contracts::support::ImportOutcome, ProviderError>,
                    std::expected<quillpost_contracts::support::ImportOutcome, ProviderError>>> {
    auto [a, b] = co_await quillpost_platform::when_all(
        calendars->import_event(item("c1"), ical_event("same", "Same"), "same"),
        calendars->import_event(item("c1"), ical_event("same", "Same"), "same"));
    co_return std::pair{std::move(a), std::move(b)};
  };
  auto [a, b] = run(both(&cal()));
  ASSERT_TRUE(a.has_value()) << a.error().display_text();
  ASSERT_TRUE(b.has_value()) << b.error().display_text();
  EXPECT_EQ(a->remote(), b->remote());
  EXPECT_EQ(jmap_.calendars().event_count("u1"), 1u);
  EXPECT_EQ(count("CalendarEvent/set"), 1u);
}

TEST_F(JmapCalendarTest, TransferImportsAgainstTheirReceipt) {
  connect();
  auto receipt = run(cal().import_event(item("c1"), ical_event("tr", "Transfer"), "tr"));
  ASSERT_TRUE(receipt.has_value());
  // A receipt revision without the event revision's prefix: Conflict, nothing sent.
  jmap_.clear_calls();
  auto plain = run(cal().import_transfer_event(
      item("c1"), {item(receipt->remote().remote_id, std::string(64, 'a')), ical_event("tr", "Transfer")}));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), ProviderError::conflict());
  EXPECT_TRUE(jmap_.methods().empty());
  // Unchanged destination: updated in place, a new revision.
  auto updated =
      run(cal().import_transfer_event(item("c1"), {receipt->remote(), ical_event("tr", "Transfer v2")}));
  ASSERT_TRUE(updated.has_value()) << updated.error().display_text();
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->remote_id, receipt->remote().remote_id);
  EXPECT_NE((*updated)->remote_rev, receipt->remote().remote_rev);
  // The old receipt, destination changed since, but to what is being brought over: its current reference.
  jmap_.clear_calls();
  auto same =
      run(cal().import_transfer_event(item("c1"), {receipt->remote(), ical_event("tr", "Transfer v2")}));
  ASSERT_TRUE(same.has_value()) << same.error().display_text();
  EXPECT_EQ(**same, **updated);
  EXPECT_EQ(count("CalendarEvent/set"), 0u);
  // Changed to something else: Conflict.
  auto differs =
      run(cal().import_transfer_event(item("c1"), {receipt->remote(), ical_event("tr", "Transfer v3")}));
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error(), ProviderError::conflict());
  // Gone: NotFound.
  jmap_.calendars().remove_event("u1", receipt->remote().remote_id);
  auto gone = run(cal().import_transfer_event(item("c1"), {**updated, ical_event("tr", "Transfer v2")}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ProviderError::not_found());
}

}  // namespace

namespace {

// The request is judged before the account's session is asked for: an empty range is refused as such also
// on an account that is not open, which itself answers that sign-in is needed.
TEST_F(JmapCalendarTest, AnEmptyRangeIsRefusedBeforeTheSessionIsAskedFor) {
  const DateRange empty{kRange.from, kRange.from};
  auto refused = run(cal().sync_events(item("c1"), std::nullopt, empty));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::protocol("Calendar date range is empty"));
  auto closed = run(cal().sync_events(item("c1"), std::nullopt, kRange));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), quillpost_contracts::provider::ProviderErrorKind::Auth);
}

}  // namespace
