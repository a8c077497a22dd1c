// The task commands as the page calls them: the lists, a new task and its retry, a page, the task, a
// change and its deletion with the revision the page was given; and what the bridge refuses to decode.

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

class TaskCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

// The steps depend on each other: the list's id goes into the draft, the saved task's id and
// revision go into the change, and the revision from before the change then serves as the stale
// one.
TEST_F(TaskCommandsTest, ATaskGoesThroughTheBridge) {
  Answer lists = call("tasklists.list");
  ASSERT_TRUE(lists.ok) << lists.json;
  // The core has one list before the test adds anything, and the draft below needs its id to have
  // somewhere to go.
  ASSERT_EQ(lists.tree().size(), 1u);
  EXPECT_EQ(lists.tree()[0]["name"], "My tasks");
  const std::string list = lists.tree()[0]["id"];

  // The draft has a creation_token and no id, which makes it a new task. It is kept in a variable
  // so that the retry can send exactly the same text.
  const std::string draft = R"({"draft":{"list_id":")" + list +
                            R"(","creation_token":"page-task-0123456789","title":"Call the plumber",
      "description":"Leak, kitchen","due":{"Date":"2026-04-02"},"status":"NeedsAction",
      "percent_complete":0,"priority":5}})";
  Answer saved = call("tasks.upsert", draft);
  ASSERT_TRUE(saved.ok) << saved.json;
  const auto detail = saved.tree();
  EXPECT_EQ(detail["task"]["title"], "Call the plumber");
  EXPECT_EQ(detail["task"]["due"]["Date"], "2026-04-02");
  EXPECT_EQ(detail["sync_state"], "local");
  EXPECT_EQ(detail["revision"], detail["task"]["vtodo_blob_ref"]);

  // The same creation_token must lead back to the task already made, so a page that lost the first
  // answer can send its draft again without ending up with two tasks.
  Answer retried = call("tasks.upsert", draft);
  ASSERT_TRUE(retried.ok) << retried.json;
  EXPECT_EQ(retried.tree()["task"]["id"], detail["task"]["id"]);

  // "PLUMB" has to find "Call the plumber", so the query matches part of a word and ignores case.
  // One row also shows that the retry added no second task.
  Answer page =
      call("tasks.list", R"({"listIds":[")" + list + R"("],"query":"PLUMB","offset":0,"limit":10})");
  ASSERT_TRUE(page.ok) << page.json;
  ASSERT_EQ(page.tree().size(), 1u);

  const std::string id = detail["task"]["id"];
  // dump() gives the revision as JSON text, which is why it goes into the payloads below without
  // quotes, unlike the ids.
  const std::string revision = detail["revision"].dump();
  // An id with an expected_revision makes this a change to the existing task. The draft leaves out
  // due, and the answer then has a null due: a field left out is cleared, not carried over from
  // the earlier version.
  Answer changed = call("tasks.upsert", R"({"draft":{"id":")" + id + R"(","list_id":")" + list +
                                            R"(","expected_revision":)" + revision +
                                            R"(,"title":"Call the plumber","description":"",
      "status":"Completed","percent_complete":100,"priority":5}})");
  ASSERT_TRUE(changed.ok) << changed.json;
  EXPECT_EQ(changed.tree()["task"]["status"], "Completed");
  EXPECT_TRUE(changed.tree()["task"]["due"].is_null());

  // This revision was read before the change, so it no longer matches. The refusal must leave the
  // task in place, or the deletion after it would have nothing to delete.
  Answer stale = call("tasks.delete", R"({"id":")" + id + R"(","expectedRevision":)" + revision + "}");
  ASSERT_FALSE(stale.ok);
  EXPECT_NE(stale.json.find("Task changed; reload before deleting"), std::string::npos) << stale.json;
  // The revision in the answer to the change is the current one, so a page can go on from that
  // answer without loading the task again.
  Answer deleted = call("tasks.delete", R"({"id":")" + id + R"(","expectedRevision":)" +
                                            changed.tree()["revision"].dump() + "}");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  Answer gone = call("tasks.get", R"({"id":")" + id + R"("})");
  ASSERT_FALSE(gone.ok);
  EXPECT_NE(gone.json.find("Item not found"), std::string::npos) << gone.json;
}

TEST_F(TaskCommandsTest, ArgumentsTheBridgeRefuses) {
  // Each case has one fault: a missing limit, a negative offset, a fractional limit, an id that is
  // not a number, a revision of only three elements, and a percent_complete of 256, one more than
  // an unsigned byte can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tasks.list", R"({"offset":0})"},
      {"tasks.list", R"({"offset":-1,"limit":10})"},
      {"tasks.list", R"({"offset":0,"limit":1.5})"},
      {"tasks.get", R"({"id":"x1"})"},
      {"tasks.delete", R"({"id":"1","expectedRevision":[1,2,3]})"},
      {"tasks.upsert", R"({"draft":{"list_id":"1","title":"t","description":"","status":"NeedsAction",
        "percent_complete":256,"priority":0}})"},
  };
  for (const auto& [name, args] : cases) {
    Answer answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << args;
  }
  // A limit of 201 is a valid number and decodes, so it is refused later, by the check on the size
  // of the query and with that check's own message.
  Answer limits = call("tasks.list", R"({"offset":0,"limit":201})");
  ASSERT_FALSE(limits.ok);
  EXPECT_NE(limits.json.find("Task query exceeds limits"), std::string::npos) << limits.json;
}

}  // namespace
}  // namespace quillpost_ipc::testing

