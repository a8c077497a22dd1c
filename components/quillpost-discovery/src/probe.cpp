#include "quillpost_discovery/probe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_connection/wire/smtp_reply.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_pop3/pop3_session.hpp"

namespace quillpost_discovery::probe {

namespace asio = boost::asio;
using quillpost_connection::ConnectionType;
using quillpost_connection::MailStream;
using quillpost_connection::ServerAddress;
using quillpost_connection::TrustAnchors;
using quillpost_contracts::provider::ProviderError;
using Outcome = std::expected<void, ProviderError>;

namespace {

constexpr std::array<std::string_view, 6> kEncryptedTypes = {
    "imaps", "imap+starttls", "pop3s", "pop3+starttls", "smtps", "smtp+starttls"};
constexpr std::array<std::string_view, 4> kPasswordMechanisms = {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5"};

quillpost_platform::Clock& clock() { return quillpost_platform::SystemClock::instance(); }

// The TLS layer of an IMAP or SMTP probe reads under the probe's byte budget from the handshake on.
constexpr quillpost_connection::TransportLimits kBudgetedTls{.receive_budget = PROBE_BYTE_BUDGET};

// Reads from a mail stream under a byte budget of everything received on one probe connection (over TLS
// the encrypted records, handshake and certificates included), so a server that talks without end cannot
// make the probe hold more than the budget.
class BudgetedReader {
 public:
  explicit BudgetedReader(MailStream& stream, std::uint64_t budget) : stream_(&stream), budget_(budget) {}

  std::string& buffer() { return buffer_; }

  // Reads more bytes into the buffer; false on a read failure, the connection closing or a spent budget.
  asio::awaitable<bool> fill() {
    const std::uint64_t spent = stream_->bytes_received();
    if (spent >= budget_) co_return false;
    std::array<std::byte, 4096> chunk{};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), budget_ - spent));
    auto n = co_await stream_->read_some(std::span(chunk.data(), want));
    if (!n || *n == 0) co_return false;
    // A TLS record read for the data may carry the connection past the budget.
    if (stream_->bytes_received() > budget_) co_return false;
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), *n);
    co_return true;
  }

  // One line without its CR LF; none when the stream ends or fails first.
  asio::awaitable<std::optional<std::string>> line() {
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (!co_await fill()) co_return std::nullopt;
    }
  }

  // Drops `count` bytes (an IMAP literal).
  asio::awaitable<bool> skip(std::size_t count) {
    while (buffer_.size() < count) {
      if (!co_await fill()) co_return false;
    }
    buffer_.erase(0, count);
    co_return true;
  }

 private:
  MailStream* stream_;
  std::uint64_t budget_;
  std::string buffer_;
};

asio::awaitable<bool> write_line(MailStream* stream, std::string line) {
  line += "\r\n";
  auto written = co_await stream->write_all(std::as_bytes(std::span(line.data(), line.size())));
  co_return written.has_value();
}

