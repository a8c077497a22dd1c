#pragma once
// Drive access for an account: a drive access token obtained from the saved sign-in (refresh at the mail
// sign-in server, exchange at the drive) and kept until shortly before it expires, and one request to the
// drive's programming interface with that token (a second attempt after a refused token, the retry delay
// the drive asks for, the refusal table for everything else).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/drive/drive_protocol.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_net/http/http_types.hpp"

namespace quillpost_core::drive {

/// One request under the account's API root.
struct DriveCall {
  std::string method = "GET";
  /// Begins with "/", may carry a query.
  std::string path;
  std::optional<std::string> body{};
  std::optional<std::string> content_type{};
  /// The most of a successful answer's body that is read.
  std::uint64_t limit = kMaxDriveJsonBytes;
};

/// The account's drive access token: the cached one while it stays valid for more than 60 seconds,
/// otherwise a new one. Errors: "AuthRequired" "Link Corvane Drive to this account" (no saved sign-in),
/// "Protocol" "Saved Drive sign-in is outdated", "Drive identity changed; link it again", and those of
/// the token request, the exchange, the keychain and the address.
boost::asio::awaitable<std::expected<std::string, CoreError>> drive_session(
    Core core, quillpost_contracts::identity::LocalId account);

/// Sends the call with the account's token and answers a 2xx response with its body read (within the
/// call's limit, a refusal's within 2 MiB). Errors: "Network" "Drive is unreachable; work will retry"
/// (retryable), "Protocol" "Drive response is too large", "Network" "Drive response was interrupted"
/// (retryable), the refusal table of `map_drive_error`, and those of `drive_session`.
boost::asio::awaitable<std::expected<quillpost_net::http::HttpResponse, CoreError>> drive_request(
    Core core, quillpost_contracts::identity::LocalId account, DriveCall call);

/// A Retry-After value as whole seconds raised to 5 and cut to 3600: visible ASCII, an optional "+",
/// then decimal digits without overflow; none for anything else.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

/// Takes the account's recorded retry delay, 60 seconds when none is recorded.
std::uint64_t take_retry_delay(const Core& core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::drive
