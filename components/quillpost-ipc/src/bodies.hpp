#pragma once
// The command bodies that are built. Each answers its call exactly once; the core and the arguments
// have been taken and read by the table's frame before the body runs.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "call.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/views/message_query.hpp"

namespace quillpost_ipc::commands {

using quillpost_contracts::identity::LocalId;
using quillpost_core::Core;

// accounts
boost::asio::awaitable<void> accounts_list(Call& call, Core core);
boost::asio::awaitable<void> accounts_add(Call& call, Core core, quillpost_contracts::support::AccountSettings settings,
                                          quillpost_contracts::support::Credentials credentials,
                                          std::optional<quillpost_contracts::model::AccountProfileSelection> profiles);
boost::asio::awaitable<void> accounts_setup(Call& call, Core core,
                                            std::optional<quillpost_contracts::support::AccountSettings> settings,
                                            quillpost_contracts::support::Credentials credentials,
                                            std::string attempt_id, std::optional<LocalId> account_id,
                                            std::optional<quillpost_contracts::model::AccountProfileSelection> profiles);
void accounts_cancel_setup(Call call);
boost::asio::awaitable<void> accounts_remove(Call& call, Core core, LocalId id);
boost::asio::awaitable<void> accounts_update(Call& call, Core core, LocalId id,
                                             quillpost_contracts::model::JsonValue patch);

// settings
boost::asio::awaitable<void> settings_get(Call& call, Core core);
boost::asio::awaitable<void> settings_set(Call& call, Core core, quillpost_contracts::model::JsonValue patch);

// events
void events_recurrence_from_options(Call call);

// messages
boost::asio::awaitable<void> messages_set_flags(Call& call, Core core, std::vector<LocalId> ids,
                                                quillpost_contracts::support::FlagsPatch patch);

boost::asio::awaitable<void> messages_list(Call& call, Core core, quillpost_core::views::MessageQuery query);
boost::asio::awaitable<void> messages_page(Call& call, Core core, quillpost_core::views::MessageQuery query,
                                           std::optional<std::string> cursor);
boost::asio::awaitable<void> messages_count(Call& call, Core core, quillpost_core::views::MessageQuery query);
boost::asio::awaitable<void> messages_get(Call& call, Core core, LocalId id);
boost::asio::awaitable<void> messages_mark_not_junk(Call& call, Core core, std::vector<LocalId> ids);
boost::asio::awaitable<void> messages_delete(Call& call, Core core, std::vector<LocalId> ids, bool permanent);
boost::asio::awaitable<void> messages_move(Call& call, Core core, std::vector<LocalId> ids, LocalId target);

// folders
boost::asio::awaitable<void> folders_tree(Call& call, Core core, std::optional<LocalId> account_id);
boost::asio::awaitable<void> folders_mark_all_read(Call& call, Core core, LocalId id);
boost::asio::awaitable<void> folders_empty(Call& call, Core core, LocalId id, bool permanent);

// sync
boost::asio::awaitable<void> sync_now(Call& call, Core core, std::optional<LocalId> account_id);
boost::asio::awaitable<void> sync_status(Call& call, Core core);

}  // namespace quillpost_ipc::commands
