#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_platform/result.hpp"

#include <utility>

namespace quillpost_contracts::provider {

boost::asio::awaitable<std::optional<std::string>> AccountProvider::server_host() { co_return std::nullopt; }

std::optional<std::uint64_t> AccountProvider::received_bytes() const { return std::nullopt; }

ProviderFuture<support::AccountSettings> AccountProvider::verify_settings(support::Credentials credentials,
                                                                          support::AccountSettings settings) {
  // The connection needs its own copy of the settings: the caller's are answered unchanged.
  QP_CO_AWAIT_CHECK(connect(std::move(credentials), settings));
  co_return settings;
}

MailProvider* AccountProvider::mail() { return nullptr; }
CalendarProvider* AccountProvider::calendar() { return nullptr; }
ContactsProvider* AccountProvider::contacts() { return nullptr; }
TasksProvider* AccountProvider::tasks() { return nullptr; }
ExtrasProvider* AccountProvider::extras() { return nullptr; }

}  // namespace quillpost_contracts::provider
