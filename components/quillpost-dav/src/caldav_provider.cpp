#include "quillpost_dav/caldav_provider.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_dav/discovery.hpp"
#include "quillpost_dav/resources.hpp"
#include "quillpost_dav/scheduling.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_dav {

namespace url = quillpost_net::url;
namespace identity = quillpost_contracts::identity;
namespace support = quillpost_contracts::support;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::CapabilitySet;
using quillpost_contracts::provider::ProviderErrorKind;

namespace {

// A plain https address: a host, and no user name, password, query or fragment.
bool plain_https(const url::Url& u) {
  return u.scheme == "https" && u.host && !u.host->empty() && u.username.empty() && u.password.empty() &&
         !u.query && !u.fragment;
}

ProviderError sign_in_required() { return ProviderError::auth(AuthError::SignInRequired); }

// The session's client: the HTTP layer's defaults (certificate checks, connect and request time limits);
// it never follows redirects.
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, quillpost_net::http::HttpError> make_client(
    boost::asio::any_io_executor executor) {
  quillpost_net::http::HttpClientOptions options;
  return quillpost_net::http::HttpClient::create(std::move(executor), std::move(options));
}

// What a connection check found, for the sign-in that follows it: adding an account (or changing its
// password) checks the connection with a provider of its own and then starts the account's sync, whose
// provider would ask the server for the same principal, home sets and collections again. A check's
// findings serve one sign-in with the same addresses, user name and password (kept as its fingerprint),
// within a minute; the sync's own requests still sign in, and its later rounds list the home sets as any
// session does. Other sign-ins (a reconnection after a failure, say) keep nothing and ask the server.
class RecentSignIns {
 public:
  struct Found {
    std::vector<url::Url> homes;
    std::vector<DiscoveredCollection> collections;
  };

  static std::string key_of(const CalDavSession& session) {
    return session.base_url.href() + '\n' + (session.carddav_url ? session.carddav_url->href() : "") + '\n' +
           session.username + '\n' + identity::fingerprint_to_hex(identity::fingerprint_of(session.password));
  }

  void keep(std::string key, Found found) {
    std::lock_guard guard(lock_);
    drop_stale();
    std::erase_if(entries_, [&key](const Entry& e) { return e.key == key; });
    if (entries_.size() == kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back({std::move(key), std::move(found), std::chrono::steady_clock::now()});
  }

  std::optional<Found> take(const std::string& key) {
    std::lock_guard guard(lock_);
    drop_stale();
    auto entry = std::ranges::find(entries_, key, &Entry::key);
    if (entry == entries_.end()) return std::nullopt;
    Found found = std::move(entry->found);
    entries_.erase(entry);
    return found;
  }

 private:
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr std::size_t kMaxEntries = 8;
  struct Entry {
    std::string key;
    Found found;
    std::chrono::steady_clock::time_point kept;
  };

  void drop_stale() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(entries_, [now](const Entry& e) { return now - e.kept > kLifetime; });
  }

