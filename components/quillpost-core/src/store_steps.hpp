#pragma once
// The store operations the core's account, job and opening code uses, under the names that code calls
// them by. The opening and the outbound lock are the core's own; the rest are the store's.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quillpost_store/account_changes.hpp"
#include "quillpost_store/lock_file.hpp"
#include "quillpost_store/outbound_queue.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/transfer_journal.hpp"

namespace quillpost_core::store_steps {

using quillpost_store::Store;
using quillpost_store::StoreError;

/// The store part of the opening: open and migrate, prepare the desktop content budget on a standard
/// desktop instance, and switch the shared-configuration exchange off (clearing its folder) when
/// background workers do not run.
std::expected<Store, StoreError> open_for_core(const std::filesystem::path& data_dir, bool mobile,
                                               bool standard_instance, bool background_workers);

/// The account's outbound lock file "outbound-{id}.lock" in the data directory, taken without waiting;
/// sending and transfers of the account hold the same lock. Errors: `Busy` while another holder has it,
/// `Io`.
std::expected<quillpost_store::LockFile, StoreError> lock_outbound(const Store& store, std::int64_t account);

using quillpost_store::accounts::accounts_deleted_by_configuration;
using quillpost_store::accounts::check_profile_selection;
using quillpost_store::accounts::insert_account_with_profiles;
using quillpost_store::accounts::purge_new_account;
using quillpost_store::accounts::reorder_account;
using quillpost_store::accounts::replace_credential_ref;
using quillpost_store::accounts::reserve_account_id;
using quillpost_store::accounts::set_credential_ref;
using quillpost_store::accounts::set_identity_signature;
using quillpost_store::send_replay::send_replay_floor;
using quillpost_store::transfers::list_jobs;

}  // namespace quillpost_core::store_steps
