// JMAP requests: credentials, status and error mapping, the retrying sender and the one-method call.

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jmap_wire.hpp"
#include "protocol_errors.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::transport {

// A UTF-8 text holding a character of general category Cc (U+0000-U+001F, U+007F-U+009F).
bool has_control(std::string_view text) {
  // The scan works on bytes, not decoded characters: the lower controls and DEL are single bytes
  // in UTF-8, and U+0080-U+009F are encoded as C2 followed by 80-9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The second byte decides: C2 85 (next line) is a control, C2 A0 (no-break space) is not. A C2
    // that ends the text has no second byte to judge and does not count as a control.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

using quillpost_contracts::provider::AuthError;
using quillpost_net::http::HttpError;
using quillpost_net::http::HttpErrorKind;
using quillpost_net::http::HttpRequest;
using quillpost_net::http::HttpResponse;

using quillpost_jmap::errors::protocol;

}  // namespace

// Judges only the form of the credentials, with no request sent. A malformed password or bearer
// set and a set of neither kind get the same answer, SignInRequired.
std::expected<void, ProviderError> validate_credentials(
    const quillpost_contracts::support::Credentials& credentials) {
  auto refuse = std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  if (const auto* password = credentials.if_password()) {
    // Basic authentication joins name and password with a colon and splits at the first one, so
    // the name "a:b" with the password "c" would be read as name "a" and password "b:c". The
    // password itself may hold colons; it is only refused when empty.
    if (password->username.empty() || password->username.find(':') != std::string::npos ||
        has_control(password->username) || password->password.empty())
      return refuse;
    return {};
  }
  if (const auto* bearer = credentials.if_bearer()) {
    // The token is written into the header as it stands, so a control character such as a line
    // break is refused here, before any request is built from it.
    if (bearer->access_token.empty() || has_control(bearer->access_token)) return refuse;
    return {};
  }
  return refuse;
}

// Needs request.url to be set already. Credentials of neither kind leave the request without an
// Authorization header and still succeed; refusing them is the work of validate_credentials.
std::expected<void, ProviderError> apply_credentials(
    HttpRequest& request, const quillpost_contracts::support::Credentials& credentials,
    const std::vector<Origin>& trusted) {
  auto url = quillpost_net::url::parse(request.url);
  if (!url) return std::unexpected(protocol("Invalid HTTPS endpoint"));
  // Must stay ahead of the header below: a request for an origin outside the list returns here
  // without ever having carried the password or token.
  if (auto ok = check_trusted_origin(trusted, *url); !ok) return ok;
  if (const auto* password = credentials.if_password()) {
    request.headers.set(
        "Authorization",
        "Basic " + quillpost_platform::base64_encode(password->username + ":" + password->password), true);
  } else if (const auto* bearer = credentials.if_bearer()) {
    // A token with a byte a header may not hold makes the client refuse the request as invalid.
    request.headers.set("Authorization", "Bearer " + bearer->access_token, true);
  }
  return {};
}

// The value comes from the server and may have any shape, so its form is checked before the type
// is read. A malformed error and an unknown type end in the same general protocol error.
ProviderError map_method_error(const Json& error) {
  if (!error.is_object() || !error.contains("type") || !error["type"].is_string())
    return protocol("JMAP server rejected the operation");
  const std::string type = error["type"].get<std::string>();
  if (type == "notFound" || type == "blobNotFound" || type == "accountNotFound")
    return ProviderError::not_found();
  if (type == "tooLarge") return ProviderError::too_large(kBlobLimit);
  if (type == "forbidden" || type == "accountReadOnly")
    return ProviderError::auth(AuthError::PermissionDenied);
  if (type == "forbiddenToSend") return ProviderError::sender_forbidden();
  if (type == "overQuota") return protocol("Account storage quota is exceeded");
  if (type == "serverFail" || type == "serverUnavailable")
    return ProviderError::network("Mail server could not complete the operation");
  // These types all become one conflict, so a caller has a single kind to handle when its view of
  // the server's state no longer fits.
  if (type == "stateMismatch" || type == "alreadyExists" || type == "tooManyChanges" ||
      type == "cannotCalculateChanges")
    return ProviderError::conflict();
  if (type == "unknownMethod" || type == "unknownCapability" || type == "accountNotSupportedByMethod")
    return ProviderError::unsupported("JMAP server method");
  return protocol("JMAP server rejected the operation");
}