  std::mutex lock_;
  std::vector<Entry> entries_;
};

RecentSignIns& recent_sign_ins() {
  static RecentSignIns kept;
  return kept;
}

// The provider's answer of a synchronisation: new resources as created, the others as updated.
template <class Changes, class Make>
Changes changes_of(CollectionDelta delta, Make make) {
  Changes out;
  for (auto& item : delta.changed) {
    bool is_new = item.is_new;
    (is_new ? out.created : out.updated).push_back(make(std::move(item)));
  }
  out.removed = std::move(delta.removed);
  out.checkpoint = std::move(delta.checkpoint);
  out.deferred = std::move(delta.deferred);
  if constexpr (requires { out.unreadable; }) {
    for (auto& skipped : delta.skipped) out.unreadable.push_back(std::move(skipped.href));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<DavResult<std::shared_ptr<const CalDavSession>>> make_session(
    support::AccountSettings settings, support::Credentials credentials) {
  if (settings.kind != quillpost_contracts::model::AccountKind::CalDav) {
    co_return std::unexpected(ProviderError::protocol("Expected CalDAV account"));
  }
  const auto* caldav = settings.endpoint(support::kEndpointCaldavUrl);
  if (!caldav) co_return std::unexpected(ProviderError::protocol("CalDAV URL is required"));
  auto base = url::parse(*caldav);
  if (caldav->empty() || !base) co_return std::unexpected(ProviderError::protocol("Invalid CalDAV URL"));
  if (!plain_https(*base))
    co_return std::unexpected(ProviderError::protocol(std::string(support::kCaldavPlainHttps)));
  std::optional<url::Url> carddav;
  if (const auto* text = settings.endpoint(support::kEndpointCarddavUrl); text && !text->empty()) {
    auto parsed = url::parse(*text);
    if (!parsed || !plain_https(*parsed))
      co_return std::unexpected(ProviderError::protocol("Invalid CardDAV URL"));
    if (!url::same_origin(*parsed, *base)) {
      co_return std::unexpected(ProviderError::protocol("CardDAV URL must be on the CalDAV server"));
    }
    carddav = std::move(*parsed);
  }
  const auto* password = credentials.if_password();
  if (!password || password->username.empty() || password->password.empty())
    co_return std::unexpected(sign_in_required());
  // The executor is awaited on its own: g++ 12 mishandles temporaries of a full expression that awaits.
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = make_client(std::move(executor));
  if (!client) co_return std::unexpected(map_transport_error(client.error()));
  auto session = std::make_shared<CalDavSession>();
  session->base_url = std::move(*base);
  session->username = password->username;
  session->password = password->password;
  session->http = std::move(*client);
  session->carddav_url = std::move(carddav);
  session->discovery = std::make_shared<DiscoveryMemo>();
  co_return std::shared_ptr<const CalDavSession>(std::move(session));
}

CalDavProvider::CalDavProvider(identity::LocalId account_id) : account_id_(account_id) {}

quillpost_contracts::model::AccountKind CalDavProvider::kind() const {
  return quillpost_contracts::model::AccountKind::CalDav;
}

std::optional<std::uint64_t> CalDavProvider::received_bytes() const { return std::nullopt; }

DavResult<std::shared_ptr<const CalDavSession>> CalDavProvider::current_session() const {
  std::lock_guard guard(session_lock_);
  if (!session_) return std::unexpected(sign_in_required());
  return session_;
}

ProviderFuture<support::ConnectionProbe> CalDavProvider::connect(support::Credentials credentials,
                                                                 support::AccountSettings settings) {
  {
    std::lock_guard guard(session_lock_);
    session_.reset();
  }
  QP_CO_LET(auto session, make_session(std::move(settings), std::move(credentials)));
  auto checked = recent_sign_ins().take(RecentSignIns::key_of(*session));
  RecentSignIns::Found found;
  if (checked) {
    found = std::move(*checked);
  } else {
    QP_CO_LET(auto homes, discover_homes(session));
    QP_CO_LET(auto collections, list_homes(session, homes));
    found = {std::move(homes), std::move(collections)};
  }
  const std::vector<DiscoveredCollection>& collections = found.collections;
  if (std::ranges::none_of(collections, [](const DiscoveredCollection& c) { return c.events; })) {
    co_return std::unexpected(ProviderError::unsupported("No VEVENT calendars at the CalDAV URL"));
  }
  has_tasks_ = std::ranges::any_of(collections, [](const DiscoveredCollection& c) { return c.tasks; });
  has_contacts_ = std::ranges::any_of(collections, [](const DiscoveredCollection& c) { return c.contacts; });
  // What connecting found serves the listings that follow it.
  session->discovery->remember(std::move(found.homes), std::move(found.collections), std::nullopt);
  {
    std::lock_guard guard(session_lock_);
    session_ = std::move(session);
  }
  co_return support::ConnectionProbe{co_await capabilities(), {}};
}

ProviderFuture<support::AccountSettings> CalDavProvider::verify_settings(support::Credentials credentials,
                                                                         support::AccountSettings settings) {
  QP_CO_AWAIT_CHECK(connect(std::move(credentials), settings));
  auto session = QP_CO_TRY(current_session());
  auto homes = session->discovery->homes();
  auto collections = session->discovery->latest();
  if (homes && collections) {
    recent_sign_ins().keep(RecentSignIns::key_of(*session), {std::move(*homes), std::move(*collections)});
  }
  co_return settings;
}

boost::asio::awaitable<CapabilitySet> CalDavProvider::capabilities() {
  CapabilitySet set;
  set.calendar = true;
  set.calendar_ical_native = true;
  set.tasks = has_tasks_;
  set.contacts = has_contacts_;
  co_return set;
}

// --- calendars and events -------------------------------------------------------------------------

ProviderFuture<std::vector<support::RemoteCalendar>> CalDavProvider::list_calendars() {
  auto session = QP_CO_TRY(current_session());
  QP_CO_LET(auto collections, collections_for_listing(session, CollectionKind::Events));
  std::vector<support::RemoteCalendar> out;
  for (auto& calendar : collections) {
    if (!calendar.events) continue;
    support::RemoteCalendar entry;
    entry.name = std::move(calendar.name);
    entry.remote = {account_id_, std::move(calendar.href), std::nullopt};
    entry.is_default = out.empty();
    entry.can_write = calendar.writable;
    out.push_back(std::move(entry));
  }
  co_return out;
}

ProviderFuture<support::EventChanges> CalDavProvider::sync_events(identity::RemoteRef calendar,
                                                                  std::optional<std::string> checkpoint,
                                                                  support::DateRange /*range*/) {
  QP_CO_LET(auto delta, sync_of(std::move(calendar), std::move(checkpoint), CollectionKind::Events));
  co_return changes_of<support::EventChanges>(std::move(delta), [](SyncedResource item) {
    return support::RemoteEvent{std::move(item.remote), std::move(item.uid), std::move(item.text)};
  });
}

namespace {

support::EventChanges event_changes_of(CollectionDelta delta) {
  return changes_of<support::EventChanges>(std::move(delta), [](SyncedResource item) {
    return support::RemoteEvent{std::move(item.remote), std::move(item.uid), std::move(item.text)};
  });
}

boost::asio::awaitable<DavResult<void>> hand_events(quillpost_contracts::provider::EventBatchSink sink,
                                                    std::vector<SyncedResource> items) {
  CollectionDelta delta;
  delta.changed = std::move(items);
  co_return co_await sink(event_changes_of(std::move(delta)));
}

}  // namespace

ProviderFuture<support::EventChanges> CalDavProvider::sync_events_in_batches(
    identity::RemoteRef calendar, std::optional<std::string> checkpoint, support::DateRange /*range*/,
    quillpost_contracts::provider::EventBatchSink sink) {
  ResourceBatchSink batches;
  if (sink) {
    batches = [sink](std::vector<SyncedResource> items) { return hand_events(sink, std::move(items)); };
  }
  QP_CO_LET(auto delta,
            sync_of(std::move(calendar), std::move(checkpoint), CollectionKind::Events, std::move(batches)));
  co_return event_changes_of(std::move(delta));
}

ProviderFuture<std::vector<DiscoveredCollection>> CalDavProvider::collections_holding(CollectionKind kind) {
  auto session = QP_CO_TRY(current_session());
  QP_CO_LET(auto collections, collections_for_listing(session, kind));
  std::erase_if(collections, [kind](const DiscoveredCollection& c) { return !c.holds(kind); });
  co_return collections;
}

ProviderFuture<CollectionDelta> CalDavProvider::sync_of(identity::RemoteRef collection,
                                                        std::optional<std::string> checkpoint,
                                                        CollectionKind kind, ResourceBatchSink batches) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await sync_collection(account_id_, session, std::move(collection), std::move(checkpoint), kind,
                                     std::move(batches), run_limit_.load());
}

ProviderFuture<std::string> CalDavProvider::fetch_resource(identity::RemoteRef item) {
  auto session = QP_CO_TRY(current_session());
  auto target = QP_CO_TRY(reference_url(account_id_, session->base_url, item));
  QP_CO_LET(auto fetched, get_resource(session, std::move(target), item.remote_rev));
  co_return std::move(fetched.text);
}

ProviderFuture<std::string> CalDavProvider::fetch_event(identity::RemoteRef event) {
  auto text = co_await fetch_resource(std::move(event));
  if (!text) co_return text;
  co_return unmark_client_scheduling(*text);
}

ProviderFuture<std::string> CalDavProvider::export_event(identity::RemoteRef event) {
  auto text = co_await fetch_resource(std::move(event));
  if (!text) co_return text;
  co_return unmark_client_scheduling(*text);
}

ProviderFuture<identity::RemoteRef> CalDavProvider::save_event(identity::RemoteRef calendar, std::string ical,
                                                               std::optional<identity::RemoteRef> existing,
                                                               bool send_scheduling) {
  if (send_scheduling)
    co_return std::unexpected(ProviderError::unsupported("CalDAV scheduling has not been verified"));
  auto session = QP_CO_TRY(current_session());
  co_return co_await save_resource(account_id_, session, std::move(calendar), std::move(ical),
                                   std::move(existing), CollectionKind::Events);
}

ProviderFuture<void> CalDavProvider::delete_event(identity::RemoteRef event, bool send_scheduling) {
  if (send_scheduling)
    co_return std::unexpected(ProviderError::unsupported("CalDAV scheduling has not been verified"));
  auto session = QP_CO_TRY(current_session());
  co_return co_await delete_resource(account_id_, session, std::move(event), CollectionKind::Events);
}

ProviderFuture<void> CalDavProvider::respond_to_invitation(identity::RemoteRef,
                                                           quillpost_contracts::model::PartStat,
                                                           std::optional<std::string>) {
  co_return std::unexpected(ProviderError::unsupported("CalDAV invitation response"));
}

ProviderFuture<std::vector<support::FreeBusy>> CalDavProvider::free_busy(std::vector<std::string>,
                                                                         support::DateRange) {
  co_return std::unexpected(ProviderError::unsupported("CalDAV free-busy"));
}

namespace {

// Creation by UID. An event goes to the resource named after its UID unless that resource holds it already
// (other content there is a conflict); a contact or task is written unless the collection holds an item of
// its UID under any name, which is then answered as it is.
boost::asio::awaitable<DavResult<identity::RemoteRef>> import_resource(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, identity::RemoteRef collection,
    std::string text, std::optional<std::string> expected_uid, CollectionKind kind) {
  auto uid = QP_CO_TRY(resource_uid(kind, text));
  if (expected_uid && uid != *expected_uid) {
    co_return std::unexpected(ProviderError::protocol(
        kind == CollectionKind::Events ? "Calendar UID mismatch" : "Contact UID mismatch"));
  }
  // What is compared with the stored resource is what a save would write.
  if (kind != CollectionKind::Contacts) text = mark_client_scheduling(text);
  if (kind != CollectionKind::Events) {
    // Contacts and tasks that other clients wrote carry names of their own: the whole collection is read
    // and an item of this UID, wherever it is stored, is the one answered.
    QP_CO_LET(auto all, sync_collection(account, session, collection, std::nullopt, kind));
    for (auto& item : all.changed) {
      if (item.uid == uid) co_return std::move(item.remote);
    }
    co_return co_await save_resource(account, session, std::move(collection), std::move(text), std::nullopt,
                                     kind);
  }
  QP_CO_LET(auto collection_url, writable_collection_url(account, session, collection, kind));
  auto target =
      QP_CO_TRY(new_resource_url(collection_url, uid, kind == CollectionKind::Contacts ? ".vcf" : ".ics"));
  auto stored = co_await get_resource(session, target, std::nullopt);
  if (!stored) {
    if (!stored.error().is(ProviderErrorKind::NotFound)) co_return std::unexpected(std::move(stored.error()));
    co_return co_await save_resource(account, session, std::move(collection), std::move(text), std::nullopt,
                                     kind);
  }
  if (!same_content(kind, text, stored->text)) co_return std::unexpected(ProviderError::conflict());
  co_return identity::RemoteRef{account, target.href(), std::move(stored->etag)};
}

}  // namespace

ProviderFuture<identity::RemoteRef> CalDavProvider::import_event(identity::RemoteRef calendar,
                                                                 std::string ical, std::string uid) {
  auto checked = QP_CO_TRY(resource_uid(CollectionKind::Events, ical));
  if (checked != uid) co_return std::unexpected(ProviderError::protocol("Calendar UID mismatch"));
  auto session = QP_CO_TRY(current_session());
  co_return co_await import_resource(account_id_, session, std::move(calendar), std::move(ical),
                                     std::move(uid), CollectionKind::Events);
}

// --- address books and contacts -------------------------------------------------------------------

ProviderFuture<std::vector<support::RemoteAddressBook>> CalDavProvider::list_address_books() {
  QP_CO_LET(auto collections, collections_holding(CollectionKind::Contacts));
  std::vector<support::RemoteAddressBook> out;
  for (auto& c : collections) {
    support::RemoteAddressBook book;
    book.name = std::move(c.name);
    book.remote = {account_id_, std::move(c.href), std::nullopt};
    book.can_write = c.writable;
    out.push_back(std::move(book));
  }
  co_return out;
}

ProviderFuture<support::ContactChanges> CalDavProvider::sync_contacts(identity::RemoteRef address_book,
                                                                      std::optional<std::string> checkpoint) {
  QP_CO_LET(auto delta, sync_of(std::move(address_book), std::move(checkpoint), CollectionKind::Contacts));
  co_return changes_of<support::ContactChanges>(std::move(delta), [](SyncedResource item) {
    return support::RemoteContact{std::move(item.remote), std::move(item.uid), std::move(item.text)};
  });
}

ProviderFuture<std::string> CalDavProvider::fetch_contact(identity::RemoteRef contact) {
  co_return co_await fetch_resource(std::move(contact));
}

ProviderFuture<std::string> CalDavProvider::export_contact(identity::RemoteRef contact) {
  co_return co_await fetch_resource(std::move(contact));
}

ProviderFuture<identity::RemoteRef> CalDavProvider::save_contact(
    identity::RemoteRef address_book, std::string vcard, std::optional<identity::RemoteRef> existing) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await save_resource(account_id_, session, std::move(address_book), std::move(vcard),
                                   std::move(existing), CollectionKind::Contacts);
}

ProviderFuture<void> CalDavProvider::delete_contact(identity::RemoteRef contact) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await delete_resource(account_id_, session, std::move(contact), CollectionKind::Contacts);
}

