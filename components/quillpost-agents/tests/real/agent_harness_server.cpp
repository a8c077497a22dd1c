// The agent server half of the fixtures of agent_harness.hpp: the server on loopback over the core, its
// grants, and the MCP client run as a separate process.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "agent_harness.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_sync/mail/on_demand_download.hpp"

namespace quillpost_agents::testing {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
using nlohmann::json;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// The server works on the core, so it is stopped and released before the base takes the core down.
// server_ is empty when start_agents was not called or did not succeed.
void AgentHarness::TearDown() {
  if (server_) (*server_)->stop();
  server_.reset();
  SyncedCoreHarness::TearDown();
}

// Fills the shared runtime (journal, core, body download) before the service is built on it, then
// saves the grant and starts the server. Port 0 means the journal or the server failed to open;
// callers check for it before using the client.
std::uint16_t AgentHarness::start_agents(agents::Permissions permissions, agents::SendPolicy policy) {
  runtime_->directory = dir.path() / "agent-access";
  auto journal = agents::open_journal(runtime_->directory);
  EXPECT_TRUE(journal) << journal.error().message;
  if (!journal) return 0;
  runtime_->journal = std::move(*journal);
  runtime_->core = core();
  runtime_->download_body = &quillpost_sync::mail::download_message;
  token_ = agents::random_hex_token().value();
  agents::Grant grant;
  // add_grant builds its ids the same way from one character, so a test that wants a second,
  // distinct grant passes something other than 'e'.
  grant.id = std::string(64, 'e');
  grant.name = "Real servers";
  grant.account_scope = agents::AccountScope::All;
  grant.permissions = permissions;
  grant.send_policy = std::move(policy);
  grant.created_at = agents::agent_time_text(std::chrono::system_clock::now());
  // The journal receives only the token's SHA-256 digest. The plain token stays in token_, from
  // which client_phase hands it to the client.
  EXPECT_TRUE(agents::save_grant(*runtime_->journal, grant, agents::sha256_hex(token_)));
  auto service = std::make_shared<agents::AgentService>(runtime_, agents::tools::agent_tool_registry());
  agents::transport::AgentServerOptions options;
  // The options hold a pointer to the fixture's clock, which outlives the server because TearDown
  // stops the server first.
  options.clock = &clock_;
  server_key_ = agents::random_hex_token().value();
  auto started = agents::transport::AgentServer::start(runtime.executor(), service, server_key_, options);
  EXPECT_TRUE(started) << (started ? "" : started.error());
  if (!started) return 0;
  server_ = std::move(*started);
  return (*server_)->endpoint().port();
}

// Blocks the calling thread until the client process exits, so the server has to answer on the
// runtime's executor meanwhile. The discovery file is rewritten on each call with the given port
// and the current server_key_.
json AgentHarness::client_phase(std::uint16_t port, const std::string& phase, const std::string& subject,
                                const std::string& folder) {
  // The client reaches the server as an agent does: through the stdio bridge and the bridge file that
  // names the server's port and key.
  const auto written = agents::transport::write_discovery_file(
      runtime_->directory, agents::transport::Discovery{1, port, server_key_});
  EXPECT_TRUE(written) << (written ? "" : written.error());
  const std::string discovery = (runtime_->directory / agents::transport::kDiscoveryFileName).string();
  // The command goes through a shell. phase stands unquoted and must be a plain word; subject and
  // folder stand in single quotes, so a quote inside them must arrive already escaped, as
  // tool_call does for its arguments.
  const std::string command = std::string(QP_NODE) + " " + QP_CLIENT_SCRIPT + " " + QP_WEB_DIR + " " +
                              QP_BRIDGE_PROGRAM + " " + discovery + " " + token_ + " " + phase + " '" +
                              subject + "' '" + folder + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return nullptr;
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // pclose gives a wait status, not an exit code, hence the two macros: a client ended by a signal
  // counts as failed too.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << phase << " client failed:\n" << out;
  // The last line is the answer.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const auto line = out.rfind('\n');
  // With exceptions turned off, text that is not JSON gives a discarded value, which the is_object
  // check reports. For output "ready\n{\"a\":1}\n" the trailing newline is already gone, and the
  // part after the last remaining one, {"a":1}, is parsed.
  json answer = json::parse(line == std::string::npos ? out : out.substr(line + 1), nullptr, false);
  EXPECT_TRUE(answer.is_object()) << out;
  return answer;
}

// Reuses the client's two free arguments: the tool's name travels as the subject and the JSON
// arguments as the folder.
json AgentHarness::tool_call(std::uint16_t port, const std::string& tool, const json& arguments,
                             bool change) {
  std::string quoted = arguments.dump();
  // Each quote becomes four characters that close the shell string, add a literal quote and reopen
  // it. In it's the quote is at 2 and the search resumes at 6, on the s; without the step of 4 it
  // would find its own insertions and never end.
  for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 4) {
    quoted.replace(at, 1, "'\\''");
  }
  return client_phase(port, change ? "upsert" : "call", tool, quoted);
}

// Needs the journal that start_agents opened. The new token is only returned: token_ is unchanged,
// so client_phase goes on using the first grant.
std::string AgentHarness::add_grant(char id, agents::Permissions permissions, std::vector<LocalId> accounts,
                                    std::vector<LocalId> folders) {
  agents::Grant grant;
  grant.id = std::string(64, id);
  grant.name = std::string("Grant ") + id;
  // An empty account list means every account, not none. This must be decided before the list is
  // moved from on the next line.
  grant.account_scope = accounts.empty() ? agents::AccountScope::All : agents::AccountScope::Selected;
  grant.account_ids = std::move(accounts);
  grant.folder_ids = std::move(folders);
  grant.permissions = permissions;
  grant.created_at = agents::agent_time_text(std::chrono::system_clock::now());
  const std::string token = agents::random_hex_token().value();
  EXPECT_TRUE(agents::save_grant(*runtime_->journal, grant, agents::sha256_hex(token)));
  return token;
}

}  // namespace quillpost_agents::testing
