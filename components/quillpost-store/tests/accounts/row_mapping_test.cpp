/*
 * Reads folder, calendar and job rows back through their mapper functions and checks both the
 * mapped values and the refusals. SetUp stores one row of each kind under account 1. A test then
 * hands map_first a SELECT and a mapper, and gets back the mapper's result for the first row.
 * Broken input is made either by updating the stored row or by a SELECT that swaps or leaves out
 * columns, so a value can be tried without having to be stored.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::JobKind;
using quillpost_contracts::model::JobState;

class RowMappingTest : public testing::StoreFixture {
 protected:
  // The two JSON scopes hold their ids as strings ("17"), the job's kind keeps its JSON quotes
  // inside the column, and its state is a bare word. JobRowReadsQuotedKindAndBareState depends on
  // exactly these spellings.
  void SetUp() override {
    insert_account(1);
    write(
        "INSERT INTO "
        "folders(id,account_id,name,full_path,role,remote_id,remote_rev,total_count,unread_count) "
        "VALUES(17,1,'Inbox','Inbox','inbox','INBOX','7',10,3);"
        "INSERT INTO calendars(id,account_id,name,colour,remote_id,owner) "
        "VALUES(5,1,'Work','#ff0000','cal-1',NULL);"
        R"(INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,total,done,created_at,updated_at) )"
        R"(VALUES(3,'"MoveMessages"','{"account_id":"1","folder_ids":["17"],"calendar_ids":[],)"
        R"("addressbook_ids":[],"recursive":false}','{"account_id":"1","folder_ids":[],"calendar_ids":[],)"
        R"("addressbook_ids":[],"recursive":true}','{"plan":[1]}','running',4,1,0,60))");
  }

  /// Runs `select` on a reader and maps its first row with `mapper`.
  template <class Mapper>
  auto map_first(const std::string& select, Mapper mapper) {
    // The reader and the statement are locals, so the mapper has to run while the statement still
    // stands on its row, and its result must not point into that row.
    auto reader = reader_connection(store);
    auto stmt = quillpost_store::testing::raw_sql(reader->db()).prepare(select);
    EXPECT_TRUE(stmt.has_value()) << select;
    EXPECT_TRUE(stmt->step().value()) << select;
    return mapper(*stmt);
  }
};

TEST_F(RowMappingTest, FolderRowReadsItsColumnsByName) {
  // The extra leading column moves every folder column one place to the right, so a mapper that
  // read by position would take 'extra' for the id.
  auto folder = map_first("SELECT 'extra' AS other,* FROM folders WHERE id=17", folder_from_row);
  ASSERT_TRUE(folder.has_value()) << folder.error().debug_string();
  EXPECT_EQ(folder->role, FolderRole::Inbox);
  EXPECT_EQ(folder->remote.remote_id, "INBOX");
  EXPECT_EQ(folder->remote.remote_rev, "7");
  EXPECT_EQ(folder->counts.total, 10u);
  EXPECT_EQ(folder->counts.unread, 3u);
  // The INSERT in SetUp names neither can_rename nor is_subscribed, so both true values come from
  // defaults.
  EXPECT_TRUE(folder->can_rename);
  EXPECT_TRUE(folder->is_subscribed);
}

TEST_F(RowMappingTest, FolderWithoutServerIdGetsNoInventedRemoteId) {
  write("UPDATE folders SET remote_id=NULL WHERE id=17");
  auto folder = map_first("SELECT * FROM folders WHERE id=17", folder_from_row);
  ASSERT_TRUE(folder.has_value());
  // A NULL server id becomes an empty string, while the account half of the reference is still
  // filled in.
  EXPECT_EQ(folder->remote.remote_id, "");
  EXPECT_EQ(folder->remote.account_id.value(), 1);
}

TEST_F(RowMappingTest, FolderValuesThatDoNotFitFailTheRead) {
  struct Case {
    std::string select;
    SqlCondition condition;
  };
  // The first two subselects leave out the column that is added back, so its name occurs once in
  // the row. 'Inbox' differs from the stored 'inbox' only in case, and 4294967296 is 2^32, one
  // more than 32 bits hold. The third row lacks required columns, which is reported as a
  // conversion error too.
  const Case cases[] = {
      {"SELECT *,'Inbox' AS role FROM (SELECT "
       "id,account_id,parent_id,name,full_path,shared_role,owner,is_shared,"
       "can_write,can_mark_seen,can_mark_keywords,can_add_items,can_submit,can_remove_items,can_create_child,"
       "can_rename,can_delete,remote_id,remote_rev,sync_token,total_count,unread_count,is_subscribed,is_"
       "virtual "
       "FROM folders)",
       SqlCondition::ColumnConversion},
      {"SELECT *,4294967296 AS total_count FROM (SELECT "
       "id,account_id,parent_id,name,full_path,role,shared_role,"
       "owner,is_shared,can_write,can_mark_seen,can_mark_keywords,can_add_items,can_submit,can_remove_items,"
       "can_create_child,can_rename,can_delete,remote_id,remote_rev,sync_token,unread_count,is_subscribed,"
       "is_virtual FROM folders)",
       SqlCondition::IntegerOutOfRange},
      {"SELECT id,account_id,name FROM folders", SqlCondition::ColumnConversion},
  };
  for (const auto& c : cases) {
    auto folder = map_first(c.select, folder_from_row);
    ASSERT_FALSE(folder.has_value()) << c.select;
    EXPECT_EQ(folder.error().sql_error()->condition, c.condition) << c.select;
  }
  // The largest 32-bit value still maps, which puts the limit exactly between 4294967295 and
  // 4294967296.
  write("UPDATE folders SET total_count=4294967295");
  EXPECT_EQ(map_first("SELECT * FROM folders", folder_from_row).value().counts.total, 4294967295u);
}

TEST_F(RowMappingTest, CalendarRowNeedsItsServerId) {
  auto calendar = map_first("SELECT * FROM calendars", calendar_from_row);
  ASSERT_TRUE(calendar.has_value()) << calendar.error().debug_string();
  EXPECT_EQ(calendar->remote.remote_id, "cal-1");
  EXPECT_EQ(calendar->colour, "#ff0000");
  EXPECT_TRUE(calendar->can_write);
  // Unlike a folder, a calendar with a NULL remote_id is not mapped to an empty id: the read
  // fails.
  write("UPDATE calendars SET remote_id=NULL, colour_override='#00ff00'");
  EXPECT_FALSE(map_first("SELECT * FROM calendars", calendar_from_row).has_value());
}

TEST_F(RowMappingTest, JobRowReadsQuotedKindAndBareState) {
  auto job = map_first("SELECT * FROM jobs", job_from_row);
  ASSERT_TRUE(job.has_value()) << job.error().debug_string();
  EXPECT_EQ(job->kind, JobKind::MoveMessages);
  EXPECT_EQ(job->state, JobState::Running);
  EXPECT_EQ(job->source.folder_ids.at(0).value(), 17);
  EXPECT_TRUE(job->target.recursive);
  EXPECT_EQ(job->progress.total, 4u);
  // SetUp stored 60 seconds since the epoch, which is one minute past midnight on 1 January 1970.
  EXPECT_EQ(quillpost_contracts::json::format_date_time(job->updated_at), "1970-01-01T00:01:00Z");

  // Each row replaces one column of the good job: a kind without its JSON quotes, a state with
  // quotes, a creation time at the 64-bit maximum, and a source whose account id is a number and
  // whose lists are absent.
  const std::string bad_rows[] = {
      "SELECT *,'MoveMessages' AS kind FROM (SELECT id,source_json,target_json,options_json,state,total,done,"
      "failed,skipped,error,created_at,updated_at FROM jobs)",
      "SELECT *,'\"queued\"' AS state FROM (SELECT id,kind,source_json,target_json,options_json,total,done,"
      "failed,skipped,error,created_at,updated_at FROM jobs)",
      "SELECT *,9223372036854775807 AS created_at FROM (SELECT id,kind,source_json,target_json,options_json,"
      "state,total,done,failed,skipped,error,updated_at FROM jobs)",
      "SELECT *,'{\"account_id\":1}' AS source_json FROM (SELECT "
      "id,kind,target_json,options_json,state,total,"
      "done,failed,skipped,error,created_at,updated_at FROM jobs)",
  };
  for (const auto& select : bad_rows) {
    EXPECT_FALSE(map_first(select, job_from_row).has_value()) << select;
  }
}

}  // namespace
}  // namespace quillpost_store
