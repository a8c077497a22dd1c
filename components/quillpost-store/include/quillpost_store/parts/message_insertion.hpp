#pragma once
// Writing a new locally stored message whose MIME content is already in the blob store: its own
// thread, its row, its sidecar and its search entry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// The stored facts of a message to insert; the parsed message handed beside it gives the addresses,
/// subject, snippet, Message-ID, sent time, importance and attachment list.
struct NewMessage {
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  /// The digest of the stored MIME text, also its blob address.
  quillpost_contracts::identity::Fingerprint fingerprint;
  std::int64_t size = 0;
  quillpost_contracts::DateTime received_at;
  quillpost_contracts::model::Flags flags;
  std::vector<std::string> keywords;
  SearchDocument search;
  /// The row id to take; the next automatic id when absent.
  std::optional<std::int64_t> id;
  /// The remote id; the new row id in decimal when absent.
  std::optional<std::string> remote_id;
};

/// On the caller's write transaction: inserts a thread of its own (subject lower-cased), the
/// message row with its body cached (the row takes over one blob reference the caller holds),
/// its sidecar (full-precision received time and the search document, which the search entry's
/// later removal needs) and its search entry. Answers the new id. Errors: `Invalid` "ID must be a
/// positive SQLite row ID", `Json`, `Sql` (a taken id or remote id among them); the rows already
/// written stay in the caller's transaction.
std::expected<std::int64_t, StoreError> insert_message(
    Database& db, const NewMessage& message, const quillpost_contracts::support::RemoteMessage& parsed);

}  // namespace quillpost_store
