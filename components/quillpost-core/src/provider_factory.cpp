/*
 * Turns a request for an account provider into a shared provider or a CoreError, using builder
 * callbacks registered per account kind. Plain and token providers have separate tables, both
 * keyed by the kind's code, and Local Folders has a single slot. Each create function looks its
 * callback up, moves its arguments in and checks the result. An absent builder and a builder that
 * returns null end in the same Unsupported error, so a successful result holds a non-null pointer.
 * The base class gives that error and an empty discovery as defaults, which DefaultProviderFactory
 * overrides or falls back on.
 */
#include "quillpost_core/provider_factory.hpp"

#include "quillpost_core/views/probe_account.hpp"

namespace quillpost_core {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;

// Registering a kind twice replaces the earlier builder, so the last registration wins.
void DefaultProviderFactory::register_kind(AccountKind kind, Builder build) {
  builders_.insert_or_assign(quillpost_contracts::model::account_kind_code(kind), std::move(build));
}

// An entry can exist and still hold an empty callable; such a kind counts as not served, which
// keeps build() from invoking it.
bool DefaultProviderFactory::serves(AccountKind kind) const {
  const auto found = builders_.find(quillpost_contracts::model::account_kind_code(kind));
  return found != builders_.end() && static_cast<bool>(found->second);
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> DefaultProviderFactory::build(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    std::optional<LocalId> account) const {
  if (serves(kind)) {
    // at() finds its entry because serves() has just looked up the same key.
    auto made =
        builders_.at(quillpost_contracts::model::account_kind_code(kind))(std::move(settings), account);
    // A null result falls through to the Unsupported error below. The settings have been moved
    // away by then, and the error path does not need them.
    if (made) return made;
  }
  return std::unexpected(provider_error_to_core(provider::ProviderError{
      provider::ProviderError::Unsupported{"This account provider is not implemented yet"}}));
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> DefaultProviderFactory::create_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind) {
  // The builder sees nullopt here and the id in create_account_provider; the two calls differ in
  // nothing else.
  return build(std::move(settings), kind, std::nullopt);
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>
DefaultProviderFactory::create_account_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    LocalId account) {
  return build(std::move(settings), kind, account);
}

namespace {
CoreError not_implemented() {
  return provider_error_to_core(provider::ProviderError{
      provider::ProviderError::Unsupported{"This account provider is not implemented yet"}});
}
}  // namespace

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> ProviderFactory::create_local_provider(
    std::shared_ptr<provider::LocalStorage> storage, quillpost_platform::BlockingPool& pool,
    LocalId account) {
  (void)storage;
  (void)pool;
  (void)account;
  return std::unexpected(not_implemented());
}

void DefaultProviderFactory::register_local(LocalBuilder build) { local_ = std::move(build); }

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> ProviderFactory::create_token_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    TokenProviderContext context) {
  (void)settings;
  (void)kind;
  (void)context;
  return std::unexpected(not_implemented());
}

void DefaultProviderFactory::register_token_kind(AccountKind kind, TokenBuilder build) {
  token_builders_.insert_or_assign(quillpost_contracts::model::account_kind_code(kind), std::move(build));
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>
DefaultProviderFactory::create_token_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    TokenProviderContext context) {
  const auto found = token_builders_.find(quillpost_contracts::model::account_kind_code(kind));
  // The context must carry tokens before the builder runs, so a token provider is not built
  // without its token source.
  if (found != token_builders_.end() && found->second && context.tokens) {
    auto made = found->second(std::move(settings), std::move(context));
    if (made) return made;
  }
  return std::unexpected(not_implemented());
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>
DefaultProviderFactory::create_local_provider(std::shared_ptr<provider::LocalStorage> storage,
                                              quillpost_platform::BlockingPool& pool, LocalId account) {
  if (local_) {
    auto made = local_(std::move(storage), pool, account);
    if (made) return made;
  }
  return std::unexpected(not_implemented());
}

// Builds a new NoDiscovery on each call, so callers can use the result without a null test.
std::shared_ptr<views::DiscoveryBranches> ProviderFactory::discovery() const {
  return std::make_shared<views::NoDiscovery>();
}

void DefaultProviderFactory::set_discovery(std::shared_ptr<views::DiscoveryBranches> discovery) {
  discovery_ = std::move(discovery);
}

std::shared_ptr<views::DiscoveryBranches> DefaultProviderFactory::discovery() const {
  // Until a non-null discovery is set, and again after a null one is set, the base class's
  // NoDiscovery is used.
  return discovery_ ? discovery_ : ProviderFactory::discovery();
}

}  // namespace quillpost_core
