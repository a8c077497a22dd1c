#pragma once
// A stand-in for the maker's file drive and its mail sign-in server, on one fake HTTPS server: the
// sign-in page ("/login", where the user consents at once and the browser is sent on to the deep link; or
// played in-process through `authorize`), the token endpoint
// (authorization code with PKCE S256, refresh tokens that may rotate), the drive's token exchange, and a
// small stateful drive: spaces, folders listed page by page, search, downloads, share links and the mail
// import with its duplicate check. Drive tokens expire by a knob or all at once (`expire_sessions`), and
// any request can be answered with a scripted response first (`script`).

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_support::fake_drive {

struct Node {
  std::string id;
  std::string space_id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::string content;
};

struct Upload {
  std::string folder_id;
  std::string content;
  std::string content_type;
};

class FakeDrive {
 public:
  FakeDrive();

  /// The one origin of both services ("https://localhost:PORT").
  std::string origin() const;

  /// The user that the sign-in page signs in, and the address the drive answers with after an exchange
  /// (by default the same).
  void set_user(std::string email);
  void set_drive_email(std::string email);

  /// Plays the browser on an authorization address that the client opened: checks its query and
  /// answers the deep link the browser would be sent to ("{redirect_uri}?code=…&state=…").
  std::string authorize(const std::string& authorization_url);

  /// A refresh token that the token endpoint accepts for `email`.
  void add_refresh_token(const std::string& token, const std::string& email);

  // Knobs.
  bool rotate_refresh = false;         // a refresh answer carries a new refresh token
  bool omit_refresh_on_code = false;   // a code answer carries no refresh token
  std::int64_t token_lifetime = 3600;  // seconds of a drive token
  std::size_t page_size = 2;           // nodes per folder page

  /// Every drive token issued so far stops being accepted.
  void expire_sessions();
  /// The next request to `path` (without query) is answered with `response` instead.
  void script(const std::string& path, fake_https::Response response);

  /// Drive content.
  void add_space(const std::string& id, const std::string& name, const std::string& kind,
                 const std::string& root_id);
  void add_node(Node node);
  std::vector<Upload> uploads() const;
  std::vector<std::string> refresh_tokens_seen() const;
  std::size_t exchanges() const;

  fake_https::FakeHttpsServer& server() { return server_; }

 private:
  struct Space {
    std::string id, name, kind, root;
  };
  std::optional<fake_https::Response> scripted(const std::string& path);
  bool authorised(const fake_https::Request& request);
  fake_https::Response login(const fake_https::Request& request);
  fake_https::Response token(const fake_https::Request& request);
  fake_https::Response exchange(const fake_https::Request& request);
  fake_https::Response api(const fake_https::Request& request);
  std::string node_json(const Node& node) const;
  std::string next_secret(const std::string& prefix);

  fake_https::FakeHttpsServer server_;
  mutable std::mutex mutex_;
  std::string user_ = "user@corvane.test";
  std::optional<std::string> drive_email_;
  struct Code {
    std::string challenge;
    std::string redirect_uri;
    std::string email;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> refresh_;        // refresh token -> email
  std::map<std::string, std::string> mail_tokens_;    // mail access token -> email
  std::map<std::string, std::int64_t> drive_tokens_;  // drive token -> expiry (unix seconds)
  std::vector<std::string> refresh_seen_;
  std::size_t exchanges_ = 0;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::deque<fake_https::Response>> scripts_;
  std::vector<Space> spaces_;
  std::vector<Node> nodes_;
  std::vector<Upload> uploads_;
};

}  // namespace quillpost_test_support::fake_drive
