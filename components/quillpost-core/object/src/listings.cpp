/*
 * Offers store queries to coroutines. Each function wraps one query in a lambda and awaits it
 * through run_storage_task, then returns the outcome, value or error, unchanged.
 */
#include "quillpost_core/object/listings.hpp"

#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core {

// The core comes by value, so the coroutine frame holds its own handle while it is suspended.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Account>, CoreError>>
list_accounts(Core core) {
  auto job = [](const quillpost_store::Store& store) {
    return quillpost_store::accounts::list_accounts(store);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<quillpost_contracts::model::AccountStatistics, CoreError>>
account_statistics(Core core, quillpost_contracts::identity::LocalId account) {
  auto job = [account](const quillpost_store::Store& store) {
    return quillpost_store::account_statistics(store, account);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

// An empty account goes to the store as it is; the choice of folders is made there.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Folder>, CoreError>>
list_folders(Core core, std::optional<quillpost_contracts::identity::LocalId> account) {
  auto job = [account](const quillpost_store::Store& store) {
    return quillpost_store::list_folders(store, account);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Job>, CoreError>> list_jobs(
    Core core) {
  auto job = [](const quillpost_store::Store& store) {
    // One page from offset 0, so jobs beyond the first 500 are left out. The opening of the core
    // uses the same query but walks through the later pages.
    return quillpost_store::transfers::list_jobs(store, 0, 500);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

// The store looks rows up by plain number, so the typed id is unwrapped here.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Message, CoreError>> load_message_for_agent(
    Core core, quillpost_contracts::identity::LocalId message) {
  auto job = [message](const quillpost_store::Store& store) {
    return quillpost_store::message_rows::load_message_row(store, message.value());
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

}  // namespace quillpost_core
