#pragma once
// An agent grant: what one outside agent connection may reach and do, its journal text and JSON forms, and
// the checks that a grant asked for in the settings window passes before it is stored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents {

using quillpost_contracts::identity::LocalId;

inline constexpr std::uint32_t kDefaultDailyLimit = 20;
inline constexpr std::uint32_t kMaxDailyLimit = 1000;
inline constexpr std::size_t kMaxGrantNameBytes = 100;
inline constexpr std::size_t kMaxGrantAccounts = 100;
inline constexpr std::size_t kMaxGrantFolders = 500;
inline constexpr std::size_t kMaxAllowedRecipients = 100;
inline constexpr std::size_t kMaxRecipientAddressBytes = 254;

/// Which accounts a grant covers: every account the user has when a request is checked, or only the listed
/// ones. Written "all" and "selected".
enum class AccountScope : std::uint8_t { All, Selected };

std::string_view account_scope_name(AccountScope scope);

/// The tool families a grant admits.
struct Permissions {
  bool read = true;
  bool drafts = false;
  bool send = false;
  bool organize = false;
  bool attachments = false;
  bool calendar = false;
  bool contacts = false;
  bool tasks = false;

  /// The JSON object of the eight booleans.
  nlohmann::json serialize() const;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

/// How an agent may send mail: "approval" (every send waits for the user) or "automatic" (only to the
/// allowlist), and at most `daily_limit` sends per UTC day.
struct SendPolicy {
  std::string mode = "approval";
  std::vector<std::string> allowed_recipients;
  std::uint32_t daily_limit = kDefaultDailyLimit;

  /// The JSON object {mode, allowed_recipients, daily_limit}.
  nlohmann::json serialize() const;
  friend bool operator==(const SendPolicy&, const SendPolicy&) = default;
};

/// One stored grant. Revoked grants stay stored and authorise nothing.
struct Grant {
  std::string id;
  std::string name;
  AccountScope account_scope = AccountScope::Selected;
  std::uint64_t token_generation = 0;
  std::vector<LocalId> account_ids;
  std::vector<LocalId> folder_ids;
  std::optional<LocalId> profile_id;
  std::optional<std::string> profile_uuid;
  Permissions permissions;
  SendPolicy send_policy;
  bool revoked = false;
  std::string created_at;

  /// The JSON value form (members in ascending byte order of their names), as the agent commands return
  /// it.
  nlohmann::json serialize() const;
  friend bool operator==(const Grant&, const Grant&) = default;
};

/// What the settings window sends to create or change a grant.
struct GrantInput {
  std::string name;
  std::optional<AccountScope> account_scope;
  std::vector<LocalId> account_ids;
  std::vector<LocalId> folder_ids;
  std::optional<LocalId> profile_id;
  Permissions permissions;
  SendPolicy send_policy;
};

/// The journal text of a grant: one compact JSON object with the members in declaration order. The same
/// grant always gives the same bytes (the text is hashed). Cannot fail.
std::string write_grant_json(const Grant& grant);

/// Reads a journal text back. Refuses anything but one object with the twelve members (defaults for
/// `account_scope`, `token_generation`, `profile_id`, `profile_uuid`), unknown or repeated members, and
/// values of the wrong form. The reason is internal text; callers report the journal as unavailable.
std::expected<Grant, std::string> read_grant_json(std::string_view text);

/// The settings window's grant input. Errors: "Protocol" "Invalid agent request fields" for any reading
/// failure.
std::expected<GrantInput, quillpost_core::CoreError> grant_input_from_value(nlohmann::json value);

/// A row id sent by the interface (a string of digits). Errors: "Protocol" "Invalid agent request fields".
std::expected<LocalId, quillpost_core::CoreError> request_local_id_from_value(nlohmann::json value);

/// The JSON value form for a command result. Errors: "Protocol" "Agent result encoding failed".
std::expected<nlohmann::json, quillpost_core::CoreError> grant_to_result_value(Grant grant);

/// Checks and normalises the input in place (trimmed name, sorted unique ids, normalised sorted unique
/// allowlist). Errors, all "Protocol": "Choose a name and between 1 and 100 accounts", "All-mailbox access
/// cannot include selected accounts or a profile", "Invalid send policy", "Use exact email addresses in the
/// recipient allowlist", "Automatic sending requires an explicit recipient allowlist", "Mail actions require
/// read permission". On failure the input may be partly normalised.
std::expected<void, quillpost_core::CoreError> validate_grant_input(GrantInput& input);

/// The scope a new grant takes from a validated input: the input's, else "selected" with accounts and
/// "all" without.
AccountScope effective_scope(const GrantInput& input);

}  // namespace quillpost_agents
