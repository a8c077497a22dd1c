#pragma once
// The entry point to everything the system asks of one account's server.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/connection_probe.hpp"

namespace quillpost_contracts::provider {

class MailProvider;
class CalendarProvider;
class ContactsProvider;
class TasksProvider;
class ExtrasProvider;

/// The base interface of every account provider. One object talks to the server of one account
/// (or, for Local Folders, to the local store). Providers are held as
/// `std::shared_ptr<AccountProvider>` by the scheduler, the sync engine and the core at the same
/// time; their operations may run concurrently and each provider protects its own session state.
class AccountProvider {
 public:
  virtual ~AccountProvider() = default;

  /// The account's kind; never changes for one provider object.
  virtual model::AccountKind kind() const = 0;

  /// The host name of the server the provider talks to. Never fails: a provider that cannot
  /// obtain its session answers nothing. Default: nothing, at once.
  virtual boost::asio::awaitable<std::optional<std::string>> server_host();

  /// Bytes received from the server so far, without waiting. Default: nothing (no figures shown).
  virtual std::optional<std::uint64_t> received_bytes() const;

  /// Opens (or checks) the connection and answers what the server offers.
  virtual ProviderFuture<support::ConnectionProbe> connect(support::Credentials credentials,
                                                           support::AccountSettings settings) = 0;

  /// The connection check of account setup. Default: runs this provider's own `connect` to
  /// completion; answers its error unchanged, or on success a copy of the given settings (the
  /// probe is discarded).
  virtual ProviderFuture<support::AccountSettings> verify_settings(support::Credentials credentials,
                                                                   support::AccountSettings settings);

  /// What the account's server offers. Never fails: a provider that cannot reach its server
  /// answers the set with everything false and no limits.
  virtual boost::asio::awaitable<CapabilitySet> capabilities() = 0;

  // The sub-interfaces: a borrowed view of this same object, valid while the caller holds the
  // provider's handle, or nullptr when the account kind does not offer that part. Callers ask
  // again before each use and never store the view. Defaults: nullptr.
  virtual MailProvider* mail();
  virtual CalendarProvider* calendar();
  virtual ContactsProvider* contacts();
  virtual TasksProvider* tasks();
  virtual ExtrasProvider* extras();
};

}  // namespace quillpost_contracts::provider
