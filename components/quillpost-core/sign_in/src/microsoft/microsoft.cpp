/*
 * Turns a stored Microsoft grant into short-lived access tokens, and holds the scope, grant,
 * keychain name and token answer helpers that the browser sign-in uses as well. On a cache miss,
 * access_token reads the grant from the keychain, posts its refresh token, parses the answer,
 * checks the user through the profile reader, stores a replaced refresh token and then fills the
 * cache. The refresh gate is taken before the cache lock, and both stay held until the call ends.
 * Keychain and token endpoint failures are sorted into temporary ones and ones that need a new
 * sign-in.
 */
#include "quillpost_core/sign_in/microsoft/microsoft.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "google_oauth/strict_json.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/unicode.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core::microsoft {

namespace asio = boost::asio;
namespace http = quillpost_net::http;
namespace provider = quillpost_contracts::provider;
using provider::ProviderError;

namespace {

constexpr std::string_view kGraphPrefix = "https://graph.microsoft.com/";
constexpr std::uint64_t kMaxTokenAnswer = 131072;

CoreError invalid_answer() { return protocol_error("Microsoft sign-in returned an invalid response"); }
ProviderError sign_in_required() { return ProviderError::auth(provider::AuthError::SignInRequired); }
ProviderError unavailable() {
  return ProviderError::network("Microsoft authorization temporarily unavailable");
}
// A token is handed out until 60 s before the end of its stated lifetime; a shorter one not at all.
quillpost_platform::Clock::SteadyTime token_expiry(quillpost_platform::Clock::SteadyTime now,
                                                   std::uint64_t expires_in) {
  // 3600 gives 3540 s. 60 or less gives now itself, which the strict comparison in access_token
  // already counts as expired. The test comes before the subtraction because expires_in is
  // unsigned and would wrap.
  return now + std::chrono::seconds(expires_in > 60 ? expires_in - 60 : 0);
}
ProviderError invalid_graph() {
  return ProviderError::protocol("Invalid Microsoft Graph response or continuation");
}

bool usable_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && sign_in::free_of_controls(text);
}

}  // namespace

std::expected<std::shared_ptr<http::HttpClient>, CoreError> microsoft_http_client(
    asio::any_io_executor executor) {
  http::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(30);
  auto client = http::HttpClient::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(invalid_answer());
  return std::move(*client);
}

// Just the retryable flag decides; the code and text of the failure are dropped.
ProviderError refresh_unavailable_error(const CoreError& failure) {
  return failure.retryable ? unavailable() : sign_in_required();
}

std::string microsoft_scope(bool full_access) {
  const std::vector<std::string> names =
      full_access
          ? std::vector<std::string>{"Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite", "User.Read"}
          : std::vector<std::string>{"Mail.Read", "User.Read"};
  std::string text;
  // The Graph permissions carry the resource prefix, while offline_access stands bare at the end.
  // It is the scope that asks for a refresh token, without which no grant could be kept.
  for (const auto& name : names) text += std::string(kGraphPrefix) + name + " ";
  return text + "offline_access";
}

// decode_grant demands all five members under these names, so renaming one here makes entries
// already in the keychain unreadable and sends their users back to sign in.
std::string encode_grant(const Grant& grant) {
  namespace json = quillpost_contracts::json;
  std::string out = "{\"version\":";
  json::write_unsigned(out, grant.version);
  out += ",\"client\":";
  json::write_string(out, grant.client);
  out += ",\"user\":";
  json::write_string(out, grant.user);
  out += ",\"email\":";
  json::write_string(out, grant.email);
  out += ",\"refresh\":";
  json::write_string(out, grant.refresh);
  out += '}';
  return out;
}

