#pragma once
// Discovery of the collections of a DAV account: the current user principal, its calendar and address
// book home sets, and the collections listed in each home set with what they hold and whether the user
// may write them. A session keeps the home sets its sign-in found (`DiscoveryMemo`): a later round of
// synchronisation lists them again (one request each), so that a collection made or removed elsewhere is
// seen, and the listing serves that round's address books, calendars and task lists and the checks that a
// collection exists. The principal and home sets are asked for again only when the server says that a
// collection the listing named has gone; writes and explicit discoveries always ask afresh.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_dav/exchange.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_dav {

/// What a collection holds, as the operations on its resources ask for it.
enum class CollectionKind : std::uint8_t {
  Events,    // a calendar that takes VEVENT resources
  Tasks,     // a calendar that announces VTODO resources
  Contacts,  // an address book of vCards
};

/// One collection found: its URL text (path ending in "/"), display name, the user's write right and
/// what it holds (a calendar may hold events and tasks).
struct DiscoveredCollection {
  std::string href;
  std::string name;
  bool writable = false;
  bool events = false;
  bool tasks = false;
  bool contacts = false;

  bool holds(CollectionKind kind) const;
  friend bool operator==(const DiscoveredCollection&, const DiscoveredCollection&) = default;
};

/// Every collection of the account, in ascending byte order of href, one entry per href (the last
/// response seen wins). The walk starts at the base address (and the address book address when the
/// session has one); without home sets the starting addresses themselves are listed. Errors: those of
/// `propfind`, and of `resolve_server_href` for a principal or home set href.
boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> discover_collections(
    std::shared_ptr<const CalDavSession> session);

/// The home sets of the account (the first steps of `discover_collections`): those the principal names,
/// or the starting addresses when none does.
boost::asio::awaitable<DavResult<std::vector<quillpost_net::url::Url>>> discover_homes(
    std::shared_ptr<const CalDavSession> session);

/// The collections listed in `homes` (the last step of `discover_collections`), in the same order.
boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> list_homes(
    std::shared_ptr<const CalDavSession> session, std::vector<quillpost_net::url::Url> homes);

/// What a session keeps of its discovery: the home sets, and the latest listing of them with the kinds of
/// listing that have used it. A listing takes it once per kind: the next listing of the same kind (a later
/// round) lists the home sets afresh, and that answer serves the other kinds' listings in turn. A check
/// that a collection exists takes it whenever it lists the collection so; one it does not list is asked
/// for afresh, and that answer serves no listing.
class DiscoveryMemo {
 public:
  /// The latest listing for a listing of `kind`, marked as used by that kind; none when there is none yet
  /// or a listing of this kind already used it.
  std::optional<std::vector<DiscoveredCollection>> take_for_listing(CollectionKind kind);
  /// The latest listing, whatever used it; none before the first and after `forget`.
  std::optional<std::vector<DiscoveredCollection>> latest() const;
  /// The home sets found; none before the first discovery and after `forget`.
  std::optional<std::vector<quillpost_net::url::Url>> homes() const;
  /// A new discovery of `homes` and what they list: unused by every kind, or used by `listing` when a
  /// listing of that kind asked for it.
  void remember(std::vector<quillpost_net::url::Url> homes, std::vector<DiscoveredCollection> found,
                std::optional<CollectionKind> listing);
  /// A new listing of the kept home sets, used as `remember` says.
  void remember_listing(std::vector<DiscoveredCollection> found, std::optional<CollectionKind> listing);
  /// A new listing that no listing may take (a collection check asked for it).
  void remember_for_checks(std::vector<DiscoveredCollection> found);
  /// Drops what is kept (the server said a collection the listing named has gone): the next listing or
  /// check discovers the principal and home sets again.
  void forget();

 private:
  mutable std::mutex lock_;
  std::optional<std::vector<quillpost_net::url::Url>> homes_;
  std::optional<std::vector<DiscoveredCollection>> found_;
  std::array<bool, 3> used_{};  // by CollectionKind
};

/// The collections for a listing of `kind`: the session's latest listing when no listing of that kind has
/// used it, else a new listing of the kept home sets, or a new discovery when none are kept; the session
/// keeps it. Errors: those of `discover_collections`.
boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> collections_for_listing(
    std::shared_ptr<const CalDavSession> session, CollectionKind kind);

/// Whether discovery lists the collection `href` as holding `kind`: by the session's latest discovery when it
/// lists it so, else by a new one (a collection made since, or one never there). Errors: those of
/// `discover_collections`.
boost::asio::awaitable<DavResult<bool>> collection_listed(std::shared_ptr<const CalDavSession> session,
                                                          std::string href, CollectionKind kind);

inline constexpr std::size_t kMaxReferenceBytes = 4096;

/// The URL a stored reference names. Errors: Auth(PermissionDenied) for a reference of another account;
/// Protocol "DAV reference exceeds limits" for a remote id over 4,096 bytes; those of `resolve_server_href`.
DavResult<quillpost_net::url::Url> reference_url(quillpost_contracts::identity::LocalId account,
                                                 const quillpost_net::url::Url& base,
                                                 const quillpost_contracts::identity::RemoteRef& reference);

/// The URL of a writable collection of `kind` named by `collection`. Errors: Auth(PermissionDenied) for a
/// reference of another account, a path without final "/", or a collection that discovery does not list
/// as writable and of that kind; those of `resolve_server_href` and of discovery.
boost::asio::awaitable<DavResult<quillpost_net::url::Url>> writable_collection_url(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef collection, CollectionKind kind);

/// The resource URL for a new item of `key` (its UID) in the collection: the collection URL joined with the
/// 64 lowercase hexadecimal digits of the key's SHA-256 digest and `suffix` (".ics", ".vcf"). The same key
/// always names the same resource. Errors: Protocol "Invalid calendar resource path".
DavResult<quillpost_net::url::Url> new_resource_url(const quillpost_net::url::Url& collection,
                                                    std::string_view key, std::string_view suffix);

}  // namespace quillpost_dav
