#pragma once
// The one drive state of the process, shared by every copy of the Core: the addresses the drive client
// talks to, the cached drive access tokens, the last failed sign-in and the requested retry delay of each
// account, and the one pending browser sign-in.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_core::drive {

/// The drive service an account uses when neither a stored address nor a discovered one names another.
inline constexpr std::string_view kBuiltInDriveUrl = "https://drive.corvane.com";
/// The mail sign-in server that issues the tokens the drive accepts in exchange.
inline constexpr std::string_view kBuiltInMailIssuer = "https://mail.corvane.com";
/// The application's own URL scheme; the sign-in's redirect is this scheme followed by ":/oauth".
inline constexpr std::string_view kAppScheme = "org.quillpost.Quillpost";
inline constexpr std::string_view kClientId = "quillpost-desktop";
inline constexpr std::string_view kSignInScope = "openid offline_access";
/// How long a started sign-in waits for the browser's answer.
inline constexpr std::chrono::seconds kSignInLifetime{600};

/// The addresses and transport of the drive client. The defaults are the built-in values; tests and
/// builds against another installation give their own.
struct DriveConfig {
  std::string service_url = std::string(kBuiltInDriveUrl);
  std::string mail_issuer = std::string(kBuiltInMailIssuer);
  std::string app_scheme = std::string(kAppScheme);
  /// The program that opens sign-in pages and drive items in the user's browser.
  std::string opener = "xdg-open";
  /// The hosts that may receive the mail sign-in server's access token in the drive's token exchange:
  /// a host equal to an entry or ending in "." and an entry. A drive address from anywhere else (a
  /// stored setting, a discovered endpoint) is refused before any token leaves the program.
  std::vector<std::string> trusted_hosts{"corvane.com"};
  /// Extra transport settings (trust anchors, connect overrides); the time-outs are the drive's own.
  quillpost_net::http::HttpClientOptions http{};

  std::string redirect_uri() const { return app_scheme + ":/oauth"; }
};

/// A drive access token and the instant it stops being accepted.
struct DriveToken {
  std::string token;
  quillpost_contracts::DateTime expires_at;
};

/// A browser sign-in waiting for its answer.
struct PendingSignIn {
  std::string state;
  std::string verifier;
  std::chrono::steady_clock::time_point started;
  quillpost_contracts::identity::LocalId account_id;
};

/// The saved sign-in of an account, kept as the secret of one keychain entry.
struct Grant {
  std::uint8_t version = 1;
  std::string email;
  std::string refresh_token;

  friend bool operator==(const Grant&, const Grant&) = default;
};

class DriveState {
 public:
  explicit DriveState(DriveConfig config = {}) : config_(std::move(config)) {}
  DriveState(const DriveState&) = delete;
  DriveState& operator=(const DriveState&) = delete;

  const DriveConfig& config() const { return config_; }

  /// Guards `sessions`; held across a whole token acquisition, never while a drive request is sent.
  quillpost_platform::AsyncMutex sessions_lock;
  std::map<std::int64_t, DriveToken> sessions;

  std::mutex errors_mutex;
  std::map<std::int64_t, std::string> last_errors;

  std::mutex delays_mutex;
  /// Whole seconds, 5 to 3600.
  std::map<std::int64_t, std::uint64_t> retry_delays;

  std::mutex pending_mutex;
  std::optional<PendingSignIn> pending;

 private:
  DriveConfig config_;
};

}  // namespace quillpost_core::drive
