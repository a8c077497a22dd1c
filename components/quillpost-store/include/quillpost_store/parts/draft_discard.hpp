#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Reading a draft for editing, discarding it, and recording a finished draft upload.
namespace quillpost_store {

/// The draft, when it may be edited, read in a read transaction. Errors: `NotFound`, the
/// managed draft's `Conflict`s, "Draft is queued for sending or discard and cannot be edited",
/// `Sql`, `Pool`.
std::expected<ManagedDraft, StoreError> load_editable_draft(const Store& store, std::int64_t draft_id);

/// The draft as a save reads it before writing: like `load_editable_draft`, but a draft whose send
/// failed is read too (the save gives it back to editing). Errors: those of `load_editable_draft`.
std::expected<ManagedDraft, StoreError> load_draft_for_saving(const Store& store, std::int64_t draft_id);

/// Discards a draft. A draft that has a server copy, or an upload still queued, is marked
/// discarded and hidden, and a Delete operation removes the server copy later: the account id
/// is returned so that the caller starts its sync. A draft that has no server copy and nothing
/// queued (every Local Folders draft, and a never uploaded one) is removed at once with its
/// index entry, blob reference and empty thread: none is returned. A repeated discard of a
/// marked draft returns the account without writing; one whose row is gone returns none when
/// its Delete finished, else `NotFound`. Errors: `NotFound`; `Conflict` "Draft changed in
/// another editor; reload before discarding", "Draft is queued for sending or discard and
/// cannot be edited" (a draft whose send failed is given back from the Outbox and discarded), "This account
/// is being removed", the managed draft's; `Sql`, `Json`.
std::expected<std::optional<std::int64_t>, StoreError> discard_draft(const Store& store,
                                                                     std::int64_t draft_id,
                                                                     std::uint32_t expected_revision);

/// The upload's result from the server.
struct ServerDraftRef {
  std::string remote_id;
  std::optional<std::string> remote_rev;
};

/// Records that the active draft upload reached the server and empties the slot. Errors:
/// `Conflict` "No active replay operation", "Active operation is not a draft", "Draft changed
/// scope during upload", "Draft mapping changed during upload", "Server draft already belongs to
/// another cached message", "Replay attempt changed", "Queued draft bytes are not retained";
/// `Invalid` "Invalid draft server mapping"; `Sql`.
std::expected<void, StoreError> complete_draft_upload(send_replay::ReplayContext& context,
                                                      const ServerDraftRef& server);

}  // namespace quillpost_store
