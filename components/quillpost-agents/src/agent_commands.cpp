#include "quillpost_agents/agent_commands.hpp"

#include <chrono>
#include <limits>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/credentials.hpp"
#include "quillpost_agents/grant.hpp"
#include "quillpost_agents/grant_checks.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/status_records.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_core/object/accounts/account_profiles.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::commands {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

constexpr std::string_view kWrongWindow = "Manage agent access in Quillpost Settings.";
constexpr std::string_view kTooMany = "At most 100 agent connections are supported";
constexpr std::string_view kGenerationLimit = "Token generation limit reached";
constexpr std::string_view kTokenMismatch =
    "The stored connection token does not match this grant. Rotate it in Settings.";
constexpr std::string_view kNotDamaged = "The agent journal is not damaged";
constexpr std::string_view kNoRandom = "Secure random generator unavailable";

std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

std::optional<CoreError> check_window(const std::string& window) {
  if (window != kSettingsWindow) return quillpost_core::core_error("Forbidden", kWrongWindow, false);
  return std::nullopt;
}

bool server_running(const AgentAccessRuntime& runtime) {
  return runtime.server_running && runtime.server_running();
}

// The agent server must still run, and its journal must be open.
std::optional<CoreError> check_service(const AgentAccessRuntime& runtime) {
  if (!server_running(runtime)) return protocol_error(texts::kNotRunning);
  if (!runtime.journal) return protocol_error(texts::kServiceUnavailable);
  return std::nullopt;
}

// The turn of a grant-changing command: the settings window only, with agent access running, its grant
// input (when it has one) converted, under the agent lock, with the journal open.
boost::asio::awaitable<std::expected<quillpost_platform::AsyncMutexGuard, CoreError>> managing_turn(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string window, const json* input = nullptr) {
  if (auto refused = check_window(window)) co_return fail(std::move(*refused));
  if (auto refused = check_service(*runtime)) co_return fail(std::move(*refused));
  if (input != nullptr && input->is_discarded())
    co_return fail(protocol_error(texts::kInvalidManagementInput));
  auto guard = co_await runtime->lock.lock();
  if (!guard) co_return fail(journal_unavailable());
  // A repair may have found the journal unreadable while this command waited.
  if (!runtime->journal) co_return fail(protocol_error(texts::kServiceUnavailable));
  co_return std::move(*guard);
}

json no_scope_choices() {
  return {{"accounts", json::array()}, {"folders", json::array()}, {"profiles", write_profiles_json({})}};
}

// What a grant's scope is chosen from: the accounts, every folder and the account profiles. Empty without
// a core. Errors: the core's.
boost::asio::awaitable<std::expected<json, CoreError>> scope_choices(
    std::optional<quillpost_core::Core> core) {
  json choices = no_scope_choices();
  if (!core) co_return choices;
  auto accounts = co_await quillpost_core::list_accounts(*core);
  if (!accounts) co_return fail(std::move(accounts.error()));
  for (const auto& account : *accounts) {
    choices["accounts"].push_back(
        {{"display_name", account.display_name}, {"email", account.email}, {"id", account.id.to_string()}});
  }
  auto folders = co_await quillpost_core::list_folders(*core, std::nullopt);
  if (!folders) co_return fail(std::move(folders.error()));
  choices["folders"] = write_folder_json(*folders);
  auto profiles = co_await quillpost_core::account_profiles::list_profiles(*core);
  if (!profiles) co_return fail(std::move(profiles.error()));
  choices["profiles"] = write_profiles_json(*profiles);
  co_return choices;
}

// Stores a changed grant, voids the approvals that were waiting under its old terms and records the change
// in the audit, stopping at the first failure.
std::expected<void, CoreError> store_changed_grant(AgentJournal& journal, const Grant& grant,
                                                   std::string_view action) {
  if (auto saved = save_grant(journal, grant, std::nullopt); !saved) return saved;
  if (auto voided = invalidate_pending_approvals(journal, grant.id); !voided) return voided;
  return append_audit(journal, grant, action, "ok", std::nullopt, {});
}

// A stored grant with the digest of its token.
struct StoredGrant {
  Grant grant;
  std::string digest;
};

// The grant of that id and its token digest; a revoked grant is refused (Forbidden) unless `revoked_too`.
std::expected<StoredGrant, CoreError> stored_grant(AgentJournal& journal, const std::string& id,
                                                   bool revoked_too) {
  auto grant = QP_TRY(load_grant(journal, id));
  if (grant.revoked && !revoked_too) return std::unexpected(forbidden_error());
  auto digest = QP_TRY(grant_token_hash(journal, id));
  return StoredGrant{std::move(grant), std::move(digest)};
}

// A journal write that follows a new token's storing in the keychain: when it failed, the token is taken
// out of the keychain again, so that no entry is left that no grant knows.
boost::asio::awaitable<std::expected<void, CoreError>> keep_token_only_if_written(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string id, std::string digest,
    std::expected<void, CoreError> written) {
  if (written) co_return written;
  auto removed =
      co_await credentials::delete_connection_token(std::move(runtime), std::move(id), std::move(digest));
  (void)removed;
  co_return written;
}

