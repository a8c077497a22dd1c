#include "quillpost_store/parts/transfer_journal.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "job_rows_internal.hpp"
#include "local_message_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_insertion.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"
#include "thread_rows_internal.hpp"
#include "transfer_plan_internal.hpp"

namespace quillpost_store::transfers {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

namespace {

StoreError checkpoint_changed() { return StoreError::conflict("Transfer checkpoint changed"); }

std::expected<std::int64_t, StoreError> job_account(Database& db, std::int64_t job_id) {
  auto account = lookup_value<std::int64_t>(
      db, "SELECT CAST(json_extract(source_json,'$.account_id') AS INTEGER) FROM jobs WHERE id=?1", job_id);
  if (!account && is_no_rows(account.error())) return std::unexpected(StoreError::not_found());
  return account;
}

// The notices of a step: the job under the account it delivers to, then every message it carries, in the
// job's order, under their account.
void announce_plan(const TransferPlan& plan, std::int64_t job_id, PendingChanges& changes) {
  changes.push_back(job_change(plan.target.account_id.value(), job_id));
  std::vector<LocalId> ids;
  ids.reserve(plan.sources.size());
  for (const auto& source : plan.sources) ids.push_back(source.id);
  changes.push_back(StoreChange{ChangeScope::Messages, ChangeKind::Changed,
                                plan.sources.front().remote.account_id, std::nullopt, std::move(ids)});
}

std::expected<void, StoreError> announce_transfer(Database& db, std::int64_t job_id,
                                                  PendingChanges& changes) {
  auto loaded = QP_TRY(load_plan_on(db, job_id));
  announce_plan(*loaded.plan, job_id, changes);
  return {};
}

// The item's message and checkpoint, refused unless the checkpoint is one of `states`.
std::expected<std::tuple<std::int64_t, std::int64_t, std::string>, StoreError> item_at(
    Database& db, std::int64_t job_id, std::uint32_t seq, std::initializer_list<std::string_view> states) {
  auto row = lookup_row<std::int64_t, std::int64_t, std::string>(
      db, "SELECT local_id,COALESCE(target_folder_id,0),state FROM job_items WHERE job_id=?1 AND seq=?2",
      job_id, static_cast<std::int64_t>(seq));
  if (!row) {
    if (is_no_rows(row.error())) return std::unexpected(checkpoint_changed());
    return std::unexpected(row.error());
  }
  for (auto s : states) {
    if (std::get<2>(*row) == s) return row;
  }
  return std::unexpected(checkpoint_changed());
}

// Releases every message the job still holds for an item that is not done, and recounts the account's
// folders, which show released messages again.
std::expected<void, StoreError> release_unfinished(Database& db, std::int64_t job_id, std::int64_t account) {
  QP_CHECK(run_update(db,
                      "UPDATE messages SET in_flight_job_id=NULL WHERE in_flight_job_id=?1 AND id IN "
                      "(SELECT local_id FROM job_items WHERE job_id=?1 AND state<>'done')",
                      job_id));
  return recount_folder_totals(db, account);
}

// Recounts the job's counters from its items and stamps the change.
std::expected<void, StoreError> recount_job(Database& db, std::int64_t job_id) {
  QP_CHECK(
      run_update(db,
                 "UPDATE jobs SET done=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='done'),"
                 "failed=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='failed'),"
                 "skipped=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='skipped'),"
                 "updated_at=unixepoch() WHERE id=?1",
                 job_id));
  return {};
}

// The snapshot of one message that the plan keeps: what staging compares the fetched bytes with and what
// the destination copy carries over.
std::expected<TransferSource, StoreError> snapshot_of(Database& db, std::int64_t id, std::int64_t account,
                                                      std::int64_t folder) {
  auto row = QP_TRY((lookup_row<std::optional<std::string>, std::optional<std::string>,
                                std::optional<std::string>, std::optional<std::int64_t>, std::optional<Bytes>,
                                std::int64_t, bool, bool, bool, bool, bool, bool, bool, std::int64_t,
                                std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>(
      db,
      "SELECT subject,remote_id,remote_rev,size,blob_hash,received_at,seen,flagged,answered,forwarded,draft,"
      "deleted,junk,importance,keywords_json,followup_due,followup_done FROM messages WHERE id=?1",
      id)));
  auto& [subject, remote_id, remote_rev, size, blob_hash, received, seen, flagged, answered, forwarded, draft,
         deleted, junk, importance, keywords, followup_due, followup_done] = row;
  TransferSource source;
  source.subject = subject.value_or("");
  source.id = LocalId::from_row(id);
  source.remote = quillpost_contracts::identity::RemoteRef{LocalId::from_row(account), remote_id.value_or(""),
                                                           remote_rev};
  source.folder_id = LocalId::from_row(folder);
  source.size = size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
  if (blob_hash) {
    if (blob_hash->size() != 32) return std::unexpected(StoreError::invalid("Invalid source blob"));
    quillpost_contracts::identity::Fingerprint cached;
    std::copy(blob_hash->begin(), blob_hash->end(), cached.bytes.begin());
    source.cached = cached;
  }
  source.meta.received_at.unix_seconds = received;
  source.meta.flags = model::Flags{seen, flagged, answered, forwarded, draft, deleted, junk};
  source.meta.keywords = QP_TRY(read_stored_json<std::vector<std::string>>(keywords));
  source.importance = model::importance_from_store(importance);
  auto categories =
      QP_TRY(raw_sql(db).prepare("SELECT category_id FROM message_categories WHERE message_id=?1 ORDER BY "
                                 "category_id"));
  QP_CHECK(categories.bind_all(id));
  while (QP_TRY(categories.step())) {
    source.categories.push_back(LocalId::from_row(QP_TRY(categories.get<std::int64_t>(0))));
  }
  source.followup_due = followup_due;
  source.followup_done = followup_done.value_or(0) != 0;
  return source;
}

// What the user set on the source that the message itself does not carry: its importance, categories
// and follow-up, as the plan recorded them.
std::expected<void, StoreError> carry_user_marks(Database& db, std::int64_t message,
                                                 const TransferSource& source) {
  QP_CHECK(run_update(db, "UPDATE messages SET importance=?2,followup_due=?3,followup_done=?4 WHERE id=?1",
                      message, model::importance_to_store(source.importance), source.followup_due,
                      source.followup_due || source.followup_done
                          ? std::optional<std::int64_t>(std::int64_t{source.followup_done ? 1 : 0})
                          : std::optional<std::int64_t>()));
  for (const LocalId category : source.categories) {
    // A category deleted since the job was recorded is left out.
    QP_CHECK(run_update(db,
                        "INSERT OR IGNORE INTO message_categories(message_id,category_id) SELECT ?1,id FROM "
                        "categories WHERE id=?2",
                        message, category.value()));
  }
  return {};
}

// A destination's id for its copy: 1 to 4096 bytes, without control characters (C0, DEL or, in UTF-8,
// C1), since later steps find the copy by it and it is shown in the job's details.
bool valid_receipt(std::string_view remote_id) {
  if (remote_id.empty() || remote_id.size() > 4096) return false;
  for (std::size_t i = 0; i < remote_id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(remote_id[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < remote_id.size()) {
      const auto next = static_cast<unsigned char>(remote_id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool is_checkpoint(std::string_view name) {
  return name == "pending" || name == "staged" || name == "imported" || name == "verified" ||
         name == "source_deleted" || name == "done";
}

bool is_transfer(model::JobKind kind) {
  return kind == model::JobKind::CopyMessages || kind == model::JobKind::MoveMessages;
}

// The totals of a folder leave out what a queued, running or paused job without an error is moving to a
// trash folder; a step that changes any of those recounts the source account's folders when the job goes
// to a trash folder, so that the messages show again (or leave) at once. The destination is taken by its
// folder row, not by the server id the plan recorded: a trash folder renamed on its server while the job
// waits keeps its row but not that id, and its job's messages would stay counted as gone.
std::expected<void, StoreError> recount_for_trash_transfer(Database& db, std::int64_t job_id,
                                                           std::int64_t source_account) {
  auto to_trash = QP_TRY(lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM jobs j JOIN folders f ON "
      "f.id=CAST(json_extract(j.target_json,'$.folder_ids[0]') AS INTEGER) WHERE j.id=?1 AND f.role='trash')",
      job_id));
  if (!to_trash) return {};
  return recount_folder_totals(db, source_account);
}

// The job, which must be a message transfer.
std::expected<model::Job, StoreError> read_transfer_job(Database& db, std::int64_t job_id) {
  auto job = QP_TRY(read_job(db, job_id));
  if (!is_transfer(job.kind)) return std::unexpected(StoreError::invalid("This is not a message transfer"));
  return job;
}

}  // namespace

std::expected<model::Job, StoreError> create_message_transfer(const Store& store,
                                                              const std::vector<std::int64_t>& ids_given,
                                                              std::int64_t target_folder, bool move) {
  if (ids_given.empty() || ids_given.size() > 256)
    return std::unexpected(StoreError::invalid("Select between 1 and 256 messages"));
  // A message chosen twice is one item; the items follow the ids in ascending order.
  const std::set<std::int64_t> chosen(ids_given.begin(), ids_given.end());
  const std::vector<std::int64_t> ids(chosen.begin(), chosen.end());
  auto created = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<std::int64_t, StoreError> {
        // A destination the server does not know yet (no remote id) fails the read: there is nowhere to
        // import into.
        auto target = lookup_row<std::int64_t, bool, std::optional<std::string>, std::string>(
            db,
            "SELECT account_id,is_virtual,role,remote_id FROM folders WHERE id=?1 AND pending_purge IS NULL",
            target_folder);
        if (!target) {
          if (is_no_rows(target.error())) return std::unexpected(StoreError::not_found());
          return std::unexpected(target.error());
        }
        const auto& [target_account, target_virtual, target_role, target_remote] = *target;
        if (target_virtual || target_role == "outbox") {
          return std::unexpected(StoreError::invalid("Choose an ordinary destination folder"));
        }
        std::optional<std::int64_t> source_account;
        std::set<std::int64_t> source_folders;
        std::vector<std::int64_t> folders_of_items;
        TransferPlan plan;
        plan.target = quillpost_contracts::identity::RemoteRef{LocalId::from_row(target_account),
                                                               target_remote, std::nullopt};
        for (std::int64_t id : ids) {
          // A message another job holds is refused before anything else is asked of it.
          QP_CHECK(ensure_message_not_in_transfer(db, id));
          const auto [account, folder] = QP_TRY((lookup_row<std::int64_t, std::int64_t>(
              db, "SELECT account_id,folder_id FROM messages WHERE id=?1", id)));
          auto sidecar = QP_TRY(load_message_sidecar(db, id));
          if (sidecar.draft || sidecar.submission) {
            return std::unexpected(
                StoreError::conflict("Finish or discard the active draft before transferring it"));
          }
          if (folder == target_folder)
            return std::unexpected(StoreError::invalid("Message is already in the destination folder"));
          if (source_account && *source_account != account) {
            return std::unexpected(
                StoreError::invalid("Transfer messages from one source account at a time"));
          }
          source_account = account;
          source_folders.insert(folder);
          folders_of_items.push_back(folder);
          plan.sources.push_back(QP_TRY(snapshot_of(db, id, account, folder)));
        }

        // Neither account may be on its way out: the source first, then the destination.
        QP_CHECK(ensure_account_not_removing(db, *source_account));
        QP_CHECK(ensure_account_not_removing(db, target_account));
        model::Scope source;
        source.account_id = LocalId::from_row(*source_account);
        for (auto f : source_folders) source.folder_ids.push_back(LocalId::from_row(f));
        model::Scope destination;
        destination.account_id = LocalId::from_row(target_account);
        destination.folder_ids = {LocalId::from_row(target_folder)};
        const auto kind = move ? model::JobKind::MoveMessages : model::JobKind::CopyMessages;

        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO "
            "jobs(kind,source_json,target_json,options_json,state,total,created_at,updated_at) "
            "VALUES(?1,?2,?3,?4,'queued',?5,unixepoch(),unixepoch())",
            model::to_store_text(kind), write_stored_json(source), write_stored_json(destination),
            plan.serialize(), static_cast<std::int64_t>(ids.size())));
        const std::int64_t job_id = db.last_insert_rowid();
        for (std::size_t i = 0; i < ids.size(); ++i) {
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO job_items(job_id,seq,kind,local_id,source_folder_id,target_folder_id,state) "
              "VALUES(?1,?2,'message',?3,?4,?5,'pending')",
              job_id, static_cast<std::int64_t>(i), ids[i], folders_of_items[i], target_folder));
          QP_CHECK(
              raw_sql(db).execute("UPDATE messages SET in_flight_job_id=?2 WHERE id=?1", ids[i], job_id));
        }
        // Messages being moved to a trash leave the source folder's counts at once; a copy leaves them.
        if (move) {
          QP_CHECK(recount_for_trash_transfer(db, job_id, *source_account));
        }
        QP_CHECK(announce_transfer(db, job_id, changes));
        return job_id;
      });
  // The job is read back once it is committed and announced.
  return get_job(store, QP_TRY(created));
}

