#pragma once
// The store's schema and its connections set up by hand: the version-1 schema and the migrations,
// connection setup, the local id counters and the JSON forms of stored columns. For tools, benchmarks
// and tests that build a database at a given version or write rows the way the store does; the
// program's own work goes through the domain headers (mail_store.hpp, account_store.hpp ...).

#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/parts/stored_json.hpp"
