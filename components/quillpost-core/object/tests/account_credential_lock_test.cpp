// Adding an account takes the new account's credential lock and holds it while the keychain entry is
// written: an add that finds the lock taken waits for it rather than writing beside its holder.

#include <gtest/gtest.h>

#include <atomic>

#include "core_fixture.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_test_support/wait.hpp"

namespace {

using quillpost_core::testing::imap_settings;
using namespace quillpost_core;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::AccountProfileSelection;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;

// Adds the account, then records the outcome and sets `done`; both outlive the add.
boost::asio::awaitable<void> add_account(CoreServices services, AccountSettings settings,
                                         Credentials credentials,
                                         std::optional<AccountProfileSelection> profiles,
                                         std::expected<Account, CoreError>* added, std::atomic<bool>* done) {
  *added = co_await accounts::save_new_account(std::move(services), std::move(settings),
                                               std::move(credentials), std::move(profiles));
  *done = true;
}

class AccountCredentialLock : public quillpost_core::testing::CoreFixture {
 protected:
  AccountCredentialLock() {
    providers = std::make_shared<quillpost_core::testing::ScriptedProviderFactory>(
        [](const AccountSettings& s, const Credentials&) { return s; });
  }
  void SetUp() override { open_or_fail(); }
};

TEST_F(AccountCredentialLock, AddingWaitsForTheNewAccountsLockAndHoldsIt) {
  const Credentials password = Credentials::password("me", "secret");
  // The first add shows which id the next one gets.
  auto first =
      run(accounts::save_new_account(core().services(), imap_settings("first@example.test"), password));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::int64_t next = first->id.value() + 1;

  for (const bool with_profiles : {false, true}) {
    SCOPED_TRACE(with_profiles ? "with a profile selection" : "without profiles");
    auto lock = accounts::credential_lock(core().services(), LocalId::from_row(next));
    auto guard = lock->try_lock();
    ASSERT_TRUE(guard.has_value());
    const auto entries_before = keychain->entries().size();

    std::atomic<bool> done = false;
    std::expected<Account, CoreError> added = std::unexpected(CoreError{});
    std::optional<AccountProfileSelection> profiles;
    if (with_profiles) profiles = AccountProfileSelection{};
    const std::string email = "new" + std::to_string(next) + "@example.test";
    runtime.spawn(add_account(core().services(), imap_settings(email), password, profiles, &added, &done));

    // While another holder has the lock, the new account's secret is not written: once the add waits for
    // the lock, nothing of it is in the keychain.
    quillpost_test_support::wait_until([&] { return lock->waiter_count() == 1 || done.load(); });
    EXPECT_FALSE(done.load()) << "the add went on without the credential lock";
    EXPECT_EQ(keychain->entries().size(), entries_before);

    guard.reset();
    quillpost_test_support::wait_until([&] { return done.load(); });
    ASSERT_TRUE(done.load());
    ASSERT_TRUE(added.has_value()) << added.error().message;
    EXPECT_EQ(added->id.value(), next);
    EXPECT_EQ(keychain->entries().size(), entries_before + 1);
    // Once the add is over the lock is free again.
    EXPECT_TRUE(lock->try_lock().has_value());
    next = added->id.value() + 1;
  }
}

}  // namespace