std::expected<model::Job, StoreError> get_job(const Store& store, std::int64_t job_id) {
  auto reader = QP_TRY(reader_connection(store));
  return read_job(reader.db(), job_id);
}

namespace {

// The journal as one snapshot: the job, its plan and its items read in one read transaction.
std::expected<TransferJournal, StoreError> load_journal_on(Database& db, std::int64_t job_id) {
  TransferJournal journal;
  journal.job = QP_TRY(read_transfer_job(db, job_id));
  const auto loaded = QP_TRY(load_plan_on(db, job_id));
  const std::size_t planned = loaded.plan ? loaded.plan->sources.size() : journal.job.progress.total;
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT seq,local_id,COALESCE(source_folder_id,0),COALESCE(target_folder_id,0),state,target_remote_id,"
      "attempts,last_error,reason,fingerprint FROM job_items WHERE job_id=?1 AND kind='message' ORDER BY "
      "seq"));
  QP_CHECK(stmt.bind_all(job_id));
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    TransferItem item;
    auto seq = stmt.get<std::int64_t>(0);
    auto message = stmt.get<std::int64_t>(1);
    auto source = stmt.get<std::int64_t>(2);
    auto target = stmt.get<std::int64_t>(3);
    auto state = stmt.get<std::string>(4);
    auto remote = stmt.get<std::optional<std::string>>(5);
    auto attempts = stmt.get<std::int64_t>(6);
    auto error = stmt.get<std::optional<std::string>>(7);
    auto reason = stmt.get<std::optional<std::string>>(8);
    auto staged = stmt.get<std::optional<Bytes>>(9);
    if (!seq || !message || !source || !target || !state || !remote || !attempts || !error || !reason ||
        !staged) {
      return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
    }
    if (*seq < 0 || static_cast<std::uint64_t>(*seq) >= planned || *attempts < 0 || *attempts > 0xFFFFFFFF) {
      return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
    }
    // A failed or skipped item names the checkpoint it stopped at, and only a checkpoint is named.
    const bool stopped = *state == "failed" || *state == "skipped";
    if ((stopped && !*reason) || (*reason && !is_checkpoint(**reason)))
      return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
    item.seq = static_cast<std::uint32_t>(*seq);
    item.message_id = *message;
    item.source_folder_id = *source;
    item.target_folder_id = *target;
    item.state = std::move(*state);
    item.target_remote_id = std::move(*remote);
    item.attempts = static_cast<std::uint32_t>(*attempts);
    item.last_error = std::move(*error);
    item.reason = std::move(*reason);
    if (*staged) {
      // A staged digest that is not 32 bytes is a damaged journal, never a missing stage.
      if ((*staged)->size() != 32) return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
      quillpost_contracts::identity::Fingerprint fingerprint;
      std::copy((*staged)->begin(), (*staged)->end(), fingerprint.bytes.begin());
      item.fingerprint = fingerprint;
    }
    journal.items.push_back(std::move(item));
  }
  if (journal.items.empty() || journal.items.size() != planned) {
    return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
  }
  return journal;
}

}  // namespace

