#pragma once
// Discovery of the collections of a DAV account: the current user principal, its calendar and address
// book home sets, and the collections listed in each home set with what they hold and whether the user
// may write them. A session keeps its discovery (`DiscoveryMemo`) from its sign-in on: the listings of
// every later round and the checks that a collection exists use it, and the server is asked again only
// when it says that a collection the discovery listed has gone, or when a check names a collection the
// discovery does not list; writes and explicit discoveries always ask afresh.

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

/// The discovery a session keeps. Nothing is kept before the first discovery, nor after `forget`.
class DiscoveryMemo {
 public:
  /// The kept discovery; none before the first and after `forget`.
  std::optional<std::vector<DiscoveredCollection>> latest() const;
  /// A new discovery, kept in place of the previous one.
  void remember(std::vector<DiscoveredCollection> found);
  /// Drops the kept discovery (the server said a collection it listed is gone): the next listing or check
  /// asks the server again.
  void forget();

 private:
  mutable std::mutex lock_;
  std::optional<std::vector<DiscoveredCollection>> found_;
};

/// The collections for a listing: the session's kept discovery, else a new discovery, which the session
/// keeps. Errors: those of `discover_collections`.
boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> collections_for_listing(
    std::shared_ptr<const CalDavSession> session);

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