// The limit is used only for TooLarge and should be the one the request was received with, since
// it is the size reported to the caller. Kinds without a case of their own, Cancelled among them,
// become a general network failure.
ProviderError map_transport_error(const HttpError& error, std::uint64_t limit) {
  switch (error.kind) {
    case HttpErrorKind::Timeout:
      return ProviderError::network("Mail server request timed out");
    case HttpErrorKind::Tls:
      return ProviderError::network("Cannot establish a trusted HTTPS connection to the mail server");
    case HttpErrorKind::Connect:
      return ProviderError::network("Could not connect to the mail server");
    case HttpErrorKind::TooLarge:
      return ProviderError::too_large(limit);
    default:
      return ProviderError::network("Mail server connection failed");
  }
}

// Tells a server that refuses the ifInState argument itself from one that reports a changed state.
// The object test comes first because value() throws on other JSON types; a missing type yields
// null, which compares unequal and gives false.
bool refuses_state_condition(const Json& method_error) {
  if (!method_error.is_object() || method_error.value("type", Json()) != "invalidArguments") return false;
  auto named = method_error.find("arguments");
  return named != method_error.end() && named->is_array() &&
         std::ranges::any_of(*named, [](const Json& name) { return name == "ifInState"; });
}

// The verb is the text after the last slash: "Email/get" gives "get" and true, "Email/set" gives
// "set" and false. A name without a slash or with an unlisted verb counts as a change, so
// call_method sends it only once.
bool is_idempotent_method(std::string_view method) {
  auto slash = method.rfind('/');
  if (slash == std::string_view::npos) return false;
  auto verb = method.substr(slash + 1);
  return verb == "get" || verb == "query" || verb == "changes" || verb == "queryChanges";
}

// Gathers a success body in state shared with the sink, then picks one of three outcomes: a status
// outside 200-299 comes back as a response with an empty body, an oversized body as TooLarge, and
// the rest is the client's own result. When given, `answered` reports whether a head arrived, even
// if the call failed.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> receive(
    std::shared_ptr<quillpost_net::http::HttpClient> client, HttpRequest request, std::uint64_t limit,
    bool* answered) {
  struct Received {
    quillpost_net::http::HttpResponseHead head;
    bool refused = false;  // a status that is not a success: its body is not read
    bool too_large = false;
    std::string body;
  };
  // The sink moves into the request and the request into the client, so the callbacks hold this
  // state through a shared pointer and it lives as long as either side needs it.
  auto received = std::make_shared<Received>();
  quillpost_net::http::BodySink sink;
  sink.on_head = [received, limit](const quillpost_net::http::HttpResponseHead& head) {
    received->head = head;
    // Returning false stops the transfer, and the flag records why. The status itself is judged
    // later, by check_http_status in the callers.
    if (head.status < 200 || head.status > 299) {
      received->refused = true;
      return false;
    }
    // A declared length over the limit is refused before any body is taken. on_data still counts
    // the real bytes, as the length may be absent.
    if (head.content_length && *head.content_length > limit) {
      received->too_large = true;
      return false;
    }
    // The reservation is capped at 65536 bytes, so a large declared length alone does not cause a
    // large allocation: 500 declared bytes reserve 500, three million reserve 65536.
    if (head.content_length)
      received->body.reserve(std::min<std::uint64_t>({*head.content_length, limit, 65536}));
    return true;
  };
  sink.on_data = [received, limit](std::string_view data) {
    // Subtracting avoids a sum that could overflow, and cannot wrap because the body is never let
    // past the limit. With a limit of 100 and 90 bytes held, a piece of 10 fits and one of 11 is
    // refused.
    if (data.size() > limit - received->body.size()) {
      received->too_large = true;
      return false;
    }
    received->body.append(data);
    return true;
  };
  request.sink = std::move(sink);
  // The sink holds the body to `limit`; the client's own cap would judge an error answer's body too.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto sent = co_await client->send(std::move(request));
  // A status of 0 stands for no head received. send_with_retry relies on this to tell a failed
  // connection from a broken body.
  if (answered != nullptr) *answered = received->head.status != 0;
  // The two flags are looked at before `sent`, because a transfer stopped by the sink may be
  // reported by the client as a failure of its own, which would hide the real reason.
  if (received->refused) {
    HttpResponse refused;
    static_cast<quillpost_net::http::HttpResponseHead&>(refused) = std::move(received->head);
    co_return refused;
  }
  if (received->too_large) co_return std::unexpected(HttpError{HttpErrorKind::TooLarge, false, "", 0});
  auto response = QP_CO_TRY(std::move(sent));
  response.body = std::move(received->body);
  co_return response;
}

