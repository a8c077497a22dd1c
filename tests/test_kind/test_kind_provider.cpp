/*
 * Turns mail operations into HTTP requests to one JSON service, and the answers into the program's
 * folders, messages and errors. An operation that takes references checks them with own() before
 * it sends anything, then goes through call(), or through send() where the answer is not JSON.
 * send() takes the sign-in, the address and the client from target(), so connect() has to store
 * the credentials before another request can succeed. The mutex guards credentials, settings and
 * client; it is held only to copy or replace them, never across a co_await. Operations the service
 * does not offer answer unsupported without a request.
 */
#include "test_kind_provider.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_test_kind {

namespace {

using nlohmann::json;
using qc::identity::RemoteRef;
using qc::provider::ProviderError;
using qc::provider::ProviderFuture;

ProviderError malformed(std::string what) {
  return ProviderError::protocol("Malformed answer: " + std::move(what));
}

// Sorts transport failures into network, TLS and protocol errors. The switch has no default, so a
// compiler that warns about unhandled enumerators will point out a new one; until it is placed, it
// ends as a protocol error like the cases that break.
ProviderError from_http(const quillpost_net::http::HttpError& error) {
  using quillpost_net::http::HttpErrorKind;
  switch (error.kind) {
    case HttpErrorKind::Connect:
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Network:
    case HttpErrorKind::Cancelled:
      return ProviderError::network(error.detail);
    case HttpErrorKind::Tls:
      return ProviderError::tls(error.detail);
    case HttpErrorKind::TooLarge:
    case HttpErrorKind::Protocol:
    case HttpErrorKind::RedirectRefused:
    case HttpErrorKind::InvalidRequest:
      break;
  }
  return ProviderError::protocol(error.detail);
}

// A missing, non-string or unknown role is not an error: a folder with the role "sent" is still
// listed, just without a role.
std::optional<qc::model::FolderRole> role_of(const json& role) {
  if (!role.is_string()) return std::nullopt;
  const auto text = role.get<std::string>();
  if (text == "inbox") return qc::model::FolderRole::Inbox;
  if (text == "archive") return qc::model::FolderRole::Archive;
  if (text == "trash") return qc::model::FolderRole::Trash;
  return std::nullopt;
}

// All seven flags must be present as booleans, so that a missing one is never taken for false. An
// object holding only "seen" fails at the second entry with "Malformed answer: flagged".
// contains() comes first because operator[] on a const object must not be given an absent key.
std::expected<qc::model::Flags, ProviderError> flags_of(const json& f) {
  if (!f.is_object()) return std::unexpected(malformed("flags"));
  qc::model::Flags flags;
  const std::pair<const char*, bool qc::model::Flags::*> known[] = {
      {"seen", &qc::model::Flags::seen},         {"flagged", &qc::model::Flags::flagged},
      {"answered", &qc::model::Flags::answered}, {"forwarded", &qc::model::Flags::forwarded},
      {"draft", &qc::model::Flags::draft},       {"deleted", &qc::model::Flags::deleted},
      {"junk", &qc::model::Flags::junk}};
  for (const auto& [name, member] : known) {
    if (!f.contains(name) || !f[name].is_boolean()) return std::unexpected(malformed(name));
    flags.*member = f[name].get<bool>();
  }
  return flags;
}

// Addresses are read leniently, unlike flags: anything but an array gives an empty list, and an
// entry without a string "email" is skipped. Of two entries where the second has only a name, one
// address comes back.
std::vector<qc::model::Address> addresses_of(const json& list) {
  std::vector<qc::model::Address> out;
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_object() || !a.contains("email") || !a["email"].is_string()) continue;
    qc::model::Address address;
    address.email = a["email"].get<std::string>();
    if (a.contains("name") && a["name"].is_string()) address.name = a["name"].get<std::string>();
    out.push_back(std::move(address));
  }
  return out;
}

std::expected<qc::support::RemoteMessage, ProviderError> header_of(const json& h,
                                                                   qc::identity::LocalId account) {
  // at() and get() throw on a missing key or a wrong type, and the catch below turns that into one
  // malformed error. The id, revision, folder, subject, size, time and flags are therefore
  // required, while messageId, from and to may be absent. A bad flag does not throw; QP_TRY
  // returns its error, which names the flag.
  try {
    qc::support::RemoteMessage m;
    m.remote = RemoteRef{account, h.at("id").get<std::string>(), h.at("rev").get<std::string>()};
    m.folder = RemoteRef{account, h.at("folder").get<std::string>(), std::nullopt};
    if (h.contains("messageId") && h["messageId"].is_string())
      m.message_id = h["messageId"].get<std::string>();
    m.subject = h.at("subject").get<std::string>();
    m.size = h.at("size").get<std::uint64_t>();
    m.received_at = qc::DateTime{h.at("receivedAt").get<std::int64_t>(), 0};
    m.from = addresses_of(h.value("from", json::array()));
    m.to = addresses_of(h.value("to", json::array()));
    m.flags = QP_TRY(flags_of(h.at("flags")));
    return m;
  } catch (const json::exception&) {
    return std::unexpected(malformed("message header"));
  }
}

