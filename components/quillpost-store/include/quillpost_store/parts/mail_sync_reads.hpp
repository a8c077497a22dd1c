#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// Reads of an account's stored mail that mail synchronisation and the offline download plan on: which
/// server messages are stored in which folders, and how many bodies are cached.
namespace quillpost_store {

/// One stored membership of a message with a server identity in a server folder.
struct StoredMembership {
  std::string remote_id;
  std::optional<std::string> remote_rev;
  std::int64_t folder_id = 0;
  std::int64_t received_at = 0;
};

/// Every server folder membership (the message's own folder and its further labels) of the account's
/// messages that have a server identity, by remote id then folder; virtual folders and folders without
/// a server identity are left out. Errors: `Sql`, the reader pool's.
std::expected<std::vector<StoredMembership>, StoreError> list_message_memberships(const Store& store,
                                                                                  std::int64_t account);

/// How many of the account's server messages are stored, and how many of them have their body cached.
struct BodyCounts {
  std::uint64_t known = 0;
  std::uint64_t cached = 0;
};

/// The account's `BodyCounts`. Errors: `Sql`, the reader pool's.
std::expected<BodyCounts, StoreError> count_cached_bodies(const Store& store, std::int64_t account);

}  // namespace quillpost_store
