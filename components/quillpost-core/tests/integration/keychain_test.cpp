// The desktop keychain through the Secret Service of a private gnome-keyring (see keyring_session.sh).

#include <gtest/gtest.h>

#include <atomic>

#include "quillpost_core/os_keychain.hpp"

namespace {

using quillpost_core::CoreError;
using quillpost_core::OsKeychain;

TEST(OsKeychainSession, StoresReadsReplacesAndRemovesSecrets) {
  OsKeychain keychain;
  const std::string entry = "quillpost/profile-test/1/credentials-v1";
  // A missing entry is a successful read of nothing, not an error. This also requires that no
  // earlier run left the entry behind.
  ASSERT_EQ(keychain.read_secret(entry).value(), std::optional<std::string>{});
  ASSERT_TRUE(keychain.store_secret(entry, "first"));
  // Storing under an existing name must replace the value. The non-ASCII letter, the quotes and
  // the final newline have to come back unchanged.
  ASSERT_TRUE(keychain.store_secret(entry, "sëcond \"pass\"\n"));
  EXPECT_EQ(keychain.read_secret(entry).value(), std::optional<std::string>{"sëcond \"pass\"\n"});
  // Another entry name is another item.
  EXPECT_EQ(keychain.read_secret(entry + "x").value(), std::optional<std::string>{});
  ASSERT_TRUE(keychain.remove_secret(entry));
  EXPECT_EQ(keychain.read_secret(entry).value(), std::optional<std::string>{});
  EXPECT_TRUE(keychain.remove_secret(entry)) << "removing a missing entry counts as removed";
}

TEST(OsKeychainSession, SharedKeychainIsAbsentOnThisPlatform) {
  OsKeychain keychain;
  EXPECT_FALSE(keychain.shared_secrets_available());
  EXPECT_EQ(keychain.read_shared_secret("x").value(), std::optional<std::string>{});
  EXPECT_TRUE(keychain.remove_shared_secret("x"));
  // Reading finds nothing and removing succeeds, but storing must report an error, or a caller
  // would take the secret as kept.
  EXPECT_EQ(keychain.store_shared_secret("x", "y").error(),
            (CoreError{"Unsupported", "Not supported: iCloud Keychain", false}));
}

}  // namespace
