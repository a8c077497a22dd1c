#pragma once
// The shapes of the agent-access answers as the settings window reads them. The commands take and answer
// plain JSON values; each answer is read into its record here before it goes to the page, so the page
// never receives a value of another shape.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/agent_access.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_ipc::commands {

using quillpost_contracts::model::AgentGrant;

/// How an agent client starts the stdio bridge.
struct AgentConnectionSnippet {
  std::string command;
  std::vector<std::string> args;
  std::string discovery_path;

  friend constexpr auto describe(std::type_identity<AgentConnectionSnippet>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentConnectionSnippet;
    return reflect::record<R>({"AgentConnectionSnippet", "quillpost_agents"},
                              reflect::field("command", &R::command), reflect::field("args", &R::args),
                              reflect::field("discovery_path", &R::discovery_path));
  }
};

struct AgentAuditEntry {
  std::string id;
  std::string agent_name;
  std::string grant_id;
  std::optional<std::string> request_id;
  std::string status;
  std::vector<std::string> target_ids;
  std::string time;
  std::string tool;

  friend constexpr auto describe(std::type_identity<AgentAuditEntry>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentAuditEntry;
    return reflect::record<R>(
        {"AgentAuditEntry", "quillpost_agents"}, reflect::field("id", &R::id),
        reflect::field("agent_name", &R::agent_name), reflect::field("grant_id", &R::grant_id),
        reflect::field("request_id", &R::request_id), reflect::field("status", &R::status),
        reflect::field("target_ids", &R::target_ids), reflect::field("time", &R::time),
        reflect::field("tool", &R::tool));
  }
};

/// A recipient as an agent's draft names it.
struct AgentApprovalAddress {
  std::optional<std::string> name;
  std::string email;

  friend constexpr auto describe(std::type_identity<AgentApprovalAddress>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentApprovalAddress;
    return reflect::record<R>({"AgentApprovalAddress", "quillpost_agents"}, reflect::field("name", &R::name),
                              reflect::field("email", &R::email));
  }
};

/// What the review shows of an attachment: never its content.
struct AgentApprovalAttachment {
  std::optional<std::string> filename;
  std::string mime_type;
  std::uint64_t size = 0;

  friend constexpr auto describe(std::type_identity<AgentApprovalAttachment>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentApprovalAttachment;
    return reflect::record<R>({"AgentApprovalAttachment", "quillpost_agents"},
                              reflect::field("filename", &R::filename),
                              reflect::field("mime_type", &R::mime_type), reflect::field("size", &R::size));
  }
};

/// A send an agent asked for, waiting for the person's review. Every text in it was written by the agent.
struct AgentApproval {
  std::string id;
  std::string grant_id;
  std::string agent_name;
  std::string draft_id;
  std::uint32_t revision = 0;
  std::string account_id;
  std::string subject;
  std::string from;
  std::vector<AgentApprovalAddress> to;
  std::vector<AgentApprovalAddress> cc;
  std::vector<AgentApprovalAddress> bcc;
  std::string text;
  std::optional<std::string> html;
  std::vector<AgentApprovalAttachment> attachments;
  std::optional<std::string> send_at;
  std::string created_at;
  std::string status;
  std::string snapshot_hash;
  std::string request_id;

  friend constexpr auto describe(std::type_identity<AgentApproval>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentApproval;
    return reflect::record<R>(
        {"AgentApproval", "quillpost_agents"}, reflect::field("id", &R::id),
        reflect::field("grant_id", &R::grant_id), reflect::field("agent_name", &R::agent_name),
        reflect::field("draft_id", &R::draft_id), reflect::field("revision", &R::revision),
        reflect::field("account_id", &R::account_id), reflect::field("subject", &R::subject),
        reflect::field("from", &R::from), reflect::field("to", &R::to), reflect::field("cc", &R::cc),
        reflect::field("bcc", &R::bcc), reflect::field("text", &R::text), reflect::field("html", &R::html),
        reflect::field("attachments", &R::attachments), reflect::field("send_at", &R::send_at),
        reflect::field("created_at", &R::created_at), reflect::field("status", &R::status),
        reflect::field("snapshot_hash", &R::snapshot_hash), reflect::field("request_id", &R::request_id));
  }
};

/// The outcome of a review: "rejected" (with the approval's id), or the send's status ("not_queued",
/// "queued", "server_accepted", "uncertain_or_failed") with the queued send's details.
struct AgentApprovalReviewed {
  std::string status;
  std::optional<std::string> approval_id;
  std::optional<std::string> draft_id;
  std::optional<std::string> operation_id;
  std::optional<std::int64_t> send_at_unix;
  std::optional<bool> delivery_guaranteed;

