#pragma once
// Single calendar resources (read, conditional write, conditional removal) and the entity-tag
// synchronisation of one calendar against a checkpoint that the caller keeps between runs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_dav/discovery.hpp"
#include "quillpost_dav/exchange.hpp"
#include "quillpost_dav/multistatus.hpp"

namespace quillpost_dav {

inline constexpr std::size_t kMaxResources = 10000;
/// The most bytes of resource texts that one synchronization run of a collection reads.
inline constexpr std::uint64_t kSyncBodyLimit = 64ull * 1024 * 1024;

/// A text that is a strong entity tag: two or more characters, quoted, with 0x21 or 0x23-0x7E between.
bool is_strong_etag(std::string_view text);
/// The tag itself when `text` is a strong entity tag; none otherwise (an absent revision gives none).
std::optional<std::string> strong_etag(const std::optional<std::string>& text);
/// A listed getetag as a tag fit to send in If-Match: a strong tag unchanged, a bare token of 1-128
/// letters, digits, "-" and "_" in quotes; none for anything else (weak tags included).
std::optional<std::string> usable_etag(std::string_view text);

/// The sync state of one collection: the collection URL text and the entity tag of each of its resources.
struct Checkpoint {
  std::string calendar;
  std::map<std::string, std::string> etags;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
/// Compact JSON: {"calendar":…,"etags":{…}} with the resources in byte order of their URL text.
std::string write_checkpoint(const Checkpoint& checkpoint);
/// Reads what `write_checkpoint` writes (white space, other members and the order of members are free; a
/// two-element array [calendar, etags] is read too). None for anything else or more than 10,000 entries.
std::optional<Checkpoint> read_checkpoint(std::string_view text);

/// The UID that every component of a resource shares. Errors (Protocol): events "Invalid calendar
/// resource", "Calendar resource has no event", "Calendar resource contains mixed UIDs"; tasks and cards
/// (the workspace account's) the errors of their readers.
DavResult<std::string> resource_uid(CollectionKind kind, std::string_view text);

/// Whether two texts of one resource hold the same item although their bytes differ (a server that
/// re-serialises what it stores): equal bytes, or equal content as the item's reader sees it.
bool same_content(CollectionKind kind, std::string_view a, std::string_view b);

/// A resource's text and its strong entity tag.
struct FetchedResource {
  std::string text;
  std::string etag;
};

/// GET of one resource, with If-Match when `expected` is given (then the answer must carry that tag).
/// Errors: those of `send_request` and `status_error`; Protocol "CalDAV resource lacks a strong ETag",
/// "Calendar resource is not UTF-8"; Conflict when the tag differs from `expected`; TooLarge(4194304).
boost::asio::awaitable<DavResult<FetchedResource>> get_resource(std::shared_ptr<const CalDavSession> session,
                                                                quillpost_net::url::Url url,
                                                                std::optional<std::string> expected);

/// PUT of `text` with one condition header, then a read-back that gives the stored tag. A server may store
/// the item in its own form (re-serialised): the write counts when the text read back holds the same item.
/// Errors: TooLarge(4194304) before sending; those of the exchange (Conflict for 412) and of
/// `get_resource`; Conflict when the server holds another item than the one written.
boost::asio::awaitable<DavResult<quillpost_contracts::identity::RemoteRef>> put_resource(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_net::url::Url url, std::string text, std::string condition_name, std::string condition_value);

/// Creates (`existing` absent: a new resource named after the UID, If-None-Match "*") or replaces
/// (If-Match with the stored strong tag) one event resource in a writable calendar. A write whose condition
/// is refused (a creation of a resource that exists, an edit whose tag moved) counts as done when the server
/// already holds the same item: the repeat of a write whose answer was lost. Errors: those of
/// `writable_calendar_url`, `resource_uid`, `new_event_url`, `put_resource` and of the read after a refused
/// condition (NotFound when the resource is gone); Auth(PermissionDenied) for an existing item of another
/// account or outside the collection; Conflict for a missing or weak stored tag, or a refused condition
/// with other content stored.
boost::asio::awaitable<DavResult<quillpost_contracts::identity::RemoteRef>> save_resource(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef collection, std::string text,
    std::optional<quillpost_contracts::identity::RemoteRef> existing);

/// DELETE with If-Match of a resource inside a writable calendar; a resource already gone
/// counts as removed. Errors: Auth(PermissionDenied) for another account or a resource outside every
/// writable collection; Conflict for a missing or weak tag (before sending) or a refused condition; those
/// of discovery and the exchange.
boost::asio::awaitable<DavResult<void>> delete_resource(quillpost_contracts::identity::LocalId account,
                                                        std::shared_ptr<const CalDavSession> session,
                                                        quillpost_contracts::identity::RemoteRef item);

/// One resource new or changed since the checkpoint.
struct SyncedResource {
  quillpost_contracts::identity::RemoteRef remote;
  std::string uid;
  std::string text;
  bool is_new = false;
};

struct CollectionDelta {
  std::vector<SyncedResource> changed;  // in the order of the listing
  std::vector<std::string> removed;     // URL texts in byte order
  std::string checkpoint;
  /// Members listed but left for the next run (this one read as much text as one may), in the order of the
  /// listing: neither changed nor removed; the checkpoint has them read next time.
  std::vector<std::string> deferred;
};

/// Lists the entity tags of the calendar's events by the calendar-query REPORT and reads each resource that
/// is new or whose tag moved since the checkpoint by its own GET, conditional on the listed tag, one after
/// another in the order of the listing. Errors: Auth(PermissionDenied) for another account; NotFound for a
/// path without final "/" or a collection discovery does not list; Conflict for an unusable checkpoint;
/// Protocol "CalDAV resource is outside its collection" (the collection itself included), "CalDAV resource
/// lacks ETag", "CalDAV resource lacks a usable ETag", "Duplicate or excessive CalDAV resources"; those of
/// discovery, the exchange and the multistatus reader; of `get_resource` (Conflict for a resource changed
/// since the listing) and of `resource_uid`. One run reads at most `run_limit` bytes of new and changed
/// texts (at least one text): the members it does not reach are named in `deferred` and keep what the
/// checkpoint knew of them, so that the next run goes on where this one stopped.
boost::asio::awaitable<DavResult<CollectionDelta>> sync_collection(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef collection, std::optional<std::string> checkpoint,
    std::uint64_t run_limit = kSyncBodyLimit);

}  // namespace quillpost_dav
