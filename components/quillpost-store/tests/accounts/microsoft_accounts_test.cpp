/*
 * Runs the Microsoft account functions against the fixture's store. An identity is the pair of
 * user and client, and the last argument of add_microsoft_account decides between a new account
 * (nullopt) and a reconnection to a saved one (its id). The first test keeps using the account it
 * adds at the start, so its steps depend on their order. The second checks that invalid input is
 * refused before it leaves an account behind.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/microsoft_accounts.hpp"
#include "store_fixture.hpp"

namespace quillpost_store::accounts {
namespace {

using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::support::AccountSettings;

// The kind can be overridden so that the refusal test can pass a wrong one with otherwise valid
// settings.
AccountSettings graph(std::string email, AccountKind kind = AccountKind::MicrosoftGraph) {
  AccountSettings s;
  s.kind = kind;
  s.email = std::move(email);
  s.display_name = s.email;
  s.colour = "#0865b9";
  s.sync_window = SyncWindow::all();
  return s;
}

class MicrosoftAccountsStoreTest : public testing::StoreFixture {};

TEST_F(MicrosoftAccountsStoreTest, AddReconnectAndLoadTheIdentity) {
  auto added = add_microsoft_account(store, graph("ann@contoso.example"), "user-1", "client-1",
                                     std::string("key-1"), std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  EXPECT_EQ(added->kind, AccountKind::MicrosoftGraph);
  // The key given when adding is not part of the identity that is loaded; only the user and the
  // client come back.
  EXPECT_EQ(load_microsoft_identity(store, added->id).value(), (MicrosoftIdentity{"user-1", "client-1"}));

  // The same user through the same registration is one account; through another registration it is not.
  auto twice = add_microsoft_account(store, graph("ann@contoso.example"), "user-1", "client-1", std::nullopt,
                                     std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "This Microsoft account is already added. Reconnect the saved account.");

  // The same pair that was just refused as a duplicate is accepted once the saved id comes with
  // it, and the account keeps that id.
  auto reconnected = add_microsoft_account(store, graph("ann@contoso.example"), "user-1", "client-1",
                                           std::nullopt, added->id);
  ASSERT_TRUE(reconnected.has_value()) << reconnected.error().debug_string();
  EXPECT_EQ(reconnected->id, added->id);

  // A reconnection that presents another user or registration changes nothing.
  for (const auto& [user, client] : {std::pair{"user-2", "client-1"}, std::pair{"user-1", "client-2"}}) {
    auto changed =
        add_microsoft_account(store, graph("ann@contoso.example"), user, client, std::nullopt, added->id);
    ASSERT_FALSE(changed.has_value()) << user << " " << client;
    EXPECT_EQ(changed.error().message(), "Microsoft account identity changed");
  }
  // Each refused call had the right account id and one wrong half of the pair, so the first pair
  // must still be stored.
  EXPECT_EQ(load_microsoft_identity(store, added->id).value(), (MicrosoftIdentity{"user-1", "client-1"}));
  // An unknown account id is no error: the call succeeds and the optional inside is empty.
  EXPECT_FALSE(load_microsoft_identity(store, quillpost_contracts::identity::LocalId::from_row(999))
                   .value()
                   .has_value());
}

TEST_F(MicrosoftAccountsStoreTest, RefusedIdentitiesWriteNothing) {
  // Too long for either field; the cases use it for one field at a time, so the other stays valid.
  const std::string long_id(129, 'u');
  struct Case {
    AccountKind kind;
    std::string user;
    std::string client;
  };
  const Case cases[] = {
      {AccountKind::Imap, "user", "client"},          {AccountKind::MicrosoftGraph, "", "client"},
      {AccountKind::MicrosoftGraph, "user", ""},      {AccountKind::MicrosoftGraph, long_id, "client"},
      {AccountKind::MicrosoftGraph, "user", long_id},
  };
  // Counted beforehand instead of assumed to be zero, so the check at the end does not depend on
  // what the store starts with.
  const auto before = list_accounts(store).value().size();
  for (const auto& c : cases) {
    auto refused = add_microsoft_account(store, graph("ann@contoso.example", c.kind), c.user, c.client,
                                         std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << c.user << "/" << c.client;
    EXPECT_EQ(refused.error().message(), "Invalid Microsoft identity");
  }
  EXPECT_EQ(list_accounts(store).value().size(), before);
}

}  // namespace
}  // namespace quillpost_store::accounts
