/*
 * Supplies the default behaviour of account services and the registry that maps each account kind
 * to its services. Several kinds may share one services object: by_kind_ holds the mapping,
 * ordered_ holds each distinct object once. Lookups through of or services_of fall back to plain
 * default services, while find and find_services answer null for a kind that is not registered.
 */
#include "quillpost_core/object/accounts/account_services.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::accounts {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;

namespace {

boost::asio::awaitable<std::expected<void, CoreError>> nothing_to_do() {
  co_return std::expected<void, CoreError>{};
}

// One shared instance, built on first use; it lives until the program ends, so references to it
// stay valid.
const AccountServices& plain_services() {
  static const AccountServices plain;
  return plain;
}

}  // namespace

std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> AccountServices::token_source(
    const CoreServices& services, LocalId account) const {
  (void)services;
  (void)account;
  return std::unexpected(provider_error_to_core(
      provider::ProviderError::unsupported("This account provider is not implemented yet")));
}

std::expected<TokenProviderContext, CoreError> AccountServices::provider_context(const CoreServices& services,
                                                                                 LocalId account) const {
  TokenProviderContext context;
  context.account = account;
  // An error from token_source is returned at once; by default that is the unsupported error
  // above.
  context.tokens = QP_TRY(token_source(services, account));
  return context;
}

std::string_view AccountServices::provider_context_stopped_text() const {
  return texts::kStorageWorkerStopped;
}

std::shared_ptr<quillpost_platform::AsyncMutex> AccountServices::sign_in_lock(
    const CoreServices& services) const {
  (void)services;
  // Null means that there is no sign-in lock to take, so callers must test the pointer before they
  // use it.
  return nullptr;
}

boost::asio::awaitable<std::expected<void, CoreError>> AccountServices::forget_sign_in(
    CoreServices services, LocalId account) const {
  (void)services;
  (void)account;
  // The awaitable is handed on without a coroutine of its own; nothing_to_do takes no parameters,
  // so it depends on none of these arguments.
  return nothing_to_do();
}

boost::asio::awaitable<std::expected<void, CoreError>> AccountServices::require_deletion_permission(
    Core core, LocalId account) const {
  (void)core;
  (void)account;
  return nothing_to_do();
}

bool AccountServices::identity_goes_with_account_row() const { return false; }

bool AccountServices::links_file_drive() const { return false; }

std::shared_ptr<quillpost_platform::AsyncMutex> SignInServices::sign_in_lock(
    const CoreServices& services) const {
  (void)services;
  return lock_;
}

std::expected<void, CoreError> AccountServicesRegistry::register_kind(
    AccountKind kind, std::shared_ptr<const AccountServices> services) {
  if (!services) return std::unexpected(core_error("InvalidInput", "Account services are missing", false));
  const auto [at, added] =
      by_kind_.try_emplace(quillpost_contracts::model::account_kind_code(kind), services);
  (void)at;
  if (!added) return std::unexpected(core_error("Conflict", "The account kind already has services", false));
  bool known = false;
  // An object that already serves another kind is not added to ordered_ again.
  for (const auto& registered : ordered_) known = known || registered == services;
  if (!known) ordered_.push_back(std::move(services));
  return {};
}

std::expected<void, CoreError> AccountServicesRegistry::replace_kind(
    AccountKind kind, std::shared_ptr<const AccountServices> services) {
  if (!services) return std::unexpected(core_error("InvalidInput", "Account services are missing", false));
  const auto found = by_kind_.find(quillpost_contracts::model::account_kind_code(kind));
  if (found == by_kind_.end()) return register_kind(kind, std::move(services));
  // The mapping is changed first, so the search below finds the old object only if another kind
  // still uses it or if it replaces itself, in which case nothing changes.
  const std::shared_ptr<const AccountServices> old = std::exchange(found->second, services);
  bool shared = false;
  for (const auto& [code, kept] : by_kind_) shared = shared || kept == old;
  bool known = false;
  for (const auto& registered : ordered_) known = known || registered == services;
  // With kinds 1 and 2 both on the old object, moving kind 1 to a new one keeps the old and
  // appends the new; moving kind 2 as well then removes the old. If no other kind uses the old
  // object and the new one is not yet listed, it takes over the old position.
  if (!shared && !known) {
    std::replace(ordered_.begin(), ordered_.end(), old, services);
  } else {
    if (!shared) std::erase(ordered_, old);
    if (!known) ordered_.push_back(std::move(services));
  }
  return {};
}

const AccountServices* AccountServicesRegistry::find(AccountKind kind) const {
  const auto found = by_kind_.find(quillpost_contracts::model::account_kind_code(kind));
  // The plain pointer does not keep the services alive; replace_kind may drop the registry's last
  // reference to them.
  return found == by_kind_.end() ? nullptr : found->second.get();
}

const AccountServices& AccountServicesRegistry::of(AccountKind kind) const {
  const AccountServices* found = find(kind);
  return found != nullptr ? *found : plain_services();
}

const AccountServices& services_of(const CoreServices& services, AccountKind kind) {
  return services.account_services ? services.account_services->of(kind) : plain_services();
}

const AccountServices* find_services(const CoreServices& services, AccountKind kind) {
  return services.account_services ? services.account_services->find(kind) : nullptr;
}

}  // namespace quillpost_core::accounts
