#pragma once
// A message header as a mail server reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::support {

/// The header record of one message as a provider reports it (`fetch_headers`, folder
/// synchronization). The store turns it into a `Message`.
struct RemoteMessage {
  /// The message on the server.
  identity::RemoteRef remote;
  /// The server folder in which the message was reported.
  identity::RemoteRef folder;
  /// The Message-ID header value.
  std::optional<std::string> message_id;
  /// The server's conversation or thread identity.
  std::optional<std::string> thread_id;
  /// Message size in bytes as the server reports it.
  std::uint64_t size = 0;
  /// Arrival time on the server.
  DateTime received_at;
  /// The Date header.
  std::optional<DateTime> sent_at;
  std::vector<model::Address> from;
  std::vector<model::Address> to;
  std::vector<model::Address> cc;
  std::vector<model::Address> bcc;
  std::vector<model::Address> reply_to;
  std::string subject;
  /// Short preview of the body text.
  std::string snippet;
  model::Flags flags;
  /// The server keywords or labels of the message.
  std::vector<std::string> keywords;
  model::Importance importance = model::Importance::Normal;
  bool has_attachments = false;
  std::vector<model::AttachmentMeta> attachments;

  friend bool operator==(const RemoteMessage&, const RemoteMessage&) = default;
  friend constexpr auto describe(std::type_identity<RemoteMessage>) {
    using R = RemoteMessage;
    return reflect::record<R>(
        {"RemoteMessage", reflect::kSupportModule}, reflect::field("remote", &R::remote),
        reflect::field("folder", &R::folder), reflect::field("message_id", &R::message_id),
        reflect::field("thread_id", &R::thread_id), reflect::field("size", &R::size),
        reflect::field("received_at", &R::received_at), reflect::field("sent_at", &R::sent_at),
        reflect::field("from", &R::from), reflect::field("to", &R::to), reflect::field("cc", &R::cc),
        reflect::field("bcc", &R::bcc), reflect::field("reply_to", &R::reply_to),
        reflect::field("subject", &R::subject), reflect::field("snippet", &R::snippet),
        reflect::field("flags", &R::flags), reflect::field("keywords", &R::keywords),
        reflect::field("importance", &R::importance), reflect::field("has_attachments", &R::has_attachments),
        reflect::field("attachments", &R::attachments));
  }
};

}  // namespace quillpost_contracts::support