// Makes at most three attempts, waiting 250 ms after the first failure and 750 ms after the
// second; the third failure is returned. An error status is a response, not a failure, so it is
// not repeated. Use it only for requests that may reach the server twice.
boost::asio::awaitable<std::expected<HttpResponse, ProviderError>> send_with_retry(
    std::shared_ptr<quillpost_net::http::HttpClient> client, HttpRequest request, std::uint64_t limit) {
  static constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(250),
                                                          std::chrono::milliseconds(750)};
  for (std::size_t attempt = 0;; ++attempt) {
    bool answered = false;
    // The request is passed as a copy, since receive consumes it and installs a new sink with
    // fresh state for each attempt.
    auto response = co_await receive(client, request, limit, &answered);
    if (response) co_return std::move(*response);
    // A failure while the answer's body is read is the read's, which is not repeated; a request the caller
    // cancelled is not sent again behind its back.
    if (answered || response.error().kind == HttpErrorKind::Tls ||
        response.error().kind == HttpErrorKind::TooLarge ||
        response.error().kind == HttpErrorKind::Cancelled || attempt == std::size(kDelays))
      co_return std::unexpected(map_transport_error(response.error(), limit));
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, kDelays[attempt]);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The status is judged before the body, so an error answer is reported by its status and not as
// invalid JSON.
std::expected<Json, ProviderError> read_json_response(const HttpResponse& response) {
  QP_CHECK(check_http_status(response));
  if (response.body.size() > kResponseLimit) return std::unexpected(ProviderError::too_large(kResponseLimit));
  Json value = quillpost_contracts::json::parse_limited_or_discarded(response.body);
  if (value.is_discarded()) return std::unexpected(protocol("Server returned invalid JSON"));
  return value;
}

