#pragma once
// Shared pieces of the sign-in tests: a keychain whose reads and writes can be made to fail, the client id
// and a Google client object pointed at the fake Google, and running two operations at once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_test_support/fake_cloud.hpp"

namespace quillpost_core::testing {

using quillpost_test_support::fake_cloud::FakeGoogle;
using quillpost_test_support::fake_cloud::form_of;
using quillpost_test_support::fake_cloud::s256;

/// An in-memory keychain whose reads or writes fail while the switch is on, as a locked keychain does.
class SwitchableKeychain final : public CredentialStore {
 public:
  std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) override {
    if (fail_writes) return std::unexpected(refused(texts::kStoreSecretFailed));
    if (on_store) on_store();
    return memory_.store_secret(entry, secret);
  }
  std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) override {
    if (fail_reads) return std::unexpected(refused(texts::kReadSecretFailed));
    return memory_.read_secret(entry);
  }
  std::expected<void, CoreError> remove_secret(std::string_view entry) override {
    if (fail_writes) return std::unexpected(refused(texts::kRemoveSecretFailed));
    return memory_.remove_secret(entry);
  }
  std::map<std::string, std::string, std::less<>> entries() const { return memory_.entries(); }

  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};
  /// Whether the refusals are retryable (a keychain that is busy rather than locked).
  std::atomic<bool> retryable{false};
  /// Runs inside each write that is let through, before it is made (a slow keychain).
  std::function<void()> on_store;

 private:
  CoreError refused(std::string_view text) const {
    CoreError error = protocol_error(text);
    error.retryable = retryable;
    return error;
  }
  MemoryCredentialStore memory_;
};

/// The client id the Google sign-in tests register with the fake Google.
inline const std::string kGoogleClient = "1234-abc.apps.googleusercontent.com";

inline std::shared_ptr<google_oauth::GoogleOAuth> make_google_oauth(
    quillpost_platform::Runtime& runtime, const FakeGoogle& google, std::shared_ptr<CredentialStore> keychain,
    std::shared_ptr<quillpost_platform::Clock> clock, const std::string& client_id,
    std::vector<std::string> scopes) {
  quillpost_net::http::HttpClientOptions options;
  options.connect_overrides = google.overrides();
  auto http = google_oauth::google_http_client(runtime.executor(), options);
  auto oauth = google_oauth::GoogleOAuth::create({
      .registration = {.client_id = client_id, .client_secret = "GOCSPX-test-secret"},
      .endpoints = google_oauth::google_endpoints(),
      .http = http.value(),
      .profile_key = std::string(64, 'a'),
      .credentials = std::move(keychain),
      .scopes = std::move(scopes),
      .blocking_pool = &runtime.blocking_pool(),
      .clock = std::move(clock),
  });
  return oauth.value();
}

/// Runs both operations at once and answers both results.
template <class A, class B>
boost::asio::awaitable<std::pair<A, B>> both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  auto [x, y] = co_await quillpost_platform::when_all(std::move(a), std::move(b));
  co_return std::pair<A, B>{std::move(x), std::move(y)};
}

}  // namespace quillpost_core::testing