std::expected<std::vector<qc::support::RemoteMessage>, ProviderError> headers_of(
    const json& list, qc::identity::LocalId account) {
  if (!list.is_array()) return std::unexpected(malformed("message list"));
  std::vector<qc::support::RemoteMessage> out;
  // One malformed header fails the whole list, so a caller never takes a shortened list for a
  // complete one.
  for (const auto& h : list) out.push_back(QP_TRY(header_of(h, account)));
  return out;
}

json ids_json(const std::vector<RemoteRef>& refs) {
  // Starts as an array so that no references give [] in the request; a default json value would
  // give null.
  json ids = json::array();
  for (const auto& r : refs) ids.push_back(r.remote_id);
  return ids;
}

}  // namespace

// connect() and capabilities() both answer from here, so the probe and later queries cannot
// disagree.
qc::provider::CapabilitySet test_kind_capabilities() {
  qc::provider::CapabilitySet caps;
  caps.mail = true;
  caps.move_within_account = true;
  return caps;
}

TestKindProvider::TestKindProvider(std::shared_ptr<const qc::support::AccountSettings> settings,
                                   std::optional<qc::identity::LocalId> account)
    : settings_(std::move(settings)), account_(account) {}

std::expected<void, ProviderError> TestKindProvider::own(const RemoteRef& ref) const {
  // Without an account, as in the check before one exists, there is nothing to compare with and
  // any reference passes.
  if (account_ && ref.account_id != *account_)
    return std::unexpected(ProviderError::auth(qc::provider::AuthError::PermissionDenied));
  return {};
}

std::expected<TestKindProvider::Target, ProviderError> TestKindProvider::target() const {
  // The password and address pointers lead into guarded members, so the strings are copied into
  // the Target while the lock is still held. send() can then await without the mutex, even if
  // connect() replaces the settings meanwhile. The password is checked first: with neither
  // password nor address the answer is SignInRequired.
  std::lock_guard lock(mutex_);
  const auto* password = credentials_ ? credentials_->if_password() : nullptr;
  if (password == nullptr)
    return std::unexpected(ProviderError::auth(qc::provider::AuthError::SignInRequired));
  const std::string* url = settings_ ? settings_->endpoint(kTestKindUrl) : nullptr;
  if (url == nullptr) return std::unexpected(ProviderError::protocol("The account has no service address"));
  return Target{"Basic " + quillpost_platform::base64_encode(password->username + ":" + password->password),
                *url, client_};
}

std::shared_ptr<quillpost_net::http::HttpClient> TestKindProvider::keep_client(
    std::shared_ptr<quillpost_net::http::HttpClient> made) {
  std::lock_guard lock(mutex_);
  // Two requests may both find no client and each make one. The first stored wins and the later
  // caller gets that one back, so its own is released and later requests share a single client.
  if (!client_) client_ = std::move(made);
  return client_;
}

