#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"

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

}  // namespace quillpost_store