// Sends one method call and returns the arguments of its single matching response. `method_error`,
// when given, receives the server's error object only if the server answered with a method error;
// on other failures it is left as it was.
boost::asio::awaitable<std::expected<Json, ProviderError>> call_method(
    std::shared_ptr<const JmapSession> session, std::string account_id, std::string method,
    std::vector<std::string> extra_capabilities, Json arguments, Json* method_error) {
  if (!session->account(account_id))
    co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  if (!arguments.is_object()) co_return std::unexpected(protocol("JMAP arguments must be an object"));
  // Overwrites any accountId the caller put in, so the account checked above, the one sent and the
  // one compared in the answer are the same.
  arguments["accountId"] = account_id;
  Json using_list = Json::array({std::string(kCoreCapability), std::string(kMailCapability)});
  for (const auto& capability : extra_capabilities) {
    if (!has_capability(*session, capability))
      co_return std::unexpected(ProviderError::unsupported("JMAP method capability"));
    // A caller may name a capability that is already listed, such as the mail one; it is sent
    // once.
    if (std::ranges::find(using_list, Json(capability)) == using_list.end()) using_list.push_back(capability);
  }
  Json request_body = Json::object();
  request_body["using"] = std::move(using_list);
  // The tag "qp0" ties the answer to this call. The response loop below looks for the same text,
  // so both must change together.
  request_body["methodCalls"] = Json::array({Json::array({method, std::move(arguments), "qp0"})});
  std::string body;
  try {
    // dump() throws when a string is not valid UTF-8; the exception is turned into an error result
    // here instead of leaving the coroutine.
    body = request_body.dump();
  } catch (const Json::exception&) {
    co_return std::unexpected(protocol("Cannot encode JMAP request"));
  }
  // The smaller of the server's announced request size and kResponseLimit applies, and the body is
  // measured against it before anything is sent.
  const std::uint64_t request_limit = std::min<std::uint64_t>(session->max_size_request, kResponseLimit);
  if (body.size() > request_limit) co_return std::unexpected(ProviderError::too_large(request_limit));

  HttpRequest request;
  request.method = "POST";
  request.url = session->api_url.href();
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  // A change, a submission or an import goes out once, also below this code: an answer lost with the
  // connection is a network failure, never a second request.
  request.repeatable = is_idempotent_method(method);
  QP_CO_CHECK(apply_credentials(request, session->credentials, session->trusted_origins));
  std::expected<HttpResponse, ProviderError> response;
  if (is_idempotent_method(method)) {
    response = co_await send_with_retry(session->client, std::move(request), kResponseLimit);
  } else {
    // No `answered` pointer is passed: with no retry to decide on, it does not matter how far the
    // request got.
    auto sent = co_await receive(session->client, std::move(request), kResponseLimit);
    if (sent) {
      response = std::move(*sent);
    } else {
      response = std::unexpected(map_transport_error(sent.error(), kResponseLimit));
    }
  }
  const auto received = QP_CO_TRY(std::move(response));
  auto answer = QP_CO_TRY(read_json_response(received));
  if (!answer.is_object() || !answer.contains("methodResponses") || !answer["methodResponses"].is_array())
    co_return std::unexpected(protocol("JMAP method responses are missing"));
  std::optional<Json> match;
  // The loop runs on after a match, so a later error or a second response of the same name under
  // this tag still fails the call.
  for (const Json& element : answer["methodResponses"]) {
    if (!element.is_array() || element.size() != 3)
      co_return std::unexpected(protocol("Malformed JMAP method response"));
    if (element[2] != "qp0" || !element[0].is_string()) continue;
    const std::string name = element[0].get<std::string>();
    if (name == "error") {
      if (method_error != nullptr) *method_error = element[1];
      co_return std::unexpected(map_method_error(element[1]));
    }
    // One JMAP call may yield further responses under the same tag with other method names. They
    // are passed over, not treated as errors.
    if (name != method) continue;
    if (match) co_return std::unexpected(protocol("Duplicate JMAP method response"));
    if (!element[1].is_object()) co_return std::unexpected(protocol("Malformed JMAP result"));
    auto owner = element[1].find("accountId");
    if (owner == element[1].end() || !owner->is_string() || owner->get<std::string>() != account_id)
      co_return std::unexpected(protocol("JMAP response belongs to another account"));
    match = element[1];
  }
  if (!match) co_return std::unexpected(protocol("JMAP response does not match the request"));
  co_return std::move(*match);
}

}  // namespace quillpost_jmap::transport

