// The calendar commands as the page calls them: list, palette, a new appointment, the week it is in,
// its detail, and its deletion with the revision the page was given; meeting links and free/busy.

#include "bridge_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"

namespace quillpost_ipc::testing {
namespace {

// Drives the calendar, contact, task list and meeting commands through the fixture's call(), so a
// step sends JSON text and reads JSON text back as the page would. SetUp opens a new core for each
// test, and the calendar or address book it starts with supplies the id spliced into later
// payloads. Ids and revisions answered by one command feed the next, so the order of calls within
// a test matters. Exchange accounts, task lists and capabilities are written straight into the
// store with exec_sql, and server availability comes from a fake provider registered with the
// scheduler.
class CalendarCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

// Follows one weekly series from creation to a partial deletion. The three occurrences fall on 11,
// 18 and 25 March 2025, so the March range counts 3 before the deletion and 2 after it.
TEST_F(CalendarCommandsTest, AnAppointmentGoesThroughTheBridge) {
  Answer palette = call("calendars.palette");
  ASSERT_TRUE(palette.ok) << palette.json;
  ASSERT_EQ(palette.tree().size(), 64u);
  EXPECT_EQ(palette.tree()[0], "#E1190E");

  Answer calendars = call("calendars.list");
  ASSERT_TRUE(calendars.ok) << calendars.json;
  ASSERT_EQ(calendars.tree().size(), 1u);
  // The id is a JSON string and is put back between quotes in the payloads below; indexing [0]
  // relies on the size check just above.
  const std::string calendar = calendars.tree()[0]["calendar"]["id"];
  EXPECT_EQ(calendars.tree()[0]["is_visible"], true);

  const std::string draft =
      R"({"sendInvites":false,"event":{"calendar_id":")" + calendar +
      R"(","creation_token":"page-draft-0123456789","title":"Dentist","description":"","location":"",
      "start":"2025-03-11T08:30:00Z","end":"2025-03-11T09:00:00Z","all_day":false,"attendees":[],
      "reminders":[{"minutes_before":15,"description":null}],"status":"Confirmed","transparency":"Busy",
      "attachments":[],"recurrence":{"rrule":"FREQ=WEEKLY;COUNT=3","rdates":[],"exdates":[]}}})";
  Answer saved = call("events.upsert", draft);
  ASSERT_TRUE(saved.ok) << saved.json;
  const auto detail = saved.tree();
  EXPECT_EQ(detail["event"]["title"], "Dentist");
  EXPECT_EQ(detail["event"]["reminders"][0]["minutes_before"], 15);

  Answer month = call("events.range", R"({"from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z"})");
  ASSERT_TRUE(month.ok) << month.json;
  ASSERT_EQ(month.tree().size(), 3u);
  EXPECT_EQ(month.tree()[1]["start"], "2025-03-18T08:30:00Z");
  // An occurrence is named by its start in UTC in compact form: the second one,
  // 2025-03-18T08:30:00Z, becomes 20250318T083000Z. The deletion below passes this same text to
  // pick that occurrence.
  EXPECT_EQ(month.tree()[1]["recurrence_id"], "RECURRENCE-ID:20250318T083000Z");

  const std::string id = detail["event"]["id"];
  Answer got = call("events.get", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.tree()["revision"], detail["revision"]);

  // dump() keeps the revision in its JSON form, quotes included if it is a string, so it can be
  // spliced in without knowing its type.
  const std::string revision = detail["revision"].dump();
  // With a recurrenceId the deletion takes out a single occurrence and leaves the series in place.
  // It also changes the revision, which the next call depends on.
  Answer one =
      call("events.delete", R"({"id":")" + id + R"(","expectedRevision":)" + revision +
                                R"(,"recurrenceId":"RECURRENCE-ID:20250318T083000Z","notify":false})");
  ASSERT_TRUE(one.ok) << one.json;
  // The occurrence went; the old revision no longer deletes anything.
  Answer stale = call("events.delete",
                      R"({"id":")" + id + R"(","expectedRevision":)" + revision + R"(,"notify":false})");
  // Without a recurrenceId this call addresses the whole series, but it carries the revision from
  // before the occurrence was removed. The refusal keeps a page with an outdated view from
  // deleting something it has not seen.
  ASSERT_FALSE(stale.ok);
  EXPECT_NE(stale.json.find("reload before deleting"), std::string::npos) << stale.json;
  month = call("events.range", R"({"from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z"})");
  ASSERT_TRUE(month.ok);
  // The occurrences of 11 and 25 March remain, which also shows that the refused deletion left the
  // series alone.
  EXPECT_EQ(month.tree().size(), 2u);

  // January 2025 to June 2026 spans 516 days, well past the 366 allowed, so the command refuses
  // the range instead of shortening it.
  Answer wide = call("events.range", R"({"from":"2025-01-01T00:00:00Z","to":"2026-06-01T00:00:00Z"})");
  ASSERT_FALSE(wide.ok);
  EXPECT_NE(wide.json.find("Select a calendar range of at most 366 days"), std::string::npos) << wide.json;
}

