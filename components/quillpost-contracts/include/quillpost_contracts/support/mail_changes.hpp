#pragma once
// The answer of one folder synchronization.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/remote_message_update.hpp"

namespace quillpost_contracts::support {

/// What changed in one folder since the checkpoint the caller passed.
struct MailChanges {
  /// Headers to store in the folder (new messages, or known ones given again); each names the
  /// synchronized folder as its `folder`.
  std::vector<RemoteMessage> messages;
  /// New flags and keywords of messages the caller already holds.
  std::vector<RemoteMessageUpdate> flag_updates;
  /// Server identities (`remote_id`) of messages no longer in the folder.
  std::vector<std::string> removed;
  /// The provider's new opaque checkpoint for the folder; the caller stores it unread.
  std::string checkpoint;
  /// Messages of the folder that the server could not give this time; they are left out (and out of
  /// the checkpoint), and asked for again on the next pass.
  std::uint32_t unreadable = 0;

  friend bool operator==(const MailChanges&, const MailChanges&) = default;
  friend constexpr auto describe(std::type_identity<MailChanges>) {
    using R = MailChanges;
    return reflect::record<R>(
        {"MailChanges", reflect::kSupportModule}, reflect::field("messages", &R::messages),
        reflect::field("flag_updates", &R::flag_updates), reflect::field("removed", &R::removed),
        reflect::field("checkpoint", &R::checkpoint),
        reflect::field("unreadable", &R::unreadable, reflect::kDefaultWhenMissing));
  }
};

}  // namespace quillpost_contracts::support