namespace quillpost_ipc::testing {
namespace {

class NoteCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

TEST_F(NoteCommandsTest, NotesAreRefusedAfterTheirArgumentsDecode) {
  const std::string refusal =
      R"({"code":"Unsupported","message":"Not supported: Server-synchronized notes are not available yet","retryable":false})";
  struct Case {
    std::string name;
    std::string args;
    // True means the arguments are well formed, so the call must get as far as the refusal above;
    // false means it must fail before that.
    bool decodes;
  };
  // accountId may be absent, null or a decimal string, but not "0". Note ids are free text, even
  // empty. An unknown field in a draft is ignored, while a draft without a title fails.
  // expectedRevision must be a whole number, and a negative one still decodes.
  const std::vector<Case> cases = {
      {"notes.list", "{}", true},
      {"notes.list", R"({"accountId":null})", true},
      {"notes.list", R"({"accountId":"5"})", true},
      {"notes.list", R"({"accountId":"0"})", false},
      {"notes.get", R"({"id":""})", true},
      {"notes.versions", R"({"id":"never-made"})", true},
      {"notes.upsert", R"({"draft":{"account_id":"1","body":"b","labels":[]}})", false},
      {"notes.upsert",
       R"({"draft":{"id":"n1","creation_token":"t","expected_revision":3,"account_id":"1","title":"t",
       "body":"b","labels":["x"],"unknown":true}})",
       true},
      {"notes.delete", R"({"id":"n1","expectedRevision":1.5})", false},
      {"notes.delete", R"({"id":"n1","expectedRevision":"1"})", false},
      {"notes.delete", R"({"id":"n1","expectedRevision":-1})", true},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.name, c.args);
    ASSERT_FALSE(answer.ok) << c.name << " " << c.args;
    if (c.decodes) {
      // Both sides are parsed, so the order of keys and the spacing do not matter in this
      // comparison.
      EXPECT_EQ(nlohmann::json::parse(answer.json), nlohmann::json::parse(refusal))
          << c.name << " " << c.args;
    } else {
      // If the notes refusal showed up here, the bad arguments would have passed the decoder.
      EXPECT_EQ(answer.json.find("Server-synchronized"), std::string::npos) << c.name << " " << c.args;
    }
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing

namespace quillpost_ipc::testing {
namespace {

class ReminderCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

TEST_F(ReminderCommandsTest, RemindersAnswerThroughTheBridge) {
  for (const char* name : {"events.reminders_due", "tasks.reminders_due"}) {
    Answer due = call(name);
    ASSERT_TRUE(due.ok) << name << " " << due.json;
    EXPECT_EQ(due.json, "[]");
  }
  // Sixty-four letters b have the form of a reminder key, though the test makes no reminder with
  // it. Snoozing and dismissing still succeed, so the form of the key is checked and not whether a
  // reminder has it.
  const std::string key(64, 'b');
  Answer snoozed = call("tasks.reminder_snooze", R"({"key":")" + key + R"(","minutes":10})");
  ASSERT_TRUE(snoozed.ok) << snoozed.json;
  EXPECT_EQ(snoozed.json, "null");
  Answer dismissed = call("events.reminder_dismiss", R"({"key":")" + key + R"("})");
  ASSERT_TRUE(dismissed.ok) << dismissed.json;

  struct Case {
    std::string name;
    std::string args;
    std::string text;  // empty: the bridge refuses the arguments
  };
  // One day is 1440 minutes, so 0 and 1441 lie just outside the range and get its message. 65536
  // and -1 do not fit in an unsigned 16-bit number and are refused while decoding, before the
  // range is looked at.
  const std::vector<Case> cases = {
      {"events.reminder_snooze", R"({"key":"abc","minutes":10})", "Invalid reminder key"},
      {"events.reminder_snooze", R"({"key":")" + key + R"(","minutes":0})",
       "Choose a snooze between 1 minute and 1 day"},
      {"tasks.reminder_snooze", R"({"key":")" + key + R"(","minutes":1441})",
       "Choose a snooze between 1 minute and 1 day"},
      {"tasks.reminder_snooze", R"({"key":")" + key + R"(","minutes":65536})", ""},
      {"tasks.reminder_snooze", R"({"key":")" + key + R"(","minutes":-1})", ""},
      {"tasks.reminder_dismiss", R"({"key":"xyz"})", "Invalid reminder key"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.name, c.args);
    ASSERT_FALSE(answer.ok) << c.name << " " << c.args;
    if (!c.text.empty()) {
      EXPECT_NE(answer.json.find(c.text), std::string::npos) << answer.json;
    } else {
      // The range message must be absent, which tells a failure to decode from a number that
      // decoded but is out of range.
      EXPECT_EQ(answer.json.find("snooze between"), std::string::npos) << answer.json;
    }
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
