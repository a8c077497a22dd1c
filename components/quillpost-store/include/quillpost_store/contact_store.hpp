#pragma once
// The store's contacts: address books and contacts, collected recipients, and the server snapshots
// that synchronisation stores.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/collected_contacts.hpp"
#include "quillpost_store/parts/contact_rows.hpp"
#include "quillpost_store/parts/server_snapshots.hpp"
