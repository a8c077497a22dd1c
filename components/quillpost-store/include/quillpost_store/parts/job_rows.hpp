#pragma once
// The `jobs` rows of every kind: recording a job, writing its state, progress and options whatever its
// state, and the writes of its runner (start, progress, end, failure). Each runner's write is
// one transaction that names the states it may change, so that a pause or cancel that the user makes
// between two steps of a runner is never undone by the runner's next write. Every change of a job's state
// or counters broadcasts a jobs change; its options and finished items are written without one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Records a job in state queued with `total` and the other counters 0, no error text, both times now.
/// Errors: `Conflict` "This account is being removed" (the source's or the target's account), `Sql`,
/// the writer's.
std::expected<quillpost_contracts::model::Job, StoreError> create_job(
    const Store& store, quillpost_contracts::model::JobKind kind,
    const quillpost_contracts::model::Scope& source, const quillpost_contracts::model::Scope& target,
    const quillpost_contracts::model::JsonValue& options, std::uint32_t total);

/// Stores a job's state, its four counters and its error text (none clears it), whatever state it was in,
/// and tells of the change under the account of its target. Errors: `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> update_job(const Store& store, std::int64_t job_id,
                                           quillpost_contracts::model::JobState state,
                                           const quillpost_contracts::model::JobProgress& progress,
                                           const std::optional<std::string>& error);

/// Replaces a job's options, whatever its state; tells no one. A missing job changes nothing.
/// Errors: `Json`, `Sql`, the writer's.
std::expected<void, StoreError> set_job_options(const Store& store, std::int64_t job_id,
                                                const quillpost_contracts::model::JsonValue& options);

/// Records, in one transaction, the finished item `seq` of a job that delivered `message` (as read back
/// from the store): its item row (kind message, state done, one attempt, the message's id, fingerprint,
/// folder and server id; an item already recorded under `seq` stays as it is), the job's new `options`,
/// and the return of one reference of the message's blob (none below 0). Tells no one. Errors: `Sql`,
/// the writer's.
std::expected<void, StoreError> record_transferred_message(
    const Store& store, std::int64_t job_id, std::uint32_t seq,
    const quillpost_contracts::model::Message& message, const quillpost_contracts::model::JsonValue& options);

/// Sets a job that may run (queued, running or failed, or a save to the drive that paused itself with an
/// error text) running with its error text cleared, and answers it; a job in any other state is answered
/// unchanged. Errors: `NotFound`, `Sql`, the writer's.
std::expected<quillpost_contracts::model::Job, StoreError> begin_job_run(const Store& store,
                                                                         std::int64_t job_id);

/// Stores a working job's options and progress together, leaving its state (which the user may have
/// changed meanwhile) as it is, and answers that state. When `release` names a blob, one reference of
/// it is given back in the same transaction. Errors: `NotFound`, `Sql`, the writer's.
std::expected<quillpost_contracts::model::JobState, StoreError> save_job_progress(
    const Store& store, std::int64_t job_id, const quillpost_contracts::model::JsonValue& options,
    const quillpost_contracts::model::JobProgress& progress,
    const std::optional<quillpost_contracts::identity::Fingerprint>& release = std::nullopt);

/// Ends a queued or running job as done with `progress` and `error` (a closing remark); a job the user
/// paused or cancelled meanwhile keeps its state. Answers the job afterwards. Errors: `NotFound`,
/// `Sql`, the writer's.
std::expected<quillpost_contracts::model::Job, StoreError> finish_job(
    const Store& store, std::int64_t job_id, const quillpost_contracts::model::JobProgress& progress,
    const std::optional<std::string>& error);

/// Pauses a running job with `progress` and `error` (the cause); a job in any other state is left alone.
/// Answers whether the pause took place. Errors: `NotFound`, `Sql`, the writer's.
std::expected<bool, StoreError> pause_running_job(const Store& store, std::int64_t job_id,
                                                  const quillpost_contracts::model::JobProgress& progress,
                                                  const std::string& error);

/// Records a failed run: a queued, running or failed job becomes failed with `text`; a paused, done or
/// cancelled one is left alone. Errors: `Sql`, the writer's.
std::expected<void, StoreError> fail_job(const Store& store, std::int64_t job_id, const std::string& text);

/// Queues a job that is still paused for an error (its error text, which is cleared; a pause of the user
/// leaves none), with a `cause` only while it is paused for that error. Answers whether it was queued.
/// Errors: `NotFound`, `Sql`, the writer's.
std::expected<bool, StoreError> queue_paused_job(const Store& store, std::int64_t job_id,
                                                 const std::optional<std::string>& cause);

/// What `import_staged_message` did with the message.
struct FileImport {
  std::int64_t message_id = 0;
  /// The folder already held a message with the same content; nothing was added.
  bool already_present = false;
};

/// Imports one staged message file of an import job into a Local Folders folder, in one transaction:
/// finds a message of that folder with the same content (fingerprint `blob`) or adds one (a message row
/// from `envelope`, unread, its raw content the staged blob, its search entry from `terms`); adds the
/// job's item row for `seq` (kind message, state done, one attempt; an existing row stays); stores the
/// job's `options` and `progress`; and gives back the staging reference of the blob. Errors: `Invalid`
/// "Cannot import into a virtual folder", `Invalid` "Choose an ordinary destination folder" (not a Local
/// Folders folder), `NotFound` (folder or blob), `Sql`, the writer's.
std::expected<FileImport, StoreError> import_staged_message(
    const Store& store, std::int64_t job_id, std::uint32_t seq, std::int64_t folder_id,
    const quillpost_contracts::identity::Fingerprint& blob, std::uint64_t size,
    const quillpost_contracts::support::RemoteMessage& envelope, const SearchDocument& terms,
    const quillpost_contracts::model::JsonValue& options,
    const quillpost_contracts::model::JobProgress& progress);

}  // namespace quillpost_store
