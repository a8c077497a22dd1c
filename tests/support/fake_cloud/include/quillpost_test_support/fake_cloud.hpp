#pragma once
// Stand-ins for Google's and Microsoft's sign-in services on the fake HTTPS kit, for the sign-in tests and
// (as the program quillpost_fake_cloud_server) for the desktop end-to-end flows.
//
// FakeGoogle: the authorization page (which plays the consenting user and redirects to the loopback address
// at once), the token endpoint (authorization code with PKCE, refresh tokens that can rotate or be revoked),
// the revocation endpoint, user information and the Gmail profile, for an account without mail, contacts,
// calendars or tasks.
// FakeMicrosoft: the identity platform's authorize and token endpoints and Graph's /me, for one user at a
// time, with an empty mailbox and no calendars.
// Both keep the real host names: clients reach them through connect overrides. The other Google and Graph
// resources answer 401 to a token the fake did not hand out (or took back) and 404 otherwise.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_support::fake_cloud {

/// The pairs of a form-encoded text (a later value of a name replaces an earlier one).
std::map<std::string, std::string> form_of(std::string_view text);
/// The PKCE S256 challenge of a verifier, as the identity services compute it.
std::string s256(const std::string& verifier);
/// Connect overrides that send port 443 of `hosts` to a fake on loopback `port`.
std::vector<quillpost_net::http::ConnectOverride> loopback_overrides(const std::vector<std::string>& hosts,
                                                                     std::uint16_t port);
/// The same as "HOST:443:127.0.0.1:PORT" entries, comma-separated (curl's --connect-to, the xdg-open
/// stand-in and the program's test hook).
std::string loopback_connect_to(const std::vector<std::string>& hosts, std::uint16_t port);

class FakeGoogle {
 public:
  struct Account {
    std::string subject;
    std::string email;
    bool email_verified = true;
    std::string mailbox;  // the Gmail profile's address; empty: the same as `email`
  };

  FakeGoogle();
  /// Stops answering before the state goes, so no late request reads it.
  ~FakeGoogle();

  /// Connect overrides that send the Google hosts to this server.
  std::vector<quillpost_net::http::ConnectOverride> overrides() const;
  /// The same as "HOST:443:127.0.0.1:PORT" entries for the xdg-open stand-in.
  std::string connect_to() const;

  /// Makes `refresh_token` valid for `account` with `scopes`.
  void add_refresh_token(const std::string& refresh_token, const Account& account,
                         const std::vector<std::string>& scopes);
  /// The account that the authorization page signs in (the user's choice in the browser).
  void set_user(Account account);
  /// When set, the authorization page redirects with this error instead of a code.
  void deny_with(std::string error);

  // Knobs of the token endpoint.
  std::atomic<bool> rotate{false};  // a refresh answer carries a new refresh token
  std::atomic<std::uint64_t> expires_in{3600};
  std::atomic<int> token_status{200};        // a status other than 200 is answered with `token_error`
  std::string token_error = "server_error";  // guarded by the test's order of calls
  std::atomic<bool> omit_scope{false};
  std::atomic<bool> omit_refresh_on_code{false};

  std::vector<quillpost_test_support::fake_https::Request> token_requests() const;
  /// Every access and refresh token handed out so far.
  std::vector<std::string> issued_secrets() const;
  /// Refresh tokens accepted now.
  std::set<std::string> live_refresh_tokens() const;
  /// Refresh-token grants answered with a new access token.
  std::size_t refreshes() const;
  /// The user took the program's access back: every refresh and access token stops working.
  void revoke_all();
  /// Every access token handed out so far expires now; refresh tokens stay good.
  void expire_access_tokens();

  quillpost_test_support::fake_https::FakeHttpsServer& server() { return server_; }

 private:
  struct Grant {
    Account account;
    std::vector<std::string> scopes;
  };
  struct Authorization {
    std::string challenge;
    std::string redirect_uri;
    std::vector<std::string> scopes;
  };
  quillpost_test_support::fake_https::Response token(const quillpost_test_support::fake_https::Request& r);
  quillpost_test_support::fake_https::Response authorize(
      const quillpost_test_support::fake_https::Request& r);
  quillpost_test_support::fake_https::Response bearer_json(
      const quillpost_test_support::fake_https::Request& r, bool profile);
  std::string next_secret(const std::string& prefix);
  /// Whether a request carries an access token handed out and not taken back.
  bool bearer_live(const quillpost_test_support::fake_https::Request& r) const;

  quillpost_test_support::fake_https::FakeHttpsServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> refresh_;
  std::map<std::string, Grant> access_;
  std::map<std::string, std::pair<Authorization, Grant>> codes_;
  std::vector<std::string> issued_;
  Account user_;
  std::optional<std::string> deny_;
  std::uint64_t counter_ = 0;
  std::size_t refreshes_ = 0;
};

class FakeMicrosoft {
 public:
  struct User {
    std::string id;
    std::string mail;
  };
  /// The full mode's permissions: mail, sending, calendars and the profile. A token answer confirms those
  /// the authorization asked for (these when it named none).
  static const std::string kFullScope;

  /// Answers only the public client `client_id`.
  explicit FakeMicrosoft(std::string client_id);
  /// Stops answering before the state goes, so no late request reads it.
  ~FakeMicrosoft();

  std::vector<quillpost_net::http::ConnectOverride> overrides() const;
  std::string connect_to() const;
  /// Every access and refresh token handed out so far.
  std::vector<std::string> issued();
  /// Refresh-token grants answered with a new access token.
  std::size_t refreshes();
  /// The user took the program's access back: every refresh and access token stops working.
  void revoke_all();
  /// Every access token handed out so far expires now; refresh tokens stay good.
  void expire_access_tokens();
  /// The target of the last authorization request (path and query).
  std::string last_authorization();
  quillpost_test_support::fake_https::FakeHttpsServer& server() { return server_; }

  // The signed-in user and the knobs; set them before the requests they concern.
  User user{"user-1", "ann@contoso.example"};
  bool deny = false;
  bool issue_refresh = true;
  std::atomic<int> token_status{200};
  /// A token answer's connection is reset after its head and a few bytes of its body.
  std::atomic<bool> cut_token_answer{false};

 private:
  std::string secret(const std::string& prefix);
  quillpost_test_support::fake_https::Response token(const quillpost_test_support::fake_https::Request& r);
  /// The user of a request's bearer token, if the token is live.
  std::optional<User> bearer(const quillpost_test_support::fake_https::Request& r);

  std::string client_id_;
  quillpost_test_support::fake_https::FakeHttpsServer server_;
  std::mutex mutex_;
  int counter_ = 0;
  std::size_t refreshes_ = 0;
  std::string last_authorization_;
  std::map<std::string, std::pair<std::string, std::string>> codes_;
  /// The permissions of each code and refresh token handed out.
  std::map<std::string, std::string> granted_;
  std::map<std::string, User> access_;
  std::set<std::string> refresh_;
  std::vector<std::string> issued_;
};

}  // namespace quillpost_test_support::fake_cloud
