#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Remote pictures stored for a message body, read back by the message view.
namespace quillpost_store {

/// One stored picture of a message body.
struct MessageImage {
  /// The hash of the picture's source address.
  quillpost_contracts::identity::Fingerprint source_hash;
  /// The blob holding the picture.
  quillpost_contracts::identity::Fingerprint image_blob_hash;
  std::string media_type;

  friend bool operator==(const MessageImage&, const MessageImage&) = default;
};

/// The pictures stored for the message's body `body_blob`, in ascending order of source hash, read
/// in one read transaction after checking that the message still has exactly that body cached.
/// Errors: `NotFound` (no such message), `Conflict` "Message body changed during image loading",
/// `Invalid` "ID must be a positive SQLite row ID" (the row's account or folder), `Sql`, the pool's.
std::expected<std::vector<MessageImage>, StoreError> list_message_images(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::Fingerprint& body_blob);

/// Stores one downloaded picture of the message's body `body_blob` under `source_hash`: stages the
/// bytes as a blob (before and outside the transaction), then in one "BEGIN IMMEDIATE" transaction checks
/// the body, refuses a different picture already stored for the source, checks the message's limits
/// (32 pictures, 8,388,608 bytes) and inserts the row; one `Messages` `Changed` notice after the commit.
/// Storing the same picture again succeeds without a change. Errors: `Invalid` "Image exceeds the
/// supported size limit" (0 or above 2,097,152 bytes), `Invalid` "Unsupported image format", `Invalid`
/// "Message image cache limit reached", `Conflict` "Image source is already cached", `NotFound`,
/// `Conflict` "Message body changed during image loading", the staging's and the writer's.
std::expected<void, StoreError> cache_message_image(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::Fingerprint& body_blob,
    const quillpost_contracts::identity::Fingerprint& source_hash, std::string_view media_type,
    std::span<const std::uint8_t> bytes);

/// Drops the stored pictures of a message for the given sources (pictures whose files no longer read
/// back), so that they count as not downloaded; their blob references go back through the table's
/// trigger. Errors: `Sql`, the writer's.
std::expected<void, StoreError> drop_message_images(
    const Store& store, std::int64_t message_id,
    const std::vector<quillpost_contracts::identity::Fingerprint>& sources);

}  // namespace quillpost_store
