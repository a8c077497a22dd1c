#pragma once

#include <cstdint>
#include <expected>
#include <string>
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

/// Drops the stored pictures of a message for the given sources (pictures whose files no longer read
/// back), so that they count as not downloaded; their blob references go back through the table's
/// trigger. Errors: `Sql`, the writer's.
std::expected<void, StoreError> drop_message_images(
    const Store& store, std::int64_t message_id,
    const std::vector<quillpost_contracts::identity::Fingerprint>& sources);

}  // namespace quillpost_store
