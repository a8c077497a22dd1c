#pragma once
// The stored state the command bridge reads and sets outside the mail views: the device content budget,
// an account's download policy, the unified folder counts, the interface preferences, finished sends and
// jobs. Each is one storage task; errors are the converted store errors and "Storage worker stopped".
// The store's record types the bridge answers with are named here, so the bridge needs no store header.

#include <cstdint>
#include <optional>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/store_types.hpp"

namespace quillpost_core {

using ContentCacheStatus = quillpost_store::content_cache::ContentCacheStatus;
using MailDownloadPolicy = quillpost_store::mail_download::MailDownloadPolicy;
using UnifiedFolderCounts = quillpost_store::mail_notifications::UnifiedFolderCounts;
using CursorMessagePage = quillpost_store::message_rows::CursorMessagePage;
using MessageRow = quillpost_store::message_rows::MessageRow;
using SendOutcome = quillpost_store::SendOutcome;
using StoreChange = quillpost_store::StoreChange;
using ChangeScope = quillpost_store::ChangeScope;

/// The device content budget and what the cache holds. Errors: "Unsupported" "Not supported: Device
/// content budget" when the device has no budget, the converted store errors.
boost::asio::awaitable<std::expected<ContentCacheStatus, CoreError>> content_cache_status(Core core);

/// Sets the device content budget, evicting what no longer fits, asks for a pass of every account so
/// that their downloads follow the new budget at once, and answers the status after the change. Errors:
/// the converted store errors; the sync request's, although the budget is stored by then.
boost::asio::awaitable<std::expected<ContentCacheStatus, CoreError>> set_content_cache_limit(
    Core core, std::uint64_t bytes);

/// The account's mail download policy. Errors: the converted store errors ("NotFound" for no account).
boost::asio::awaitable<std::expected<MailDownloadPolicy, CoreError>> mail_download_policy(
    Core core, quillpost_contracts::identity::LocalId account);

/// Stores the account's download policy (a storage task), asks for a pass of the account so that the
/// policy applies from it, and answers the policy as now stored. Errors: as the store's
/// `mail_download::set_download_policy`, mapped like every storage failure; the sync request's
/// (`request_sync`), although the policy is stored by then.
boost::asio::awaitable<std::expected<MailDownloadPolicy, CoreError>> set_mail_download_policy(
    Core core, quillpost_contracts::identity::LocalId account, MailDownloadPolicy policy);

/// The unread Inbox messages of one profile's accounts or of all: one read. Errors: `NotFound` (no such
/// profile), storage failures.
boost::asio::awaitable<std::expected<std::int64_t, CoreError>> unread_inbox_count(
    Core core, std::optional<quillpost_contracts::identity::LocalId> profile_id);

/// The unread and total counts of the unified folders, of one profile's accounts or of all.
boost::asio::awaitable<std::expected<UnifiedFolderCounts, CoreError>> unified_folder_counts(
    Core core, std::optional<quillpost_contracts::identity::LocalId> profile_id);

/// The interface preferences with this device's defaults filled in.
boost::asio::awaitable<std::expected<quillpost_contracts::model::JsonValue, CoreError>> ui_preferences(
    Core core);

/// Overlays the stored interface preferences with `changes` (checked first; nothing is written when
/// they do not hold).
boost::asio::awaitable<std::expected<void, CoreError>> save_ui_preferences(
    Core core, quillpost_contracts::model::JsonValue changes);

/// The finished send of a local operation, or none while it has not finished.
boost::asio::awaitable<std::expected<std::optional<SendOutcome>, CoreError>> send_outcome(
    Core core, std::int64_t operation);

/// Finished sends from `cursor` on, ascending, at most `page_size`.
boost::asio::awaitable<std::expected<std::vector<SendOutcome>, CoreError>> send_outcomes_page(
    Core core, std::int64_t cursor, std::uint32_t page_size);

/// One stored job. Errors: "NotFound", the converted store errors.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> get_job(
    Core core, quillpost_contracts::identity::LocalId job);

}  // namespace quillpost_core
