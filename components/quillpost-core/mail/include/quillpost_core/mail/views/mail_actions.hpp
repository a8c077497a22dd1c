#pragma once
// Mail actions: moving messages, "Not spam", deleting messages, emptying folders and marking them read.
// Nothing here talks to a server: Local Folders changes are made in the store at once, everything else
// is recorded for the sync engine (local operations) or the job system (move transfers).

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::mail_actions {

/// Moves messages into `target`. Between Local Folders folders the store moves them at once (no job);
/// every other move becomes a move transfer job. Checks first that the target accepts items and is not
/// virtual and that every source folder allows removing.
/// Errors: "Auth" "Permission denied"; "NotFound" "Item not found"; "Protocol" "Local storage operation
/// failed" (unknown folder); "Protocol" "Select between 1 and 256 messages"; "Protocol" "Choose an
/// ordinary mail folder"; "Conflict" "This message has an active draft or transfer operation"; the
/// transfer's refusals; "Busy"; "Storage worker stopped".
boost::asio::awaitable<std::expected<std::optional<quillpost_contracts::model::Job>, CoreError>>
move_messages(Core core, std::vector<quillpost_contracts::identity::LocalId> ids,
              quillpost_contracts::identity::LocalId target);

/// Clears the junk flag of messages of one writable JMAP account and moves those outside its Inbox there.
/// Errors: "Protocol" "Select between 1 and 256 messages"; "NotFound"; "Unsupported" "Not supported: Not
/// spam requires a writable JMAP account"; "Protocol" "Synchronize this account's Inbox before marking
/// mail as not spam"; "Protocol" "Select messages from one account"; the flag change's and the move's.
boost::asio::awaitable<std::expected<void, CoreError>> mark_not_junk(
    Core core, std::vector<quillpost_contracts::identity::LocalId> ids);

/// Deletes 1 to 256 messages of one account and one mailbox: to that mailbox's trash, or permanently
/// (Local Folders at once; server accounts as a recorded deletion replayed by the next sync).
/// Errors: "Protocol" "Select between 1 and 256 messages", "Select messages from one account", "Select
/// messages from one mailbox"; "Auth" "Permission denied"; "NotFound" (no trash folder, unknown message);
/// "GoogleDeletionPermissionRequired"; the recording's refusals ("Message has not reached the server",
/// "Not supported: Remote deletion provider", ...); the move's.
boost::asio::awaitable<std::expected<void, CoreError>> delete_messages(
    Core core, std::vector<quillpost_contracts::identity::LocalId> ids, bool permanent);

/// Deletes every message of a folder (to the trash, or permanently in a trash folder only), in batches
/// of 256; answers how many messages it acted on.
/// Errors: "Auth" "Permission denied"; "Protocol" "Permanent folder emptying is only available in
/// Deleted Items"; "Protocol" "Folder action exceeds 10000 messages; select smaller batches"; the
/// deletion's.
boost::asio::awaitable<std::expected<std::uint32_t, CoreError>> empty_folder(
    Core core, quillpost_contracts::identity::LocalId folder, bool permanent);

/// Marks every unread message of a folder read, in batches of 256; answers how many.
/// Errors: "Auth" "Permission denied"; "Protocol" "Folder action exceeds 10000 messages; select smaller
/// batches"; the flag change's.
boost::asio::awaitable<std::expected<std::uint32_t, CoreError>> mark_folder_read(
    Core core, quillpost_contracts::identity::LocalId folder);

}  // namespace quillpost_core::mail_actions
