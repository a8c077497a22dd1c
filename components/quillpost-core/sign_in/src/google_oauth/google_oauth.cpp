/*
 * Defines what is accepted as a Google registration, scope list, token response, identity and
 * stored grant, and builds the OAuth client and the names its grants are filed under. A
 * registration is parsed and checked before it goes into GoogleOAuth::create; a token response
 * passes the scope test before its other members are judged. For stored grants, read_grant_json
 * settles only the shape, and check_stored_grant then compares the values with the expected
 * account and client. Most refusals share config_invalid_error, so the caller does not learn which
 * check failed.
 */
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "sign_in/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "google_oauth/strict_json.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::google_oauth {

namespace provider = quillpost_contracts::provider;
using quillpost_platform::Clock;

namespace {

// Limits the registration document; exactly 65536 bytes is still accepted.
constexpr std::size_t kMaxDocumentBytes = 65536;
// Limits whatever goes through is_token_text: client secrets, access tokens and refresh tokens.
constexpr std::size_t kMaxTokenBytes = 16384;
// An older address that a registration may still name in auth_uri. It is only compared with, and
// is not stored in the result.
constexpr std::string_view kAuthorizationV1 = "https://accounts.google.com/o/oauth2/auth";

using sign_in::is_control;

// Upper-case digits are refused, so a profile key has a single spelling and cannot lead to two
// different entry names.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The registration document's tree: a second "installed", or a second of the four members read inside it,
// refuses the document; any other member may repeat, since it is skipped without being checked.
std::optional<nlohmann::json> parse_registration_tree(std::string_view document) {
  static const std::set<std::string, std::less<>> kRead = {"client_id", "client_secret", "auth_uri",
                                                           "token_uri"};
  // One entry for each object still open. opened_by is the key that was read last before the
  // object began, and keys collects the names seen in it so far.
  struct Level {
    std::string opened_by;
    std::set<std::string> keys;
  };
  std::vector<Level> levels;
  std::string last_key;
  bool refused = false;
  auto check = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      // The parser reports a key before its value, so last_key names the object that starts here.
      // The root has no key and gets an empty name.
      levels.push_back({levels.empty() ? std::string() : last_key, {}});
    } else if (event == Event::object_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (event == Event::key && !levels.empty()) {
      last_key = parsed.get<std::string>();
      // Depth 1 is the root and depth 2 an object opened under "installed". In
      // {"installed":{"client_id":"a","client_id":"b"}} the second client_id fails to insert at
      // depth 2 and sets refused; a repeated "project_id" there does not.
      const bool checked =
          (levels.size() == 1 && last_key == "installed") ||
          (levels.size() == 2 && levels.back().opened_by == "installed" && kRead.contains(last_key));
      if (!levels.back().keys.insert(last_key).second && checked) refused = true;
    }
    // Returning true keeps the value in the tree. The duplicate is judged after parsing through
    // refused, because the finished tree holds one value per key and no longer shows the repeat.
    return true;
  };
  nlohmann::json value = quillpost_contracts::json::parse_limited_or_discarded(document, check);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// The order is relied on elsewhere: google_mobile_scopes takes the first six entries, and
// scopes_cover reads the email scope at index 1 and the Gmail scope at index 2. Insert or reorder
// entries only together with those two.
const std::vector<std::string>& google_full_scopes() {
  static const std::vector<std::string> scopes{
      "openid",
      "https://www.googleapis.com/auth/userinfo.email",
      "https://www.googleapis.com/auth/gmail.modify",
      "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
      "https://www.googleapis.com/auth/calendar.events",
      "https://www.googleapis.com/auth/contacts",
      "https://www.googleapis.com/auth/tasks",
  };
  return scopes;
}

// Takes indexes 0 to 5 of the full list, which leaves out the tasks scope at index 6.
const std::vector<std::string>& google_mobile_scopes() {
  static const std::vector<std::string> scopes(google_full_scopes().begin(),
                                               google_full_scopes().begin() + 6);
  return scopes;
}

// Read-only counterparts of the full list. It uses the short name "email", which scopes_cover
// treats as equal to the userinfo.email address.
const std::vector<std::string>& google_migration_scopes() {
  static const std::vector<std::string> scopes{
      "openid",
      "email",
      "https://www.googleapis.com/auth/gmail.readonly",
      "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
      "https://www.googleapis.com/auth/calendar.events.readonly",
      "https://www.googleapis.com/auth/contacts.readonly",
      "https://www.googleapis.com/auth/tasks.readonly",
  };
  return scopes;
}

const std::vector<std::string>& google_deletion_scopes() {
  // Copies the full list and appends the wide Gmail scope, keeping gmail.modify in the request.
  // Built once, on the first call.
  static const std::vector<std::string> scopes = [] {
    auto all = google_full_scopes();
    all.emplace_back(kFullGmailScope);
    return all;
  }();
  return scopes;
}

// The authorization address here differs from kAuthorizationV1; with these endpoints,
// parse_client_registration accepts either one as auth_uri.
GoogleEndpoints google_endpoints() {
  return GoogleEndpoints{
      .authorization = "https://accounts.google.com/o/oauth2/v2/auth",
      .token = "https://oauth2.googleapis.com/token",
      .userinfo = "https://openidconnect.googleapis.com/v1/userinfo",
      .gmail_profile = "https://gmail.googleapis.com/gmail/v1/users/me/profile",
  };
}

CoreError config_invalid_error() {
  return core_error("Protocol", "Google sign-in configuration or response is invalid.", false);
}

// Allows 1 to 16384 bytes of visible ASCII, 0x21 to 0x7E. Spaces, line breaks and control bytes
// are thus kept out of the values later sent as credentials.
bool is_token_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

// The id must be strictly longer than the suffix, so the bare suffix is refused. The secret may be
// absent, but a secret that is present must pass is_token_text, which refuses an empty one.
bool valid_client_registration(const GoogleClientRegistration& registration) {
  const std::string& id = registration.client_id;
  const bool id_ok = id.size() <= 256 && id.size() > kClientIdSuffix.size() &&
                     id.ends_with(kClientIdSuffix) && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-';
                     });
  return id_ok && (!registration.client_secret || is_token_text(*registration.client_secret));
}

