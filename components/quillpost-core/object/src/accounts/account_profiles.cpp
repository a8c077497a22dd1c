/*
 * Lists, saves, selects, reorders and deletes account profiles. Each call runs one store function
 * as a storage task and returns the profile state that the store reports, or the error. Only a
 * successful save or delete then wakes the configuration workers.
 */
#include "quillpost_core/object/accounts/account_profiles.hpp"

#include <utility>

#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core::account_profiles {

using quillpost_store::Store;

boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> list_profiles(Core core) {
  auto job = [](const Store& store) { return quillpost_store::accounts::list_account_profiles(store); };
  auto state = co_await run_storage_task(core, job);
  co_return state;
}

boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> save_profile(
    Core core, AccountProfileInput input) {
  // The reference to the parameter holds because it lives in this coroutine's frame, which waits
  // for the job to finish.
  auto job = [&input](const Store& store) {
    return quillpost_store::accounts::save_account_profile(store, input);
  };
  auto state = co_await run_storage_task(core, job);
  // Profiles travel with the shared configuration.
  if (state) configuration::wake_configuration_workers(core);
  co_return state;
}

boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> select_profile(
    Core core, std::optional<LocalId> profile) {
  // An empty optional goes to the store as it is; it is not treated as an error here.
  auto job = [profile](const Store& store) {
    return quillpost_store::select_account_profile(store, profile);
  };
  auto state = co_await run_storage_task(core, job);
  co_return state;
}

boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> reorder_profiles(
    Core core, std::vector<LocalId> ids) {
  // The list is passed by reference from the coroutine's frame, in the order the caller gave.
  auto job = [&ids](const Store& store) { return quillpost_store::reorder_account_profiles(store, ids); };
  auto state = co_await run_storage_task(core, job);
  co_return state;
}

boost::asio::awaitable<std::expected<AccountProfileState, CoreError>> delete_profile(Core core,
                                                                                     LocalId profile) {
  auto job = [profile](const Store& store) {
    return quillpost_store::delete_account_profile(store, profile);
  };
  auto state = co_await run_storage_task(core, job);
  // Profiles travel with the shared configuration.
  if (state) configuration::wake_configuration_workers(core);
  co_return state;
}

}  // namespace quillpost_core::account_profiles
