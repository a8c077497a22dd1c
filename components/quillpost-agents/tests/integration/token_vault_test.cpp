// Connection tokens in the Secret Service of a private gnome-keyring (the core's keyring_session.sh).

#include <gtest/gtest.h>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/credentials.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_core/object/os_keychain.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_agents {
namespace {

// Supplies what the credential calls need. The runtimes it builds share one keychain and differ in
// their profile key alone, so any separation seen between them comes from that key.
class TokenVaultSession : public ::testing::Test {
 protected:
  // The pool and the clock are plain pointers into the fixture, so a runtime must not be used
  // after the test that made it.
  std::shared_ptr<AgentAccessRuntime> runtime_for(std::string profile_key) {
    auto runtime = std::make_shared<AgentAccessRuntime>();
    runtime->profile_key = std::move(profile_key);
    runtime->credentials = keychain_;
    runtime->pool = &rt_.blocking_pool();
    runtime->clock = &clock_;
    return runtime;
  }

  quillpost_platform::SystemClock clock_;
  quillpost_platform::Runtime rt_;
  std::shared_ptr<quillpost_core::OsKeychain> keychain_ = std::make_shared<quillpost_core::OsKeychain>();
};

TEST_F(TokenVaultSession, TokensOfEachGenerationAndProfileAreSeparateEntries) {
  auto here = runtime_for(sha256_hex("/data/one"));
  auto there = runtime_for(sha256_hex("/data/two"));
  // Random values keep entries left by an earlier run from matching.
  const std::string grant = random_hex_token().value();
  const std::string first = random_hex_token().value();
  const std::string second = random_hex_token().value();

  // Both tokens go under one profile and grant; the token's hash is the part that differs, so the
  // second store must not overwrite the first.
  ASSERT_TRUE(rt_.block_on(credentials::store_connection_token(first, here, grant, sha256_hex(first))));
  ASSERT_TRUE(rt_.block_on(credentials::store_connection_token(second, here, grant, sha256_hex(second))));
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(here, grant, sha256_hex(first))).value(), first);
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(here, grant, sha256_hex(second))).value(),
            second);
  // A missing entry is a successful read of std::nullopt, not an error.
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(there, grant, sha256_hex(first))).value(),
            std::nullopt)
      << "another data directory never sees this profile's tokens";

  ASSERT_TRUE(rt_.block_on(credentials::delete_connection_token(here, grant, sha256_hex(first))));
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(here, grant, sha256_hex(first))).value(),
            std::nullopt);
  // Deleting one generation must leave the other readable.
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(here, grant, sha256_hex(second))).value(),
            second);
  EXPECT_TRUE(rt_.block_on(credentials::delete_connection_token(here, grant, sha256_hex(first))))
      << "deleting a token that is not stored succeeds";
  // Removes the last entry, so the test leaves neither token in the keyring.
  ASSERT_TRUE(rt_.block_on(credentials::delete_connection_token(here, grant, sha256_hex(second))));
}

}  // namespace
}  // namespace quillpost_agents
