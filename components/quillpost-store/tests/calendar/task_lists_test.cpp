// The stored task lists as one listing: by account id and then by list id, whatever the accounts' order
// in the interface, and without the lists of an account being removed.

#include <gtest/gtest.h>

#include <vector>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/task_edits.hpp"
#include "quillpost_store/parts/task_rows.hpp"

namespace quillpost_store::testing {
namespace {

using TaskListsTest = MailStoreTest;

TEST_F(TaskListsTest, AreListedByAccountThenById) {
  const std::int64_t first = add_account("gmail");
  const std::int64_t second = add_account("ews");
  const std::int64_t removed = add_account("corvane");
  // The second account comes first in the interface's order; the listing does not follow it.
  exec(db(), "UPDATE accounts SET sort_order=5 WHERE id=" + std::to_string(first));
  exec(db(), "UPDATE accounts SET sort_order=1 WHERE id=" + std::to_string(second));
  exec(db(), "INSERT INTO task_lists(id,account_id,remote_id,name) VALUES(30," + std::to_string(second) +
                 ",'b','B'),(20," + std::to_string(first) + ",'a2','A2'),(10," + std::to_string(first) +
                 ",'a1','A1'),(40," + std::to_string(removed) + ",'c','C')");
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
                 std::to_string(removed) + "','1')");
  auto lists = task_rows::list_task_lists(store());
  ASSERT_TRUE(lists.has_value()) << lists.error().debug_string();
  std::vector<std::int64_t> ids;
  for (const auto& list : *lists) ids.push_back(list.id.value());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 20, 30}));
}

// Each Local Folders account gets its list "My tasks" at the first listing, once, and the listing itself
// announces nothing.
TEST_F(TaskListsTest, EveryLocalAccountGetsItsListOnceWithoutANotice) {
  const std::int64_t local = add_account("local");
  const std::int64_t second_local = add_account("local");
  add_account("gmail");
  auto changes = store().subscribe_changes();
  for (int listing = 0; listing < 2; ++listing) {
    SCOPED_TRACE(listing);
    auto lists = task_rows::list_task_lists(store());
    ASSERT_TRUE(lists.has_value()) << lists.error().debug_string();
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].account_id.value(), local);
    EXPECT_EQ((*lists)[1].account_id.value(), second_local);
    for (const auto& list : *lists) {
      EXPECT_EQ(list.name, "My tasks");
      EXPECT_EQ(list.remote.remote_id, "local-tasks");
      EXPECT_TRUE(list.can_write);
      EXPECT_EQ(list.colour, "#367ac4");
    }
  }
  EXPECT_FALSE(changes.try_recv().has_value()) << "a listing sent a notice";
}

class TaskSavingTest : public TaskListsTest {
 protected:
  std::int64_t list_of(std::int64_t account) {
    exec(db(), "INSERT INTO task_lists(account_id,remote_id,name,can_write) VALUES(" +
                   std::to_string(account) + ",'list-" + std::to_string(account) + "','L',1)");
    return db().last_insert_rowid();
  }

  task_rows::TaskSave save_of(std::int64_t list, const std::string& uid, const std::string& title) {
    task_rows::TaskSave save;
    save.record.list_id = quillpost_contracts::identity::LocalId::from_row(list);
    save.record.uid = uid;
    save.record.title = title;
    const std::string text = "BEGIN:VTODO\r\nUID:" + uid + "\r\nSUMMARY:" + title + "\r\nEND:VTODO\r\n";
    auto blob = blobs::put_blob(
        store(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(blob.has_value());
    if (blob) save.blob = *blob;
    return save;
  }
};

// A creation repeated with the same content answers the first task as a creation does ("pending" on a
// server account), whatever has become of it since: here it reached the server.
TEST_F(TaskSavingTest, ARepeatedCreationAnswersAsTheCreation) {
  const std::int64_t list = list_of(add_account("gmail"));
  auto created = task_rows::save_task(store(), save_of(list, "u1", "Water plants"));
  ASSERT_TRUE(created.has_value()) << created.error().debug_string();
  EXPECT_EQ(created->sync_state, "pending");
  exec(db(), "UPDATE local_ops SET state='done'; UPDATE tasks SET remote_id='srv-1',remote_rev='r1'");
  auto again = task_rows::save_task(store(), save_of(list, "u1", "Water plants"));
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_EQ(again->task.id, created->task.id);
  EXPECT_EQ(again->sync_state, "pending");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM tasks"), 1);
}

// Every save records its list and UID, also of a task no creation of this device made (one a server's
// listing wrote): after its deletion a creation of that UID is refused.
TEST_F(TaskSavingTest, EverySaveRecordsItsUidAgainstALaterCreation) {
  const std::int64_t list = list_of(add_account("local"));
  // A task without its creation record, as a server's listing leaves one.
  auto listed = task_rows::save_task(store(), save_of(list, "from-server", "Listed"));
  ASSERT_TRUE(listed.has_value()) << listed.error().debug_string();
  exec(db(), "DELETE FROM settings WHERE key LIKE 'internal.task_creation.%'");
  const std::int64_t id = listed->task.id.value();
  auto change = save_of(list, "from-server", "Listed, edited");
  change.id = id;
  change.expected_revision = listed->revision;
  auto changed = task_rows::save_task(store(), change);
  ASSERT_TRUE(changed.has_value()) << changed.error().debug_string();
  EXPECT_EQ(text(db(), "SELECT value_json FROM settings WHERE key='internal.task_creation." +
                           std::to_string(list) + ":from-server'"),
            std::to_string(id));
  ASSERT_TRUE(task_rows::delete_task(store(), id, changed->revision).has_value());
  auto created = task_rows::save_task(store(), save_of(list, "from-server", "Listed"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), StoreError::conflict("Task creation was already used; start a new task"));
}

// A list or a task that is not there is SQLite's missing row; a task that a change names and that is
// not there is not found.
TEST_F(TaskSavingTest, MissingRowsFailAsTheirLookupsDo) {
  const std::int64_t list = list_of(add_account("local"));
  auto no_list = task_rows::save_task(store(), save_of(list + 100, "u", "T"));
  ASSERT_FALSE(no_list.has_value());
  EXPECT_EQ(no_list.error(), Database::no_rows_error());
  auto no_task = task_rows::delete_task(store(), 4242, quillpost_contracts::identity::Fingerprint{});
  ASSERT_FALSE(no_task.has_value());
  EXPECT_EQ(no_task.error(), Database::no_rows_error());
  auto change = save_of(list, "u", "T");
  change.id = 4242;
  change.expected_revision.emplace();
  auto no_change = task_rows::save_task(store(), change);
  ASSERT_FALSE(no_change.has_value());
  EXPECT_EQ(no_change.error().kind(), StoreErrorKind::NotFound);
}

// A save in a list of a server account that is being removed is refused where its change would be queued.
TEST_F(TaskSavingTest, ASaveForAnAccountBeingRemovedIsRefusedAtItsQueuedChange) {
  const std::int64_t account = add_account("gmail");
  const std::int64_t list = list_of(account);
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
                 std::to_string(account) + "','1')");
  auto saved = task_rows::save_task(store(), save_of(list, "u", "T"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), StoreError::conflict("This account is being removed"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace quillpost_store::testing
