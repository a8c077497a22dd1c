#pragma once
// The calendars of a JMAP account: the catalogue across the session's accounts, event synchronisation from a
// checkpoint token, batched reads, optimistic writes and idempotent imports. Events travel as iCalendar
// resources (calendar_wire). The provider takes its write lock around the writes before it calls them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jmap_wire.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/event_changes.hpp"
#include "quillpost_contracts/support/event_transfer.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/remote_calendar.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_jmap::calendar {

using quillpost_contracts::identity::RemoteRef;
template <class T>
using Task = boost::asio::awaitable<std::expected<T, ProviderError>>;

inline constexpr std::string_view kDefaultColour = "#0865b9";
inline constexpr std::size_t kMaxCalendars = 1000;
inline constexpr std::size_t kMaxTokenBytes = 4'194'304;
inline constexpr std::size_t kMaxRangeIds = 10'000;
inline constexpr std::size_t kMaxChangePages = 1000;
inline constexpr std::uint64_t kMaxBatchBytes = 67'108'864;

// The provider's account and the session one call works with.
struct Context {
  quillpost_contracts::identity::LocalId account;
  std::shared_ptr<const transport::JmapSession> session;
};

// The reference belongs to the account (else Auth PermissionDenied) and its id is 1 to 1024 bytes without
// control characters (else Protocol "Invalid remote item ID").
std::expected<void, ProviderError> validate_ref(const Context& context, const RemoteRef& ref);
// The JMAP account and object of a reference: plain ids name the primary account, "j1:" ids any account of
// the session.
std::expected<ResolvedId, ProviderError> resolve_ref(const Context& context, const RemoteRef& ref);
// The remote id of an object of `account`: plain in the primary account, qualified elsewhere.
std::string remote_id_of(const Context& context, std::string_view account, std::string_view id);

// The synchronisation checkpoint.
struct Token {
  unsigned version = 2;
  std::string account;
  std::string calendar;
  quillpost_contracts::DateTime from;
  quillpost_contracts::DateTime to;
  std::string state;
  std::vector<std::string> ids;  // ascending, no repeats
};
std::string encode_token(const Token& token);
// None for a token that cannot be read (missing, repeated or mistyped members, trailing text).
std::optional<Token> decode_token(std::string_view text);

Task<std::vector<quillpost_contracts::support::RemoteCalendar>> list_calendars(Context context);

// The request checks that come before the session: Protocol "Calendar date range is empty" for a range
// whose start is not before its end.
std::expected<void, ProviderError> check_sync_range(const quillpost_contracts::support::DateRange& range);
Task<quillpost_contracts::support::EventChanges> sync_events(Context context, RemoteRef calendar,
                                                             std::optional<std::string> token,
                                                             quillpost_contracts::support::DateRange range);

// One chunk read twice (default properties, then every property seen plus "iCalendar"): the second result
// and, per id of the first, the digest of its first-read object.
struct Chunk {
  Json result;
  std::map<std::string, std::string> plain_revisions;
};
Task<Chunk> get_event_chunk(Context context, std::string account, std::vector<std::string> ids);
// Every object of the ids, chunk after chunk (at most 50 or the server's maxObjectsInGet per chunk).
Task<std::vector<Json>> get_events(Context context, std::string account, std::vector<std::string> ids);

Task<std::vector<std::string>> query_event_by_uid(Context context, RemoteRef calendar, std::string uid);
struct CurrentEvent {
  Json event;
  std::string state;
};
// The server copy, checked against the reference's revision when it carries one (Conflict when it changed).
Task<CurrentEvent> read_current_event(Context context, RemoteRef event, bool plain_revision_counts);
Task<RemoteRef> write_event(Context context, RemoteRef calendar, std::string ical,
                            std::optional<RemoteRef> existing, bool send_scheduling);
Task<void> delete_event(Context context, RemoteRef event, bool send_scheduling);
Task<std::string> fetch_event(Context context, RemoteRef event);
// An import is checked before the write lock and the session are taken, and nothing is sent until it
// passes: the calendar's reference, the text read as one event, and (for `import_event`) its UID the
// expected one (else Protocol "Calendar import UID does not match its resource"), or (for a transfer) the
// receipt's reference and its "ical-v2:" revision (else Conflict). Each answers the event read from the text,
// which the import then takes under the lock.
std::expected<Json, ProviderError> check_event_import(quillpost_contracts::identity::LocalId account,
                                                      const RemoteRef& calendar, std::string_view ical,
                                                      std::string_view uid);
Task<quillpost_contracts::support::ImportOutcome> import_event(Context context, RemoteRef calendar,
                                                               std::string ical, std::string uid);
std::expected<Json, ProviderError> check_transfer_import(
    quillpost_contracts::identity::LocalId account, const RemoteRef& calendar,
    const quillpost_contracts::support::EventTransfer& transfer);
Task<std::optional<RemoteRef>> import_transfer_event(Context context, RemoteRef calendar,
                                                     quillpost_contracts::support::EventTransfer transfer,
                                                     Json event);

}  // namespace quillpost_jmap::calendar
