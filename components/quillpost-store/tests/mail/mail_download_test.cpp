// Storing an account's download policy, the one-time fresh synchronisation of its folders, and the record
// of bodies that did not fit into the device budget.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace md = mail_download;
using quillpost_contracts::model::SyncWindow;

class MailDownloadTest : public MailStoreTest {
 protected:
  std::optional<std::string> stored(std::int64_t account) {
    auto row = quillpost_store::testing::raw_sql(db()).query_optional<std::string>(
        "SELECT value_json FROM settings WHERE key=?1",
        "internal.mail_download.v1." + std::to_string(account));
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
};

TEST_F(MailDownloadTest, StoresAPolicyAndReadsItBack) {
  const auto account = add_account();
  const md::MailDownloadPolicy all{true, SyncWindow::all()};
  QP_ASSERT_OK(md::set_download_policy(store(), account, all));
  EXPECT_EQ(stored(account), std::optional<std::string>(R"({"download_on_open":true,"window":"All"})"));
  const md::MailDownloadPolicy month{false, SyncWindow::last_days(30)};
  QP_ASSERT_OK(md::set_download_policy(store(), account, month));
  EXPECT_EQ(stored(account),
            std::optional<std::string>(R"({"download_on_open":false,"window":{"Days":30}})"));
  auto read = md::load_download_policy(store(), account);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, month);
}

// An account that never chose a policy keeps its offline period downloaded; under a mobile device policy
// bodies wait until their message is opened, within the device's period.
TEST_F(MailDownloadTest, WithoutAStoredPolicyTheOfflinePeriodIsDownloaded) {
  const auto account = add_account();
  auto read = md::load_download_policy(store(), account);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->download_on_open);
  EXPECT_EQ(stored(account), std::nullopt);

  exec(db(), "INSERT INTO mobile_device_policy VALUES(1,1000)");
  auto on_device = md::load_download_policy(store(), account);
  ASSERT_TRUE(on_device.has_value());
  EXPECT_EQ(*on_device, (md::MailDownloadPolicy{true, SyncWindow::last_days(30)}));
}

TEST_F(MailDownloadTest, RefusesAndStoresNothing) {
  const auto imap = add_account();
  const auto caldav = add_account("caldav");
  const auto local = add_account("local");
  const auto broken = add_account();
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1." +
                 std::to_string(broken) + "','{\"download_on_open\":true,\"window\":\"All\",\"extra\":1}')");
  struct Row {
    std::int64_t account;
    md::MailDownloadPolicy policy;
    StoreError expected;
  };
  const md::MailDownloadPolicy fine{true, SyncWindow::all()};
  const std::vector<Row> rows = {
      {imap, {true, SyncWindow::last_days(0)}, StoreError::invalid("Choose a positive download period")},
      {caldav, fine, StoreError::invalid("This account has no mail download policy")},
      {local, fine, StoreError::invalid("This account has no mail download policy")},
      {broken, fine, StoreError::invalid("Invalid saved download policy")},
      {9999, fine, StoreError::not_found()},
  };
  for (const auto& row : rows) {
    auto r = md::set_download_policy(store(), row.account, row.policy);
    ASSERT_FALSE(r.has_value()) << row.account;
    EXPECT_EQ(r.error(), row.expected) << row.account;
  }
  EXPECT_EQ(stored(imap), std::nullopt);
  EXPECT_EQ(stored(caldav), std::nullopt);
}

