/*
 * Sends store change notices through the broadcast sender held in the store's state. The notify
 * functions build a StoreChange and hand it to broadcast_change, which drops the send result, so
 * none of them can report a failed send to the caller.
 */
#include "quillpost_store/store_change.hpp"

#include "quillpost_store/store.hpp"
#include "store_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;

void broadcast_change(const Store& store, StoreChange change) {
  // No receiver is not an error: the notice simply goes nowhere.
  (void)store.state().changes.send(std::move(change));
}

void notify_settings_changed(const Store& store) {
  broadcast_change(
      store, StoreChange{ChangeScope::Settings, ChangeKind::Changed, LocalId::from_row(1), std::nullopt, {}});
}

void notify_profiles_changed(const Store& store) {
  broadcast_change(
      store, StoreChange{ChangeScope::Profiles, ChangeKind::Changed, LocalId::from_row(1), std::nullopt, {}});
}

void notify_folders_and_messages_changed(const Store& store, LocalId account) {
  broadcast_change(store, StoreChange{ChangeScope::Folders, ChangeKind::Changed, account, std::nullopt, {}});
  broadcast_change(store, StoreChange{ChangeScope::Messages, ChangeKind::Changed, account, std::nullopt, {}});
}

StoreChange account_change_for(LocalId account) {
  // The account appears twice: as the notice's account and as the single entry of its id list,
  // which the folder, message and settings notices leave empty.
  return StoreChange{ChangeScope::Accounts, ChangeKind::Changed, account, std::nullopt, {account}};
}

void notify_account_changed(const Store& store, LocalId account) {
  broadcast_change(store, account_change_for(account));
}

}  // namespace quillpost_store