std::expected<TransferJournal, StoreError> load_transfer_journal(const Store& store, std::int64_t job_id) {
  return run_read_transaction(store, [&](Database& db) { return load_journal_on(db, job_id); });
}

std::expected<bool, StoreError> begin_transfer_run(const Store& store, std::int64_t job_id) {
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<bool, StoreError> {
    QP_CHECK(job_account(db, job_id));
    auto state = QP_TRY(lookup_value<std::string>(db, "SELECT state FROM jobs WHERE id=?1", job_id));
    if (state != "queued" && state != "running") return false;
    // The start of a run is told to no one: the items' first step announces the job.
    QP_CHECK(run_update(db, "UPDATE jobs SET state='running',error=NULL,updated_at=unixepoch() WHERE id=?1",
                        job_id));
    return true;
  });
}

std::expected<void, StoreError> pause_transfer(const Store& store, std::int64_t job_id,
                                               const std::string& reason) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(load_plan_on(db, job_id));
        auto account = QP_TRY(job_account(db, job_id));
        // A job the user paused or cancelled meanwhile keeps its state; the call still succeeds.
        QP_CHECK(run_update(db,
                            "UPDATE jobs SET state='paused',error=?2,updated_at=unixepoch() WHERE id=?1 AND "
                            "state IN('queued','running')",
                            job_id, reason));
        QP_CHECK(recount_for_trash_transfer(db, job_id, account));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
}

