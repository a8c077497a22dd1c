#pragma once
// The store's settings: the settings table and the local id counters kept in it, interface
// preferences, the shared configuration (its snapshot, credentials and exchange), and the
// assistant's receipts.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/assistant.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/configuration_credentials.hpp"
#include "quillpost_store/parts/configuration_snapshot.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/preferences.hpp"
#include "quillpost_store/parts/settings.hpp"
