#include "quillpost_agents/agent_access.hpp"

#include <system_error>

#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_agents/transport/discovery.hpp"

namespace quillpost_agents {

std::unique_ptr<AgentAccess> AgentAccess::start(
    quillpost_platform::Runtime& runtime, std::filesystem::path data_dir,
    std::shared_ptr<quillpost_core::CredentialStore> credentials, std::shared_ptr<const ToolRegistry> tools,
    quillpost_platform::Clock* clock, std::optional<quillpost_core::Core> core, BodyDownload download_body) {
  auto shared = std::make_shared<AgentAccessRuntime>();
  shared->directory = data_dir / "agent-access";
  shared->credentials = std::move(credentials);
  shared->pool = &runtime.blocking_pool();
  shared->clock = clock;
  shared->core = std::move(core);
  shared->download_body = download_body;
  shared->connection = nullptr;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(data_dir, error);
  shared->profile_key = sha256_hex((error ? data_dir : canonical).string());
  auto access = std::make_unique<AgentAccess>(shared);

  auto journal = open_journal(shared->directory);
  if (!journal) {
    shared->error = std::string(start_texts::kPolicyStorage);
    return access;
  }
  shared->journal = std::move(*journal);
  auto service = std::make_shared<AgentService>(shared, std::move(tools));
  const auto fail_connection = [&] {
    shared->journal.reset();
    shared->error = std::string(start_texts::kConnection);
    return std::move(access);
  };
  // The bridge refuses a relative discovery path, and an agent starts it from a directory of its own: a
  // snippet naming one could never connect.
  if (!access->discovery_path().is_absolute()) return fail_connection();
  auto key = random_hex_token();
  transport::AgentServerOptions options;
  options.clock = clock;
  auto server =
      key ? transport::AgentServer::start(runtime.executor(), service, *key, options)
          : std::expected<std::shared_ptr<transport::AgentServer>, std::string>(std::unexpected("no key"));
  if (!server) return fail_connection();
  access->server_ = std::move(*server);
  access->server_key_ = *key;
  const transport::Discovery discovery{1, access->server_->endpoint().port(), *key};
  if (!transport::write_discovery_file(shared->directory, discovery)) {
    access->server_->stop();
    access->server_.reset();
    return fail_connection();
  }
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    access->server_->stop();
    access->server_.reset();
    std::filesystem::remove(access->discovery_path(), error);
    shared->journal.reset();
    shared->error = std::string(start_texts::kExecutable);
    return access;
  }
  shared->server_running = [server = std::weak_ptr<transport::AgentServer>(access->server_)] {
    const auto alive = server.lock();
    return alive && alive->running();
  };
  const std::string path = access->discovery_path().string();
  shared->connection = nlohmann::json{{"command", program.string()},
                                      {"args", nlohmann::json::array({"--agent-stdio", "--discovery", path})},
                                      {"discovery_path", path}};
  return access;
}

AgentAccess::~AgentAccess() {
  if (!server_) return;
  server_->stop();
  // bridge.json is removed only while it still names this start: a later start's file stays.
  auto discovery = transport::read_discovery_file(discovery_path());
  if (discovery && constant_time_equal(discovery->server_key, server_key_)) {
    std::error_code ignored;
    std::filesystem::remove(discovery_path(), ignored);
  }
}

}  // namespace quillpost_agents
