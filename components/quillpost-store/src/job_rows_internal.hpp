#pragma once
// Reading a job row and naming its change, shared by the job and transfer journal writes.

#include <cstdint>
#include <expected>
#include <optional>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/store_error.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

/// The jobs change of one job under `account`.
inline StoreChange job_change(std::int64_t account, std::int64_t job_id) {
  using quillpost_contracts::identity::LocalId;
  return StoreChange{ChangeScope::Jobs,
                     ChangeKind::Changed,
                     LocalId::from_row(account),
                     std::nullopt,
                     {LocalId::from_row(job_id)}};
}

/// The jobs change of `job`, under the account its target names.
inline StoreChange job_change(const quillpost_contracts::model::Job& job) {
  return job_change(job.target.account_id.value(), job.id.value());
}

/// The job row on the caller's connection. Errors: `NotFound`, `Sql`.
inline std::expected<quillpost_contracts::model::Job, StoreError> read_job(Database& db,
                                                                           std::int64_t job_id) {
  auto job = query_record(
      db, "SELECT * FROM jobs WHERE id=?1", [](const Statement& row) { return job_from_row(row); }, job_id);
  if (!job && is_no_rows(job.error())) return std::unexpected(StoreError::not_found());
  return job;
}

}  // namespace quillpost_store
