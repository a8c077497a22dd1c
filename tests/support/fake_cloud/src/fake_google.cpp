/*
 * Plays Google's side of sign-in over a local HTTPS server whose handlers read and change token
 * tables under one mutex. The authorization page stores a code with its PKCE challenge, redirect
 * address, scopes and account; the token endpoint redeems that code, or a refresh token, for
 * entries in the access table, which the resource handlers then look up. Tests steer the same
 * tables from outside, by planting refresh tokens, expiring or revoking. The form, challenge and
 * connect-override helpers at the top also serve the Microsoft fake.
 */
#include <nlohmann/json.hpp>

#include "quillpost_test_support/fake_cloud.hpp"

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_test_support::fake_cloud {

namespace fake = quillpost_test_support::fake_https;

std::map<std::string, std::string> form_of(std::string_view text) {
  std::map<std::string, std::string> out;
  // Assignment, not insertion, is what lets a later pair win: "a=1&a=2" gives a → "2".
  for (auto& [name, value] : quillpost_net::form::decode(text)) out[name] = value;
  return out;
}

std::string s256(const std::string& verifier) {
  const auto digest = quillpost_contracts::identity::fingerprint_of(verifier);
  std::string raw(digest.bytes.begin(), digest.bytes.end());
  std::string text = quillpost_platform::base64_encode(raw, false);
  // PKCE uses the URL-safe base64 alphabet, so '+' becomes '-' and '/' becomes '_'; without this,
  // challenges holding either character would not match the client's.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::vector<quillpost_net::http::ConnectOverride> loopback_overrides(const std::vector<std::string>& hosts,
                                                                     std::uint16_t port) {
  std::vector<quillpost_net::http::ConnectOverride> out;
  for (const auto& host : hosts)
    out.push_back({.host = host, .port = 443, .to_host = "127.0.0.1", .to_port = port});
  return out;
}

std::string loopback_connect_to(const std::vector<std::string>& hosts, std::uint16_t port) {
  std::string out;
  for (const auto& host : hosts)
    out += (out.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(port);
  return out;
}

namespace {

// The sign-in hosts, then those of Google's mail, calendar, contacts and tasks interfaces.
const std::vector<std::string> kGoogleHosts{
    "accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com", "gmail.googleapis.com",
    "www.googleapis.com",  "people.googleapis.com", "tasks.googleapis.com"};

// Cuts a scope list at spaces and drops empty pieces. For "a  b" the ends found are 1, 2 and 4:
// "a" is kept, the empty piece at 2 is skipped, "b" is kept, and start becomes 5, past the size,
// which ends the loop. Empty text gives no scopes.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = std::min(text.find(' ', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

fake::Response unauthenticated() {
  return fake::Response::json(
      401, R"({"error":{"code":401,"message":"Invalid Credentials","status":"UNAUTHENTICATED"}})");
}

fake::Response oauth_error(int status, const std::string& error) {
  return fake::Response::json(status, nlohmann::json{{"error", error}}.dump());
}

}  // namespace

// The handlers capture `this` and are registered in the body, when the mutex and the tables they
// use are already built.
FakeGoogle::FakeGoogle() : server_(fake::FakeHttpsServer::Options{.hosts = kGoogleHosts}) {
  fake::TestCa::shared().export_to_environment();
  server_.on("POST", "/token", [this](const fake::Request& r) { return token(r); });
  server_.on("GET", "/o/oauth2/v2/auth", [this](const fake::Request& r) { return authorize(r); });
  server_.on("GET", "/v1/userinfo", [this](const fake::Request& r) { return bearer_json(r, false); });
  server_.on("GET", "/gmail/v1/users/me/profile",
             [this](const fake::Request& r) { return bearer_json(r, true); });
  // Takes an access or a refresh token and drops just that one; a token it does not know is
  // answered 200 as well.
  server_.on("POST", "/revoke", [this](const fake::Request& r) {
    auto form = form_of(r.body);
    std::lock_guard lock(mutex_);
    refresh_.erase(form["token"]);
    access_.erase(form["token"]);
    return fake::Response::text(200, "");
  });
  // An account without mail, contacts, calendars or tasks: its first listings find nothing.
  const std::pair<const char*, const char*> empty[] = {
      {"/gmail/v1/users/me/labels", R"({"labels":[]})"},
      {"/gmail/v1/users/me/messages", R"({"resultSizeEstimate":0})"},
      {"/v1/people/me/connections", R"({"connections":[],"totalItems":0})"},
      {"/calendar/v3/users/me/calendarList", R"({"items":[]})"},
      {"/tasks/v1/users/@me/lists", R"({"items":[]})"},
  };
  for (const auto& [path, body] : empty) {
    // `body` is captured as a pointer; it points to a string literal, so it stays valid after the
    // local array is gone.
    server_.on("GET", path, [this, body](const fake::Request& r) {
      if (!bearer_live(r)) return unauthenticated();
      return fake::Response::json(200, body);
    });
  }
  // The token is checked before the path is given up, so a client with a dead token sees 401 and
  // can refresh, instead of a misleading 404.
  server_.otherwise([this](const fake::Request& r) {
    if (!bearer_live(r)) return unauthenticated();
    return fake::Response::json(404, R"({"error":{"code":404,"message":"Not Found","status":"NOT_FOUND"}})");
  });
}

std::vector<quillpost_net::http::ConnectOverride> FakeGoogle::overrides() const {
  return loopback_overrides(kGoogleHosts, server_.port());
}

std::string FakeGoogle::connect_to() const { return loopback_connect_to(kGoogleHosts, server_.port()); }

void FakeGoogle::add_refresh_token(const std::string& refresh_token, const Account& account,
                                   const std::vector<std::string>& scopes) {
  std::lock_guard lock(mutex_);
  refresh_[refresh_token] = Grant{account, scopes};
}

void FakeGoogle::set_user(Account account) {
  std::lock_guard lock(mutex_);
  user_ = std::move(account);
}

void FakeGoogle::deny_with(std::string error) {
  std::lock_guard lock(mutex_);
  deny_ = std::move(error);
}

// Filters the server's own request log, so it needs no lock on this object's mutex.
std::vector<fake::Request> FakeGoogle::token_requests() const {
  std::vector<fake::Request> out;
  for (auto& r : server_.requests())
    if (r.path == "/token") out.push_back(r);
  return out;
}

std::vector<std::string> FakeGoogle::issued_secrets() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::set<std::string> FakeGoogle::live_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (auto& [token, grant] : refresh_) out.insert(token);
  return out;
}

std::size_t FakeGoogle::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

// Codes not yet redeemed, the list of issued secrets and the counters stay as they are.
void FakeGoogle::revoke_all() {
  std::lock_guard lock(mutex_);
  refresh_.clear();
  access_.clear();
}

void FakeGoogle::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_.clear();
}