std::expected<bool, StoreError> resume_transfer(const Store& store, std::int64_t job_id) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<bool, StoreError> {
        auto account = QP_TRY(job_account(db, job_id));
        auto resumed = QP_TRY(
            run_update(db,
                       "UPDATE jobs SET state='queued',error=NULL,updated_at=unixepoch() WHERE id=?1 AND "
                       "state='paused' AND error IS NOT NULL",
                       job_id));
        if (resumed == 0) return false;
        QP_CHECK(run_update(
            db, "UPDATE job_items SET attempts=0 WHERE job_id=?1 AND state NOT IN('done','failed','skipped')",
            job_id));
        QP_CHECK(recount_for_trash_transfer(db, job_id, account));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return true;
      });
}

std::expected<std::uint32_t, StoreError> count_transfer_attempt(const Store& store, std::int64_t job_id,
                                                                std::uint32_t seq) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges&) -> std::expected<std::uint32_t, StoreError> {
        QP_CHECK(load_plan_on(db, job_id));
        const auto item = static_cast<std::int64_t>(seq);
        auto counted = QP_TRY(run_update(
            db,
            "UPDATE job_items SET attempts=min(attempts+1,4294967295) WHERE job_id=?1 AND seq=?2 AND "
            "state NOT IN('done','failed','skipped')",
            job_id, item));
        // Another writer finished, failed or skipped the item since the caller read it.
        if (counted == 0) return std::unexpected(StoreError::conflict("Transfer item already settled"));
        auto attempts = QP_TRY(lookup_value<std::int64_t>(
            db, "SELECT attempts FROM job_items WHERE job_id=?1 AND seq=?2", job_id, item));
        return static_cast<std::uint32_t>(attempts);
      });
}

std::string_view checkpoint_name(TransferCheckpoint checkpoint) {
  switch (checkpoint) {
    case TransferCheckpoint::Pending:
      return "pending";
    case TransferCheckpoint::Staged:
      return "staged";
    case TransferCheckpoint::Imported:
      return "imported";
    case TransferCheckpoint::Verified:
      return "verified";
    case TransferCheckpoint::SourceDeleted:
      return "source_deleted";
    case TransferCheckpoint::Done:
      return "done";
  }
  return "pending";
}

std::optional<TransferCheckpoint> checkpoint_named(std::string_view name) {
  using enum TransferCheckpoint;
  for (TransferCheckpoint checkpoint : {Pending, Staged, Imported, Verified, SourceDeleted, Done}) {
    if (checkpoint_name(checkpoint) == name) return checkpoint;
  }
  return std::nullopt;
}

