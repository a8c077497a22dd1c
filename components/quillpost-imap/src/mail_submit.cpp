// Server search and SMTP submission of the IMAP provider.

#include <algorithm>
#include "quillpost_platform/result.hpp"

#include "mail_internal.hpp"
#include "quillpost_connection/smtp_session.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::MessageImport;
using quillpost_contracts::support::SearchQuery;
using quillpost_contracts::support::SendReceipt;
using quillpost_contracts::support::SmtpEnvelope;

namespace mail {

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
std::string describe(const quillpost_connection::wire::SmtpReply& reply) {
  std::string s = std::to_string(reply.code);
  for (const auto& line : reply.lines) s += " " + line;
  return s;
}

}  // namespace

}  // namespace mail

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::search(SearchQuery query) {
  std::vector<std::string> folders = query.folders;
  if (folders.empty()) {
    QP_CO_LET(auto listed, list_folders());
    for (const auto& f : listed) {
      if (!f.is_virtual) folders.push_back(f.remote.remote_id);
    }
  }
  std::string text = query.text;
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '"' || c == '\\'; }, ' ');
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::uint64_t wanted = static_cast<std::uint64_t>(query.offset) + query.limit;

  std::vector<RemoteRef> collected;
  for (const auto& folder : folders) {
    if (query.limit == 0) break;
    QP_CO_LET(auto selected, mail::select_folder(this, folder));
    // Text beyond ASCII is named as UTF-8 and sent as a literal: a quoted string may not carry it.
    wire::Command search(ascii ? "UID SEARCH TEXT" : "UID SEARCH CHARSET UTF-8 TEXT");
    if (ascii)
      search.text(" \"" + text + "\"");
    else
      search.literal(text);
    QP_CO_LET(auto r, mail::run_ok(&selected.session, std::move(search), limits().imap.command));
    const auto uids = mail::search_uids(r.untagged);
    for (auto it = uids.rbegin(); it != uids.rend(); ++it)
      collected.push_back(mail::make_ref(*this, mail::encode_message_ref(folder, selected.uidvalidity, *it)));
    if (collected.size() >= wanted) break;
  }
  std::vector<RemoteRef> out;
  for (std::size_t i = query.offset; i < collected.size() && out.size() < query.limit; ++i)
    out.push_back(std::move(collected[i]));
  co_return std::move(out);
}

ImapProvider::Future<SendReceipt> ImapProvider::send_message(std::string raw, SmtpEnvelope envelope,
                                                             bool keep_in_sent) {
  co_return co_await send_message_reporting(std::move(raw), std::move(envelope), keep_in_sent, {});
}

ImapProvider::Future<SendReceipt> ImapProvider::send_message_reporting(std::string raw, SmtpEnvelope envelope,
                                                                       bool keep_in_sent,
                                                                       SubmissionSteps steps) {
  using quillpost_contracts::provider::Transmission;
  // Until the end of the message data has been written the server cannot have accepted the
  // message: every failure before it says so, and the sync engine queues the send again. From
  // that write on, a failure leaves the outcome open.
  const auto unsent = [](ProviderError error) {
    return std::unexpected(std::move(error).with_transmission(Transmission::None));
  };
  if (!mail::valid_envelope(envelope)) co_return unsent(ProviderError::protocol("Invalid SMTP envelope"));
  auto params = load_connection_params(*this);
  if (!params) co_return unsent(std::move(params.error()));
  quillpost_connection::SmtpLimits smtp_limits;
  smtp_limits.transport = limits().imap.transport;
  smtp_limits.command = limits().smtp_command;
  quillpost_connection::ServerAddress address{params->smtp_host, params->smtp_port,
                                              params->smtp_connection_type};
  auto credentials = quillpost_contracts::support::Credentials::password(params->username, params->password);
  auto connected = co_await quillpost_connection::connect_smtp(std::move(address), std::move(credentials),
                                                               trust_anchors(), smtp_limits);
  if (!connected) co_return unsent(std::move(connected.error()));
  quillpost_connection::SmtpSession smtp = std::move(*connected);

  if (envelope.request_delivery_receipt) {
    auto ehlo = co_await smtp.command("EHLO localhost");
    if (!ehlo || !ehlo->positive()) co_return unsent(ProviderError::network("SMTP capability check failed"));
    const auto extensions = quillpost_connection::wire::ehlo_extensions(*ehlo);
    const bool dsn =
        std::any_of(extensions.begin(), extensions.end(), [](const auto& e) { return e.keyword == "DSN"; });
    if (!dsn) {
      co_await smtp.quit(limits().smtp_command);
      co_return unsent(
          ProviderError::unsupported("This SMTP server does not advertise delivery receipts (DSN)"));
    }
  }

  // Before the data: the connection failed or the server refused the envelope.
  const auto lost = [] { return ProviderError::network("SMTP connection lost before the message was sent"); };
  const auto envelope_refused = [&](const quillpost_connection::wire::SmtpReply& reply) {
    if (mail::sender_forbidden(mail::describe(reply))) return unsent(ProviderError::sender_forbidden());
    // A 4xx answer is the server's "not now": the send is tried again later. Anything else is final.
    if (reply.code / 100 == 4) {
      return unsent(ProviderError::network("SMTP server deferred the message: " + mail::describe(reply)));
    }
    return unsent(ProviderError::protocol("SMTP server refused the message: " + mail::describe(reply)));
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
  const auto transfer =
      limits().smtp_command +
      std::chrono::milliseconds(raw.size() * 1000 / std::max<std::uint64_t>(1, limits().smtp_min_rate));
  auto sent = co_await smtp.send_raw(mail::dot_stuffed(raw),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(transfer));
  if (!sent) co_return unknown();
  auto accepted = co_await smtp.read_reply(limits().smtp_final_reply);
  if (!accepted) co_return unknown();
  if (accepted->code / 100 != 2) {
    if (mail::sender_forbidden(mail::describe(*accepted))) {
      co_return std::unexpected(ProviderError::sender_forbidden().with_transmission(Transmission::Started));
    }
    co_return unknown();
  }
  co_await smtp.quit(limits().smtp_command);

  SendReceipt receipt;
  if (steps.accepted) {
    // Delivered, whatever becomes of the copy in Sent.
    auto noted = co_await steps.accepted(receipt);
    if (!noted) co_return std::unexpected(std::move(noted.error()).with_transmission(Transmission::Started));
  }
  if (!keep_in_sent) co_return std::move(receipt);
  auto folders = co_await list_folders();
  if (!folders) co_return std::move(receipt);
  const auto sent_folder = std::find_if(folders->begin(), folders->end(),
                                        [](const auto& f) { return f.role == FolderRole::Sent; });
  if (sent_folder == folders->end()) co_return std::move(receipt);
  MessageImport item;
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::move(raw);
  item.meta.received_at = mail::now_utc(*this);
  item.meta.flags.seen = true;
  auto imported = co_await import_message(sent_folder->remote, std::move(item));
  if (imported) receipt.remote = imported->remote();
  co_return std::move(receipt);
}

}  // namespace quillpost_imap
