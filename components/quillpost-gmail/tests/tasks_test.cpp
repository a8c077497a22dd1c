// Google Tasks: the task format in both directions, and the tasks interface against the stateful fake
// (lists, full-listing synchronisation, idempotent creation by UID, conditional updates and deletion).

#include <functional>

#include <gtest/gtest.h>

#include "fake_google_apis.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_gmail/tasks.hpp"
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

// The closing lines follow the body directly, so a body has to end in its own \r\n; without it the
// last property would run into END:VTODO.
std::string vtodo(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\n" + body +
         "END:VTODO\r\nEND:VCALENDAR\r\n";
}

// Takes bare property lines without line ends and uses the library's own envelope, so the expected
// texts pin down the properties and their order, not the calendar header.
std::string wrapped(const std::vector<std::string>& lines) { return wrap_in_vcalendar(lines, "VTODO"); }

// Recomputes the UID a task reads with when no usable canonical entry is stored. The fingerprint
// covers the list and task pair, so for "L" and "T" it is taken over ["L","T"], and the same
// inputs give the same UID without anything being saved.
std::string derived_uid(const std::string& list, const std::string& id) {
  return qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(format_resource_pair(list, id))) +
         "@google-tasks";
}

// Fixture that drives the provider's tasks interface against the fake. The state store is shared
// with the provider, so a test can plant a row before a call and inspect what the call left
// behind.
class TasksTest : public ::testing::Test {
 protected:
  // The tasks pointer is borrowed from the provider. A test that replaces provider_ must fetch
  // tasks_ again, because the old pointer does not follow the new provider.
  void SetUp() override {
    provider_ = google_.provider(runtime_.executor(), state_);
    tasks_ = provider_->tasks();
  }
  // Drives one coroutine to its end on the fixture's runtime, so the steps of a test happen
  // strictly one after another.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // References belong to account row 1, the account these tests succeed with. Leaving out the
  // revision gives none at all, which is a different value from an empty revision text.
  RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{LocalId::from_row(1), std::move(id), std::move(rev)};
  }
  // Folds success and failure into one string, so a table can list calendar texts and errors side
  // by side; the "error: " prefix keeps the two apart.
  std::string read(json task, std::string list = "L") {
    auto text = run(tasks::google_task_to_vtodo(&*provider_, std::move(list), std::move(task)));
    return text ? *text : "error: " + text.error().display_text();
  }

  // Declared first and therefore destroyed last: the provider works on this runtime's executor and
  // talks to the fake, and both outlive the fixture's own reference to it.
  quillpost_platform::Runtime runtime_;
  FakeGoogleApis google_;
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<GmailProvider> provider_;
  qc::provider::TasksProvider* tasks_ = nullptr;
};

// The percentage follows the status alone: completed gives 100, otherwise 0. Missing title and
// notes still produce empty SUMMARY and DESCRIPTION lines, while a missing due or completion time
// produces no line.
TEST_F(TasksTest, GoogleTaskToVtodo) {
  const std::string uid = "UID:" + derived_uid("L", "T");
  struct Case {
    json task;
    std::string expected;
  };
  // In the full example, commas, semicolons and line feeds are escaped as iCalendar text needs,
  // and the completion time loses its fraction: 10:15:30.250 becomes 101530Z. A due or completed
  // value that is text but no date fails the whole task, unlike the numeric due, which is passed
  // over.
  const Case cases[] = {
      {{{"id", "T"}},
       wrapped({uid, "SUMMARY:", "DESCRIPTION:", "STATUS:NEEDS-ACTION", "PERCENT-COMPLETE:0"})},
      {{{"id", "T"},
        {"title", "Buy milk, eggs"},
        {"notes", "two;\nthree"},
        {"status", "completed"},
        {"due", "2024-03-05T00:00:00.000Z"},
        {"completed", "2024-03-04T10:15:30.250Z"}},
       wrapped({uid, "SUMMARY:Buy milk\\, eggs", "DESCRIPTION:two\\;\\nthree", "STATUS:COMPLETED",
                "PERCENT-COMPLETE:100", "DUE;VALUE=DATE:20240305", "COMPLETED:20240304T101530Z"})},
      // The date as written in its own offset; a due that is no text is ignored.
      {{{"id", "T"}, {"due", "2024-03-05T23:30:00-05:00"}},
       wrapped({uid, "SUMMARY:", "DESCRIPTION:", "STATUS:NEEDS-ACTION", "PERCENT-COMPLETE:0",
                "DUE;VALUE=DATE:20240305"})},
      {{{"id", "T"}, {"due", 5}},
       wrapped({uid, "SUMMARY:", "DESCRIPTION:", "STATUS:NEEDS-ACTION", "PERCENT-COMPLETE:0"})},
      {{{"id", "T"}, {"due", "tomorrow"}},
       "error: Invalid data or provider response: Invalid Google task date"},
      {{{"id", "T"}, {"completed", ""}},
       "error: Invalid data or provider response: Invalid Google task completion date"},
      {{{"id", ""}}, "error: Invalid data or provider response: Incomplete Google response"},
      {json::array(), "error: Invalid data or provider response: Incomplete Google response"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.task), c.expected) << c.task.dump();
  // The same task reads with the same UID every time.
  EXPECT_EQ(read({{"id", "T"}}), read({{"id", "T"}}));
}

