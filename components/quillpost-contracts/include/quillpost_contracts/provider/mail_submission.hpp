#pragma once
// Drafts on the server and the submission of messages.

#include <functional>
#include <optional>
#include <string>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/send_receipt.hpp"
#include "quillpost_contracts/support/smtp_envelope.hpp"

namespace quillpost_contracts::provider {

/// Stores drafts and submits messages. The common rules (ownership, completion, cancellation, the
/// errors any operation may answer) are those of `MailProvider`.
///
/// A submission's failure carries a `Transmission` note, and the outbound queue decides by it:
///   - SenderForbidden: the server will not send for this sender; the send fails for good and the
///     user gets the draft back.
///   - `Transmission::None` with Network, Tls, Auth, UnencryptedConnection or Throttled: the server
///     was never reached with the message; the send goes back to the queue and is tried again.
///   - anything else: the message may have been delivered. It is never sent again by itself; the
///     user is told the delivery is unconfirmed.
/// A provider that cannot tell leaves `Unknown`, and must not answer None unless it knows.
/// Cancelled or dropped while the data goes out, the delivery is unknown in the same way: the
/// queue recorded the attempt before it asked for the submission and does not send again.
class MailSubmission {
 public:
  virtual ~MailSubmission() = default;

  /// Stores a draft in `folder` (the drafts folder), replacing the server draft `replaces` (which
  /// may be gone: no error), and answers the new draft's reference. The bytes are the caller's
  /// copy. Errors: the common ones; Conflict, NotFound, TooLarge, Unsupported and Protocol are the
  /// server's lasting refusal of this draft: the queued upload or send is tried again until its
  /// attempts are used up, then a send hands the message back to the user with the reason and a
  /// draft upload is set aside. Any other error is tried again.
  virtual ProviderFuture<identity::RemoteRef> save_draft(identity::RemoteRef folder, std::string raw,
                                                         std::optional<identity::RemoteRef> replaces) = 0;

  /// Submits `raw` to the envelope's recipients; with `keep_in_sent` the provider keeps the
  /// message in the account's Sent folder and the receipt's `remote` names that copy. Completes
  /// once the server accepted the message (and the copy is kept). Errors: as in the class comment;
  /// a failure to keep the copy after the server accepted the message is the send's failure with
  /// `Transmission::Started`.
  virtual ProviderFuture<support::SendReceipt> send_message(std::string raw, support::SmtpEnvelope envelope,
                                                            bool keep_in_sent) = 0;

  /// What a submission reports while it runs, to a caller that records its progress as it goes.
  struct SubmissionSteps {
    /// Once, just before the first byte of the message data goes out: nothing of the message was
    /// transmitted before. A failure stops the submission there; the send then fails with that
    /// error, marked as not transmitted.
    std::function<ProviderFuture<void>()> data_starting;
    /// Once the server has accepted the message, before a copy is kept in Sent: the receipt as
    /// known then (without `remote`). A failure is the send's result, marked as transmitted.
    std::function<ProviderFuture<void>(support::SendReceipt)> accepted;
  };
};

}  // namespace quillpost_contracts::provider
