#pragma once
// The calendar part of an account provider.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/event_changes.hpp"
#include "quillpost_contracts/support/event_transfer.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/remote_calendar.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_contracts::provider {

/// An account's calendars and their appointments. Obtained from `AccountProvider::calendar`.
/// Appointments travel as whole iCalendar resources with their server reference; a save answers
/// the item's reference with its new revision.
class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;

  virtual ProviderFuture<std::vector<support::RemoteCalendar>> list_calendars() = 0;

  /// Without a checkpoint the whole calendar over `range`; with one, possibly only the changes.
  virtual ProviderFuture<support::EventChanges> sync_events(identity::RemoteRef calendar,
                                                            std::optional<std::string> checkpoint,
                                                            support::DateRange range) = 0;

  /// The event's iCalendar text.
  virtual ProviderFuture<std::string> fetch_event(identity::RemoteRef event) = 0;

  /// Creates (`existing` absent) or replaces an event; answers its reference with the new revision.
  virtual ProviderFuture<identity::RemoteRef> save_event(identity::RemoteRef calendar, std::string ical,
                                                         std::optional<identity::RemoteRef> existing,
                                                         bool send_scheduling) = 0;

  virtual ProviderFuture<void> delete_event(identity::RemoteRef event, bool send_scheduling) = 0;

  virtual ProviderFuture<void> respond_to_invitation(identity::RemoteRef event, model::PartStat answer,
                                                     std::optional<std::string> comment) = 0;

  /// One answer per address, in the order asked.
  virtual ProviderFuture<std::vector<support::FreeBusy>> free_busy(std::vector<std::string> attendees,
                                                                   support::DateRange range) = 0;

  /// The event's iCalendar text prepared for a transfer.
  virtual ProviderFuture<std::string> export_event(identity::RemoteRef event) = 0;

  /// Imports an event that must carry `uid`: answers the event it stored (`Imported`), or the event of
  /// that UID the calendar already held, left as it was (`AlreadyPresent`).
  virtual ProviderFuture<support::ImportOutcome> import_event(identity::RemoteRef calendar, std::string ical,
                                                              std::string uid) = 0;

  /// Brings a previously transferred appointment over again. Default: nothing, at once, without
  /// looking at the arguments.
  virtual ProviderFuture<std::optional<identity::RemoteRef>> import_transfer_event(
      identity::RemoteRef calendar, support::EventTransfer transfer);
};

}  // namespace quillpost_contracts::provider
