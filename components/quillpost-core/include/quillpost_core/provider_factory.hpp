#pragma once
// Builds the provider object of an account from its kind and settings.

#include <expected>
#include <memory>
#include <utility>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_core {

/// The providers of account kinds that need nothing but their settings. Called by the connection check
/// of account setup and by the sync scheduler whenever it connects an account; each call returns a new,
/// independent provider.
class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  /// Errors: "Unsupported" "Not supported: This account provider is not implemented yet" for a kind that
  /// this factory does not build.
  virtual std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  create_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                  quillpost_contracts::model::AccountKind kind) = 0;
  /// The provider of one stored account: it hands out message references of `account` and refuses those
  /// of any other. Factories whose providers carry no account identity answer `create_provider`.
  virtual std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  create_account_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                          quillpost_contracts::model::AccountKind kind,
                          quillpost_contracts::identity::LocalId account) {
    (void)account;
    return create_provider(std::move(settings), kind);
  }
};

/// The factory of this platform: IMAP accounts get an `quillpost_imap::ImapProvider` (trusting the system
/// store); Google, Microsoft and Local Folders accounts are built elsewhere and refused here, as are the
/// kinds whose providers are not part of this build yet.
class DefaultProviderFactory final : public ProviderFactory {
 public:
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> create_provider(
      std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
      quillpost_contracts::model::AccountKind kind) override;
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  create_account_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                          quillpost_contracts::model::AccountKind kind,
                          quillpost_contracts::identity::LocalId account) override;
};

}  // namespace quillpost_core
