// Mail passes of an Exchange account against the stateful fake Exchange server: a message the server cannot
// give is a warning of the pass until a later pass stores it, and an Inbox whose changes never end is read a
// bounded part a pass.

#include <cstdint>
#include <string>
#include <vector>

#include "exchange_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

class ExchangeMailSyncTest : public ExchangeAccountTest {
 protected:
  void SetUp() override {
    ExchangeAccountTest::SetUp();
    if (HasFatalFailure()) return;
    provider_->on_skipped_item([](const quillpost_ews::provider::SkippedItem&) {});
  }

  std::int64_t stored(const std::string& subject) {
    return count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND subject='" + subject + "'");
  }
};

TEST_F(ExchangeMailSyncTest, AMessageTheServerCannotGiveIsAWarningUntilAPassStoresIt) {
  const std::string inbox = ews_.folder_id("inbox");
  ews_.add_message(inbox, {.subject = "fine"});
  const std::string corrupt = ews_.add_message(inbox, {.subject = "corrupt", .unrenderable = true});
  sync();
  EXPECT_EQ(stored("fine"), 1);
  EXPECT_EQ(stored("corrupt"), 0);
  EXPECT_EQ(
      status_.borrow().warnings,
      (std::vector<std::string>{"1 message could not be read from the server and will be tried again"}));

  // Nothing changed on the server, so only the message's own checkpoint entry brings it back.
  sync();
  EXPECT_EQ(stored("corrupt"), 0);
  ews_.make_renderable(corrupt);
  sync();
  EXPECT_EQ(stored("corrupt"), 1);
  EXPECT_EQ(status_.borrow().warnings, std::nullopt);
}

TEST_F(ExchangeMailSyncTest, AnInboxWhoseChangesNeverEndIsReadABoundedPartAPass) {
  const std::string inbox = ews_.folder_id("inbox");
  sync();
  ews_.make_changes_endless(inbox, 64);
  const auto before = ews_.operations().size();
  sync();
  const std::int64_t first = stored("endless");
  EXPECT_EQ(first, 64 * quillpost_ews::provider::SyncLimits{}.pages_per_call);
  EXPECT_LT(ews_.operations().size() - before, 40u);
  sync();
  EXPECT_EQ(stored("endless"), 2 * first);
}

}  // namespace
}  // namespace quillpost_sync::testing
