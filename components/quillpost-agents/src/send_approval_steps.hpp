#pragma once
// The steps of an agent's send shared by the request (send_approvals.cpp) and the person's review
// (send_approval_review.cpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"

namespace quillpost_agents::send_steps {

using Answer = std::expected<nlohmann::json, quillpost_core::CoreError>;
using SendAt = std::optional<quillpost_contracts::DateTime>;

/// Counts and records the send, queues exactly that revision and answers the draft's send status. Each
/// step may run again for the same request: the count and record once per request id, the queueing once
/// per draft and send time.
boost::asio::awaitable<Answer> counted_send(std::shared_ptr<AgentAccessRuntime> runtime,
                                            quillpost_core::Core core, Grant grant, std::string request_id,
                                            LocalId draft_id, std::uint32_t revision, SendAt send_at);

/// The submission step of a draft as it was just opened: checked under the grant, then counted and sent.
boost::asio::awaitable<Answer> submit_send(std::shared_ptr<AgentAccessRuntime> runtime,
                                           quillpost_core::Core core, Grant grant, std::string request_id,
                                           quillpost_contracts::model::Draft draft, SendAt send_at);

/// The send time an approval body holds: absent or null is none; a string must be an RFC 3339 time.
std::expected<SendAt, quillpost_core::CoreError> send_at_of(const nlohmann::json& body);

/// The string member of an approval body, or null when it is missing or not a string.
const std::string* approval_member(const nlohmann::json& body, const char* key);

/// Stores how a taken approval ended: its status, the agent's receipt and the audit entry, stopping at the
/// first journal failure.
Answer record_review_outcome(AgentJournal& journal, const Grant& grant, nlohmann::json body, Answer outcome);

/// The grant an approval was asked under, as it is now. Errors: Forbidden (the grant is gone, revoked, or no
/// longer allowed to send), journal unavailable.
std::expected<Grant, quillpost_core::CoreError> approving_grant(AgentJournal& journal,
                                                                const nlohmann::json& body);

}  // namespace quillpost_agents::send_steps