namespace {

// The checkpoint step inside the caller's write transaction, on the job's loaded plan.
std::expected<void, StoreError> advance_on(Database& db, PendingChanges& changes, std::int64_t job_id,
                                           std::uint32_t seq, const LoadedTransferPlan& loaded,
                                           TransferCheckpoint from, TransferCheckpoint to,
                                           const std::optional<RemoteRef>& receipt) {
  using enum TransferCheckpoint;
  bool allowed = false;
  switch (from) {
    case Staged:
      allowed = to == Imported;
      break;
    case Imported:
      allowed = to == Verified;
      break;
    case Verified:
      allowed = to == (loaded.move ? SourceDeleted : Done);
      break;
    case SourceDeleted:
      allowed = to == Done;
      break;
    case Pending:
    case Done:
      break;
  }
  if (!allowed) return std::unexpected(StoreError::invalid("Invalid transfer checkpoint transition"));
  const TransferPlan& plan = *loaded.plan;
  if (from == Staged) {
    if (!receipt || receipt->account_id != plan.target.account_id || !valid_receipt(receipt->remote_id))
      return std::unexpected(StoreError::invalid("Invalid destination receipt"));
  } else if (receipt) {
    return std::unexpected(StoreError::invalid("Destination receipt is immutable"));
  }
  const std::optional<std::string> remote_id =
      receipt ? std::optional<std::string>(receipt->remote_id) : std::nullopt;
  auto updated = QP_TRY(run_update(
      db,
      "UPDATE job_items SET state=?4,target_remote_id=COALESCE(?5,target_remote_id),last_error=NULL WHERE "
      "job_id=?1 AND seq=?2 AND state=?3",
      job_id, static_cast<std::int64_t>(seq), std::string(checkpoint_name(from)),
      std::string(checkpoint_name(to)), remote_id));
  if (updated != 1) return std::unexpected(checkpoint_changed());
  if (to == Done) {
    QP_CHECK(release_job_item_stage(db, job_id, static_cast<std::int64_t>(seq)));
    QP_CHECK(run_update(db,
                        "UPDATE jobs SET done=(SELECT count(*) FROM job_items WHERE job_id=?1 AND "
                        "state='done'),updated_at=unixepoch() WHERE id=?1",
                        job_id));
    QP_CHECK(recount_for_trash_transfer(db, job_id, plan.sources.front().remote.account_id.value()));
  }
  announce_plan(plan, job_id, changes);
  return {};
}

}  // namespace

std::expected<void, StoreError> advance_transfer_item(const Store& store, std::int64_t job_id,
                                                      std::uint32_t seq, TransferCheckpoint from,
                                                      TransferCheckpoint to,
                                                      const std::optional<RemoteRef>& receipt) {
  return run_write_transaction(store,
                               [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
                                 auto loaded = QP_TRY(load_plan_on(db, job_id));
                                 return advance_on(db, changes, job_id, seq, loaded, from, to, receipt);
                               });
}

std::expected<quillpost_contracts::identity::Fingerprint, StoreError> stage_transfer_item(
    const Store& store, std::int64_t job_id, std::uint32_t seq, const std::string& raw) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  // The reference taken here becomes the item's; a refused step gives it back.
  auto blob = QP_TRY(blobs::put_blob(store, bytes));
  const BlobParam hash{std::span<const std::uint8_t>(blob.bytes.data(), blob.bytes.size())};
  auto staged = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto loaded = QP_TRY(load_plan_on(db, job_id));
        if (seq >= loaded.plan->sources.size())
          return std::unexpected(StoreError::invalid("Invalid transfer item"));
        // The bytes must be the message the user chose, as it was when the job was recorded.
        const TransferSource& source = loaded.plan->sources[seq];
        const std::optional<std::int64_t> size = static_cast<std::int64_t>(source.size);
        std::optional<Bytes> cached;
        if (source.cached) cached = Bytes(source.cached->bytes.begin(), source.cached->bytes.end());
        const std::string kind = QP_TRY(lookup_value<std::string>(db, "SELECT kind FROM accounts WHERE id=?1",
                                                                  source.remote.account_id.value()));
        const bool cached_differs =
            cached && !std::equal(cached->begin(), cached->end(), blob.bytes.begin(), blob.bytes.end());
        // Servers that list sizes of their own are not held to the byte count; elsewhere a different length
        // is a different message. Microsoft Graph lists no size at all (its messages are recorded with size
        // 0), so holding it to the count would fail every uncached Graph message for good. Bytes equal to
        // the stored body the plan recorded are that message whatever the listed size says: refusing them
        // would fail for good every message whose stored body differs in length from the size its server
        // listed.
        const bool size_differs =
            size != static_cast<std::int64_t>(raw.size()) &&
            !quillpost_contracts::provider::behaviour_of_store_text(kind).listed_size_approximate;
        if (cached_differs || (size_differs && !cached)) {
          return std::unexpected(StoreError::conflict("Source MIME changed before transfer staging"));
        }
        auto updated = QP_TRY(run_update(
            db,
            "UPDATE job_items SET state='staged',fingerprint=?3,last_error=NULL WHERE job_id=?1 AND "
            "seq=?2 AND state='pending'",
            job_id, static_cast<std::int64_t>(seq), hash));
        if (updated != 1) return std::unexpected(checkpoint_changed());
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
  if (!staged) {
    QP_CHECK(blobs::release_blob(store, blob));
    return std::unexpected(staged.error());
  }
  return blob;
}

