#pragma once
// The state of agent access that the desktop builds at start-up and shares between the agent server's
// connections and the settings window's agent commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/journal.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/credential_store.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_agents {

/// Downloads one message's body now through its account's connection, refusing a body over `limit` bytes;
/// answers the bytes it admitted to the content cache (0 for a body cached already).
using BodyDownload = boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> (*)(
    quillpost_core::Core core, quillpost_contracts::identity::LocalId message, std::uint64_t limit);

struct AgentAccessRuntime {
  /// The agent directory (agent-access.sqlite, bridge.json).
  std::filesystem::path directory;
  /// 64 lowercase hexadecimal characters naming this profile's keychain entries.
  std::string profile_key;
  /// The keychain; shared with the blocking tasks that call it.
  std::shared_ptr<quillpost_core::CredentialStore> credentials;
  /// The pool that runs keychain calls; outlives the runtime.
  quillpost_platform::BlockingPool* pool = nullptr;
  /// The clock of the search preparation's deadline; outlives the runtime.
  quillpost_platform::Clock* clock = nullptr;

  /// The agent lock: every agent request and every agent command holds it around its journal work, in the
  /// order they asked for it (first come, first served).
  quillpost_platform::AsyncMutex lock;
  /// The journal, read and written only under `lock`; none when it could not be opened.
  std::optional<AgentJournal> journal;

  /// The core the tools work on; none where agent access runs without mail (the tools then refuse).
  std::optional<quillpost_core::Core> core;
  /// How a tool fetches a body that is not stored yet; none where the program runs without synchronisation
  /// (the download tool then refuses).
  BodyDownload download_body = nullptr;

  /// Whether the agent server's accept loop still runs; empty when no server was started. It turns false on
  /// its own when the loop ends, and the agent commands then refuse.
  std::function<bool()> server_running;
  /// The start failure, when agent access did not start.
  std::optional<std::string> error;
  /// The connection snippet for agent clients, null until the server runs.
  nlohmann::json connection;
};

}  // namespace quillpost_agents
