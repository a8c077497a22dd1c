/*
 * Creates job rows and moves them through their states, together with the item rows, blob
 * references and messages a job's run leaves behind. A run begins with a guarded change to
 * running, saves its progress and reads the state back as it goes, and ends as done, paused or
 * failed. Those endings name the states they may replace in the WHERE clause, so a pause or cancel
 * made meanwhile wins over the run. Writes that belong together share one write transaction, and
 * change notices are added to that transaction's pending list.
 */
#include "quillpost_store/parts/job_rows.hpp"
#include "quillpost_platform/result.hpp"

#include <string>

#include "job_rows_internal.hpp"
#include "local_message_rows_internal.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

namespace {

Bytes hash_bytes(const Fingerprint& fingerprint) {
  return Bytes(fingerprint.bytes.begin(), fingerprint.bytes.end());
}

// Writes the options and the four counters; the state stays.
std::expected<void, StoreError> write_progress(Database& db, std::int64_t job_id,
                                               const model::JsonValue& options,
                                               const model::JobProgress& progress) {
  QP_CHECK(run_update(
      db,
      "UPDATE jobs SET options_json=?2,total=?3,done=?4,failed=?5,skipped=?6,updated_at=unixepoch() "
      "WHERE id=?1",
      job_id, write_stored_json(options), static_cast<std::int64_t>(progress.total),
      static_cast<std::int64_t>(progress.done), static_cast<std::int64_t>(progress.failed),
      static_cast<std::int64_t>(progress.skipped)));
  return {};
}

// Runs one UPDATE of the job row, whose id is ?1, guarded by the states it names; broadcasts the change
// and answers true when the row changed.
template <class... Args>
std::expected<bool, StoreError> update_job_where(const Store& store, std::int64_t job_id,
                                                 std::string_view sql, const Args&... args) {
  // The job is read first for two reasons: an unknown id gives a not-found error instead of a
  // plain false, and the change notice needs the account of the job's target. The id is bound as
  // ?1, so the extra arguments start at ?2 in the order given. False means that the job exists but
  // was in none of the states the statement names.
  return run_write_transaction(store,
                               [&](Database& db, PendingChanges& changes) -> std::expected<bool, StoreError> {
                                 auto job = QP_TRY(read_job(db, job_id));
                                 auto changed = QP_TRY(run_update(db, sql, job_id, args...));
                                 if (changed > 0) changes.push_back(job_change(job));
                                 return changed > 0;
                               });
}

}  // namespace

std::expected<model::Job, StoreError> create_job(const Store& store, model::JobKind kind,
                                                 const model::Scope& source, const model::Scope& target,
                                                 const model::JsonValue& options, std::uint32_t total) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges&) -> std::expected<model::Job, StoreError> {
        // Both accounts are checked inside the transaction that inserts, so the answer still holds
        // when the row is written. A refusal for either one leaves no job behind.
        QP_CHECK(ensure_account_not_removing(db, source.account_id.value()));
        QP_CHECK(ensure_account_not_removing(db, target.account_id.value()));
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO "
            "jobs(kind,source_json,target_json,options_json,state,total,created_at,updated_at) "
            "VALUES(?1,?2,?3,?4,'queued',?5,unixepoch(),unixepoch())",
            model::to_store_text(kind), write_stored_json(source), write_stored_json(target),
            write_stored_json(options), static_cast<std::int64_t>(total)));
        const std::int64_t id = db.last_insert_rowid();
        // Read straight after the insert, before another insert on this connection could replace
        // the value.
        if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        // Nobody is told of a new job: the caller has it, and its first run announces it.
        return read_job(db, id);
      });
}

