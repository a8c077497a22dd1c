#pragma once
// The settings window's agent-access commands: create, change, rotate, revoke and show grants, read the
// status, and repair a damaged journal. Each serves only the settings window (another window gets
// "Forbidden" "Manage agent access in Quillpost Settings.") and does its journal and keychain work under the
// agent lock, so a grant's journal row and its keychain entry change together as every other user sees them.
// Every command but the status and the repair then needs agent access running: a server whose accept loop
// has ended (or never started) gives "Agent access is not running. Restart Quillpost.", a running server
// without its journal "Agent access is unavailable. Restart Quillpost and check its local configuration.".

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents::commands {

inline constexpr std::string_view kSettingsWindow = "settings";
inline constexpr std::size_t kMaxActiveGrants = 100;

using Result = std::expected<nlohmann::json, quillpost_core::CoreError>;

/// {"accounts" ({display_name, email, id}), "approvals" (the pending ones, newest first), "audit",
/// "connection", "error", "folders", "grants", "profiles", "running"}. Needs no running server: it reports
/// whether the server runs. When agent access did not start the grants, approvals, audit, accounts, folders
/// and profiles are empty. Errors: the window check, the core's listing errors, and the journal's
/// unavailable error for a journal that cannot be read (or that a failed repair left closed under a
/// running server): the settings window offers the repair from it.
boost::asio::awaitable<Result> agents_status(std::shared_ptr<AgentAccessRuntime> runtime, std::string window);

/// {"grant", "token"}. `input` discarded (the caller could not convert it) is refused with "Invalid agent
/// management input" after the window and availability checks. Errors: the window check, "Invalid agent
/// request fields" and the validation texts,
/// the checks against the core (`prepare_grant`: forbidden, "Selected accounts must belong to the selected
/// profile"),
/// "At most 100 agent connections are supported" (revoked grants do not count), the vault error (nothing
/// written), the journal's errors (the stored token removed again).
boost::asio::awaitable<Result> agents_create_grant(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, nlohmann::json input);

/// The changed grant; its pending approvals are invalidated. Errors: the window check, "Invalid agent
/// management input" (as for creation), forbidden (unknown or revoked grant), the reading and validation
/// texts, the checks against the core (as for creation), the journal's errors.
boost::asio::awaitable<Result> agents_update_grant(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, std::string id, nlohmann::json input);

/// {"grant", "token", "credential_cleanup_pending"}. Errors: the window check, forbidden, "Token generation
/// limit reached", the vault error (nothing changed), the journal's errors (the new token removed again).
boost::asio::awaitable<Result> agents_rotate_token(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, std::string id);

/// {"revoked": true, "credential_cleanup_pending"}: a keychain that refuses the removal does not stop the
/// revocation. Errors: the window check, forbidden, the journal's errors.
boost::asio::awaitable<Result> agents_revoke_grant(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, std::string id);

/// {"grant", "retrievable", "rotation_required", "token"}. Errors: the window check, forbidden, the vault
/// error, "The stored connection token does not match this grant. Rotate it in Settings.".
boost::asio::awaitable<Result> agents_connection(std::shared_ptr<AgentAccessRuntime> runtime,
                                                 std::string window, std::string id);

/// Moves a journal that cannot be opened or read aside (agent-access.sqlite.damaged-<time>) and starts an
/// empty one: every grant must be created again. {"repaired": true, "moved_to"}. Errors: the window check,
/// "The agent journal is not damaged" (a journal that reads is kept), the journal-unavailable error when even
/// a new journal cannot be made.
boost::asio::awaitable<Result> agents_repair_journal(std::shared_ptr<AgentAccessRuntime> runtime,
                                                     std::string window);

/// The person's answer to a pending send approval (`review_send_approval`). Errors: the window check, and
/// the review's.
boost::asio::awaitable<Result> agents_review_approval(std::shared_ptr<AgentAccessRuntime> runtime,
                                                      std::string window, std::string id, bool approve);

}  // namespace quillpost_agents::commands
