// The calendar reading tools over a real core: one calendar in each of two accounts, one appointment in
// each, and a grant of the first account.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/calendar_reading.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AccountScope;
using quillpost_agents::Grant;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

class CalendarReadingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    a = add_account("a@example.org");
    b = add_account("b@example.org");
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(900," + std::to_string(a) +
             ",'Work','#112233','work')");
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(901," + std::to_string(b) +
             ",'Home','#445566','home')");
    in_a = add_event_row(900, RemoteRef{LocalId::from_row(a), "a.ics", "1"}, "a-uid",
                         quillpost_core::testing::appointment("a-uid"));
    in_b = add_event_row(901, RemoteRef{LocalId::from_row(b), "b.ics", "1"}, "b-uid",
                         quillpost_core::testing::appointment("b-uid"));
    quillpost_agents::tools::add_calendar_reading_tools(tools);
  }

  Grant grant_of_a() const { return grant_of({a}); }

  std::int64_t a = 0, b = 0, in_a = 0, in_b = 0;
};

TEST_F(CalendarReadingTools, EveryRefusalHasItsFixedRecord) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  const std::string window(quillpost_agents::tools::texts::kEventWindow);
  const std::string invalid(quillpost_agents::texts::kInvalidRequestFields);
  const auto range = [](std::string calendar, std::string from, std::string to) {
    return json{{"calendar_id", std::move(calendar)}, {"from", std::move(from)}, {"to", std::move(to)}};
  };
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"calendars_list takes no argument",
       "calendars_list",
       {{"calendar_id", "900"}},
       "Protocol",
       "Unknown tool argument"},
      {"calendar of another account", "events_list",
       range("901", "2025-03-01T00:00:00Z", "2025-03-31T00:00:00Z"), "Forbidden", forbidden},
      // The calendar is refused before the window is read.
      {"calendar of another account, bad window", "events_list", range("901", "soon", "later"), "Forbidden",
       forbidden},
      {"unknown calendar", "events_list", range("424242", "2025-03-01T00:00:00Z", "2025-03-31T00:00:00Z"),
       "Forbidden", forbidden},
      {"missing calendar",
       "events_list",
       {{"from", "2025-03-01T00:00:00Z"}, {"to", "2025-03-02T00:00:00Z"}},
       "Protocol",
       "Required ID is missing"},
      {"from not a date-time", "events_list", range("900", "tomorrow", "2025-03-02T00:00:00Z"), "Protocol",
       invalid},
      {"to missing",
       "events_list",
       {{"calendar_id", "900"}, {"from", "2025-03-01T00:00:00Z"}},
       "Protocol",
       invalid},
      {"to as a number",
       "events_list",
       {{"calendar_id", "900"}, {"from", "2025-03-01T00:00:00Z"}, {"to", 1741000000}},
       "Protocol",
       invalid},
      {"empty window", "events_list", range("900", "2025-03-01T00:00:00Z", "2025-03-01T00:00:00Z"),
       "Protocol", window},
      {"window backwards", "events_list", range("900", "2025-03-02T00:00:00Z", "2025-03-01T00:00:00Z"),
       "Protocol", window},
      {"31 days and a second", "events_list", range("900", "2025-03-01T00:00:00Z", "2025-04-01T00:00:01Z"),
       "Protocol", window},
      {"appointment of another account",
       "events_get",
       {{"id", std::to_string(in_b)}},
       "Forbidden",
       forbidden},
      // The core's own failure for an appointment that does not exist.
      {"unknown appointment", "events_get", {{"id", "424242"}}, "NotFound", "Item not found"},
  };
  for (const Case& c : cases) {
    auto outcome = call(c.tool, c.arguments, grant_of_a());
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
}

