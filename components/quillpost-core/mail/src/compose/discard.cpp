/*
 * Discards a stored draft and then requests a synchronization. The store does the removal in a job
 * keyed by draft id and expected revision, and the account id it may hand back decides whether a
 * sync is started.
 */
#include "quillpost_core/mail/compose/discard.hpp"

#include "core_task_internal.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::compose {

using quillpost_contracts::identity::LocalId;

std::expected<std::optional<LocalId>, CoreError> discard_draft_blocking(const quillpost_store::Store& store,
                                                                        LocalId draft_id,
                                                                        std::uint32_t expected_revision) {
  auto discarded = quillpost_store::discard_draft(store, draft_id.value(), expected_revision);
  if (!discarded) return std::unexpected(storage_error_to_core(discarded.error()));
  // An empty inner value is a success with no account to synchronize, so it must stay distinct
  // from the error above.
  if (!*discarded) return std::nullopt;
  return LocalId::from_row(**discarded);
}

boost::asio::awaitable<std::expected<void, CoreError>> discard_draft(Core core, LocalId draft_id,
                                                                     std::uint32_t expected_revision) {
  // Revision 0 is refused before the store is touched, as it cannot name a saved draft.
  if (expected_revision == 0) co_return std::unexpected(protocol_error("Choose a saved draft to discard"));
  auto job = [draft_id, expected_revision](const quillpost_store::Store& store) {
    return discard_draft_blocking(store, draft_id, expected_revision);
  };
  QP_CO_LET(auto pending, quillpost_core::detail::run_core_task(core, job));
  if (pending)
    co_await start_account_sync(core, "Draft discard queued locally; synchronization could not start",
                                *pending);
  // A sync that could not start does not turn the discard into a failure.
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::compose
