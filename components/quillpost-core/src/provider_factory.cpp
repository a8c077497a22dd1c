#include "quillpost_core/provider_factory.hpp"

#include "quillpost_imap/imap_provider.hpp"

namespace quillpost_core {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::model::AccountKind;

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> DefaultProviderFactory::create_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> /*settings*/, AccountKind kind) {
  switch (kind) {
    case AccountKind::Imap:
      // The IMAP provider takes its settings with each connect; it keeps nothing of them until then.
      return std::make_shared<quillpost_imap::ImapProvider>();
    default:
      // FIXME(#core-providers): Corvane, ExchangeEws, CalDav and Pop3 providers are built here once their
      // components exist.
      break;
  }
  return std::unexpected(provider_error_to_core(provider::ProviderError{
      provider::ProviderError::Unsupported{"This account provider is not implemented yet"}}));
}

std::expected<std::shared_ptr<provider::AccountProvider>, CoreError>
DefaultProviderFactory::create_account_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings, AccountKind kind,
    quillpost_contracts::identity::LocalId account) {
  if (kind == AccountKind::Imap) return std::make_shared<quillpost_imap::ImapProvider>(account);
  return create_provider(std::move(settings), kind);
}

}  // namespace quillpost_core