// Takes only the client id and the secret from the document. The two addresses are checked against
// the given endpoints and then dropped, so a registration cannot choose where sign-in requests go.
std::expected<GoogleClientRegistration, CoreError> parse_client_registration(
    std::string_view document, const GoogleEndpoints& endpoints) {
  if (document.size() > kMaxDocumentBytes) return std::unexpected(config_invalid_error());
  auto tree = parse_registration_tree(document);
  if (!tree || !tree->is_object()) return std::unexpected(config_invalid_error());
  auto found = tree->find("installed");
  if (found == tree->end()) return std::unexpected(config_invalid_error());
  // The record may also be written as an array of exactly its four values, in this order; a null value is
  // an absent one.
  nlohmann::json installed = nlohmann::json::object();
  if (found->is_array()) {
    // This order differs from the order of the reads below: auth_uri is second and client_secret
    // third. For example, [id, null, secret, null] becomes an object with just client_id and
    // client_secret.
    static constexpr std::array<const char*, 4> kOrder = {"client_id", "auth_uri", "client_secret",
                                                          "token_uri"};
    if (found->size() != kOrder.size()) return std::unexpected(config_invalid_error());
    for (std::size_t i = 0; i < kOrder.size(); ++i)
      if (!(*found)[i].is_null()) installed[kOrder[i]] = (*found)[i];
  } else if (found->is_object()) {
    installed = *found;
  } else {
    return std::unexpected(config_invalid_error());
  }
  // The four reads share this flag, so it is tested once after the last of them. An absent member
  // is acceptable except for client_id.
  bool wrong = false;
  auto client_id = sign_in_json::optional_text(installed, "client_id", wrong);
  auto secret = sign_in_json::optional_text(installed, "client_secret", wrong);
  auto auth_uri = sign_in_json::optional_text(installed, "auth_uri", wrong);
  auto token_uri = sign_in_json::optional_text(installed, "token_uri", wrong);
  if (wrong || !client_id) return std::unexpected(config_invalid_error());

  GoogleClientRegistration registration{.client_id = *client_id, .client_secret = secret};
  if (!valid_client_registration(registration)) return std::unexpected(config_invalid_error());
  // An absent address passes; a present one must match exactly, so even a trailing slash makes it
  // fail.
  if (auth_uri && *auth_uri != kAuthorizationV1 && *auth_uri != endpoints.authorization)
    return std::unexpected(config_invalid_error());
  if (token_uri && *token_uri != endpoints.token) return std::unexpected(config_invalid_error());
  return registration;
}