std::expected<void, StoreError> complete_message_move(const Store& store, std::int64_t job_id,
                                                      std::uint32_t seq) {
  const auto journal = QP_TRY(load_transfer_journal(store, job_id));
  const auto entry = std::ranges::find(journal.items, seq, &TransferItem::seq);
  if (entry == journal.items.end()) return std::unexpected(StoreError::not_found());
  if (entry->state != "source_deleted")
    return std::unexpected(StoreError::conflict("Source cleanup has not been confirmed"));
  if (!entry->target_remote_id) return std::unexpected(StoreError::invalid("Missing destination receipt"));
  const auto job = QP_TRY(get_job(store, job_id));
  if (job.target.folder_ids.empty()) return std::unexpected(StoreError::invalid("Missing target folder"));
  const std::int64_t destination_folder = job.target.folder_ids.front().value();
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        const auto loaded = QP_TRY(load_plan_on(db, job_id));
        if (seq >= loaded.plan->sources.size())
          return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
        const TransferSource& source = loaded.plan->sources[seq];
        const std::int64_t message = source.id.value();
        auto row = load_message_identity(db, message);
        if (!row) {
          // A source row already gone leaves nothing to clean.
          if (is_no_rows(row.error())) return {};
          return std::unexpected(row.error());
        }
        const auto& [account, remote_id, blob, thread] = *row;
        if (!remote_id) return {};
        const bool same_identity =
            source.remote.account_id.value() == account && source.remote.remote_id == *remote_id;
        const bool same_body =
            !blob || (blob->size() == 32 && entry->fingerprint &&
                      std::equal(blob->begin(), blob->end(), entry->fingerprint->bytes.begin(),
                                 entry->fingerprint->bytes.end()));
        if (!same_identity || !same_body)
          return std::unexpected(StoreError::conflict("Source identity changed before cleanup"));
        // A move that kept the message's server id: the receipt names the source message itself, whose row
        // becomes the destination's.
        const bool same_message = loaded.plan->target.account_id == source.remote.account_id &&
                                  *entry->target_remote_id == source.remote.remote_id;
        ChangeKind kind = ChangeKind::Changed;
        if (same_message) {
          QP_CHECK(run_update(
              db, "UPDATE messages SET folder_id=?2,os_index_state='stale',os_index_at=NULL WHERE id=?1",
              message, destination_folder));
          QP_CHECK(raw_sql(db).execute("DELETE FROM message_folders WHERE message_id=?1", message));
        } else {
          kind = ChangeKind::Removed;
          auto sidecar = QP_TRY(load_message_sidecar(db, message));
          if (!sidecar.index) return std::unexpected(StoreError::invalid("Missing source search index"));
          QP_CHECK(remove_from_search_index(db, message, *sidecar.index));
          QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", message));
          if (blob) {
            QP_CHECK(blobs::release_blob_reference(db, *blob));
          }
          if (thread) {
            QP_CHECK(delete_thread_if_unused(db, *thread));
          }
        }
        QP_CHECK(recount_folder_totals(db, account));
        changes.push_back(StoreChange{ChangeScope::Messages,
                                      kind,
                                      LocalId::from_row(account),
                                      std::nullopt,
                                      {LocalId::from_row(message)}});
        return {};
      });
}

std::expected<std::int64_t, StoreError> insert_local_message_row(
    Database& db, std::int64_t local, std::int64_t folder,
    const quillpost_contracts::identity::Fingerprint& blob, std::int64_t size,
    const quillpost_contracts::support::RemoteMessage& envelope, const SearchDocument& terms) {
  NewMessage message;
  message.account_id = local;
  message.folder_id = folder;
  message.fingerprint = blob;
  message.size = size;
  message.received_at = envelope.received_at;
  // The copy starts as neither draft nor deleted and without keywords; callers carry those over
  // where the copy keeps them.
  message.flags = envelope.flags;
  message.flags.draft = false;
  message.flags.deleted = false;
  message.search = terms;
  message.id = QP_TRY(next_local_row_id(db, LocalIdKind::Message));
  return insert_message(db, message, envelope);
}

std::expected<std::int64_t, StoreError> insert_local_copy(
    const Store& store, std::int64_t job_id, std::uint32_t seq,
    const quillpost_contracts::support::RemoteMessage& envelope, const std::string& raw,
    const SearchDocument& terms) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  // The blob's reference is ours until the row below takes it over; a failed write gives it back.
  auto blob = QP_TRY(blobs::put_blob(store, bytes));
  auto inserted = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<std::int64_t, StoreError> {
        auto loaded = QP_TRY(load_plan_on(db, job_id));
        auto item = QP_TRY(item_at(db, job_id, seq, {"staged"}));
        const std::int64_t folder = std::get<1>(item);
        auto local = QP_TRY(local_account_id(db));
        auto owner = lookup_row<std::int64_t, bool>(
            db, "SELECT account_id,is_virtual FROM folders WHERE id=?1 AND pending_purge IS NULL", folder);
        if (!owner) {
          if (is_no_rows(owner.error())) return std::unexpected(StoreError::not_found());
          return std::unexpected(owner.error());
        }
        if (std::get<0>(*owner) != local || std::get<1>(*owner)) {
          return std::unexpected(StoreError::invalid("Choose an ordinary destination folder"));
        }
        const std::int64_t message = QP_TRY(insert_local_message_row(
            db, local, folder, blob, static_cast<std::int64_t>(raw.size()), envelope, terms));
        if (seq < loaded.plan->sources.size()) {
          QP_CHECK(carry_user_marks(db, message, loaded.plan->sources[seq]));
        }
        QP_CHECK(recount_folder_totals(db, local));
        changes.push_back(message_change_for(LocalId::from_row(local), LocalId::from_row(message)));
        // The new row is the destination's receipt, recorded in the same transaction so that a copy is
        // never left without an item naming it.
        const RemoteRef receipt{LocalId::from_row(local), std::to_string(message), std::nullopt};
        QP_CHECK(advance_on(db, changes, job_id, seq, loaded, TransferCheckpoint::Staged,
                            TransferCheckpoint::Imported, receipt));
        return message;
      });
  if (!inserted) (void)blobs::release_blob(store, blob);
  return inserted;
}