ProviderFuture<TestKindProvider::Reply> TestKindProvider::send(std::string method, std::string path,
                                                               std::string body) {
  auto found = target();
  if (!found) co_return std::unexpected(found.error());
  std::string base = found->base;
  auto client = found->client;
  if (!client) {
    // The client is made on first use because it needs the executor of the running coroutine,
    // which the constructor does not have.
    auto executor = co_await boost::asio::this_coro::executor;
    quillpost_net::http::HttpClientOptions options;
    auto made = quillpost_net::http::HttpClient::create(std::move(executor), std::move(options));
    if (!made) co_return std::unexpected(from_http(made.error()));
    client = keep_client(*made);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  quillpost_net::http::HttpRequest request;
  request.method = std::move(method);
  // The paths begin with a slash and the loop above has removed those at the end of the base, so a
  // base ending in "/v1/" and the path "/folders" join as "/v1/folders".
  request.url = base + path;
  request.headers.add("Authorization", found->authorization, /*sensitive=*/true);
  if (!body.empty()) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::unexpected(from_http(answer.error()));
  const int status = answer->status;
  // The statuses with a meaning of their own are picked out before the general range check, which
  // would otherwise report them as protocol errors.
  if (status == 401) co_return std::unexpected(ProviderError::auth(qc::provider::AuthError::SignInRequired));
  if (status == 404) co_return std::unexpected(ProviderError::not_found());
  // The wait given is a fixed 30 for both statuses; the answer's headers are not consulted.
  if (status == 429 || status == 503) {
    co_return std::unexpected(
        ProviderError::throttled(qc::provider::Throttle{qc::Duration{30, 0}, std::nullopt}));
  }
  if (status < 200 || status > 299)
    co_return std::unexpected(ProviderError::protocol("Service answered " + std::to_string(status)));
  co_return Reply{status, std::move(answer->body)};
}

ProviderFuture<json> TestKindProvider::call(std::string method, std::string path, json body) {
  // Made apart from the awaited call: g++ 12 mishandles a conditional's temporary in an awaited expression.
  std::string text;
  // A null body means a request without one: the GET callers pass nullptr, which converts to JSON
  // null. Without this test dump() would send the text "null" with a content type.
  if (!body.is_null()) text = body.dump();
  QP_CO_LET(auto reply, send(std::move(method), std::move(path), std::move(text)));
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object
  // either, so the next check covers both invalid JSON and a valid array or number.
  json parsed = json::parse(reply.body, nullptr, false);
  if (!parsed.is_object()) co_return std::unexpected(malformed("not a JSON object"));
  co_return parsed;
}

ProviderFuture<qc::support::ConnectionProbe> TestKindProvider::connect(
    qc::support::Credentials credentials, qc::support::AccountSettings settings) {
  {
    // Stored before the session request because target() reads them from the members. The block
    // ends the lock before the await; target() locks the same non-recursive mutex and would
    // deadlock otherwise. The new values stay in place even when the session request fails.
    std::lock_guard lock(mutex_);
    credentials_ = std::move(credentials);
    settings_ = std::make_shared<const qc::support::AccountSettings>(std::move(settings));
  }
  QP_CO_LET(auto session, call("GET", "/session", nullptr));
  if (!session.contains("account")) co_return std::unexpected(malformed("session"));
  qc::support::ConnectionProbe probe;
  probe.capabilities = test_kind_capabilities();
  qc::model::Identity identity;
  {
    // The settings argument has been moved from, so the name and address come from the stored
    // copy, under the lock because another connect() may replace the pointer.
    std::lock_guard lock(mutex_);
    identity.name = settings_->display_name;
    identity.email = settings_->email;
  }
  identity.is_default = true;
  probe.identities.push_back(std::move(identity));
  co_return probe;
}

boost::asio::awaitable<qc::provider::CapabilitySet> TestKindProvider::capabilities() {
  co_return test_kind_capabilities();
}

ProviderFuture<std::vector<qc::support::RemoteFolder>> TestKindProvider::list_folders() {
  QP_CO_LET(auto answer, call("GET", "/folders", nullptr));
  if (!answer.contains("folders") || !answer["folders"].is_array())
    co_return std::unexpected(malformed("folders"));
  std::vector<qc::support::RemoteFolder> folders;
  for (const auto& f : answer["folders"]) {
    // The id and the name are required, and one folder lacking either fails the whole listing.
    if (!f.is_object() || !f.contains("id") || !f["id"].is_string() || !f.contains("name") ||
        !f["name"].is_string())
      co_return std::unexpected(malformed("folder"));
    qc::support::RemoteFolder folder;
    folder.remote = RemoteRef{account(), f["id"].get<std::string>(), std::nullopt};
    folder.name = f["name"].get<std::string>();
    // The path is just the name, as no parent is read from the answer.
    folder.full_path = folder.name;
    // An absent role is passed on as JSON null, which role_of() reads as no role.
    folder.role = role_of(f.value("role", json()));
    // These three match the folder operations below, which refuse creating, renaming and deleting.
    folder.can_create_child = false;
    folder.can_rename = false;
    folder.can_delete = false;
    folders.push_back(std::move(folder));
  }
  co_return folders;
}

ProviderFuture<qc::support::RemoteFolder> TestKindProvider::create_folder(std::optional<RemoteRef>,
                                                                          std::string) {
  co_return std::unexpected(ProviderError::unsupported("Folder changes"));
}

ProviderFuture<std::optional<qc::support::RemoteFolder>> TestKindProvider::rename_folder(RemoteRef,
                                                                                         std::string) {
  co_return std::unexpected(ProviderError::unsupported("Folder changes"));
}

ProviderFuture<void> TestKindProvider::delete_folder(RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported("Folder changes"));
}

