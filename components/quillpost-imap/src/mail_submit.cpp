// Server search and SMTP submission (with a copy kept in Sent) of the IMAP provider.

#include <algorithm>
#include "quillpost_platform/result.hpp"

#include "mail_internal.hpp"
#include "quillpost_connection/smtp_submission.hpp"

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

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::search(SearchQuery query) {
  std::vector<std::string> folders = query.folders;
  if (folders.empty()) {
    QP_CO_LET(auto listed, list_folders());
    // A folder the server lists as \Noselect cannot be selected: searching it would fail every search of
    // an account that has one.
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
  using quillpost_contracts::provider::Transmission;
  if (!quillpost_connection::valid_envelope(envelope)) {
    co_return std::unexpected(
        ProviderError::protocol("Invalid SMTP envelope").with_transmission(Transmission::None));
  }
  auto params = load_connection_params(*this);
  if (!params) co_return std::unexpected(std::move(params.error()).with_transmission(Transmission::None));
  quillpost_connection::SubmissionLimits submission;
  submission.session.transport = limits().imap.transport;
  submission.session.command = limits().smtp_command;
  submission.min_rate = limits().smtp_min_rate;
  submission.final_reply = limits().smtp_final_reply;
  quillpost_connection::ServerAddress address{params->smtp_host, params->smtp_port,
                                              params->smtp_connection_type};
  auto credentials = quillpost_contracts::support::Credentials::password(params->username, params->password);
  // The copy for Sent, made only when one is kept; the submission takes the message itself.
  std::string kept = keep_in_sent ? raw : std::string();
  QP_CO_LET(auto receipt,
            quillpost_connection::submit_message(std::move(address), std::move(credentials), trust_anchors(),
                                                 submission, std::move(raw), std::move(envelope), {}));
  if (!keep_in_sent) co_return std::move(receipt);
  // A copy that could not be kept leaves the receipt without one: the message went, and the next pass
  // of Sent lists whatever copy the append stored before it failed.
  auto copy = co_await keep_sent_copy(std::move(kept));
  if (copy && *copy) receipt.remote = std::move(**copy);
  co_return std::move(receipt);
}

ImapProvider::Future<std::optional<RemoteRef>> ImapProvider::keep_sent_copy(std::string raw) {
  QP_CO_LET(auto folders, list_folders());
  const auto sent_folder = std::find_if(folders.begin(), folders.end(), [](const auto& f) {
    return f.role == FolderRole::Sent && !f.is_virtual;
  });
  if (sent_folder == folders.end()) co_return std::optional<RemoteRef>{};
  // The import looks for the same bytes in the folder before it appends: asked again, it finds the copy.
  MessageImport item;
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
  item.meta.received_at = mail::now_utc(*this);
  item.meta.flags.seen = true;
  QP_CO_LET(auto imported, import_message(sent_folder->remote, std::move(item)));
  co_return std::optional<RemoteRef>{imported.remote()};
}

}  // namespace quillpost_imap
