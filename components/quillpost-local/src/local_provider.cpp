#include "quillpost_local/local_provider.hpp"

#include <array>
#include <utility>

#include "local_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"

namespace quillpost_local {

namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;
using provider::ProviderError;
using provider::ProviderFuture;

namespace {

// Every refusal the storage gives with a text of its own, passed on with that text. A refusal the list does
// not hold (one added to the storage later) still answers Unsupported, with `kOtherRefusal`: the provider
// error carries only texts the program holds.
constexpr std::array<provider::FixedText, 17> kStorageRefusals{
    "Deleting a series split across event records",
    "Editing a series split across event records",
    "Remote calendar writes require durable synchronization",
    "Calendar invitations for this account",
    "Calendar cancellation notifications for this account",
    "Contact provider",
    "Task provider",
    "Google Tasks supports title, notes, date-only due dates and completion",
    "Recursive trash deletion",
    "Remote deletion provider",
    "Delete managed drafts from the composer",
    "Device content budget",
    "Invalid content budget",
    "Outbound replay of this operation kind is not available here",
    "Remote moves require durable synchronization",
    "The store is open read-only",
    "Local storage feature",
};
constexpr provider::FixedText kOtherRefusal = kStorageRefusals.back();

}  // namespace

provider::CapabilitySet local_capabilities() {
  // The kind's record holds the set, so the store and the core record the same one without this provider.
  return provider::behaviour_of(quillpost_contracts::model::AccountKind::Local)
      .fixed_capabilities.value_or(provider::CapabilitySet{});
}

ProviderError local_storage_error(const provider::LocalStorageError& error) {
  using Kind = provider::LocalStorageError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return ProviderError::not_found();
    case Kind::Forbidden:
      return ProviderError::auth(provider::AuthError::PermissionDenied);
    case Kind::Unsupported:
      // The provider error carries only texts the program holds; the storage's refusals are among them.
      for (provider::FixedText known : kStorageRefusals) {
        if (known.view() == error.text) return ProviderError::unsupported(known);
      }
      return ProviderError::unsupported(kOtherRefusal);
    case Kind::Conflict:
      return ProviderError::conflict();
    case Kind::Invalid:
      return ProviderError::protocol(error.text);
    case Kind::Failed:
      break;
  }
  return ProviderError::protocol("Local storage operation failed");
}

LocalProvider::LocalProvider(std::shared_ptr<provider::LocalStorage> storage,
                             quillpost_platform::BlockingPool& pool,
                             quillpost_contracts::identity::LocalId account)
    : storage_(std::move(storage)), pool_(&pool), account_(account) {}

quillpost_contracts::model::AccountKind LocalProvider::kind() const {
  return quillpost_contracts::model::AccountKind::Local;
}

ProviderFuture<support::ConnectionProbe> LocalProvider::connect(support::Credentials credentials,
                                                                support::AccountSettings settings) {
  (void)credentials;
  (void)settings;
  co_return support::ConnectionProbe{local_capabilities(), {}};
}

boost::asio::awaitable<provider::CapabilitySet> LocalProvider::capabilities() {
  co_return local_capabilities();
}

std::shared_ptr<provider::AccountProvider> make_local_provider(
    std::shared_ptr<provider::LocalStorage> storage, quillpost_platform::BlockingPool& pool,
    quillpost_contracts::identity::LocalId account) {
  return std::make_shared<LocalProvider>(std::move(storage), pool, account);
}

std::expected<std::shared_ptr<LocalProvider>, ProviderError> ensure_local_account(
    std::shared_ptr<provider::LocalStorage> storage, quillpost_platform::BlockingPool& pool) {
  auto account = storage->ensure_local_folders_account(local_capabilities());
  if (!account) return std::unexpected(local_storage_error(account.error()));
  return std::make_shared<LocalProvider>(std::move(storage), pool, *account);
}

}  // namespace quillpost_local