// Sets the state without looking at the present one, unlike the guarded changes further down, so
// it can also overwrite a pause or a cancel. An empty `error` clears the stored text.
std::expected<void, StoreError> update_job(const Store& store, std::int64_t job_id, model::JobState state,
                                           const model::JobProgress& progress,
                                           const std::optional<std::string>& error) {
  // Only the id and the target's account are used from this copy, for the notice after the write,
  // so it does not matter that its state and counters are older. If the read fails, nothing is
  // written.
  const model::Job job = QP_TRY(transfers::get_job(store, job_id));
  {
    // The block gives the writer connection back before the change is broadcast, so listeners are
    // not called while it is held.
    auto writer = QP_TRY(writer_connection(store));
    QP_CHECK(run_update(writer.db(),
                        "UPDATE jobs SET state=?1,total=?2,done=?3,failed=?4,skipped=?5,error=?6,"
                        "updated_at=unixepoch() WHERE id=?7",
                        std::string(model::to_store_text(state)), static_cast<std::int64_t>(progress.total),
                        static_cast<std::int64_t>(progress.done), static_cast<std::int64_t>(progress.failed),
                        static_cast<std::int64_t>(progress.skipped), error, job_id));
  }
  broadcast_change(store, job_change(job));
  return {};
}

// Sends no change notice, and an id without a row changes nothing yet still counts as success.
std::expected<void, StoreError> set_job_options(const Store& store, std::int64_t job_id,
                                                const model::JsonValue& options) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(run_update(writer.db(), "UPDATE jobs SET options_json=?1,updated_at=unixepoch() WHERE id=?2",
                      write_stored_json(options), job_id));
  return {};
}

namespace {

// A finished message item of a job, inside the caller's transaction: its done item row (an item already
// recorded under `seq` stays as it is), the job's new options, and one reference of the message's blob
// given back.
std::expected<void, StoreError> record_transferred_on(Database& db, std::int64_t job_id, std::uint32_t seq,
                                                      std::int64_t message_id, const Bytes& fingerprint,
                                                      std::int64_t folder_id, const std::string& remote_id,
                                                      const model::JsonValue& options, const Bytes& blob) {
  // The pair of job and `seq` identifies an item, so a repeated `seq` keeps the first row with its
  // message and remote id, while the options below are written again.
  QP_CHECK(run_update(db,
                      "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,target_folder_id,state,"
                      "target_remote_id,attempts) VALUES(?1,?2,'message',?3,?4,?5,'done',?6,1) "
                      "ON CONFLICT(job_id,seq) DO NOTHING",
                      job_id, static_cast<std::int64_t>(seq), message_id, fingerprint, folder_id, remote_id));
  QP_CHECK(run_update(db, "UPDATE jobs SET options_json=?1,updated_at=unixepoch() WHERE id=?2",
                      write_stored_json(options), job_id));
  QP_CHECK(blobs::release_blob_reference(db, blob));
  return {};
}

}  // namespace

// The options travel with the item row so that a resumed run finds both or neither: were they
// saved apart, a stop between the two writes could leave the options behind the items. No change
// notice is sent here; saving the progress does that.
std::expected<void, StoreError> record_transferred_message(const Store& store, std::int64_t job_id,
                                                           std::uint32_t seq, const model::Message& message,
                                                           const model::JsonValue& options) {
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    return record_transferred_on(db, job_id, seq, message.id.value(), hash_bytes(message.fingerprint),
                                 message.folder_id.value(), message.remote.remote_id, options,
                                 hash_bytes(message.blob_ref));
  });
}

// The returned state tells the caller whether to run: it is running when the job was started, and
// otherwise the state that kept it from starting, such as done or a pause without error text.
std::expected<model::Job, StoreError> begin_job_run(const Store& store, std::int64_t job_id) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<model::Job, StoreError> {
        auto job = QP_TRY(read_job(db, job_id));
        // A save to the drive that paused itself (its error text says why) runs when it is started
        // again, as at the next start of the program, whose timed restart of it is gone; one the user
        // paused has no error text and waits.
        auto started =
            QP_TRY(run_update(db,
                              "UPDATE jobs SET state='running',error=NULL,updated_at=unixepoch() WHERE id=?1 "
                              "AND (state IN('queued','running','failed') OR (state='paused' AND kind=?2 AND "
                              "error IS NOT NULL))",
                              job_id, model::to_store_text(model::JobKind::SaveDrive)));
        // Every running job matches the update, so a job returned here is never in the running
        // state.
        if (started == 0) return job;
        changes.push_back(job_change(job));
        // Read again because `job` still holds the state and error from before the update.
        return read_job(db, job_id);
      });
}

