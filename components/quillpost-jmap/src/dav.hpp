#pragma once
// The DAV side of a workspace account: its contacts live in CardDAV address books and its tasks in CalDAV
// calendars that take VTODO components, on the origin of the JMAP session. Requests go out on the session's
// client with its credentials; every href, from the caller or the server, passes the one DAV href check
// (same https origin as the session URL, no credentials, query, fragment or encoded separator) before
// anything is sent, and every multistatus is read by the one hardened DAV reader.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jmap_wire.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_dav/multistatus.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_jmap::dav {

using quillpost_contracts::identity::RemoteRef;
using SessionPtr = std::shared_ptr<const transport::JmapSession>;
template <class T>
using Result = std::expected<T, ProviderError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

using DavElement = quillpost_dav::DavElement;
using DavResponse = quillpost_dav::DavResponse;

inline constexpr std::uint64_t kBodyLimit = 4'194'304;
inline constexpr std::size_t kMaxResources = 10'000;
inline constexpr std::uint64_t kSyncBodyLimit = 67'108'864;
inline constexpr int kRedirectLimit = 3;

// Resolves an href against the session URL and accepts it only on that https origin, without user name,
// password, query, fragment, or an encoded slash, backslash, NUL, CR or LF in the path. Errors (Protocol):
// "Invalid DAV URL", "Untrusted DAV URL".
Result<quillpost_net::url::Url> resolve_server_href(const quillpost_net::url::Url& base,
                                                    std::string_view href);

// Reads a multistatus body: each response with its trusted href and the properties reported with status
// 200. Errors (Protocol): "Invalid DAV document", "Invalid DAV XML", "Unknown DAV namespace", "Invalid DAV
// attribute", "DAV XML exceeds limits", "Invalid DAV XML nesting", "DAV DTDs are not permitted", "Incomplete
// DAV XML", "Expected DAV multistatus", "Missing DAV href", and those of `resolve_server_href`.
Result<std::vector<DavResponse>> parse_multistatus(const quillpost_net::url::Url& base,
                                                   std::string_view body);

// Whether the element, or any element below it, has this namespace and local name.
bool element_contains(std::string_view ns, std::string_view name, const DavElement& element);

// A text of two or more bytes in double quotes with only 0x21 and 0x23-0x7E between: weak tags, tags with
// spaces or inner quotes and unquoted values are not strong.
bool is_strong_etag(std::string_view text);

// One collection found on the workspace server.
struct DavCollection {
  std::string href;  // absolute URL text, path ending in "/"
  std::string name;
  bool writable = false;
  bool tasks = false;     // a calendar that takes VTODO components
  bool contacts = false;  // an address book
  friend bool operator==(const DavCollection&, const DavCollection&) = default;
};

// PROPFIND with the fixed discovery body and `depth`, following at most three redirects on the session's
// origin. Errors: Protocol "Too many DAV discovery redirects", "DAV redirect has no destination", "Invalid
// DAV redirect"; those of the href check, the status, the body limit and the multistatus reader.
Task<std::vector<DavResponse>> propfind(SessionPtr session, std::string href, std::string depth);

// The address books and task calendars of the account, contacts entry point first, then the tasks one
// (each a well-known path, or "/dav/" when that answers NotFound or with something that is not a
// multistatus), following the current user principal to its home sets. Errors: those of `propfind`;
// Protocol "Invalid DAV collection path" for a listed collection whose path lacks the final "/".
Task<std::vector<DavCollection>> discover_dav_collections(SessionPtr session);

// One resource fetched by a sync.
struct DavResource {
  std::string href;
  std::string etag;
  std::string body;
  friend bool operator==(const DavResource&, const DavResource&) = default;
};

struct DavSyncDelta {
  std::vector<DavResource> changed;  // in the order the server listed them
  std::vector<std::string> deleted;  // ascending byte order
  std::string checkpoint;
  std::set<std::string> created;  // hrefs of `changed` the previous checkpoint did not hold
  // Members whose answer or text could not be read, in listing order; the checkpoint keeps what the previous
  // one knew of them (nothing for a new one), so that they are read again and not counted as removed.
  std::vector<std::string> unreadable;
  // Members left for the next sync once this one read 64 MiB of texts, in listing order; the checkpoint keeps
  // what the previous one knew of them.
  std::vector<std::string> deferred;
};