ProviderFuture<qc::support::MailChanges> TestKindProvider::sync_folder(RemoteRef folder,
                                                                       std::optional<std::string> checkpoint,
                                                                       qc::model::SyncWindow) {
  QP_CO_CHECK(own(folder));
  std::string path = "/folders/" + folder.remote_id + "/changes";
  // The checkpoint is the token of an earlier answer: with "5" the path ends in "?since=5", and on
  // a first synchronisation the parameter is left out. The sync window is unnamed because it has
  // no influence on the request.
  if (checkpoint) path += "?since=" + *checkpoint;
  QP_CO_LET(auto answer, call("GET", std::move(path), nullptr));
  const auto id = account();
  qc::support::MailChanges changes;
  // The four keys "added", "changed", "removed" and "token" are all required. The result is
  // returned only once everything has been read, so the caller never receives a new checkpoint
  // together with a partly read set of changes.
  try {
    changes.messages = QP_CO_TRY(headers_of(answer.at("added"), id));
    // Changed entries bring only id, revision and flags, whereas added ones are full headers and
    // removed ones bare ids.
    for (const auto& c : answer.at("changed")) {
      qc::support::RemoteMessageUpdate update;
      update.remote = RemoteRef{id, c.at("id").get<std::string>(), c.at("rev").get<std::string>()};
      update.flags = QP_CO_TRY(flags_of(c.at("flags")));
      changes.flag_updates.push_back(std::move(update));
    }
    for (const auto& r : answer.at("removed")) changes.removed.push_back(r.get<std::string>());
    changes.checkpoint = answer.at("token").get<std::string>();
  } catch (const json::exception&) {
    co_return std::unexpected(malformed("folder changes"));
  }
  co_return changes;
}

ProviderFuture<std::vector<qc::support::RemoteMessage>> TestKindProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  QP_CO_CHECK(own(folder));
  json body = {{"ids", ids_json(messages)}};
  QP_CO_LET(auto answer, call("POST", "/folders/" + folder.remote_id + "/headers", std::move(body)));
  // A missing "messages" becomes null, which headers_of() refuses as malformed, so it is not
  // mistaken for an empty result.
  co_return headers_of(answer.value("messages", json()), account());
}

ProviderFuture<qc::support::SharedBytes> TestKindProvider::fetch_raw_message(RemoteRef message) {
  QP_CO_CHECK(own(message));
  // Uses send() directly, since call() would reject a raw message for not being a JSON object.
  QP_CO_LET(auto reply, send("GET", "/messages/" + message.remote_id + "/raw", std::string()));
  co_return std::make_shared<const std::string>(std::move(reply.body));
}

ProviderFuture<qc::support::SharedBytes> TestKindProvider::fetch_message_part(RemoteRef, std::string) {
  co_return std::unexpected(ProviderError::unsupported("Message parts"));
}

ProviderFuture<std::unique_ptr<qc::provider::PushStream>> TestKindProvider::watch_push(
    std::vector<RemoteRef>) {
  co_return std::unexpected(ProviderError::unsupported("Push"));
}

ProviderFuture<void> TestKindProvider::set_flags(std::vector<RemoteRef> messages,
                                                 qc::support::FlagsPatch patch) {
  // Every reference is checked before the request, so one message of another account refuses the
  // whole batch with nothing sent.
  for (const auto& m : messages) {
    QP_CO_CHECK(own(m));
  }
  json set = json::object();
  const std::pair<const char*, std::optional<bool> qc::support::FlagsPatch::*> known[] = {
      {"seen", &qc::support::FlagsPatch::seen},         {"flagged", &qc::support::FlagsPatch::flagged},
      {"answered", &qc::support::FlagsPatch::answered}, {"forwarded", &qc::support::FlagsPatch::forwarded},
      {"draft", &qc::support::FlagsPatch::draft},       {"deleted", &qc::support::FlagsPatch::deleted},
      {"junk", &qc::support::FlagsPatch::junk}};
  for (const auto& [name, member] : known) {
    // Tests whether the patch holds a value, not whether that value is true. Clearing a flag sends
    // {"seen":false}, while a flag the patch does not mention is left out and so not asked for.
    if (patch.*member) set[name] = *(patch.*member);
  }
  // With no messages or no flags to set there is nothing to ask, and the call succeeds without a
  // request.
  if (messages.empty() || set.empty()) co_return std::expected<void, ProviderError>{};
  json body = {{"ids", ids_json(messages)}, {"set", set}};
  QP_CO_LET(auto answer, call("POST", "/messages/flags", std::move(body)));
  // A missing "notFound" counts as empty. A single id in it fails the whole call, although the
  // service has already handled the request by then.
  if (!answer.value("notFound", json::array()).empty()) co_return std::unexpected(ProviderError::not_found());
  co_return std::expected<void, ProviderError>{};
}

