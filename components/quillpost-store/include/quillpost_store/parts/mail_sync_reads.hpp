#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// Reads of an account's stored mail that mail synchronisation and the offline download plan on: which
/// server messages are stored in which folders, and how many bodies are cached.
namespace quillpost_store {

/// One stored server reference of a message, in one folder it is valid in.
struct RemoteMessageRef {
  /// The account, the message's server id and its revision.
  quillpost_contracts::identity::RemoteRef reference;
  /// The message's own folder, or a further folder it is linked to.
  quillpost_contracts::identity::LocalId folder_id;
  /// The receive time its sidecar keeps, or else the stored Unix seconds.
  quillpost_contracts::DateTime received_at;
};

/// The server references of the account's messages with a server id: one for the message's own folder and
/// one for each folder it is linked to, virtual folders left out, in no particular order. Errors: `Sql` (a
/// folder id below 1, a sidecar receive time that does not read), the reader pool's.
std::expected<std::vector<RemoteMessageRef>, StoreError> list_remote_message_refs(const Store& store,
                                                                                  std::int64_t account);

/// How many of the account's server messages are stored, and how many of them have their body cached.
struct BodyCounts {
  std::uint64_t known = 0;
  std::uint64_t cached = 0;
};

/// The account's `BodyCounts`. Errors: `Sql`, the reader pool's.
std::expected<BodyCounts, StoreError> count_cached_bodies(const Store& store, std::int64_t account);

}  // namespace quillpost_store