std::expected<void, StoreError> fail_transfer_item(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                                   TransferCheckpoint at, const std::string& text,
                                                   bool skip) {
  const std::string state(checkpoint_name(at));
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(load_plan_on(db, job_id));
        if (at == TransferCheckpoint::Done)
          return std::unexpected(StoreError::invalid("Completed transfer cannot fail"));
        auto updated = QP_TRY(run_update(
            db,
            "UPDATE job_items SET state=?4,reason=?3,last_error=?5 WHERE job_id=?1 AND seq=?2 AND "
            "state=?3",
            job_id, static_cast<std::int64_t>(seq), state, std::string(skip ? "skipped" : "failed"), text));
        if (updated == 0) return std::unexpected(checkpoint_changed());
        // A skipped item is over and gives its stage back. A failed one keeps it, the staged bytes and the
        // hold on its message, so that a retry goes on from where it stopped with the message it had; a
        // cancellation of the job (also once it is done) lets both go.
        if (skip) {
          QP_CHECK(release_job_item_stage(db, job_id, static_cast<std::int64_t>(seq)));
        }
        auto account = QP_TRY(job_account(db, job_id));
        QP_CHECK(recount_job(db, job_id));
        QP_CHECK(recount_for_trash_transfer(db, job_id, account));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
}

std::expected<void, StoreError> fail_transfer(const Store& store, std::int64_t job_id,
                                              const std::string& text) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto account = QP_TRY(job_account(db, job_id));
        auto failed = QP_TRY(
            run_update(db,
                       "UPDATE jobs SET state='failed',error=?2,updated_at=unixepoch() WHERE id=?1 AND "
                       "state NOT IN('paused','done','cancelled')",
                       job_id, text));
        if (failed == 0) return {};
        QP_CHECK(release_unfinished(db, job_id, account));
        // The failure is recorded even when the plan no longer reads (a job that cannot run must still
        // end); only then are its messages not named.
        auto loaded = load_plan_on(db, job_id);
        if (loaded) {
          announce_plan(*loaded->plan, job_id, changes);
        } else {
          changes.push_back(job_change(QP_TRY(read_job(db, job_id))));
        }
        return {};
      });
}

std::expected<void, StoreError> finish_message_transfer(const Store& store, std::int64_t job_id) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(read_transfer_job(db, job_id));
        auto open = QP_TRY(lookup_value<std::int64_t>(
            db, "SELECT count(*) FROM job_items WHERE job_id=?1 AND state NOT IN('done','failed','skipped')",
            job_id));
        if (open > 0) return std::unexpected(StoreError::conflict("Transfer still has unfinished items"));
        QP_CHECK(recount_job(db, job_id));
        // Items that failed or were skipped stay listed with their own texts, and the job says that some
        // messages did not make it. A job paused or cancelled in the meantime keeps its state and text.
        auto unsettled = QP_TRY(lookup_value<std::int64_t>(
            db, "SELECT count(*) FROM job_items WHERE job_id=?1 AND state IN('failed','skipped')", job_id));
        std::optional<std::string> notice;
        if (unsettled > 0) notice = std::string(kIncompleteTransferNotice);
        QP_CHECK(run_update(db,
                            "UPDATE jobs SET state='done',error=?2,updated_at=unixepoch() WHERE id=?1 AND "
                            "state IN('queued','running')",
                            job_id, notice));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
}

std::expected<void, StoreError> finish_cancelled_transfer(const Store& store, std::int64_t job_id) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto job = QP_TRY(read_transfer_job(db, job_id));
        if (job.state != model::JobState::Cancelled)
          return std::unexpected(StoreError::conflict("Transfer is not cancelled"));
        const std::int64_t account = job.source.account_id.value();
        auto cleaned = QP_TRY(lookup_value<bool>(
            db, "SELECT EXISTS(SELECT 1 FROM job_items WHERE job_id=?1 AND state='source_deleted')", job_id));
        if (cleaned) {
          // Its source is gone from the server: only completing the item keeps the message in the store.
          return std::unexpected(
              StoreError::conflict("Finish confirmed source cleanup before settling cancellation"));
        }
        QP_CHECK(release_unfinished(db, job_id, account));
        auto stmt = QP_TRY(raw_sql(db).prepare(
            "SELECT seq FROM job_items WHERE job_id=?1 AND state NOT IN('done','skipped') AND fingerprint IS "
            "NOT NULL"));
        QP_CHECK(stmt.bind_all(job_id));
        std::vector<std::uint32_t> staged;
        while (QP_TRY(stmt.step()))
          staged.push_back(static_cast<std::uint32_t>(QP_TRY(stmt.get<std::int64_t>(0))));
        for (auto seq : staged) {
          QP_CHECK(release_job_item_stage(db, job_id, static_cast<std::int64_t>(seq)));
        }
        QP_CHECK(
            run_update(db,
                       "UPDATE job_items SET reason=state,state='skipped',last_error='Transfer cancelled' "
                       "WHERE job_id=?1 AND state NOT IN('done','failed','skipped')",
                       job_id));
        // The job keeps the time it was cancelled at: settling it afterwards changes only its counters.
        QP_CHECK(run_update(
            db,
            "UPDATE jobs SET skipped=(SELECT count(*) FROM job_items WHERE job_id=?1 AND state='skipped') "
            "WHERE id=?1",
            job_id));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
}