  friend constexpr auto describe(std::type_identity<AgentApprovalReviewed>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentApprovalReviewed;
    constexpr auto optional = reflect::kDefaultWhenMissing;
    return reflect::record<R>({"AgentApprovalReviewed", "quillpost_agents"},
                              reflect::field("status", &R::status),
                              reflect::field("approval_id", &R::approval_id, optional),
                              reflect::field("draft_id", &R::draft_id, optional),
                              reflect::field("operation_id", &R::operation_id, optional),
                              reflect::field("send_at_unix", &R::send_at_unix, optional),
                              reflect::field("delivery_guaranteed", &R::delivery_guaranteed, optional));
  }
};

/// An account a grant's scope may name.
struct AgentScopeAccount {
  std::string display_name;
  std::string email;
  std::string id;

  friend constexpr auto describe(std::type_identity<AgentScopeAccount>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentScopeAccount;
    return reflect::record<R>({"AgentScopeAccount", "quillpost_agents"},
                              reflect::field("display_name", &R::display_name),
                              reflect::field("email", &R::email), reflect::field("id", &R::id));
  }
};

/// The agent-access page: the server's state, the grants, what waits for review, the audit trail and what a
/// grant's scope is chosen from. Members in ascending name order.
struct AgentStatus {
  std::vector<AgentScopeAccount> accounts;
  /// The sends waiting for the person's review, newest first.
  std::vector<AgentApproval> approvals;
  std::vector<AgentAuditEntry> audit;
  std::optional<AgentConnectionSnippet> connection;
  std::optional<std::string> error;
  std::vector<quillpost_contracts::model::Folder> folders;
  std::vector<AgentGrant> grants;
  quillpost_contracts::model::AccountProfileState profiles;
  /// The server's accept loop still runs.
  bool running = false;

  friend constexpr auto describe(std::type_identity<AgentStatus>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentStatus;
    return reflect::record<R>({"AgentStatus", "quillpost_agents"}, reflect::field("accounts", &R::accounts),
                              reflect::field("approvals", &R::approvals), reflect::field("audit", &R::audit),
                              reflect::field("connection", &R::connection),
                              reflect::field("error", &R::error), reflect::field("folders", &R::folders),
                              reflect::field("grants", &R::grants), reflect::field("profiles", &R::profiles),
                              reflect::field("running", &R::running));
  }
};

/// A new grant with its connection token, shown once.
struct AgentGrantCreated {
  AgentGrant grant;
  std::string token;

  friend constexpr auto describe(std::type_identity<AgentGrantCreated>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentGrantCreated;
    return reflect::record<R>({"AgentGrantCreated", "quillpost_agents"}, reflect::field("grant", &R::grant),
                              reflect::field("token", &R::token));
  }
};

/// A grant with its new token; the old token's keychain entry may still wait for removal.
struct AgentTokenRotated {
  AgentGrant grant;
  std::string token;
  bool credential_cleanup_pending = false;

  friend constexpr auto describe(std::type_identity<AgentTokenRotated>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentTokenRotated;
    return reflect::record<R>({"AgentTokenRotated", "quillpost_agents"}, reflect::field("grant", &R::grant),
                              reflect::field("token", &R::token),
                              reflect::field("credential_cleanup_pending", &R::credential_cleanup_pending));
  }
};

struct AgentGrantRevoked {
  bool revoked = false;
  bool credential_cleanup_pending = false;

  friend constexpr auto describe(std::type_identity<AgentGrantRevoked>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentGrantRevoked;
    return reflect::record<R>({"AgentGrantRevoked", "quillpost_agents"},
                              reflect::field("revoked", &R::revoked),
                              reflect::field("credential_cleanup_pending", &R::credential_cleanup_pending));
  }
};

/// A grant's stored token, when the keychain still holds one that matches it.
struct AgentConnection {
  AgentGrant grant;
  bool retrievable = false;
  bool rotation_required = false;
  std::optional<std::string> token;

  friend constexpr auto describe(std::type_identity<AgentConnection>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentConnection;
    return reflect::record<R>({"AgentConnection", "quillpost_agents"}, reflect::field("grant", &R::grant),
                              reflect::field("retrievable", &R::retrievable),
                              reflect::field("rotation_required", &R::rotation_required),
                              reflect::field("token", &R::token));
  }
};

/// Where the damaged journal was moved, inside the agent-access directory.
struct AgentJournalRepaired {
  bool repaired = false;
  std::string moved_to;

  friend constexpr auto describe(std::type_identity<AgentJournalRepaired>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = AgentJournalRepaired;
    return reflect::record<R>({"AgentJournalRepaired", "quillpost_agents"},
                              reflect::field("repaired", &R::repaired),
                              reflect::field("moved_to", &R::moved_to));
  }
};

}  // namespace quillpost_ipc::commands
