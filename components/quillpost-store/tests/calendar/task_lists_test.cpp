// The stored task lists as one listing: by account id and then by list id, whatever the accounts' order
// in the interface, and without the lists of an account being removed.

#include <gtest/gtest.h>

#include <vector>

#include "mail/mail_fixture.hpp"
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

}  // namespace
}  // namespace quillpost_store::testing