TEST_F(MailDownloadTest, ResetClearsSyncTokensOnlyTheFirstTime) {
  const auto account = add_account();
  const auto other = add_account();
  const auto inbox = add_folder(account, "INBOX", "inbox", "token-1");
  const auto kept = add_folder(other, "INBOX", "inbox", "token-2");
  const auto token = [&](std::int64_t folder) {
    auto t = quillpost_store::testing::raw_sql(db()).query_value<std::optional<std::string>>(
        "SELECT sync_token FROM folders WHERE id=?1", folder);
    return t ? *t : std::optional<std::string>("error");
  };
  QP_ASSERT_OK(md::reset_mail_sync_tokens(store(), account));
  EXPECT_EQ(token(inbox), std::nullopt);
  EXPECT_EQ(token(kept), std::optional<std::string>("token-2"));
  exec(db(), "UPDATE folders SET sync_token='token-3' WHERE id=" + std::to_string(inbox));
  QP_ASSERT_OK(md::reset_mail_sync_tokens(store(), account));
  EXPECT_EQ(token(inbox), std::optional<std::string>("token-3"));
  QP_ASSERT_OK(md::reset_mail_sync_tokens(store(), 9999));  // no account: nothing marked
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM settings WHERE key='internal.all_headers.v1.9999'"), 0);
}

TEST_F(MailDownloadTest, DefersBodiesOnlyUnderABudget) {
  const auto account = add_account();
  const auto inbox = add_folder(account, "INBOX", "inbox");
  auto applied =
      apply(account, {element(inbox, {envelope(account, "m1", "INBOX", 10)}, {}, std::nullopt, "t")});
  ASSERT_TRUE(applied.has_value());
  const auto id = message_id(account, "m1");
  const auto deferred = [&] {
    return scalar(db(),
                  "SELECT COALESCE((SELECT required_bytes FROM mobile_deferred_bodies WHERE message_id=" +
                      std::to_string(id) + "),-1)");
  };
  QP_ASSERT_OK(md::defer_body_download(store(), id, 500));
  EXPECT_EQ(deferred(), -1) << "no budget, nothing recorded";

  QP_ASSERT_OK(content_cache::init_desktop_policy(store()));
  QP_ASSERT_OK(md::defer_body_download(store(), id, 0));
  EXPECT_EQ(deferred(), 1);
  QP_ASSERT_OK(md::defer_body_download(store(), id, 700));
  EXPECT_EQ(deferred(), 700);
  auto huge = md::defer_body_download(store(), id, 1ULL << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), StoreError::invalid("Body size exceeds supported range"));
  QP_ASSERT_OK(md::defer_body_download(store(), 424242, 10));  // gone: nothing recorded
  exec(db(), "UPDATE messages SET body_cached=1 WHERE id=" + std::to_string(id));
  exec(db(), "DELETE FROM mobile_deferred_bodies");
  QP_ASSERT_OK(md::defer_body_download(store(), id, 10));
  EXPECT_EQ(deferred(), -1) << "a cached body needs no room";
}

TEST_F(MailDownloadTest, APassIsRefusedOnceTheDeviceMailPeriodMoved) {
  const auto account = add_account();
  const md::AccountMailPolicy month{30, 0};
  // No device budget: nothing is kept on the device, so no captured period holds.
  auto without_budget = md::ensure_mail_policy_unchanged(db(), account, month);
  ASSERT_FALSE(without_budget.has_value());
  EXPECT_EQ(without_budget.error(),
            StoreError::conflict("Device mail period changed during synchronization"));

  exec(db(), "INSERT INTO mobile_device_policy VALUES(1,1000)");
  EXPECT_EQ(md::account_mail_policy(db(), account).value(), month);
  QP_ASSERT_OK(md::ensure_mail_policy_unchanged(db(), account, month));

  struct Case {
    const char* stored;
    md::AccountMailPolicy captured;
    bool unchanged;
  };
  const Case cases[] = {
      {"30,1", {30, 1}, true},
      {"90,1", {30, 1}, false},
      {"30,2", {30, 1}, false},
      {"90,2", {90, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec(db(), "INSERT OR REPLACE INTO mobile_account_policy(account_id,mail_days,generation) VALUES(" +
                   std::to_string(account) + "," + c.stored + ")");
    auto checked = md::ensure_mail_policy_unchanged(db(), account, c.captured);
    EXPECT_EQ(checked.has_value(), c.unchanged);
    if (!checked) {
      EXPECT_EQ(checked.error(), StoreError::conflict("Device mail period changed during synchronization"));
    }
  }
}

}  // namespace
}  // namespace quillpost_store::testing