std::string time_suffix() {
  std::string text = agent_time_text(std::chrono::system_clock::now());
  for (char& c : text) {
    if (c == ':' || c == '+') c = '-';
  }
  return text;
}

}  // namespace

boost::asio::awaitable<Result> agents_status(std::shared_ptr<AgentAccessRuntime> runtime,
                                             std::string window) {
  if (auto refused = check_window(window)) co_return fail(std::move(*refused));
  auto guard = co_await runtime->lock.lock();
  if (!guard) co_return fail(journal_unavailable());
  json status = json{{"running", server_running(*runtime)},
                     {"error", runtime->error ? json(*runtime->error) : json(nullptr)},
                     {"connection", runtime->connection},
                     {"grants", json::array()},
                     {"approvals", json::array()},
                     {"audit", json::array()}};
  status.update(no_scope_choices());
  // Without the journal (agent access did not start) the state is reported as it is, with nothing to
  // choose from.
  if (!runtime->journal) co_return status;
  auto choices = co_await scope_choices(runtime->core);
  if (!choices) co_return fail(std::move(choices.error()));
  status.update(*choices);
  auto grants = list_grants(*runtime->journal);
  if (!grants) co_return fail(std::move(grants.error()));
  auto approvals = pending_approvals(*runtime->journal);
  if (!approvals) co_return fail(std::move(approvals.error()));
  auto audit = recent_audit_entries(*runtime->journal);
  if (!audit) co_return fail(std::move(audit.error()));
  for (json& approval : *approvals) {
    // An agent wrote this markup: the window gets it only as the mail reader shows a message's HTML,
    // cleaned of scripts, handlers and loads from outside.
    if (auto html = approval.find("html"); html != approval.end() && html->is_string()) {
      *html = quillpost_mime::images::render_display_html(html->get_ref<const std::string&>(), {}, {}).html;
    }
    status["approvals"].push_back(std::move(approval));
  }
  for (const Grant& grant : *grants) status["grants"].push_back(grant.serialize());
  for (json& entry : *audit) status["audit"].push_back(std::move(entry));
  co_return status;
}

boost::asio::awaitable<Result> agents_create_grant(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, json input) {
  auto turn = co_await managing_turn(runtime, window, &input);
  if (!turn) co_return fail(std::move(turn.error()));
  auto read = grant_input_from_value(std::move(input));
  if (!read) co_return fail(std::move(read.error()));
  auto id = random_hex_token();
  if (!id) co_return fail(protocol_error(kNoRandom));
  auto grant = co_await prepare_grant(std::move(*read), std::move(*id), runtime->core);
  if (!grant) co_return fail(std::move(grant.error()));
  auto stored = list_grants(*runtime->journal);
  if (!stored) co_return fail(std::move(stored.error()));
  // Revoked grants count: revocation leaves them in the journal, whose rows are never deleted.
  if (stored->size() >= kMaxActiveGrants) co_return fail(protocol_error(kTooMany));
  auto token = random_hex_token();
  if (!token) co_return fail(protocol_error(kNoRandom));
  const std::string digest = sha256_hex(*token);
  auto kept = co_await credentials::store_connection_token(*token, runtime, grant->id, digest);
  if (!kept) co_return fail(std::move(kept.error()));
  auto saved = co_await keep_token_only_if_written(runtime, grant->id, digest,
                                                   save_grant(*runtime->journal, *grant, digest));
  if (!saved) co_return fail(std::move(saved.error()));
  auto audited = append_audit(*runtime->journal, *grant, "grant.create", "ok", std::nullopt, {});
  if (!audited) co_return fail(std::move(audited.error()));
  co_return json{{"grant", grant->serialize()}, {"token", *token}};
}

boost::asio::awaitable<Result> agents_update_grant(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, std::string id, json input) {
  auto turn = co_await managing_turn(runtime, window, &input);
  if (!turn) co_return fail(std::move(turn.error()));
  auto stored = load_grant(*runtime->journal, id);
  if (!stored) co_return fail(std::move(stored.error()));
  if (stored->revoked) co_return fail(forbidden_error());
  auto read = grant_input_from_value(std::move(input));
  if (!read) co_return fail(std::move(read.error()));
  auto grant = co_await prepare_grant(std::move(*read), id, runtime->core);
  if (!grant) co_return fail(std::move(grant.error()));
  grant->created_at = stored->created_at;
  grant->token_generation = stored->token_generation;
  auto stored_change = store_changed_grant(*runtime->journal, *grant, "grant.update");
  if (!stored_change) co_return fail(std::move(stored_change.error()));
  co_return grant_to_result_value(std::move(*grant));
}

