#pragma once
// Stored mail messages, their conversations and the small types they are made of.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

/// A message's importance, also the priority of a message being composed.
enum class Importance : std::uint8_t { Low, Normal, High };

constexpr auto describe(std::type_identity<Importance>) {
  return reflect::enumeration<Importance>({"Importance", reflect::kModelModule}, {"Low", "Normal", "High"});
}

/// The integer the message table keeps: -1, 0 or 1, so that sorting by it orders Low < Normal < High.
constexpr std::int64_t importance_to_store(Importance importance) {
  switch (importance) {
    case Importance::Low:
      return -1;
    case Importance::High:
      return 1;
    case Importance::Normal:
      break;
  }
  return 0;
}

/// -1 is Low, 1 is High, every other stored value is Normal.
constexpr Importance importance_from_store(std::int64_t stored) {
  if (stored == -1) return Importance::Low;
  if (stored == 1) return Importance::High;
  return Importance::Normal;
}

/// Where an item stands with the operating system's search index.
enum class OsIndexState : std::uint8_t { None, Indexed, Stale };

constexpr auto describe(std::type_identity<OsIndexState>) {
  return reflect::enumeration<OsIndexState>(
      {"OsIndexState", reflect::kModelModule,
       "Derived metadata only; NULL/None means the item has never been indexed."},
      {"None", "Indexed", "Stale"}, reflect::Rename::lower_case);
}

/// "none", "indexed" or "stale", as the store's columns keep it.
std::string_view to_store_text(OsIndexState state);
/// The state a stored text names; none for an empty column or any other text.
std::optional<OsIndexState> os_index_state_from_store_text(std::string_view text);

/// The media type of a part that declares none.
inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

/// One attachment part of a message or an event.
struct AttachmentMeta {
  /// The part's identifier as the part listing gives it; handed back unchanged to open or save it.
  std::string part_id;
  std::optional<std::string> filename;
  std::string mime_type{kDefaultMimeType};
  std::uint64_t size = 0;
  /// The content identifier an HTML body refers to an inline picture by.
  std::optional<std::string> content_id;
  /// The part's own bytes in the blob store, when they are kept there on their own.
  std::optional<identity::Fingerprint> blob_ref;

  friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
  friend constexpr auto describe(std::type_identity<AttachmentMeta>) {
    using A = AttachmentMeta;
    return reflect::record<A>(
        {"AttachmentMeta", reflect::kModelModule}, reflect::field("part_id", &A::part_id),
        reflect::field("filename", &A::filename), reflect::field("mime_type", &A::mime_type),
        reflect::field("size", &A::size), reflect::field("content_id", &A::content_id),
        reflect::field("blob_ref", &A::blob_ref));
  }
};

/// The first attachment whose part id equals `part_id` byte for byte (no case folding, no
/// trimming), or nullptr when none does.
const AttachmentMeta* find_attachment(std::span<const AttachmentMeta> attachments, std::string_view part_id);

/// A follow-up mark on a message.
struct FollowUp {
  CalendarDate due{};
  bool done = false;

  friend bool operator==(const FollowUp&, const FollowUp&) = default;
  friend constexpr auto describe(std::type_identity<FollowUp>) {
    using F = FollowUp;
    return reflect::record<F>({"FollowUp", reflect::kModelModule}, reflect::field("due", &F::due),
                              reflect::field("done", &F::done));
  }
};

