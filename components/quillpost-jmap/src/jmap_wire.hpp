#pragma once
// The JMAP account's session, transport and wire helpers, shared by the provider's modules and their tests.
// JSON values are nlohmann trees (objects keep each member once, in ascending name order; a member named
// twice keeps its last value).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/server_id_upgrade.hpp"
#include "quillpost_jmap/transport.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_jmap::transport {

using Json = nlohmann::json;
using quillpost_contracts::provider::ProviderError;

inline constexpr std::string_view kCoreCapability = "urn:ietf:params:jmap:core";
inline constexpr std::string_view kMailCapability = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view kSubmissionCapability = "urn:ietf:params:jmap:submission";
inline constexpr std::string_view kCalendarsCapability = "urn:ietf:params:jmap:calendars";
inline constexpr std::uint64_t kResponseLimit = 4 * 1024 * 1024;

using quillpost_net::url::Origin;
// The URL's tuple origin; an empty one (equal to no trusted origin) for URLs without one.
Origin url_origin(const quillpost_net::url::Url& url);

struct SessionAccount {
  std::string id;
  std::string name;  // the id when the server's name is empty or blank
  bool personal = false;
  bool read_only = false;
  bool calendars = false;
};

// The validated session of one connected account; shared read-only once published.
struct JmapSession {
  std::string primary_account_id;
  std::vector<SessionAccount> accounts;  // mail accounts: personal first, then by name, then by id
  std::string state;
  quillpost_net::url::Url api_url;
  // The URL the session document was read from: workspace DAV hrefs resolve against it, and its origin is
  // the only one DAV requests reach.
  quillpost_net::url::Url base_url;
  std::string upload_url_template;
  std::string download_url_template;
  std::string event_source_url_template;
  std::vector<Origin> trusted_origins;  // the session URL's origin first
  std::uint64_t max_size_upload = 1;
  std::uint64_t max_size_request = 1;
  std::uint64_t max_objects_in_get = 1;
  std::uint64_t max_objects_in_set = 1;
  Json capabilities = Json::object();
  Json account_capabilities = Json::object();
  bool read_only = false;
  quillpost_contracts::support::Credentials credentials;
  std::shared_ptr<quillpost_net::http::HttpClient> client;

  const SessionAccount* account(std::string_view id) const;
};

// A record read from JSON: an object as it is, or the array form, whose elements are the values of the
// record's `fields` in their order, as the object of those fields. The last `optional_tail` fields may be
// left out of an array (they are then absent). Nothing for an array shorter than that or longer than
// the record, and for any other value.
std::optional<Json> record_object(const Json& value, std::initializer_list<std::string_view> fields,
                                  std::size_t optional_tail = 0);

// Reads the session resource fetched from `session_url`; `settings` may widen the trusted origins.
std::expected<JmapSession, ProviderError> parse_session(
    const Json& document, const quillpost_net::url::Url& session_url,
    const quillpost_contracts::support::AccountSettings& settings);
bool has_capability(const JmapSession& session, std::string_view capability);
std::expected<quillpost_net::url::Url, ProviderError> expand_url_template(
    std::string_view url_template, const std::vector<std::pair<std::string, std::string>>& values);
std::expected<void, ProviderError> check_trusted_origin(const std::vector<Origin>& origins,
                                                        const quillpost_net::url::Url& url);
std::expected<std::uint64_t, ProviderError> read_server_limit(const Json& core, std::string_view member);
std::expected<quillpost_net::url::Url, ProviderError> upload_url(const JmapSession& session,
                                                                 std::string_view account_id);
std::expected<quillpost_net::url::Url, ProviderError> download_url(const JmapSession& session,
                                                                   std::string_view account_id,
                                                                   std::string_view blob_id,
                                                                   std::string_view name,
                                                                   std::string_view type);
std::expected<quillpost_net::url::Url, ProviderError> event_source_url(const JmapSession& session);

// A UTF-8 text holding a character of general category Cc (U+0000-U+001F, U+007F-U+009F).
bool has_control(std::string_view text);

// Credentials: Password needs a user name without ":" or control characters and a password; Bearer a token
// without control characters; None never passes. Errors: Auth SignInRequired.
std::expected<void, ProviderError> validate_credentials(
    const quillpost_contracts::support::Credentials& credentials);
// Adds the Authorization header (marked sensitive). Credentials travel only to the trusted origins of the
// account; a request to any other origin is refused before it is sent.
std::expected<void, ProviderError> apply_credentials(
    quillpost_net::http::HttpRequest& request, const quillpost_contracts::support::Credentials& credentials,
    const std::vector<Origin>& trusted);

ProviderError map_method_error(const Json& error);
// Timeouts, refused connections, broken exchanges and failed certificate checks or handshakes are all
// Network; the sender never repeats a request after a certificate or handshake failure.
ProviderError map_transport_error(const quillpost_net::http::HttpError& error, std::uint64_t limit);
bool is_idempotent_method(std::string_view method);