// The scheme must be spelled exactly "Bearer "; its 7 characters are cut off before the lookup.
// Takes the mutex itself, so callers must not hold it.
bool FakeGoogle::bearer_live(const fake::Request& r) const {
  auto auth = r.header("Authorization");
  std::lock_guard lock(mutex_);
  return auth && auth->starts_with("Bearer ") && access_.contains(auth->substr(7));
}

// The caller must hold the mutex. The counter is shared with the authorization codes, which keeps
// every value distinct: on a new fake the first sign-in gives "4/code-1", then a refresh token
// starting "1//refresh-2-" and an access token starting "ya29.access-3-".
std::string FakeGoogle::next_secret(const std::string& prefix) {
  std::string secret = prefix + std::to_string(++counter_) + "-" + std::string(24, 'x');
  issued_.push_back(secret);
  return secret;
}

fake::Response FakeGoogle::authorize(const fake::Request& r) {
  // Without a '?' find gives npos, and adding 1 wraps to 0, so the whole target is decoded rather
  // than substr throwing.
  auto query = form_of(r.target.substr(r.target.find('?') + 1));
  std::lock_guard lock(mutex_);
  // A reference into the map stays valid while later lookups such as query["state"] insert missing
  // names.
  const std::string& redirect = query["redirect_uri"];
  // A denial issues no code and stays in force for later requests, since nothing resets it. The
  // state goes back in both outcomes so the client can match the answer to its request.
  if (deny_) {
    return fake::Response::redirect(
        302, redirect + "?" + quillpost_net::form::encode({{"error", *deny_}, {"state", query["state"]}}));
  }
  const std::string code = "4/code-" + std::to_string(++counter_);
  // The account is copied now, so a later set_user does not change whom this code signs in.
  codes_[code] = {Authorization{query["code_challenge"], redirect, split(query["scope"])},
                  Grant{user_, split(query["scope"])}};
  return fake::Response::redirect(
      302, redirect + "?" +
               quillpost_net::form::encode(
                   {{"state", query["state"]}, {"code", code}, {"scope", query["scope"]}}));
}

