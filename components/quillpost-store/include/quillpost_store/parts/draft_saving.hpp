#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Saving a draft from the composer: every save stores a new revision of the draft's MIME, with
// conflict detection between editors, its full-text entry, and (for server accounts) an upload
// queued in the journal.
namespace quillpost_store {

/// The canonical MIME of one draft revision as the composer built it.
struct CanonicalDraftSnapshot {
  std::vector<std::uint8_t> bytes;
  /// SHA-256 of `bytes`.
  quillpost_contracts::identity::Fingerprint fingerprint;
  quillpost_contracts::DateTime received_at;
  quillpost_contracts::model::Flags flags;
};

/// The draft an editor saves over, and the revision it started from.
struct ExistingDraft {
  std::int64_t id = 0;
  std::uint32_t revision = 0;
};

/// Saves a revision: checks the snapshot and the Drafts folder, stores the bytes as a blob and
/// writes the revision (`store_draft_revision`); the blob reference is given back when the
/// write fails. `parsed` is the record extracted from the same bytes (its `folder` names the
/// Drafts folder on the server). Returns the draft as stored.
/// Errors: `Invalid` "Invalid canonical draft snapshot", "Draft target must be this account's
/// Drafts folder"; `NotFound`; those of `store_draft_revision`; `Io`, `Sql`.
std::expected<ManagedDraft, StoreError> save_draft_snapshot(
    const Store& store, std::int64_t folder_id, const std::optional<ExistingDraft>& existing,
    const CanonicalDraftSnapshot& snapshot, const quillpost_contracts::support::RemoteMessage& parsed,
    const SearchDocument& search);

/// The write of one revision, in one transaction (the blob is already stored with one reference
/// for the row). A new draft gets revision 1; a later save must name the revision stored now.
/// Errors: `NotFound` (no Drafts folder of that account); `Conflict` "Draft changed in another
/// editor; reload before saving", "Draft revision exhausted", "Draft search terms are missing",
/// "This account is being removed"; the managed draft's and the editability check's; `Sql`,
/// the writer's.
std::expected<ManagedDraft, StoreError> store_draft_revision(
    const Store& store, std::int64_t folder_id, std::int64_t account_id,
    const std::optional<ExistingDraft>& existing, const CanonicalDraftSnapshot& snapshot,
    const quillpost_contracts::support::RemoteMessage& parsed, const SearchDocument& search);

}  // namespace quillpost_store
