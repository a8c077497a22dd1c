#pragma once
// The provider of CalDAV accounts: calendars and events over CalDAV, nothing else (no mail, address books or
// task lists). Every request keeps to the origin of the configured calendar address, with Basic
// authorization over HTTPS.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_dav/exchange.hpp"
#include "quillpost_dav/resources.hpp"

namespace quillpost_dav {

namespace contracts = quillpost_contracts;
using contracts::provider::ProviderFuture;

/// Builds the session of an account from its settings and credentials: "caldav_url" must be a plain
/// https URL (no user name, password, query or fragment), and the credentials a non-empty user name and
/// password. Errors: Protocol "Expected CalDAV account", "CalDAV URL is required", "Invalid CalDAV URL",
/// "CalDAV needs a plain HTTPS URL without credentials"; Auth(SignInRequired); Network "CalDAV connection
/// failed" when no HTTP client can be built.
boost::asio::awaitable<DavResult<std::shared_ptr<const CalDavSession>>> make_session(
    contracts::support::AccountSettings settings, contracts::support::Credentials credentials);

class CalDavProvider final : public contracts::provider::AccountProvider,
                             public contracts::provider::CalendarProvider {
 public:
  explicit CalDavProvider(contracts::identity::LocalId account_id);

  // AccountProvider
  contracts::model::AccountKind kind() const override;
  std::optional<std::uint64_t> received_bytes() const override;
  /// Validates the settings (see `make_session`), runs discovery and keeps the session when it finds at
  /// least one calendar that takes events. The session is dropped first, so a failed connect leaves the
  /// provider unconnected. Errors: those of `make_session` and discovery; Unsupported "No VEVENT calendars
  /// at the CalDAV URL".
  ProviderFuture<contracts::support::ConnectionProbe> connect(
      contracts::support::Credentials credentials, contracts::support::AccountSettings settings) override;
  /// Calendars, ical-native; nothing else, connected or not.
  boost::asio::awaitable<contracts::provider::CapabilitySet> capabilities() override;
  contracts::provider::CalendarProvider* calendar() override { return this; }

  // CalendarProvider
  ProviderFuture<std::vector<contracts::support::RemoteCalendar>> list_calendars() override;
  ProviderFuture<contracts::support::EventChanges> sync_events(contracts::identity::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::support::DateRange range) override;
  ProviderFuture<std::string> fetch_event(contracts::identity::RemoteRef event) override;
  ProviderFuture<contracts::identity::RemoteRef> save_event(
      contracts::identity::RemoteRef calendar, std::string ical,
      std::optional<contracts::identity::RemoteRef> existing, bool send_scheduling) override;
  ProviderFuture<void> delete_event(contracts::identity::RemoteRef event, bool send_scheduling) override;
  ProviderFuture<void> respond_to_invitation(contracts::identity::RemoteRef event,
                                             contracts::model::PartStat answer,
                                             std::optional<std::string> comment) override;
  ProviderFuture<std::vector<contracts::support::FreeBusy>> free_busy(
      std::vector<std::string> attendees, contracts::support::DateRange range) override;
  ProviderFuture<std::string> export_event(contracts::identity::RemoteRef event) override;
  ProviderFuture<contracts::support::ImportOutcome> import_event(contracts::identity::RemoteRef calendar,
                                                                 std::string ical, std::string uid) override;

  /// The stored session, or Auth(SignInRequired) when the provider is not connected.
  DavResult<std::shared_ptr<const CalDavSession>> current_session() const;

  /// The most bytes of texts one synchronization of a collection reads (`kSyncBodyLimit` unless set); the
  /// rest is read by the next ones. For tests that show a collection larger than one run.
  void limit_synchronization_reads(std::uint64_t bytes) { run_limit_ = bytes; }

 private:
  ProviderFuture<std::string> fetch_resource(contracts::identity::RemoteRef item);

  contracts::identity::LocalId account_id_;
  // Held only to swap or copy the handle, never across a request.
  mutable std::mutex session_lock_;
  std::shared_ptr<const CalDavSession> session_;
  std::atomic<std::uint64_t> run_limit_{kSyncBodyLimit};
};

/// The registry's builder of CalDAV providers. Without an account identity the provider serves account
/// checks only (account id 0).
std::shared_ptr<contracts::provider::AccountProvider> make_caldav_provider(
    std::shared_ptr<const contracts::support::AccountSettings> settings,
    std::optional<contracts::identity::LocalId> account);

}  // namespace quillpost_dav
