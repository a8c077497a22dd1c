#pragma once
// An agent's sends: a saved draft revision that an agent asks to send either waits as a pending approval
// for the person to review in the settings window, or (a grant that sends automatically) goes to the core's
// send queue at once when every recipient is on the grant's allowlist. Every send is counted against the
// grant's daily limit and recorded under the agent's request id before it is queued, and the core records
// at most one send per draft, so a send goes out once however often the steps before it are run again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/grant.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents {

namespace texts {
inline constexpr std::string_view kDraftChanged =
    "The draft changed. Read its current revision before sending.";
inline constexpr std::string_view kRecipientRequired = "A recipient is required";
inline constexpr std::string_view kSaveFirst = "Save the draft before sending";
inline constexpr std::string_view kRevisionMissing = "Draft revision is missing";
inline constexpr std::string_view kInvalidSnapshot = "Invalid draft snapshot";
inline constexpr std::string_view kNotPending = "This approval is no longer pending";
inline constexpr std::string_view kSnapshotChanged = "The draft changed. Request a new send approval.";
inline constexpr std::string_view kNoDraftsFolder = "Synchronize the Drafts folder first";
inline constexpr std::string_view kSyncNotStarted = "Message queued locally; synchronization could not start";
}  // namespace texts

/// The tool name of the audit entries of the person's reviews.
inline constexpr std::string_view kReviewAuditTool = "send.review";

/// Asks to send the saved draft `draft_id` exactly at `revision`, at once or at `send_at`: the entry point
/// of every agent tool that sends mail (the mail send tool and answers built as drafts). The
/// caller runs inside a receipted tool call (`context.request_id` set, the agent lock held).
///
/// The draft must be one the grant may see and send from (its account, its Drafts folder and, with
/// attachments, the attachments permission and every source message), saved at that revision, with at
/// least one recipient. Under the grant's "approval" mode (any mode but "automatic") the draft's content
/// is stored as a pending approval and the answer is {"approval_id", "draft_id", "status":
/// "pending_approval"}; under "automatic" every recipient must be on the allowlist, the send is counted and
/// queued, and the answer is the send status (`send_status`).
/// Errors: Forbidden (outside the grant, an unlisted recipient), "Conflict" "The draft changed. Read its
/// current revision before sending.", "A recipient is required", "Review pending approvals before
/// requesting more", the daily limit, the core's draft and queue errors, journal unavailable.
boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> request_send(
    ToolContext context, LocalId draft_id, std::uint32_t revision,
    std::optional<quillpost_contracts::DateTime> send_at);

/// The durable state of the draft's queued send: {"draft_id", "status": "not_queued"}, or {"draft_id",
/// "operation_id", "status" ("queued", "server_accepted", "uncertain_or_failed"), "send_at_unix",
/// "delivery_guaranteed": false}. A queued send of an account outside a grant with selected accounts is
/// Forbidden; an unqueued draft must pass the item check. Errors: Forbidden, the store's.
boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> send_status(
    quillpost_core::Core core, Grant grant, LocalId draft_id);

/// SHA-256 (lowercase hexadecimal) of the compact JSON array [the draft's JSON form, the send time in
/// RFC 3339 or null]: any saved edit, recipient, option, attachment or send time changes it. Errors:
/// "Invalid draft snapshot".
std::expected<std::string, quillpost_core::CoreError> draft_snapshot_hash(
    const quillpost_contracts::model::Draft& draft,
    const std::optional<quillpost_contracts::DateTime>& send_at);

/// Whether two addresses are the same for an allowlist: split at the last at sign, the local parts equal
/// byte for byte, the domains equal ignoring ASCII case; a text without an at sign equals nothing.
bool same_recipient_address(std::string_view address, std::string_view entry);

/// Whether any of `addresses` is on no entry of `allowed`.
bool has_unlisted_recipient(const std::vector<quillpost_contracts::model::Address>& addresses,
                            const std::vector<std::string>& allowed);

/// Whether any address of the draft's to, cc and bcc is on no entry of `allowed`.
bool has_unlisted_recipient(const quillpost_contracts::model::Draft& draft,
                            const std::vector<std::string>& allowed);

/// {"filename" (or null), "mime_type", "size"} for each attachment, in order: what the review shows.
nlohmann::json send_attachment_summaries(
    const std::vector<quillpost_contracts::model::DraftAttachment>& list);

/// The person's answer to a pending approval, from the settings window. Rejecting stores "rejected" and
/// answers {"approval_id", "status": "rejected"}. Approving checks that the grant still may send and that
/// the draft is still exactly what was asked for, stores "submitting", then counts, records and queues the
/// send and answers its send status. Either way the agent's request is answered with the outcome when it
/// asks again, and the review is audited ("send.review").
/// Errors before anything is written (the approval stays pending): journal unavailable (no such approval),
/// "Conflict" "This approval is no longer pending", "Invalid approval", Forbidden (grant revoked, changed,
/// without the send permission), "Invalid agent request fields", "Conflict" "The draft changed. Request a new
/// send approval.", the core's draft errors. After "submitting": the send's failure (the approval "failed").
boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> review_send_approval(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string approval_id, bool approve);

}  // namespace quillpost_agents
