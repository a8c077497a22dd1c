#pragma once
// Helpers the drive sources share among themselves.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_net/http/http_client.hpp"

namespace quillpost_core::drive {

/// "Protocol" "Drive response is too large".
CoreError too_large_error();

/// An answer whose head arrived: the response with as much of its body as was read, and the error that
/// stopped the reading, if any.
struct DriveAnswer {
  quillpost_net::http::HttpResponse response;
  std::optional<CoreError> body_error;
};

/// Sends the request and reads the answer's body as it arrives, under `success_limit` for a 2xx answer
/// and 2 MiB for any other. `body_error`: "Protocol" "Drive response is too large" (an announced or
/// received length over the limit); "Network" "Drive response was interrupted" (retryable) when the
/// connection fails after the head arrived. Errors: `unreachable` when no answer arrived.
boost::asio::awaitable<std::expected<DriveAnswer, CoreError>> send_drive_request(
    std::shared_ptr<quillpost_net::http::HttpClient> client, quillpost_net::http::HttpRequest request,
    std::uint64_t success_limit, CoreError unreachable);

/// `send_drive_request` whose body error, whatever the status, is the result.
boost::asio::awaitable<std::expected<quillpost_net::http::HttpResponse, CoreError>> read_drive_response(
    std::shared_ptr<quillpost_net::http::HttpClient> client, quillpost_net::http::HttpRequest request,
    std::uint64_t success_limit, CoreError unreachable);

/// The drive state of the program's drive services (`drive_services`). Errors: "Unsupported" "Not
/// supported: Corvane Drive requires a Corvane account" when the program registered none, as no account
/// links the drive then.
std::expected<DriveState*, CoreError> drive_state(const Core& core);

/// Starts again every save-to-drive job of the account that paused for an error (not one the user
/// paused). Errors: the store's.
boost::asio::awaitable<std::expected<void, CoreError>> restart_paused_drive_jobs(
    Core core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::drive
