#pragma once
// The mail part of an account provider: every mail capability of one account's server.

#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/mail_folders.hpp"
#include "quillpost_contracts/provider/mail_import.hpp"
#include "quillpost_contracts/provider/mail_push.hpp"
#include "quillpost_contracts/provider/mail_submission.hpp"
#include "quillpost_contracts/provider/mail_sync.hpp"
#include "quillpost_contracts/provider/message_changes.hpp"
#include "quillpost_contracts/provider/message_content.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/message_state.hpp"

namespace quillpost_contracts::provider {

/// One account's mail on its server. Obtained from `AccountProvider::mail`; made of one interface
/// per capability (`MailFolders`, `MailSync`, `MessageContent`, `MessageChanges`,
/// `MailSubmission`, `MailImport`, `MailPush`), and a caller that needs one of them takes only
/// that one. Operations a kind does not offer answer Unsupported with a short feature text (the
/// defaults that say so), and the callers take Unsupported as that kind's lasting answer.
///
/// Rules every mail operation follows unless it says otherwise:
///
/// Ownership. Messages and folders are named by `RemoteRef`s of the provider's account; two
/// references name the same item when their `account_id` and `remote_id` are equal (the revision
/// is not part of the identity). Raw message bytes (not necessarily UTF-8) travel as `std::string`
/// holding the RFC 5322 bytes, except the answer of `fetch_raw_message`, which is one immutable
/// `support::SharedBytes` the caller passes on without a copy. Every argument is the operation's own copy and
/// every answer the caller's; the provider keeps nothing of an answer and the caller keeps no reference into
/// the provider. A server's provider writes nothing into the store (what it reads, the caller stores); state
/// it keeps for itself (sessions, rows of its own state store) is its own business.
///
/// Completion. An operation is a `ProviderFuture`: it starts when awaited and completes once, with
/// its answer or one `ProviderError`, after the server answered everything it asked. Operations
/// of one provider may run at the same time (the scheduler, the sync pass, the transfer engine and
/// the core share it); the provider serialises what its session needs. A default built on other
/// operations calls them on this same object, so it follows whatever the provider overrides.
///
/// Errors any operation may answer, and what every caller does with them:
///   - Network: the server could not be reached or the connection broke; retry later (the
///     scheduler's delay ladder). The server may or may not have made a change asked for.
///   - Throttled: the server asked for a pause; retry after `Throttle::retry_after`, never sooner.
///   - Auth: SignInRequired or AccessTokenExpired stop the account's work until it signs in again;
///     PermissionDenied is the refusal of this operation or item and gives the item up.
///   - Tls, UnencryptedConnection: the connection is not safe; stop and tell the user (the account
///     shows the error and is tried again only after the long error wait or a wake-up).
///   - Protocol: the server's answer could not be read, or a reference is not one of this
///     provider's. Not retried by itself; the caller gives up on the item or stops the pass.
///   - Unsupported: the operation or the item is not offered; give it up.
/// NotFound, Conflict, SenderForbidden and TooLarge mean what each operation says.
///
/// Cancellation. An operation may be cancelled wherever it waits. When the awaiting coroutine is
/// cancelled (through its Asio cancellation slot, as `with_cancellation` and `with_timeout` do)
/// the operation's pending I/O is cancelled, the operation ends (its answer, if any, is
/// discarded) and its frame is gone before the caller goes on. The provider leaves its session
/// usable or closes it, never half way through an exchange the next operation would read. A
/// change asked for may or may not have reached the server: callers treat a cancelled change as
/// one of unknown outcome and ask for it again, which is why changes are safe to repeat. Callers
/// hold the provider's handle (`std::shared_ptr<AccountProvider>`) until the operation has
/// completed; a provider that starts work of its own beyond the call keeps itself alive for it,
/// and destroying the provider ends such work.
class MailProvider : public MailFolders,
                     public MailSync,
                     public MessageContent,
                     public MessageChanges,
                     public MailSubmission,
                     public MailImport,
                     public MailPush {
 public:
  ~MailProvider() override = default;

  /// The message's state with its confirmed folders. Reads only. Default: `refresh_message_state`,
  /// then for each folder it lists: a folder of another account fails with Auth PermissionDenied;
  /// otherwise `fetch_headers` for that folder and the message, keeping the folder only when a
  /// returned header names this message in this folder. `candidate_folders` is not used by the
  /// default. Errors: those of the two operations.
  virtual ProviderFuture<support::MessageState> find_messages(
      identity::RemoteRef message, std::vector<identity::RemoteRef> candidate_folders);
};

}  // namespace quillpost_contracts::provider
