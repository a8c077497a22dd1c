/*
 * Serves sign-in, token and drive requests through one handler, which tries a scripted answer
 * first and then routes by method and path. Credentials move along a chain: authorize stores a
 * code, token trades a code or refresh token for a mail access token, exchange trades that for a
 * drive token, and api demands a live drive token. Codes, tokens and drive content are shared
 * under mutex_. next_secret, authorised and node_json take no lock themselves, so that handlers
 * already holding it can call them.
 */
#include "quillpost_test_support/fake_drive.hpp"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_test_support/fake_cloud.hpp"

namespace quillpost_test_support::fake_drive {

namespace fake = quillpost_test_support::fake_https;
using quillpost_test_support::fake_cloud::form_of;
using quillpost_test_support::fake_cloud::s256;

namespace {

constexpr std::string_view kApi = "/api/v1";

// Works on a request target and on a full address alike, since it only looks for the first
// question mark; without one the result is empty.
std::string query_of(const std::string& target) {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats in UTC, as the Z says: 0 becomes "1970-01-01T00:00:00Z".
std::string rfc3339(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The drive's error shape, such as {"error":{"code":"NOT_FOUND"}}. The token endpoint answers with
// the flat OAuth form instead and does not use this.
fake::Response error(int status, const std::string& code) {
  return fake::Response::json(status, nlohmann::json{{"error", {{"code", code}}}}.dump());
}

// Cuts off the seven characters of "Bearer ". The scheme is matched with exact case, and an empty
// token after it yields an empty string, not nullopt.
std::optional<std::string> bearer(const fake::Request& request) {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

}  // namespace

FakeDrive::FakeDrive() {
  fake::TestCa::shared().export_to_environment();
  server_.otherwise([this](const fake::Request& request) {
    // Comes before the routing, so a script can replace any endpoint; the request it answers skips
    // the token checks and changes no codes, tokens or uploads.
    if (auto s = scripted(request.path)) return *s;
    if (request.method == "GET" && request.path == "/login") return login(request);
    if (request.method == "POST" && request.path == "/auth/token") return token(request);
    // Must be tested before the general prefix below: this path starts with it too, but api would
    // refuse the caller, who has no drive token yet.
    if (request.method == "POST" && request.path == std::string(kApi) + "/auth/exchange")
      return exchange(request);
    if (request.path.starts_with(kApi)) return api(request);
    return fake::Response::text(404, "not found");
  });
}

std::string FakeDrive::origin() const {
  std::string url = server_.url("/");
  url.pop_back();
  return url;
}

void FakeDrive::set_user(std::string email) {
  std::lock_guard lock(mutex_);
  user_ = std::move(email);
}

void FakeDrive::set_drive_email(std::string email) {
  std::lock_guard lock(mutex_);
  drive_email_ = std::move(email);
}

// Throws when a checked parameter does not fit. The code is tied to the challenge, the redirect
// address and the user of this moment, so a later set_user does not change who it signs in.
std::string FakeDrive::authorize(const std::string& authorization_url) {
  auto params = form_of(query_of(authorization_url));
  if (params["response_type"] != "code" || params["client_id"] != "quillpost-desktop" ||
      params["scope"] != "openid offline_access" || params["code_challenge_method"] != "S256" ||
      params["code_challenge"].empty() || params["state"].empty())
    throw std::runtime_error("authorization request is not acceptable: " + authorization_url);
  std::lock_guard lock(mutex_);
  const std::string code = next_secret("code-");
  codes_[code] = Code{params["code_challenge"], params["redirect_uri"], user_};
  return params["redirect_uri"] + "?" +
         quillpost_net::form::encode({{"code", code}, {"state", params["state"]}});
}

fake::Response FakeDrive::login(const fake::Request& request) {
  // The user consents at once: the page sends the browser on to the deep link.
  try {
    // authorize locks mutex_ itself, so login must not hold it here.
    return fake::Response::redirect(302, authorize(request.target));
  } catch (const std::runtime_error&) {
    return fake::Response::text(400, "bad authorization request");
  }
}

void FakeDrive::add_refresh_token(const std::string& token, const std::string& email) {
  std::lock_guard lock(mutex_);
  refresh_[token] = email;
}

// Clears drive tokens only. Mail and refresh tokens stay valid, so a client can recover with a new
// exchange and without signing in.
void FakeDrive::expire_sessions() {
  std::lock_guard lock(mutex_);
  drive_tokens_.clear();
}

// Responses for one path queue up and are used in the order given. The path is the full one, with
// "/api/v1" where it applies, and the method plays no part.
void FakeDrive::script(const std::string& path, fake::Response response) {
  std::lock_guard lock(mutex_);
  scripts_[path].push_back(std::move(response));
}

void FakeDrive::add_space(const std::string& id, const std::string& name, const std::string& kind,
                          const std::string& root_id) {
  std::lock_guard lock(mutex_);
  spaces_.push_back(Space{id, name, kind, root_id});
}

void FakeDrive::add_node(Node node) {
  std::lock_guard lock(mutex_);
  nodes_.push_back(std::move(node));
}

std::vector<Upload> FakeDrive::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> FakeDrive::refresh_tokens_seen() const {
  std::lock_guard lock(mutex_);
  return refresh_seen_;
}

std::size_t FakeDrive::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

// Each response is used once. A used-up queue stays in the map, hence the test for empty. The lock
// is released on return, before the handlers take it again.
std::optional<fake::Response> FakeDrive::scripted(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(path);
  if (found == scripts_.end() || found->second.empty()) return std::nullopt;
  fake::Response response = std::move(found->second.front());
  found->second.pop_front();
  return response;
}

// One counter serves every prefix, so no value repeats: a first sign-in yields "code-1",
// "mail-access-2", "refresh-3" and then "drive-4". The caller must hold mutex_.
std::string FakeDrive::next_secret(const std::string& prefix) { return prefix + std::to_string(++counter_); }

fake::Response FakeDrive::token(const fake::Request& request) {
  // The client is identified by client_id in the form, so a request that brings an Authorization
  // header is refused.
  if (request.header("Authorization")) return fake::Response::json(400, R"({"error":"invalid_request"})");
  auto form = form_of(request.body);
  std::lock_guard lock(mutex_);
  if (form["client_id"] != "quillpost-desktop")
    return fake::Response::json(401, R"({"error":"invalid_client"})");
  std::string email;
  bool give_refresh = true;
  if (form["grant_type"] == "authorization_code") {
    auto code = codes_.find(form["code"]);
    // The PKCE check: the hash of the verifier must equal the challenge stored by authorize, and
    // the redirect address must be repeated exactly. A failed try leaves the code in place.
    if (code == codes_.end() || code->second.redirect_uri != form["redirect_uri"] ||
        code->second.challenge != s256(form["code_verifier"]))
      return fake::Response::json(400, R"({"error":"invalid_grant"})");
    // Copied before the erase, which invalidates the iterator. Erasing makes the code good for one
    // successful use.
    email = code->second.email;
    codes_.erase(code);
    give_refresh = !omit_refresh_on_code;
  } else if (form["grant_type"] == "refresh_token") {
    // Recorded before the lookup, so refresh_tokens_seen also lists tokens that were refused.
    refresh_seen_.push_back(form["refresh_token"]);
    auto found = refresh_.find(form["refresh_token"]);
    if (found == refresh_.end()) return fake::Response::json(400, R"({"error":"invalid_grant"})");
    email = found->second;
    // With rotation on, the old token is erased and a new one issued below; with it off, the old
    // one stays valid and the answer carries none.
    give_refresh = rotate_refresh;
    if (rotate_refresh) refresh_.erase(found);
  } else {
    return fake::Response::json(400, R"({"error":"unsupported_grant_type"})");
  }
  const std::string access = next_secret("mail-access-");
  mail_tokens_[access] = email;
  nlohmann::json answer{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (give_refresh) {
    const std::string refresh = next_secret("refresh-");
    refresh_[refresh] = email;
    answer["refresh_token"] = refresh;
  }
  return fake::Response::json(200, answer.dump());
}

fake::Response FakeDrive::exchange(const fake::Request& request) {
  auto token = bearer(request);
  std::lock_guard lock(mutex_);
  // Counts every request that gets here, including those refused below.
  ++exchanges_;
  auto found = token ? mail_tokens_.find(*token) : mail_tokens_.end();
  if (found == mail_tokens_.end()) return error(401, "INVALID_TOKEN");
  // Parsing without exceptions turns bad JSON into a value that is not an object, so it ends in a
  // 400 like any other wrong body.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("client", "") != "quillpost" || body.value("platform", "") != "linux")
    return error(400, "BAD_EXCHANGE");
  const std::string drive_token = next_secret("drive-");
  // The lifetime is fixed at issue, so changing the knob affects later tokens only. A value of 0
  // yields a token that is already expired.
  const std::int64_t expiry = unix_now() + token_lifetime;
  drive_tokens_[drive_token] = expiry;
  const std::string email = drive_email_ ? *drive_email_ : found->second;
  return fake::Response::json(
      200,
      nlohmann::json{{"token", drive_token}, {"expires_at", rfc3339(expiry)}, {"user", {{"email", email}}}}
          .dump());
}

// The caller must hold mutex_. The expiry second itself is too late: a token with expiry 1000
// passes at 999 and fails at 1000.
bool FakeDrive::authorised(const fake::Request& request) {
  auto token = bearer(request);
  if (!token) return false;
  auto found = drive_tokens_.find(*token);
  return found != drive_tokens_.end() && found->second > unix_now();
}

// Returns text, not a JSON value, because callers splice it into larger answers. parent_id is
// written even without a parent, as null.
std::string FakeDrive::node_json(const Node& node) const {
  nlohmann::json out{{"id", node.id},
                     {"space_id", node.space_id},
                     {"name", node.name},
                     {"kind", node.kind},
                     {"size_bytes", node.content.size()}};
  out["parent_id"] = node.parent_id ? nlohmann::json(*node.parent_id) : nlohmann::json(nullptr);
  return out.dump();
}

fake::Response FakeDrive::api(const fake::Request& request) {
  // Held for the whole request, as the helpers below require; nothing called from here may lock
  // mutex_ again.
  std::lock_guard lock(mutex_);
  if (!authorised(request)) return error(401, "UNAUTHENTICATED");
  // "/api/v1/spaces" becomes "/spaces".
  const std::string path = request.path.substr(kApi.size());
  auto query = form_of(query_of(request.target));
  if (request.method == "GET" && path == "/spaces") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : spaces_)
      out.push_back({{"id", s.id},
                     {"name", s.name},
                     {"kind", s.kind},
                     {"permission", "write"},
                     {"root_node_id", s.root}});
    return fake::Response::json(200, out.dump());
  }
  if (request.method == "GET" && path == "/search") {
    std::string out = "[";
    for (const auto& node : nodes_) {
      // A plain substring match with exact case; an empty search text matches every node.
      if (node.name.find(query["q"]) == std::string::npos) continue;
      if (out.size() > 1) out += ",";
      out += R"({"score":1,"node":)" + node_json(node) + "}";
    }
    return fake::Response::json(200, out + "]");
  }
  if (request.method == "GET" && path == "/mail-imports/recent-folders") {
    nlohmann::json folders = nlohmann::json::array();
    // Walks the uploads from newest to oldest and stops at the first whose folder is a listed
    // node. Uploads into a folder with no node, such as a bare space root, are passed over.
    for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
      for (const auto& node : nodes_) {
        if (node.id == it->folder_id)
          folders.push_back({{"folder_id", node.id},
                             {"space_id", node.space_id},
                             {"space_name", "Personal"},
                             {"path", {node.name}}});
      }
      if (!folders.empty()) break;
    }
    return fake::Response::json(200, nlohmann::json{{"folders", folders}}.dump());
  }
  if (request.method == "POST" && path == "/mail-imports") {
    if (request.header("Content-Type").value_or("") != "message/rfc822") return error(422, "BAD_MAIL");
    const std::string folder = query["parent_id"];
    bool duplicate = false;
    // The same bytes in the same folder make a duplicate; in another folder they do not. This must
    // run before the push_back below, or each upload would match itself. A duplicate is still
    // recorded and answered with 200, only with the flag set.
    for (const auto& u : uploads_)
      duplicate = duplicate || (u.folder_id == folder && u.content == request.body);
    Node stored{
        next_secret("00000000-0000-0000-0000-"), "space", folder, "message.eml", "file", request.body};
    // Pads the id to the 36 characters of a UUID. The prefix has 24, so zeros go in at position
    // 24: a counter of 7 ends in "000000000007".
    stored.id = stored.id.substr(0, 36);
    while (stored.id.size() < 36) stored.id.insert(24, "0");
    uploads_.push_back(Upload{folder, request.body, "message/rfc822"});
    return fake::Response::json(200, "{\"duplicate\":" + std::string(duplicate ? "true" : "false") +
                                         ",\"node\":" + node_json(stored) + "}");
  }
  if (path.starts_with("/nodes/")) {
    const std::string rest = path.substr(7);
    // "/nodes/abc/children" splits into id "abc" and action "/children". Without a second slash
    // the action is empty and the request ends in the final 404.
    const std::string id = rest.substr(0, rest.find('/'));
    const std::string action = rest.substr(id.size());
    const Node* node = nullptr;
    for (const auto& n : nodes_) node = n.id == id ? &n : node;
    // A space's root folder is a folder too, though no node of its own is listed.
    std::optional<Node> root;
    for (const auto& s : spaces_)
      if (s.root == id) root = Node{id, s.id, std::nullopt, s.name, "folder", ""};
    // A listed node wins over the space's root. node may point into root from here on, so root has
    // to live as long as node is used.
    if (node == nullptr && root) node = &*root;
    if (node == nullptr) return error(404, "NOT_FOUND");
    if (request.method == "GET" && action == "/children") {
      std::vector<const Node*> children;
      for (const auto& n : nodes_)
        if (n.parent_id == id) children.push_back(&n);
      const std::string token = query["page_token"];
      // "page-2" starts at index 2, and any other form of token starts at 0. The added "0" lets a
      // bare "page-" read as 0 where stoul would throw on an empty string.
      const std::size_t start = token.starts_with("page-") ? std::stoul("0" + token.substr(5)) : 0;
      std::string out = R"({"nodes":[)";
      for (std::size_t i = start; i < children.size() && i < start + page_size; ++i)
        out += (i > start ? "," : "") + node_json(*children[i]);
      out += "]";
      // A token is given only while children remain: five children at page size 2 give pages from
      // 0, 2 and 4, and the last has none because 6 is not below 5.
      if (start + page_size < children.size())
        out += R"(,"next_page_token":"page-)" + std::to_string(start + page_size) + "\"";
      return fake::Response::json(200, out + "}");
    }
    if (request.method == "GET" && action == "/content") {
      if (node->kind != "file") return error(400, "NOT_A_FILE");
      return fake::Response::text(200, node->content, "application/octet-stream");
    }
    if (request.method == "POST" && action == "/shares") {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (!body.is_object() || body.value("kind", "") != "link") return error(400, "BAD_SHARE");
      // The link is made from the id and the days alone, and nothing is stored: 7 days on node
      // "abc" ends in "/s/abc/7", and a missing valid_for_days counts as 0.
      return fake::Response::json(
          200, nlohmann::json{{"link_url",
                               origin() + "/s/" + id + "/" + std::to_string(body.value("valid_for_days", 0))}}
                   .dump());
    }
  }
  return error(404, "NOT_FOUND");
}

}  // namespace quillpost_test_support::fake_drive