// Writes the values into a small document and sends it through the normal parser, so a built-in
// registration meets the same rules as one supplied as a file.
std::expected<GoogleClientRegistration, CoreError> built_in_registration(std::string_view client_id,
                                                                         std::string_view client_secret,
                                                                         const GoogleEndpoints& endpoints) {
  namespace json = quillpost_contracts::json;
  std::string document = "{\"installed\":{\"client_id\":";
  json::write_string(document, client_id);
  // An empty secret means none and is left out; passed on as a present value, it would be refused
  // by is_token_text.
  if (!client_secret.empty()) {
    document += ",\"client_secret\":";
    json::write_string(document, client_secret);
  }
  document += "}}";
  return parse_client_registration(document, endpoints);
}

// Each required scope needs a match among the granted ones; extra grants do no harm, and an empty
// required list is covered unless more than 32 scopes were granted. Example: "openid", "email" and
// kFullGmailScope cover "openid", userinfo.email and gmail.modify.
bool scopes_cover(const std::vector<std::string>& granted, const std::vector<std::string>& required) {
  if (granted.size() > 32) return false;
  static const std::string& userinfo_email = google_full_scopes()[1];
  static const std::string& gmail_modify = google_full_scopes()[2];
  for (const auto& need : required) {
    const bool found = std::any_of(granted.begin(), granted.end(), [&](const std::string& have) {
      if (have == need) return true;
      if (need == "email" && have == userinfo_email) return true;
      if (need == userinfo_email && have == "email") return true;
      // Works in one direction: the wide Gmail scope satisfies gmail.modify, but gmail.modify does
      // not satisfy a demand for the wide scope.
      return need == gmail_modify && have == kFullGmailScope;
    });
    if (!found) return false;
  }
  return true;
}

// Turns a token response into a usable access token or an error. OAuth lets a server omit the
// scope list when it equals the requested one, so requested stands in for it; with neither list,
// the permissions are unknown and the response is refused.
std::expected<GoogleAccessToken, CoreError> check_token_response(
    const TokenResponse& response, const std::optional<std::vector<std::string>>& requested,
    const std::vector<std::string>& required, Clock::SteadyTime now) {
  std::vector<std::string> granted;
  if (response.scopes) {
    granted = *response.scopes;
  } else if (requested) {
    granted = *requested;
  } else {
    return std::unexpected(
        core_error("PermissionRequired", "Google did not confirm the required permissions.", false));
  }
  // Tested before the token's form, so a user who declined a permission is told so and does not
  // get the general error.
  if (!scopes_cover(granted, required))
    return std::unexpected(core_error("PermissionRequired",
                                      "Google mail permission was not granted. Sign in again to enable mail.",
                                      false));
  // The expiry is set 60 seconds early, which is why at least 61 is needed: 61 leaves 1 second and
  // 3600 leaves 3540, while 60 would give a token that has already expired. The upper limit is one
  // day.
  if (!response.expires_in || *response.expires_in < 61 || *response.expires_in > 86400)
    return std::unexpected(config_invalid_error());
  if (!sign_in::ascii_iequals(response.token_type, "bearer")) return std::unexpected(config_invalid_error());
  if (!is_token_text(response.access_token)) return std::unexpected(config_invalid_error());
  // The email is left empty, as this response does not establish it. The expiry is on the steady
  // clock, so changes to the system time do not move it.
  return GoogleAccessToken{.access_token = response.access_token,
                           .email = {},
                           .expires_at = now + std::chrono::seconds(*response.expires_in - 60),
                           .scopes = std::move(granted)};
}

// The order decides the result: an authorization code wins over the retryable flag, so such an
// error asks for a sign-in and is not presented as a network problem. Only the last case keeps the
// original message.
provider::ProviderError to_provider_error(const CoreError& error) {
  if (error.code == ErrorCode::IdentityMismatch || error.code == ErrorCode::PermissionDenied ||
      error.code == ErrorCode::AuthRequired || error.code == ErrorCode::Auth)
    return provider::ProviderError::auth(provider::AuthError::SignInRequired);
  if (error.retryable)
    return provider::ProviderError::network("Google authorization is temporarily unavailable");
  return provider::ProviderError::protocol(error.message);
}

