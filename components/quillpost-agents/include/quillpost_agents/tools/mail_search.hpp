#pragma once
// mail_search: one account's stored mail, searched folder by folder (ascending folder id, newest first
// within a folder), one bounded page at a time, with how much of the searched folders has its text
// stored. It never asks a server for anything. Its cursor is bound to the grant, the arguments and the
// folder set it came from, and every cursor it gives is one the next call accepts: the walk always moves
// on, past a folder whose page comes back empty as well as one exhausted, and stops a folder at the
// deepest offset a cursor can name.
//
// mail_search_prepare: downloads, in one bounded batch, the missing bodies of the folders a search walks,
// in ascending message id, so that a later search finds their text. Each batch moves its cursor past every
// message it dealt with, the one whose download ran out of time included, so a chain of batches always
// reaches its end however slow a download is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_agents::tools {

inline constexpr std::size_t kMaxSearchFolders = 500;
inline constexpr std::size_t kMaxSearchQueryBytes = 4096;
inline constexpr std::size_t kMaxSearchCursorBytes = 1024;
inline constexpr std::uint32_t kMaxSearchCursorOffset = 100'000;
inline constexpr std::uint64_t kMaxPreparationMessages = 25;
inline constexpr std::uint64_t kDefaultPreparationMessages = 10;
inline constexpr std::uint64_t kMaxPreparationBytes = 26'214'400;
inline constexpr std::uint64_t kDefaultPreparationBytes = 10'485'760;
inline constexpr std::uint64_t kMaxPreparationSeconds = 20;
inline constexpr std::uint64_t kDefaultPreparationSeconds = 10;

namespace texts {
inline constexpr std::string_view kLargeAccount = "Choose one folder for this large account";
inline constexpr std::string_view kSearchCursorInvalid = "Invalid search cursor";
inline constexpr std::string_view kSearchCursorScope = "Search cursor belongs to another query";
inline constexpr std::string_view kCursorInvalid = "Invalid cursor";
inline constexpr std::string_view kSearchCoverage =
    "Local headers and cached MIME text. Use mail_search_prepare for missing bodies; restart search "
    "pagination afterwards.";
inline constexpr std::string_view kSearchOrder = "folder traversal, newest first within each folder";
inline constexpr std::string_view kTextLimitations =
    "Malformed/encrypted MIME and attachment contents may not be searchable. Cache eviction and "
    "synchronization can change this snapshot.";
inline constexpr std::string_view kPreparationCursorInvalid = "Invalid preparation cursor";
inline constexpr std::string_view kPreparationCursorScope = "Preparation cursor belongs to another scope";
inline constexpr std::string_view kContinuation =
    "Use next_cursor with a fresh request_id. If traversal is complete but remaining_missing is nonzero, "
    "resolve errors or adjust bounds and start a fresh traversal. Replay the same request_id only to "
    "retrieve this batch receipt.";
}  // namespace texts

/// The folders a search of `account` walks, ascending: the real folders of the account that the grant's
/// folder limit admits, only `folder` when one is named. Errors: Forbidden (an account or folder outside
/// the grant, a folder of another account), "Choose one folder for this large account" (over 500), the
/// folder listing's.
boost::asio::awaitable<std::expected<std::vector<LocalId>, quillpost_core::CoreError>> resolve_search_folders(
    quillpost_core::Core core, Grant grant, LocalId account, std::optional<LocalId> folder);

/// How much of the folders' mail has its text stored: known_messages, cached_mime, remaining_missing,
/// all_known_mime_cached and the fixed notes. Errors: the store's, "Storage worker stopped".
boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> content_coverage(
    quillpost_core::Core core, LocalId account, std::vector<LocalId> folders);

/// Where one folder's walk stands after a page.
struct FolderStep {
  std::uint32_t offset = 0;
  /// The walk goes on with the next folder.
  bool folder_done = false;
};

/// The step after a page of `returned` rows at `offset` of a folder holding `total` matches: the folder is
/// done when it is exhausted or when the page came back empty (the count and the rows disagree). A page
/// that ends deeper than a cursor can name still gets its cursor, which is then refused.
FolderStep step_after_page(std::uint32_t offset, std::size_t returned, std::uint32_t total);

/// Adds mail_search and mail_search_prepare to the registry.
void add_mail_search_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
