// The credential hand-over of a shared account: it lands only while the exchange is still the one the
// caller started under.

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
}

}  // namespace
}  // namespace quillpost_store
