#pragma once
// Starting and stopping agent access with the desktop program: the journal, the agent service, the server
// on loopback and bridge.json. A failure never stops the program: the runtime then carries only the text
// the settings window shows, and mail works as before.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_core/object/credential_store.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_agents {

namespace transport {
class AgentServer;
}  // namespace transport

namespace start_texts {
inline constexpr std::string_view kPolicyStorage =
    "Agent policy storage could not be opened. Existing mail remains available.";
inline constexpr std::string_view kConnection =
    "The local agent connection could not start. Existing mail remains available.";
inline constexpr std::string_view kExecutable = "The installed Quillpost executable could not be found.";
}  // namespace start_texts

/// Agent access while the program runs. Destroying it stops the server and removes bridge.json, unless
/// the file already names a later start's key.
class AgentAccess {
 public:
  ~AgentAccess();
  AgentAccess(const AgentAccess&) = delete;
  AgentAccess& operator=(const AgentAccess&) = delete;

  /// Shared with the agent commands; always present, started or not.
  const std::shared_ptr<AgentAccessRuntime>& runtime() const { return runtime_; }
  /// The server, none when the start failed.
  const std::shared_ptr<transport::AgentServer>& server() const { return server_; }
  std::filesystem::path discovery_path() const { return runtime_->directory / "bridge.json"; }

  /// Opens the journal in `data_dir`/agent-access, starts the server, writes bridge.json and the connection
  /// snippet {"command": the running program, "args": ["--agent-stdio", "--discovery", path],
  /// "discovery_path"}. The keychain entries are named by the SHA-256 of the data directory's canonical path.
  /// `clock` outlives the result. The tools work on `core`; without it they refuse. `download_body` fetches a
  /// message's missing body for the tools.
  static std::unique_ptr<AgentAccess> start(quillpost_platform::Runtime& runtime,
                                            std::filesystem::path data_dir,
                                            std::shared_ptr<quillpost_core::CredentialStore> credentials,
                                            std::shared_ptr<const ToolRegistry> tools,
                                            quillpost_platform::Clock* clock,
                                            std::optional<quillpost_core::Core> core = std::nullopt,
                                            BodyDownload download_body = nullptr);

  explicit AgentAccess(std::shared_ptr<AgentAccessRuntime> runtime) : runtime_(std::move(runtime)) {}

 private:
  std::shared_ptr<AgentAccessRuntime> runtime_;
  std::shared_ptr<transport::AgentServer> server_;
  std::string server_key_;
};

}  // namespace quillpost_agents
