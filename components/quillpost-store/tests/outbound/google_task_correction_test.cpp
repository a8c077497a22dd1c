// Closing the queued change of a Google task that Google cannot hold, before its corrected version is
// queued: the proof from the stored VTODO, the one matching change, and what is left untouched otherwise.

#include "quillpost_store/parts/google_task_correction.hpp"

#include "outbound_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::LocalOpKind;
namespace qm = quillpost_contracts::model;

// `body` goes straight before END:VTODO, so it has to be empty or made of whole lines that each
// end in CRLF; otherwise its last property would run into the END line.
std::string vtodo(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:t1\r\n" + body +
         "END:VTODO\r\nEND:VCALENDAR\r\n";
}

// The fixture works on one database through two handles: `store_` writes blobs and is handed to
// the correction, `db_` writes and reads the rows. The tests keep one blob row at a time, since
// the helpers read and set the reference count without naming a blob.
class GoogleTaskCorrectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path());
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    db_ = open_prepared(store_->database_path());
    world_ = make_world(db_, "gmail");
    exec(db_, "INSERT INTO task_lists(account_id,remote_id,name) VALUES(" + std::to_string(world_.account) +
                  ",'L','List')");
    list_ = db_.last_insert_rowid();
  }

  // A stored task whose VTODO is `text` and whose fields are `fields` (the blob has the row's reference
  // and the queued change's).
  qm::Task add_task(const std::string& text, qm::Task fields) {
    auto blob = blobs::put_blob(*store_, std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_TRUE(blob.has_value());
    // The row gets a fixed title, a fixed status and an empty `data_json`. The caller's `fields`
    // reach only the returned struct, so a test can make that struct and the stored VTODO
    // disagree.
    auto inserted = quillpost_store::testing::raw_sql(db_).execute(
        "INSERT INTO tasks(list_id,uid,vtodo_blob_hash,title,status,data_json) "
        "VALUES(?1,'t1',?2,'T','needs_action','{}')",
        list_, BlobParam{std::span<const std::uint8_t>(blob->bytes)});
    EXPECT_TRUE(inserted.has_value());
    // Counts the row's reference and the queued change's before that change exists. An UPDATE
    // leaves the last insert id alone, so the task's id can still be read below.
    exec(db_, "UPDATE blobs SET refcount=2");
    fields.id = LocalId::from_row(db_.last_insert_rowid());
    fields.list_id = LocalId::from_row(list_);
    fields.remote = RemoteRef{LocalId::from_row(world_.account), R"(["L","T"])", "e1"};
    fields.vtodo_blob_ref = *blob;
    return fields;
  }
  // Takes the id, remote reference and blob hash from the task itself, so the change matches it
  // exactly. Tests of a mismatch alter the result before queueing it.
  CollaborationOperation change_of(const qm::Task& task) {
    CollaborationOperation change;
    change.item = task.id;
    change.tasks = true;
    change.collection = RemoteRef{LocalId::from_row(world_.account), "L", std::nullopt};
    change.existing = task.remote;
    change.blob = task.vtodo_blob_ref;
    return change;
  }
  std::int64_t queue(LocalOpKind kind, const CollaborationOperation& change,
                     const std::string& state = "pending") {
    auto id =
        insert_local_op_json(db_, world_.account, kind, quillpost_contracts::json::to_json_text(change));
    EXPECT_TRUE(id.has_value());
    exec(db_, "UPDATE local_ops SET state='" + state + "' WHERE id=" + std::to_string(*id));
    return *id;
  }
  // `last_error` may be NULL, and in SQL a NULL operand makes the whole concatenation NULL. With
  // coalesce an untouched change reads as "pending:".
  std::string row(std::int64_t id) {
    return text(db_,
                "SELECT state||':'||coalesce(last_error,'') FROM local_ops WHERE id=" + std::to_string(id));
  }
  std::int64_t refcount() { return scalar(db_, "SELECT refcount FROM blobs"); }
  std::expected<void, StoreError> correct(const qm::Task& task, std::string_view kind = "gmail") {
    return correct_rejected_google_task(*store_, db_, task, kind, read_text_);
  }
  // The instant is 2023-11-14 22:13:20 UTC, not the 2024-03-05 noon of the stored texts. The two
  // still agree here, because `read_text_` returns this same instant for a "DUE:" line whatever
  // its value; that the due date has a time is what counts.
  static qm::Task timed_due() {
    qm::Task task;
    task.due = qm::TaskDate::instant(quillpost_contracts::DateTime{1'700'000'000, 0});
    return task;
  }

  // Stands in for the iCalendar engine's task reader: the fields of the few texts these tests store.
  TaskTextReader read_text_ = [](std::string_view text) -> std::expected<qm::Task, StoreError> {
    qm::Task task;
    if (text.find("DUE:") != std::string_view::npos) task.due = qm::TaskDate::instant({1'700'000'000, 0});
    // "DUE;VALUE=DATE:" has a semicolon after DUE, so the search for "DUE:" above misses it and a
    // plain date does not pass for a timed one.
    if (text.find("DUE;VALUE=DATE:") != std::string_view::npos) task.due = qm::TaskDate::date("2024-03-05");
    if (text.find("PRIORITY:3") != std::string_view::npos) task.priority = 3;
    if (text.find("BROKEN") != std::string_view::npos)
      return std::unexpected(StoreError::json("Task UID is required"));
    return task;
  };
  TempDir dir_;
  std::optional<Store> store_;
  Database db_;
  OutboundWorld world_;
  std::int64_t list_ = 0;
};

TEST_F(GoogleTaskCorrectionTest, RepresentableTasks) {
  struct Case {
    qm::Task task;
    bool representable;
  };
  qm::Task plain;
  qm::Task dated;
  dated.due = qm::TaskDate::date("2024-03-05");
  qm::Task done;
  done.status = qm::TaskStatus::Completed;
  done.percent_complete = 100;
  qm::Task started;
  started.start = qm::TaskDate::date("2024-03-01");
  qm::Task urgent;
  urgent.priority = 1;
  qm::Task half;
  half.percent_complete = 50;
  qm::Task busy;
  busy.status = qm::TaskStatus::InProgress;
  qm::Task dropped;
  dropped.status = qm::TaskStatus::Cancelled;
  const Case cases[] = {{plain, true},   {dated, true}, {done, true},  {timed_due(), false}, {started, false},
                        {urgent, false}, {half, false}, {busy, false}, {dropped, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(google_representable(cases[i].task), cases[i].representable) << i;
}

TEST_F(GoogleTaskCorrectionTest, ClosesTheOneQueuedUpsert) {
  for (const std::string state : {"pending", "inflight", "failed"}) {
    SCOPED_TRACE(state);
    exec(db_, "DELETE FROM local_ops; DELETE FROM tasks; DELETE FROM blobs");
    const auto task = add_task(vtodo("DUE:20240305T120000Z\r\n"), timed_due());
    const auto op = queue(LocalOpKind::UpsertTask, change_of(task), state);
    QP_ASSERT_OK(correct(task));
    EXPECT_EQ(row(op), "done:Locally unsupported Google task corrected before transport");
    // From 2 to 1: the closed change gives back its reference and the task row keeps its own.
    EXPECT_EQ(refcount(), 1);
  }
  // A reference count already at zero stays there.
  exec(db_, "DELETE FROM local_ops; DELETE FROM tasks; DELETE FROM blobs");
  const auto task = add_task(vtodo("PRIORITY:3\r\n"), [] {
    qm::Task t;
    t.priority = 3;
    return t;
  }());
  queue(LocalOpKind::UpsertTask, change_of(task));
  // Without a floor the release would take the count from 0 to -1.
  exec(db_, "UPDATE blobs SET refcount=0");
  QP_ASSERT_OK(correct(task));
  EXPECT_EQ(refcount(), 0);
}

TEST_F(GoogleTaskCorrectionTest, RefusalsChangeNothing) {
  const auto task = add_task(vtodo("DUE:20240305T120000Z\r\n"), timed_due());
  struct Case {
    std::string name;
    std::function<void()> setup;
    qm::Task task;
    std::string kind;
    std::string error;
  };
  auto other_blob = task;
  other_blob.vtodo_blob_ref.bytes[0] ^= 1;
  const Case cases[] = {
      {"another account kind", [&] { queue(LocalOpKind::UpsertTask, change_of(task)); }, task, "imap",
       "Only a locally rejected Google task can be corrected"},
      {"representable fields", [&] { queue(LocalOpKind::UpsertTask, change_of(task)); }, task, "gmail",
       "Only a locally rejected Google task can be corrected"},
      {"no queued change", [] {}, task, "gmail", "The pending task change must finish first"},
      {"two queued changes",
       [&] {
         // Both changes match the task in every member, yet two are refused with the same text as
         // none: the correction wants exactly one.
         queue(LocalOpKind::UpsertTask, change_of(task));
         queue(LocalOpKind::UpsertTask, change_of(task));
       },
       task, "gmail", "The pending task change must finish first"},
      {"a queued deletion",
       [&] {
         auto change = change_of(task);
         change.delete_item = true;
         queue(LocalOpKind::DeleteTask, change);
       },
       task, "gmail", "The pending task change cannot be replaced safely"},
      {"another content",
       [&] {
         auto change = change_of(task);
         // One flipped bit gives the change another blob hash than the task's, so it is the only
         // open change and still not the matching one.
         change.blob.bytes[0] ^= 1;
         queue(LocalOpKind::UpsertTask, change);
       },
       task, "gmail", "The pending task change cannot be replaced safely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the queue is emptied. The task and its blob are shared by the cases, which is why the
    // count must read 2 after each of them.
    exec(db_, "DELETE FROM local_ops");
    c.setup();
    qm::Task target = c.task;
    if (c.name == "representable fields") {
      // Clearing the due date alters only the task handed in. The stored VTODO still has the timed
      // date, so the refusal comes from the fields given.
      target = task;
      target.due.reset();
    }
    // Ids and states as one string; group_concat over no rows is NULL, which coalesce turns into
    // '' for the case without a change.
    const std::string before = text(db_, "SELECT coalesce(group_concat(id||state,','),'') FROM local_ops");
    auto result = correct(target, c.kind);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().debug_string().find(c.error), std::string::npos)
        << result.error().debug_string();
    EXPECT_EQ(text(db_, "SELECT coalesce(group_concat(id||state,','),'') FROM local_ops"), before);
    EXPECT_EQ(refcount(), 2);
  }
}

TEST_F(GoogleTaskCorrectionTest, TheStoredTextMustShowTheRejection) {
  // Fields say "timed due date", the stored VTODO has a plain date: not proven.
  const auto task = add_task(vtodo("DUE;VALUE=DATE:20240305\r\n"), timed_due());
  const auto op = queue(LocalOpKind::UpsertTask, change_of(task));
  auto result = correct(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().debug_string().find("Canonical task does not prove a local Google rejection"),
            std::string::npos);
  EXPECT_EQ(row(op), "pending:");

  exec(db_, "DELETE FROM local_ops; DELETE FROM tasks; DELETE FROM blobs");
  // Byte E9 opens a three-byte sequence in UTF-8, and the CR after it cannot continue one, so the
  // text is not valid UTF-8. The DUE line would otherwise prove the rejection, and the stub reader
  // looks at no encoding, so the error has to come from the correction itself.
  const std::string latin1 = vtodo("SUMMARY:caf\xe9\r\nDUE:20240305T120000Z\r\n");
  const auto bad = add_task(latin1, timed_due());
  queue(LocalOpKind::UpsertTask, change_of(bad));
  auto encoding = correct(bad);
  ASSERT_FALSE(encoding.has_value());
  EXPECT_NE(encoding.error().debug_string().find("Invalid task encoding"), std::string::npos);

  // The reader's refusal comes back as it is.
  exec(db_, "DELETE FROM local_ops; DELETE FROM tasks; DELETE FROM blobs");
  const auto unreadable = add_task(vtodo("BROKEN\r\n"), timed_due());
  queue(LocalOpKind::UpsertTask, change_of(unreadable));
  auto refused = correct(unreadable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().debug_string().find("Task UID is required"), std::string::npos);
}

}  // namespace
}  // namespace quillpost_store::testing
