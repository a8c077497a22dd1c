#include "quillpost_agents/agent_access.hpp"

#include <system_error>

#include "quillpost_agents/agent_files.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_agents/transport/discovery.hpp"

namespace quillpost_agents {
namespace {

constexpr std::string_view kRelativeDirectory = "Agent discovery path must be absolute";
constexpr std::string_view kMissingDirectory = "Missing agent directory";

}  // namespace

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

  // The directory must be absolute (agents start the bridge from a directory of their own, so a snippet
  // naming a relative one could never connect) and present before the server writes its files there.
  if (!shared->directory.is_absolute()) {
    shared->error = std::string(kRelativeDirectory);
    return access;
  }
  if (!ensure_agent_directory(shared->directory)) {
    shared->error = std::string(kMissingDirectory);
    return access;
  }
  // The journal is opened ahead of the server, so that the server never serves while it is being put in
  // place; a failure to open it is told only after the bridge file, as the start's other failures win.
  auto journal = open_journal(shared->directory);
  if (journal) shared->journal = std::move(*journal);
  auto service = std::make_shared<AgentService>(shared, std::move(tools));
  auto key = random_hex_token();
  transport::AgentServerOptions options;
  options.clock = clock;
  auto server =
      key ? transport::AgentServer::start(runtime.executor(), service, *key, options)
          : std::expected<std::shared_ptr<transport::AgentServer>, std::string>(std::unexpected("no key"));
  if (!server) {
    shared->journal.reset();
    shared->error = std::string(start_texts::kConnection);
    return access;
  }
  access->server_ = std::move(*server);
  access->server_key_ = *key;
  // Undoes a start that got as far as the server, and its bridge file when it was written.
  const auto fail_after_server = [&](std::string_view message, bool written) {
    access->server_->stop();
    access->server_.reset();
    std::error_code ignored;
    if (written) std::filesystem::remove(access->discovery_path(), ignored);
    shared->journal.reset();
    shared->error = std::string(message);
    return std::move(access);
  };
  const transport::Discovery discovery{1, access->server_->endpoint().port(), *key};
  if (!transport::write_discovery_file(shared->directory, discovery))
    return fail_after_server(start_texts::kConnection, false);
  if (!journal) return fail_after_server(start_texts::kPolicyStorage, true);
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail_after_server(start_texts::kExecutable, true);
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
