/*
 * Runs the Google account functions against the fixture's store: adding an account, signing in
 * again to a saved one, loading and removing its identity, and refusing bad input. The first test
 * is one sequence in which later steps rely on the rows left by earlier ones, so its order
 * matters. The fifth argument of add_google_account picks the path: nullopt asks for a new
 * account, an id asks to renew that one.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillpost_store/parts/google_accounts.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::support::AccountSettings;

AccountSettings gmail(std::string email) {
  AccountSettings s;
  s.kind = AccountKind::Gmail;
  s.email = std::move(email);
  s.display_name = "Ann";
  s.colour = "#abcdef";
  s.sync_window = SyncWindow::all();
  return s;
}

class GoogleAccountsStoreTest : public testing::StoreFixture {};

TEST_F(GoogleAccountsStoreTest, AddRenewAndLoadTheIdentity) {
  auto added =
      add_google_account(store, gmail("Ann@Example.com"), "sub-1", "client", std::nullopt, std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  EXPECT_EQ(added->kind, AccountKind::Gmail);
  EXPECT_EQ(load_google_identity(store, added->id).value(),
            (GoogleIdentity{"sub-1", "Ann@Example.com", "client"}));
  EXPECT_TRUE(gmail_account_exists(store, "ann@example.com").value());

  // Without an account id, the same identity is taken as a second add and refused.
  auto twice =
      add_google_account(store, gmail("ann@example.com"), "sub-1", "client", std::nullopt, std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(),
            "This Google account is already added. Sign in to the existing account.");

  // With the saved id the same subject is accepted: the account keeps its id, while the stored
  // address and client are replaced by the new ones.
  auto renewed =
      add_google_account(store, gmail("ann@example.com"), "sub-1", "client-2", added->id, std::nullopt);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().debug_string();
  EXPECT_EQ(renewed->id, added->id);
  EXPECT_EQ(load_google_identity(store, added->id).value(),
            (GoogleIdentity{"sub-1", "ann@example.com", "client-2"}));

  // A different subject and address cannot take over a saved account by passing its id.
  auto other =
      add_google_account(store, gmail("bob@example.com"), "sub-2", "client", added->id, std::nullopt);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "Google account was changed or removed");

  // Removing twice succeeds both times, and loading afterwards gives an empty optional, not an
  // error.
  ASSERT_TRUE(remove_google_identity(store, added->id).has_value());
  ASSERT_TRUE(remove_google_identity(store, added->id).has_value());
  EXPECT_FALSE(load_google_identity(store, added->id).value().has_value());
}

TEST_F(GoogleAccountsStoreTest, RefusedIdentitiesWriteNothing) {
  // Each case spoils one value only: the kind, an empty subject, a subject of 257 characters, a
  // client of 1025.
  auto imap = gmail("a@example.com");
  imap.kind = AccountKind::Imap;
  for (auto [settings, subject, client] :
       {std::tuple{imap, std::string("s"), std::string("c")},
        std::tuple{gmail("a@example.com"), std::string(), std::string("c")},
        std::tuple{gmail("a@example.com"), std::string(257, 's'), std::string("c")},
        std::tuple{gmail("a@example.com"), std::string("s"), std::string(1025, 'c')}}) {
    auto refused = add_google_account(store, settings, subject, client, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Invalid Google account identity");
  }
  EXPECT_EQ(read_int("SELECT count(*) FROM google_accounts"), 0);
  // Both limits are inclusive: 256 and 1024 characters pass, while one more of either was refused
  // above.
  EXPECT_TRUE(add_google_account(store, gmail("a@example.com"), std::string(256, 's'), std::string(1024, 'c'),
                                 std::nullopt, std::nullopt)
                  .has_value());
}

}  // namespace
}  // namespace quillpost_store