fake::Response FakeGoogle::token(const fake::Request& r) {
  // A forced failure returns before any table is touched: the code or refresh token sent with it
  // still works once the status is 200 again.
  if (token_status != 200) return oauth_error(token_status, token_error);
  auto form = form_of(r.body);
  // An installed application authenticates with no secret of its own, so it names itself in every token
  // request (RFC 6749 sections 4.1.3 and 6; Google's OAuth 2.0 for installed applications).
  if (form["client_id"].empty()) return oauth_error(400, "invalid_request");
  std::lock_guard lock(mutex_);
  Grant grant;
  std::optional<std::string> new_refresh;
  if (form["grant_type"] == "refresh_token") {
    auto found = refresh_.find(form["refresh_token"]);
    if (found == refresh_.end()) return oauth_error(400, "invalid_grant");
    // Copied before the erase below, which invalidates `found`.
    grant = found->second;
    // With rotation the old token dies in the same locked step that creates its successor, so a
    // second refresh with the old one gets invalid_grant. Without it the answer has no refresh
    // token and the client keeps using the one it has.
    if (rotate) {
      refresh_.erase(found);
      new_refresh = next_secret("1//rotated-");
      refresh_[*new_refresh] = grant;
    }
    ++refreshes_;
  } else if (form["grant_type"] == "authorization_code") {
    auto found = codes_.find(form["code"]);
    if (found == codes_.end()) return oauth_error(400, "invalid_grant");
    // Copies the entry, then erases it before the checks: a code works once, and a wrong verifier
    // or redirect address uses it up too.
    auto [authorization, granted] = found->second;
    codes_.erase(found);
    if (s256(form["code_verifier"]) != authorization.challenge ||
        form["redirect_uri"] != authorization.redirect_uri)
      return oauth_error(400, "invalid_grant");
    grant = granted;
    if (!omit_refresh_on_code) {
      new_refresh = next_secret("1//refresh-");
      refresh_[*new_refresh] = grant;
    }
  } else {
    return oauth_error(400, "unsupported_grant_type");
  }
  const std::string access = next_secret("ya29.access-");
  access_[access] = grant;
  // The lifetime is only reported. No clock ends a token here; a test calls expire_access_tokens
  // for that.
  nlohmann::json answer{
      {"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in.load()}};
  // These are the scopes stored with the grant; a scope parameter in the token request has no
  // effect.
  if (!omit_scope) answer["scope"] = join(grant.scopes);
  if (new_refresh) answer["refresh_token"] = *new_refresh;
  return fake::Response::json(200, answer.dump());
}

// Looks the token up itself instead of calling bearer_live, because it needs the grant behind the
// token and the mutex cannot be locked twice by one thread.
fake::Response FakeGoogle::bearer_json(const fake::Request& r, bool profile) {
  auto auth = r.header("Authorization");
  std::lock_guard lock(mutex_);
  if (!auth || !auth->starts_with("Bearer ")) return fake::Response::text(401, "");
  auto found = access_.find(auth->substr(7));
  if (found == access_.end()) return fake::Response::text(401, "");
  // Refers into the access table, so the lock must last until the answer is built.
  const Account& account = found->second.account;
  if (profile)
    return fake::Response::json(
        200, nlohmann::json{{"emailAddress", account.mailbox.empty() ? account.email : account.mailbox},
                            {"historyId", "1000"}}
                 .dump());
  return fake::Response::json(200, nlohmann::json{{"sub", account.subject},
                                                  {"email", account.email},
                                                  {"email_verified", account.email_verified}}
                                       .dump());
}

// The server member is declared before the mutex and the tables and would therefore be destroyed
// after them; stopping it here keeps handlers from running on destroyed members.
FakeGoogle::~FakeGoogle() { server_.stop(); }

}  // namespace quillpost_test_support::fake_cloud