// The subject must be 1 to 255 ASCII letters, digits, '_' or '-'. The email is limited to 320
// bytes and checked for basic shape, not for full address syntax.
std::expected<void, CoreError> validate_google_identity(std::string_view subject, std::string_view email) {
  const bool subject_ok =
      !subject.empty() && subject.size() <= 255 && std::all_of(subject.begin(), subject.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
      });
  if (!subject_ok || email.size() > 320) return std::unexpected(config_invalid_error());
  const auto at = email.find('@');
  // Requires exactly one '@' with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
  // fail.
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos)
    return std::unexpected(config_invalid_error());
  // Decoded to code points so that control and white-space characters outside ASCII are also
  // found. Invalid UTF-8 is refused.
  auto chars = quillpost_platform::unicode::decode_utf8(email);
  if (!chars) return std::unexpected(config_invalid_error());
  for (char32_t c : *chars) {
    if (is_control(c) || quillpost_platform::unicode::is_white_space(c))
      return std::unexpected(config_invalid_error());
  }
  return {};
}

// Accepts an object with named members or an array of seven values, version first. It checks types
// only, so the result still has to go through check_stored_grant.
std::optional<Grant> read_grant_json(std::string_view text) {
  auto tree = sign_in_json::parse_strict(text);
  if (!tree) return std::nullopt;
  const nlohmann::json* version = nullptr;
  // Both forms fill the same slots: issuer, client_id, subject, email, scopes, refresh_token. The
  // pointers refer into tree, which therefore has to stay unchanged until the values are copied
  // out.
  const nlohmann::json* members[6] = {};
  if (tree->is_array()) {
    if (tree->size() != 7) return std::nullopt;
    version = &(*tree)[0];
    for (std::size_t i = 0; i < 6; ++i) members[i] = &(*tree)[i + 1];
  } else if (tree->is_object()) {
    static constexpr std::array<const char*, 6> kNames{"issuer", "client_id", "subject",
                                                       "email",  "scopes",    "refresh_token"};
    auto v = tree->find("version");
    if (v == tree->end()) return std::nullopt;
    version = &*v;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto found = tree->find(kNames[i]);
      if (found == tree->end()) return std::nullopt;
      members[i] = &*found;
    }
  } else {
    return std::nullopt;
  }
  // The limit makes the later narrowing to eight bits exact. Without it, a version of 257 would
  // turn into 1 and pass check_stored_grant.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) return std::nullopt;
  // Slot 4 is missing here because it holds the scopes, which must be an array and are tested
  // separately.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) {
    if (!members[i]->is_string()) return std::nullopt;
  }
  if (!members[4]->is_array()) return std::nullopt;
  Grant grant;
  grant.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  grant.issuer = members[0]->get<std::string>();
  grant.client_id = members[1]->get<std::string>();
  grant.subject = members[2]->get<std::string>();
  grant.email = members[3]->get<std::string>();
  for (const auto& scope : *members[4]) {
    if (!scope.is_string()) return std::nullopt;
    grant.scopes.push_back(scope.get<std::string>());
  }
  grant.refresh_token = members[5]->get<std::string>();
  return grant;
}

// Writes the object form with the member names that read_grant_json looks up. A name changed in
// one place must be changed in the other, or stored grants can no longer be read.
std::string write_grant_json(const Grant& grant) {
  namespace json = quillpost_contracts::json;
  std::string out = "{\"version\":";
  json::write_unsigned(out, grant.version);
  out += ",\"issuer\":";
  json::write_string(out, grant.issuer);
  out += ",\"client_id\":";
  json::write_string(out, grant.client_id);
  out += ",\"subject\":";
  json::write_string(out, grant.subject);
  out += ",\"email\":";
  json::write_string(out, grant.email);
  out += ",\"scopes\":[";
  for (std::size_t i = 0; i < grant.scopes.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, grant.scopes[i]);
  }
  out += "],\"refresh_token\":";
  json::write_string(out, grant.refresh_token);
  out += '}';
  return out;
}

