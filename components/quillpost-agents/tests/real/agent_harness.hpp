#pragma once
// The fixtures of the agent tools' tests against the real servers: a core over a throw-away data directory
// whose own scheduler synchronises its accounts, the agent server on loopback over it, and the MCP client
// run as a separate process that reaches it through the stdio bridge. The cases are in agent_*_test.cpp
// beside it; agent_harness.cpp, agent_harness_server.cpp and agent_drafts.cpp define what this declares.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_agents/grant.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_test_support/radicale_suite.hpp"
#include "synced_core_harness.hpp"

namespace quillpost_imap {
class ImapProvider;
}
namespace quillpost_agents::transport {
class AgentServer;
}

namespace quillpost_agents::testing {

inline constexpr const char* kAlice = "alice@example.test";
inline constexpr const char* kAlicePassword = "alice-secret";

/// `prefix` and a random number.
std::string unique(const std::string& prefix);

/// An appointment's draft as the tools take it: `title` from `start` to `end` (Unix seconds), in the
/// calendar `calendar_id` where one is named (agent_drafts.cpp, which alone parses the records' headers).
nlohmann::json event_draft(const std::string& title, std::int64_t start, std::int64_t end,
                           const std::string& calendar_id = "");
/// A contact's draft named `display_name`.
nlohmann::json contact_draft(const std::string& display_name);
/// A task's draft titled `title`.
nlohmann::json task_draft(const std::string& title);

// A core over a throw-away data directory whose own scheduler synchronises its accounts, the agent server on
// loopback over it, and the MCP client run as a separate process that reaches it through the stdio bridge.
class AgentHarness : public quillpost_sync::testing::SyncedCoreHarness {
 protected:
  void TearDown() override;

  // The core harness's steps, compiled once in agent_harness.cpp instead of in every case's source.
  void open_with(std::shared_ptr<quillpost_core::DefaultProviderFactory> providers);
  std::int64_t add(const quillpost_contracts::support::AccountSettings& settings,
                   const quillpost_contracts::support::Credentials& credentials);
  std::int64_t add_radicale_account(const std::string& url);
  void sync_and_wait(std::int64_t account);

  /// A direct IMAP client of Alice's mailbox, as another program on the same server.
  std::shared_ptr<quillpost_imap::ImapProvider> second_client(std::int64_t account);

  /// A direct IMAP client of `user`'s mailbox (password `user`-secret).
  std::shared_ptr<quillpost_imap::ImapProvider> client_of(std::int64_t account, const std::string& user);

  /// Puts `raw` into Alice's Inbox through the other client, received at `received_at` (Unix seconds).
  void plant(quillpost_imap::ImapProvider& client, std::int64_t account, const std::string& raw,
             std::int64_t received_at = 1'765'000'000);

  /// Bodies only when a reader opens them: the agent's download is the one that fetches them.
  void download_only_when_opened(std::int64_t account);

  /// The messages of a server folder by Message-ID: {seen, flagged}.
  std::map<std::string, std::pair<bool, bool>> on_server(
      quillpost_imap::ImapProvider& client, const quillpost_contracts::identity::RemoteRef& folder);

  /// The subjects of a server folder's messages.
  std::vector<std::string> subjects_on_server(quillpost_imap::ImapProvider& client,
                                              const quillpost_contracts::identity::RemoteRef& folder);

  /// The agent server on loopback over the core, with one grant of `permissions`; answers its port.
  std::uint16_t start_agents(Permissions permissions, SendPolicy policy = {});

  /// Runs one phase of the MCP client; answers the JSON line it printed (null when it failed).
  nlohmann::json client_phase(std::uint16_t port, const std::string& phase, const std::string& subject,
                              const std::string& folder);

  /// One tool call by the MCP client with these arguments; a change (`change`) gets a new request id.
  nlohmann::json tool_call(std::uint16_t port, const std::string& tool, const nlohmann::json& arguments,
                           bool change = true);

  /// Another grant in the running server's journal; answers its token.
  std::string add_grant(char id, Permissions permissions,
                        std::vector<quillpost_contracts::identity::LocalId> accounts,
                        std::vector<quillpost_contracts::identity::LocalId> folders);

  std::map<std::string, std::string> env_;
  std::shared_ptr<AgentAccessRuntime> runtime_ = std::make_shared<AgentAccessRuntime>();
  quillpost_platform::SystemClock clock_;
  std::optional<std::shared_ptr<transport::AgentServer>> server_;
  std::string token_;
  std::string server_key_;
};

// Alice's account of the test Dovecot (CTest fixture "mailservers").
class AgentRealServers : public AgentHarness {
 protected:
  void SetUp() override;

  quillpost_contracts::support::AccountSettings settings() const;

  std::int64_t add_alice();

  void sends_to_bob(const std::string& mode);
};

// The calendar, contact and task tools against a private Radicale: the core synchronises a CalDAV account
// of it and the client lists its collections; its calendars are read, not written, here.
class RadicaleCollections : public quillpost_test_support::radicale::RadicaleSuite<AgentHarness> {
 protected:
  using AgentHarness::on_server;

  // The suite's Radicale, started and stopped in agent_harness.cpp.
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  /// The texts of the resources of one of Alice's collections on the server.
  std::vector<std::string> on_server(const std::string& collection);

  /// How many resources of the collection hold `text`.
  std::size_t holding(const std::string& collection, const std::string& text);
};

}  // namespace quillpost_agents::testing
