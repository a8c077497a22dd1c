// A throw-away agent server for the client tests: a journal in a fresh directory with one grant (read
// permission), the tools "echo" and "mail_send" (the latter outside the grant), bridge.json, and one line
// on standard output: {"discovery", "port", "revoked_token", "token"}. Serves until standard input ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace agents = quillpost_agents;
namespace transport = quillpost_agents::transport;
using nlohmann::json;

namespace {

boost::asio::awaitable<std::expected<json, quillpost_core::CoreError>> echo(json arguments,
                                                                            agents::ToolContext /*context*/) {
  co_return arguments;
}

agents::Grant grant(std::string id, bool revoked) {
  agents::Grant g;
  g.id = std::move(id);
  g.name = "Client test";
  g.account_scope = agents::AccountScope::All;
  g.created_at = agents::agent_time_text(std::chrono::system_clock::now());
  g.revoked = revoked;
  return g;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-sdk-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path directory = std::filesystem::path(pattern) / "agent-access";
  quillpost_platform::SystemClock clock;
  quillpost_platform::Runtime rt;
  auto runtime = std::make_shared<agents::AgentAccessRuntime>();
  runtime->directory = directory;
  auto journal = agents::open_journal(directory);
  if (!journal) return 1;
  runtime->journal = std::move(*journal);
  const std::string token = agents::random_hex_token().value();
  const std::string revoked_token = agents::random_hex_token().value();
  if (!agents::save_grant(*runtime->journal, grant("client", false), agents::sha256_hex(token))) return 1;
  if (!agents::save_grant(*runtime->journal, grant("gone", true), agents::sha256_hex(revoked_token)))
    return 1;

  auto tools = std::make_shared<agents::ToolRegistry>();
  tools->add(agents::AgentTool{"echo",
                               "Answers its arguments",
                               json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
                               json{{"readOnlyHint", true}},
                               {&agents::Permissions::read},
                               false,
                               &echo});
  tools->add(agents::AgentTool{"mail_send",
                               "Sends a saved draft",
                               json{{"type", "object"}},
                               json::object(),
                               {&agents::Permissions::send},
                               true,
                               &echo});
  auto service = std::make_shared<agents::AgentService>(runtime, tools);
  const std::string key = agents::random_hex_token().value();
  transport::AgentServerOptions options;
  options.clock = &clock;
  auto server = transport::AgentServer::start(rt.executor(), service, key, options);
  if (!server) return 1;
  const std::uint16_t port = (*server)->endpoint().port();
  if (!transport::write_discovery_file(directory, transport::Discovery{1, port, key})) return 1;
  std::cout << json{{"discovery", (directory / transport::kDiscoveryFileName).string()},
                    {"port", port},
                    {"token", token},
                    {"revoked_token", revoked_token}}
                   .dump()
            << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  (*server)->stop();
  server->reset();
  rt.stop();
  std::filesystem::remove_all(pattern);
  return 0;
}
