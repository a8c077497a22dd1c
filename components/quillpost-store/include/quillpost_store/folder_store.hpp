#pragma once
// The store's folders: single folder rows, the server's folder list, folder totals, and the folder
// operations that need the server's confirmation (deletion, move into the Trash, rename, emptying).
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/folder_operations.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/server_folders.hpp"
#include "quillpost_store/parts/trash_operations.hpp"
