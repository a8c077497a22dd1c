#include "quillpost_agents/agent_access.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_keychain.hpp"
#include "quillpost_agents/agent_commands.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_agents/transport/stdio_bridge.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_test_support/wait.hpp"
#include "temp_directory.hpp"

namespace quillpost_agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AgentAccessTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentAccess> start() {
    return AgentAccess::start(rt_, data_, keychain_, std::make_shared<ToolRegistry>(), &clock_);
  }

  quillpost_platform::SystemClock clock_;
  quillpost_platform::Runtime rt_;
  testing::TempDirectory temp_{"agent-access"};
  const fs::path data_ = temp_.path();
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
};

TEST_F(AgentAccessTest, StartsTheServerAndAClientReachesItThroughBridgeJson) {
  auto access = start();
  ASSERT_FALSE(access->runtime()->error) << *access->runtime()->error;
  ASSERT_TRUE(access->server());
  const json& snippet = access->runtime()->connection;
  const std::string path = (data_ / "agent-access" / "bridge.json").string();
  EXPECT_EQ(snippet.at("args"), json::array({"--agent-stdio", "--discovery", path}));
  EXPECT_EQ(snippet.at("discovery_path"), path);
  EXPECT_EQ(snippet.at("command"), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(access->runtime()->profile_key, sha256_hex(fs::canonical(data_).string()));

  auto created =
      rt_.block_on(commands::agents_create_grant(access->runtime(), "settings", json{{"name", "Agent"}}));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                        "\n");
  std::ostringstream out;
  ASSERT_TRUE(transport::bridge_session(in, out, path, created->at("token")));
  EXPECT_EQ(out.str(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  access.reset();
  EXPECT_FALSE(fs::exists(path)) << "stopping removes bridge.json";
}

TEST_F(AgentAccessTest, TheStatusSaysWhenTheServersLoopHasEnded) {
  auto access = start();
  ASSERT_TRUE(access->server());
  auto status = rt_.block_on(commands::agents_status(access->runtime(), "settings"));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->at("running").get<bool>());
  access->server()->stop();
  // The loop ends once its cancelled accept comes back on the runtime's threads.
  quillpost_test_support::wait_until([&] { return !access->server()->running(); }, std::chrono::seconds(5));
  ASSERT_FALSE(access->server()->running());
  status = rt_.block_on(commands::agents_status(access->runtime(), "settings"));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->at("running").get<bool>());
  EXPECT_FALSE(status->at("connection").is_null()) << "the snippet stays for the page";
  auto created =
      rt_.block_on(commands::agents_create_grant(access->runtime(), "settings", json{{"name", "Agent"}}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, "Agent access is not running. Restart Quillpost.");
}

TEST_F(AgentAccessTest, StoppingAnEarlierStartLeavesTheLaterStartsFile) {
  auto earlier = start();
  auto later = start();
  ASSERT_TRUE(earlier->server() && later->server());
  const auto discovery = transport::read_discovery_file(later->discovery_path());
  ASSERT_TRUE(discovery.has_value());
  EXPECT_EQ(discovery->port, later->server()->endpoint().port());
  earlier.reset();
  EXPECT_TRUE(fs::exists(later->discovery_path()));
}

TEST_F(AgentAccessTest, ADirectoryThatIsRelativeOrCannotBeMadeStartsNothing) {
  // A relative path would reach agents in a snippet that no bridge can follow from its own directory.
  const fs::path relative = fs::relative(data_, fs::current_path());
  ASSERT_FALSE(relative.is_absolute());
  auto access = AgentAccess::start(rt_, relative, keychain_, std::make_shared<ToolRegistry>(), &clock_);
  EXPECT_EQ(access->runtime()->error, "Agent discovery path must be absolute");
  EXPECT_FALSE(access->server());
  EXPECT_TRUE(access->runtime()->connection.is_null());
  EXPECT_FALSE(fs::exists(data_ / "agent-access"));

  // A file where the directory belongs: neither journal nor bridge file can be put there.
  std::ofstream(data_ / "agent-access") << "x";
  access = start();
  EXPECT_EQ(access->runtime()->error, "Missing agent directory");
  EXPECT_FALSE(access->server());
  EXPECT_TRUE(fs::is_regular_file(data_ / "agent-access"));
}

TEST_F(AgentAccessTest, AJournalThatCannotOpenLeavesMailWorkingAndNoServer) {
  fs::create_directories(data_ / "agent-access");
  std::ofstream(data_ / "agent-access" / "agent-access.sqlite") << std::string(4096, 'x');
  auto access = start();
  EXPECT_EQ(access->runtime()->error, std::string(start_texts::kPolicyStorage));
  EXPECT_FALSE(access->server());
  EXPECT_TRUE(access->runtime()->connection.is_null());
  EXPECT_FALSE(fs::exists(data_ / "agent-access" / "bridge.json"));
  // The page shows why, with nothing to choose from; the other commands say to restart.
  auto status = rt_.block_on(commands::agents_status(access->runtime(), "settings"));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->at("running").get<bool>());
  EXPECT_EQ(status->at("error"), std::string(start_texts::kPolicyStorage));
  EXPECT_TRUE(status->at("connection").is_null());
  for (const char* key : {"accounts", "approvals", "audit", "folders", "grants"})
    EXPECT_EQ(status->at(key), json::array()) << key;
  EXPECT_EQ(status->at("profiles"), (json{{"active_profile_id", nullptr},
                                          {"colours", json::array()},
                                          {"icons", json::array()},
                                          {"profiles", json::array()}}));
  auto created =
      rt_.block_on(commands::agents_create_grant(access->runtime(), "settings", json{{"name", "Agent"}}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, "Agent access is not running. Restart Quillpost.");
  // The settings window can still repair it.
  auto repaired = rt_.block_on(commands::agents_repair_journal(access->runtime(), "settings"));
  EXPECT_TRUE(repaired.has_value());
}

}  // namespace
}  // namespace quillpost_agents
