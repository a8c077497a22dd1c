#pragma once
// The store's own way to its connections' statement texts.

#include "quillpost_store/parts/database.hpp"

namespace quillpost_store {

inline RawSql raw_sql(Database& db) { return RawSql(db); }

}  // namespace quillpost_store