std::expected<std::vector<quillpost_contracts::model::Job>, StoreError> list_jobs(const Store& store,
                                                                                  std::int64_t offset,
                                                                                  std::int64_t page_size) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db()).prepare("SELECT * FROM jobs ORDER BY id DESC LIMIT ?1 OFFSET ?2"));
  QP_CHECK(stmt.bind_all(std::clamp<std::int64_t>(page_size, 0, 500), std::max<std::int64_t>(offset, 0)));
  std::vector<quillpost_contracts::model::Job> jobs;
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto job = QP_TRY(job_from_row(stmt));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::expected<void, StoreError> control_transfer(const Store& store, std::int64_t job_id,
                                                 model::JobState requested) {
  if (requested != model::JobState::Queued && requested != model::JobState::Paused &&
      requested != model::JobState::Cancelled) {
    return std::unexpected(StoreError::invalid("Invalid transfer control"));
  }
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(load_plan_on(db, job_id));
        auto job = QP_TRY(read_job(db, job_id));
        if (job.state == model::JobState::Cancelled ||
            (job.state == model::JobState::Done && requested != model::JobState::Cancelled)) {
          return std::unexpected(StoreError::conflict("Transfer already finished"));
        }
        QP_CHECK(run_update(db, "UPDATE jobs SET state=?2,error=NULL,updated_at=unixepoch() WHERE id=?1",
                            job_id, std::string(model::to_store_text(requested))));
        if (requested == model::JobState::Queued) {
          QP_CHECK(run_update(
              db,
              "UPDATE job_items SET attempts=0 WHERE job_id=?1 AND state NOT IN('done','failed','skipped')",
              job_id));
        }
        QP_CHECK(recount_for_trash_transfer(db, job_id, job.source.account_id.value()));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
}

std::expected<void, StoreError> retry_failed_items(const Store& store, std::int64_t job_id) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(load_plan_on(db, job_id));
        auto job = QP_TRY(read_job(db, job_id));
        if (job.state != model::JobState::Failed && job.state != model::JobState::Paused &&
            job.state != model::JobState::Done) {
          return std::unexpected(StoreError::conflict("Transfer is not ready to retry"));
        }
        auto failed = QP_TRY(lookup_value<std::int64_t>(
            db, "SELECT count(*) FROM job_items WHERE job_id=?1 AND state='failed' AND reason IS NOT NULL",
            job_id));
        if (failed == 0) return std::unexpected(StoreError::invalid("Transfer has no failed items"));
        // A failed item whose message another job took meanwhile, or that is gone or waits to be purged,
        // stays failed: running it again would work on (and for a move delete the source of) a message
        // this job no longer holds.
        auto retried = QP_TRY(run_update(
            db,
            "UPDATE job_items SET state=reason,reason=NULL,last_error=NULL,attempts=0 "
            "WHERE job_id=?1 AND state='failed' AND reason IS NOT NULL AND local_id IN (SELECT id FROM "
            "messages WHERE (in_flight_job_id IS NULL OR in_flight_job_id=?1) AND pending_purge IS NULL)",
            job_id));
        if (retried == 0) {
          return std::unexpected(
              StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
        }
        // The retried messages are held by the job again, as when it was recorded.
        QP_CHECK(
            run_update(db,
                       "UPDATE messages SET in_flight_job_id=?1 WHERE in_flight_job_id IS NULL AND id IN "
                       "(SELECT local_id FROM job_items WHERE job_id=?1 AND state NOT IN('done','failed',"
                       "'skipped'))",
                       job_id));
        QP_CHECK(recount_job(db, job_id));
        QP_CHECK(run_update(
            db, "UPDATE jobs SET state='queued',error=NULL,updated_at=unixepoch() WHERE id=?1", job_id));
        const std::int64_t account = job.source.account_id.value();
        QP_CHECK(recount_folder_totals(db, account));
        QP_CHECK(announce_transfer(db, job_id, changes));
        return {};
      });
}

}  // namespace quillpost_store::transfers

namespace quillpost_store {

std::expected<std::vector<quillpost_contracts::model::Job>, StoreError> list_account_jobs(
    const Store& store, std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              "SELECT * FROM jobs WHERE (CAST(json_extract(source_json,'$.account_id') AS INTEGER)=?1 OR "
              "CAST(json_extract(target_json,'$.account_id') AS INTEGER)=?1) AND (state<>'done' OR "
              "EXISTS(SELECT 1 FROM job_items WHERE job_id=jobs.id AND fingerprint IS NOT NULL)) ORDER BY "
              "id"));
  QP_CHECK(stmt.bind_all(account));
  std::vector<quillpost_contracts::model::Job> jobs;
  while (QP_TRY(stmt.step())) jobs.push_back(QP_TRY(job_from_row(stmt)));
  return jobs;
}

}  // namespace quillpost_store
