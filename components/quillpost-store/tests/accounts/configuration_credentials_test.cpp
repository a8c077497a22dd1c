// The credential hand-over of a shared account: it lands only while the exchange is still the one the
// caller started under.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "quillpost_store/parts/account_changes.hpp"
#include "quillpost_store/parts/account_creation.hpp"
#include "quillpost_store/parts/configuration_credentials.hpp"
#include "quillpost_store/parts/configuration_snapshot.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

namespace qc = quillpost_store::configuration;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::support::AccountSettings;

class SyncedCredentialTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    AccountSettings s;
    s.kind = AccountKind::Imap;
    s.email = "ann@example.org";
    s.display_name = "Ann";
    s.colour = "#abcdef";
    s.sync_window = SyncWindow::last_days(30);
    s.endpoints = {{"imap_url", "imaps://imap.example.org"}};
    account = add_account(store, s, std::nullopt).value().id.value();
    ASSERT_TRUE(accounts::set_credential_ref(store, account, "local-entry").has_value());
    ASSERT_TRUE(qc::set_configuration_exchange(store, true, std::nullopt).has_value());
  }
  std::int64_t generation() { return qc::load_configuration_meta(store).value().generation; }
  std::string state() {
    return read_text(
        "SELECT a.credential_ref||' '||c.credential_sync_pending FROM accounts a JOIN "
        "configuration_accounts c ON c.account_id=a.id WHERE a.id=" +
        std::to_string(account));
  }

  std::int64_t account = 0;
};

// Where the secret is kept is bookkeeping: nothing the user sees changes, so nobody is told.
TEST_F(SyncedCredentialTest, ANewCredentialReferenceIsMarkedForHandOverWithoutANotice) {
  drain_changes();
  ASSERT_TRUE(accounts::set_credential_ref(store, account, "other-entry").has_value());
  EXPECT_EQ(state(), "other-entry 1");
  EXPECT_TRUE(drain_changes().empty());
}

TEST_F(SyncedCredentialTest, AStaleOrSwitchedOffExchangeIsRefusedAndChangesNothing) {
  const StoreError stopped =
      StoreError::conflict("Configuration synchronization was stopped or reconfigured");
  const std::int64_t started = generation();
  ASSERT_EQ(state(), "local-entry 1");

  // Switched on again since the caller read its generation.
  ASSERT_TRUE(qc::set_configuration_exchange(store, true, std::nullopt).has_value());
  auto stale = qc::store_synced_credential_ref(store, account, "shared-entry", started);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), stopped);
  EXPECT_EQ(state(), "local-entry 1");

  // Switched off: even the generation of the switch does not let the hand-over land.
  ASSERT_TRUE(qc::set_configuration_exchange(store, false, std::nullopt).has_value());
  auto off = qc::store_synced_credential_ref(store, account, "shared-entry", generation());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), stopped);
  EXPECT_EQ(state(), "local-entry 1");

  ASSERT_TRUE(qc::set_configuration_exchange(store, true, std::nullopt).has_value());
  ASSERT_TRUE(qc::store_synced_credential_ref(store, account, "shared-entry", generation()).has_value());
  EXPECT_EQ(state(), "shared-entry 0");

  auto missing = qc::store_synced_credential_ref(store, account + 100, "shared-entry", generation());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::not_found());

  // Without its state row the exchange's state cannot be read: a database failure, not a stop.
  const std::int64_t last = generation();
  write("DELETE FROM configuration_meta");
  auto unreadable = qc::store_synced_credential_ref(store, account, "shared-entry", last);
  ASSERT_FALSE(unreadable);
  ASSERT_NE(unreadable.error().sql_error(), nullptr);
  EXPECT_EQ(unreadable.error().sql_error()->condition, SqlCondition::NoRows);
}

// The hand-over mark is a 32-bit number: one outside that range does not read.
TEST_F(SyncedCredentialTest, AHandOverMarkOutsideThirtyTwoBitsDoesNotRead) {
  ASSERT_EQ(qc::list_configuration_accounts(store, account).value()->credential_sync_pending, 1);
  write("UPDATE configuration_accounts SET credential_sync_pending=2147483648");
  auto wide = qc::list_configuration_accounts(store, account);
  ASSERT_FALSE(wide);
  ASSERT_NE(wide.error().sql_error(), nullptr);
  EXPECT_EQ(wide.error().sql_error()->condition, SqlCondition::IntegerOutOfRange);
  write("UPDATE configuration_accounts SET credential_sync_pending=-2147483648");
  EXPECT_EQ(qc::list_configuration_accounts(store, account).value()->credential_sync_pending, INT32_MIN);
}

}  // namespace
}  // namespace quillpost_store
