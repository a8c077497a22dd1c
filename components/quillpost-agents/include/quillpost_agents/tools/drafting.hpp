#pragma once
// The tools that write mail without sending it, within a grant: draft_create (a new message, a reply, a
// reply to all or a forward, saved), draft_get (a saved draft with its revision), draft_update (content
// replaced only at the revision the agent last read) and draft_discard (one exact revision thrown away).
// The content the agent gives replaces the draft's member of the same name as a whole, and the limits
// bind the whole draft after the merge. draft_attach adds one file the agent sends as base64 (never a
// path) under a plain file name, staged in a private temporary folder that is removed afterwards.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

inline constexpr std::size_t kMaxDraftTextBytes = 1'048'576;
inline constexpr std::size_t kMaxDraftSubjectBytes = 4096;
inline constexpr std::size_t kMaxDraftRecipients = 100;
inline constexpr std::size_t kMaxDraftAttachments = 32;
inline constexpr std::size_t kMaxAttachmentNameBytes = 180;
inline constexpr std::size_t kMaxAttachmentBase64Bytes = 6'291'456;
inline constexpr std::size_t kMaxAttachmentBytes = 4'194'304;

namespace texts {
inline constexpr std::string_view kUnsupportedKind = "Unsupported compose kind";
inline constexpr std::string_view kReopenWithGet = "Use draft_get to reopen a draft";
inline constexpr std::string_view kRecipientsArray = "Recipients must be an array";
inline constexpr std::string_view kDraftLimits = "Draft exceeds agent limits";
inline constexpr std::string_view kRevisionRequired = "Current draft revision is required";
inline constexpr std::string_view kInvalidRevision = "Invalid draft revision";
inline constexpr std::string_view kRevisionChanged = "Draft revision changed";
inline constexpr std::string_view kPlainFilename = "Attachment filename must be a plain filename";
inline constexpr std::string_view kInvalidBase64 = "Invalid base64 attachment";
inline constexpr std::string_view kAttachmentSize = "Attachment must contain 1 byte to 4 MiB";
inline constexpr std::string_view kStagingUnavailable = "Attachment staging unavailable";
}  // namespace texts

/// The "revision" argument of a draft tool: the saved revision the agent read, a whole number from 1 to
/// 4294967295. Errors: Protocol kRevisionRequired when it is missing or not a number, kInvalidRevision when
/// it is out of range.
std::expected<std::uint32_t, quillpost_core::CoreError> read_draft_revision(const nlohmann::json& arguments);

/// Whether `name` can name a file of its own: not "." or "..", valid UTF-8, and without a control character,
/// "/", ":", "\\" or an invisible formatting character (which could make the name show as another one).
bool plain_filename(std::string_view name);

/// Adds the draft tools to the registry.
void add_drafting_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
