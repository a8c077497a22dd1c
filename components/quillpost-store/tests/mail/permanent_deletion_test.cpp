// Queued permanent deletions: hidden at once, counted out of the folders, and recorded in the
// form the replay claims.

#include "quillpost_store/permanent_deletion.hpp"

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/folder_totals.hpp"
#include "quillpost_store/outbound_journal.hpp"

namespace quillpost_store::testing {
namespace {

class PermanentDeletionTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    auto applied = apply(account_, {element(inbox_, {envelope(account_, "a", "INBOX", 1), envelope(account_, "b", "INBOX", 2),
                                                     envelope(account_, "c", "INBOX", 3)})});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }
  std::string totals() {
    return text(db(), "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM folders "
                      "ORDER BY id)");
  }
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
};

TEST_F(PermanentDeletionTest, HiddenCountedOutAndClaimable) {
  auto accounts = queue_permanent_deletion(store(), {message_id(account_, "a"), message_id(account_, "c")});
  ASSERT_TRUE(accounts.has_value()) << accounts.error().debug_string();
  EXPECT_EQ(*accounts, std::vector<std::int64_t>{account_});
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 2);
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  const auto kept = totals();
  QP_ASSERT_OK(recount_folder_totals(db(), account_));
  EXPECT_EQ(kept, totals());

  send_replay::ReplayContext context{store(), account_, std::nullopt};
  auto claim = send_replay::claim_next_local_op(context);
  ASSERT_TRUE(claim.has_value()) << claim.error().debug_string();
  ASSERT_EQ(claim->kind, send_replay::ClaimOutcome::Kind::Claimed) << claim->error_text;
  ASSERT_TRUE(context.active && context.active->deletions);
  ASSERT_EQ(context.active->deletions->size(), 2u);
  EXPECT_EQ((*context.active->deletions)[0].remote_id, "a");
  EXPECT_EQ((*context.active->deletions)[1].remote_id, "c");

  // Already on its way out: a second deletion of the same message is refused.
  auto again = queue_permanent_deletion(store(), {message_id(account_, "a")});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
}

TEST_F(PermanentDeletionTest, RefusalsWriteNothing) {
  exec(db(), "UPDATE messages SET remote_id=NULL WHERE remote_id='b'");
  const auto unmapped = scalar(db(), "SELECT id FROM messages WHERE remote_id IS NULL");
  const auto gmail = add_account("gmail");
  const auto all_mail = add_folder(gmail, "All", "all");
  auto applied = apply(gmail, {element(all_mail, {envelope(gmail, "g", "All", 1)})});
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    StoreError error;
  };
  const Case cases[] = {
      {"none", {}, StoreError::invalid("Select between 1 and 256 messages")},
      {"not on the server", {message_id(account_, "a"), unmapped}, StoreError::invalid("Message has not reached the server")},
      {"gmail outside trash", {message_id(account_, "a"), message_id(gmail, "g")}, StoreError::forbidden()},
      {"unknown", {999999}, StoreError::not_found()},
  };
  for (const auto& c : cases) {
    auto result = queue_permanent_deletion(store(), c.ids);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0);
}

}  // namespace
}  // namespace quillpost_store::testing
