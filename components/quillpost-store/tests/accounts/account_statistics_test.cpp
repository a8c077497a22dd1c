/*
 * Inserts accounts, folders and messages as raw SQL and compares the figures account_statistics
 * reads back with totals worked out by hand. The fixture creates two accounts before each test,
 * and its helpers add rows under a chosen account, so a test can mix counted rows with rows that
 * must be left out. Reads go through one helper that turns a failed read into a test failure,
 * except where the error itself is under test.
 */
#include "quillpost_store/parts/account_statistics.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountStatistics;

class AccountStatisticsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    insert_account(1);
    insert_account(2);
    // Folders and messages below that wait for purge carry pending_purge 9, the id of this row.
    write("INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(9,1,'\"Purge\"','{}',0)");
  }

  // The token and sync time are spliced in as SQL text, so a caller passes NULL bare and a string
  // with its own quotes. Extra columns and values must each start with a comma.
  void folder(std::int64_t id, std::int64_t account, const std::string& token, const std::string& last_sync,
              const std::string& extra_columns = "", const std::string& extra_values = "") {
    write("INSERT INTO folders(id,account_id,name,full_path,remote_id,sync_token,last_sync_at" +
          extra_columns + ") VALUES(" + std::to_string(id) + "," + std::to_string(account) + ",'f" +
          std::to_string(id) + "','f" + std::to_string(id) + "','r" + std::to_string(id) + "'," + token +
          "," + last_sync + extra_values + ")");
  }

  void message(std::int64_t account, std::int64_t folder_id, const std::string& size, int seen, int cached,
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    write("INSERT INTO messages(account_id,folder_id,received_at,from_json,size,seen,body_cached" +
          extra_columns + ") VALUES(" + std::to_string(account) + "," + std::to_string(folder_id) +
          ",0,'[]'," + size + "," + std::to_string(seen) + "," + std::to_string(cached) + extra_values + ")");
  }

  // On a failed read this reports the error and returns zeroed figures, so the calling test runs
  // on.
  AccountStatistics figures(std::int64_t account) {
    auto read = account_statistics(store, LocalId::from_row(account));
    EXPECT_TRUE(read.has_value()) << read.error().debug_string();
    return read.value_or(AccountStatistics{});
  }
};

TEST_F(AccountStatisticsTest, CountsOnlyLiveMessagesAndRealFolders) {
  folder(10, 1, "'t1'", "200");
  folder(11, 1, "'t2'", "100");
  folder(12, 1, "NULL", "NULL", ",is_virtual", ",1");     // virtual: counts nowhere
  folder(13, 1, "NULL", "NULL", ",pending_purge", ",9");  // waiting for purge: counts nowhere
  folder(20, 2, "NULL", "NULL");                          // another account's
  message(1, 10, "10", 1, 1);
  message(1, 10, "20", 0, 0);
  message(1, 11, "NULL", 0, 1);                          // no size: counted, adds no bytes
  message(1, 11, "1000", 0, 1, ",pending_purge", ",9");  // waiting for purge
  message(1, 11, "500", 0, 1, ",sidecar_json", ",'{\"discarded\":true}'");
  message(1, 11, "700", 0, 1, ",sidecar_json", ",'{\"discarded\":false}'");
  message(2, 20, "4000", 0, 1);

  // The live messages of account 1 have sizes 10, 20, none and 700. All but the first are unread
  // and all but the second are cached, giving 10+20+700=730 known bytes and 10+700=710 cached
  // ones. The check time is the older of 200 and 100.
  AccountStatistics expected;
  expected.messages = 4;
  expected.unread = 3;
  expected.cached_messages = 3;
  expected.known_message_bytes = 730;
  expected.cached_message_bytes = 710;
  expected.folders = 2;
  expected.checkpointed_folders = 2;
  expected.last_checked_at = 100;
  EXPECT_EQ(figures(1), expected);
}

TEST_F(AccountStatisticsTest, LastCheckIsAbsentUnlessEveryRealFolderWasCheckpointedAndSynchronised) {
  // An account without folders: every figure zero, no time.
  EXPECT_EQ(figures(1), AccountStatistics{});

  struct Case {
    const char* token;
    const char* last_sync;
    std::uint64_t checkpointed;
  };
  // A folder with a time but no token is not checkpointed. One with a token but no time is, yet
  // still withholds the account's check time.
  for (const Case& c : {Case{"NULL", "300", 1}, Case{"'t'", "NULL", 2}}) {
    SCOPED_TRACE(std::string(c.token) + " " + c.last_sync);
    write("DELETE FROM folders");
    folder(10, 1, "'t1'", "200");
    folder(11, 1, c.token, c.last_sync);
    auto got = figures(1);
    EXPECT_EQ(got.folders, 2u);
    EXPECT_EQ(got.checkpointed_folders, c.checkpointed);
    EXPECT_EQ(got.last_checked_at, std::nullopt);
  }
}

TEST_F(AccountStatisticsTest, UnknownAccountIsNotFoundAndADamagedSizeFailsTheRead) {
  auto missing = account_statistics(store, LocalId::from_row(77));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StoreError::not_found());

  folder(10, 1, "'t1'", "200");
  // A negative size must fail the whole read, not be skipped or summed.
  message(1, 10, "-5", 0, 0);
  auto damaged = account_statistics(store, LocalId::from_row(1));
  ASSERT_FALSE(damaged.has_value());
  ASSERT_NE(damaged.error().sql_error(), nullptr);
  EXPECT_EQ(damaged.error().sql_error()->condition, SqlCondition::IntegerOutOfRange);
  // The reader went back to its pool outside a transaction: the next read works.
  write("DELETE FROM messages");
  EXPECT_EQ(figures(1).folders, 1u);
}

}  // namespace
}  // namespace quillpost_store
