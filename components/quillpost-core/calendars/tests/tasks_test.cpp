// Tasks over Local Folders and server accounts: drafts, stored VTODO texts, revisions, idempotent
// creation, pages and deletion.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace tasks = quillpost_core::tasks;
namespace model = quillpost_contracts::model;
using model::TaskDate;
using model::TaskDraft;
using model::TaskStatus;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;

// 2026-03-14T14:30:00Z
constexpr DateTime kStamp{1773498600, 0};

// A calendar date becomes a VALUE=DATE line with its hyphens removed, and an instant becomes a UTC
// line ending in Z. The property name is passed in, so the same formatter can write a start line
// as well as a due line.
TEST(TaskTextTest, DateLines) {
  struct Case {
    TaskDate date;
    std::string line;  // empty: refused
  };
  // The text must be a real day written as a four-digit year, two-digit month and two-digit day.
  // 2028 is a leap year, so its 29 February passes, while 2027 has none. A one-digit month and a
  // date with a time attached are refused by shape, even though the day they name exists.
  const std::vector<Case> cases = {
      {TaskDate::date("2028-02-29"), "DUE;VALUE=DATE:20280229\r\n"},
      {TaskDate::date("2027-02-29"), ""},
      {TaskDate::date("2026-02-30"), ""},
      {TaskDate::date("2026-13-01"), ""},
      {TaskDate::date("2026-3-14"), ""},
      {TaskDate::date("2026-03-14T10:00"), ""},
      {TaskDate::instant(kStamp), "DUE:20260314T143000Z\r\n"},
  };
  for (const Case& c : cases) {
    auto line = tasks::format_task_due("DUE", c.date);
    // The expected text is empty exactly for the refused dates. The streamed `*line` is only
    // evaluated when the assertion fails, which is when a value is there to print.
    if (c.line.empty()) {
      ASSERT_FALSE(line) << *line;
      EXPECT_EQ(line.error().message, "Invalid task date");
    } else {
      ASSERT_TRUE(line) << c.line;
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST(TaskTextTest, RenderWritesEveryOwnedLineInOrder) {
  TaskDraft draft;
  // The title holds each character that iCalendar text must escape: a comma, a semicolon, a
  // backslash and a line break. The CR LF pair turns into one escaped `\n`, not two, and no raw
  // line break is left that would split the property.
  draft.title = "Buy milk, eggs; flour\\sugar\r\nsoon";
  draft.due = TaskDate::date("2026-03-20");
  auto text = tasks::render_task_vtodo("u1@x", draft, kStamp, std::nullopt);
  ASSERT_TRUE(text);
  // The whole text is compared, so order and presence both count. An empty description and a zero
  // priority still get their lines, while the unset start and completion time leave none.
  EXPECT_EQ(*text,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Tasks//EN\r\nBEGIN:VTODO\r\n"
            "UID:u1@x\r\nDTSTAMP:20260314T143000Z\r\n"
            "SUMMARY:Buy milk\\, eggs\\; flour\\\\sugar\\nsoon\r\nDESCRIPTION:\r\n"
            "STATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:0\r\nPRIORITY:0\r\nDUE;VALUE=DATE:20260320\r\n"
            "END:VTODO\r\nEND:VCALENDAR\r\n");

  // The draft is reused, so its date-only due stays and the start is written before it. COMPLETED
  // comes from the last argument, not from the draft, which has no such field set here.
  draft.status = TaskStatus::Completed;
  draft.percent_complete = 100;
  draft.start = TaskDate::instant(kStamp);
  auto done = tasks::render_task_vtodo("u1@x", draft, kStamp, kStamp);
  ASSERT_TRUE(done);
  EXPECT_NE(
      done->find("STATUS:COMPLETED\r\nPERCENT-COMPLETE:100\r\nPRIORITY:0\r\nDTSTART:20260314T143000Z\r\n"
                 "DUE;VALUE=DATE:20260320\r\nCOMPLETED:20260314T143000Z\r\nEND:VTODO"),
      std::string::npos)
      << *done;
}

// A line starting with a space or a tab continues the one before it, and just that one character
// is dropped: "SUMMARY:a", " b" and tab "c" give "SUMMARY:abc". A continuation with nothing before
// it is discarded, a bare line feed also ends a line, and a blank line is kept as an empty entry.
TEST(TaskTextTest, UnfoldJoinsContinuations) {
  EXPECT_EQ(tasks::unfold_ical_lines(" orphan\r\nSUMMARY:a\r\n b\n\tc\r\n\r\nX:1"),
            (std::vector<std::string>{"SUMMARY:abc", "", "X:1"}));
  // The last line loses its carriage return also when no line feed follows it.
  EXPECT_EQ(tasks::unfold_ical_lines("A:1\r\nB:2\r"), (std::vector<std::string>{"A:1", "B:2"}));
}

// The fresh text that the merge tests lay over a stored one. It has no DUE line, so a merge result
// shows whether a due date cleared in the draft really leaves the stored text.
const std::string kRendered =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Tasks//EN\r\nBEGIN:VTODO\r\nUID:u\r\n"
    "DTSTAMP:20260314T143000Z\r\nSUMMARY:New\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\n"
    "PERCENT-COMPLETE:0\r\nPRIORITY:0\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

// Merging drops the stored lines the editor owns, keeps the others in their order and writes the
// rendered ones just before END:VTODO. Ownership is judged directly inside the VTODO: the alarm's
// own DESCRIPTION and even its RRULE pass through untouched.
TEST(TaskTextTest, MergeKeepsWhatTheServerWrote) {
  // The old SUMMARY is folded over three lines, so it must be unfolded before it is removed. If
  // only its first line went, the two continuations would attach themselves to whatever line came
  // before.
  const std::string stored =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTODO\r\nUID:u\r\nSUMMARY:Old\r\n  folded\r\n over lines\r\nX-SERVER-FLAG:1\r\n"
      "DUE;TZID=Europe/Paris:20260320T090000\r\nCATEGORIES:home\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Alarm text\r\nTRIGGER:-PT15M\r\nRRULE:FREQ=DAILY\r\n"
      "END:VALARM\r\nLOCATION:Shop,\r\n  corner\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  auto merged = tasks::merge_task_vtodo(stored, kRendered);
  ASSERT_TRUE(merged) << merged.error().message;
  // The server's PRODID and time zone survive, since only VTODO properties are taken from the
  // rendered text. DUE is gone because the rendered text has none. LOCATION comes back on one
  // line: of the two spaces before "corner", the first marked the fold and the second belongs to
  // the value.
  EXPECT_EQ(
      *merged,
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTODO\r\nX-SERVER-FLAG:1\r\nCATEGORIES:home\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Alarm text\r\nTRIGGER:-PT15M\r\nRRULE:FREQ=DAILY\r\n"
      "END:VALARM\r\nLOCATION:Shop, corner\r\n"
      "UID:u\r\nDTSTAMP:20260314T143000Z\r\nSUMMARY:New\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\n"
      "PERCENT-COMPLETE:0\r\nPRIORITY:0\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
}

TEST(TaskTextTest, MergeRefusals) {
  struct Case {
    std::string stored;
    ErrorCode code;
  };
  // A recurrence rule or an excluded date directly in the VTODO marks a recurring task, which is
  // reported as unsupported. The other three hold two VTODOs, one that is not closed, and none, so
  // there is no single complete task to merge into.
  const std::vector<Case> cases = {
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nRRULE:FREQ=WEEKLY\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       "Unsupported"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEXDATE:20260101\r\nEND:VTODO\r\nEND:VCALENDAR\r\n", "Unsupported"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEND:VTODO\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       "Protocol"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VCALENDAR\r\n", "Protocol"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", "Protocol"},
  };
  for (const Case& c : cases) {
    auto merged = tasks::merge_task_vtodo(c.stored, kRendered);
    ASSERT_FALSE(merged) << c.stored;
    EXPECT_EQ(merged.error().code, c.code) << c.stored;
    EXPECT_EQ(merged.error().message, c.code == "Unsupported"
                                          ? "Not supported: Editing recurring tasks"
                                          : "Stored task must contain one complete VTODO");
  }
}

// Opens a core for each test and offers helpers that go through the task service, plus a few that
// write rows directly to reach states the service would not produce by itself. `list` is the Local
// Folders list that drafts use unless a test sets another.
class TasksTest : public CoreFixture {
 protected:
  // Googletest's ASSERT macros return from the function and cannot be used in a constructor, hence
  // EXPECT with a separate check before the result is read.
  TasksTest() {
    open_or_fail();
    auto lists = run(tasks::list_task_lists(core()));
    EXPECT_TRUE(lists) << lists.error().message;
    if (lists)
      for (const auto& l : *lists)
        if (l.account_id == core().local_folders()) list = l.id;
  }

  TaskDraft draft(std::string title, std::string token = {}) {
    TaskDraft d;
    d.list_id = list;
    // The token is built from the title before the title is moved away; in the other order it
    // would read a moved-from string. Drafts with different titles get different tokens and so
    // become separate tasks, and the fixed parts alone make 22 characters, well above the 15 that
    // are refused as too short.
    d.creation_token = token.empty() ? "task-token-" + title + "-0123456789" : token;
    d.title = std::move(title);
    return d;
  }

  // Returns an empty detail after a failed save, because ASSERT cannot be used in a function that
  // returns a value. The failure is still recorded by the EXPECT.
  model::TaskDetail create(const TaskDraft& d) {
    auto saved = run(tasks::upsert_task(core(), d));
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : model::TaskDetail{};
  }

  // Turns a task as read into an edit that changes nothing yet. It carries the id and the revision
  // the edit is based on and leaves the creation token empty, since an existing task is refused if
  // it has one. Fields left out here would be sent as cleared, such as a due date.
  TaskDraft change_of(const model::TaskDetail& detail) {
    TaskDraft d;
    d.id = detail.task.id;
    d.list_id = detail.task.list_id;
    d.expected_revision = detail.revision;
    d.title = detail.task.title;
    d.description = detail.task.description;
    d.start = detail.task.start;
    d.due = detail.task.due;
    d.status = detail.task.status;
    d.percent_complete = detail.task.percent_complete;
    d.priority = detail.task.priority;
    return d;
  }

  // With the defaults nothing is filtered, and the limit of 200 is the largest page the service
  // accepts.
  std::vector<std::string> titles(std::optional<std::vector<LocalId>> lists = std::nullopt,
                                  std::optional<TaskStatus> status = std::nullopt,
                                  std::optional<std::string> query = std::nullopt, std::uint32_t offset = 0,
                                  std::uint32_t limit = 200) {
    auto page = run(tasks::list_tasks(core(), std::move(lists), status, std::move(query), offset, limit));
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::string> out;
    if (page)
      for (const auto& t : *page) out.push_back(t.task.title);
    return out;
  }

  // A task's revision is the hash of its stored VTODO text, so it serves directly as the key to
  // read that text.
  std::string stored_text(const model::TaskDetail& detail) {
    auto bytes = quillpost_store::blobs::read_blob(core().store(), detail.revision);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // The account's one list gets the next id, so account 700 owns list 701. Tests that add several
  // accounts leave gaps between the ids to keep the lists from colliding.
  void add_account(int id, const std::string& kind, bool writable = true) {
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(" +
        std::to_string(id) + ",'" + kind + "','Server','me@server.example','#112233',0,'{}',0)");
    exec_sql("INSERT INTO task_lists(id,account_id,remote_id,name,can_write) VALUES(" +
             std::to_string(id + 1) + "," + std::to_string(id) + ",'https://dav.example/tasks/','Work'," +
             (writable ? "1" : "0") + ")");
  }

  // A task of the Google account 700 (list 701) as an older version queued it: its stored text's
  // `stored_line` replaced by `replacement`, its fields with a priority Google Tasks cannot hold.
  std::expected<model::TaskDetail, CoreError> rejected_task(const std::string& title,
                                                            const std::string& stored_line,
                                                            const std::string& replacement) {
    TaskDraft d = draft(title);
    d.list_id = LocalId::from_row(701);
    auto created = create(d);
    std::string text = stored_text(created);
    // The line to replace must occur in the text: if it did not, `find` would return npos and
    // `replace` would throw. With an empty `stored_line` the text stays as it was, and only the
    // fields are changed below.
    if (!stored_line.empty()) text.replace(text.find(stored_line), stored_line.size(), replacement);
    auto blob = quillpost_store::blobs::put_blob(
        core().store(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(blob);
    if (!blob) return std::unexpected(CoreError{"Protocol", "blob not stored", false});
    const std::string hex = quillpost_contracts::identity::fingerprint_to_hex(*blob);
    // The queued change holds the hash as a JSON array of byte numbers, while the task row holds
    // it as raw bytes. Bytes 10 and 255 would give "10,255" here.
    std::string numbers;
    for (auto byte : blob->bytes) numbers += (numbers.empty() ? "" : ",") + std::to_string(byte);
    const std::string id = std::to_string(created.task.id.value());
    // The text has two holders, the task row and the queued change. Storing it counts for one of
    // them, and this adds the other.
    exec_sql("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'" + hex + "'");
    exec_sql("UPDATE tasks SET vtodo_blob_hash=x'" + hex +
             "',data_json=json_set(data_json,'$.priority',5) WHERE id=" + id);
    // `json()` makes the hash an array inside the payload; without it json_set would store one
    // long string. The item id is kept as text in the payload, so it is compared with a quoted
    // value.
    exec_sql("UPDATE local_ops SET payload_json=json_set(payload_json,'$.blob',json('[" + numbers +
             "]')) WHERE json_extract(payload_json,'$.item')='" + id + "'");
    return run(tasks::get_task(core(), created.task.id));
  }

  LocalId list;
};

TEST_F(TasksTest, LocalFoldersHasOneDefaultList) {
  ASSERT_TRUE(list.value() > 0);
  // The fixture has already read the lists once, so a second reading that still finds one shows
  // that listing does not add another default.
  auto again = run(tasks::list_task_lists(core()));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().name, "My tasks");
  EXPECT_EQ(again->front().remote.remote_id, "local-tasks");
  EXPECT_TRUE(again->front().can_write);
}

TEST_F(TasksTest, DraftsAreChecked) {
  struct Case {
    std::string what;
    std::function<void(TaskDraft&)> edit;
    ErrorCode code;
    std::string message;
  };
  // Each edit breaks one thing in a draft that is otherwise valid, so the refusal can be traced to
  // it. The blank title includes a no-break space, which counts as white space here. `emplace()`
  // sets a default revision: having one at all is what a new task may not do, whatever its value.
  const std::vector<Case> cases = {
      {"blank title", [](TaskDraft& d) { d.title = " \xC2\xA0 "; }, "Protocol",
       "Invalid task fields or completion percentage"},
      {"done but not 100", [](TaskDraft& d) { d.status = TaskStatus::Completed; }, "Protocol",
       "Invalid task fields or completion percentage"},
      {"priority 10", [](TaskDraft& d) { d.priority = 10; }, "Protocol",
       "Invalid task fields or completion percentage"},
      {"revision on a new task", [](TaskDraft& d) { d.expected_revision.emplace(); }, "Protocol",
       "Existing tasks require a revision and no creation token"},
      {"lower-case utc", [](TaskDraft& d) { d.tz = "utc"; }, "Unsupported",
       "Not supported: Task timezone editing; use a date-only due date or UTC instant"},
      {"short token", [](TaskDraft& d) { d.creation_token = std::string(15, 'x'); }, "Protocol",
       "New tasks require a fresh creation token"},
      {"thirtieth of February", [](TaskDraft& d) { d.due = TaskDate::date("2026-02-30"); }, "Protocol",
       "Invalid task date"},
  };
  for (const Case& c : cases) {
    TaskDraft d = draft("Checked");
    c.edit(d);
    auto saved = run(tasks::upsert_task(core(), d));
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().code, c.code) << c.what;
    EXPECT_EQ(saved.error().message, c.message) << c.what;
  }
  // No refused draft may leave a row behind.
  EXPECT_EQ(query_int("SELECT count(*) FROM tasks"), 0);
}

TEST_F(TasksTest, CreationIsIdempotent) {
  TaskDraft first = draft("Water plants");
  first.tz = "UTC";
  first.due = TaskDate::instant(kStamp);
  auto created = create(first);
  EXPECT_EQ(created.sync_state, "local");
  EXPECT_EQ(created.revision, created.task.vtodo_blob_ref);
  EXPECT_NE(stored_text(created).find("DUE:20260314T143000Z\r\n"), std::string::npos);

  // Repeating a creation with the same token and content, as after a lost answer, returns the
  // first task with its revision unchanged and adds no row.
  auto again = create(first);
  EXPECT_EQ(again.task.id, created.task.id);
  EXPECT_EQ(again.revision, created.revision);
  EXPECT_EQ(query_int("SELECT count(*) FROM tasks"), 1);

  // The same token with other content is not a repeat. It is refused, so the caller neither gets
  // back a task that differs from its draft nor overwrites the first one.
  TaskDraft other = first;
  other.description = "different";
  auto reused = run(tasks::upsert_task(core(), other));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message, "Task creation token has different content");

  // The token outlives the task. A late repeat after the deletion must not bring the task back.
  ASSERT_TRUE(run(tasks::delete_task(core(), created.task.id, created.revision)));
  auto gone_token = run(tasks::upsert_task(core(), first));
  ASSERT_FALSE(gone_token);
  EXPECT_EQ(gone_token.error().message, "Task creation was already used; start a new task");
  // Tasks in Local Folders have no server, so creating and deleting one queues no change and asks
  // for no synchronization.
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(TasksTest, ChangesKeepForeignLinesAndCheckRevisions) {
  auto created = create(draft("Report"));
  // The task as a server would hold it: an alarm and a property of its own.
  std::string text = stored_text(created);
  // Inserting before UID places the foreign lines inside the VTODO, where the merge has to tell
  // them from its own.
  text.insert(text.find("UID:"), "X-ORIGIN:server\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n");
  auto blob = quillpost_store::blobs::put_blob(
      core().store(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(blob);
  // The row's one reference moves from the old text to the new one. If the old text were not
  // released, the count of held texts at the end of the test would not reach zero.
  ASSERT_TRUE(quillpost_store::blobs::release_blob(core().store(), created.revision));
  exec_sql("UPDATE tasks SET vtodo_blob_hash=x'" + quillpost_contracts::identity::fingerprint_to_hex(*blob) +
           "' WHERE id=" + std::to_string(created.task.id.value()));
  // The row now points at another text, so the revision has to follow it, or the edit below would
  // be refused as stale.
  created.revision = *blob;

  TaskDraft change = change_of(created);
  change.title = "Report, final";
  change.status = TaskStatus::Completed;
  change.percent_complete = 100;
  auto changed = run(tasks::upsert_task(core(), change));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->task.title, "Report, final");
  EXPECT_TRUE(changed->task.completed_at.has_value());
  const std::string merged = stored_text(*changed);
  EXPECT_NE(merged.find("X-ORIGIN:server\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nUID:"),
            std::string::npos)
      << merged;
  EXPECT_NE(merged.find("SUMMARY:Report\\, final\r\n"), std::string::npos) << merged;

  // The same change again carries the revision from before the first save, which that save has
  // replaced. Saving and deleting both refuse an outdated revision.
  auto stale = run(tasks::upsert_task(core(), change));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code.name(), "Conflict");
  EXPECT_EQ(stale.error().message, "Task changed; reload before saving");
  auto stale_delete = run(tasks::delete_task(core(), created.task.id, created.revision));
  ASSERT_FALSE(stale_delete);
  EXPECT_EQ(stale_delete.error().message, "Task changed; reload before deleting");

  // The completion time stays the first one when a completed task is edited again.
  TaskDraft retitle = change_of(*changed);
  retitle.title = "Report, filed";
  auto retitled = run(tasks::upsert_task(core(), retitle));
  ASSERT_TRUE(retitled) << retitled.error().message;
  EXPECT_EQ(retitled->task.completed_at, changed->task.completed_at);

  ASSERT_TRUE(run(tasks::delete_task(core(), created.task.id, retitled->revision)));
  auto gone = run(tasks::get_task(core(), created.task.id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code.name(), "NotFound");
  EXPECT_EQ(gone.error().message, "Item not found");
  // The texts the task held were all given back.
  EXPECT_EQ(query_int("SELECT count(*) FROM blobs WHERE refcount>0"), 0);
}

TEST_F(TasksTest, PagesFilterAndOrder) {
  TaskDraft late = draft("Late report");
  late.due = TaskDate::date("2026-05-01");
  create(late);
  create(draft("no due A"));
  TaskDraft soon = draft("Soon call");
  soon.due = TaskDate::instant(kStamp);
  create(soon);
  TaskDraft done = draft("done REPORT");
  done.status = TaskStatus::Completed;
  done.percent_complete = 100;
  create(done);

  // Dated tasks come before undated ones, and instants and plain dates are ordered together: 14
  // March as an instant precedes 1 May as a date. The tasks were created in a different order, so
  // creation order alone would not pass.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Soon call", "Late report", "no due A", "done REPORT"}));
  // The search ignores letter case: "report" also finds "done REPORT".
  EXPECT_EQ(titles(std::nullopt, std::nullopt, std::string("report")),
            (std::vector<std::string>{"Late report", "done REPORT"}));
  EXPECT_EQ(titles(std::nullopt, TaskStatus::Completed), std::vector<std::string>{"done REPORT"});
  // An empty query means no filter, but an empty set of lists means no list at all and finds
  // nothing. Leaving the lists out is what selects every list.
  EXPECT_EQ(titles(std::nullopt, std::nullopt, std::string("")).size(), 4u);
  EXPECT_TRUE(titles(std::vector<LocalId>{}).empty());
  // Offset 1 skips "Soon call", and a limit of 2 stops before "done REPORT".
  EXPECT_EQ(titles(std::vector<LocalId>{list}, std::nullopt, std::nullopt, 1, 2),
            (std::vector<std::string>{"Late report", "no due A"}));

  // A zero in `lists` or `query_bytes` leaves that filter out altogether; it does not pass an
  // empty one.
  struct Limits {
    std::uint32_t limit;
    std::size_t lists;
    std::size_t query_bytes;
    bool accepted;
  };
  // The cases sit on both sides of each bound: a page of 1 to 200 tasks, up to 200 lists and up to
  // 4096 bytes of query.
  for (const Limits& c :
       {Limits{0, 0, 0, false}, Limits{201, 0, 0, false}, Limits{200, 0, 0, true}, Limits{10, 200, 0, true},
        Limits{10, 201, 0, false}, Limits{10, 0, 4096, true}, Limits{10, 0, 4097, false}}) {
    std::optional<std::vector<LocalId>> ids;
    // The same id is repeated, so duplicates count toward the bound: 201 copies of one list are
    // refused.
    if (c.lists) ids = std::vector<LocalId>(c.lists, list);
    std::optional<std::string> query;
    if (c.query_bytes) query = std::string(c.query_bytes, 'q');
    auto page = run(tasks::list_tasks(core(), ids, std::nullopt, query, 0, c.limit));
    EXPECT_EQ(page.has_value(), c.accepted) << c.limit << " " << c.lists << " " << c.query_bytes;
    if (!page) {
      EXPECT_EQ(page.error().message, "Task query exceeds limits");
    }
  }
  // Three-byte characters count as three bytes each.
  std::string wide;
  // 1500 characters of three bytes make 4500 bytes, above the 4096 allowed, although the number of
  // characters alone would fit.
  for (int i = 0; i < 1500; ++i) wide += "\xE2\x82\xAC";
  EXPECT_FALSE(run(tasks::list_tasks(core(), std::nullopt, std::nullopt, wide, 0, 10)));
}

// Follows one server task through its states: queued for creation, sent but without a server
// identity, synchronized, and queued for deletion.
TEST_F(TasksTest, ServerTasksWaitForTheServer) {
  add_account(700, "ews");
  TaskDraft d = draft("Server task");
  d.list_id = LocalId::from_row(701);
  auto saved = create(d);
  EXPECT_EQ(saved.sync_state, "pending");
  // The kind column holds JSON text, so the double quotes are part of the value compared.
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"UpsertTask\"' AND account_id=700"), 1);
  ASSERT_FALSE(scheduler->requests().empty());
  EXPECT_EQ(scheduler->requests().back().account, 700);

  // The revision is current here; the edit is refused only because the creation is still queued.
  auto again = run(tasks::upsert_task(core(), change_of(saved)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This item has a pending server change; synchronize before editing again");
  // The read step the agent tools use reports the waiting change with the task.
  auto step = tasks::read_task(core().store(), saved.task.id);
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_TRUE(step->change_queued);
  EXPECT_EQ(step->task.title, "Server task");
  auto unknown = tasks::read_task(core().store(), LocalId::from_row(987654));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code.name(), "NotFound");
  EXPECT_EQ(unknown.error().message, "Item not found");

  // Closing the change without giving the task a remote id leaves it unknown to the server. There
  // is nothing to address a deletion to, so it is refused although no change is waiting any more.
  exec_sql("UPDATE local_ops SET state='done'");
  auto done = tasks::read_task(core().store(), saved.task.id);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->change_queued);
  auto unsent = run(tasks::delete_task(core(), saved.task.id, saved.revision));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message, "The new item has not reached the server yet");

  exec_sql("UPDATE tasks SET remote_id='https://dav.example/tasks/1.ics',remote_rev='\"e1\"'");
  auto synced = run(tasks::get_task(core(), saved.task.id));
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->sync_state, "synced");
  // Deleting a server task keeps its row. It disappears from the pages at once, but reading it by
  // id still works and shows it as pending while the deletion waits in the queue.
  ASSERT_TRUE(run(tasks::delete_task(core(), saved.task.id, saved.revision)));
  EXPECT_TRUE(titles().empty());
  auto pending = run(tasks::get_task(core(), saved.task.id));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->sync_state, "pending");
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"DeleteTask\"' AND state='pending'"), 1);
}

