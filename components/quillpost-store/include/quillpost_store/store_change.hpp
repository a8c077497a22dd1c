#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_store {

class Store;

/// The kind of thing a committed write changed.
enum class ChangeScope : std::uint8_t {
  Folders = 0,
  Messages = 1,
  Events = 2,
  Contacts = 3,
  Tasks = 4,
  Notes = 5,
  Jobs = 6,
  Accounts = 7,
  Sends = 8,
  Settings = 9,
  Profiles = 10,
};

/// What happened to it.
enum class ChangeKind : std::uint8_t {
  Changed = 0,   ///< state or metadata changed, or items appeared or moved
  Upserted = 1,  ///< stored content was created or replaced
  Removed = 2,   ///< items were deleted
  Evicted = 3,   ///< cached message bodies were dropped
};

/// A change notice, sent after a write has committed. It names what changed; receivers
/// reload what they need.
struct StoreChange {
  ChangeScope scope = ChangeScope::Settings;
  ChangeKind kind = ChangeKind::Changed;
  /// The account concerned; 1 (meaning nothing) for `Settings` and `Profiles`.
  quillpost_contracts::identity::LocalId account;
  std::optional<quillpost_contracts::identity::LocalId> folder;
  std::vector<quillpost_contracts::identity::LocalId> ids;

  friend bool operator==(const StoreChange&, const StoreChange&) = default;
};

/// Number of notices the channel keeps for a receiver that falls behind.
inline constexpr std::size_t change_channel_capacity = 256;

/// Puts the notice on the store's channel; never blocks, never fails; dropped when nobody
/// listens.
void broadcast_change(const Store& store, StoreChange change);

/// `Settings`, `Changed`, account 1, no folder, no ids.
void notify_settings_changed(const Store& store);

/// `Profiles`, `Changed`, account 1, no folder, no ids.
void notify_profiles_changed(const Store& store);

/// `Folders` then `Messages`, both `Changed` for the account, no folder, no ids.
void notify_folders_and_messages_changed(const Store& store, quillpost_contracts::identity::LocalId account);

/// The notice of a changed account: `Accounts`, `Changed`, the account, no folder, ids holding the
/// account itself. A write transaction queues it; `notify_account_changed` broadcasts it.
StoreChange account_change_for(quillpost_contracts::identity::LocalId account);

/// Broadcasts `account_change_for` the account.
void notify_account_changed(const Store& store, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_store