// An entry counts only if it is an object whose uid is text. The array and the numeric uid do not
// fail the read; the task falls back to its derived UID.
TEST_F(TasksTest, CanonicalUidEntry) {
  const std::string pair = format_resource_pair("L", "T");
  struct Case {
    json entry;
    std::string uid;
  };
  const Case cases[] = {
      {{{"uid", "abc"}}, "abc"},
      {json::array({"abc"}), derived_uid("L", "T")},
      {{{"uid", 5}}, derived_uid("L", "T")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(state_->write_state("task-canonical:" + pair, c.entry)));
    // Searching with the line end included makes the UID match to its last character; "UID:abc"
    // alone would also be found in a longer UID.
    EXPECT_NE(read({{"id", "T"}}).find("UID:" + c.uid + "\r\n"), std::string::npos) << c.entry.dump();
  }
}

// Converts without a provider, since this direction needs neither state nor requests. The expected
// bodies list their members alphabetically because nlohmann::json keeps object keys sorted when it
// dumps them.
TEST(GoogleTaskBody, WhatGoogleTasksHolds) {
  struct Case {
    std::string text;
    std::string expected;  // the body, or the error's text
  };
  // An accepted task yields the same five members, with null for an absent due or completion and
  // an empty text for absent title or notes. Some properties are judged by value: PRIORITY:0
  // passes and PRIORITY:1 is refused, 100 percent passes beside a completed status and 50 percent
  // does not. The text RRULE: is refused even inside a description.
  const Case cases[] = {
      {vtodo("UID:u\r\nSUMMARY:Pay\r\nDESCRIPTION:Rent\r\nDUE;VALUE=DATE:20240305\r\nPRIORITY:0\r\n"),
       R"({"completed":null,"due":"2024-03-05T00:00:00.000Z","notes":"Rent","status":"needsAction","title":"Pay"})"},
      {vtodo("UID:u\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240304T101530Z\r\nPERCENT-COMPLETE:100\r\n"),
       R"({"completed":"2024-03-04T10:15:30+00:00","due":null,"notes":"","status":"completed","title":""})"},
      // Status and completion time travel separately.
      {vtodo("UID:u\r\nCOMPLETED:20240304T101530Z\r\n"),
       R"({"completed":"2024-03-04T10:15:30+00:00","due":null,"notes":"","status":"needsAction","title":""})"},
      {vtodo("UID:u\r\nDUE:20240305T120000Z\r\n"),
       "Not supported: Google Tasks due dates have no time of day"},
      {vtodo("UID:u\r\nDTSTART;VALUE=DATE:20240301\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nPRIORITY:1\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nPERCENT-COMPLETE:50\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nSTATUS:IN-PROCESS\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nSTATUS:CANCELLED\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nDESCRIPTION:see RRULE:FREQ=DAILY\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n"),
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {vtodo("UID:u\r\nCATEGORIES:home\r\n"),
       "Not supported: This task property cannot be represented by Google safely"},
      {vtodo("UID:u\r\nLOCATION:here\r\n"),
       "Not supported: This task property cannot be represented by Google safely"},
      {vtodo("UID:u\r\nX-APPLE-SORT-ORDER:1\r\n"),
       "Not supported: This task property cannot be represented by Google safely"},
      {vtodo("SUMMARY:no uid\r\n"), "Invalid data or provider response: Task UID is required"},
  };
  for (const auto& c : cases) {
    auto body = tasks::vtodo_to_google_task(c.text);
    EXPECT_EQ(body ? body->dump() : body.error().display_text(), c.expected) << c.text;
  }
}

// Reading and writing back keeps the values, not the spelling: the completion time returns with
// +00:00 in place of Z, which is the same instant.
TEST_F(TasksTest, ReadTasksWriteBackUnchanged) {
  const json task = {{"id", "T"},
                     {"title", "Call"},
                     {"notes", "Mum"},
                     {"status", "completed"},
                     {"due", "2024-03-05T00:00:00.000Z"},
                     {"completed", "2024-03-04T10:15:30Z"}};
  // If the read fails, its error text is what gets converted here, so a fault in either direction
  // keeps the expected body from coming out.
  auto body = tasks::vtodo_to_google_task(read(task));
  ASSERT_TRUE(body) << body.error().display_text();
  EXPECT_EQ(*body, (json{{"title", "Call"},
                         {"notes", "Mum"},
                         {"status", "completed"},
                         {"due", "2024-03-05T00:00:00.000Z"},
                         {"completed", "2024-03-04T10:15:30+00:00"}}));
}

TEST_F(TasksTest, ListsAndSync) {
  google_.add_task_list({{"id", "L1"}, {"title", "Home"}, {"etag", "\"l1\""}});
  // A list with nothing but an id is still listed; its name and revision become empty texts.
  google_.add_task_list({{"id", "L2"}});
  google_.add_task_list({{"id", "L3"}, {"title", "Work"}});
  auto lists = run(tasks_->list_task_lists());
  ASSERT_TRUE(lists) << lists.error().display_text();
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].name, "Home");
  EXPECT_EQ((*lists)[0].remote.remote_rev, "\"l1\"");
  EXPECT_EQ((*lists)[1].name, "");
  // The revision is an optional, so this comparison also shows that a value is present: none would
  // not equal an empty text.
  EXPECT_EQ((*lists)[1].remote.remote_rev, "");
  EXPECT_TRUE((*lists)[2].can_write);

  google_.put_task("L1", {{"id", "T1"}, {"title", "One"}});
  google_.put_task("L1", {{"id", "T2"}, {"title", "Two"}});
  google_.put_task("L1", {{"id", "T3"}, {"title", "Three"}, {"status", "completed"}});
  // Without a token there is nothing to compare with, so the whole listing arrives as created and
  // nothing as removed.
  auto first = run(tasks_->sync_tasks(ref("L1"), std::nullopt));
  ASSERT_TRUE(first) << first.error().display_text();
  ASSERT_EQ(first->created.size(), 3u);
  EXPECT_TRUE(first->removed.empty());
  // The remote id is the JSON text of list id and task id together, so a later fetch or delete can
  // tell from the reference alone which list to address.
  EXPECT_EQ(first->created[0].remote.remote_id, R"(["L1","T1"])");
  EXPECT_EQ(first->created[0].remote.remote_rev, google_.tasks("L1")[0]["etag"].get<std::string>());
  EXPECT_NE(first->created[2].vtodo.find("STATUS:COMPLETED"), std::string::npos);
  // Removals are found by absence from the full listing, so completed and hidden tasks must be
  // asked for; a task filtered out of the answer would look removed. Deleted ones stay filtered
  // for the same reason.
  EXPECT_NE(google_.requests().back().find(
                "tasks/lists/L1/tasks?maxResults=100&showCompleted=true&showHidden=true&showDeleted=false"),
            std::string::npos);

  google_.remove_task("L1", "T2");
  // The checkpoint stands for T1, T2 and T3, and the listing now holds T1 and T3, so T2 is
  // reported removed. The two remaining tasks come back under created although they have not
  // changed: a caller must accept tasks it already knows there.
  auto second = run(tasks_->sync_tasks(ref("L1"), first->checkpoint));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_EQ(second->created.size(), 2u);
  EXPECT_EQ(second->removed, std::vector<std::string>{R"(["L1","T2"])"});

  struct Case {
    RemoteRef list;
    std::optional<std::string> token;
    ProviderErrorKind kind;
  };
  // The other rows are a token that no sync here returned, a list reference of account 7, and an
  // overlong list id. Each is an error rather than a silent fresh start, so a caller never takes
  // an unusable token for a first sync.
  const Case cases[] = {
      {ref("L2"), first->checkpoint, ProviderErrorKind::Protocol},  // a token of another list: missing
      {ref("L1"), std::string("g1:1234"), ProviderErrorKind::Protocol},
      {RemoteRef{LocalId::from_row(7), "L1", std::nullopt}, std::nullopt, ProviderErrorKind::Protocol},
      {ref(std::string(4097, 'x')), std::nullopt, ProviderErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    auto changes = run(tasks_->sync_tasks(c.list, c.token));
    // Shortened so that the 4097-character id does not flood the failure message.
    ASSERT_FALSE(changes) << c.list.remote_id.substr(0, 10);
    EXPECT_EQ(changes.error().kind(), c.kind) << changes.error().display_text();
  }

  // One list without a usable id fails the whole listing instead of being skipped. This step comes
  // last because the list stays in the fake and would break later listings.
  google_.add_task_list({{"id", ""}});
  auto broken = run(tasks_->list_task_lists());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display_text(), "Invalid data or provider response: Incomplete Google response");
}