// Series that cannot be listed whole: the command gives the range as one answer or fails.
TEST_F(CalendarCommandsTest, ARangeThatCannotBeListedWholeFails) {
  const std::string calendar = call("calendars.list").tree()[0]["calendar"]["id"];
  // BYSECOND names every value from 0 to 59, so the rule skips no second and yields 86,400
  // occurrences a day until the end of 2099.
  const std::string every_second = [] {
    std::string rule = "FREQ=SECONDLY;UNTIL=20991231T235959Z;BYSECOND=0";
    for (int i = 1; i < 60; ++i) rule += "," + std::to_string(i);
    return rule;
  }();
  // The fragment begins with the quote that closes the title, so a caller ends its own text inside
  // the title string. It leaves the event object open for the start, end and optional recurrence
  // that follow.
  const std::string common =
      R"(","description":"","location":"","all_day":false,"attendees":[],"reminders":[],
      "status":"Confirmed","transparency":"Busy","attachments":[])";
  // A plain appointment inside the queried day. It could be listed without trouble, so a failure
  // for that day shows that the command does not hand out the part it managed to expand.
  Answer lunch =
      call("events.upsert", R"({"sendInvites":false,"event":{"calendar_id":")" + calendar +
                                R"(","creation_token":"whole-lunch-0123456789","title":"Lunch)" + common +
                                R"(,"start":"2027-01-04T12:00:00Z","end":"2027-01-04T13:00:00Z"}})");
  ASSERT_TRUE(lunch.ok) << lunch.json;
  Answer ticks =
      call("events.upsert", R"({"sendInvites":false,"event":{"calendar_id":")" + calendar +
                                R"(","creation_token":"whole-ticks-0123456789","title":"Ticks)" + common +
                                R"(,"start":"2027-01-01T00:00:00Z","end":"2027-01-01T00:00:01Z",
      "recurrence":{"rrule":")" +
                                every_second + R"(","rdates":[],"exdates":[]}}})");
  ASSERT_TRUE(ticks.ok) << ticks.json;

  // The day begins three days into the series, after 259,200 occurrences, and holds another 86,400
  // itself.
  Answer day = call("events.range", R"({"from":"2027-01-04T00:00:00Z","to":"2027-01-05T00:00:00Z"})");
  // If the command wrongly succeeded its answer could be enormous, so the failure message prints
  // just the first 200 characters.
  ASSERT_FALSE(day.ok) << day.json.substr(0, 200);
  EXPECT_NE(day.json.find("Recurrence limit reached; request a smaller range"), std::string::npos)
      << day.json;
}