std::optional<Grant> decode_grant(std::string_view text) {
  auto tree = sign_in_json::parse_strict(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  auto version = tree->find("version");
  // The bound keeps the cast to eight bits below exact: 257 would otherwise turn into 1 and pass
  // for the current version.
  if (version == tree->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > 255)
    return std::nullopt;
  // The four reads share this flag, which is looked at once after them; a missing member shows as
  // an empty optional instead.
  bool wrong = false;
  auto client = sign_in_json::optional_text(*tree, "client", wrong);
  auto user = sign_in_json::optional_text(*tree, "user", wrong);
  auto email = sign_in_json::optional_text(*tree, "email", wrong);
  auto refresh = sign_in_json::optional_text(*tree, "refresh", wrong);
  if (wrong || !client || !user || !email || !refresh) return std::nullopt;
  return Grant{static_cast<std::uint8_t>(version->get<std::uint64_t>()), std::move(*client), std::move(*user),
               std::move(*email), std::move(*refresh)};
}

std::string microsoft_credential_key(std::string_view profile_key, std::string_view client_id,
                                     std::string_view user_id) {
  namespace identity = quillpost_contracts::identity;
  // Sign-in, refresh and removal each derive the entry's name here, so a changed format would
  // leave existing entries unfound. A registration id holds no colon, so two different pairs
  // cannot join to the same text.
  const std::string joined = std::string(client_id) + ":" + std::string(user_id);
  return "quillpost/profile-" + std::string(profile_key) + "/microsoft-" +
         identity::fingerprint_to_hex(identity::fingerprint_of(joined)) + "/oauth-v1";
}

namespace {

// The permissions of a "scope" text: its pieces between runs of Unicode white space, each without the
// Graph resource prefix.
std::vector<std::string> granted_permissions(std::string_view scope) {
  std::vector<std::string> granted;
  std::string piece;
  const auto take = [&] {
    // Prefixed and bare names come out alike, so the checks in parse_token_response compare short
    // names such as Mail.Read.
    if (piece.starts_with(kGraphPrefix)) piece.erase(0, kGraphPrefix.size());
    if (!piece.empty()) granted.push_back(std::move(piece));
    // A moved-from string has an unspecified value, so it is emptied before the next piece is
    // collected.
    piece.clear();
  };
  // JSON texts are well-formed UTF-8, so every code point is one whole sequence.
  for (const char32_t c : quillpost_platform::unicode::decode_utf8(scope).value_or(std::vector<char32_t>{})) {
    if (quillpost_platform::unicode::is_white_space(c))
      take();
    else
      quillpost_platform::unicode::append_utf8(piece, c);
  }
  // The last piece has no white space after it and would be lost without this call.
  take();
  return granted;
}

}  // namespace

// Serves both the code exchange and the refresh, so a refresh whose permissions no longer fit the
// access mode is refused just as a sign-in is.
std::expected<TokenAnswer, CoreError> parse_token_response(std::string_view body, bool full_access) {
  // Plain JSON: a member given twice counts with its last value (only the registration is read strictly).
  const nlohmann::json tree = quillpost_contracts::json::parse_limited_or_discarded(body);
  if (tree.is_discarded()) return std::unexpected(invalid_answer());
  // A top level other than an object has no members.
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& answer = tree.is_object() ? tree : none;
  const auto text_of = [&answer](const char* name) -> const std::string* {
    const auto found = answer.find(name);
    return found != answer.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* type = text_of("token_type");
  if (!type || !sign_in::ascii_iequals(*type, "bearer")) return std::unexpected(invalid_answer());

  // What was granted decides before the rest of the answer is looked at: an answer without the
  // permissions is refused as such, however its tokens look. A scope that is not a text grants nothing.
  const std::string* scope = text_of("scope");
  const std::vector<std::string> granted = scope ? granted_permissions(*scope) : std::vector<std::string>{};
  auto has = [&](std::string_view name) {
    return std::find(granted.begin(), granted.end(), name) != granted.end();
  };
  bool permitted = false;
  if (full_access) {
    permitted = has("Mail.ReadWrite") && has("Mail.Send") && has("Calendars.ReadWrite") && has("User.Read");
  } else {
    // Read-only access must stay read-only: Mail.Read, User.Read and Mail.Send together are
    // refused, although both needed permissions are there. Extra permissions outside Mail. do not
    // matter.
    const bool writes = std::any_of(granted.begin(), granted.end(), [](const std::string& s) {
      return s.starts_with("Mail.") && s != "Mail.Read";
    });
    permitted = has("Mail.Read") && has("User.Read") && !writes;
  }
  if (!permitted)
    return std::unexpected(
        core_error("PermissionDenied", "Microsoft did not grant the requested permissions", false));

  const std::string* access = text_of("access_token");
  if (!access || !usable_text(*access, 65535)) return std::unexpected(invalid_answer());
  std::optional<std::string> refresh;
  // An absent refresh token is fine, but one that is present and null, empty or not a text spoils
  // the whole answer.
  if (answer.contains("refresh_token")) {
    const std::string* text = text_of("refresh_token");
    if (!text || !usable_text(*text, 65535)) return std::unexpected(invalid_answer());
    refresh = *text;
  }
  const auto expires = answer.find("expires_in");
  // The type is tested before the value is read. 3600 passes; 0, -1, 86401 and the text "3600" do
  // not.
  if (expires == answer.end() || !expires->is_number_unsigned() || expires->get<std::uint64_t>() < 1 ||
      expires->get<std::uint64_t>() > 86400)
    return std::unexpected(invalid_answer());
  return TokenAnswer{*access, std::move(refresh), expires->get<std::uint64_t>()};
}

provider::ProviderFuture<std::string> FixedTokenSource::access_token() { co_return token_; }

// There is no other token to fall back on, so a rejected one is kept and access_token returns it
// again.
asio::awaitable<void> FixedTokenSource::invalidate_token(std::string) { co_return; }

asio::awaitable<std::expected<MicrosoftProfile, ProviderError>> read_microsoft_profile(
    ProfileReader reader, std::string access_token) {
  // Calling an empty reader would throw, so a missing one is answered as a protocol error.
  if (!reader) co_return std::unexpected(invalid_graph());
  QP_CO_LET(auto who, reader(std::make_shared<FixedTokenSource>(std::move(access_token))));
  co_return MicrosoftProfile{std::move(who.first), std::move(who.second)};
}

provider::ProviderFuture<std::string> MicrosoftTokenSource::access_token() {
  auto gate = co_await parts_.shared->refresh_gate.lock();
  if (!gate) co_return std::unexpected(unavailable());
  // invalidate_token takes this lock without the gate, so it waits for a running refresh to end.
  auto cache = co_await cache_lock_.lock();
  if (!cache) co_return std::unexpected(unavailable());
  // Looked at after both locks are held, so calls that queued on this source behind a refresh find
  // its new token and send no second request.
  if (cache_ && parts_.clock->steady_now() < cache_->expires_at) co_return cache_->access_token;

  const std::string& key = parts_.credential_key;
  CredentialStore& keychain = *parts_.credentials;
  // The keychain call blocks, so it runs on the pool. The job is noexcept, where an escaping
  // exception would end the program; the catch turns it into an error. Its references stay valid
  // because this coroutine waits for it.
  auto stored = co_await quillpost_platform::blocking(
      *parts_.blocking_pool, [&]() noexcept -> std::expected<std::optional<std::string>, CoreError> {
        try {
          return keychain.read_secret(key);
        } catch (...) {
          return std::unexpected(protocol_error("Credential worker stopped"));
        }
      });
  if (!stored) co_return std::unexpected(stored.error().retryable ? unavailable() : sign_in_required());
  if (!*stored) co_return std::unexpected(sign_in_required());
  std::optional<Grant> grant = decode_grant(**stored);
  // The entry must match the user and registration this source was made for; an older or foreign
  // grant is never sent to the endpoint.
  if (!grant || grant->version != 1 || grant->user != parts_.user_id || grant->client != parts_.client_id)
    co_return std::unexpected(sign_in_required());

  http::HttpRequest request;
  request.method = "POST";
  request.url = parts_.endpoints.token;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = quillpost_net::form::encode({{"client_id", parts_.client_id},
                                              {"grant_type", "refresh_token"},
                                              {"refresh_token", grant->refresh},
                                              {"scope", microsoft_scope(parts_.full_access)}});
  request.max_body_bytes = kMaxTokenAnswer;
  request.timeout = std::chrono::seconds(30);
  if (!parts_.http) {
    // The client is built on first use; the refresh gate keeps a second refresh from building it again.
    auto built = microsoft_http_client(co_await asio::this_coro::executor);
    if (!built) co_return std::unexpected(refresh_unavailable_error(built.error()));
    parts_.http = std::move(*built);
  }
  auto answer = co_await parts_.http->send(std::move(request));
  if (!answer) {
    // An oversized answer counts as a refusal, other transport failures as temporary.
    if (answer.error().kind == http::HttpErrorKind::TooLarge) co_return std::unexpected(sign_in_required());
    co_return std::unexpected(unavailable());
  }
  if (answer->status == 429 || (answer->status >= 500 && answer->status <= 599))
    co_return std::unexpected(unavailable());
  // What is left, such as a 400 for a revoked refresh token, will not mend by waiting.
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(sign_in_required());
  auto token = parse_token_response(answer->body, parts_.full_access);
  if (!token) co_return std::unexpected(sign_in_required());

  // The profile proves that the token belongs to the account's user.
  QP_CO_LET(auto profile, read_microsoft_profile(parts_.profile, token->access_token));
  // Compared before the keychain write and the cache fill, so a token of another user changes
  // neither.
  if (profile.user_id != parts_.user_id)
    co_return std::unexpected(ProviderError::auth(provider::AuthError::PermissionDenied));

  // The endpoint may replace the refresh token; without a new one the stored entry stays as it is.
  // The write comes before the cache, so a failed write ends the call with no token cached.
  if (token->refresh_token) {
    grant->refresh = *token->refresh_token;
    const std::string text = encode_grant(*grant);
    auto written = co_await quillpost_platform::blocking(
        *parts_.blocking_pool, [&]() noexcept -> std::expected<void, CoreError> {
          try {
            return keychain.store_secret(key, text);
          } catch (...) {
            return std::unexpected(protocol_error("Credential worker stopped"));
          }
        });
    if (!written) co_return std::unexpected(written.error().retryable ? unavailable() : sign_in_required());
  }
  cache_ = Cached{token->access_token, token_expiry(parts_.clock->steady_now(), token->expires_in)};
  co_return token->access_token;
}

asio::awaitable<void> MicrosoftTokenSource::invalidate_token(std::string token) {
  auto cache = co_await cache_lock_.lock();
  if (!cache) co_return;
  // The text is compared because a rejection can arrive late: by then the cache may hold a newer
  // token, which must survive.
  if (cache_ && cache_->access_token == token) cache_.reset();
}

}  // namespace quillpost_core::microsoft