namespace quillpost_jmap {

// A result that is no object, a missing field and a field that is no string all give the same
// error. An empty string is accepted.
std::expected<std::string, ProviderError> required_result_field(const Json& result, std::string_view name) {
  if (result.is_object()) {
    auto it = result.find(std::string(name));
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(ProviderError::protocol("JMAP result field is missing"));
}

// One entry that is not a string fails the whole list, so a caller does not work with a partial
// one. An empty array is valid, a missing member is not.
std::expected<std::vector<std::string>, ProviderError> read_id_list(const Json& result,
                                                                    std::string_view name) {
  if (!result.is_object() || !result.contains(std::string(name)))
    return std::unexpected(ProviderError::protocol("JMAP ID list is missing"));
  const Json& list = result[std::string(name)];
  if (!list.is_array()) return std::unexpected(ProviderError::protocol("Malformed JMAP ID list"));
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const Json& id : list) {
    if (!id.is_string()) return std::unexpected(ProviderError::protocol("Malformed JMAP ID list"));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The length is counted in bytes, not characters, and exactly kMaxRemoteIdBytes is still allowed.
std::expected<void, ProviderError> check_remote_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRemoteIdBytes || transport::has_control(id))
    return std::unexpected(ProviderError::protocol("Invalid remote item ID"));
  return {};
}

// The account is compared first, so a reference of another local account gets PermissionDenied
// whatever its ID looks like.
std::expected<void, ProviderError> validate_remote_ref(quillpost_contracts::identity::LocalId account,
                                                       const quillpost_contracts::identity::RemoteRef& ref) {
  if (ref.account_id != account)
    return std::unexpected(ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  return check_remote_id(ref.remote_id);
}

// The length in front lets an account ID hold a colon itself. Account "a:1" and object "m7" give
// the form prefix followed by "3:a:1:m7", which decode_remote_id splits by count and not by
// searching.
std::string encode_remote_id(std::string_view account_id, std::string_view object_id) {
  std::string out(kRemoteIdForm);
  out += std::to_string(account_id.size());
  out += ':';
  out += account_id;
  out += ':';
  out += object_id;
  return out;
}

// Apply this once to IDs as the server gave them; an ID that is already encoded would be wrapped a
// second time.
std::vector<std::string> qualify_remote_ids(std::vector<std::string> ids, std::string_view account_id) {
  for (auto& id : ids) id = encode_remote_id(account_id, id);
  return ids;
}

// An ID without the form prefix is taken whole as an object of the default account. With it,
// "2:a1:m7" after the prefix gives account "a1" and object "m7".
std::expected<RemoteIdParts, ProviderError> decode_remote_id(std::string_view remote_id,
                                                             std::string_view default_account) {
  if (!remote_id.starts_with(kRemoteIdForm)) return RemoteIdParts{default_account, remote_id};
  auto invalid = std::unexpected(ProviderError::protocol("Invalid JMAP remote ID"));
  std::string_view rest = remote_id.substr(kRemoteIdForm.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return invalid;
  std::string_view digits = rest.substr(0, colon);
  // from_chars accepts no plus sign, so a single one is dropped first: "+2" reads as 2, while
  // "++2" is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The number must fill everything up to the colon, so "2x" is refused, as are an overflowing
  // number and a length of zero, which would mean an empty account.
  if (ec != std::errc() || end != digits.data() + digits.size() || length == 0) return invalid;
  rest.remove_prefix(colon + 1);
  // The order matters: length is at least 1 here, so passing the first test means two or more
  // characters remain and the subtraction cannot wrap. The second test demands an object ID: "a1:"
  // with length 2 has size 3, and 2 > 1 refuses it.
  if (rest.size() <= length || length > rest.size() - 2 || rest[length] != ':') return invalid;
  return RemoteIdParts{rest.substr(0, length), rest.substr(length + 1)};
}

// An account named inside the ID must be one of the session's; otherwise the ID is refused before
// a request is made for it.
std::expected<ResolvedId, ProviderError> resolve_remote_id(const transport::JmapSession& session,
                                                           std::string_view remote_id) {
  auto parts = QP_TRY(decode_remote_id(remote_id, session.primary_account_id));
  if (!session.account(parts.account_id))
    return std::unexpected(ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  return ResolvedId{std::string(parts.account_id), std::string(parts.object_id)};
}

std::expected<ResolvedId, ProviderError> resolve_remote_ref(
    quillpost_contracts::identity::LocalId account, const transport::JmapSession& session,
    const quillpost_contracts::identity::RemoteRef& ref) {
  QP_CHECK(validate_remote_ref(account, ref));
  return resolve_remote_id(session, ref.remote_id);
}

// Takes the first folder that is not shared and whose ID decodes; shared folders are left out
// because they may name another account. Without such a folder there is nothing to upgrade.
std::optional<quillpost_contracts::support::ServerIdUpgrade> folder_id_upgrade(
    const std::vector<quillpost_contracts::support::RemoteFolder>& listed) {
  for (const auto& folder : listed) {
    if (folder.is_shared) continue;
    if (!folder.remote.remote_id.starts_with(kRemoteIdForm)) continue;
    auto own = decode_remote_id(folder.remote.remote_id, {});
    if (!own) continue;
    // Encoding an empty object ID yields just the part in front of it: for account "a1" the pair
    // is the bare form prefix and that prefix followed by "2:a1:".
    return quillpost_contracts::support::ServerIdUpgrade{std::string(kRemoteIdForm),
                                                         encode_remote_id(own->account_id, "")};
  }
  return std::nullopt;
}

std::string date_time_text(quillpost_contracts::DateTime value) {
  return quillpost_contracts::json::format_date_time(value);
}

}  // namespace quillpost_jmap
