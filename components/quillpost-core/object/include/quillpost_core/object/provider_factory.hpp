#pragma once
// Builds the provider object of an account from its kind and settings.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/provider_state_store.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core {

namespace views {
class DiscoveryBranches;
}

/// What a provider of an account added by a browser sign-in is built with besides its settings.
struct TokenProviderContext {
  /// The stored account; none for the connection check of a sign-in, before the account exists.
  std::optional<quillpost_contracts::identity::LocalId> account;
  /// Bearer tokens for the account's requests.
  std::shared_ptr<quillpost_contracts::provider::AccessTokenSource> tokens;
  /// The service's id of the signed-in user, where the service has one (Microsoft Graph); else empty.
  std::string user_id;
  /// The account's provider-state records; none for the connection check of a sign-in.
  std::shared_ptr<quillpost_contracts::provider::ProviderStateStore> state;
  /// False for the connection check of a read-only sign-in (a migration instance's), which gets a
  /// provider that only reads.
  bool full_access = true;
};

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
  /// The provider of an account that authenticates with bearer tokens rather than a password (the kinds
  /// added by a browser sign-in). Errors: "Unsupported" "Not supported: This account provider is not
  /// implemented yet" for a kind that this factory does not build (the default); a provider that fails
  /// to be built, its error as `provider_error_to_core` converts it.
  virtual std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  create_token_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                        quillpost_contracts::model::AccountKind kind, TokenProviderContext context);
  /// The sources account probing races for an address. By default none that find anything, so every
  /// address that is not a known preset answers that no settings were detected.
  virtual std::shared_ptr<views::DiscoveryBranches> discovery() const;
};

/// The provider registry of the program: the provider builder of each account kind that needs nothing but its
/// settings, registered by the program at start-up (the desktop registers the providers it ships, tests the
/// ones they need) before the Core opens; read-only from then on, so any task may use it at the same time.
/// Google and Microsoft accounts are built elsewhere and never registered here; like every kind without a
/// builder they are refused. The Local Folders provider is never built here: the Core makes it over its own
/// store. Every provider it answers hands out only the parts
/// its kind's record offers: no mail interface for a kind without mail (`has_mail`), and for a kind whose
/// offer is fixed at build time (`fixed_capabilities`) no mail, calendar, contacts or tasks interface that
/// the offer leaves out, whatever the builder's provider implements.
class DefaultProviderFactory final : public ProviderFactory {
 public:
  /// Builds a new provider for one account (`account` is none when the provider carries no account
  /// identity). Building cannot fail.
  using Builder = std::function<std::shared_ptr<quillpost_contracts::provider::AccountProvider>(
      std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
      std::optional<quillpost_contracts::identity::LocalId> account)>;

  /// Builds the provider of a kind that signs in with tokens (see `create_token_provider`): the provider,
  /// the provider's own construction error, or no provider for a context it cannot be built from.
  using TokenBuilder =
      std::function<std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>,
                                  quillpost_contracts::provider::ProviderError>(
          std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
          TokenProviderContext context)>;

  /// Registers the builder of `kind`; a second registration of the kind replaces the first.
  void register_kind(quillpost_contracts::model::AccountKind kind, Builder build);
  /// Registers the builder of a token-authenticated `kind`; a second registration replaces the first.
  void register_token_kind(quillpost_contracts::model::AccountKind kind, TokenBuilder build);
  /// The discovery sources the program ships; replaces the default that finds nothing.
  void set_discovery(std::shared_ptr<views::DiscoveryBranches> discovery);
  std::shared_ptr<views::DiscoveryBranches> discovery() const override;
  /// Whether a builder of `kind` is registered.
  bool serves(quillpost_contracts::model::AccountKind kind) const;

  /// Errors: "Unsupported" "Not supported: This account provider is not implemented yet" for a kind without
  /// a builder.
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> create_provider(
      std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
      quillpost_contracts::model::AccountKind kind) override;
  /// As `create_provider`; the provider hands out message references of `account` only.
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  create_account_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                          quillpost_contracts::model::AccountKind kind,
                          quillpost_contracts::identity::LocalId account) override;
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  create_token_provider(std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
                        quillpost_contracts::model::AccountKind kind, TokenProviderContext context) override;

 private:
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> build(
      std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
      quillpost_contracts::model::AccountKind kind,
      std::optional<quillpost_contracts::identity::LocalId> account) const;

  // Keyed by kind code: any kind the registry of kinds names may have a builder.
  std::map<std::uint8_t, Builder> builders_;
  std::map<std::uint8_t, TokenBuilder> token_builders_;
  std::shared_ptr<views::DiscoveryBranches> discovery_;
};

}  // namespace quillpost_core
