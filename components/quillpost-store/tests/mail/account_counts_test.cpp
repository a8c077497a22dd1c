// The counts that run over all of an account's mail: the cached and known bodies read before every
// offline download batch, and the folder totals recounted after staged headers. Message rows that
// hold a body carry its search terms and run over several pages; these counts must read the
// account's short ranges of the message table instead, and still answer what the rows say.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folder_totals_internal.hpp"
#include "mail_fixture.hpp"
#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/mail_sync_reads.hpp"

namespace quillpost_store::testing {
namespace {

class AccountCountsTest : public MailStoreTest {
 protected:
  // The statement's plan with ?1 bound to `account`.
  std::string plan_of(std::string_view sql, std::int64_t account) {
    return query_plan(db(),
                      std::regex_replace(std::string(sql), std::regex("\\?1"), std::to_string(account)));
  }
};

TEST_F(AccountCountsTest, CachedBodiesAndFolderTotalsComeFromTheAccountsRanges) {
  const auto account = add_account();
  const auto other = add_account();
  const auto inbox = add_folder(account, "INBOX", "inbox");
  const auto archive = add_folder(account, "Archive");
  const auto elsewhere = add_folder(other, "INBOX", "inbox");
  const std::string terms = std::string(R"({"index":{"body":")") + std::string(20'000, 'w') + R"("}})";
  auto inserted = quillpost_store::testing::raw_sql(db()).execute(
      "INSERT INTO messages(account_id,folder_id,remote_id,received_at,from_json,seen,body_cached,"
      "sidecar_json) VALUES "
      "(?1,?2,'r1',1,'[]',0,1,?5),(?1,?2,'r2',2,'[]',1,0,NULL),(?1,?3,'r3',3,'[]',0,0,NULL),"
      "(?1,?2,NULL,4,'[]',0,1,?5),(?1,?2,'r5',5,'[]',0,0,'{\"discarded\":true}'),"
      "(?1,?3,'r6',6,'[]',0,1,?5),(?4,?6,'r7',7,'[]',0,1,?5)",
      account, inbox, archive, other, terms, elsewhere);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
  // A message waiting to be purged counts as known but is not visible in its folder.
  exec(db(), "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES (70," +
                 std::to_string(account) + ",'\"Delete\"','{}',5)");
  exec(db(), "UPDATE messages SET pending_purge=70 WHERE remote_id='r6'");

  auto counts = count_cached_bodies(store(), account);
  ASSERT_TRUE(counts.has_value()) << counts.error().debug_string();
  EXPECT_EQ(counts->known, 5u);
  EXPECT_EQ(counts->cached, 2u);

  QP_ASSERT_OK(recount_folder_totals(db(), account));
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(total_count||'/'||unread_count, ',') FROM (SELECT * FROM folders "
                 "WHERE account_id=" +
                     std::to_string(account) + " ORDER BY id)"),
            "3/2,1/1");

  struct Case {
    const char* name;
    std::string sql;
    const char* range;
  };
  const std::vector<Case> cases{
      {"cached and known bodies", std::string(mail_internal::cached_body_counts_sql),
       "messages_account_cached"},
      {"visible mail per folder",
       "WITH " + counted_memberships_sql("messages m") +
           " SELECT folder_id,count(*),sum(seen=0) FROM memberships GROUP BY folder_id",
       "messages_visible_membership"},
  };
  for (const auto& c : cases) {
    const std::string plan = plan_of(c.sql, account);
    EXPECT_NE(plan.find("USING INDEX " + std::string(c.range)), std::string::npos) << c.name << ": " << plan;
    // No step reads the message rows one after another.
    EXPECT_EQ((plan + "; ").find("SCAN m; "), std::string::npos) << c.name << ": " << plan;
  }
}

}  // namespace
}  // namespace quillpost_store::testing
