#pragma once
// Reading messages themselves: their bytes, their parts, their state, and finding them.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/message_state.hpp"
#include "quillpost_contracts/support/search_query.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"

namespace quillpost_contracts::provider {

/// Reads single messages. Every operation here reads only. The common rules (ownership,
/// completion, cancellation, the errors any operation may answer) are those of `MailProvider`.
///
/// The errors that belong to one message: NotFound (the server no longer has it), Protocol (the
/// server's answer for it cannot be read) and TooLarge (it exceeds what the provider reads). The
/// callers give up on that message and go on: the background download leaves its body uncached and
/// does not ask for it again while the program runs; the transfer takes a source that is NotFound
/// as already gone; the mail pass takes NotFound of `locate_message` for a message no synchronised
/// folder lists as its removal. Any other error would
/// fail every message the same way: the caller stops (the download and the pass end and are tried
/// again by the scheduler, a message opened by the user shows the error).
class MessageContent {
 public:
  virtual ~MessageContent() = default;

  /// The message's raw RFC 5322 bytes, whole, wherever the message lies now (for a provider whose
  /// ids survive moves, also after it moved), as one shared buffer the provider gives up: the bytes
  /// read are the bytes the caller holds, never copied on the way. Errors: as in the class comment.
  virtual ProviderFuture<support::SharedBytes> fetch_raw_message(identity::RemoteRef message) = 0;

  /// The raw bytes of several messages, one answer per message in input order, each what
  /// fetch_raw_message would answer for it (so one message that cannot be fetched does not hide the
  /// others: NotFound, Protocol and TooLarge stay with their message). Any other failure (connection,
  /// sign-in, throttling) fails the whole call, as it would fail every message. The caller may run
  /// several of these calls on one provider at once. Collects the answers of
  /// fetch_raw_messages_as_they_arrive.
  ProviderFuture<std::vector<std::expected<support::SharedBytes, ProviderError>>> fetch_raw_messages(
      std::vector<identity::RemoteRef> messages);

  /// Takes one answer of fetch_raw_messages_as_they_arrive: the message's place in the request and what
  /// fetch_raw_message would answer for it.
  using RawMessageArrival =
      std::function<void(std::size_t, std::expected<support::SharedBytes, ProviderError>)>;

  /// As fetch_raw_messages, but each answer goes to `arrived` as soon as it is whole (in any order, each
  /// message's once, one call at a time, on whatever thread the provider runs), so that the bodies that
  /// arrived before a failure of the whole call stay with the caller. Completes once every message was
  /// answered, or with the failure that ended the call (the messages not answered by then get no answer).
  /// `arrived` lives until the call completes. The caller may run several of these calls on one provider
  /// at once. Default: fetch_raw_message for each message in turn, stopping at a failure that is not the
  /// message's own.
  virtual ProviderFuture<void> fetch_raw_messages_as_they_arrive(std::vector<identity::RemoteRef> messages,
                                                                 RawMessageArrival arrived);

  /// The bytes of one MIME part (`part_id` as the provider's parse of the message names it).
  /// Errors: as in the class comment.
  virtual ProviderFuture<support::SharedBytes> fetch_message_part(identity::RemoteRef message,
                                                                  std::string part_id) = 0;

  /// The references of the matching messages, in no particular order; none is no error. Asked only
  /// of accounts whose capabilities name server search. Errors: the common ones; the core answers
  /// them with the search.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> search(support::SearchQuery query) = 0;

  /// The message's current state, its bytes with every folder of the account that holds it (none:
  /// it is in no folder). Errors: NotFound when the server no longer has it; the common ones.
  virtual ProviderFuture<support::MessageState> refresh_message_state(identity::RemoteRef message) = 0;

  /// The folders of the account that hold the message now (none: it is in no folder), learnt
  /// without downloading the message. The mail pass asks it about a message that no synchronised
  /// folder listed: NotFound (the server no longer has it) is its removal; held by none of those
  /// folders, it left them (it moved into a folder the account does not synchronise) and its
  /// removal stands; held by one of them, the listings missed it and the pass fails with Conflict,
  /// to be tried again. Errors: NotFound; the common ones, which fail the pass. Default: the folders
  /// of `refresh_message_state`, which downloads the message.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> locate_message(identity::RemoteRef message);
};

}  // namespace quillpost_contracts::provider
