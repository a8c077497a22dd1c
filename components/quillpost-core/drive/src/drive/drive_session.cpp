#include "quillpost_core/drive/drive_session.hpp"
#include "quillpost_platform/result.hpp"

#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "drive_internal.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_platform/clock.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core::drive {

namespace http = quillpost_net::http;
using quillpost_contracts::identity::LocalId;

namespace {

// A token is used only while it stays valid for more than this.
constexpr auto kTokenMargin = std::chrono::seconds(60);

bool still_fresh(const Core& core, const DriveToken& token) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(core.clock().now());
  return token.expires_at.to_sys() > now + kTokenMargin;
}

// Reads an answer's body as it arrives under the limit of its status: the call's own for a success,
// 2 MiB for a refusal. An announced length over the limit stops the transfer before any body byte.
struct BodyReader {
  std::uint64_t success_limit = kMaxDriveJsonBytes;
  std::uint64_t limit = kMaxDriveJsonBytes;
  std::optional<http::HttpResponseHead> head;
  bool too_large = false;
  std::string bytes;

  http::BodySink sink() {
    auto self = this;
    http::BodySink out;
    out.on_head = [self](const http::HttpResponseHead& head) {
      self->head = head;
      const bool success = head.status >= 200 && head.status <= 299;
      self->limit = success ? self->success_limit : kMaxDriveJsonBytes;
      if (head.content_length && *head.content_length > self->limit) self->too_large = true;
      return !self->too_large;
    };
    out.on_data = [self](std::string_view chunk) {
      if (self->bytes.size() + chunk.size() > self->limit) {
        self->too_large = true;
        return false;
      }
      self->bytes.append(chunk);
      return true;
    };
    return out;
  }
};

void record_retry_after(const Core& core, LocalId account, const http::HttpResponseHead& answer) {
  auto header = answer.headers.first("Retry-After");
  if (!header) return;
  auto seconds = retry_after_seconds(*header);
  if (!seconds) return;
  auto state = drive_state(core);
  if (!state) return;
  std::lock_guard lock((*state)->delays_mutex);
  (*state)->retry_delays[account.value()] = *seconds;
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return std::clamp<std::uint64_t>(number, 5, 3600);
}

