#pragma once
// Statement texts for test fixtures and benchmarks: rows a test sets up or checks directly. Only tests and
// benchmarks may include this header (scripts/lint); the program asks the store for named operations.

#include "quillpost_store/parts/database.hpp"

namespace quillpost_store::testing {

struct RawSqlAccess {
  static RawSql open(Database& db) { return RawSql(db); }
};

inline RawSql raw_sql(Database& db) { return RawSqlAccess::open(db); }

}  // namespace quillpost_store::testing