TEST_F(TasksTest, CreationIsIdempotentByUid) {
  const std::string text = vtodo("UID:task-1@example.com\r\nSUMMARY:Write\r\n");
  auto created = run(tasks_->create_task(ref("L"), text));
  ASSERT_TRUE(created) << created.error().display_text();
  ASSERT_EQ(google_.tasks("L").size(), 1u);
  EXPECT_EQ(google_.tasks("L")[0]["title"], "Write");
  // The task reads back with the UID the program gave it.
  auto fetched = run(tasks_->fetch_task(*created));
  ASSERT_TRUE(fetched) << fetched.error().display_text();
  EXPECT_NE(fetched->find("UID:task-1@example.com\r\n"), std::string::npos);

  // Emptied so that the POST check below sees the second creation alone.
  google_.clear_requests();
  auto again = run(tasks_->create_task(ref("L"), text));
  ASSERT_TRUE(again);
  // The whole reference is compared, revision included, so the repeat answers exactly what the
  // first creation did.
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(google_.tasks("L").size(), 1u);
  EXPECT_TRUE(google_.bodies("POST").empty());

  // Without a receipt, a task whose canonical entry carries the UID is found by the search, and nothing is
  // written.
  const std::string receipt =
      "task-import:L:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of("task-1@example.com"));
  // The rows as they are, less the receipt, behind a provider of their own.
  auto kept = state_->rows();
  // Dropping this row leaves the canonical entry as the remaining link between the UID and the
  // Google task.
  kept.erase(receipt);
  state_ = std::make_shared<MemoryStateStore>();
  for (const auto& [key, value] : kept) ASSERT_TRUE(run(state_->write_state(key, value)));
  // The previous provider was built on the old store, so the new store takes effect only through a
  // new provider, and tasks_ must be fetched from it before the next call.
  provider_ = google_.provider(runtime_.executor(), state_);
  tasks_ = provider_->tasks();
  const auto before_search = state_->rows();
  google_.clear_requests();
  auto found = run(tasks_->create_task(ref("L"), text));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->remote_id, created->remote_id);
  EXPECT_EQ(google_.tasks("L").size(), 1u);
  EXPECT_TRUE(google_.bodies("POST").empty());
  // Finding the task by search does not put the receipt back, so the rows stay equal to the copy
  // taken before the call.
  EXPECT_EQ(state_->rows(), before_search);

  // A receipt still pending answers Conflict without asking Google anything.
  ASSERT_TRUE(run(state_->write_state(receipt, json{{"pending", true}})));
  google_.clear_requests();
  auto pending = run(tasks_->create_task(ref("L"), text));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_TRUE(google_.requests().empty());

  // A refused VTODO sends nothing and writes nothing.
  const auto rows = state_->rows().size();
  google_.clear_requests();
  // The task is checked before its UID is claimed. Otherwise a refused text would leave a pending
  // receipt, and a corrected one with the same UID would meet Conflict.
  auto refused = run(tasks_->create_task(ref("L"), vtodo("UID:x\r\nRRULE:FREQ=DAILY\r\n")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Unsupported);
  EXPECT_TRUE(google_.requests().empty());
  EXPECT_EQ(state_->rows().size(), rows);
}

