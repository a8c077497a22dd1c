#pragma once
// Message reads shared by the fetch, inventory, copy and import operations.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mail_internal.hpp"
#include "quillpost_contracts/support/message_meta.hpp"
#include "quillpost_contracts/support/remote_message.hpp"

namespace quillpost_imap::mail {

/// A message as it lies on the server: its bytes with its flags, keywords and arrival time.
struct ExportedMessage {
  std::string raw;
  quillpost_contracts::support::MessageMeta meta;
};

/// UID FETCH <uid> (UID BODY.PEEK[]) on a session with the message's folder selected. Errors:
/// `NotFound` when no answer carries the UID; `Protocol` "IMAP server omitted MIME body"; map_imap_error.
boost::asio::awaitable<Result<std::string>> fetch_message_body(const ImapProvider* provider,
                                                               ImapSession* session, std::uint32_t uid);

/// The message's bytes (fetch_raw_message) and then, on a second session, its flags, keywords and
/// INTERNALDATE (the current time when the server gives none). Errors: those of fetch_raw_message;
/// `Conflict` for a changed UIDVALIDITY; `NotFound`.
boost::asio::awaitable<Result<ExportedMessage>> export_message(ImapProvider* provider, RemoteRef message);

/// The header record of one FETCH answer carrying FLAGS, INTERNALDATE, RFC822.SIZE and the header
/// section. With a cutoff a missing date is an error and a message before the cutoff gives nothing;
/// without one a missing date is the current time. Errors: `Protocol` "IMAP server omitted a valid
/// INTERNALDATE", "IMAP server omitted message headers", "IMAP server omitted message size" and those
/// of the MIME parser.
Result<std::optional<quillpost_contracts::support::RemoteMessage>> message_record(
    const ImapProvider& provider, const RemoteRef& folder, const wire::Response& answer, std::uint32_t uid,
    std::uint32_t uidvalidity, std::optional<quillpost_contracts::DateTime> cutoff);

}  // namespace quillpost_imap::mail