// The sync state of one collection: the collection href as the caller gave it, and the strong tag of each
// resource by absolute href.
struct Checkpoint {
  std::string collection;
  std::map<std::string, std::string> etags;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
// Compact JSON {"collection":…,"etags":{…}}. Protocol "Cannot serialize DAV checkpoint" when a text in it
// is not UTF-8.
Result<std::string> write_checkpoint(const Checkpoint& checkpoint);
// None for text that is not one object with exactly one "collection" string and one "etags" object of
// strings (other members are ignored), or more than 10,000 entries.
std::optional<Checkpoint> read_checkpoint(std::string_view text);

struct FetchedResource {
  std::string body;
  std::string etag;
};
// GET of one resource, with If-Match when `expected` is given. Errors: those of the href check and the
// status (412 Conflict); TooLarge(4194304); Protocol "DAV resource lacks a strong ETag", "DAV resource is
// not UTF-8"; Conflict for a tag other than `expected`.
Task<FetchedResource> get_resource(SessionPtr session, std::optional<std::string> expected, std::string href);

struct WrittenResource {
  std::string href;
  std::string etag;
};
// Writes `body` into the writable collection of the kind named `collection`: a new resource (no `existing`)
// under the SHA-256 of `key` with If-None-Match "*", else the existing one with If-Match. A creation refused
// because the resource exists counts when the server already holds that item. Errors: TooLarge(4194304)
// before sending; Auth(PermissionDenied) for a collection discovery does not list as writable and of the
// kind, or a resource outside it; Conflict for an existing resource without a strong tag or a refused
// condition with other content stored or with the resource gone (another client removed it); Protocol
// "Invalid DAV collection path", "Invalid DAV target"; those of discovery, the exchange and the read-back.
Task<WrittenResource> put_resource(SessionPtr session, std::string collection, std::string key,
                                   std::string body, std::optional<RemoteRef> existing, bool tasks);

// DELETE with If-Match of a resource inside a writable collection of the kind; one already gone counts as
// removed. Errors: Auth(PermissionDenied) outside every such collection; Conflict for a missing or weak
// tag (nothing sent) or a refused condition; those of discovery and the exchange.
Task<void> delete_resource(SessionPtr session, RemoteRef resource, bool tasks);

// Lists the entity tags of the collection's resources of the kind by REPORT and fetches those that are new
// or whose tag moved since `previous`. A member whose answer cannot be used (its text not UTF-8 or over
// 4 MiB, no strong tag, refused to this account) or whose text the kind's reader refuses is named in
// `unreadable`, the others are read; once `run_limit` bytes of texts are read (64 MiB; at least one text),
// the members left are named in `deferred` for the next sync. Errors: Conflict for an unusable checkpoint or
// a resource that changed between the listing and its fetch; Protocol "Invalid DAV collection path", "DAV
// query returned an item outside the collection", "Missing DAV query ETag", "Duplicate or excessive DAV
// resources"; those of the exchange and of `get_resource` that concern the sync (the connection, the sign-in,
// the server's pace).
Task<DavSyncDelta> sync_collection(SessionPtr session, std::optional<std::string> previous,
                                   std::string collection, bool tasks,
                                   std::uint64_t run_limit = kSyncBodyLimit);

// One entry of a collection listing handed to the readers below.
struct DavResourceEntry {
  struct Resource {
    std::string href;
    std::string etag;
    std::string text;
  };
  struct Skipped {};
  std::variant<Resource, Skipped, ProviderError> value;
};

}  // namespace quillpost_jmap::dav

namespace quillpost_jmap {

struct TaskListing {
  std::string href;
  std::string etag;
  std::uint64_t collection = 0;
  std::string text;
};
struct ContactListing {
  std::string href;
  std::string etag;
  std::uint64_t collection = 0;
  std::string uid;
  std::string text;
};

// The listing entries of a task collection, in order: every text must be one VTODO resource; a skipped
// entry is passed over; the first parse error or failed entry ends the listing with that error.
dav::Result<std::vector<TaskListing>> task_from_vtodo(std::vector<dav::DavResourceEntry> entries,
                                                      std::uint64_t collection);
// The same for an address book: every text must be one vCard, whose UID (the one the reader supplies for a
// card without one) goes into the entry.
dav::Result<std::vector<ContactListing>> contact_from_vcard(std::vector<dav::DavResourceEntry> entries,
                                                            std::uint64_t collection);

}  // namespace quillpost_jmap