ProviderFuture<void> TestKindProvider::set_keywords(std::vector<RemoteRef>, std::vector<std::string>,
                                                    std::vector<std::string>) {
  co_return std::unexpected(ProviderError::unsupported("Keywords"));
}

ProviderFuture<std::vector<RemoteRef>> TestKindProvider::move_messages(std::vector<RemoteRef> messages,
                                                                       RemoteRef target) {
  // The target is checked like the messages, so a move cannot name a folder of another account.
  QP_CO_CHECK(own(target));
  for (const auto& m : messages) {
    QP_CO_CHECK(own(m));
  }
  json body = {{"ids", ids_json(messages)}, {"to", target.remote_id}};
  QP_CO_LET(auto answer, call("POST", "/messages/move", std::move(body)));
  if (!answer.value("notFound", json::array()).empty()) co_return std::unexpected(ProviderError::not_found());
  // Ids survive a move; the revision changes, and the next sync brings it.
  std::vector<RemoteRef> moved;
  for (const auto& m : messages) moved.push_back(RemoteRef{m.account_id, m.remote_id, std::nullopt});
  co_return moved;
}

ProviderFuture<std::vector<RemoteRef>> TestKindProvider::copy_messages(std::vector<RemoteRef>, RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported("Copying messages"));
}

ProviderFuture<void> TestKindProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  for (const auto& m : messages) {
    QP_CO_CHECK(own(m));
  }
  if (messages.empty()) co_return std::expected<void, ProviderError>{};
  if (!permanent) {
    // To the trash: the service's trash folder is "trash".
    RemoteRef trash{account(), "trash", std::nullopt};
    // The move checks ownership again and keeps its own rule for missing messages: an id reported
    // in "notFound" fails a deletion to the trash, while the permanent branch below does not look
    // for one. Moving `messages` away is fine here because this branch returns.
    QP_CO_LET(auto moved, move_messages(std::move(messages), std::move(trash)));
    (void)moved;
    co_return std::expected<void, ProviderError>{};
  }
  // A message already gone is no failure: what was asked for holds.
  json body = {{"ids", ids_json(messages)}};
  // The content of the answer is ignored, but a transport failure, an error status or an answer
  // that is not a JSON object still fails the deletion.
  QP_CO_LET(auto answer, call("POST", "/messages/destroy", std::move(body)));
  (void)answer;
  co_return std::expected<void, ProviderError>{};
}

ProviderFuture<RemoteRef> TestKindProvider::save_draft(RemoteRef, std::string, std::optional<RemoteRef>) {
  co_return std::unexpected(ProviderError::unsupported("Drafts"));
}

ProviderFuture<qc::support::SendReceipt> TestKindProvider::send_message(std::string,
                                                                        qc::support::SmtpEnvelope, bool) {
  co_return std::unexpected(ProviderError::unsupported("Sending"));
}

ProviderFuture<std::vector<RemoteRef>> TestKindProvider::search(qc::support::SearchQuery) {
  co_return std::unexpected(ProviderError::unsupported("Server search"));
}

ProviderFuture<qc::support::MessageState> TestKindProvider::refresh_message_state(RemoteRef message) {
  QP_CO_CHECK(own(message));
  // The header and the raw text take two requests. The header comes first, so an unknown message
  // or a malformed header ends the call before the text is fetched.
  QP_CO_LET(auto answer, call("GET", "/messages/" + message.remote_id, nullptr));
  auto header = QP_CO_TRY(header_of(answer, account()));
  QP_CO_LET(auto raw, fetch_raw_message(message));
  qc::support::MessageState state;
  state.raw = std::move(raw);
  state.received_at = header.received_at;
  state.flags = header.flags;
  // A header names exactly one folder, so the list always has one entry.
  state.folders.push_back(header.folder);
  co_return state;
}

ProviderFuture<qc::support::ImportOutcome> TestKindProvider::import_message(RemoteRef,
                                                                            qc::support::MessageImport) {
  co_return std::unexpected(ProviderError::unsupported(qc::provider::kFeatureMailImport));
}

std::shared_ptr<qc::provider::AccountProvider> make_test_kind_provider(
    std::shared_ptr<const qc::support::AccountSettings> settings,
    std::optional<qc::identity::LocalId> account) {
  // The settings given here serve until connect() replaces them. No credentials are passed, so
  // requests answer SignInRequired until connect() has stored a password.
  return std::make_shared<TestKindProvider>(std::move(settings), account);
}

}  // namespace quillpost_test_kind