// The size of a literal announced at the end of an IMAP line ("... {42}"), if any.
std::optional<std::size_t> literal_size(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Sends a tagged IMAP command and reads responses until its completion; true for a tagged OK.
asio::awaitable<bool> imap_command(MailStream* stream, BudgetedReader* reader, std::string tag,
                                   std::string command) {
  if (!co_await write_line(stream, tag + " " + command)) co_return false;
  std::string prefix = tag + " ";
  for (;;) {
    auto line = co_await reader->line();
    if (!line) co_return false;
    while (auto literal = literal_size(*line)) {
      if (!co_await reader->skip(*literal)) co_return false;
      auto rest = co_await reader->line();
      if (!rest) co_return false;
      *line = std::move(*rest);
    }
    if (line->starts_with(prefix)) {
      std::string_view status = std::string_view(*line).substr(prefix.size());
      co_return status.size() >= 2 && (status[0] == 'O' || status[0] == 'o') &&
          (status[1] == 'K' || status[1] == 'k') && (status.size() == 2 || status[2] == ' ');
    }
  }
}

asio::awaitable<Outcome> probe_imap(ServerAddress address, TrustAnchors anchors) {
  auto tcp = co_await quillpost_connection::connect_tcp(address);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  MailStream stream = std::move(*tcp);
  if (address.connection_type == ConnectionType::StartTls) {
    BudgetedReader plain(stream, PROBE_BYTE_BUDGET);
    // The greeting comes first among the untagged responses and is not examined.
    if (!co_await imap_command(&stream, &plain, "P1", "STARTTLS")) {
      co_return std::unexpected(ProviderError::protocol("IMAP STARTTLS is unavailable"));
    }
  }
  auto tls = co_await quillpost_connection::negotiate_tls(std::move(stream), address, anchors, kBudgetedTls);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  BudgetedReader reader(*tls, PROBE_BYTE_BUDGET);
  if (!co_await imap_command(&*tls, &reader, "P2", "CAPABILITY")) {
    co_return std::unexpected(ProviderError::protocol("Endpoint did not answer IMAP CAPABILITY"));
  }
  co_return Outcome{};
}

// Reads one complete SMTP reply within the command limit.
asio::awaitable<std::optional<quillpost_connection::wire::SmtpReply>> smtp_reply(BudgetedReader* reader) {
  for (;;) {
    const std::string& buffer = reader->buffer();
    auto step =
        quillpost_connection::wire::parse_smtp_reply(std::as_bytes(std::span(buffer.data(), buffer.size())));
    if (!step) co_return std::nullopt;
    if (auto* parsed = std::get_if<quillpost_connection::wire::ParsedReply>(&*step)) {
      auto reply = std::move(parsed->reply);
      reader->buffer().erase(0, parsed->consumed);
      co_return reply;
    }
    if (!co_await reader->fill()) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<quillpost_connection::wire::SmtpReply>> smtp_exchange(MailStream* stream,
                                                                                    BudgetedReader* reader,
                                                                                    std::string command) {
  const bool written = co_await write_line(stream, std::move(command));
  if (!written) co_return std::nullopt;
  auto reply = co_await smtp_reply(reader);
  co_return reply;
}

asio::awaitable<std::optional<quillpost_connection::wire::SmtpReply>> smtp_command(MailStream* stream,
                                                                                   BudgetedReader* reader,
                                                                                   std::string command) {
  auto reply = co_await quillpost_platform::with_timeout(clock(), SMTP_COMMAND_TIME_LIMIT,
                                                         smtp_exchange(stream, reader, std::move(command)));
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

bool code_2xx(const quillpost_connection::wire::SmtpReply& reply) {
  return reply.code >= 200 && reply.code <= 299;
}

bool offers(const quillpost_connection::wire::SmtpReply& ehlo, std::string_view keyword) {
  auto extensions = quillpost_connection::wire::ehlo_extensions(ehlo);
  return std::ranges::any_of(extensions, [&](const auto& e) { return e.keyword == keyword; });
}

bool offers_password_auth(const quillpost_connection::wire::SmtpReply& ehlo) {
  for (const auto& extension : quillpost_connection::wire::ehlo_extensions(ehlo)) {
    if (extension.keyword != "AUTH") continue;
    for (const std::string& mechanism : extension.params) {
      std::string upper = mechanism;
      std::ranges::transform(upper, upper.begin(),
                             [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
      if (std::ranges::find(kPasswordMechanisms, upper) != kPasswordMechanisms.end()) return true;
    }
  }
  return false;
}

ProviderError smtp_failed() {
  return quillpost_connection::map_smtp_error(quillpost_connection::SmtpFailure::Other);
}

asio::awaitable<Outcome> probe_smtp(ServerAddress address, TrustAnchors anchors) {
  auto tcp = co_await quillpost_connection::connect_tcp(address);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  MailStream stream = std::move(*tcp);
  const std::string ehlo = "EHLO " + std::string(PROBE_CLIENT_NAME);
  std::optional<MailStream> secured;
  std::string left_over;
  if (address.connection_type == ConnectionType::StartTls) {
    BudgetedReader plain(stream, PROBE_BYTE_BUDGET);
    auto greeting = co_await smtp_reply(&plain);
    if (!greeting) co_return std::unexpected(smtp_failed());
    if (!code_2xx(*greeting)) co_return std::unexpected(ProviderError::protocol("SMTP service is not ready"));
    auto hello = co_await smtp_command(&stream, &plain, ehlo);
    if (!hello || !code_2xx(*hello)) co_return std::unexpected(smtp_failed());
    if (!offers(*hello, "STARTTLS"))
      co_return std::unexpected(ProviderError::protocol("SMTP STARTTLS is unavailable"));
    auto upgrade = co_await smtp_command(&stream, &plain, "STARTTLS");
    if (!upgrade) co_return std::unexpected(smtp_failed());
    if (!code_2xx(*upgrade)) co_return std::unexpected(ProviderError::protocol("SMTP service is not ready"));
    auto tls =
        co_await quillpost_connection::negotiate_tls(std::move(stream), address, anchors, kBudgetedTls);
    secured.emplace(QP_CO_TRY(std::move(tls)));
  } else {
    auto tls =
        co_await quillpost_connection::negotiate_tls(std::move(stream), address, anchors, kBudgetedTls);
    secured.emplace(QP_CO_TRY(std::move(tls)));
    BudgetedReader reader(*secured, PROBE_BYTE_BUDGET);
    auto greeting = co_await smtp_reply(&reader);
    if (!greeting) co_return std::unexpected(smtp_failed());
    if (!code_2xx(*greeting)) co_return std::unexpected(ProviderError::protocol("SMTP service is not ready"));
    left_over = std::move(reader.buffer());
  }
  BudgetedReader reader(*secured, PROBE_BYTE_BUDGET);
  reader.buffer() = std::move(left_over);
  auto hello = co_await smtp_command(&*secured, &reader, ehlo);
  if (!hello || !code_2xx(*hello)) co_return std::unexpected(smtp_failed());
  bool password_auth = offers_password_auth(*hello);
  // The answer to QUIT does not matter, but waiting for it counts against the probe's own time.
  (void)co_await smtp_command(&*secured, &reader, "QUIT");
  if (!password_auth) {
    co_return std::unexpected(
        ProviderError::protocol("SMTP endpoint does not advertise authenticated submission"));
  }
  co_return Outcome{};
}

// POP3 through the POP3 account's own session: reply lines of at most 8 KiB, commands answered within
// 8 seconds, the STLS upgrade; POP3 replies are a few short lines, so the line limit bounds what is read.
asio::awaitable<Outcome> probe_pop3(ServerAddress address, TrustAnchors anchors) {
  QP_CO_LET(auto stream, quillpost_connection::connect_tcp(address));
  if (address.connection_type != ConnectionType::StartTls) {
    QP_CO_LET(auto tls, quillpost_connection::negotiate_tls(std::move(stream), address, anchors));
    stream = std::move(tls);
  }
  quillpost_pop3::Pop3Session session(std::move(stream));
  QP_CO_LET(const std::string greeting, quillpost_pop3::read_line(&session, POP3_LINE_LIMIT));
  if (!greeting.starts_with("+OK"))
    co_return std::unexpected(ProviderError::protocol("Invalid POP3 greeting"));
  if (address.connection_type == ConnectionType::StartTls) {
    QP_CO_AWAIT_CHECK(quillpost_pop3::upgrade_to_tls(&session, address, anchors));
  }
  QP_CO_AWAIT_CHECK(quillpost_pop3::send_command(&session, "QUIT"));
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> probe_endpoint(std::string endpoint, TrustAnchors trust_anchors) {
  std::size_t separator = endpoint.find("://");
  std::string_view type =
      separator == std::string::npos ? std::string_view{} : std::string_view(endpoint).substr(0, separator);
  if (separator == std::string::npos || std::ranges::find(kEncryptedTypes, type) == kEncryptedTypes.end()) {
    co_return std::unexpected(ProviderError::protocol("Discovery requires an encrypted mail endpoint"));
  }
  std::string protocol(type.substr(0, 4));
  auto address = quillpost_connection::parse_server_address(endpoint, protocol);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (protocol == quillpost_connection::kImapProtocol) co_return co_await probe_imap(*address, trust_anchors);
  if (protocol == quillpost_connection::kSmtpProtocol) co_return co_await probe_smtp(*address, trust_anchors);
  co_return co_await probe_pop3(*address, trust_anchors);
}

namespace {

// The candidates that the probe workers take in turn and the ones that answered; the workers run at the
// same time.
struct ProbeQueue {
  std::vector<std::string> candidates;
  std::mutex mutex;
  std::size_t next = 0;
  std::set<std::string> verified;

  const std::string* take() {
    std::lock_guard lock(mutex);
    return next < candidates.size() ? &candidates[next++] : nullptr;
  }
  void answered(const std::string& candidate) {
    std::lock_guard lock(mutex);
    verified.insert(candidate);
  }
};

// Probes candidates from `queue` until none are left.
asio::awaitable<void> probe_worker(ProbeQueue* queue, TrustAnchors trust_anchors) {
  while (const std::string* candidate = queue->take()) {
    auto outcome = co_await quillpost_platform::with_timeout(clock(), PROBE_TIME_LIMIT,
                                                             probe_endpoint(*candidate, trust_anchors));
    if (outcome && *outcome) queue->answered(*candidate);
  }
}

}  // namespace

asio::awaitable<std::set<std::string>> probe_endpoints(std::vector<std::string> candidates,
                                                       TrustAnchors trust_anchors) {
  std::set<std::string> verified;
  if (candidates.size() > MAX_PROBE_CANDIDATES) co_return verified;
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) co_return verified;
  ProbeQueue queue;
  queue.candidates = std::move(candidates);
  std::vector<asio::awaitable<void>> workers;
  for (std::size_t i = 0; i < std::min(PROBE_CONCURRENCY, queue.candidates.size()); ++i) {
    workers.push_back(probe_worker(&queue, trust_anchors));
  }
  co_await quillpost_platform::when_all(std::move(workers));
  co_return std::move(queue.verified);
}

}  // namespace quillpost_discovery::probe
