// The JMAP account provider: connection and session, and capabilities.

#include "quillpost_jmap/provider.hpp"
#include "provider_class.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "quillpost_platform/result.hpp"

namespace quillpost_jmap {

namespace jmap_provider {

namespace {

// A session that grants it keeps contacts and tasks in DAV collections on its origin.
constexpr std::string_view kContactsCapability = "urn:ietf:params:jmap:contacts";

}  // namespace

quillpost_contracts::model::AccountKind JmapProvider::kind() const {
  return quillpost_contracts::model::AccountKind::Corvane;
}

boost::asio::awaitable<std::optional<std::string>> JmapProvider::server_host() {
  auto current = published();
  if (!current) co_return std::nullopt;
  co_return current->api_url.host;
}

ProviderFuture<quillpost_contracts::support::ConnectionProbe> JmapProvider::connect(
    quillpost_contracts::support::Credentials credentials,
    quillpost_contracts::support::AccountSettings settings) {
  // Settings of another kind of account were never meant for this server: refused before anything waits.
  if (settings.kind != quillpost_contracts::model::AccountKind::Corvane)
    co_return std::unexpected(protocol("JMAP requires a Corvane/JMAP account"));
  auto guard = co_await draft_lock_.lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Connection cancelled"));
  // A new connection replaces the old one from its start: whatever it meets, the session of the earlier
  // credentials and settings is not used again.
  {
    std::lock_guard lock(mutex_);
    session_.reset();
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = QP_CO_TRY(transport::build_https_client(executor));
  QP_CO_CHECK(transport::validate_credentials(credentials));
  const std::string* configured = settings.endpoint("jmap_session_url");
  if (!configured)
    co_return std::unexpected(protocol(std::string(quillpost_contracts::support::kMissingJmapSession)));
  auto session_url = QP_CO_TRY(transport::parse_https_endpoint(*configured));
  quillpost_net::http::HttpRequest request;
  request.url = session_url.href();
  request.headers.set("Accept", "application/json");
  // The session URL's origin is the only one credentials go to before the session names any other.
  QP_CO_CHECK(transport::apply_credentials(request, credentials, {transport::url_origin(session_url)}));
  QP_CO_LET(auto response, transport::send_with_retry(client, std::move(request), transport::kResponseLimit));
  auto document = QP_CO_TRY(transport::read_json_response(response));
  auto parsed = QP_CO_TRY(transport::parse_session(document, session_url, settings));
  parsed.credentials = std::move(credentials);
  parsed.client = std::move(client);
  auto session = std::make_shared<const JmapSession>(std::move(parsed));
  QP_CO_LET(auto identities, get_identities(session));
  quillpost_contracts::support::ConnectionProbe probe;
  for (std::size_t i = 0; i < identities.size(); ++i)
    probe.identities.push_back(identity_from_wire(identities[i], i));
  // Contacts and tasks live in DAV collections on the session's origin; an account whose discovery fails
  // still connects, without them.
  DavHoldings holdings;
  if (transport::has_capability(*session, kContactsCapability)) {
    auto collections = co_await dav::discover_dav_collections(session);
    if (collections) {
      for (const auto& collection : *collections) {
        holdings.contacts = holdings.contacts || collection.contacts;
        holdings.tasks = holdings.tasks || collection.tasks;
      }
    }
  }
  probe.capabilities = capability_set(*session, holdings);
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    holdings_ = holdings;
  }
  co_return probe;
}

boost::asio::awaitable<CapabilitySet> JmapProvider::capabilities() {
  auto current = published();
  if (!current) co_return CapabilitySet{};
  co_return capability_set(*current, holdings());
}

CapabilitySet JmapProvider::capability_set(const JmapSession& session, DavHoldings holdings) {
  const bool writable = !session.read_only;
  CapabilitySet set;
  set.mail = true;
  set.mail_import = writable;
  set.mail_push = true;
  set.server_threads = true;
  set.server_search = true;
  set.arbitrary_keywords = writable;
  set.folder_hierarchy = true;
  set.multi_folder_message = true;
  set.move_within_account = writable;
  set.drafts_on_server = writable;
  set.sent_on_server = true;
  set.shared_mailboxes = session.accounts.size() > 1;
  set.calendar = transport::has_capability(session, transport::kCalendarsCapability);
  set.calendar_ical_native = set.calendar;
  set.tasks = holdings.tasks;
  set.contacts = holdings.contacts;
  set.max_message_size = std::min<std::uint64_t>(session.max_size_upload, transport::kBlobLimit);
  return set;
}

quillpost_contracts::model::Identity JmapProvider::identity_from_wire(const mail::WireIdentity& identity,
                                                                      std::size_t position) {
  quillpost_contracts::model::Identity entry;
  entry.name = identity.name;
  entry.email = identity.email;
  entry.signature_html = identity.html_signature;
  entry.signature_text = identity.text_signature;
  if (!identity.reply_to.empty()) entry.reply_to = identity.reply_to.front().email;
  entry.is_default = position == 0;
  return entry;
}

boost::asio::awaitable<std::expected<std::vector<mail::WireIdentity>, ProviderError>>
JmapProvider::get_identities(SessionPtr session) {
  // A server without submission has no identities to send as: none, without asking.
  if (!transport::has_capability(*session, transport::kSubmissionCapability))
    co_return std::vector<mail::WireIdentity>();
  std::vector<std::string> extra{std::string(transport::kSubmissionCapability)};
  QP_CO_LET(auto result, transport::call_method(session, session->primary_account_id, "Identity/get",
                                                std::move(extra), Json::object()));
  co_return mail::read_identity_list(result);
}

}  // namespace jmap_provider

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_jmap_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
    std::optional<quillpost_contracts::identity::LocalId> account) {
  (void)settings;
  return std::make_shared<jmap_provider::JmapProvider>(account);
}

}  // namespace quillpost_jmap
