// Item helpers shared by the contacts and tasks interfaces: one item read with a shape, and the creation
// of an item that a program property makes unique.

#include "provider_results.hpp"
#include "quillpost_ews/provider.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using detail::fail;
using provider::Result;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;

// Wraps get_items for a single id and turns its empty entry, which stands for an item that is
// gone, into a not-found error. On success the caller gets an element and need not check for
// absence.
asio::awaitable<Result<xml::XmlElement>> EwsProvider::get_one_item(provider::SessionPtr session,
                                                                   std::string id, std::string shape) {
  std::vector<std::string> ids;
  ids.push_back(id);
  auto items = co_await get_items(session, std::move(ids), std::move(shape));
  if (!items) co_return fail(items.error());
  if (items->empty() || !items->front()) co_return fail(ProviderError::not_found());
  co_return std::move(*items->front());
}

// Looking up and creating are two requests, so they run under write_gate_. Of two calls with the
// same uid, the second waits and then finds the item the first one made, instead of creating a
// duplicate.
asio::awaitable<Result<provider::CreateOutcome>> EwsProvider::create_once_by_uid(std::string folder,
                                                                                 std::string uid,
                                                                                 ItemWriter create) {
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  // Awaited here, not passed on as an awaitable, because the local gate must live until the inner
  // coroutine has finished.
  co_return co_await find_or_create_by_uid(std::move(folder), std::move(uid), std::move(create));
}

// Does not take write_gate_ itself; a caller that needs uniqueness must hold it, as
// create_once_by_uid does.
asio::awaitable<Result<provider::CreateOutcome>> EwsProvider::find_or_create_by_uid(std::string folder,
                                                                                    std::string uid,
                                                                                    ItemWriter create) {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto found = co_await find_item_by_property(*session, folder, "Uid", uid);
  if (!found) co_return fail(found.error());
  // The outcome kind tells the caller whether the writer ran. For an existing item it did not, so
  // the contents passed for creation have not been applied.
  if (*found) co_return provider::CreateOutcome{provider::CreateOutcome::Kind::Existing, std::move(**found)};
  auto created = co_await create(*session);
  if (!created) co_return fail(created.error());
  co_return provider::CreateOutcome{provider::CreateOutcome::Kind::Created, std::move(*created)};
}

}  // namespace quillpost_ews