// Sends once and reads the answer. An answer that is not a success comes back as its head alone, its body
// unread whatever its length, so that the status decides what the caller reports; a success's body is read
// up to `limit` bytes (an announced or received longer one fails as TooLarge before more is held).
boost::asio::awaitable<std::expected<quillpost_net::http::HttpResponse, quillpost_net::http::HttpError>>
receive(std::shared_ptr<quillpost_net::http::HttpClient> client, quillpost_net::http::HttpRequest request,
        std::uint64_t limit, bool* answered = nullptr);
// Sends with receive, repeating after transport failures other than TLS ones (250 ms, then 750 ms later)
// that came before any answer: a failure while an answer's body is read is not repeated.
boost::asio::awaitable<std::expected<quillpost_net::http::HttpResponse, ProviderError>> send_with_retry(
    std::shared_ptr<quillpost_net::http::HttpClient> client, quillpost_net::http::HttpRequest request,
    std::uint64_t limit);
// Status check, then the body read as one JSON value.
std::expected<Json, ProviderError> read_json_response(const quillpost_net::http::HttpResponse& response);

// One method call to the session's API URL; answers the method's result object. When the server answers a
// method error and `method_error` is given, the error object is also copied there as the server wrote it.
boost::asio::awaitable<std::expected<Json, ProviderError>> call_method(
    std::shared_ptr<const JmapSession> session, std::string account_id, std::string method,
    std::vector<std::string> extra_capabilities, Json arguments, Json* method_error = nullptr);
// Whether a method error refuses the "ifInState" argument itself (invalidArguments naming it).
bool refuses_state_condition(const Json& method_error);

}  // namespace quillpost_jmap::transport

namespace quillpost_jmap {

using transport::Json;
using transport::ProviderError;

std::expected<std::string, ProviderError> required_result_field(const Json& result, std::string_view name);
std::expected<std::vector<std::string>, ProviderError> read_id_list(const Json& result,
                                                                    std::string_view name);

// The longest remote id the provider accepts or hands out.
inline constexpr std::size_t kMaxRemoteIdBytes = 1024;
// A remote id of 1 to kMaxRemoteIdBytes bytes without control characters (U+0000-U+001F, U+007F-U+009F).
// Error: Protocol "Invalid remote item ID".
std::expected<void, ProviderError> check_remote_id(std::string_view id);
// The check every operation applies to a reference it is given, before its account is resolved: the
// reference belongs to `account`, the local account the provider serves (else Auth PermissionDenied,
// whatever its id), and its id passes check_remote_id. The revision is not looked at.
std::expected<void, ProviderError> validate_remote_ref(quillpost_contracts::identity::LocalId account,
                                                       const quillpost_contracts::identity::RemoteRef& ref);

// The mark every remote id of the current form begins with.
inline constexpr std::string_view kRemoteIdForm = "j1:";
// "j1:" + byte length of the account id + ":" + account id + ":" + object id.
std::string encode_remote_id(std::string_view account_id, std::string_view object_id);
// Each id of `account_id` in that form, in order (ids of the primary account too).
std::vector<std::string> qualify_remote_ids(std::vector<std::string> ids, std::string_view account_id);
// The two halves of a remote id, as slices of the texts they were read from.
struct RemoteIdParts {
  std::string_view account_id;
  std::string_view object_id;
};
// Reads a remote id. A text that does not begin with "j1:" names an object of `default_account`, the whole
// text being its id (ids stored before they named their account, the calendars' ids in the primary account
// and the listing's virtual "jv:" folders). After "j1:" come the account id's byte length (decimal digits,
// "+" and leading zeros allowed, at least 1), ":", the account id, ":" and an object id of at least one byte.
// Error: Protocol "Invalid JMAP remote ID".
std::expected<RemoteIdParts, ProviderError> decode_remote_id(std::string_view remote_id,
                                                             std::string_view default_account);
struct ResolvedId {
  std::string account_id;
  std::string object_id;
};
// Decodes a remote id, the default account being the session's primary one, and checks its account against
// the session. Errors: Protocol "Invalid JMAP remote ID"; Auth PermissionDenied for an account the session
// does not hold.
std::expected<ResolvedId, ProviderError> resolve_remote_id(const transport::JmapSession& session,
                                                           std::string_view remote_id);
// The check every operation applies to a reference it is given: validate_remote_ref for `account`, the local
// account the provider serves, then resolve_remote_id; their errors unchanged.
std::expected<ResolvedId, ProviderError> resolve_remote_ref(
    quillpost_contracts::identity::LocalId account, const transport::JmapSession& session,
    const quillpost_contracts::identity::RemoteRef& ref);
// Ids stored before they named their JMAP account (the bare mailbox or email id) take the prefix of the
// account of the first folder of `listed` (a folder listing) that is the user's own and in the current
// form. None when no such folder is listed, a listing of shared folders only, say.
std::optional<quillpost_contracts::support::ServerIdUpgrade> folder_id_upgrade(
    const std::vector<quillpost_contracts::support::RemoteFolder>& listed);

std::string date_time_text(quillpost_contracts::DateTime value);

}  // namespace quillpost_jmap