ProviderFuture<std::vector<support::DirectoryEntry>> CalDavProvider::search_directory(std::string,
                                                                                      std::uint32_t) {
  co_return std::unexpected(ProviderError::unsupported("DAV directory search"));
}

ProviderFuture<identity::RemoteRef> CalDavProvider::import_contact(identity::RemoteRef address_book,
                                                                   std::string vcard, std::string uid) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await import_resource(account_id_, session, std::move(address_book), std::move(vcard),
                                     std::move(uid), CollectionKind::Contacts);
}

// --- task lists and tasks -------------------------------------------------------------------------

ProviderFuture<std::vector<support::RemoteTaskList>> CalDavProvider::list_task_lists() {
  QP_CO_LET(auto collections, collections_holding(CollectionKind::Tasks));
  std::vector<support::RemoteTaskList> out;
  for (auto& c : collections) {
    support::RemoteTaskList list;
    list.remote = {account_id_, std::move(c.href), std::nullopt};
    list.name = std::move(c.name);
    list.can_write = c.writable;
    out.push_back(std::move(list));
  }
  co_return out;
}

ProviderFuture<support::TaskChanges> CalDavProvider::sync_tasks(identity::RemoteRef task_list,
                                                                std::optional<std::string> checkpoint) {
  QP_CO_LET(auto delta, sync_of(std::move(task_list), std::move(checkpoint), CollectionKind::Tasks));
  co_return changes_of<support::TaskChanges>(std::move(delta), [](SyncedResource item) {
    return support::RemoteTask{std::move(item.remote), std::move(item.text)};
  });
}