// Saves a contact, finds it by search and deletes it with the revision it was saved under. The
// last lookup by id must fail, which proves the deletion took effect.
TEST_F(CalendarCommandsTest, AContactGoesThroughTheBridge) {
  Answer books = call("addressbooks.list");
  ASSERT_TRUE(books.ok) << books.json;
  ASSERT_EQ(books.tree().size(), 1u);
  const std::string book = books.tree()[0]["id"];

  Answer saved =
      call("contacts.upsert", R"({"contact":{"addressbook_id":")" + book +
                                  R"(","creation_token":"page-contact-0123456","display_name":"Grace",
      "given":"Grace","family":"Hopper","org":"Navy","title":"","notes":"",
      "emails":[{"label":"work","value":"grace@navy.example"}],"phones":[],"addresses":[]}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string id = saved.tree()["id"];

  // The query is in capitals while the contact has "Navy" as its organisation and "navy" in its
  // address, so a match needs a search that ignores case and looks beyond the name.
  Answer page = call("contacts.list", R"({"query":"NAVY","offset":0,"limit":50})");
  ASSERT_TRUE(page.ok) << page.json;
  ASSERT_EQ(page.tree().size(), 1u);
  EXPECT_EQ(page.tree()[0]["display_name"], "Grace");

  // The query is left out here, which the argument reader accepts; the limit of 0 is what gets
  // refused, as an error and not as an empty page.
  Answer refused = call("contacts.list", R"({"offset":0,"limit":0})");
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Contact query exceeds its limits"), std::string::npos) << refused.json;

  // For contacts the vcard_blob_ref of the saved answer serves as the expected revision. It is
  // dumped as JSON for the same reason as an event's revision.
  Answer deleted = call("contacts.delete", R"({"id":")" + id + R"(","expectedRevision":)" +
                                               saved.tree()["vcard_blob_ref"].dump() + "}");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  Answer gone = call("contacts.get", R"({"id":")" + id + R"("})");
  EXPECT_FALSE(gone.ok);
}

// Lists 3 and 2 are inserted in reverse order to show that the answer is sorted by id and not by
// insertion. Account 710 is marked as being removed through the settings row, so its list 9 must
// not appear.
TEST_F(CalendarCommandsTest, TaskListsOfEveryAccountAreListed) {
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
      "VALUES(700,'ews','Work','me@work.example','#112233',0,'{}',0),"
      "(710,'ews','Gone','me@gone.example','#112233',0,'{}',0)");
  exec_sql(
      "INSERT INTO task_lists(id,account_id,remote_id,name,can_write) VALUES(3,700,'b','Errands',1),"
      "(2,700,'a','Work',0),(9,710,'c','Old',1)");
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.710','true')");
  Answer lists = call("tasklists.list");
  ASSERT_TRUE(lists.ok) << lists.json;
  // By account id, then by list id: Local Folders (the first account) with the list it always has.
  ASSERT_EQ(lists.tree().size(), 3u);
  EXPECT_EQ(lists.tree()[0]["name"], "My tasks");
  EXPECT_EQ(lists.tree()[0]["remote"]["remote_id"], "local-tasks");
  EXPECT_EQ(lists.tree()[1]["name"], "Work");
  EXPECT_EQ(lists.tree()[2]["name"], "Errands");
  EXPECT_EQ(lists.tree()[2]["can_write"], true);
}

}  // namespace
}  // namespace quillpost_ipc::testing

namespace quillpost_ipc::testing {
namespace {

// Meeting links and free/busy as the page calls them: the argument forms, the answers' JSON and the
// error records.
TEST_F(CalendarCommandsTest, MeetingLinksAndFreeBusyGoThroughTheBridge) {
  // Covers meeting links first, then free/busy before and after an account with that capability
  // exists. The refusals must run before account 700 is inserted, since they rely on no account
  // being able to answer.
  Answer fresh = call("events.new_meet_link");
  ASSERT_TRUE(fresh.ok) << fresh.json;
  EXPECT_EQ(fresh.tree()["provider"], "Corvane");
  const std::string room = fresh.tree()["room_id"];
  EXPECT_EQ(room.size(), 32u);
  // The link's last path segment is the room id itself, so the two fields of the answer cannot
  // drift apart.
  EXPECT_TRUE(std::string(fresh.tree()["url"]).ends_with("/" + room));

  Answer calendars = call("calendars.list");
  ASSERT_TRUE(calendars.ok) << calendars.json;
  const std::string calendar = calendars.tree()[0]["calendar"]["id"];
  Answer saved = call("events.upsert", R"({"sendInvites":false,"event":{"calendar_id":")" + calendar +
                                           R"(","creation_token":"page-draft-meet-0123456789","title":"Sync",
      "description":"","location":"","start":"2025-03-11T08:30:00Z","end":"2025-03-11T09:00:00Z",
      "all_day":false,"attendees":[],"reminders":[],"status":"Confirmed","transparency":"Busy",
      "attachments":[]}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string id = saved.tree()["event"]["id"];
  Answer added = call("events.add_meet", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(added.ok) << added.json;
  Answer got = call("events.get", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.tree()["event"]["meet"], added.tree());
  // The appointment was saved with an empty location, and adding the meeting fills it with the
  // link.
  EXPECT_EQ(got.tree()["event"]["location"], added.tree()["url"]);
  Answer missing = call("events.add_meet", R"({"id":"999999"})");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("NotFound"), std::string::npos) << missing.json;