/// The metadata of one message whose raw content the store holds.
struct Message {
  identity::LocalId id;
  identity::LocalId account_id;
  /// The folder the message is stored and shown in; further memberships are kept by the store.
  identity::LocalId folder_id;
  /// The message on its server; `remote.remote_id` is empty while the server has given it no
  /// identity (see `stored_remote_id`).
  identity::RemoteRef remote;
  /// SHA-256 of the raw message.
  identity::Fingerprint fingerprint;
  /// The Message-ID header; absent when the message has none.
  std::optional<std::string> message_id;
  identity::LocalId thread_id;
  /// The raw message's key in the blob store; the store builds it equal to `fingerprint`.
  identity::Fingerprint blob_ref;
  std::uint64_t size = 0;
  DateTime received_at;
  std::optional<DateTime> sent_at;
  std::vector<Address> from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::vector<Address> reply_to;
  std::string subject;
  std::string snippet;
  Flags flags;
  /// Server keywords other than those `flags` carries, as the server spells them.
  std::set<std::string> keywords;
  std::set<identity::LocalId> categories;
  std::optional<FollowUp> follow_up;
  Importance importance = Importance::Normal;
  bool has_attachments = false;
  std::vector<AttachmentMeta> attachments;
  /// The raw message is in the local content cache.
  bool body_cached = false;
  std::optional<OsIndexState> os_index_state;
  std::optional<DateTime> os_index_at;

  friend bool operator==(const Message&, const Message&) = default;
  friend constexpr auto describe(std::type_identity<Message>) {
    using M = Message;
    return reflect::record<M>(
        {"Message", reflect::kModelModule}, reflect::field("id", &M::id),
        reflect::field("account_id", &M::account_id), reflect::field("folder_id", &M::folder_id),
        reflect::field("remote", &M::remote), reflect::field("fingerprint", &M::fingerprint),
        reflect::field("message_id", &M::message_id), reflect::field("thread_id", &M::thread_id),
        reflect::field("blob_ref", &M::blob_ref), reflect::field("size", &M::size),
        reflect::field("received_at", &M::received_at), reflect::field("sent_at", &M::sent_at),
        reflect::field("from", &M::from), reflect::field("to", &M::to), reflect::field("cc", &M::cc),
        reflect::field("bcc", &M::bcc), reflect::field("reply_to", &M::reply_to),
        reflect::field("subject", &M::subject), reflect::field("snippet", &M::snippet),
        reflect::field("flags", &M::flags), reflect::field("keywords", &M::keywords),
        reflect::field("categories", &M::categories), reflect::field("follow_up", &M::follow_up),
        reflect::field("importance", &M::importance), reflect::field("has_attachments", &M::has_attachments),
        reflect::field("attachments", &M::attachments), reflect::field("body_cached", &M::body_cached),
        reflect::field("os_index_state", &M::os_index_state, reflect::kDefaultWhenMissing),
        reflect::field("os_index_at", &M::os_index_at, reflect::kDefaultWhenMissing));
  }
};

/// The server identifier a message or folder row stands for: the stored one, or empty when the
/// row has none. Never a made-up value: an invented identifier could name another item on the
/// server, and an operation replayed against it would change the wrong message.
std::string stored_remote_id(const std::optional<std::string>& column);

/// The keywords of a message as a server reports them, split into the flags they carry and the
/// remaining keywords (IMAP: the system flags and "$Forwarded"/"$Junk", any ASCII case). Flags
/// not named stay false; the other keywords are kept once each, as spelled.
struct SplitKeywords {
  Flags flags;
  std::set<std::string> keywords;
};
SplitKeywords split_imap_keywords(std::span<const std::string> server_keywords);

/// A conversation: messages of one account grouped by the store.
struct Thread {
  identity::LocalId id;
  identity::LocalId account_id;
  /// The server's conversation identifier; absent when the server gives none.
  std::optional<std::string> remote_thread_id;
  std::vector<identity::LocalId> message_ids;
  /// Received time of the newest message of the thread.
  DateTime newest_at;
  /// The opening message's subject in full Unicode lower case (formed by the store).
  std::string subject_norm;

  friend bool operator==(const Thread&, const Thread&) = default;
  friend constexpr auto describe(std::type_identity<Thread>) {
    using T = Thread;
    return reflect::record<T>({"Thread", reflect::kModelModule}, reflect::field("id", &T::id),
                              reflect::field("account_id", &T::account_id),
                              reflect::field("remote_thread_id", &T::remote_thread_id),
                              reflect::field("message_ids", &T::message_ids),
                              reflect::field("newest_at", &T::newest_at),
                              reflect::field("subject_norm", &T::subject_norm));
  }
};

}  // namespace quillpost_contracts::model
