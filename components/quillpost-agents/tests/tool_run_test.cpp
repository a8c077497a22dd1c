// A mutation whose caller stops waiting (its connection dropped or timed out) still finishes, records its
// outcome in the receipt and releases the agent lock, so a retry with the same request id is answered from
// the receipt rather than "Uncertain" and the next call proceeds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillpost_agents::AgentTool;
using quillpost_agents::Grant;
using quillpost_agents::Permissions;
using quillpost_agents::ToolContext;
using quillpost_core::CoreError;

// What the slow tool waits for and what it has done; a plain function reaches them as globals.
struct SlowTool {
  quillpost_platform::Notify gate;
  quillpost_platform::CancellationToken caller;
  int started = 0;
  int finished = 0;
};
SlowTool* slow = nullptr;

boost::asio::awaitable<std::expected<json, CoreError>> slow_change(json arguments, ToolContext context) {
  (void)arguments;
  (void)context;
  ++slow->started;
  slow->caller.cancel();  // the caller's connection goes away while the change is under way
  auto opened = co_await slow->gate.notified();
  if (!opened) co_return std::unexpected(quillpost_agents::protocol_error("change abandoned"));
  ++slow->finished;
  co_return json{{"changed", true}};
}

boost::asio::awaitable<std::expected<json, CoreError>> slow_look(json arguments, ToolContext context) {
  (void)arguments;
  (void)context;
  ++slow->started;
  slow->caller.cancel();
  auto opened = co_await slow->gate.notified();
  if (!opened) co_return std::unexpected(quillpost_agents::protocol_error("look abandoned"));
  ++slow->finished;
  co_return json{{"looked", true}};
}

class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "agent-tool-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto journal = quillpost_agents::open_journal(dir_);
    ASSERT_TRUE(journal);
    runtime_->journal = std::move(*journal);
    Grant grant;
    grant.id = "organiser";
    grant.name = "Organiser";
    grant.account_scope = quillpost_agents::AccountScope::All;
    grant.created_at = "2025-01-01T00:00:00+00:00";
    grant.permissions.organize = true;
    ASSERT_TRUE(save_grant(*runtime_->journal, grant, quillpost_agents::sha256_hex(token_)));
    auto tools = std::make_shared<quillpost_agents::ToolRegistry>();
    tools->add(AgentTool{.name = "slow_change",
                         .description = "Changes something slowly",
                         .permissions = {&Permissions::organize},
                         .mutation = true,
                         .handler = &slow_change});
    tools->add(AgentTool{.name = "slow_look",
                         .description = "Looks at something slowly",
                         .permissions = {&Permissions::organize},
                         .handler = &slow_look});
    service_ = std::make_shared<quillpost_agents::AgentService>(runtime_, tools);
    slow = &state_;
  }
  void TearDown() override {
    slow = nullptr;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  SlowTool state_;
  quillpost_platform::Runtime runtime;
  std::shared_ptr<quillpost_agents::AgentAccessRuntime> runtime_ =
      std::make_shared<quillpost_agents::AgentAccessRuntime>();
  std::shared_ptr<quillpost_agents::AgentService> service_;
  const std::string token_ = std::string(64, '5');
};

// A change whose caller leaves is abandoned with it: its receipt stays reserved, so every retry of its
// request id is told that it was interrupted and nothing runs again.
TEST_F(ToolRunTest, AChangeWhoseCallerLeftIsAbandonedAndItsRetriesAreUncertain) {
  const json arguments = {{"request_id", "request-0001"}};
  auto first = runtime.block_on(quillpost_platform::with_cancellation(
      state_.caller, service_->call_tool(token_, "slow_change", arguments)));
  EXPECT_FALSE(first);  // the caller stopped waiting
  EXPECT_EQ(state_.started, 1);
  EXPECT_TRUE(runtime_->lock.try_lock().has_value());

  state_.gate.notify_one();
  for (int repeat = 0; repeat < 2; ++repeat) {
    auto retry = runtime.block_on(service_->call_tool(token_, "slow_change", arguments));
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error(), quillpost_agents::interrupted_error());
  }
  EXPECT_EQ(state_.started, 1);
  EXPECT_EQ(state_.finished, 0);
}

// A read whose caller leaves is abandoned at once: it holds no lock afterwards and the next call proceeds.
TEST_F(ToolRunTest, AReadWhoseCallerLeftHoldsNoLock) {
  auto first = runtime.block_on(quillpost_platform::with_cancellation(
      state_.caller, service_->call_tool(token_, "slow_look", json::object())));
  EXPECT_FALSE(first);
  EXPECT_EQ(state_.started, 1);
  EXPECT_EQ(state_.finished, 0);
  EXPECT_TRUE(runtime_->lock.try_lock().has_value());

  state_.caller = quillpost_platform::CancellationToken();
  state_.gate.notify_one();
  auto next = runtime.block_on(service_->call_tool(token_, "slow_look", json::object()));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, (json{{"looked", true}}));
}

}  // namespace
