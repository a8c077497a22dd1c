/*
 * Decides whether an agent grant may be made and whether a stored one still holds, by comparing
 * the ids it names with what the core lists at that moment. prepare_grant turns a checked input
 * into a Grant and stamps it with the profile's configuration id. check_grant_against_core later
 * reads the lists afresh and compares that id again. Both are coroutines that return an error
 * value at the first failed check, and neither saves anything.
 */
#include "quillpost_agents/grant_checks.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_core/object/accounts/account_profiles.hpp"
#include "quillpost_core/object/configuration_settings.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_agents {

namespace {

using quillpost_contracts::model::AccountProfile;
using quillpost_core::CoreError;

bool contains(const std::vector<LocalId>& ids, LocalId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An empty `ids` passes, so a grant that names no accounts gets through each account check below.
bool all_within(const std::vector<LocalId>& ids, const std::vector<LocalId>& within) {
  return std::all_of(ids.begin(), ids.end(), [&](LocalId id) { return contains(within, id); });
}

// The accounts the core lists now (those being removed are not among them).
boost::asio::awaitable<std::expected<std::vector<LocalId>, CoreError>> listed_accounts(
    quillpost_core::Core core) {
  QP_CO_LET(auto accounts, quillpost_core::list_accounts(core));
  std::vector<LocalId> ids;
  ids.reserve(accounts.size());
  for (const auto& account : accounts) ids.push_back(account.id);
  co_return ids;
}

// Returns a pointer into `profiles`, or null when the id is absent; it holds only while that
// vector lives unchanged.
const AccountProfile* find_profile(const std::vector<AccountProfile>& profiles, LocalId id) {
  const auto it =
      std::find_if(profiles.begin(), profiles.end(), [id](const AccountProfile& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

// Whether the folders a grant input names are allowed: each listed and, for a selected scope, in one of
// the selected accounts.
bool folders_allowed(const std::vector<quillpost_contracts::model::Folder>& listed, const GrantInput& input) {
  if (input.folder_ids.empty()) return true;
  if (listed.empty()) return false;
  const bool selected = effective_scope(input) == AccountScope::Selected;
  // With a selected scope and no accounts selected, no folder could lie in one of them, so the
  // search is skipped.
  if (input.account_ids.empty() && selected) return false;
  return std::all_of(input.folder_ids.begin(), input.folder_ids.end(), [&](LocalId id) {
    const auto folder =
        std::find_if(listed.begin(), listed.end(), [id](const auto& f) { return f.id == id; });
    if (folder == listed.end()) return false;
    // Folder 7 of account 2, with accounts {1} named, is refused under a selected scope; under
    // another scope it is enough that the folder is listed.
    return !selected || contains(input.account_ids, folder->account_id);
  });
}

}  // namespace

// Reads the id through the blocking pool, because the store lookup would otherwise hold up the
// thread that runs the coroutine.
boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> profile_configuration_uuid(
    quillpost_core::Core core, LocalId profile) {
  // `core` is a by-value parameter and stays in the coroutine frame until the awaited task is
  // done, so it outlives the use of this pointer. The lambda copies the Store only when it runs.
  const quillpost_store::Store* store = &core.store();
  auto lookup = [store, profile] {
    const quillpost_store::Store copy = *store;
    return quillpost_core::configuration::profile_portable_id(copy, profile);
  };
  co_return co_await quillpost_core::run_blocking_task(core.blocking_pool(),
                                                       quillpost_core::texts::kStorageWorkerStopped, lookup);
}

// Checks go from the input's own form to accounts, profile and folders, and the Grant is filled in
// only after they pass. The id comes from the caller.
boost::asio::awaitable<std::expected<Grant, CoreError>> prepare_grant(
    GrantInput input, std::string id, std::optional<quillpost_core::Core> core) {
  QP_CO_CHECK(validate_grant_input(input));
  Grant grant;
  if (core) {
    QP_CO_LET(auto accounts, listed_accounts(*core));
    if (!all_within(input.account_ids, accounts)) co_return std::unexpected(forbidden_error());
    // The profiles are read even when none is named, so that a store that cannot list them refuses every
    // grant alike.
    QP_CO_LET(auto profiles, quillpost_core::account_profiles::list_profiles(*core));
    if (input.profile_id) {
      const AccountProfile* profile = find_profile(profiles.profiles, *input.profile_id);
      if (profile == nullptr) co_return std::unexpected(forbidden_error());
      // Accounts that exist but lie outside the profile get an error of their own: with profile
      // accounts {1, 2} and input {1, 3}, account 3 is listed by the core yet fails here.
      if (!all_within(input.account_ids, profile->account_ids)) {
        co_return std::unexpected(protocol_error(kAccountsOutsideProfile));
      }
      QP_CO_LET(auto uuid, profile_configuration_uuid(*core, *input.profile_id));
      // Kept so that check_grant_against_core can tell this profile from a later one with the same
      // row id.
      grant.profile_uuid = std::move(uuid);
    }
    QP_CO_LET(auto folders, quillpost_core::list_folders(*core, std::nullopt));
    if (!folders_allowed(folders, input)) co_return std::unexpected(forbidden_error());
  } else if (!input.account_ids.empty() || !input.folder_ids.empty() || input.profile_id) {
    // Nothing to check the named items against: they cannot be granted.
    co_return std::unexpected(forbidden_error());
  }
  grant.id = std::move(id);
  // The scope is worked out from the whole input, so this must come before the moves below empty
  // its lists.
  grant.account_scope = effective_scope(input);
  grant.name = std::move(input.name);
  grant.account_ids = std::move(input.account_ids);
  grant.folder_ids = std::move(input.folder_ids);
  grant.profile_id = input.profile_id;
  grant.permissions = input.permissions;
  grant.send_policy = std::move(input.send_policy);
  grant.created_at = agent_time_text(std::chrono::system_clock::now());
  co_return grant;
}

// Repeats the account and profile checks for a stored grant, since either may have changed after
// it was made. Here a failed check gives the same forbidden error whatever its cause.
boost::asio::awaitable<std::expected<void, CoreError>> check_grant_against_core(
    std::optional<quillpost_core::Core> core, Grant grant) {
  // Comes first, so a revoked grant is refused without reading the core.
  if (grant.revoked) co_return std::unexpected(forbidden_error());
  if (!core) {
    if (!grant.account_ids.empty() || grant.profile_id) co_return std::unexpected(forbidden_error());
    co_return std::expected<void, CoreError>{};
  }
  QP_CO_LET(auto accounts, listed_accounts(*core));
  if (!all_within(grant.account_ids, accounts)) co_return std::unexpected(forbidden_error());
  if (!grant.profile_id) co_return std::expected<void, CoreError>{};
  QP_CO_LET(auto profiles, quillpost_core::account_profiles::list_profiles(*core));
  const AccountProfile* profile = find_profile(profiles.profiles, *grant.profile_id);
  // The profile may have lost accounts since: a grant for {1, 2} fails once the profile holds only
  // {1}.
  if (profile == nullptr || !all_within(grant.account_ids, profile->account_ids)) {
    co_return std::unexpected(forbidden_error());
  }
  // A profile deleted and made again under the same row id has another configuration id: the grant was
  // made for the old one.
  QP_CO_LET(auto uuid, profile_configuration_uuid(*core, *grant.profile_id));
  if (uuid != grant.profile_uuid) co_return std::unexpected(forbidden_error());
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_agents
