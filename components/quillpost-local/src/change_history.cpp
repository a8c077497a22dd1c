/*
 * Turns a full listing of items into created, changed and removed sets by comparing each item's
 * digest with a snapshot saved under the caller's token. The token is the fingerprint of the new
 * snapshot's text, so an unchanged collection gives the same token again. Snapshots and a short
 * list of recent tokens are kept as settings in the local storage, under keys that start with a
 * scope string for one folder, address book, or calendar and range. Each successful call saves its
 * snapshot first, then drops the oldest ones, then writes the token list.
 */
#include "quillpost_local/change_history.hpp"

#include <algorithm>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_local/local_provider.hpp"

namespace quillpost_local {

namespace provider = quillpost_contracts::provider;
using provider::ProviderError;

namespace {

// Tokens kept for one scope, the newest included. After tokens A, B and C, a caller can still go
// on from B or C, while A gives a conflict.
constexpr std::size_t kKeptTokens = 2;

std::string snapshot_key(std::string_view scope, std::string_view token) {
  std::string key(scope);
  key += ':';
  key += token;
  return key;
}

std::string history_key(std::string_view scope) {
  std::string key(scope);
  key += ":history";
  return key;
}

/// A stored value that does not read is a storage failure like any other.
ProviderError unreadable() { return local_storage_error({provider::LocalStorageError::Kind::Failed, {}}); }

}  // namespace

std::string mail_scope_key(quillpost_contracts::identity::LocalId folder) {
  return "local-mail-" + std::to_string(folder.value());
}

// The range is part of the scope: calendar 7 from 0 to 86400 gives "local-cal-7-0-86400". Windows
// therefore keep separate histories, and an event outside one window is not taken for a removal in
// another.
std::string calendar_scope_key(quillpost_contracts::identity::LocalId calendar, std::int64_t from_seconds,
                               std::int64_t to_seconds) {
  return "local-cal-" + std::to_string(calendar.value()) + "-" + std::to_string(from_seconds) + "-" +
         std::to_string(to_seconds);
}

std::string address_book_scope_key(quillpost_contracts::identity::LocalId address_book) {
  return "local-ab-" + std::to_string(address_book.value());
}

std::string snapshot_text(const Snapshot& snapshot) {
  return quillpost_contracts::json::to_json_text(snapshot);
}

std::string snapshot_token(const Snapshot& snapshot) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(snapshot_text(snapshot)));
}

std::expected<HistoryChanges, ProviderError> changes_since(provider::LocalStorage& storage,
                                                           std::string_view scope,
                                                           const std::vector<HistoryItem>& items,
                                                           const std::optional<std::string>& token) {
  Snapshot previous;
  if (token) {
    auto stored = storage.load_setting(snapshot_key(scope, *token));
    if (!stored) return std::unexpected(local_storage_error(stored.error()));
    // The snapshot was dropped or never belonged to this scope. Going on with an empty one would
    // report every readable item as created and lose the removals.
    if (!*stored) return std::unexpected(ProviderError::conflict());
    auto read = quillpost_contracts::json::read_json<Snapshot>(**stored);
    if (!read) return std::unexpected(unreadable());
    previous = std::move(*read);
  }

  Snapshot current;
  std::vector<std::optional<std::string>> digests;
  digests.reserve(items.size());
  for (const HistoryItem& item : items) {
    if (item.record) {
      digests.emplace_back(quillpost_contracts::identity::fingerprint_to_hex(
          quillpost_contracts::identity::fingerprint_of(*item.record)));
    } else if (const auto before = previous.find(item.key); before != previous.end()) {
      // An unreadable item keeps its former digest, so it is not reported as removed, and it
      // counts as unchanged if it later reads with the same content.
      digests.emplace_back(before->second);
    } else {
      // Unreadable and not in the earlier snapshot: its key stays out of the new one, so the item
      // is reported as created once it can be read.
      digests.emplace_back();
    }
    // When two items report the same key, the one read later counts.
    if (digests.back()) {
      current[item.key] = *digests.back();
    } else {
      current.erase(item.key);
    }
  }

  HistoryChanges changes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An unreadable item is never reported. A key is judged by its digest in the current snapshot (that
    // of its last item); every item of a created or changed key is reported, so a key that two rows
    // share brings both.
    if (!items[i].record) continue;
    const auto now = current.find(items[i].key);
    if (now == current.end()) continue;
    const auto before = previous.find(items[i].key);
    if (before == previous.end()) {
      changes.created.push_back(i);
    } else if (before->second != now->second) {
      changes.changed.push_back(i);
    }
  }
  for (const auto& [key, digest] : previous) {
    if (!current.contains(key)) changes.removed.push_back(key);
  }

  const std::string text = snapshot_text(current);
  changes.token = snapshot_token(current);
  if (auto written = storage.store_setting(snapshot_key(scope, changes.token), text); !written)
    return std::unexpected(local_storage_error(written.error()));

  auto stored_history = storage.load_setting(history_key(scope));
  if (!stored_history) return std::unexpected(local_storage_error(stored_history.error()));
  std::vector<std::string> history;
  if (*stored_history) {
    auto read = quillpost_contracts::json::read_json<std::vector<std::string>>(**stored_history);
    if (!read) return std::unexpected(unreadable());
    history = std::move(*read);
  }
  // A token that comes back moves to the end instead of being listed twice. With [A, B] and A
  // again the list becomes [B, A]; a plain append would give [A, B, A] and the loop below would
  // delete the snapshot just stored for A.
  std::erase(history, changes.token);
  history.push_back(changes.token);
  while (history.size() > kKeptTokens) {
    if (auto dropped = storage.delete_setting(snapshot_key(scope, history.front())); !dropped)
      return std::unexpected(local_storage_error(dropped.error()));
    history.erase(history.begin());
  }
  if (auto written =
          storage.store_setting(history_key(scope), quillpost_contracts::json::to_json_text(history));
      !written)
    return std::unexpected(local_storage_error(written.error()));
  return changes;
}

}  // namespace quillpost_local
