#pragma once
// What exists: the accounts and folders that every view and operation works from.

#include <optional>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core {

/// Every account not being removed, Local Folders last, each with its identities. One storage task on a
/// reader connection. Errors: "Storage worker stopped", the converted store errors ("Busy" when no reader
/// became free in time).
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Account>, CoreError>>
list_accounts(Core core);

/// What the store holds of one account's mail (live message counts and bytes, real folders and their
/// checkpoints), from one snapshot in a storage task. Errors: "NotFound" "Item not found" for an unknown
/// account, as `list_accounts` otherwise.
boost::asio::awaitable<std::expected<quillpost_contracts::model::AccountStatistics, CoreError>>
account_statistics(Core core, quillpost_contracts::identity::LocalId account);

/// The folders of one account or of all, leaving out accounts being removed and folders being purged;
/// an unknown account gives an empty list. Errors: as `list_accounts`.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Folder>, CoreError>>
list_folders(Core core, std::optional<quillpost_contracts::identity::LocalId> account);

/// The 500 most recently created jobs, newest first (one storage task on a reader connection).
/// Errors: as `list_accounts`.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Job>, CoreError>> list_jobs(
    Core core);

/// One stored message with the attachment list last listed for it, whether its body is cached or not (one
/// storage task). Errors: "NotFound" "Item not found" (no such message, or its account is being removed), as
/// `list_accounts` otherwise.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Message, CoreError>> load_message_for_agent(
    Core core, quillpost_contracts::identity::LocalId message);

}  // namespace quillpost_core