// Every comparison is exact, so an email that differs only in letter case does not match. The
// scopes are not judged here; scopes_cover does that kind of test.
bool check_stored_grant(const Grant& grant, std::string_view subject, std::string_view email,
                        std::string_view client_id) {
  return grant.version == 1 && grant.issuer == kGoogleIssuer && grant.client_id == client_id &&
         grant.subject == subject && grant.email == email && is_token_text(grant.refresh_token);
}

// Accepts "mobile-" followed by a lower-case version 4 UUID, 43 characters in all, such as
// "mobile-00000000-0000-4000-8000-000000000000".
bool is_mobile_profile_key(std::string_view key) {
  constexpr std::string_view kPrefix = "mobile-";
  if (key.size() != kPrefix.size() + 36 || !key.starts_with(kPrefix)) return false;
  const std::string_view uuid = key.substr(kPrefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_lower_hex(c)) {
      return false;
    }
  }
  // In a UUID, index 14 is the version digit and index 19 carries the variant, which for standard
  // UUIDs is 8, 9, a or b. The length check above keeps both indexes in range.
  const char variant = uuid[19];
  return uuid[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// The key becomes part of the credential entry name, so just two forms pass: 64 lower-case hex
// digits, or a mobile key when the registration has a fixed redirect. The scopes are not checked
// here; the caller sets them beforehand.
std::expected<std::shared_ptr<GoogleOAuth>, CoreError> GoogleOAuth::create(Parts parts) {
  const auto& key = parts.profile_key;
  const bool key_ok = (key.size() == 64 && std::all_of(key.begin(), key.end(), is_lower_hex)) ||
                      (parts.registration.fixed_redirect_uri && is_mobile_profile_key(key));
  if (!key_ok || !parts.http || !parts.credentials || parts.blocking_pool == nullptr || !parts.clock)
    return std::unexpected(config_invalid_error());
  // key refers into parts and must not be used once parts has been moved.
  return std::shared_ptr<GoogleOAuth>(new GoogleOAuth(std::move(parts)));
}

// Overwrites whatever scopes the caller put in parts; the presence of a fixed redirect decides
// between the mobile and the full list.
std::expected<std::shared_ptr<GoogleOAuth>, CoreError> desktop_google_oauth(GoogleOAuth::Parts parts) {
  parts.scopes = parts.registration.fixed_redirect_uri ? google_mobile_scopes() : google_full_scopes();
  return GoogleOAuth::create(std::move(parts));
}

// The two timeouts replace any in extra, while its other options are passed on. A creation failure
// is reported as the general configuration error.
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, CoreError> google_http_client(
    boost::asio::any_io_executor executor, quillpost_net::http::HttpClientOptions extra) {
  extra.connect_timeout = std::chrono::seconds(10);
  extra.request_timeout = std::chrono::seconds(30);
  auto client = quillpost_net::http::HttpClient::create(std::move(executor), std::move(extra));
  if (!client) return std::unexpected(config_invalid_error());
  return std::move(*client);
}

// Hashes a JSON array of client id, issuer and subject. The quoting keeps the fields apart, so
// "ab","c" and "a","bc" give different names. Any change to the order, the writer or the fixed
// text changes the name, and grants already stored would not be found.
std::string grant_entry_name(std::string_view profile_key, std::string_view client_id,
                             std::string_view subject) {
  namespace json = quillpost_contracts::json;
  std::string array = "[";
  json::write_string(array, client_id);
  array += ',';
  json::write_string(array, kGoogleIssuer);
  array += ',';
  json::write_string(array, subject);
  array += ']';
  namespace identity = quillpost_contracts::identity;
  return "quillpost/profile-" + std::string(profile_key) + "/google-" +
         identity::fingerprint_to_hex(identity::fingerprint_of(array)) + "/oauth-v1";
}

// The email is validated but does not enter the name, so an account whose address changes keeps
// its entry as long as the subject stays the same.
std::expected<std::string, CoreError> google_credential_key(const GoogleOAuth& oauth,
                                                            std::string_view subject,
                                                            std::string_view email) {
  if (!validate_google_identity(subject, email)) return std::unexpected(config_invalid_error());
  return grant_entry_name(oauth.profile_key(), oauth.registration().client_id, subject);
}

}  // namespace quillpost_core::google_oauth
