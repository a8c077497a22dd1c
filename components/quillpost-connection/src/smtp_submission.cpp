// Message submission over a signed-in SMTP session.

#include "quillpost_connection/smtp_submission.hpp"

#include <algorithm>
#include <utility>

namespace quillpost_connection {

using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::Transmission;
using quillpost_contracts::support::SendReceipt;
using quillpost_contracts::support::SmtpEnvelope;

bool valid_envelope(const SmtpEnvelope& envelope) {
  // The addresses go verbatim between "<" and ">" of MAIL FROM and RCPT TO: nothing that could end the
  // address or the command may pass.
  const auto valid = [](const std::string& address) {
    if (address.find('@') == std::string::npos) return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u <= 0x20 || u == 0x7F || c == '<' || c == '>';
    });
  };
  if (envelope.to.empty() || !valid(envelope.from)) return false;
  return std::all_of(envelope.to.begin(), envelope.to.end(), valid);
}

std::string dot_stuffed(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 64 + 8);
  bool line_start = true;
  for (char c : raw) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool sender_forbidden(const std::string& description) {
  return description.find("5.5.3") != std::string::npos &&
         (description.find("You are not allowed to send as this address") != std::string::npos ||
          description.find("Je mag niet versturen als dit adres") != std::string::npos);
}

namespace {

// The reply as one text: code, enhanced status code and text of every line.
std::string describe(const wire::SmtpReply& reply) {
  std::string s = std::to_string(reply.code);
  for (const auto& line : reply.lines) s += " " + line;
  return s;
}

}  // namespace

boost::asio::awaitable<std::expected<SendReceipt, ProviderError>> submit_message(
    ServerAddress address, quillpost_contracts::support::Credentials credentials, TrustAnchors anchors,
    SubmissionLimits limits, std::string raw, SmtpEnvelope envelope,
    quillpost_contracts::provider::MailSubmission::SubmissionSteps steps) {
  // Until the end of the message data has been written the server cannot have accepted the
  // message: every failure before it says so, and the sync engine queues the send again. From
  // that write on, a failure leaves the outcome open.
  const auto unsent = [](ProviderError error) {
    return std::unexpected(std::move(error).with_transmission(Transmission::None));
  };
  if (!valid_envelope(envelope)) co_return unsent(ProviderError::protocol("Invalid SMTP envelope"));
  auto connected =
      co_await connect_smtp(std::move(address), std::move(credentials), std::move(anchors), limits.session);
  if (!connected) co_return unsent(std::move(connected.error()));
  SmtpSession smtp = std::move(*connected);
  const auto command_limit = limits.session.command;

  if (envelope.request_delivery_receipt) {
    auto ehlo = co_await smtp.command("EHLO localhost");
    if (!ehlo || !ehlo->positive()) co_return unsent(ProviderError::network("SMTP capability check failed"));
    const auto extensions = wire::ehlo_extensions(*ehlo);
    const bool dsn =
        std::any_of(extensions.begin(), extensions.end(), [](const auto& e) { return e.keyword == "DSN"; });
    if (!dsn) {
      co_await smtp.quit(command_limit);
      co_return unsent(
          ProviderError::unsupported("This SMTP server does not advertise delivery receipts (DSN)"));
    }
  }

  // Before the data: the connection failed or the server refused the envelope.
  const auto lost = [] { return ProviderError::network("SMTP connection lost before the message was sent"); };
  const auto envelope_refused = [&](const wire::SmtpReply& reply) {
    if (sender_forbidden(describe(reply))) return unsent(ProviderError::sender_forbidden());
    // A 4xx answer is the server's "not now": the send is tried again later. Anything else is final.
    if (reply.code / 100 == 4) {
      return unsent(ProviderError::network("SMTP server deferred the message: " + describe(reply)));
    }
    return unsent(ProviderError::protocol("SMTP server refused the message: " + describe(reply)));
  };
  // After the data: the server may have the message.
  const auto unknown = [] {
    return std::unexpected(
        ProviderError::protocol("SMTP submission status is unknown; check Sent before retrying")
            .with_transmission(Transmission::Started));
  };
  const bool dsn = envelope.request_delivery_receipt;
  auto from = co_await smtp.command("MAIL FROM:<" + envelope.from + ">" + (dsn ? " RET=HDRS" : ""));
  if (!from) co_return unsent(lost());
  if (from->code / 100 != 2) co_return envelope_refused(*from);
  for (const auto& to : envelope.to) {
    auto rcpt = co_await smtp.command("RCPT TO:<" + to + ">" + (dsn ? " NOTIFY=SUCCESS,FAILURE,DELAY" : ""));
    if (!rcpt) co_return unsent(lost());
    if (rcpt->code / 100 != 2) co_return envelope_refused(*rcpt);
  }
  auto data = co_await smtp.command("DATA");
  if (!data) co_return unsent(lost());
  if (data->code != 354) co_return envelope_refused(*data);
  if (steps.data_starting) {
    // The caller records that the message may now reach the server; until it has, nothing is sent.
    auto noted = co_await steps.data_starting();
    if (!noted) co_return unsent(std::move(noted.error()));
  }
  // The transfer may take as long as the message needs at the slowest rate we still call working; the
  // final reply gets the ten minutes that RFC 5321 gives the server for it.
  const auto transfer = command_limit + std::chrono::milliseconds(
                                            raw.size() * 1000 / std::max<std::uint64_t>(1, limits.min_rate));
  auto sent = co_await smtp.send_raw(dot_stuffed(raw),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(transfer));
  if (!sent) co_return unknown();
  auto accepted = co_await smtp.read_reply(limits.final_reply);
  if (!accepted) co_return unknown();
  if (accepted->code / 100 != 2) {
    if (sender_forbidden(describe(*accepted))) {
      co_return std::unexpected(ProviderError::sender_forbidden().with_transmission(Transmission::Started));
    }
    co_return unknown();
  }
  co_await smtp.quit(command_limit);

  SendReceipt receipt;
  if (steps.accepted) {
    // Delivered, whatever becomes of the copy in Sent.
    auto noted = co_await steps.accepted(receipt);
    if (!noted) co_return std::unexpected(std::move(noted.error()).with_transmission(Transmission::Started));
  }
  co_return std::move(receipt);
}

}  // namespace quillpost_connection
