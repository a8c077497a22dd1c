#include "quillpost_contracts/provider/calendar_provider.hpp"

#include <utility>

namespace quillpost_contracts::provider {

ProviderFuture<support::EventChanges> CalendarProvider::sync_events_in_batches(
    identity::RemoteRef calendar, std::optional<std::string> checkpoint, support::DateRange range,
    EventBatchSink /*sink*/) {
  co_return co_await sync_events(std::move(calendar), std::move(checkpoint), range);
}

ProviderFuture<std::optional<identity::RemoteRef>> CalendarProvider::import_transfer_event(
    identity::RemoteRef, support::EventTransfer) {
  co_return std::nullopt;
}

}  // namespace quillpost_contracts::provider
