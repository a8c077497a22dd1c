/*
 * Supplies CalendarProvider's own import_transfer_event, which ignores both arguments and
 * completes without a remote reference.
 */
#include "quillpost_contracts/provider/calendar_provider.hpp"

namespace quillpost_contracts::provider {

ProviderFuture<std::optional<identity::RemoteRef>> CalendarProvider::import_transfer_event(
    identity::RemoteRef, support::EventTransfer) {
  co_return std::nullopt;
}

}  // namespace quillpost_contracts::provider
