#pragma once
// The connection tests of account setup: try the candidate endpoints of one protocol until one works.

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_connection/transport.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_connection {

/// What "works" means for one candidate; the candidate test does not know what it does.
using EndpointAttempt =
    std::function<boost::asio::awaitable<std::expected<void, quillpost_contracts::provider::ProviderError>>(
        ServerAddress)>;

/// The endpoints of one protocol of an account's settings.
std::expected<EndpointCandidates, quillpost_contracts::provider::ProviderError> endpoints_from_settings(
    const quillpost_contracts::support::AccountSettings& settings, std::string_view protocol);

/// Tries the candidates in order, each under `attempt_limit` (8 s for the incoming protocols):
/// success ends the test; `Auth`, `Tls` and `Unsupported` end it with that failure; other failures are
/// remembered and the next candidate is tried. A Plain candidate without the allowance ends the test
/// at once with `UnencryptedConnection`, whatever the earlier attempts met. An attempt past its limit is
/// `Network` "Mail connection attempt timed out"; no candidate at all is `Network` "Mail server could not be
/// reached".
boost::asio::awaitable<std::expected<ServerAddress, quillpost_contracts::provider::ProviderError>>
test_endpoints(quillpost_contracts::support::AccountSettings settings, std::string protocol,
               EndpointAttempt attempt,
               std::chrono::milliseconds attempt_limit = std::chrono::milliseconds(8'000),
               quillpost_platform::Clock* clock = nullptr);

/// Limits of the SMTP test: each attempt (sign-in and QUIT) within `attempt`, QUIT within `quit`.
struct SmtpTestLimits {
  SmtpLimits smtp;
  std::chrono::milliseconds attempt{8'000};
  std::chrono::milliseconds quit{2'000};
};

/// The candidate test for "smtp": each attempt signs in with connect_smtp and sends QUIT.
boost::asio::awaitable<std::expected<ServerAddress, quillpost_contracts::provider::ProviderError>> test_smtp(
    quillpost_contracts::support::AccountSettings settings,
    quillpost_contracts::support::Credentials credentials, TrustAnchors anchors, SmtpTestLimits limits = {});

}  // namespace quillpost_connection