// A run calls this to store how far it has come and to learn whether it may go on. A blob given in
// `release` loses one reference in the same transaction, so the saved progress and the reference
// count cannot drift apart.
std::expected<model::JobState, StoreError> save_job_progress(const Store& store, std::int64_t job_id,
                                                             const model::JsonValue& options,
                                                             const model::JobProgress& progress,
                                                             const std::optional<Fingerprint>& release) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<model::JobState, StoreError> {
        auto job = QP_TRY(read_job(db, job_id));
        QP_CHECK(write_progress(db, job_id, options, progress));
        if (release) {
          QP_CHECK(blobs::release_blob_reference(db, hash_bytes(*release)));
        }
        changes.push_back(job_change(job));
        // The progress write leaves the state alone, so the state read above is still the current
        // one. If the user paused the job since the last call, the counters are saved all the same
        // and paused is returned, which is the run's sign to stop.
        return job.state;
      });
}

// The caller must look at the returned state and not assume done. The guard covers the whole
// statement: for a job paused at its last item, the final counters and error text are not written
// either.
std::expected<model::Job, StoreError> finish_job(const Store& store, std::int64_t job_id,
                                                 const model::JobProgress& progress,
                                                 const std::optional<std::string>& error) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<model::Job, StoreError> {
        auto job = QP_TRY(read_job(db, job_id));
        // Only a queued or running job ends done: a pause or cancel the user made while the run was at its
        // last item is kept, not written over by the run's own end.
        QP_CHECK(run_update(
            db,
            "UPDATE jobs SET state='done',total=?2,done=?3,failed=?4,skipped=?5,error=?6,"
            "updated_at=unixepoch() WHERE id=?1 AND state IN('queued','running')",
            job_id, static_cast<std::int64_t>(progress.total), static_cast<std::int64_t>(progress.done),
            static_cast<std::int64_t>(progress.failed), static_cast<std::int64_t>(progress.skipped), error));
        changes.push_back(job_change(job));
        // Gives the row as it now stands, whether or not the guard let the update through.
        return read_job(db, job_id);
      });
}

// True means this call paused the job. The error text it stores is what later sets this pause
// apart from one made by the user, and both starting and queueing a paused job depend on it.
std::expected<bool, StoreError> pause_running_job(const Store& store, std::int64_t job_id,
                                                  const model::JobProgress& progress,
                                                  const std::string& error) {
  // Only a running job pauses itself: a cancel (or pause) the user made meanwhile is not undone.
  return update_job_where(store, job_id,
                          "UPDATE jobs SET state='paused',total=?2,done=?3,failed=?4,skipped=?5,error=?6,"
                          "updated_at=unixepoch() WHERE id=?1 AND state='running'",
                          static_cast<std::int64_t>(progress.total), static_cast<std::int64_t>(progress.done),
                          static_cast<std::int64_t>(progress.failed),
                          static_cast<std::int64_t>(progress.skipped), error);
}

// The counters keep their last saved values. A job that has already failed gets the newer text,
// and a job left alone by the guard is not reported to the caller as an error.
std::expected<void, StoreError> fail_job(const Store& store, std::int64_t job_id, const std::string& text) {
  // A job the user paused or cancelled while its run failed stays as the user left it.
  QP_CHECK(update_job_where(store, job_id,
                            "UPDATE jobs SET state='failed',error=?2,updated_at=unixepoch() WHERE id=?1 AND "
                            "state IN('queued','running','failed')",
                            text));
  return {};
}

