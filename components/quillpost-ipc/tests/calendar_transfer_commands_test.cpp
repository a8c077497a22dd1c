// "events.copy" and "events.move" as the page calls them: the count of appointments they take and the
// job they answer.

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

// Checks how many appointments one transfer accepts, which job it records, and that an appointment
// already in transfer is refused. save() creates the appointments and id_list() turns their ids
// into the payload's array. The cases share one store and run in order, because an accepted
// transfer keeps its appointments occupied.
class CalendarTransferCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }

  // The number goes into the creation token so that each draft has its own. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value; a failure yields an empty id.
  std::string save(const std::string& calendar, int n) {
    const std::string draft =
        R"({"sendInvites":false,"event":{"calendar_id":")" + calendar +
        R"(","creation_token":"transfer-draft-0123456789-)" + std::to_string(n) +
        R"(","title":"T","description":"","location":"","start":"2025-03-11T08:30:00Z",)"
        R"("end":"2025-03-11T09:00:00Z","all_day":false,"attendees":[],"reminders":[],)"
        R"("status":"Confirmed","transparency":"Busy","attachments":[]}})";
    Answer saved = call("events.upsert", draft);
    EXPECT_TRUE(saved.ok) << saved.json;
    return saved.ok ? std::string(saved.tree()["event"]["id"]) : std::string();
  }
};

// Ids 7 and 8 become ["7","8"], and an empty list becomes [].
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]";
}

TEST_F(CalendarTransferCommandsTest, CountsAndJobKinds) {
  Answer calendars = call("calendars.list");
  ASSERT_TRUE(calendars.ok) << calendars.json;
  const std::string source = calendars.tree()[0]["calendar"]["id"];
  const auto local = core().local_folders().value();
  exec_sql(
      "UPDATE accounts SET capabilities_json=json_set(capabilities_json,'$.calendar',json('true')) WHERE "
      "id=" +
      std::to_string(local));
  exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(5000," + std::to_string(local) +
           ",'Other','#000000','other')");

  std::vector<std::string> ids;
  // One more than the limit of 256, so the same list serves the refused case and both accepted
  // ones.
  for (int n = 0; n < 257; ++n) ids.push_back(save(source, n));
  // save() does not stop the test by itself, so this keeps empty ids out of the cases.
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* command;
    std::vector<std::string> ids;
    const char* kind;  // nullptr: refused
  };
  const std::vector<std::string> first(ids.begin(), ids.begin() + 256);
  // The refused move of 257 must occupy nothing, or the two cases after it would fail. The copy
  // takes the first 256 and the move takes the one left over.
  const Case cases[] = {
      {"events.copy", {}, nullptr},
      {"events.move", ids, nullptr},
      {"events.copy", first, "CopyEvents"},
      {"events.move", {ids.back()}, "MoveEvents"},
  };
  for (const auto& c : cases) {
    Answer answer = call(c.command, R"({"ids":)" + id_list(c.ids) + R"(,"targetCalendarId":"5000"})");
    if (c.kind == nullptr) {
      ASSERT_FALSE(answer.ok) << c.command;
      EXPECT_NE(answer.json.find("Select between 1 and 256 appointments"), std::string::npos) << answer.json;
    } else {
      ASSERT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(answer.tree()["kind"], c.kind);
      EXPECT_EQ(answer.tree()["progress"]["total"], c.ids.size());
      EXPECT_EQ(answer.tree()["target"]["calendar_ids"][0], "5000");
    }
  }
  // An appointment already on its way is refused a second time.
  Answer twice = call("events.copy", R"({"ids":)" + id_list({ids.back()}) + R"(,"targetCalendarId":"5000"})");
  // Jobs are not run in this fixture by default, so the move recorded in the last case is still
  // pending and blocks a copy as well.
  ASSERT_FALSE(twice.ok);
  EXPECT_NE(twice.json.find("Appointment is being transferred"), std::string::npos) << twice.json;
}

}  // namespace
}  // namespace quillpost_ipc::testing
