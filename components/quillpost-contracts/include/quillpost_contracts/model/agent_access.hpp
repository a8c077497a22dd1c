#pragma once
// Grants of the agent access server as the settings window and the agent commands exchange them.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// Which accounts a grant reaches: every account, or those it lists.
enum class AgentAccountScope : std::uint8_t { All, Selected };

constexpr auto describe(std::type_identity<AgentAccountScope>) {
  return reflect::enumeration<AgentAccountScope>({"AgentAccountScope", "quillpost_agents"},
                                                 {"All", "Selected"}, reflect::Rename::lower_case);
}

/// Whether an agent's send waits for approval in the settings window or goes out to the allowlist at once.
enum class AgentSendMode : std::uint8_t { Approval, Automatic };

constexpr auto describe(std::type_identity<AgentSendMode>) {
  return reflect::enumeration<AgentSendMode>({"AgentSendMode", "quillpost_agents"},
                                             {"approval", "automatic"});
}

struct AgentPermissions {
  bool read = false;
  bool drafts = false;
  bool send = false;
  bool organize = false;
  bool attachments = false;
  bool calendar = false;
  bool contacts = false;
  bool tasks = false;

  friend constexpr auto describe(std::type_identity<AgentPermissions>) {
    using R = AgentPermissions;
    return reflect::record<R>({"AgentPermissions", "quillpost_agents"}, reflect::field("read", &R::read),
                              reflect::field("drafts", &R::drafts), reflect::field("send", &R::send),
                              reflect::field("organize", &R::organize),
                              reflect::field("attachments", &R::attachments),
                              reflect::field("calendar", &R::calendar),
                              reflect::field("contacts", &R::contacts), reflect::field("tasks", &R::tasks));
  }
};

/// The send mode, the addresses an automatic send may reach, and the sends allowed per day.
struct AgentSendPolicy {
  AgentSendMode mode = AgentSendMode::Approval;
  std::vector<std::string> allowed_recipients;
  std::uint32_t daily_limit = 0;

  friend constexpr auto describe(std::type_identity<AgentSendPolicy>) {
    using R = AgentSendPolicy;
    return reflect::record<R>({"AgentSendPolicy", "quillpost_agents"}, reflect::field("mode", &R::mode),
                              reflect::field("allowed_recipients", &R::allowed_recipients),
                              reflect::field("daily_limit", &R::daily_limit));
  }
};

/// What one connected agent may do, as the settings window and the agent commands exchange it. Its value
/// tree takes part in the digests that bind request identifiers and search cursors to the grant in force,
/// so its members and forms are fixed.
struct AgentGrant {
  std::string id;
  std::string name;
  AgentAccountScope account_scope = AgentAccountScope::All;
  std::uint64_t token_generation = 0;
  std::vector<std::string> account_ids;
  std::vector<std::string> folder_ids;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_uuid;
  AgentPermissions permissions;
  AgentSendPolicy send_policy;
  bool revoked = false;
  std::string created_at;

  friend constexpr auto describe(std::type_identity<AgentGrant>) {
    using R = AgentGrant;
    return reflect::record<R>(
        {"AgentGrant", "quillpost_agents"}, reflect::field("id", &R::id), reflect::field("name", &R::name),
        reflect::field("account_scope", &R::account_scope),
        reflect::field("token_generation", &R::token_generation),
        reflect::field("account_ids", &R::account_ids), reflect::field("folder_ids", &R::folder_ids),
        reflect::field("profile_id", &R::profile_id), reflect::field("profile_uuid", &R::profile_uuid),
        reflect::field("permissions", &R::permissions), reflect::field("send_policy", &R::send_policy),
        reflect::field("revoked", &R::revoked), reflect::field("created_at", &R::created_at));
  }
};

}  // namespace quillpost_contracts::model
