/*
 * Runs the coroutines that store, read and delete a connection token against a keychain in memory,
 * and checks the entry name, the error given on failure and the behaviour while the keychain is
 * slow. The fixture builds one access runtime from the fake keychain, a blocking pool and a manual
 * clock, and the tests pass that runtime to each call. Simple calls are driven to their end with
 * block_on. The slow keychain test spawns two coroutines instead and follows them through
 * promises, because both have to be pending at the same time.
 */
#include "quillpost_agents/credentials.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "fake_keychain.hpp"
#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_agents {
namespace {

using quillpost_core::CoreError;

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() {
    // These 64 characters come back in the entry name that the first test spells out.
    runtime_->profile_key = std::string(64, 'p');
    runtime_->credentials = keychain_;
    runtime_->pool = &rt_.blocking_pool();
    runtime_->clock = &clock_;
  }
  ~CredentialsTest() override {
    // Released before the runtime stops: a call still held in the keychain, for instance after a
    // failed assertion, would otherwise have nobody left to wake it.
    keychain_->release();
    rt_.stop();
  }

  // The clock outlives the runtime, whose suspended tasks still wait on it when they are destroyed.
  quillpost_platform::ManualClock clock_;
  quillpost_platform::Runtime rt_;
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  std::shared_ptr<AgentAccessRuntime> runtime_ = std::make_shared<AgentAccessRuntime>();
};

TEST_F(CredentialsTest, StoresReadsAndRemovesUnderTheEntryName) {
  const std::string hash(64, 'h');
  // The token is the first argument here, while reading and deleting begin with the runtime.
  ASSERT_TRUE(
      rt_.block_on(credentials::store_connection_token("secret", runtime_, "grant", hash)).has_value());
  const std::string entry = "quillpost/profile-" + std::string(64, 'p') + "/agent-grant/token-" + hash;
  // Comparing the whole map shows that the secret is stored unchanged and that no second entry was
  // written beside it.
  EXPECT_EQ(keychain_->entries(), (std::map<std::string, std::string>{{entry, "secret"}}));
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(runtime_, "grant", hash)).value(), "secret");
  ASSERT_TRUE(rt_.block_on(credentials::delete_connection_token(runtime_, "grant", hash)).has_value());
  // A missing token is a successful read with an empty value, so callers can tell it from a
  // keychain that failed.
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(runtime_, "grant", hash)).value(), std::nullopt);
  EXPECT_TRUE(rt_.block_on(credentials::delete_connection_token(runtime_, "grant", hash)).has_value())
      << "a missing entry counts as removed";
}

TEST_F(CredentialsTest, EveryKeychainFailureIsTheVaultError) {
  // The flag stays set for the three calls below. The fake answers each with its own text, and the
  // token functions have to replace that with the vault error.
  keychain_->failing = true;
  EXPECT_EQ(rt_.block_on(credentials::store_connection_token("s", runtime_, "g", "h")).error(),
            credential_vault_unavailable());
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(runtime_, "g", "h")).error(),
            credential_vault_unavailable());
  EXPECT_EQ(rt_.block_on(credentials::delete_connection_token(runtime_, "g", "h")).error(),
            credential_vault_unavailable());
  // With no credential store at all, the read must give the same error and not touch the empty
  // pointer.
  runtime_->credentials.reset();
  EXPECT_EQ(rt_.block_on(credentials::read_connection_token(runtime_, "g", "h")).error(),
            credential_vault_unavailable());
}

// Holds the agent lock around one keychain write, as the agent commands do.
boost::asio::awaitable<void> store_under_lock(
    std::shared_ptr<AgentAccessRuntime> runtime,
    std::shared_ptr<std::promise<std::expected<void, CoreError>>> done) {
  // The guard lives until the coroutine ends, so the lock is held across the keychain call and
  // still held when the promise is set.
  auto guard = co_await runtime->lock.lock();
  auto stored = co_await credentials::store_connection_token("s", runtime, "g", "h");
  done->set_value(std::move(stored));
}

// Sets its promise only once it has the lock, so the future tells the test when the lock was
// handed over. The shared pointers are taken by value and so live in the coroutine frame.
boost::asio::awaitable<void> take_lock(std::shared_ptr<AgentAccessRuntime> runtime,
                                       std::shared_ptr<std::promise<void>> done) {
  auto guard = co_await runtime->lock.lock();
  done->set_value();
}

// A keychain that waits for the person (an unlock prompt) is waited for as long as it takes, with the agent
// lock held, so that the token it stores is always the one the journal gets.
TEST_F(CredentialsTest, ASlowKeychainIsWaitedForWithTheAgentLockHeld) {
  // Must come before the first spawn, or the write could finish before the test looks at it.
  keychain_->block();
  auto first = std::make_shared<std::promise<std::expected<void, CoreError>>>();
  auto second = std::make_shared<std::promise<void>>();
  auto first_done = first->get_future();
  auto second_done = second->get_future();
  rt_.spawn(store_under_lock(runtime_, first));
  // Once the keychain has been entered, the first coroutine surely holds the lock. Spawning the
  // second one earlier could let it take the lock first.
  keychain_->wait_until_entered();
  rt_.spawn(take_lock(runtime_, second));
  while (runtime_->lock.waiter_count() == 0) std::this_thread::yield();

  // The second coroutine is queued by now. Ten minutes pass on the manual clock without real
  // waiting, so a shorter timeout on that clock would fire here.
  clock_.advance(std::chrono::minutes(10));
  // The 50 real milliseconds give a wrongly abandoned call time to show itself.
  EXPECT_EQ(first_done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the keychain call is not given up";
  EXPECT_EQ(second_done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  keychain_->release();
  auto outcome = first_done.get();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(keychain_->entries().size(), 1u);
  second_done.get();  // the next holder gets the lock once the keychain answered
}

}  // namespace
}  // namespace quillpost_agents
