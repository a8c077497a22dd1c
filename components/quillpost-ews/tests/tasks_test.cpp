// Tasks on Exchange: the Task fields written from a task calendar text, the text rebuilt from a Task
// item with what the program stored on it, and the tasks interface against the fake server.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connected_provider.hpp"
#include "ews_test_support.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::count_of;
using quillpost_ews::testing::protocol_text;
using quillpost_test_support::FakeEws;

// Wraps task lines in a complete calendar text with one VTODO. The lines are joined in unchanged,
// so each must end in \r\n itself, or END:VTODO would run on from the last one. Tests that depend
// on which task a text names pass their own UID in place of t-1.
std::string todo(const std::string& lines, const std::string& uid = "t-1") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\n" + lines + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

// Checks what one task text turns into, field by field. The order matters as much as the content,
// since the fields are compared by position and not looked up by name.
TEST(EwsTaskXml, FieldsInExchangeOrder) {
  struct Case {
    const char* name;
    std::string lines;
    // An expected std::nullopt means the field is still in the result with its URI but holds no
    // XML. A text without DUE thus yields seven entries, with the one for task:DueDate empty.
    std::vector<std::optional<std::string>> expected;  // the seven elements
  };
  const Case cases[] = {
      {"urgent, dated by day, cancelled",
       "SUMMARY:Plan & do\r\nDESCRIPTION:Steps\r\nPRIORITY:1\r\nDUE;VALUE=DATE:20240501\r\n"
       "DTSTART:20240430T083000Z\r\nSTATUS:CANCELLED\r\nPERCENT-COMPLETE:100\r\n",
       {"<t:Subject>Plan &amp; do</t:Subject>", "<t:Body BodyType=\"Text\">Steps</t:Body>",
        "<t:Importance>High</t:Importance>", "<t:DueDate>2024-05-01T00:00:00Z</t:DueDate>",
        "<t:PercentComplete>100</t:PercentComplete>", "<t:StartDate>2024-04-30T08:30:00+00:00</t:StartDate>",
        "<t:Status>Deferred</t:Status>"}},
      {"no dates, no priority",
       "SUMMARY:x\r\n",
       {"<t:Subject>x</t:Subject>", "<t:Body BodyType=\"Text\"></t:Body>",
        "<t:Importance>Normal</t:Importance>", std::nullopt, "<t:PercentComplete>0</t:PercentComplete>",
        std::nullopt, "<t:Status>NotStarted</t:Status>"}},
      {"priority 5 and 9, in progress",
       "PRIORITY:9\r\nSTATUS:IN-PROCESS\r\n",
       {"<t:Subject></t:Subject>", "<t:Body BodyType=\"Text\"></t:Body>", "<t:Importance>Low</t:Importance>",
        std::nullopt, "<t:PercentComplete>0</t:PercentComplete>", std::nullopt,
        "<t:Status>InProgress</t:Status>"}},
  };
  // Index i ties this array to the expected column of the cases and to the result, so a field that
  // is added or moved has to change in all three places.
  const char* uris[] = {"item:Subject",         "item:Body",      "item:Importance", "task:DueDate",
                        "task:PercentComplete", "task:StartDate", "task:Status"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = quillpost_ews::xml::task_item_xml(todo(c.lines));
    ASSERT_TRUE(fields) << protocol_text(fields.error());
    // Stops the test here on a wrong count, because the loop below indexes seven entries without a
    // further check.
    ASSERT_EQ(fields->size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ((*fields)[i].uri, uris[i]);
      EXPECT_EQ((*fields)[i].xml, c.expected[i]) << i;
    }
  }
  // Priority 5 is the middle of the scale: 1 gives High and 9 gives Low in the cases above, while
  // 5 gives the same Normal as a text with no PRIORITY line.
  auto normal = quillpost_ews::xml::task_item_xml(todo("PRIORITY:5\r\n"));
  ASSERT_TRUE(normal);
  EXPECT_EQ((*normal)[2].xml, "<t:Importance>Normal</t:Importance>");
  // A calendar that holds no VTODO is an error, not a task with empty fields.
  EXPECT_FALSE(quillpost_ews::xml::task_item_xml("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
}

// Adds the fake server's task folder and a short way to the tasks interface to the connected
// provider fixture. The base class is built first, so the constructor can already ask ews_ for the
// folder id.
class EwsTasksTest : public quillpost_ews::testing::ConnectedProviderTest {
 protected:
  EwsTasksTest() : ConnectedProviderTest(kAccount), list_(ews_.folder_id("tasks")) {}
  // Dereferences the provider's pointer without a check, so provider_ must be set and must offer
  // tasks by the time a test calls this.
  quillpost_contracts::provider::TasksProvider& tasks() { return *provider_->tasks(); }

  // Tests that need a reference from another account use row 99, which must stay different from
  // this row.
  static constexpr LocalId kAccount = LocalId::from_row(7);
  std::string list_;
};

// Seeds items straight into the fake server and reads them back as task text. In each case fields
// holds what Exchange itself knows about the item, and properties holds what the program stored on
// it: Uid and, in some cases, the full text under Canonical.
TEST_F(EwsTasksTest, FetchedTextTakesExchangeFieldsAndKeepsTheRestOfTheStoredTask) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> properties;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The stored text mixes lines that Exchange's fields override (SUMMARY, DUE) with lines that
  // have to survive (CATEGORIES, X-OWN and the alarm). The alarm has a DESCRIPTION of its own,
  // which must not be taken for the task's.
  const std::string stored = todo(
      "SUMMARY:Old title\r\nCATEGORIES:Home\r\nX-OWN:kept\r\nDUE:20240101T000000Z\r\nBEGIN:VALARM\r\n"
      "ACTION:DISPLAY\r\nDESCRIPTION:Alarm text\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n",
      "stored-uid");
  // Percent values are brought into 0 to 100: 150 gives 100, -3 gives 0, and 42.5 gives 42 where
  // rounding half up would give 43. The two cases due at 2024-03-06T00:00:00+01:00 differ only in
  // the stored text. Without one, the moment is written in UTC as 20240305T230000Z; with a stored
  // VALUE=DATE line, the day stays 20240306.
  const Case cases[] = {
      {"mappings",
       {{"Subject", "Buy; milk"}, {"Status", "Deferred"}, {"Importance", "Low"}, {"PercentComplete", "150"}},
       {{"Uid", "u-7"}},
       {"UID:u-7\r\n", "SUMMARY:Buy\\; milk\r\n", "STATUS:CANCELLED\r\n", "PRIORITY:9\r\n",
        "PERCENT-COMPLETE:100\r\n"},
       {}},
      {"other status and no importance",
       {{"Status", "WaitingOnOthers"}, {"PercentComplete", "-3"}},
       {{"Uid", "u"}},
       {"STATUS:NEEDS-ACTION\r\n", "PRIORITY:5\r\n", "PERCENT-COMPLETE:0\r\n"},
       {}},
      {"percent not a number", {{"PercentComplete", "abc"}}, {{"Uid", "u"}}, {"PERCENT-COMPLETE:0\r\n"}, {}},
      {"half rounds to even", {{"PercentComplete", "42.5"}}, {{"Uid", "u"}}, {"PERCENT-COMPLETE:42\r\n"}, {}},
      {"due with an offset becomes UTC",
       {{"DueDate", "2024-03-06T00:00:00+01:00"}},
       {{"Uid", "u"}},
       {"DUE:20240305T230000Z\r\n"},
       {}},
      // A date-only due date keeps the day the server wrote, in its own offset.
      {"date-only due keeps its day",
       {{"DueDate", "2024-03-06T00:00:00+01:00"}},
       {{"Uid", "u"}, {"Canonical", todo("DUE;VALUE=DATE:20240306\r\n", "u")}},
       {"DUE;VALUE=DATE:20240306\r\n"},
       {"20240305"}},
      {"stored lines kept, Exchange's replaced",
       {{"Subject", "New title"}, {"DueDate", "2024-02-01T10:00:00Z"}},
       {{"Uid", "stored-uid"}, {"Canonical", stored}},
       {"SUMMARY:New title\r\n", "CATEGORIES:Home\r\n", "X-OWN:kept\r\n",
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Alarm "
        "text\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VTODO",
        "DUE:20240201T100000Z\r\n"},
       {"Old title", "DUE:20240101"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an item of its own, so no field or property carries over from the case
    // before.
    const std::string id = ews_.add_task(list_, c.fields, c.properties);
    auto text = run(tasks().fetch_task(ref(id)));
    ASSERT_TRUE(text) << protocol_text(text.error());
    for (const auto& part : c.present) EXPECT_TRUE(contains(*text, part)) << part << "\n" << *text;
    for (const auto& part : c.absent) EXPECT_FALSE(contains(*text, part)) << part;
  }

  // Without a stored UID the item's id names it, the same every time; without stored text only the
  // program's own lines are written.
  const std::string bare = ews_.add_task(list_, {{"Subject", "Bare"}});
  auto first = run(tasks().fetch_task(ref(bare)));
  ASSERT_TRUE(first) << protocol_text(first.error());
  EXPECT_EQ(*first, *run(tasks().fetch_task(ref(bare))));
  const auto uid_at = first->find("UID:urn:quillpost:ews:");
  ASSERT_NE(uid_at, std::string::npos);
  // The distance from the start of the UID line to its line break is the fixed prefix plus exactly
  // 64 characters.
  EXPECT_EQ(first->find("\r\n", uid_at) - uid_at, std::string("UID:urn:quillpost:ews:").size() + 64);
  // END:VTODO follows directly on the percent line, so nothing stands after the program's own
  // lines when no text is stored.
  EXPECT_TRUE(contains(*first, "PERCENT-COMPLETE:0\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"));

  const std::string bad_date = ews_.add_task(list_, {{"DueDate", "next week"}});
  // A due date that cannot be read fails the whole fetch; the task is not returned with its DUE
  // line left out.
  EXPECT_EQ(protocol_text(run(tasks().fetch_task(ref(bad_date))).error()), "Invalid Exchange task date");
  const std::string message = ews_.add_message(ews_.folder_id("inbox"), {.subject = "mail"});
  // The kind of the item is checked as well: the id of a mail is valid on the server but is
  // refused here.
  EXPECT_EQ(protocol_text(run(tasks().fetch_task(ref(message))).error()), "Expected an Exchange task");
}

// One task's life from creation to removal. The steps build on each other: t-9 is created first
// and used to the end, while t-10 has to be gone before the sync, which expects a single task.
TEST_F(EwsTasksTest, CreateUpdateSyncAndDelete) {
  const std::string text = todo("SUMMARY:Write report\r\nDUE;VALUE=DATE:20240501\r\nPRIORITY:1\r\n", "t-9");
  auto created = run(tasks().create_task(ref(list_), text));
  ASSERT_TRUE(created) << protocol_text(created.error());
  auto item = ews_.item(created->remote_id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->message.fields.at("Subject"), "Write report");
  // A due date without a time is written as midnight UTC of that day, so this field alone no
  // longer tells that the task had no time.
  EXPECT_EQ(item->message.fields.at("DueDate"), "2024-05-01T00:00:00Z");
  EXPECT_EQ(item->message.fields.at("Importance"), "High");
  EXPECT_EQ(item->message.properties.at("Uid"), "t-9");
  // The text is stored unchanged, with its VALUE=DATE. That is what lets the later fetch return
  // DUE;VALUE=DATE:20240501 and not a moment in time.
  EXPECT_EQ(item->message.properties.at("Canonical"), text);
  // The item-level fields, then the program's properties, then the task fields.
  const std::string request = ews_.last_request("CreateItem");
  EXPECT_LT(request.find("<t:Importance>"), request.find("PropertyName=\"Uid\""));
  EXPECT_LT(request.find("PropertyName=\"Canonical\""), request.find("<t:DueDate>"));

  // Creating with a UID the list already holds returns the existing task, even though the summary
  // differs.
  auto again = run(tasks().create_task(ref(list_), todo("SUMMARY:Other\r\n", "t-9")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->remote_id, created->remote_id);
  // The outcome tells the task written now from the one the list already held, which is left as it was.
  using Kind = quillpost_ews::provider::CreateOutcome::Kind;
  auto held = run(provider_->create_task_with_outcome(ref(list_), todo("SUMMARY:Other\r\n", "t-9")));
  ASSERT_TRUE(held) << protocol_text(held.error());
  EXPECT_EQ(held->kind, Kind::Existing);
  EXPECT_EQ(held->remote.remote_id, created->remote_id);
  EXPECT_EQ(ews_.item(created->remote_id)->message.fields.at("Subject"), "Write report");
  auto fresh = run(provider_->create_task_with_outcome(ref(list_), todo("SUMMARY:Call\r\n", "t-10")));
  ASSERT_TRUE(fresh) << protocol_text(fresh.error());
  EXPECT_EQ(fresh->kind, Kind::Created);
  EXPECT_NE(fresh->remote.remote_id, created->remote_id);
  // Four creations were asked for, three with t-9 and one with t-10, but only the first of each
  // UID reached the server as a CreateItem.
  EXPECT_EQ(count_of(ews_.operations(), "CreateItem"), 2u);
  // A deletion carries the change key: a task changed on the server since is not deleted.
  auto stale = fresh->remote;
  // Only the revision is altered and the id stays right, so the conflict can come from nothing but
  // the change key.
  stale.remote_rev = "stale";
  auto refused = run(tasks().delete_task(stale));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ProviderErrorKind::Conflict));
  EXPECT_TRUE(ews_.item(fresh->remote.remote_id));
  // The same task goes once the revision is the one its creation returned, which leaves t-9 as the
  // only task in the list.
  ASSERT_TRUE(run(tasks().delete_task(fresh->remote)));

  // The date-only due date comes back as the same day.
  auto fetched = run(tasks().fetch_task(*created));
  ASSERT_TRUE(fetched) << protocol_text(fetched.error());
  EXPECT_TRUE(contains(*fetched, "DUE;VALUE=DATE:20240501\r\n")) << *fetched;

  auto updated = run(tasks().update_task(
      ref(list_), todo("SUMMARY:Report sent\r\nSTATUS:COMPLETED\r\n", "t-9"), ref(created->remote_id)));
  ASSERT_TRUE(updated) << protocol_text(updated.error());
  // Read again after the update, so that the checks below see the item as the server holds it now.
  item = ews_.item(created->remote_id);
  EXPECT_EQ(item->message.fields.at("Subject"), "Report sent");
  EXPECT_EQ(item->message.fields.at("Status"), "Completed");
  // The new text has no DUE line, so the update has to remove the field from the item; writing
  // only the fields that are present would leave the old date behind.
  EXPECT_FALSE(item->message.fields.contains("DueDate"));
  EXPECT_NE(updated->remote_rev, created->remote_rev);
  EXPECT_TRUE(
      contains(ews_.last_request("UpdateItem"),
               "ConflictResolution=\"NeverOverwrite\" MessageDisposition=\"SaveOnly\" "
               "SendMeetingInvitationsOrCancellations=\"SendToNone\" SuppressReadReceipts=\"true\">"));

  auto renamed =
      run(tasks().update_task(ref(list_), todo("SUMMARY:x\r\n", "other"), ref(created->remote_id)));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(protocol_text(renamed.error()), "Task UID cannot change");

  // An update checks the list and reads the text first; the task's own reference is looked at only by
  // the write, after the session is taken.
  const RemoteRef foreign{
      .account_id = LocalId::from_row(99), .remote_id = created->remote_id, .remote_rev = std::nullopt};
  // Has the same account but is never connected in this test. Its tasks interface is still there,
  // and the refusal comes from the call itself.
  quillpost_ews::EwsProvider idle(kAccount);
  using quillpost_contracts::provider::AuthError;
  struct Refusal {
    const char* name;
    quillpost_contracts::provider::TasksProvider* provider;
    RemoteRef list;
    std::string text;
    ProviderErrorKind kind;
    std::optional<AuthError> auth;
  };
  // Each row passes the foreign task reference, so the error shows which check came first. The
  // unreadable text gives Protocol and the missing session gives SignInRequired; PermissionDenied
  // in the last row comes from the reference, as nothing else there is wrong.
  const Refusal refusals[] = {
      {"another account's list", &tasks(),
       RemoteRef{.account_id = LocalId::from_row(99), .remote_id = list_, .remote_rev = std::nullopt},
       todo("SUMMARY:x\r\n", "t-9"), ProviderErrorKind::Auth, AuthError::PermissionDenied},
      {"an unreadable text", &tasks(), ref(list_), "not a task", ProviderErrorKind::Protocol, std::nullopt},
      {"no session", idle.tasks(), ref(list_), todo("SUMMARY:x\r\n", "t-9"), ProviderErrorKind::Auth,
       AuthError::SignInRequired},
      {"signed in", &tasks(), ref(list_), todo("SUMMARY:x\r\n", "t-9"), ProviderErrorKind::Auth,
       AuthError::PermissionDenied},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto before = ews_.operations().size();
    auto refused_update = run(r.provider->update_task(r.list, r.text, foreign));
    ASSERT_FALSE(refused_update);
    EXPECT_TRUE(refused_update.error().is(r.kind)) << refused_update.error().display_text();
    if (r.auth) {
      EXPECT_EQ(refused_update.error().auth_error(), *r.auth);
    }
    // An unchanged count means the refusal was made locally, before a request went to the server.
    EXPECT_EQ(ews_.operations().size(), before);
  }

  // A mail lying in the task folder must not make the sync fail: it is left out of the updated
  // tasks and reported through skipped_.
  const std::string stray = ews_.add_message(list_, {.subject = "not a task"});
  auto synced = run(tasks().sync_tasks(ref(list_), std::nullopt));
  ASSERT_TRUE(synced) << protocol_text(synced.error());
  ASSERT_EQ(synced->updated.size(), 1u);
  EXPECT_EQ(synced->updated[0].remote.remote_id, created->remote_id);
  EXPECT_TRUE(contains(synced->updated[0].vtodo, "SUMMARY:Report sent"));
  ASSERT_EQ(skipped_.size(), 1u);
  EXPECT_EQ(skipped_[0].id, stray);

  ASSERT_TRUE(run(tasks().delete_task(ref(created->remote_id))));
  EXPECT_FALSE(ews_.item(created->remote_id));
  // Going on from the earlier checkpoint, the sync reports the deletion by the bare remote id.
  auto after = run(tasks().sync_tasks(ref(list_), synced->checkpoint));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->removed, std::vector<std::string>{created->remote_id});

  auto lists = run(tasks().list_task_lists());
  ASSERT_TRUE(lists);
  // The fake server also has an inbox, so a count of one shows that folders of other kinds are
  // left out.
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ((*lists)[0].remote.remote_id, list_);
}

}  // namespace
