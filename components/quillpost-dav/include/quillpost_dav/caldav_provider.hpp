#pragma once
// The provider of CalDAV accounts: calendars and events over CalDAV, and the account's task lists (calendars
// that hold VTODO) and address books (CardDAV, on the same server) when it has them. Every request keeps to
// the origin of the configured calendar address, with Basic authorization over HTTPS.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_dav/exchange.hpp"
#include "quillpost_dav/resources.hpp"

namespace quillpost_dav {

namespace contracts = quillpost_contracts;
using contracts::provider::ProviderFuture;

/// Builds the session of an account from its settings and credentials: "caldav_url" must be a plain
/// https URL (no user name, password, query or fragment), "carddav_url" when given the same and in the same
/// origin, and the credentials a non-empty user name and password. Errors: Protocol "Expected CalDAV
/// account", "CalDAV URL is required", "Invalid CalDAV URL", "CalDAV needs a plain HTTPS URL without
/// credentials", "Invalid CardDAV URL", "CardDAV URL must be on the CalDAV server"; Auth(SignInRequired);
/// Network "CalDAV connection failed" when no HTTP client can be built.
boost::asio::awaitable<DavResult<std::shared_ptr<const CalDavSession>>> make_session(
    contracts::support::AccountSettings settings, contracts::support::Credentials credentials);

class CalDavProvider final : public contracts::provider::AccountProvider,
                             public contracts::provider::CalendarProvider,
                             public contracts::provider::ContactsProvider,
                             public contracts::provider::TasksProvider {
 public:
  explicit CalDavProvider(contracts::identity::LocalId account_id);

  // AccountProvider
  contracts::model::AccountKind kind() const override;
  std::optional<std::uint64_t> received_bytes() const override;
  /// Validates the settings (see `make_session`), runs discovery and keeps the session when it finds at
  /// least one calendar that takes events. The session is dropped first, so a failed connect leaves the
  /// provider unconnected. Errors: those of `make_session` and discovery; Unsupported "No VEVENT calendars
  /// at the CalDAV URL". Shortly after a connection check with the same settings it takes that check's
  /// discovery instead of asking the server again (once).
  ProviderFuture<contracts::support::ConnectionProbe> connect(
      contracts::support::Credentials credentials, contracts::support::AccountSettings settings) override;
  /// The connection check of account setup: `connect`, whose discovery then serves the next sign-in with
  /// the same settings within a minute (the account's first sync). Answers the settings unchanged.
  ProviderFuture<contracts::support::AccountSettings> verify_settings(
      contracts::support::Credentials credentials, contracts::support::AccountSettings settings) override;
  /// Calendars, ical-native; tasks and contacts when the last connect found task lists or address books.
  boost::asio::awaitable<contracts::provider::CapabilitySet> capabilities() override;
  contracts::provider::CalendarProvider* calendar() override { return this; }
  contracts::provider::ContactsProvider* contacts() override { return this; }
  contracts::provider::TasksProvider* tasks() override { return this; }

  // CalendarProvider
  ProviderFuture<std::vector<contracts::support::RemoteCalendar>> list_calendars() override;
  ProviderFuture<contracts::support::EventChanges> sync_events(contracts::identity::RemoteRef calendar,
                                                               std::optional<std::string> checkpoint,
                                                               contracts::support::DateRange range) override;
  /// Hands over what each multiget batch read, but for the last, as soon as it is read.
  ProviderFuture<contracts::support::EventChanges> sync_events_in_batches(
      contracts::identity::RemoteRef calendar, std::optional<std::string> checkpoint,
      contracts::support::DateRange range, contracts::provider::EventBatchSink sink) override;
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
  ProviderFuture<contracts::identity::RemoteRef> import_event(contracts::identity::RemoteRef calendar,
                                                              std::string ical, std::string uid) override;

  // ContactsProvider
  ProviderFuture<std::vector<contracts::support::RemoteAddressBook>> list_address_books() override;
  ProviderFuture<contracts::support::ContactChanges> sync_contacts(
      contracts::identity::RemoteRef address_book, std::optional<std::string> checkpoint) override;
  ProviderFuture<std::string> fetch_contact(contracts::identity::RemoteRef contact) override;
  ProviderFuture<contracts::identity::RemoteRef> save_contact(
      contracts::identity::RemoteRef address_book, std::string vcard,
      std::optional<contracts::identity::RemoteRef> existing) override;
  ProviderFuture<void> delete_contact(contracts::identity::RemoteRef contact) override;
  ProviderFuture<std::vector<contracts::support::DirectoryEntry>> search_directory(
      std::string query, std::uint32_t max_entries) override;
  ProviderFuture<std::string> export_contact(contracts::identity::RemoteRef contact) override;
  ProviderFuture<contracts::identity::RemoteRef> import_contact(contracts::identity::RemoteRef address_book,
                                                                std::string vcard, std::string uid) override;

  // TasksProvider
  ProviderFuture<std::vector<contracts::support::RemoteTaskList>> list_task_lists() override;
  ProviderFuture<contracts::support::TaskChanges> sync_tasks(contracts::identity::RemoteRef task_list,
                                                             std::optional<std::string> checkpoint) override;
  ProviderFuture<std::string> fetch_task(contracts::identity::RemoteRef task) override;
  ProviderFuture<contracts::identity::RemoteRef> create_task(contracts::identity::RemoteRef task_list,
                                                             std::string vtodo) override;
  ProviderFuture<contracts::identity::RemoteRef> update_task(contracts::identity::RemoteRef task_list,
                                                             std::string vtodo,
                                                             contracts::identity::RemoteRef task) override;
  ProviderFuture<void> delete_task(contracts::identity::RemoteRef task) override;

  /// The stored session, or Auth(SignInRequired) when the provider is not connected.
  DavResult<std::shared_ptr<const CalDavSession>> current_session() const;

  /// The most bytes of texts one synchronization of a collection reads (`kSyncBodyLimit` unless set); the
  /// rest is read by the next ones. For tests that show a collection larger than one run.
  void limit_synchronization_reads(std::uint64_t bytes) { run_limit_ = bytes; }

 private:
  ProviderFuture<std::string> fetch_resource(contracts::identity::RemoteRef item);
  ProviderFuture<std::vector<DiscoveredCollection>> collections_holding(CollectionKind kind);
  ProviderFuture<CollectionDelta> sync_of(contracts::identity::RemoteRef collection,
                                          std::optional<std::string> checkpoint, CollectionKind kind,
                                          ResourceBatchSink batches = {});

  contracts::identity::LocalId account_id_;
  // Held only to swap or copy the handle, never across a request.
  mutable std::mutex session_lock_;
  std::shared_ptr<const CalDavSession> session_;
  std::atomic<bool> has_tasks_{false};
  std::atomic<bool> has_contacts_{false};
  std::atomic<std::uint64_t> run_limit_{kSyncBodyLimit};
};

/// The registry's builder of CalDAV providers. Without an account identity the provider serves account
/// checks only (account id 0).
std::shared_ptr<contracts::provider::AccountProvider> make_caldav_provider(
    std::shared_ptr<const contracts::support::AccountSettings> settings,
    std::optional<contracts::identity::LocalId> account);

}  // namespace quillpost_dav