TEST_F(TasksTest, AccountKindsAndWriteRights) {
  add_account(700, "gmail");
  add_account(710, "imap");
  add_account(720, "ews", false);
  struct Case {
    int list;
    std::function<void(TaskDraft&)> edit;
    ErrorCode code;
    std::string message;
  };
  // An empty message means only the code is checked. List 721 belongs to a supported kind of
  // account but is not writable, so it fails on rights and not on the provider.
  const std::vector<Case> cases = {
      {701, [](TaskDraft& d) { d.start = TaskDate::date("2026-03-01"); }, "Unsupported",
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {701, [](TaskDraft& d) { d.priority = 1; }, "Unsupported",
       "Not supported: Google Tasks supports title, notes, date-only due dates and completion"},
      {711, [](TaskDraft&) {}, "Unsupported", "Not supported: Task provider"},
      {721, [](TaskDraft&) {}, "Auth", ""},
  };
  for (const Case& c : cases) {
    TaskDraft d = draft("Kinds");
    d.list_id = LocalId::from_row(c.list);
    c.edit(d);
    auto saved = run(tasks::upsert_task(core(), d));
    ASSERT_FALSE(saved) << c.list;
    EXPECT_EQ(saved.error().code, c.code) << c.list;
    if (!c.message.empty()) {
      EXPECT_EQ(saved.error().message, c.message);
    }
  }
  // The refusals come before anything is written: neither a task nor a queued change remains.
  EXPECT_EQ(query_int("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);

  // The same Google list accepts a draft that keeps to a title and a date-only due, so the
  // refusals above come from the fields and not from the account.
  TaskDraft google = draft("Google task");
  google.list_id = LocalId::from_row(701);
  google.due = TaskDate::date("2026-03-01");
  EXPECT_EQ(create(google).sync_state, "pending");
}

// A Google task whose queued change Google could never hold (stored with a priority, say) is shown as
// rejected; saving a corrected version closes that change unsent and queues the correction instead. The
// stored text must itself show the rejection.
TEST_F(TasksTest, RejectedGoogleTaskIsCorrectedInPlaceOfItsQueuedChange) {
  add_account(700, "gmail");
  struct Case {
    std::string stored_line;  // replaced in the stored VTODO, with the fields made unrepresentable
    std::string replacement;
    bool corrected;
    std::string code;
    std::string message;
  };
  // In the first case both the fields and the text hold priority 5, so the text proves the
  // rejection. In the second only the fields were changed and the text still says priority 0,
  // which Google could hold, so the save is refused.
  const std::vector<Case> cases = {
      {"PRIORITY:0\r\n", "PRIORITY:5\r\n", true, "", ""},
      {"", "", false, "Conflict", "Canonical task does not prove a local Google rejection"},
      // The save's own merge takes a VTODO without its calendar; the canonical reading does not, and its
      // refusal is the answer.
      {"BEGIN:VCALENDAR\r\n", "", false, "Protocol",
       "Invalid data or provider response: Invalid task nesting"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto shown = rejected_task("Plan " + std::to_string(i), c.stored_line, c.replacement);
    ASSERT_TRUE(shown) << shown.error().message;
    // All three show as rejected, even the one whose text is unchanged. Being shown as rejected is
    // therefore not enough to have the queued change closed.
    ASSERT_EQ(shown->sync_state, "rejected");
    const std::string id = std::to_string(shown->task.id.value());

    // The copied fields still carry priority 5, so the correction must reset it or it would be
    // refused as well.
    TaskDraft correction = change_of(*shown);
    correction.priority = 0;
    correction.title = "Plan corrected";
    auto saved = run(tasks::upsert_task(core(), correction));
    // Changes are counted by item, since those of the earlier cases stay in the table.
    const std::string ops =
        "SELECT count(*) FROM local_ops WHERE json_extract(payload_json,'$.item')='" + id + "'";
    if (c.corrected) {
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(saved->sync_state, "pending");
      // The replaced change is kept and marked done with a note, which tells it apart from one
      // that was really sent.
      EXPECT_EQ(query_int(ops + " AND state='done' AND last_error='Locally unsupported Google task corrected "
                                "before transport'"),
                1);
      EXPECT_EQ(query_int(ops + " AND state='pending'"), 1);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code.name(), c.code);
      EXPECT_EQ(saved.error().message, c.message);
      // A refused correction leaves the queued change as it was, still pending and not closed.
      EXPECT_EQ(query_int(ops + " AND state='pending'"), 1);
      EXPECT_EQ(query_int(ops + " AND state='done'"), 0);
    }
  }
}

// The correction closes the queued change inside the save's own write transaction: a replay or mail pass
// of the account holding its outbound lock meanwhile does not hold the save back, and a change already in
// flight is closed like a pending one.
TEST_F(TasksTest, ARejectedGoogleTaskIsCorrectedWhileTheAccountIsBusy) {
  add_account(700, "gmail");
  auto shown = rejected_task("Plan busy", "PRIORITY:0\r\n", "PRIORITY:5\r\n");
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ(shown->sync_state, "rejected");
  const std::string id = std::to_string(shown->task.id.value());
  const std::string ops =
      "SELECT count(*) FROM local_ops WHERE json_extract(payload_json,'$.item')='" + id + "'";
  // Puts the change in the state of one that has been picked up and tried once.
  exec_sql("UPDATE local_ops SET state='inflight',attempts=1 WHERE json_extract(payload_json,'$.item')='" +
           id + "'");
  // The lock lasts as long as `held`, so the variable must stay in scope until after the save for
  // the account to count as busy.
  auto held = quillpost_store::lock_outbound_file(core().store(), 700);
  ASSERT_TRUE(held.has_value());
  TaskDraft correction = change_of(*shown);
  correction.priority = 0;
  auto saved = run(tasks::upsert_task(core(), correction));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(query_int(ops + " AND state='done'"), 1);
  EXPECT_EQ(query_int(ops + " AND state='pending'"), 1);
}

// What a saved task's row holds beside its record: the status as the record's JSON text, a due instant in
// UTC with its offset written out, and the draft's zone name.
TEST_F(TasksTest, TheRowHoldsTheRecordsStatusAndDueAsText) {
  struct Case {
    std::string title;
    TaskStatus status;
    std::optional<TaskDate> due;
    std::string status_column;
    std::string due_column;
  };
  // Half a second, given as 500000000 nanoseconds, is written as ".5" without trailing zeros, and
  // a whole second gets no fraction. A date-only due is stored as it is, with no time or offset,
  // even though the draft names a zone.
  const Case cases[] = {
      {"instant", TaskStatus::NeedsAction, TaskDate::instant(kStamp), "\"NeedsAction\"",
       "2026-03-14T14:30:00+00:00"},
      {"fraction", TaskStatus::InProgress, TaskDate::instant(DateTime{1773498600, 500000000}),
       "\"InProgress\"", "2026-03-14T14:30:00.5+00:00"},
      {"date", TaskStatus::Cancelled, TaskDate::date("2026-05-01"), "\"Cancelled\"", "2026-05-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TaskDraft d = draft(c.title);
    d.status = c.status;
    d.due = c.due;
    d.tz = "UTC";
    auto saved = create(d);
    EXPECT_EQ(saved.task.tz, std::optional<std::string>("UTC"));
    const std::string row = " FROM tasks WHERE id=" + std::to_string(saved.task.id.value());
    // The comparison is made in SQL and yields 1 when the column holds exactly this text, quotes
    // included.
    EXPECT_EQ(query_int("SELECT status='" + c.status_column + "'" + row), 1);
    EXPECT_EQ(query_int("SELECT due_sort='" + c.due_column + "'" + row), 1);
    // Each case has a status of its own, so filtering by it must find just this task among those
    // saved so far.
    EXPECT_EQ(titles(std::nullopt, c.status), std::vector<std::string>{c.title});
  }
}

}  // namespace
}  // namespace quillpost_core::testing
