#pragma once
// The store's accounts: account rows and their lookups, creation, changes (keychain references, order,
// signatures, setup profiles), profiles, removal, per-account figures, the Local Folders account, the
// per-maker sign-in records and the providers' own state rows.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/account_changes.hpp"
#include "quillpost_store/parts/account_creation.hpp"
#include "quillpost_store/parts/account_profiles.hpp"
#include "quillpost_store/parts/account_purge.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/account_statistics.hpp"
#include "quillpost_store/parts/google_accounts.hpp"
#include "quillpost_store/parts/local_folders_account.hpp"
#include "quillpost_store/parts/microsoft_accounts.hpp"
#include "quillpost_store/parts/provider_state.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