boost::asio::awaitable<Result> agents_rotate_token(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, std::string id) {
  auto turn = co_await managing_turn(runtime, window);
  if (!turn) co_return fail(std::move(turn.error()));
  auto stored = stored_grant(*runtime->journal, id, false);
  if (!stored) co_return fail(std::move(stored.error()));
  Grant& grant = stored->grant;
  if (grant.token_generation == std::numeric_limits<std::uint64_t>::max()) {
    co_return fail(protocol_error(kGenerationLimit));
  }
  grant.token_generation += 1;
  auto token = random_hex_token();
  if (!token) co_return fail(protocol_error(kNoRandom));
  const std::string digest = sha256_hex(*token);
  auto kept = co_await credentials::store_connection_token(*token, runtime, id, digest);
  if (!kept) co_return fail(std::move(kept.error()));
  auto rotated = co_await keep_token_only_if_written(runtime, id, digest,
                                                     rotate_grant_token(*runtime->journal, grant, digest));
  if (!rotated) co_return fail(std::move(rotated.error()));
  auto old_removed = co_await credentials::delete_connection_token(runtime, id, stored->digest);
  auto audited = append_audit(*runtime->journal, grant, "grant.rotate", "ok", std::nullopt, {});
  if (!audited) co_return fail(std::move(audited.error()));
  co_return json{
      {"grant", grant.serialize()}, {"token", *token}, {"credential_cleanup_pending", !old_removed}};
}

boost::asio::awaitable<Result> agents_revoke_grant(std::shared_ptr<AgentAccessRuntime> runtime,
                                                   std::string window, std::string id) {
  auto turn = co_await managing_turn(runtime, window);
  if (!turn) co_return fail(std::move(turn.error()));
  auto grant = load_grant(*runtime->journal, id);
  if (!grant) co_return fail(std::move(grant.error()));
  grant->revoked = true;
  auto stored_change = store_changed_grant(*runtime->journal, *grant, "grant.revoke");
  if (!stored_change) co_return fail(std::move(stored_change.error()));
  // The token hash is read once the grant is stored revoked: a failure to read it leaves it revoked.
  auto digest = grant_token_hash(*runtime->journal, id);
  if (!digest) co_return fail(std::move(digest.error()));
  auto removed = co_await credentials::delete_connection_token(runtime, id, *digest);
  co_return json{{"revoked", true}, {"credential_cleanup_pending", !removed}};
}

boost::asio::awaitable<Result> agents_connection(std::shared_ptr<AgentAccessRuntime> runtime,
                                                 std::string window, std::string id) {
  auto turn = co_await managing_turn(runtime, window);
  if (!turn) co_return fail(std::move(turn.error()));
  auto stored = stored_grant(*runtime->journal, id, false);
  if (!stored) co_return fail(std::move(stored.error()));
  auto token = co_await credentials::read_connection_token(runtime, id, stored->digest);
  if (!token) co_return fail(std::move(token.error()));
  if (*token && !constant_time_equal(sha256_hex(**token), stored->digest))
    co_return fail(protocol_error(kTokenMismatch));
  auto audited = append_audit(*runtime->journal, stored->grant, "grant.connection", "ok", std::nullopt, {});
  if (!audited) co_return fail(std::move(audited.error()));
  const bool found = token->has_value();
  co_return json{{"grant", stored->grant.serialize()},
                 {"retrievable", found},
                 {"rotation_required", !found},
                 {"token", found ? json(**token) : json(nullptr)}};
}

// Kept beside the other agent commands: without it a journal that cannot be opened or read leaves agent
// access disabled for good, with nothing in the program that can bring it back. No other command has room
// for it (the status only reads; the others need a journal that reads).
boost::asio::awaitable<Result> agents_repair_journal(std::shared_ptr<AgentAccessRuntime> runtime,
                                                     std::string window) {
  if (auto refused = check_window(window)) co_return fail(std::move(*refused));
  auto guard = co_await runtime->lock.lock();
  if (!guard) co_return fail(journal_unavailable());
  // A journal that opens and reads is kept: repairing it would throw its grants away.
  if (runtime->journal && list_grants(*runtime->journal) && recent_audit_entries(*runtime->journal)) {
    co_return fail(protocol_error(kNotDamaged));
  }
  runtime->journal.reset();  // the connection closes before its file moves
  const std::string suffix = time_suffix();
  auto fresh = recreate_journal(runtime->directory, suffix);
  if (!fresh) co_return fail(std::move(fresh.error()));
  runtime->journal = std::move(*fresh);
  co_return json{{"repaired", true}, {"moved_to", std::string(kJournalFileName) + ".damaged-" + suffix}};
}

boost::asio::awaitable<Result> agents_review_approval(std::shared_ptr<AgentAccessRuntime> runtime,
                                                      std::string window, std::string id, bool approve) {
  if (auto refused = check_window(window)) co_return fail(std::move(*refused));
  if (auto refused = check_service(*runtime)) co_return fail(std::move(*refused));
  co_return co_await review_send_approval(std::move(runtime), std::move(id), approve);
}

}  // namespace quillpost_agents::commands