TEST_F(CalendarReadingTools, ReadsStayInsideTheGrant) {
  auto calendars = call("calendars_list", json::object(), grant_of_a());
  ASSERT_TRUE(calendars) << calendars.error().message;
  ASSERT_EQ(calendars->size(), 1U) << calendars->dump();
  EXPECT_EQ((*calendars)[0]["calendar"]["id"], "900");

  Grant none = grant_of_a();
  none.account_ids.clear();
  auto empty = call("calendars_list", json::object(), none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::array());

  // Exactly 31 days is accepted, and with a fraction of a second more.
  for (const std::string to : {"2025-03-31T00:00:00Z", "2025-03-31T00:00:00.5Z"}) {
    auto listed = call("events_list", {{"calendar_id", "900"}, {"from", "2025-02-28T00:00:00Z"}, {"to", to}},
                       grant_of_a());
    ASSERT_TRUE(listed) << to << ": " << listed.error().message;
    ASSERT_EQ((*listed)["events"].size(), 1U) << listed->dump();
    EXPECT_EQ((*listed)["events"][0]["start"], "2025-03-10T09:00:00Z");
    EXPECT_EQ((*listed)["events"][0]["calendar_id"], "900");
    EXPECT_EQ((*listed)["truncated"], false);
  }

  auto event = call("events_get", {{"id", std::to_string(in_a)}}, grant_of_a());
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ((*event)["id"], std::to_string(in_a));
  EXPECT_EQ((*event)["revision"].size(), 32U);
}

// A range over an appointment the calendar cannot read fails with the range's own error: the tool never
// lists part of a range.
TEST_F(CalendarReadingTools, AnUnreadableAppointmentFailsTheRange) {
  std::string backwards = quillpost_core::testing::appointment("back-uid");
  backwards.replace(backwards.find("DTEND:20250310T100000Z"), 22, "DTEND:20250310T080000Z");
  add_event_row(900, RemoteRef{LocalId::from_row(a), "back.ics", "1"}, "back-uid", backwards);
  auto listed =
      call("events_list",
           {{"calendar_id", "900"}, {"from", "2025-03-10T00:00:00Z"}, {"to", "2025-03-11T00:00:00Z"}},
           grant_of_a());
  ASSERT_FALSE(listed) << listed->dump();
  EXPECT_EQ(listed.error().code.name(), "Protocol");
  EXPECT_EQ(listed.error().message, "Invalid data or provider response: DTEND must follow DTSTART");
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The records are the event's own members, the detail with its revision, and nothing added.
TEST_F(CalendarReadingTools, RecordsCarryOnlyTheirOwnMembers) {
  const std::vector<std::string> event_keys = {
      "all_day",     "attachments", "attendees",     "calendar_id",    "description", "end",
      "etag",        "id",          "ical_blob_ref", "location",       "master_id",   "meet",
      "my_partstat", "organizer",   "os_index_at",   "os_index_state", "recurrence",  "recurrence_id",
      "reminders",   "remote",      "start",         "status",         "title",       "transparency",
      "tz",          "uid"};
  std::vector<std::string> sorted_event_keys = event_keys;
  std::sort(sorted_event_keys.begin(), sorted_event_keys.end());
  std::vector<std::string> detail_keys = event_keys;
  detail_keys.push_back("revision");
  std::sort(detail_keys.begin(), detail_keys.end());
  auto event = call("events_get", {{"id", std::to_string(in_a)}}, grant_of_a());
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(keys_of(*event), detail_keys);

  auto listed =
      call("events_list",
           {{"calendar_id", "900"}, {"from", "2025-03-01T00:00:00Z"}, {"to", "2025-03-31T00:00:00Z"}},
           grant_of_a());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(keys_of(*listed), (std::vector<std::string>{"events", "truncated"}));
  ASSERT_EQ((*listed)["events"].size(), 1U) << listed->dump();
  EXPECT_EQ(keys_of((*listed)["events"][0]), sorted_event_keys);

  auto calendars = call("calendars_list", json::object(), grant_of_a());
  ASSERT_TRUE(calendars) << calendars.error().message;
  ASSERT_EQ(calendars->size(), 1U) << calendars->dump();
  EXPECT_EQ(keys_of((*calendars)[0]), (std::vector<std::string>{"calendar", "display_colour", "is_visible"}));
  EXPECT_FALSE((*calendars)[0]["calendar"].contains("untrusted_fields"));
}

}  // namespace