ProviderFuture<std::string> CalDavProvider::fetch_task(identity::RemoteRef task) {
  auto text = co_await fetch_resource(std::move(task));
  if (!text) co_return text;
  co_return unmark_client_scheduling(*text);
}

ProviderFuture<identity::RemoteRef> CalDavProvider::create_task(identity::RemoteRef task_list,
                                                                std::string vtodo) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await import_resource(account_id_, session, std::move(task_list), std::move(vtodo),
                                     std::nullopt, CollectionKind::Tasks);
}

ProviderFuture<identity::RemoteRef> CalDavProvider::update_task(identity::RemoteRef task_list,
                                                                std::string vtodo, identity::RemoteRef task) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await save_resource(account_id_, session, std::move(task_list), std::move(vtodo),
                                   std::move(task), CollectionKind::Tasks);
}

ProviderFuture<void> CalDavProvider::delete_task(identity::RemoteRef task) {
  auto session = QP_CO_TRY(current_session());
  co_return co_await delete_resource(account_id_, session, std::move(task), CollectionKind::Tasks);
}

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_caldav_provider(
    std::shared_ptr<const support::AccountSettings> /*settings*/, std::optional<identity::LocalId> account) {
  return std::make_shared<CalDavProvider>(account.value_or(identity::LocalId{}));
}

}  // namespace quillpost_dav
