// The Graph provider object, its account probe and capabilities, and the slots no Graph account offers.

#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_graph {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<std::shared_ptr<GraphProvider>, ProviderError> build(boost::asio::any_io_executor executor,
                                                                   LocalId account, std::string user_id,
                                                                   std::shared_ptr<TokenSource> tokens,
                                                                   bool full_access, GraphOptions options);

}  // namespace

GraphProvider::GraphProvider(Private, LocalId account, std::string user_id,
                             std::shared_ptr<TokenSource> tokens,
                             std::shared_ptr<quillpost_net::http::HttpClient> http, Url root,
                             bool full_access)
    : account_(account),
      user_id_(std::move(user_id)),
      tokens_(std::move(tokens)),
      http_(std::move(http)),
      root_(std::move(root)),
      full_access_(full_access) {}

namespace {

std::expected<std::shared_ptr<GraphProvider>, ProviderError> build(boost::asio::any_io_executor executor,
                                                                   LocalId account, std::string user_id,
                                                                   std::shared_ptr<TokenSource> tokens,
                                                                   bool full_access, GraphOptions options) {
  options.http.connect_timeout = std::chrono::seconds(10);
  options.http.request_timeout = std::chrono::seconds(90);
  auto http = quillpost_net::http::HttpClient::create(std::move(executor), options.http);
  if (!http) return std::unexpected(invalid_response_error());
  auto root = quillpost_net::url::parse(options.service_root);
  if (!root) return std::unexpected(invalid_response_error());
  return std::make_shared<GraphProvider>(GraphProvider::Private{}, account, std::move(user_id),
                                         std::move(tokens), std::move(*http), std::move(*root), full_access);
}

}  // namespace

std::expected<std::shared_ptr<GraphProvider>, ProviderError> GraphProvider::create_read_only(
    boost::asio::any_io_executor executor, LocalId account, std::string user_id,
    std::shared_ptr<TokenSource> tokens, GraphOptions options) {
  return build(std::move(executor), account, std::move(user_id), std::move(tokens), false,
               std::move(options));
}

std::expected<std::shared_ptr<GraphProvider>, ProviderError> GraphProvider::create_full_access(
    boost::asio::any_io_executor executor, LocalId account, std::string user_id,
    std::shared_ptr<TokenSource> tokens, std::shared_ptr<qcp::ProviderStateStore> state,
    GraphOptions options) {
  auto provider =
      build(std::move(executor), account, std::move(user_id), std::move(tokens), true, std::move(options));
  if (provider) (*provider)->set_state_store(std::move(state));
  return provider;
}

bool GraphProvider::owns(const RemoteRef& ref) const {
  return ref.account_id == account_ && !ref.remote_id.empty() && ref.remote_id.size() <= 4096;
}

qcp::ProviderFuture<GraphIdentity> GraphProvider::fetch_identity() {
  auto url = QP_CO_TRY(url_of(path("me")));
  QP_CO_LET(auto me, get_json(with_query(std::move(url), "$select", "id,mail,userPrincipalName")));
  auto id = non_empty_string(me, "id");
  if (!id || id->size() > 128) co_return std::unexpected(invalid_response_error());
  std::optional<std::string> address = non_empty_string(me, "mail");
  if (!address) {
    const auto* upn = member(me, "userPrincipalName");
    if (!upn || !upn->is_string()) co_return std::unexpected(invalid_response_error());
    address = upn->get<std::string>();
  }
  if (address->find('@') == std::string::npos || address->size() > 320 || has_control_character(*address))
    co_return std::unexpected(invalid_response_error());
  co_return GraphIdentity{std::move(*id), std::move(*address)};
}

namespace {

qcp::ProviderFuture<std::pair<std::string, std::string>> read_identity(boost::asio::any_io_executor executor,
                                                                       GraphOptions options,
                                                                       std::shared_ptr<TokenSource> tokens) {
  auto provider = QP_CO_TRY(GraphProvider::create_read_only(
      std::move(executor), LocalId::from_row(1), std::string(), std::move(tokens), std::move(options)));
  QP_CO_LET(auto identity, provider->fetch_identity());
  co_return std::pair<std::string, std::string>{std::move(identity.id), std::move(identity.address)};
}

}  // namespace

IdentityReader identity_reader(boost::asio::any_io_executor executor, GraphOptions options) {
  return [executor = std::move(executor), options = std::move(options)](std::shared_ptr<TokenSource> tokens) {
    return read_identity(executor, options, std::move(tokens));
  };
}

quillpost_contracts::model::AccountKind GraphProvider::kind() const {
  return quillpost_contracts::model::AccountKind::MicrosoftGraph;
}

qcp::ProviderFuture<qcs::ConnectionProbe> GraphProvider::connect(qcs::Credentials,
                                                                 qcs::AccountSettings settings) {
  auto self = shared_from_this();
  QP_CO_LET(auto identity, fetch_identity());
  // An account never silently attaches to another Microsoft mailbox.
  if (identity.id != user_id_ || !ascii_iequal(identity.address, settings.email))
    co_return std::unexpected(ProviderError::auth(qcp::AuthError::PermissionDenied));
  auto url = QP_CO_TRY(url_of(path("me", "mailFolders")));
  QP_CO_LET(auto probe, get_json(with_query(std::move(url), "$top", "1", "$select", "id")));
  const auto* value = member(probe, "value");
  if (!value || !value->is_array()) co_return std::unexpected(invalid_response_error());
  qcs::ConnectionProbe out;
  out.capabilities = capability_set(full_access_);
  quillpost_contracts::model::Identity sender;
  sender.name = settings.display_name;
  sender.email = identity.address;
  sender.is_default = true;
  out.identities.push_back(std::move(sender));
  co_return out;
}

qcp::CapabilitySet GraphProvider::capability_set(bool full_access) {
  qcp::CapabilitySet set;
  set.mail = true;
  set.max_message_size = full_access ? kLargestDraft : kLargestDownload;
  set.folder_hierarchy = true;
  set.move_within_account = full_access;
  set.drafts_on_server = full_access;
  set.calendar = full_access;
  set.scheduling = full_access;
  set.oauth = true;
  return set;
}

boost::asio::awaitable<qcp::CapabilitySet> GraphProvider::capabilities() {
  co_return capability_set(full_access_);
}

qcp::ProviderFuture<std::optional<std::string>> GraphProvider::migration_identity() {
  co_return std::optional<std::string>("graph:" + user_id_);
}

// ---- Slots no Microsoft account offers here: refused without a request ----

qcp::ProviderFuture<qcs::RemoteFolder> GraphProvider::create_folder(std::optional<RemoteRef>, std::string) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<std::optional<qcs::RemoteFolder>> GraphProvider::rename_folder(RemoteRef, std::string) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<void> GraphProvider::delete_folder(RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<qcs::SharedBytes> GraphProvider::fetch_message_part(RemoteRef, std::string) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<std::unique_ptr<qcp::PushStream>> GraphProvider::watch_push(std::vector<RemoteRef>) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<void> GraphProvider::set_keywords(std::vector<RemoteRef>, std::vector<std::string>,
                                                      std::vector<std::string>) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<std::vector<RemoteRef>> GraphProvider::copy_messages(std::vector<RemoteRef>, RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<std::vector<RemoteRef>> GraphProvider::search(qcs::SearchQuery) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}
qcp::ProviderFuture<qcs::ImportOutcome> GraphProvider::import_message(RemoteRef, qcs::MessageImport) {
  co_return std::unexpected(ProviderError::unsupported(kReadOnly));
}

}  // namespace quillpost_graph
