#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::content_cache {

/// Attaches a downloaded canonical MIME body to its message: admits it to the content budget
/// under a reservation, then in one transaction checks that the message is still the one that
/// was fetched, links the blob, rewrites the full-text entry with the body's search terms (kept as
/// the sidecar's `index`) and records the first use. True when attached now, false when the message already
/// held this very body. Errors: `CacheLimit`, `Invalid` "Mobile plan account mismatch", `Conflict` "Device
/// mail period changed during synchronization", "Message changed before body caching completed", "Canonical
/// MIME cannot be overwritten", "Cached search terms need reconciliation before deletion", "Cache reservation
/// already consumed", "Cache reservation unavailable"; `NotFound`; `Io`, `Sql`, `Json`, the writer's.
std::expected<bool, StoreError> commit_downloaded_body(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> bytes, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan);

/// As above, with the bytes' SHA-256 address already computed by the caller (the MIME parser computes it),
/// so that the bytes are hashed once; the blob file is still read back and checked against it (Conflict
/// "Blob content does not match address" for an address that is not theirs).
std::expected<bool, StoreError> commit_downloaded_body(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> bytes, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan,
    const quillpost_contracts::identity::Fingerprint& address);

}  // namespace quillpost_store::content_cache
