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
  // Until the end of the message data has been written the server cannot have accepted the message:
  // every failure before it says so (Transmission::None); from that write on the outcome is open.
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

  // Every failure from MAIL FROM to the final reply leaves the outcome to the user, but a refusal of
  // the sender address. Before the end of the data the server cannot have accepted the message; the
  // error says so for the callers that tell the two apart.
  const auto unknown = [](Transmission transmission) {
    return std::unexpected(
        ProviderError::protocol("SMTP submission status is unknown; check Sent before retrying")
            .with_transmission(transmission));
  };
  const auto refused = [&](const wire::SmtpReply& reply, Transmission transmission) {
    if (sender_forbidden(describe(reply)))
      return std::unexpected(ProviderError::sender_forbidden().with_transmission(transmission));
    return unknown(transmission);
  };
  const bool dsn = envelope.request_delivery_receipt;
  auto from = co_await smtp.command("MAIL FROM:<" + envelope.from + ">" + (dsn ? " RET=HDRS" : ""));
  if (!from) co_return unknown(Transmission::None);
  if (from->code / 100 != 2) co_return refused(*from, Transmission::None);
  for (const auto& to : envelope.to) {
    auto rcpt = co_await smtp.command("RCPT TO:<" + to + ">" + (dsn ? " NOTIFY=SUCCESS,FAILURE,DELAY" : ""));
    if (!rcpt) co_return unknown(Transmission::None);
    if (rcpt->code / 100 != 2) co_return refused(*rcpt, Transmission::None);
  }
  auto data = co_await smtp.command("DATA");
  if (!data) co_return unknown(Transmission::None);
  if (data->code != 354) co_return refused(*data, Transmission::None);
  if (steps.data_starting) {
    // The caller records that the message may now reach the server; until it has, nothing is sent.
    auto noted = co_await steps.data_starting();
    if (!noted) co_return unsent(std::move(noted.error()));
  }
  // The transfer may take as long as the message needs at the slowest rate we still call working, and the
  // final reply gets the ten minutes that RFC 5321 gives the server for it: with the command limit a
  // message larger than a few seconds of the uplink, or one the server scans for longer, could never be
  // sent at all.
  const auto transfer = command_limit + std::chrono::milliseconds(
                                            raw.size() * 1000 / std::max<std::uint64_t>(1, limits.min_rate));
  auto sent = co_await smtp.send_raw(dot_stuffed(raw),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(transfer));
  if (!sent) co_return unknown(Transmission::Started);
  auto accepted = co_await smtp.read_reply(limits.final_reply);
  if (!accepted) co_return unknown(Transmission::Started);
  if (accepted->code / 100 != 2) co_return refused(*accepted, Transmission::Started);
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