// A creation claims its UID before it is sent and keeps the claim whatever happens to the request, so that
// a task Google may have made is never made twice; a receipt whose task is gone answers that.
TEST_F(TasksTest, ACreationsReceiptIsKept) {
  // Builds the row key of a creation receipt: the list id in plain text, then the UID as a
  // fingerprint. The list is fixed to L, as it is in the create helper below.
  const auto receipt_of = [](const std::string& uid) {
    return "task-import:L:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(uid));
  };
  const auto create = [&](const std::string& uid) {
    return run(tasks_->create_task(ref("L"), vtodo("UID:" + uid + "\r\nSUMMARY:" + uid + "\r\n")));
  };
  // Each case arms one failure for the next creation request and says what Google holds
  // afterwards.
  struct Case {
    std::string uid;
    std::function<void()> fail;
    std::size_t on_google;  // tasks Google holds after the failed attempt
  };
  // The first two failures leave no task behind; in the third the fake stores the task and drops
  // the answer, hence the count of 1. The receipt treats them alike: even a plain 400 keeps the
  // claim.
  const Case cases[] = {
      {"refused@x",
       [&] {
         google_.fail_next("POST", "tasks/lists/L/tasks",
                           fake_https::Response::json(400, R"({"error":{"code":400}})"));
       },
       0},
      {"unavailable@x",
       [&] { google_.fail_next("POST", "tasks/lists/L/tasks", fake_https::Response::json(503, "{}")); }, 0},
      {"lost@x", [&] { google_.lose_answer_of_next("POST", "tasks/lists/L/tasks"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    // Clears the tasks of the previous case, so the counts start from 0 again.
    google_.remove_task_list("L");
    c.fail();
    ASSERT_FALSE(create(c.uid));
    EXPECT_EQ(state_->rows().at(receipt_of(c.uid)), (json{{"pending", true}}));
    EXPECT_EQ(google_.tasks("L").size(), c.on_google);
    google_.clear_requests();
    // The pending receipt answers before any request goes out. For the lost answer this is what
    // keeps the count at 1 instead of 2.
    auto again = create(c.uid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ProviderErrorKind::Conflict);
    EXPECT_TRUE(google_.requests().empty());
    EXPECT_EQ(google_.tasks("L").size(), c.on_google);
  }

  // Answered: the retry reads the task its receipt names, even before the listing shows it.
  google_.remove_task_list("L");
  // With listings held back, a search by UID could not see the new task, so a successful retry
  // without a second task shows that the receipt was used.
  google_.delay_listings(true);
  auto created = create("answered@x");
  ASSERT_TRUE(created) << created.error().display_text();
  auto again = create("answered@x");
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(google_.tasks("L").size(), 1u);
  google_.catch_up_listings();
  google_.delay_listings(false);

  // Deleted on Google: the receipt's task is gone, and the creation answers the fetch's NotFound.
  ASSERT_TRUE(run(tasks_->delete_task(*created)));
  // The receipt still names the deleted task, so the same UID does not create a new one; a
  // deletion is not undone by a repeated creation.
  auto gone = create("answered@x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ProviderErrorKind::NotFound);
  EXPECT_TRUE(google_.tasks("L").empty());
}

// What the provider keeps for a task (its UID, its creation receipt) stays when the task goes: deleted
// here, deleted on Google and found so by a sync, or gone with its list. Listing the lists writes nothing.
TEST_F(TasksTest, StateEntriesStayWhenTasksAndListsGo) {
  google_.add_task_list({{"id", "L"}, {"title", "Mine"}});
  google_.add_task_list({{"id", "M"}, {"title", "Other"}});
  // Counts the rows kept for one task: the canonical entry is keyed by the list and task pair, the
  // receipt by list and UID. The result is 2 when both are there and 0 when neither is.
  const auto entries_of = [&](const RemoteRef& task, const std::string& list, const std::string& uid) {
    const auto rows = state_->rows();
    return int(rows.contains("task-canonical:" + task.remote_id)) +
           int(rows.contains("task-import:" + list + ":" +
                             qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(uid))));
  };
  auto lists = run(tasks_->list_task_lists());
  ASSERT_TRUE(lists);
  EXPECT_TRUE(state_->rows().empty());
  std::vector<RemoteRef> made;
  for (const std::string uid : {"a@x", "b@x"}) {
    auto task = run(tasks_->create_task(ref("L"), vtodo("UID:" + uid + "\r\nSUMMARY:" + uid + "\r\n")));
    ASSERT_TRUE(task) << task.error().display_text();
    EXPECT_EQ(entries_of(*task, "L", uid), 2);
    made.push_back(*task);
  }

  ASSERT_TRUE(run(tasks_->delete_task(made[0])));
  EXPECT_EQ(entries_of(made[0], "L", "a@x"), 2);

  // This sync has to run while the second task is still on Google; the checkpoint must include it
  // for the next sync to report it removed.
  auto first = run(tasks_->sync_tasks(ref("L"), std::nullopt));
  ASSERT_TRUE(first);
  // The fake wants the bare task id, so the id is taken out of the pair in the reference.
  google_.remove_task("L", parse_resource_pair(made[1].remote_id)->second);
  auto second = run(tasks_->sync_tasks(ref("L"), first->checkpoint));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->removed, std::vector<std::string>{made[1].remote_id});
  EXPECT_EQ(entries_of(made[1], "L", "b@x"), 2);

  google_.remove_task_list("L");
  const auto rows = state_->rows();
  auto after = run(tasks_->list_task_lists());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  // Compares whole rows rather than their number, so a changed value would show as well as an
  // added or dropped one.
  EXPECT_EQ(state_->rows(), rows);
}

TEST_F(TasksTest, UpdatesAndDeletes) {
  google_.put_task("L", {{"id", "T"}, {"title", "Old"}});
  // Taken before the update, which gives the task a new revision. The same text thus serves first
  // as the matching revision and later as the stale one.
  const std::string etag = google_.tasks("L")[0]["etag"];
  const std::string text = vtodo("UID:" + derived_uid("L", "T") + "\r\nSUMMARY:New\r\nSTATUS:COMPLETED\r\n");
  auto updated = run(tasks_->update_task(ref("L"), text, ref(R"(["L","T"])", etag)));
  ASSERT_TRUE(updated) << updated.error().display_text();
  EXPECT_EQ(google_.tasks("L")[0]["title"], "New");
  EXPECT_EQ(google_.tasks("L")[0]["status"], "completed");
  EXPECT_EQ(updated->remote_rev, google_.tasks("L")[0]["etag"].get<std::string>());

  struct Case {
    RemoteRef existing;
    ProviderErrorKind kind;
    bool sent;
  };
  // The sent column separates refusals made locally from Google's answers. A pair naming L2 while
  // the target list is L, and an id that is no pair, are refused before any request; the stale
  // revision and the unknown task are found out only by asking.
  const Case cases[] = {
      {ref(R"(["L","T"])", etag), ProviderErrorKind::Conflict, true},  // stale revision: 412
      {ref(R"(["L2","T"])"), ProviderErrorKind::Conflict, false},      // another list
      {ref(R"(["L","gone"])"), ProviderErrorKind::NotFound, true},
      {ref("T"), ProviderErrorKind::Protocol, false},
  };
  for (const auto& c : cases) {
    google_.clear_requests();
    const auto rows = state_->rows();
    auto result = run(tasks_->update_task(ref("L"), text, c.existing));
    ASSERT_FALSE(result) << c.existing.remote_id;
    EXPECT_EQ(result.error().kind(), c.kind) << c.existing.remote_id;
    EXPECT_EQ(!google_.requests().empty(), c.sent) << c.existing.remote_id;
    // A failed update leaves the stored rows as they were, whether or not a request was sent.
    EXPECT_EQ(state_->rows(), rows);
  }

  auto stale = run(tasks_->delete_task(ref(R"(["L","T"])", etag)));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);
  // An empty revision makes the deletion unconditional: it succeeds although the task's revision
  // has moved on since the etag above was read.
  ASSERT_TRUE(run(tasks_->delete_task(ref(R"(["L","T"])", ""))));
  EXPECT_TRUE(google_.tasks("L").empty());
  EXPECT_TRUE(run(tasks_->delete_task(ref(R"(["L","T"])"))));  // already gone
}

TEST(GoogleRemoteRefJson, RoundTripAndRefusals) {
  const RemoteRef with_rev{LocalId::from_row(12), R"(["L","T"])", "\"e\""};
  const RemoteRef without{LocalId::from_row(3), "x", std::nullopt};
  for (const auto& ref : {with_rev, without}) EXPECT_EQ(read_remote_ref_json(remote_ref_to_json(ref)), ref);
  // The account id is written as text, not as a number, and the quotes that belong to the etag are
  // kept and escaped.
  EXPECT_EQ(remote_ref_to_json(with_rev).dump(),
            R"({"account_id":"12","remote_id":"[\"L\",\"T\"]","remote_rev":"\"e\""})");
  // The array of the three values reads as the object does; a left-out revision is none, other members
  // are skipped.
  const RemoteRef x{LocalId::from_row(1), "x", std::nullopt};
  for (const json& good :
       {json::array({"1", "x", nullptr}), json{{"account_id", "1"}, {"remote_id", "x"}},
        json{{"account_id", "1"}, {"remote_id", "x"}, {"remote_rev", nullptr}, {"more", 1}}})
    EXPECT_EQ(read_remote_ref_json(good), x) << good.dump();
  EXPECT_EQ(read_remote_ref_json(json::array({"12", R"(["L","T"])", "\"e\""})), with_rev);
  // The pending marker must not read as a reference, or an unfinished claim would pass for a
  // created task. Types are strict: a numeric account id or revision is refused, and so is account
  // "0". The array form needs exactly three values, so a revision can be left out of the object
  // but not of the array.
  for (const json& bad :
       {json{{"pending", true}}, json{{"account_id", 1}, {"remote_id", "x"}, {"remote_rev", nullptr}},
        json{{"account_id", "1"}, {"remote_id", "x"}, {"remote_rev", 7}},
        json{{"account_id", "0"}, {"remote_id", "x"}, {"remote_rev", nullptr}}, json::array({"1", "x"}),
        json::array({"1", "x", nullptr, nullptr}), json("x")})
    EXPECT_FALSE(read_remote_ref_json(bad)) << bad.dump();
}

// A receipt is stored as written; one holding a text that is not UTF-8 has no JSON document and is refused
// with the text of its kind.
TEST(GoogleReceiptJson, ReceiptThatCannotBeWrittenIsRefused) {
  const RemoteRef good{LocalId::from_row(4), "m1", std::nullopt};
  // The byte 0xFF never occurs in UTF-8, and nlohmann::json throws by default when it dumps such a
  // text; the decoders must turn that into their own error value.
  const RemoteRef bad{LocalId::from_row(4), "m\xff", std::nullopt};
  EXPECT_EQ(decode_import_receipt(remote_ref_to_json(good)), remote_ref_to_json(good));
  EXPECT_EQ(decode_contact_receipt(json{{"created", "people/c1"}}), (json{{"created", "people/c1"}}));
  EXPECT_EQ(decode_import_receipt(remote_ref_to_json(bad)).error(), protocol_error("Invalid import receipt"));
  EXPECT_EQ(decode_contact_receipt(json{{"created", "people/\xff"}}).error(),
            protocol_error("Invalid contact receipt"));
}

}  // namespace