// Queues only a job that paused itself. With a cause, the stored error must equal it: a job paused
// with "offline" is queued for the cause "offline" or for none, but not for "disk full". The exact
// text is compared, so the caller must pass the same wording that was stored with the pause.
std::expected<bool, StoreError> queue_paused_job(const Store& store, std::int64_t job_id,
                                                 const std::optional<std::string>& cause) {
  return update_job_where(store, job_id,
                          "UPDATE jobs SET state='queued',error=NULL,updated_at=unixepoch() WHERE id=?1 AND "
                          "state='paused' AND error IS NOT NULL AND (?2 IS NULL OR error=?2)",
                          cause);
}

// Files one staged message in a local folder and records it as a finished item of the job. Message
// row, folder totals, item row, options, counters and blob references change in one transaction,
// so a failure at any step leaves the message staged and the item unrecorded, and the import can
// be tried again.
std::expected<FileImport, StoreError> import_staged_message(
    const Store& store, std::int64_t job_id, std::uint32_t seq, std::int64_t folder_id,
    const Fingerprint& blob, std::uint64_t size, const quillpost_contracts::support::RemoteMessage& envelope,
    const SearchDocument& terms, const model::JsonValue& options, const model::JobProgress& progress) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<FileImport, StoreError> {
        auto job = QP_TRY(read_job(db, job_id));
        // A folder waiting to be purged counts as missing, so no message is put where it would
        // soon be deleted.
        auto folder = lookup_row<std::int64_t, bool>(
            db, "SELECT account_id,is_virtual FROM folders WHERE id=?1 AND pending_purge IS NULL", folder_id);
        if (!folder) {
          if (is_no_rows(folder.error())) return std::unexpected(StoreError::not_found());
          return std::unexpected(folder.error());
        }
        const auto& [account, is_virtual] = *folder;
        if (is_virtual) return std::unexpected(StoreError::invalid("Cannot import into a virtual folder"));
        auto local = QP_TRY(local_account_id(db));
        // Only folders of the local account take imports, since the row inserted below is a local
        // message without a server copy.
        if (account != local)
          return std::unexpected(StoreError::invalid("Choose an ordinary destination folder"));
        const Bytes hash = hash_bytes(blob);
        // Without this check a blob whose staging reference is already gone could get a message
        // row pointing at content that is no longer kept.
        if (!QP_TRY(blobs::blob_is_retained(db, hash))) return std::unexpected(StoreError::not_found());

        FileImport result;
        // Equal content in the same folder counts as the same message, and the lowest id wins if
        // there are several. This lets a repeated import finish without a second copy; the same
        // content in another folder is still imported.
        auto existing = QP_TRY(absent_when_no_rows(
            lookup_value<std::int64_t>(db,
                                       "SELECT id FROM messages WHERE folder_id=?1 AND fingerprint=?2 AND "
                                       "pending_purge IS NULL ORDER BY id LIMIT 1",
                                       folder_id, hash)));
        if (existing) {
          result.message_id = *existing;
          result.already_present = true;
        } else {
          // The new row holds a reference of its own; the staging reference is given back below.
          QP_CHECK(blobs::retain_blob_row(db, blob, static_cast<std::int64_t>(size)));
          result.message_id = QP_TRY(transfers::insert_local_message_row(
              db, local, folder_id, blob, static_cast<std::int64_t>(size), envelope, terms));
          // Only a new row alters the totals and the message list, so a duplicate skips both the
          // recount and the message notice.
          QP_CHECK(recount_folder_totals(db, local));
          changes.push_back(
              message_change_for(LocalId::from_row(local), LocalId::from_row(result.message_id)));
        }
        // Runs for a duplicate too, since its staging reference must go as well. Counting from one
        // staging reference, a new message goes to two and back to one, which the message keeps; a
        // duplicate goes from one to zero for the staged copy. A local message has no server id,
        // so its row id stands in as the remote id.
        QP_CHECK(record_transferred_on(db, job_id, seq, result.message_id, hash, folder_id,
                                       std::to_string(result.message_id), options, hash));
        QP_CHECK(write_progress(db, job_id, options, progress));
        changes.push_back(job_change(job));
        return result;
      });
}

}  // namespace quillpost_store
