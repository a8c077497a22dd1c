#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

// The stored message record: one `messages` row plus the small JSON document in its
// `sidecar_json` column, and the row-level steps that the mail writers share. Every function
// here runs on the caller's connection, inside the caller's transaction.
namespace quillpost_store {

/// The document in `messages.sidecar_json`. Members the reader does not define (such as
/// "discarded", written by SQL alone) are skipped on reading.
struct MessageSidecar {
  /// The precise receive time; the integer column keeps whole seconds.
  std::optional<quillpost_contracts::DateTime> received_at;
  std::optional<SearchDocument> index;
  std::optional<DraftState> draft;
  /// The local operation of the queued send of this draft.
  std::optional<quillpost_contracts::identity::LocalId> submission;
  /// The local operation that sent this message.
  std::optional<quillpost_contracts::identity::LocalId> sent_submission;

  friend bool operator==(const MessageSidecar&, const MessageSidecar&) = default;
  friend constexpr auto describe(std::type_identity<MessageSidecar>) {
    namespace r = quillpost_contracts::reflect;
    using M = MessageSidecar;
    return r::record<M>({"MessageSidecar", "quillpost_store"}, r::field("received_at", &M::received_at),
                        r::field("index", &M::index), r::field("draft", &M::draft),
                        r::field("submission", &M::submission),
                        r::field("sent_submission", &M::sent_submission));
  }
};

/// The stored text: `received_at` and `index` always (null when absent), `draft`,
/// `submission` and `sent_submission` only when present.
std::string write_message_sidecar(const MessageSidecar& sidecar);

/// Reads a stored sidecar text (object with members in any order, or the array form).
/// Errors: `Json`.
std::expected<MessageSidecar, StoreError> read_message_sidecar(std::string_view text);

/// Runs "SELECT sidecar_json FROM messages WHERE id=?1": a NULL sidecar gives the empty sidecar.
/// Errors: `Sql` (no such message: `NoRows`), `Json`.
std::expected<MessageSidecar, StoreError> load_message_sidecar(Database& db, std::int64_t message_id);

/// Maps a full `messages` row (optionally with `display_folder_id` and `precise_received_at`)
/// to the shared record. Only for messages whose content is stored: `blob_hash` must be 32
/// bytes. Errors: `Sql` (`ColumnConversion` for a missing column, a wrong type, a NULL where
/// text is required, a non-positive id, a bad hash or a JSON column that does not read).
std::expected<quillpost_contracts::model::Message, StoreError> message_from_row(const Statement& row);

/// The receive time of a row: `precise_received_at` when the statement has that column and it
/// holds text; else the sidecar's `received_at` when the statement has no such column; else
/// the integer column. Errors: `Sql` (`ColumnConversion`).
std::expected<quillpost_contracts::DateTime, StoreError> read_received_json(const Statement& row);

/// `display_folder_id` when the statement has it, else `folder_id`; must be positive.
/// Errors: `Sql` (`ColumnConversion`).
std::expected<std::int64_t, StoreError> read_display_folder_id(const Statement& row);

/// Writes the server's seven flags and keywords (in the order given) onto the row, and marks a
/// cached body's desktop search state stale. A draft queued for sending keeps its local flags;
/// no row changed is not an error. Errors: `Sql`.
std::expected<void, StoreError> apply_server_flags(Database& db, std::int64_t message_id,
                                                   const quillpost_contracts::model::Flags& flags,
                                                   const std::vector<std::string>& keywords);

/// Accepts a server reference only when it names `account_id` and its remote id is 1 to 4096
/// bytes without C0/C1 control characters or DEL. Errors: `Invalid` "Remote reference crosses
/// an account boundary or is invalid".
std::expected<void, StoreError> check_remote_ref(std::int64_t account_id,
                                                 const quillpost_contracts::identity::RemoteRef& remote);

/// The remote-id rule of `check_remote_ref` alone.
bool is_valid_remote_id(std::string_view remote_id);

/// Writes the full-text entry of a message (row id = message id) and its map row. An earlier entry is
/// not removed: a message indexed already fails on its map row (`Sql`), so a caller that indexes a
/// message again removes its entry first. Errors: `Sql`.
std::expected<void, StoreError> index_message_text(Database& db, std::int64_t message_id,
                                                   const SearchDocument& terms);

/// Deletes the full-text entry written with `terms`, and its map row. Errors: `Sql`.
std::expected<void, StoreError> remove_from_search_index(Database& db, std::int64_t message_id,
                                                         const SearchDocument& terms);

}  // namespace quillpost_store
