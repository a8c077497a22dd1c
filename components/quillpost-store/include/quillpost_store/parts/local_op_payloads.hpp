#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"

// The payload records of the draft journal entries. They are written and read by the shared
// codecs (compact, members in the order below); the readers refuse members they do not know.
namespace quillpost_store {

/// A queued draft upload (kinds CreateDraft and UpdateDraft). Version 2 is written; version 1
/// is the older form without flags. The record holds one reference on `blob_ref`.
struct DraftPayload {
  std::uint8_t version = 2;
  quillpost_contracts::identity::LocalId draft_id;
  /// The draft revision this upload carries.
  std::uint32_t revision = 0;
  /// The blob of that revision's MIME bytes.
  quillpost_contracts::identity::Fingerprint blob_ref;
  /// The account's Drafts folder on the server.
  quillpost_contracts::identity::RemoteRef folder;
  /// The flags the uploaded copy receives; null when there are none.
  std::optional<quillpost_contracts::model::Flags> flags;

  friend bool operator==(const DraftPayload&, const DraftPayload&) = default;
  friend constexpr auto describe(std::type_identity<DraftPayload>) {
    namespace r = quillpost_contracts::reflect;
    using P = DraftPayload;
    return r::strict_record<P>({"DraftPayload", "quillpost_store"}, r::field("version", &P::version),
                               r::field("draft_id", &P::draft_id), r::field("revision", &P::revision),
                               r::field("blob_ref", &P::blob_ref), r::field("folder", &P::folder),
                               r::field("flags", &P::flags, r::kDefaultWhenMissing));
  }
};

/// A queued draft discard (kind Delete, object form): the server copy of the draft goes.
struct DraftDiscardPayload {
  std::uint8_t version = 2;
  quillpost_contracts::identity::LocalId draft_id;

  friend bool operator==(const DraftDiscardPayload&, const DraftDiscardPayload&) = default;
  friend constexpr auto describe(std::type_identity<DraftDiscardPayload>) {
    namespace r = quillpost_contracts::reflect;
    using P = DraftDiscardPayload;
    return r::strict_record<P>({"DraftDiscardPayload", "quillpost_store"}, r::field("version", &P::version),
                               r::field("draft_id", &P::draft_id));
  }
};

/// A queued flag change (kind SetFlags) of server messages and managed drafts of one account.
/// Version 1 lists server messages only; version 2 also managed drafts, whose server copies
/// the replay resolves when it claims the change.
struct FlagPayload {
  std::uint8_t version = 1;
  std::vector<quillpost_contracts::identity::RemoteRef> messages;
  /// Omitted by the writer when empty.
  std::vector<quillpost_contracts::identity::LocalId> drafts;
  quillpost_contracts::support::FlagsPatch patch;

  friend bool operator==(const FlagPayload&, const FlagPayload&) = default;
  friend constexpr auto describe(std::type_identity<FlagPayload>) {
    namespace r = quillpost_contracts::reflect;
    using P = FlagPayload;
    return r::strict_record<P>({"FlagPayload", "quillpost_store"}, r::field("version", &P::version),
                               r::field("messages", &P::messages),
                               r::field("drafts", &P::drafts, r::kDefaultWhenMissing),
                               r::field("patch", &P::patch));
  }
};

/// The compact stored text: version, messages, drafts (only when not empty), patch with all seven
/// flags (null for a flag the change leaves alone).
std::string write_flag_payload(const FlagPayload& payload);

/// A queued change of an event, contact or task (kinds UpsertEvent to DeleteTask). The record
/// holds one reference on `blob`.
struct CollaborationOperation {
  std::uint8_t version = 1;
  quillpost_contracts::identity::LocalId item;
  bool tasks = false;
  bool events = false;
  bool send_scheduling_messages = false;
  bool delete_item = false;
  /// The calendar, address book or task list on the server.
  quillpost_contracts::identity::RemoteRef collection;
  /// The item on the server when it has an identity there; absent creates it.
  std::optional<quillpost_contracts::identity::RemoteRef> existing;
  quillpost_contracts::identity::Fingerprint blob;

  friend bool operator==(const CollaborationOperation&, const CollaborationOperation&) = default;
  friend constexpr auto describe(std::type_identity<CollaborationOperation>) {
    namespace r = quillpost_contracts::reflect;
    using P = CollaborationOperation;
    // The members in the order in which the array form gives them; the stored text has them in the order
    // of their names (write_collaboration_operation).
    return r::strict_record<P>(
        {"CollaborationOperation", "quillpost_store"}, r::field("version", &P::version),
        r::field("item", &P::item), r::field("tasks", &P::tasks),
        r::field("events", &P::events, r::kDefaultWhenMissing),
        r::field("send_scheduling_messages", &P::send_scheduling_messages, r::kDefaultWhenMissing),
        r::field("delete", &P::delete_item), r::field("collection", &P::collection),
        r::field("existing", &P::existing, r::kDefaultWhenMissing), r::field("blob", &P::blob));
  }
};

/// The compact stored text, members in the order of their names: it begins with "blob" and ends with
/// "version"; "existing" is null when absent.
std::string write_collaboration_operation(const CollaborationOperation& operation);

}  // namespace quillpost_store
