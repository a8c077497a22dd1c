/*
 * Runs a batched contact sync as a single sync_contacts call: the sink stays unused and that
 * call's result is returned.
 */
#include "quillpost_contracts/provider/contacts_provider.hpp"

#include <utility>

namespace quillpost_contracts::provider {

ProviderFuture<support::ContactChanges> ContactsProvider::sync_contacts_in_batches(
    identity::RemoteRef address_book, std::optional<std::string> checkpoint, ContactBatchSink /*sink*/) {
  co_return co_await sync_contacts(std::move(address_book), std::move(checkpoint));
}

}  // namespace quillpost_contracts::provider