std::uint64_t take_retry_delay(const Core& core, LocalId account) {
  auto state = drive_state(core);
  if (!state) return 60;
  std::lock_guard lock((*state)->delays_mutex);
  auto& delays = (*state)->retry_delays;
  auto found = delays.find(account.value());
  if (found == delays.end()) return 60;
  const std::uint64_t delay = found->second;
  delays.erase(found);
  return delay;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> drive_session(Core core, LocalId account) {
  DriveState& state = *QP_CO_TRY(drive_state(core));
  auto guard = co_await state.sessions_lock.lock();
  if (!guard) co_return std::unexpected(protocol_error("Drive sign-in unavailable"));
  if (auto cached = state.sessions.find(account.value());
      cached != state.sessions.end() && still_fresh(core, cached->second)) {
    co_return cached->second.token;
  }
  QP_CO_LET(auto grant, load_drive_grant(core, account));
  if (!grant)
    co_return std::unexpected(core_error("AuthRequired", "Link Corvane Drive to this account", false));
  if (grant->version != 1) co_return std::unexpected(protocol_error("Saved Drive sign-in is outdated"));
  const DriveConfig& config = state.config();
  auto executor = co_await boost::asio::this_coro::executor;
  auto mail_client = QP_CO_TRY(drive_http_client(executor, config));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("grant_type", "refresh_token");
  pairs.emplace_back("client_id", kClientId);
  pairs.emplace_back("refresh_token", grant->refresh_token);
  QP_CO_LET(auto tokens, request_mail_token(mail_client, config, std::move(pairs)));
  if (tokens.refresh_token) {
    const Grant rotated{grant->version, grant->email, *tokens.refresh_token};
    QP_CO_AWAIT_CHECK(save_drive_grant(core, account, rotated));
  }
  auto drive_client = QP_CO_TRY(drive_http_client(executor, config));
  QP_CO_LET(auto address, resolve_drive_url(core, account));
  QP_CO_LET(auto exchange, exchange_drive_token(drive_client, config, address, tokens.access_token));
  if (!sign_in::ascii_iequals(exchange.email, grant->email))
    co_return std::unexpected(protocol_error("Drive identity changed; link it again"));
  state.sessions[account.value()] = DriveToken{exchange.token, exchange.expires_at};
  co_return exchange.token;
}

boost::asio::awaitable<std::expected<DriveAnswer, CoreError>> send_drive_request(
    std::shared_ptr<http::HttpClient> client, http::HttpRequest request, std::uint64_t success_limit,
    CoreError unreachable) {
  auto body = std::make_shared<BodyReader>();
  body->success_limit = success_limit;
  // The reader bounds the body itself, by the answer's status.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  request.sink = body->sink();
  auto answer = co_await client->send(std::move(request));
  if (!body->head) {
    if (!answer && answer.error().kind == http::HttpErrorKind::TooLarge)
      co_return std::unexpected(too_large_error());
    if (!answer) co_return std::unexpected(std::move(unreachable));
  }
  DriveAnswer out;
  if (answer) {
    out.response = std::move(*answer);
  } else {
    static_cast<http::HttpResponseHead&>(out.response) = std::move(*body->head);
  }
  out.response.body = std::move(body->bytes);
  if (body->too_large || (!answer && answer.error().kind == http::HttpErrorKind::TooLarge)) {
    out.body_error = too_large_error();
  } else if (!answer) {
    out.body_error = core_error("Network", "Drive response was interrupted", true);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<http::HttpResponse, CoreError>> read_drive_response(
    std::shared_ptr<http::HttpClient> client, http::HttpRequest request, std::uint64_t success_limit,
    CoreError unreachable) {
  QP_CO_LET(auto answer,
            send_drive_request(std::move(client), std::move(request), success_limit, std::move(unreachable)));
  if (answer.body_error) co_return std::unexpected(std::move(*answer.body_error));
  co_return std::move(answer.response);
}

boost::asio::awaitable<std::expected<http::HttpResponse, CoreError>> drive_request(Core core, LocalId account,
                                                                                   DriveCall call) {
  QP_CO_LET(auto address, resolve_drive_url(core, account));
  auto url = QP_CO_TRY(drive_api_url(address, call.path));
  DriveState* state = QP_CO_TRY(drive_state(core));
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = QP_CO_TRY(drive_http_client(executor, state->config()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    QP_CO_LET(auto token, drive_session(core, account));
    http::HttpRequest request;
    request.method = call.method;
    request.url = url;
    request.headers.add("Authorization", "Bearer " + token, true);
    if (call.content_type) request.headers.add("Content-Type", *call.content_type);
    if (call.body) request.body = *call.body;
    CoreError unreachable = core_error("Network", "Drive is unreachable; work will retry", true);
    QP_CO_LET(auto answer,
              send_drive_request(client, std::move(request), call.limit, std::move(unreachable)));
    const int status = answer.response.status;
    if (status >= 200 && status <= 299) {
      if (answer.body_error) co_return std::unexpected(std::move(*answer.body_error));
      co_return std::move(answer.response);
    }
    if (status == 401 && attempt == 0) {
      auto guard = co_await state->sessions_lock.lock();
      if (!guard) co_return std::unexpected(protocol_error("Drive sign-in unavailable"));
      state->sessions.erase(account.value());
      continue;
    }
    // The back-off is recorded before the refusal's body is read, whatever becomes of that reading.
    if (status == 429 || status == 503) record_retry_after(core, account, answer.response);
    if (answer.body_error) co_return std::unexpected(std::move(*answer.body_error));
    co_return std::unexpected(map_drive_error(static_cast<std::uint16_t>(status), answer.response.body));
  }
  co_return std::unexpected(map_drive_error(401, ""));
}

}  // namespace quillpost_core::drive
