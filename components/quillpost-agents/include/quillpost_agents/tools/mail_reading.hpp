#pragma once
// The tools that look at mail within a grant: mail_accounts, mail_folders, mail_read, mail_thread and
// mail_download (which fetches one missing body through the account's connection), and attachment_read
// (one attachment's content as base64, marked untrusted).
// Everything they answer comes from the local store; mail_read gives plain text only, marked untrusted,
// and changes no flag of the message; mail_thread lists only the messages of a conversation the grant
// covers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/grant.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents::tools {

/// How much of a message's plain text mail_read gives, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxReadTextCharacters = 262'144;
/// The largest body mail_download fetches, in bytes.
inline constexpr std::uint64_t kMaxDownloadBytes = 104'857'600;
/// The most content attachment_read gives, in bytes, and the longest part id it takes.
inline constexpr std::size_t kMaxReadAttachmentBytes = 4'194'304;
inline constexpr std::size_t kMaxPartIdBytes = 256;
/// The most messages mail_thread lists.
inline constexpr std::size_t kMaxThreadMessages = 100;

namespace texts {
inline constexpr std::string_view kThreadCoverage = "locally known authorized messages";
inline constexpr std::string_view kAttachmentTooLarge = "Attachment exceeds the 4 MiB agent limit";
inline constexpr std::string_view kAttachmentUnavailable = "Attachment unavailable";
}  // namespace texts

/// The answer when the file of an attachment's part cannot be opened or read; the system's error is dropped.
quillpost_core::CoreError attachment_unavailable();

/// The accounts inside the grant's account scope, in the given order, each as {id, email, display_name,
/// capabilities}.
nlohmann::json account_summaries(std::vector<quillpost_contracts::model::Account> accounts,
                                 const Grant& grant);

/// The folders the grant may see (all of them without folder limits), each as {id, account_id, name, role,
/// parent_id, is_virtual}.
nlohmann::json folder_summaries(std::vector<quillpost_contracts::model::Folder> folders, const Grant& grant);

/// The first `limit` characters of UTF-8 `text` and whether anything was cut; a cut never splits a
/// character.
std::pair<std::string, bool> cut_text(std::string text, std::size_t limit);

/// Adds the mail reading tools to the registry.
void add_mail_reading_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
