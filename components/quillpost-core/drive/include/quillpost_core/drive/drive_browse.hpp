#pragma once
// The drive picker's requests: spaces, one page of a folder, search, the folders that recently received
// saved mail, a file's content for attaching (and attaching a copy to a draft), and share links.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_core/drive/drive_records.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::drive {

using quillpost_contracts::identity::LocalId;

/// One page of a folder: its nodes and the token of the next page (none on the last page).
using NodePage = std::pair<std::vector<DriveNode>, std::optional<std::string>>;

/// The "team" and "personal" spaces, in the drive's order. Errors: "Protocol" "Invalid Drive response",
/// and those of the account check and of `drive_request`.
boost::asio::awaitable<std::expected<std::vector<DriveSpace>, CoreError>> list_spaces(Core core,
                                                                                      LocalId account);

/// One page of the folder; `page_token` (also an empty one) asks for a following page. Errors:
/// "Protocol" "Invalid Drive item", "Invalid Drive response", and those of `drive_request`.
boost::asio::awaitable<std::expected<NodePage, CoreError>> list_children(
    Core core, LocalId account, std::string folder, std::optional<std::string> page_token);

/// The nodes of the search hits that read as nodes. Errors: "Protocol" "Enter a short Drive search"
/// (blank or over 200 bytes), "Invalid Drive response", and those of `drive_request`.
boost::asio::awaitable<std::expected<std::vector<DriveNode>, CoreError>> search_nodes(Core core,
                                                                                      LocalId account,
                                                                                      std::string query);

/// Errors: "Protocol" "Invalid Drive response", and those of `drive_request`.
boost::asio::awaitable<std::expected<std::vector<DriveRecentFolder>, CoreError>> list_recent_folders(
    Core core, LocalId account);

/// A file's bytes. Errors: "Protocol" "Invalid Drive item", "This Drive file is too large to attach" (a
/// folder, or over 100 MiB; nothing sent), "Drive file changed while attaching" (length differs from
/// `size_bytes`), and those of `drive_request`.
boost::asio::awaitable<std::expected<std::string, CoreError>> fetch_node_content(Core core, LocalId account,
                                                                                 DriveNode node);

/// Downloads the file, stages it under its drive name in a private temporary directory and attaches
/// that file to the draft; the directory is removed afterwards in every case. Errors: those of
/// `fetch_node_content`, "Protocol" "Invalid Drive file name", "Could not stage Drive file", and those
/// of the draft's attach operation.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Draft, CoreError>> attach_drive_copy(
    Core core, LocalId account, DriveNode node, LocalId draft);

/// A share link valid for `days`. Errors: "Protocol" "Choose 1 to 30 days", "Invalid Drive item",
/// "Invalid Drive link response", "Drive returned no link", the address check's for the link, and those
/// of `drive_request`.
boost::asio::awaitable<std::expected<std::string, CoreError>> create_share_link(Core core, LocalId account,
                                                                                std::string node,
                                                                                std::uint8_t days);

/// Whether a node's name is one plain file name: not empty, not "." or "..", no "/", no control
/// character (below U+0020 or U+007F to U+009F).
bool acceptable_file_name(std::string_view name);

}  // namespace quillpost_core::drive
