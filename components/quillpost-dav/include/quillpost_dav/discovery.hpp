#pragma once
// Discovery of the calendars of a CalDAV account: the current user principal, its calendar home sets, and
// the calendars listed in each home set that take events, with whether the user may write them. Every
// answer is asked of the server afresh; nothing is kept between calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_dav/exchange.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_dav {

/// What a DAV item holds, for the readers of its text (`resource_uid`, `same_content`). The CalDAV account
/// itself only has events; the workspace account's address books and task lists read theirs the same way.
enum class CollectionKind : std::uint8_t {
  Events,    // VEVENT resources
  Tasks,     // VTODO resources
  Contacts,  // vCards
};

/// One calendar found: its URL text (path ending in "/"), display name ("Calendar" when it has none) and
/// the user's write right.
struct DiscoveredCalendar {
  std::string href;
  std::string name;
  bool writable = false;
  friend bool operator==(const DiscoveredCalendar&, const DiscoveredCalendar&) = default;
};

/// Every calendar of the account that takes events, in ascending byte order of href, one entry per href
/// (the last response seen wins). The walk starts at the base address; without home sets the base address
/// itself is listed. Errors: those of `propfind`, and of `resolve_server_href` for a principal or home
/// set href.
boost::asio::awaitable<DavResult<std::vector<DiscoveredCalendar>>> discover_calendars(
    std::shared_ptr<const CalDavSession> session);

/// The URL a stored reference names. Errors: Auth(PermissionDenied) for a reference of another account;
/// those of `resolve_server_href`.
DavResult<quillpost_net::url::Url> reference_url(quillpost_contracts::identity::LocalId account,
                                                 const quillpost_net::url::Url& base,
                                                 const quillpost_contracts::identity::RemoteRef& reference);

/// The URL of a writable calendar named by `calendar`. Errors: Auth(PermissionDenied) for a reference of
/// another account, a path without final "/", or a calendar that discovery does not list as writable;
/// those of `resolve_server_href` and of discovery.
boost::asio::awaitable<DavResult<quillpost_net::url::Url>> writable_calendar_url(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef calendar);

/// The resource URL of a new event with this UID in a writable calendar: `writable_calendar_url` (run
/// afresh), then `new_resource_url` with ".ics". Errors: theirs.
boost::asio::awaitable<DavResult<quillpost_net::url::Url>> new_event_url(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef calendar, std::string uid);

/// The resource URL for a new item of `key` (its UID) in the collection: the collection URL joined with the
/// 64 lowercase hexadecimal digits of the key's SHA-256 digest and `suffix` (".ics"). The same key always
/// names the same resource. Errors: Protocol "Invalid calendar resource path".
DavResult<quillpost_net::url::Url> new_resource_url(const quillpost_net::url::Url& collection,
                                                    std::string_view key, std::string_view suffix);

}  // namespace quillpost_dav
