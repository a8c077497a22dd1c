#pragma once
// The store's accounts and settings: account rows, creation, changes, profiles, removal and figures,
// the settings table and interface preferences, the shared configuration, the per-maker sign-in records,
// provider state, and the assistant's receipts.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/account_changes.hpp"
#include "quillpost_store/account_creation.hpp"
#include "quillpost_store/account_profiles.hpp"
#include "quillpost_store/account_purge.hpp"
#include "quillpost_store/account_rows.hpp"
#include "quillpost_store/account_statistics.hpp"
#include "quillpost_store/assistant.hpp"
#include "quillpost_store/configuration.hpp"
#include "quillpost_store/configuration_credentials.hpp"
#include "quillpost_store/configuration_snapshot.hpp"
#include "quillpost_store/google_accounts.hpp"
#include "quillpost_store/local_folders_account.hpp"
#include "quillpost_store/microsoft_accounts.hpp"
#include "quillpost_store/preferences.hpp"
#include "quillpost_store/provider_state.hpp"
#include "quillpost_store/settings.hpp"
