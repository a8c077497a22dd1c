#pragma once
// The tools that write mail without sending it, within a grant: draft_create (a new message, a reply, a
// reply to all or a forward, saved), draft_get (a saved draft with its revision), draft_update (content
// replaced only at the revision the agent last read) and draft_discard (one exact revision thrown away).
// The content the agent gives replaces the draft's member of the same name as a whole, and the limits
// bind the whole draft after the merge.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

inline constexpr std::size_t kMaxDraftTextBytes = 1'048'576;
inline constexpr std::size_t kMaxDraftSubjectBytes = 4096;
inline constexpr std::size_t kMaxDraftRecipients = 100;
inline constexpr std::size_t kMaxDraftAttachments = 32;

namespace texts {
inline constexpr std::string_view kUnsupportedKind = "Unsupported compose kind";
inline constexpr std::string_view kReopenWithGet = "Use draft_get to reopen a draft";
inline constexpr std::string_view kRecipientsArray = "Recipients must be an array";
inline constexpr std::string_view kDraftLimits = "Draft exceeds agent limits";
inline constexpr std::string_view kRevisionRequired = "Current draft revision is required";
inline constexpr std::string_view kInvalidRevision = "Invalid draft revision";
inline constexpr std::string_view kRevisionChanged = "Draft revision changed";
}  // namespace texts

/// Adds the draft tools to the registry.
void add_drafting_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
