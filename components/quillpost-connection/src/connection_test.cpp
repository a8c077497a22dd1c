#include "quillpost_connection/connection_test.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_connection/deadline.hpp"
#include "quillpost_platform/timeout.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillpost_connection {

namespace asio = boost::asio;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;

std::expected<EndpointCandidates, ProviderError> endpoints_from_settings(
    const quillpost_contracts::support::AccountSettings& settings, std::string_view protocol) {
  return endpoints_from_map(settings.endpoints, protocol);
}

asio::awaitable<std::expected<ServerAddress, ProviderError>> test_endpoints(
    quillpost_contracts::support::AccountSettings settings, std::string protocol, EndpointAttempt attempt,
    std::chrono::milliseconds attempt_limit, quillpost_platform::Clock* clock) {
  auto candidates = QP_CO_TRY(endpoints_from_settings(settings, protocol));
  ProviderError remembered = ProviderError::network("Mail server could not be reached");
  for (const ServerAddress& candidate : candidates.candidates) {
    if (candidate.connection_type == ConnectionType::Plain && !candidates.allow_unencrypted)
      co_return std::unexpected(unencrypted_refusal(protocol));
    // The loser of the race is cancelled, which drops the attempt's connection.
    // The platform's timeout rather than Asio's `||`, whose parallel group can touch a freed cancellation
    // slot in Asio 1.81 when both sides finish at once on a multi-threaded runtime.
    auto tried = attempt(candidate);
    auto outcome =
        co_await quillpost_platform::with_timeout(clock_or_system(clock), attempt_limit, std::move(tried));
    ProviderError failure = ProviderError::network("Mail connection attempt timed out");
    if (outcome) {
      auto& result = *outcome;
      if (result) co_return candidate;
      failure = std::move(result.error());
    }
    const auto kind = failure.kind();
    if (kind == ProviderErrorKind::Auth || kind == ProviderErrorKind::Tls ||
        kind == ProviderErrorKind::Unsupported)
      co_return std::unexpected(std::move(failure));
    remembered = std::move(failure);
  }
  co_return std::unexpected(std::move(remembered));
}

namespace {

asio::awaitable<std::expected<void, ProviderError>> smtp_attempt(
    ServerAddress address, quillpost_contracts::support::Credentials credentials, TrustAnchors anchors,
    SmtpTestLimits limits) {
  QP_CO_LET(auto session, connect_smtp(std::move(address), std::move(credentials), anchors, limits.smtp));
  co_await session.quit(limits.quit);
  co_return std::expected<void, ProviderError>{};
}

}  // namespace

asio::awaitable<std::expected<ServerAddress, ProviderError>> test_smtp(
    quillpost_contracts::support::AccountSettings settings,
    quillpost_contracts::support::Credentials credentials, TrustAnchors anchors, SmtpTestLimits limits) {
  EndpointAttempt attempt = [credentials, anchors, limits](ServerAddress address) {
    return smtp_attempt(std::move(address), credentials, anchors, limits);
  };
  co_return co_await test_endpoints(std::move(settings), "smtp", std::move(attempt), limits.attempt,
                                    limits.smtp.transport.clock);
}

}  // namespace quillpost_connection
