#pragma once
// A thread row goes with the last message that named it.

#include <cstdint>
#include <expected>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/store_error.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

/// Deletes thread `thread` once no message names it any more (after a message row was deleted).
inline std::expected<void, StoreError> delete_thread_if_unused(Database& db, std::int64_t thread) {
  QP_CHECK(raw_sql(db).execute(
      "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE thread_id=?1)", thread));
  return {};
}

}  // namespace quillpost_store
