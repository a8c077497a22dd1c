// The desktop keychain through the Secret Service of a private gnome-keyring (see keyring_session.sh).

#include <gtest/gtest.h>

#include <atomic>

#include "core_fixture.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/os_keychain.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_store/account_store.hpp"

namespace {

using quillpost_core::CoreError;
using quillpost_core::OsKeychain;

// One entry is walked through absent, stored, replaced and removed on a real keychain, so the
// steps depend on their order. The first read needs the entry to be missing; one left by an
// earlier run would stop the test there.
TEST(OsKeychainSession, StoresReadsReplacesAndRemovesSecrets) {
  OsKeychain keychain;
  const std::string entry = "quillpost/profile-test/1/credentials-v1";
  // A missing entry is a successful read that holds no value, which keeps absence apart from a
  // keychain error.
  ASSERT_EQ(keychain.read_secret(entry).value(), std::optional<std::string>{});
  ASSERT_TRUE(keychain.store_secret(entry, "first"));
  // Storing under a used name replaces the value. The non-ASCII letter, the quotes and the
  // trailing newline must come back unchanged in the next read.
  ASSERT_TRUE(keychain.store_secret(entry, "sëcond \"pass\"\n"));
  EXPECT_EQ(keychain.read_secret(entry).value(), std::optional<std::string>{"sëcond \"pass\"\n"});
  // Another entry name is another item.
  EXPECT_EQ(keychain.read_secret(entry + "x").value(), std::optional<std::string>{});
  ASSERT_TRUE(keychain.remove_secret(entry));
  EXPECT_EQ(keychain.read_secret(entry).value(), std::optional<std::string>{});
  EXPECT_TRUE(keychain.remove_secret(entry)) << "removing a missing entry counts as removed";
}

// Without a shared keychain, reading finds nothing and removing succeeds, as on an empty one.
// Storing is the call that fails, since a caller must not believe the secret was kept.
TEST(OsKeychainSession, SharedKeychainIsAbsentOnThisPlatform) {
  OsKeychain keychain;
  EXPECT_FALSE(keychain.shared_secrets_available());
  EXPECT_EQ(keychain.read_shared_secret("x").value(), std::optional<std::string>{});
  EXPECT_TRUE(keychain.remove_shared_secret("x"));
  EXPECT_EQ(keychain.store_shared_secret("x", "y").error(),
            (CoreError{"Unsupported", "Not supported: iCloud Keychain", false}));
}

// Erasing a removed account takes its password and its Drive sign-in out of the real keychain, and
// leaves the entries of the other accounts alone.
class KeychainRemoval : public quillpost_core::testing::CoreFixture {};

TEST_F(KeychainRemoval, ErasedAccountLeavesNoEntryInTheKeychain) {
  namespace qc = quillpost_core;
  using quillpost_contracts::identity::LocalId;
  // Held by shared pointer because the core gets the same keychain that the test reads directly
  // afterwards.
  auto keychain = std::make_shared<OsKeychain>();
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  qc::CoreOptions options;
  options.scheduler = scheduler;
  options.clock = clock;
  auto opened =
      runtime.block_on(qc::Core::open(&runtime, dir.path(), keychain, providers, std::move(options)));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  core_.emplace(std::move(*opened));
  // Drives the removal worker by hand on the manual clock. It waits for a sleeper first, so
  // progress is read while the worker pauses, and moves time by one step only if the count has not
  // passed `after`. With `after` 0 it returns once one cycle is counted.
  const auto wait_for_cycle_after = [&](std::uint64_t after) {
    for (;;) {
      clock->wait_for_sleepers(1);
      const auto progress = core().account_removals().progress();
      if (progress.cycles > after) return progress;
      clock->advance(qc::account_removal::kStepPause);
    }
  };
  wait_for_cycle_after(0);

  std::vector<LocalId> ids;
  for (const char* email : {"gone@example.test", "kept@example.test"}) {
    quillpost_contracts::support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Imap;
    s.email = email;
    s.display_name = "Mail";
    s.colour = "#112233";
    s.endpoints = {{"imap_url", "imaps://imap.example.test:993"}};
    auto added = quillpost_store::add_account(core().store(), s, std::nullopt);
    ASSERT_TRUE(added.has_value());
    auto stored = run(qc::accounts::store_account_credentials(
        core().services(), quillpost_contracts::support::Credentials::password(email, "secret"), added->id));
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    ASSERT_TRUE(keychain->store_secret(qc::account_removal::drive_credential_key(core().store(), added->id),
                                       "drive"));
    ids.push_back(added->id);
  }
  // Both keys are computed from the store and the account id, so they can still be looked up after
  // the account is removed.
  const auto password_of = [&](LocalId id) {
    return keychain->read_secret(qc::accounts::account_credential_key(core().store(), id));
  };
  const auto drive_of = [&](LocalId id) {
    return keychain->read_secret(qc::account_removal::drive_credential_key(core().store(), id));
  };
  // Proves the password was there; without this, the later check for its absence could pass on an
  // entry that was never stored.
  ASSERT_TRUE(password_of(ids[0]).value().has_value());

  // Taken before the removal, so a cycle that ends while remove_account runs still counts as a new
  // one.
  const auto before = core().account_removals().progress().cycles;
  ASSERT_TRUE(run(qc::remove_account(core(), ids[0])));
  EXPECT_TRUE(wait_for_cycle_after(before).clean);
  EXPECT_EQ(password_of(ids[0]).value(), std::nullopt);
  EXPECT_EQ(drive_of(ids[0]).value(), std::nullopt);
  EXPECT_TRUE(password_of(ids[1]).value().has_value());
  EXPECT_EQ(drive_of(ids[1]).value(), std::optional<std::string>{"drive"});
  // The keychain lives outside the test's directory, so entries are taken out by hand. The removed
  // account's are already gone, which is fine because removing a missing entry succeeds.
  for (const auto id : ids) {
    ASSERT_TRUE(keychain->remove_secret(qc::accounts::account_credential_key(core().store(), id)));
    ASSERT_TRUE(keychain->remove_secret(qc::account_removal::drive_credential_key(core().store(), id)));
  }
}

}  // namespace
