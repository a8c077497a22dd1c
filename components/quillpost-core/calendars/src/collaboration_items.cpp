/*
 * Awaits an account's sync request and drops its result, so a refused request is not reported to
 * the caller.
 */
#include "collaboration_items_internal.hpp"

#include "quillpost_core/object/sync_requests.hpp"

namespace quillpost_core::collaboration_items {

boost::asio::awaitable<void> sync_after_change(Core core, quillpost_contracts::identity::LocalId account) {
  if (account == core.local_folders()) co_return;
  auto requested = co_await request_sync(core, account);
  (void)requested;
}

}  // namespace quillpost_core::collaboration_items
