#include "quillpost_dav/caldav_provider.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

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
  QP_CO_LET(auto calendars, discover_calendars(session));
  if (calendars.empty())
    co_return std::unexpected(ProviderError::unsupported("No VEVENT calendars at the CalDAV URL"));
  {
    std::lock_guard guard(session_lock_);
    session_ = std::move(session);
  }
  co_return support::ConnectionProbe{co_await capabilities(), {}};
}

boost::asio::awaitable<CapabilitySet> CalDavProvider::capabilities() {
  CapabilitySet set;
  set.calendar = true;
  set.calendar_ical_native = true;
  co_return set;
}

// --- calendars and events -------------------------------------------------------------------------

ProviderFuture<std::vector<support::RemoteCalendar>> CalDavProvider::list_calendars() {
  auto session = QP_CO_TRY(current_session());
  QP_CO_LET(auto calendars, discover_calendars(session));
  std::vector<support::RemoteCalendar> out;
  for (auto& calendar : calendars) {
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
  auto session = QP_CO_TRY(current_session());
  QP_CO_LET(auto delta, sync_collection(account_id_, session, std::move(calendar), std::move(checkpoint),
                                        run_limit_.load()));
  support::EventChanges out;
  for (auto& item : delta.changed) {
    bool is_new = item.is_new;
    (is_new ? out.created : out.updated)
        .push_back(support::RemoteEvent{std::move(item.remote), std::move(item.uid), std::move(item.text)});
  }
  out.removed = std::move(delta.removed);
  out.checkpoint = std::move(delta.checkpoint);
  out.deferred = std::move(delta.deferred);
  co_return out;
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
                                   std::move(existing));
}

ProviderFuture<void> CalDavProvider::delete_event(identity::RemoteRef event, bool send_scheduling) {
  if (send_scheduling)
    co_return std::unexpected(ProviderError::unsupported("CalDAV scheduling has not been verified"));
  auto session = QP_CO_TRY(current_session());
  co_return co_await delete_resource(account_id_, session, std::move(event));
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

// Creation by UID: the event goes to the resource named after its UID unless that resource holds it
// already; other content there is a conflict.
boost::asio::awaitable<DavResult<support::ImportOutcome>> import_resource(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, identity::RemoteRef calendar,
    std::string text, std::string uid) {
  // What is compared with the stored resource is what a save would write.
  text = mark_client_scheduling(text);
  QP_CO_LET(auto target, new_event_url(account, session, calendar, std::move(uid)));
  auto stored = co_await get_resource(session, target, std::nullopt);
  if (!stored) {
    if (!stored.error().is(ProviderErrorKind::NotFound)) co_return std::unexpected(std::move(stored.error()));
    QP_CO_LET(auto saved,
              save_resource(account, session, std::move(calendar), std::move(text), std::nullopt));
    co_return support::ImportOutcome::imported(std::move(saved));
  }
  // By content, as the read-back of a save: a server that re-serialises what it stores would otherwise
  // answer every import of an appointment it already holds as a conflict.
  if (!same_content(CollectionKind::Events, text, stored->text))
    co_return std::unexpected(ProviderError::conflict());
  co_return support::ImportOutcome::already_present(
      identity::RemoteRef{account, target.href(), std::move(stored->etag)});
}

}  // namespace

ProviderFuture<support::ImportOutcome> CalDavProvider::import_event(identity::RemoteRef calendar,
                                                                    std::string ical, std::string uid) {
  auto checked = QP_CO_TRY(resource_uid(CollectionKind::Events, ical));
  if (checked != uid) co_return std::unexpected(ProviderError::protocol("Calendar UID mismatch"));
  auto session = QP_CO_TRY(current_session());
  co_return co_await import_resource(account_id_, session, std::move(calendar), std::move(ical),
                                     std::move(uid));
}

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_caldav_provider(
    std::shared_ptr<const support::AccountSettings> /*settings*/, std::optional<identity::LocalId> account) {
  return std::make_shared<CalDavProvider>(account.value_or(identity::LocalId{}));
}

}  // namespace quillpost_dav
