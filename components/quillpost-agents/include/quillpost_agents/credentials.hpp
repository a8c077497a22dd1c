#pragma once
// The token vault: each grant's connection token in the keychain, under a name that holds the profile key,
// the grant id and the token's hash. Every failure, a lost task and a call past the time limit included,
// is the one vault error ("The local credential vault is unavailable. Unlock it and try again.").

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents::credentials {

/// Writes the token under the entry of this grant and hash. Errors: vault unavailable.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> store_connection_token(
    std::string token, std::shared_ptr<AgentAccessRuntime> runtime, std::string grant_id,
    std::string token_hash);

/// Removes the entry; a missing entry counts as removed. Errors: vault unavailable.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> delete_connection_token(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string grant_id, std::string token_hash);

/// The token stored under the entry, none when there is no entry. Errors: vault unavailable.
boost::asio::awaitable<std::expected<std::optional<std::string>, quillpost_core::CoreError>>
read_connection_token(std::shared_ptr<AgentAccessRuntime> runtime, std::string grant_id,
                      std::string token_hash);

}  // namespace quillpost_agents::credentials
