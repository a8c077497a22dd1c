// Account profile commands: each answers the whole profile state after it.

#include <utility>

#include "bodies.hpp"
#include "quillpost_core/object/accounts/account_profiles.hpp"

namespace quillpost_ipc::commands {

namespace profiles = quillpost_core::account_profiles;

boost::asio::awaitable<void> profiles_get(Call call, Core core) {
  auto state = co_await profiles::list_profiles(core);
  call.answer(state);
}

boost::asio::awaitable<void> profiles_reorder(Call call, Core core, std::vector<LocalId> ids) {
  auto state = co_await profiles::reorder_profiles(core, std::move(ids));
  call.answer(state);
}

boost::asio::awaitable<void> profiles_save(Call call, Core core,
                                           quillpost_contracts::model::AccountProfileInput input) {
  auto state = co_await profiles::save_profile(core, std::move(input));
  call.answer(state);
}

boost::asio::awaitable<void> profiles_select(Call call, Core core, std::optional<LocalId> id) {
  auto state = co_await profiles::select_profile(core, id);
  call.answer(state);
}

boost::asio::awaitable<void> profiles_delete(Call call, Core core, LocalId id) {
  auto state = co_await profiles::delete_profile(core, id);
  call.answer(state);
}

}  // namespace quillpost_ipc::commands