  // Closes the payload after an attendee list. The start carries an offset of +01:00, which is
  // 2026-03-09T23:00:00Z, so the range covers 25 hours and offsets must be read correctly.
  const std::string range = R"(,"from":"2026-03-10T00:00:00+01:00","to":"2026-03-11T00:00:00Z"})";
  Answer nobody =
      call("events.freebusy", R"({"attendees":[{"email":"ann@corp.example","name":null}])" + range);
  ASSERT_FALSE(nobody.ok);
  EXPECT_NE(nobody.json.find("Not supported: Connect an account that supports server availability."),
            std::string::npos)
      << nobody.json;
  // 10 March to 11 May is exactly 62 days, and the extra second puts it over. The limit is
  // reported although no account could answer yet, so it is checked before an account is sought.
  Answer too_long = call(
      "events.freebusy",
      R"({"attendees":[{"email":"ann@corp.example","name":null}],"from":"2026-03-10T00:00:00Z","to":"2026-05-11T00:00:01Z"})");
  ASSERT_FALSE(too_long.ok);
  EXPECT_NE(too_long.json.find("Choose up to 100 attendees and a date range of at most 62 days."),
            std::string::npos)
      << too_long.json;

  quillpost_contracts::provider::CapabilitySet capabilities;
  capabilities.freebusy = true;
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at,"
      "capabilities_json) VALUES(700,'ews','Work','me@work.example','#112233',0,'{}',0,'" +
      quillpost_contracts::json::to_json_text(capabilities) + "')");
  // The fake's account id must be the 700 of the row above, since the row declares the capability
  // and the session registered for the same id does the answering.
  auto server =
      quillpost_test_support::FakeProvider::create({quillpost_contracts::model::AccountKind::ExchangeEws,
                                                    quillpost_contracts::identity::LocalId::from_row(700)});
  // The two times are 2026-03-10 09:00 and 10:00 UTC, in seconds since the epoch. The second
  // attendee has no busy time and must still appear in the answer, with an empty list.
  server->set_free_busy(
      {{"Ann@Corp.example",
        {{quillpost_contracts::DateTime{1'773'133'200, 0}, quillpost_contracts::DateTime{1'773'136'800, 0}}}},
       {"bob@corp.example", {}}});
  scheduler->set_session(quillpost_contracts::identity::LocalId::from_row(700), server);
  Answer busy = call(
      "events.freebusy",
      R"({"attendees":[{"email":"Ann@Corp.example","name":"Ann"},{"email":"bob@corp.example","name":null}])" +
          range);
  ASSERT_TRUE(busy.ok) << busy.json;
  // Compared as parsed trees, so key order and spacing do not matter, while the order of attendees
  // does.
  EXPECT_EQ(
      busy.tree(),
      nlohmann::json::parse(
          R"([{"attendee":"Ann@Corp.example","busy":[{"from":"2026-03-10T09:00:00Z","to":"2026-03-10T10:00:00Z"}]},{"attendee":"bob@corp.example","busy":[]}])"));
}

}  // namespace
}  // namespace quillpost_ipc::testing
