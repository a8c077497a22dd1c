#pragma once
// The write-ahead log beside the database after a run of writes.

#include <cstdint>
#include <expected>

#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// The write-ahead log's size at which `truncate_log` copies it into the database: below it the log is
/// left for SQLite's own checkpoints.
inline constexpr std::uintmax_t kLogTruncateBytes = 1024 * 1024;

/// After a run of writes (the end of a synchronisation pass): when the write-ahead log beside the database
/// holds at least `kLogTruncateBytes`, copies it into the database and truncates it to nothing, so that a
/// large first synchronisation does not leave a log of its size behind. SQLite copies the log back only as
/// far as every reader has read it, and reuses the file from its start without making it smaller; here the
/// writer waits about half a second at most for readers on an older state, and leaves the log as it is when
/// they are still there (the next call tries again). Answers whether the log was truncated. Errors: those
/// of `writer_connection`, `Sql`.
std::expected<bool, StoreError> truncate_log(const Store& store);

}  // namespace quillpost_store
