#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

/// Account profiles for the interface: each operation is one storage task and answers the whole profile
/// state after it. Store failures arrive converted: the rule texts as "Protocol", a missing profile or
/// account as "NotFound" "Item not found", an unreadable stored order or choice as "Protocol" "Local
/// storage operation failed", a task that does not finish as "Storage worker stopped".
namespace quillpost_core::account_profiles {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountProfileInput;
using quillpost_contracts::model::AccountProfileState;

/// The profiles in display order, the active one and the catalogues, from one read snapshot.
boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> list_profiles(Core core);

/// Creates (no `id`) or changes a profile. Errors: "Choose a profile name of 1 to 128 characters",
/// "Choose an icon and colour from the profile catalog", "Choose up to 256 different accounts", "You can
/// create up to 64 profiles", "Item not found", "Configuration revision limit reached".
boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> save_profile(Core core,
                                                                                   AccountProfileInput input);

/// Makes a profile active, or none. Errors: "Item not found".
boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> select_profile(
    Core core, std::optional<LocalId> profile);

/// A new display order of every profile. Errors: "Profiles changed. Refresh and try reordering again.".
boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> reorder_profiles(
    Core core, std::vector<LocalId> ids);

/// Deletes a profile; the active choice is cleared when it was this one. Errors: "Item not found",
/// "Configuration revision limit reached".
boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> delete_profile(Core core,
                                                                                     LocalId profile);

}  // namespace quillpost_core::account_profiles
