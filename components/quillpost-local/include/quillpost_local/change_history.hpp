#pragma once
// Sync tokens for Local Folders: snapshots of a scope's items kept in the settings table, each named by
// the digest of its content, of which the two most recent stay valid.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_local {

/// Item key (the item's remote id) to the digest of its delta record, ordered by the key's bytes.
using Snapshot = std::map<std::string, std::string>;

/// One item of a scope as read from the store: its key and its delta record (compact JSON). An item
/// whose stored text could not be read has no record: it keeps the digest the previous snapshot gave
/// it (none when it had none), so it is reported neither as changed nor as removed.
struct HistoryItem {
  std::string key;
  std::optional<std::string> record;
};

/// What changed since a token. `created` and `changed` index the items as given (reading order), every
/// item of a created or changed key (a key that several items share is judged by the last of them);
/// `removed` holds keys in key order.
struct HistoryChanges {
  std::vector<std::size_t> created;
  std::vector<std::size_t> changed;
  std::vector<std::string> removed;
  std::string token;
};

/// "local-mail-" and the folder's id in decimal.
std::string mail_scope_key(quillpost_contracts::identity::LocalId folder);

/// "local-cal-", the calendar's id, a hyphen, the range's start and a hyphen and its end, both in whole
/// Unix seconds: each range of a calendar has a history of its own.
std::string calendar_scope_key(quillpost_contracts::identity::LocalId calendar, std::int64_t from_seconds,
                               std::int64_t to_seconds);

/// "local-ab-" and the address book's id in decimal.
std::string address_book_scope_key(quillpost_contracts::identity::LocalId address_book);

/// The stored form of a snapshot: a compact JSON object of key to digest, in key order ("{}" when empty).
std::string snapshot_text(const Snapshot& snapshot);

/// The token of a snapshot: SHA-256 of `snapshot_text`, as 64 lowercase hexadecimal digits.
std::string snapshot_token(const Snapshot& snapshot);

/// Compares the scope's items with the snapshot that `token` names (none: the empty snapshot), then
/// stores the current snapshot under its own token and keeps the scope's two newest tokens, deleting
/// the snapshot of a token that leaves the history. Each write is a store call of its own.
/// Errors: Conflict (the token names no snapshot of this scope; nothing written); the storage's errors
/// as `local_storage_error` maps them (writes made before stay).
std::expected<HistoryChanges, quillpost_contracts::provider::ProviderError> changes_since(
    quillpost_contracts::provider::LocalStorage& storage, std::string_view scope,
    const std::vector<HistoryItem>& items, const std::optional<std::string>& token);

}  // namespace quillpost_local
