#pragma once
// A grant against what the core holds: a grant may name only accounts, folders and an account profile that
// exist and belong together when it is made, and a stored grant stays usable only while its accounts and
// profile still match. Each check reads the core's lists once and decides on that snapshot; none writes.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_agents/grant.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents {

inline constexpr std::string_view kAccountsOutsideProfile =
    "Selected accounts must belong to the selected profile";

/// The grant the settings window asked for, checked against the core: every account must be listed (not
/// being removed), the profile must exist and hold every selected account, and every folder must exist
/// and, for a selected scope, belong to a selected account. It carries `id`, the profile's configuration
/// id as `profile_uuid`, generation 0, not revoked, created now. Without a core only a grant that names no
/// account, folder or profile can be made. Errors: those of `validate_grant_input`, Forbidden (an unknown
/// account, profile or folder), "Protocol" "Selected accounts must belong to the selected profile", the
/// core's listing and storage errors.
boost::asio::awaitable<std::expected<Grant, quillpost_core::CoreError>> prepare_grant(
    GrantInput input, std::string id, std::optional<quillpost_core::Core> core);

/// Whether a stored grant may still be used: not revoked, every account still listed, and, for a grant
/// tied to a profile, the profile still there with the same configuration id and every granted account
/// still in it. Folders are not looked at again (each item is checked when a tool reaches it). Without a
/// core only a grant that names no account or profile passes. Errors: Forbidden, the core's listing and
/// storage errors.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> check_grant_against_core(
    std::optional<quillpost_core::Core> core, Grant grant);

/// The portable id of an account profile, none when its configuration id is null. Errors: "Local storage
/// operation failed" when the profile has no configuration row, the converted store errors, "Storage
/// worker stopped".
boost::asio::awaitable<std::expected<std::optional<std::string>, quillpost_core::CoreError>>
profile_configuration_uuid(quillpost_core::Core core, LocalId profile);

}  // namespace quillpost_agents
