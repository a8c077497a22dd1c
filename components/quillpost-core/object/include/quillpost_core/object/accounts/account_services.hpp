#pragma once
// What the core asks of the maker behind an account kind (its sign-in's tokens, the forgetting of its
// grant, its deletion permission, its file drive), and the program's registry of them by kind.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_core {
class Core;
struct CoreServices;
}  // namespace quillpost_core

namespace quillpost_core::accounts {

/// The services of one account kind beyond its provider. Every operation has the answer of a kind that
/// needs nothing of the kind (a plain server account); a kind's services override what its maker adds.
/// One object serves every account of its kind from any task at the same time. It owns what its maker
/// keeps for the whole program (a sign-in's client and lock, a drive's sessions); the accounts' own records
/// live in the store.
class AccountServices {
 public:
  virtual ~AccountServices() = default;

  /// The bearer-token source of the stored `account`, built from its stored sign-in identity. Blocks on
  /// the store: run it on the blocking pool. Errors: "Unsupported" "Not supported: This account provider
  /// is not implemented yet" (the default: the kind has no sign-in), "AuthRequired" (no stored identity,
  /// or one this build cannot refresh), the converted store errors.
  virtual std::expected<std::shared_ptr<quillpost_contracts::provider::AccessTokenSource>, CoreError>
  token_source(const CoreServices& services, quillpost_contracts::identity::LocalId account) const;

  /// What the token provider of `account` is built with: its token source, the service's user id where
  /// it has one, its provider-state records. Blocks on the store. By default the token source alone (no
  /// user id, no provider-state records). Errors: as `token_source`.
  virtual std::expected<TokenProviderContext, CoreError> provider_context(
      const CoreServices& services, quillpost_contracts::identity::LocalId account) const;
  /// The message of the "Protocol" error answered when the blocking task that runs `provider_context` is
  /// lost. By default "Storage worker stopped".
  virtual std::string_view provider_context_stopped_text() const;

  /// The lock that the kind's browser sign-in holds while it writes a grant; the removal of an account
  /// holds it (in the order the kinds were registered) while it forgets the grants. None by default.
  virtual std::shared_ptr<quillpost_platform::AsyncMutex> sign_in_lock(const CoreServices& services) const;

  /// Forgets the sign-in grant of the removed `account` (keychain entry and identity record); nothing when
  /// the account has none of this kind's grants, and nothing by default. Called with `sign_in_lock` and the
  /// account's credential lock held: before any of the account's local data is purged when
  /// `identity_goes_with_account_row`, else after its row and password are gone. Errors: the keychain's and
  /// the store's.
  virtual boost::asio::awaitable<std::expected<void, CoreError>> forget_sign_in(
      CoreServices services, quillpost_contracts::identity::LocalId account) const;

  /// Whether the store deletes the kind's identity record together with the account's row, so that its
  /// grant must be forgotten before the row goes (the entry name is formed from the record). False by
  /// default.
  virtual bool identity_goes_with_account_row() const;

  /// Nothing when the account's stored grant allows permanent deletion; asked before a permanent deletion
  /// of an account whose kind's record says deletion needs permission. Nothing by default. Errors: the
  /// kind's refusal ("Auth", "Unsupported", the kind's own permission code), the store's.
  virtual boost::asio::awaitable<std::expected<void, CoreError>> require_deletion_permission(
      Core core, quillpost_contracts::identity::LocalId account) const;

  /// Whether accounts of the kind may link the file drive. False by default.
  virtual bool links_file_drive() const;
};

/// The services of a kind whose maker signs accounts in through the browser: they keep the one lock that
/// the sign-in holds while it runs and the removal of an account holds while its grant goes.
class SignInServices : public AccountServices {
 public:
  std::shared_ptr<quillpost_platform::AsyncMutex> sign_in_lock(const CoreServices& services) const final;

 private:
  std::shared_ptr<quillpost_platform::AsyncMutex> lock_ = std::make_shared<quillpost_platform::AsyncMutex>();
};

/// The account services of the program: the services of each kind whose maker adds any, registered by the
/// program at start-up beside its providers (tests register the ones they need) and handed to `Core::open`;
/// read-only from then on, so any task may use it at the same time. A kind without services gets the
/// answers of `AccountServices` itself.
class AccountServicesRegistry {
 public:
  /// Registers the services of `kind`. Errors: "Conflict" when `kind` already has services (a kind has one
  /// maker; the first registration stays), "InvalidInput" for no services.
  std::expected<void, CoreError> register_kind(quillpost_contracts::model::AccountKind kind,
                                               std::shared_ptr<const AccountServices> services);
  /// Puts `services` in the place of the services of `kind` (in the order registered), or registers them
  /// when the kind has none. Errors: "InvalidInput" for no services.
  std::expected<void, CoreError> replace_kind(quillpost_contracts::model::AccountKind kind,
                                              std::shared_ptr<const AccountServices> services);
  /// The services of `kind`; none when the kind has none.
  const AccountServices* find(quillpost_contracts::model::AccountKind kind) const;
  /// The services of `kind`, or the plain services when it has none.
  const AccountServices& of(quillpost_contracts::model::AccountKind kind) const;
  /// The services of `kind` when they are of the maker's own type `T`, for the operations only that maker
  /// offers (its browser sign-in, its drive); none when the kind has none or another type.
  template <class T>
  const T* find_as(quillpost_contracts::model::AccountKind kind) const {
    return dynamic_cast<const T*>(find(kind));
  }
  /// Every registered services object, in the order registered (each once).
  const std::vector<std::shared_ptr<const AccountServices>>& all() const { return ordered_; }

 private:
  // Keyed by kind code: any kind the registry of kinds names may have services.
  std::map<std::uint8_t, std::shared_ptr<const AccountServices>> by_kind_;
  std::vector<std::shared_ptr<const AccountServices>> ordered_;
};

/// The services of `kind` in the registry the core was opened with; the plain services when the core has
/// no registry or the kind has none.
const AccountServices& services_of(const CoreServices& services,
                                   quillpost_contracts::model::AccountKind kind);

/// The services registered for `kind` in the registry the core was opened with; none when there are none.
const AccountServices* find_services(const CoreServices& services,
                                     quillpost_contracts::model::AccountKind kind);

/// The services of `kind` as the maker's own type `T` (see `AccountServicesRegistry::find_as`); none when
/// the core has no registry or the kind has no services of that type.
template <class T>
const T* services_as(const CoreServices& services, quillpost_contracts::model::AccountKind kind) {
  return dynamic_cast<const T*>(find_services(services, kind));
}

}  // namespace quillpost_core::accounts
