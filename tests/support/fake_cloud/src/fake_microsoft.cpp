/*
 * Plays Microsoft's sign-in and a small part of Graph over a local HTTPS server, with its state
 * under one mutex. The authorize handler issues a code tied to a PKCE challenge and redirect
 * address and notes the permissions asked for; token() turns a code or refresh token into an
 * access token bound to the current user. Graph handlers resolve that token through bearer()
 * before they answer. The public `user`, `deny` and `issue_refresh` are plain members, so a test
 * sets them before the requests that read them.
 */
#include <nlohmann/json.hpp>

#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_test_support/fake_cloud.hpp"

namespace quillpost_test_support::fake_cloud {

namespace fake = quillpost_test_support::fake_https;

namespace {

const std::vector<std::string> kMicrosoftHosts = {"login.microsoftonline.com", "graph.microsoft.com"};

// The code doubles as the message, so the error has both fields of Graph's shape.
fake::Response graph_error(int status, const char* code) {
  return fake::Response::json(status, nlohmann::json{{"error", {{"code", code}, {"message", code}}}}.dump());
}

}  // namespace

const std::string FakeMicrosoft::kFullScope =
    "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
    "https://graph.microsoft.com/Calendars.ReadWrite https://graph.microsoft.com/User.Read offline_access";

FakeMicrosoft::FakeMicrosoft(std::string client_id)
    : client_id_(std::move(client_id)), server_(fake::FakeHttpsServer::Options{.hosts = kMicrosoftHosts}) {
  fake::TestCa::shared().export_to_environment();
  server_.on("GET", "/organizations/oauth2/v2.0/authorize", [this](const fake::Request& r) {
    auto query = form_of(r.target.substr(r.target.find('?') + 1));
    std::lock_guard lock(mutex_);
    // Recorded ahead of the denial check, so a refused request can be inspected too.
    last_authorization_ = r.target;
    const std::string& redirect = query["redirect_uri"];
    if (deny)
      return fake::Response::redirect(
          302, redirect + "?" +
                   quillpost_net::form::encode({{"error", "access_denied"}, {"state", query["state"]}}));
    const std::string code = "M.code-" + std::to_string(++counter_);
    // The pair holds the challenge first and the redirect address second, the order token()
    // compares them in. No user is stored: the one set when the code is redeemed counts.
    codes_[code] = {query["code_challenge"], redirect};
    // Kept apart from the code's own entry because refresh tokens use the same table to carry
    // their permissions along.
    granted_[code] = query["scope"].empty() ? kFullScope : query["scope"];
    return fake::Response::redirect(
        302, redirect + "?" + quillpost_net::form::encode({{"code", code}, {"state", query["state"]}}));
  });
  server_.on("POST", "/organizations/oauth2/v2.0/token", [this](const fake::Request& r) { return token(r); });
  server_.on("GET", "/v1.0/me", [this](const fake::Request& r) {
    auto user = bearer(r);
    if (!user) return graph_error(401, "InvalidAuthenticationToken");
    return fake::Response::json(200, nlohmann::json{{"id", user->id}, {"mail", user->mail}}.dump());
  });
  // An empty mailbox without calendars: the connection check of a new account and its folder and calendar
  // listings find nothing.
  for (const char* listing : {"/v1.0/me/mailFolders", "/v1.0/me/calendars"}) {
    server_.on("GET", listing, [this](const fake::Request& r) {
      if (!bearer(r)) return graph_error(401, "InvalidAuthenticationToken");
      return fake::Response::json(200, R"({"value":[]})");
    });
  }
  server_.otherwise([this](const fake::Request& r) {
    if (!bearer(r)) return graph_error(401, "InvalidAuthenticationToken");
    return graph_error(404, "ResourceNotFound");
  });
}

// Returns a copy of the user, so callers can build their answer after the lock is released. A
// missing header becomes an empty text, which fails the prefix test like any other scheme.
std::optional<FakeMicrosoft::User> FakeMicrosoft::bearer(const fake::Request& r) {
  std::lock_guard lock(mutex_);
  const std::string value = r.header("Authorization").value_or("");
  if (!value.starts_with("Bearer ")) return std::nullopt;
  auto found = access_.find(value.substr(7));
  if (found == access_.end()) return std::nullopt;
  return found->second;
}

// Both grants end in the same tail, which issues the tokens; they differ in what they check and
// where the scope comes from. The mutex is held from there to the end, as secret() requires.
fake::Response FakeMicrosoft::token(const fake::Request& r) {
  if (token_status != 200)
    return fake::Response::json(token_status, R"({"error":"temporarily_unavailable"})");
  auto form = form_of(r.body);
  std::lock_guard lock(mutex_);
  // The identity platform confirms the permissions the user consented to when the code was issued; a
  // refresh keeps those of the grant it continues.
  std::string scope = kFullScope;
  // Works for a code as well as a refresh token, and falls back to the full set when nothing was
  // noted.
  const auto granted = [this](const std::string& handed_out) {
    auto found = granted_.find(handed_out);
    return found == granted_.end() ? kFullScope : found->second;
  };
  if (form["grant_type"] == "authorization_code") {
    auto found = codes_.find(form["code"]);
    if (found == codes_.end() || s256(form["code_verifier"]) != found->second.first ||
        form["redirect_uri"] != found->second.second || form["client_id"] != client_id_)
      return fake::Response::json(400, R"({"error":"invalid_grant"})");
    // Erased only after every check passed, so a request with a wrong verifier, redirect address
    // or client leaves the code usable. Its permissions sit in granted_ and can still be read
    // below.
    codes_.erase(found);
    scope = granted(form["code"]);
  } else if (form["grant_type"] != "refresh_token" || !refresh_.contains(form["refresh_token"]) ||
             form["client_id"] != client_id_) {
    return fake::Response::json(400, R"({"error":"invalid_grant"})");
  } else {
    // The presented token stays in refresh_, so it remains valid beside any new one until
    // revoke_all.
    ++refreshes_;
    scope = granted(form["refresh_token"]);
  }
  const std::string access = secret("eyJ-access-");
  // Copies the user of this moment; changing `user` later does not alter tokens already handed
  // out.
  access_[access] = user;
  nlohmann::json body{
      {"token_type", "Bearer"}, {"access_token", access}, {"expires_in", 3600}, {"scope", scope}};
  if (issue_refresh) {
    const std::string refresh = secret("0.refresh-");
    refresh_.insert(refresh);
    // Passing the scope on keeps a chain of refreshes at the permissions first granted: a sign-in
    // for User.Read alone still reports just that after several refreshes.
    granted_[refresh] = scope;
    body["refresh_token"] = refresh;
  }
  auto answer = fake::Response::json(200, body.dump());
  // By now the tokens are live and a redeemed code is gone, so a client that loses this answer and
  // sends the same code again gets invalid_grant.
  if (cut_token_answer) answer.reset_after = 5;
  return answer;
}

std::vector<quillpost_net::http::ConnectOverride> FakeMicrosoft::overrides() const {
  return loopback_overrides(kMicrosoftHosts, server_.port());
}

std::string FakeMicrosoft::connect_to() const { return loopback_connect_to(kMicrosoftHosts, server_.port()); }

std::vector<std::string> FakeMicrosoft::issued() {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::size_t FakeMicrosoft::refreshes() {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

// Entries in granted_ may stay, because token() looks in refresh_ before it reads them.
void FakeMicrosoft::revoke_all() {
  std::lock_guard lock(mutex_);
  refresh_.clear();
  access_.clear();
}

void FakeMicrosoft::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_.clear();
}

std::string FakeMicrosoft::last_authorization() {
  std::lock_guard lock(mutex_);
  return last_authorization_;
}

// The caller must hold the mutex. Codes draw on the same counter: the first sign-in on a new fake
// gives "M.code-1", then "eyJ-access-2" and "0.refresh-3", each token followed by twenty 'z'.
std::string FakeMicrosoft::secret(const std::string& prefix) {
  std::string value = prefix + std::to_string(++counter_) + std::string(20, 'z');
  issued_.push_back(value);
  return value;
}

// Needed because the server member outlives the mutex and tables declared after it, which its
// handlers use.
FakeMicrosoft::~FakeMicrosoft() { server_.stop(); }

}  // namespace quillpost_test_support::fake_cloud
