#pragma once
// Message submission over SMTP (MAIL FROM, RCPT TO, DATA) for every account that sends through an SMTP
// server, with the outcome marked as the outbound queue reads it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_connection/transport.hpp"
#include "quillpost_contracts/provider/mail_submission.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/send_receipt.hpp"
#include "quillpost_contracts/support/smtp_envelope.hpp"

namespace quillpost_connection {

/// Time limits of one submission. The message data may take `session.command` plus the time its size
/// needs at `min_rate` bytes per second; its final reply gets `final_reply` (RFC 5321 section 4.5.3.2).
struct SubmissionLimits {
  SmtpLimits session;
  std::uint64_t min_rate = 32 * 1024;
  std::chrono::milliseconds final_reply{600'000};
};

/// Every address non-empty printable ASCII or UTF-8 without space, "<", ">" or control characters, with
/// an at sign; at least one recipient.
bool valid_envelope(const quillpost_contracts::support::SmtpEnvelope& envelope);

/// The message as DATA carries it: lines beginning with "." get one more, and the end-of-data line
/// (preceded by CRLF when the message does not end with one).
std::string dot_stuffed(std::string_view raw);

/// True when a refused submission step is the server's refusal of the sender address.
bool sender_forbidden(const std::string& description);

/// Signs in to `address` with `credentials` and submits `raw` to the envelope's recipients, reporting
/// `steps` (data_starting just before the data, accepted once the server took the message). Completes
/// with the receipt (no `remote`: keeping a copy is the account's business) once the server accepted
/// the message. Errors: Protocol "Invalid SMTP envelope", the sign-in's errors (connect_smtp), Network
/// "SMTP capability check failed" and Unsupported "This SMTP server does not advertise delivery receipts
/// (DSN)" before any submission; from MAIL FROM to the final reply SenderForbidden for a refused sender
/// address (5.5.3 with the refusal text) and Protocol "SMTP submission status is unknown; check Sent
/// before retrying" for every other failure, a refused recipient, a lost connection and an expired limit
/// included. Each carries its `Transmission` (None before the end of the data, Started from it on).
boost::asio::awaitable<
    std::expected<quillpost_contracts::support::SendReceipt, quillpost_contracts::provider::ProviderError>>
submit_message(ServerAddress address, quillpost_contracts::support::Credentials credentials,
               TrustAnchors anchors, SubmissionLimits limits, std::string raw,
               quillpost_contracts::support::SmtpEnvelope envelope,
               quillpost_contracts::provider::MailSubmission::SubmissionSteps steps);

}  // namespace quillpost_connection
