#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quillpost_store/database.hpp"
#include "quillpost_store/lock_file.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::content_cache {

/// Opens "content-staging.lock" in the data directory (created with mode 0600 when missing);
/// no lock is taken. Errors: `Io`.
std::expected<LockFile, StoreError> open_staging_lock(const std::filesystem::path& data_dir);

/// Gives back the blob references of staging rows left by an ended process: unless another
/// holder has the staging lock (then 0, nothing touched), in one "BEGIN IMMEDIATE"
/// transaction each cache_staging row returns one reference of its blob and all rows are
/// deleted. Returns the number of rows released. Errors: `Io`, `Sql` (rolled back).
std::expected<std::int64_t, StoreError> release_staging(Database& db,
                                                        const std::filesystem::path& data_dir);

}  // namespace quillpost_store::content_cache
