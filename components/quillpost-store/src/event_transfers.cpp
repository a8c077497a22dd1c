/*
 * Carries appointments from one calendar to another as a job whose progress survives in the
 * database. The plan, with a snapshot of each source event, is stored as JSON in the job's row and
 * mirrored into `job_items`; each change loads it, checks it, alters it and saves it inside one
 * write transaction, then notifies after the commit. Creation takes an extra reference on each
 * source's content and stores its fingerprint in the item, and that fingerprint is what blocks a
 * second transfer of the same event. A caller then starts the job, records each item's steps in
 * order, stores the destination copy once it is imported, and asks for the finish, which closes
 * the job or cleans up after a cancellation.
 */
#include "quillpost_store/parts/event_transfers.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "event_columns_internal.hpp"
#include "fingerprint_param_internal.hpp"
#include "job_rows_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::event_transfers {

namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// One row per event that a live move is still carrying. A non-null `fingerprint` means the item
// still holds its stage, and an item with an error drops out until a retry clears it. The kind is
// compared with its quotes because the column holds JSON text. The join on `calendars` leaves out
// moves whose target calendar no longer has a row.
const std::string_view PENDING_EVENT_MOVES =
    "SELECT i.local_id AS source_id,CAST(json_extract(j.options_json,'$.target.id') AS INTEGER) AS "
    "calendar_id,i.target_remote_id AS target_remote_id FROM job_items i JOIN jobs j ON j.id=i.job_id "
    "WHERE j.kind='\"MoveEvents\"' AND j.state IN ('queued','running','paused') AND i.kind='event' "
    "AND i.fingerprint IS NOT NULL AND i.last_error IS NULL AND i.state NOT IN ('done','skipped') "
    "AND EXISTS(SELECT 1 FROM events e WHERE e.id=i.local_id) AND EXISTS(SELECT 1 FROM calendars c "
    "WHERE c.id=CAST(json_extract(j.options_json,'$.target.id') AS INTEGER))";

namespace {

// Applied both when a job is created and when a plan is loaded, so lowering it would make larger
// stored jobs unreadable. The error text in create_event_transfer spells the number out and has to
// change with it.
constexpr std::size_t kMaxItems = 256;
// Counted in characters, not bytes: 512 four-byte characters take 2048 bytes.
constexpr std::size_t kMaxErrorChars = 512;
// Counted in bytes, unlike the error limit.
constexpr std::size_t kMaxRemoteIdBytes = 4096;

using quillpost_store::fingerprint_params::blob_param;

// The first `limit` characters of a text (whole UTF-8 sequences).
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    // The floor of 1 keeps the loop moving if the sequence length comes back as 0. With limit 2
    // and "aéb", `at` goes 0, 1, 3 and the result is the three bytes of "aé".
    at += std::max<std::size_t>(1, quillpost_platform::unicode::utf8_sequence_length(text, at));
  }
  // The last step may run past the end when the text stops inside a sequence, hence the clamp.
  return std::string(text.substr(0, std::min(at, text.size())));
}

bool valid_remote_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRemoteIdBytes) return false;
  for (std::size_t i = 0; i < id.size();) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are written as C2 80 .. C2 9F.
    if (byte == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    // Moves at least one byte, so a malformed sequence cannot hold the loop in place.
    i += std::max<std::size_t>(1, quillpost_platform::unicode::utf8_sequence_length(id, i));
  }
  return true;
}

// The item at `index`, or `NotFound`.
std::expected<EventTransferItem*, StoreError> item_at(EventTransferPlan& plan, std::uint32_t index) {
  if (index >= plan.sources.size()) return std::unexpected(StoreError::not_found());
  // Points into the plan's own vector, so edits made through it are what save_event_transfer_plan
  // later writes. The pointer is good as long as the plan lives and its `sources` are not resized.
  return &plan.sources[index];
}

// A transaction that loads the plan, runs `body(db, loaded)`, saves nothing by itself, and notifies
// after the commit when `body` answers true.
template <class Body>
std::expected<void, StoreError> plan_transaction(const Store& store, std::int64_t job_id, Body&& body) {
  // Filled after `body` has run, so the notification describes the plan with the changes `body`
  // made to it. It stays empty when `body` fails or answers false.
  std::optional<EventTransferPlan> notify_with;
  auto done =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto loaded = QP_TRY(load_event_transfer_plan(db, job_id));
        const bool notify = QP_TRY(body(db, loaded));
        if (notify) notify_with = std::move(loaded.plan);
        return {};
      });
  // Outside the transaction on purpose: listeners that read the store in response find the
  // committed rows.
  if (done && notify_with) notify_event_transfer_changed(store, job_id, *notify_with);
  return done;
}

// The appointment with its account, on the caller's connection.
std::expected<model::Event, StoreError> event_in(Database& db, std::int64_t event_id) {
  return QP_TRY(calendar_rows::event_row_in(db, event_id)).event;
}

// The JSON stored as a job's `source_json` or `target_json`: one account and the calendars
// concerned.
std::string scope_json(LocalId account, std::vector<LocalId> calendars) {
  model::Scope scope;
  scope.account_id = account;
  scope.calendar_ids = std::move(calendars);
  return write_stored_json(scope);
}

}  // namespace

// These words are stored in `job_items.state`. PENDING_EVENT_MOVES compares against 'done' and
// 'skipped', and create_event_transfer inserts 'staged' as a literal, so a renamed word has to
// change there too.
std::string_view step_name(EventTransferStep step) {
  switch (step) {
    case EventTransferStep::Staged:
      return "staged";
    case EventTransferStep::Imported:
      return "imported";
    case EventTransferStep::Verified:
      return "verified";
    case EventTransferStep::SourceDeleted:
      return "source_deleted";
    case EventTransferStep::Done:
      return "done";
    case EventTransferStep::Skipped:
      return "skipped";
  }
  // Reached by a value outside the enumerators. The switch has no default, which lets a compiler
  // warn when a new step is not handled.
  return "staged";
}

// The result goes into `jobs.options_json`, and PENDING_EVENT_MOVES reads `$.target.id` out of it,
// so those two keys are part of the stored format.
std::expected<std::string, StoreError> encode_event_transfer_plan(const EventTransferPlan& plan) {
  return write_stored_json(plan);
}

std::expected<EventTransferPlan, StoreError> decode_event_transfer_plan(std::string_view text) {
  return read_stored_json<EventTransferPlan>(text);
}

// Loads on the caller's connection, so a writer sees the plan as of its own transaction. Errors:
// `NotFound` without such a job, `invalid` for a job of another kind or a plan outside the
// supported shape.
std::expected<LoadedEventTransfer, StoreError> load_event_transfer_plan(Database& db, std::int64_t job_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT kind,options_json FROM jobs WHERE id=?1"));
  QP_CHECK(stmt.bind_all(job_id));
  if (!QP_TRY(stmt.step())) return std::unexpected(StoreError::not_found());
  const auto kind_text = QP_TRY(stmt.get<std::string>(0));
  const auto options = QP_TRY(stmt.get<std::string>(1));
  auto kind = QP_TRY(read_stored_json<model::JobKind>(kind_text));
  // Checked before the options are decoded, because other kinds of job keep something else in that
  // column.
  if (kind != model::JobKind::CopyEvents && kind != model::JobKind::MoveEvents)
    return std::unexpected(StoreError::invalid("Not a calendar transfer"));
  LoadedEventTransfer loaded;
  loaded.move = kind == model::JobKind::MoveEvents;
  loaded.plan = QP_TRY(decode_event_transfer_plan(options));
  // Past this check `sources` has at least one entry, which lets users of a loaded plan read
  // `sources.front()`.
  if (loaded.plan.version != 1 || loaded.plan.sources.empty() || loaded.plan.sources.size() > kMaxItems)
    return std::unexpected(StoreError::invalid("Unsupported calendar transfer"));
  return loaded;
}

// Writes the plan twice: whole as JSON, which is what gets loaded again, and item by item into
// `job_items` for SQL to query. Both have to be written in the caller's transaction or they could
// disagree. The items' `fingerprint` is left alone; release_event_item_stage clears it.
std::expected<void, StoreError> save_event_transfer_plan(Database& db, std::int64_t job_id,
                                                         const EventTransferPlan& plan) {
  // The counters are recounted from the items on each save, not adjusted. Four items, two done,
  // one imported with an error and one staged, give done 2, failed 1, skipped 0.
  std::int64_t done = 0, failed = 0, skipped = 0;
  for (const auto& item : plan.sources) {
    done += item.step == EventTransferStep::Done ? 1 : 0;
    failed += item.error ? 1 : 0;
    skipped += item.step == EventTransferStep::Skipped ? 1 : 0;
  }
  const auto text = QP_TRY(encode_event_transfer_plan(plan));
  QP_CHECK(raw_sql(db).execute(
      "UPDATE jobs SET options_json=?2,done=?3,failed=?4,skipped=?5,updated_at=unixepoch() WHERE id=?1",
      job_id, text, done, failed, skipped));
  // An item's position in `sources` is its `seq`, so the vector must not be reordered after the
  // job is created.
  for (std::size_t seq = 0; seq < plan.sources.size(); ++seq) {
    const auto& item = plan.sources[seq];
    // An error hides the step in the row's state, but the JSON keeps the step, and that is where a
    // retry resumes.
    const std::string state = item.error ? std::string("failed") : std::string(step_name(item.step));
    std::optional<std::string> remote;
    if (item.target) remote = item.target->remote_id;
    QP_CHECK(raw_sql(db).execute(
        "UPDATE job_items SET state=?3,target_remote_id=?4,attempts=?5,last_error=?6 WHERE "
        "job_id=?1 AND seq=?2",
        job_id, static_cast<std::int64_t>(seq), state, remote, static_cast<std::int64_t>(item.attempts),
        item.error));
  }
  return {};
}

// Gives back the content reference taken for the item at creation and lifts the hold on its event.
// A second call changes nothing: the fingerprint is NULL by then, and no hash equals NULL.
std::expected<void, StoreError> release_event_item_stage(Database& db, std::int64_t job_id,
                                                         std::uint32_t index) {
  // Has to run before the next statement, since the hash to release is looked up in the column
  // that one clears.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE blobs SET refcount=refcount-1 WHERE refcount>0 AND hash=(SELECT fingerprint FROM job_items "
      "WHERE job_id=?1 AND seq=?2)",
      job_id, static_cast<std::int64_t>(index)));
  QP_CHECK(raw_sql(db).execute("UPDATE job_items SET fingerprint=NULL WHERE job_id=?1 AND seq=?2", job_id,
                               static_cast<std::int64_t>(index)));
  return {};
}

// Announces the job first, then changed events for the target's and the source's account. The call
// belongs after the commit.
void notify_event_transfer_changed(const Store& store, std::int64_t job_id, const EventTransferPlan& plan) {
  broadcast_change(store, StoreChange{ChangeScope::Jobs,
                                      ChangeKind::Changed,
                                      plan.target.account_id,
                                      std::nullopt,
                                      {LocalId::from_row(job_id)}});
  // A set, so a transfer within one account sends one event change instead of two. Looking at the
  // first source is enough, because creation refuses sources from different accounts.
  std::set<std::int64_t> accounts{plan.target.account_id.value()};
  if (!plan.sources.empty()) accounts.insert(plan.sources.front().source.remote.account_id.value());
  for (const std::int64_t account : accounts) {
    broadcast_change(
        store,
        StoreChange{ChangeScope::Events, ChangeKind::Upserted, LocalId::from_row(account), std::nullopt, {}});
  }
}

// An event is held while an item of its own keeps a fingerprint, whatever the job's state and
// whether it copies or moves. An item that failed therefore still holds its event until it is done
// or its job is cancelled and finished.
std::expected<void, StoreError> ensure_event_not_in_transfer(Database& db, std::int64_t event_id) {
  const bool held = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM job_items WHERE kind='event' AND local_id=?1 AND fingerprint IS NOT NULL)",
      event_id));
  if (held)
    return std::unexpected(StoreError::conflict("Appointment is being transferred; wait or cancel its job"));
  return {};
}

std::expected<bool, StoreError> series_is_split(Database& db, const model::Event& event) {
  // A series is split when its occurrences have records of their own: another record of the UID in the
  // calendar that is (or, for an occurrence, beside) an occurrence, or a record naming this one as master.
  const bool occurrence = event.recurrence_id.has_value() || event.master_id.has_value();
  // ?4 widens the test when the event is itself an occurrence. With a master 10 and a changed
  // occurrence 11 of the same UID, asking about 10 finds 11 by its `recurrence_id`, and asking
  // about 11 finds 10 because any sibling counts. A lone record matches neither part, since
  // `id<>?3` excludes the event itself.
  return raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM events WHERE (calendar_id=?1 AND uid=?2 AND id<>?3 AND "
      "(?4 OR recurrence_id IS NOT NULL OR master_id IS NOT NULL)) OR master_id=?3)",
      event.calendar_id.value(), event.uid, event.id.value(), occurrence);
}

// Turns a split series into an `unsupported` error. Creation calls it for each source, because one
// plan item carries one event record with one piece of content.
std::expected<void, StoreError> ensure_series_not_split(Database& db, const model::Event& event) {
  if (QP_TRY(series_is_split(db, event)))
    return std::unexpected(StoreError::unsupported("Editing a series split across event records"));
  return {};
}

// Checks the choice, retains each source's content, and writes the job with one `job_items` row
// per event, all in one transaction. A copy needs a writable target; a move also needs each source
// calendar to be writable.
std::expected<model::Job, StoreError> create_event_transfer(const Store& store,
                                                            const std::vector<LocalId>& ids,
                                                            const model::Calendar& target, bool move) {
  // The limit applies to the list as passed, before duplicates are removed.
  if (ids.empty() || ids.size() > kMaxItems)
    return std::unexpected(StoreError::invalid("Select between 1 and 256 appointments"));
  std::vector<std::int64_t> rows;
  for (const LocalId id : ids) rows.push_back(id.value());
  // Duplicates have to go here: 7, 3, 7 becomes 3, 7. The hold check in the loop below would not
  // catch a repeated id, since this job's items are inserted after the loop, and the event would
  // be retained and carried twice.
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

  std::optional<EventTransferPlan> created_plan;
  auto job = run_write_transaction(
      store, [&](Database& db, PendingChanges&) -> std::expected<model::Job, StoreError> {
        // Matches account and remote id as well as the row id, so an outdated `target` value is
        // refused even if its row id is in use.
        const bool writable = QP_TRY(raw_sql(db).query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM calendars WHERE id=?1 AND account_id=?2 AND remote_id=?3 AND "
            "can_write=1)",
            target.id.value(), target.account_id.value(), target.remote.remote_id));
        if (!writable) return std::unexpected(StoreError::forbidden());
        EventTransferPlan plan;
        plan.target = target;
        std::vector<LocalId> calendars;
        for (const std::int64_t row : rows) {
          QP_CHECK(ensure_event_not_in_transfer(db, row));
          auto event = QP_TRY(event_in(db, row));
          const bool source_writable = QP_TRY(raw_sql(db).query_value<bool>(
              "SELECT can_write FROM calendars WHERE id=?1", event.calendar_id.value()));
          // A move ends by removing the source, so it needs write access there; a copy can read
          // from a read-only calendar.
          if (move && !source_writable) return std::unexpected(StoreError::forbidden());
          if (event.calendar_id == target.id)
            return std::unexpected(StoreError::invalid("Choose a different calendar"));
          if (!plan.sources.empty() &&
              plan.sources.front().source.remote.account_id != event.remote.account_id)
            return std::unexpected(StoreError::invalid("Transfer appointments from one account at a time"));
          QP_CHECK(ensure_series_not_split(db, event));
          // The reference held for this item, separate from the event row's own, so the content
          // outlasts a change or deletion of the row while the job runs. `refcount>0` refuses to
          // revive content nobody refers to any more; no changed row then means a conflict.
          const int retained =
              QP_TRY(raw_sql(db).execute("UPDATE blobs SET refcount=refcount+1 WHERE hash=?1 AND refcount>0",
                                         blob_param(event.ical_blob_ref)));
          if (retained != 1)
            return std::unexpected(StoreError::conflict("Appointment content is unavailable"));
          if (std::ranges::find(calendars, event.calendar_id) == calendars.end())
            calendars.push_back(event.calendar_id);
          EventTransferItem item;
          // The full event is kept as a snapshot; the later checks for a changed source compare
          // against it. The move comes last because the lines above still read the event.
          item.source = std::move(event);
          plan.sources.push_back(std::move(item));
        }
        const LocalId source_account = plan.sources.front().source.remote.account_id;
        QP_CHECK(ensure_account_not_removing(db, source_account.value()));
        QP_CHECK(ensure_account_not_removing(db, target.account_id.value()));
        std::ranges::sort(calendars, {}, &LocalId::value);
        const auto kind = move ? model::JobKind::MoveEvents : model::JobKind::CopyEvents;
        const auto options = QP_TRY(encode_event_transfer_plan(plan));
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO jobs(kind,source_json,target_json,options_json,total,created_at,updated_at) "
            "VALUES(?1,?2,?3,?4,?5,unixepoch(),unixepoch())",
            model::to_store_text(kind), scope_json(source_account, calendars),
            scope_json(target.account_id, {target.id}), options,
            static_cast<std::int64_t>(plan.sources.size())));
        // Read before the items are inserted, because each of those inserts changes the
        // connection's last row id.
        const std::int64_t job_id = db.last_insert_rowid();
        if (job_id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        for (std::size_t seq = 0; seq < plan.sources.size(); ++seq) {
          // Storing the fingerprint is what makes ensure_event_not_in_transfer report the event as
          // held, and it records which blob to release later.
          QP_CHECK(
              raw_sql(db).execute("INSERT INTO job_items(job_id,seq,kind,local_id,state,fingerprint) "
                                  "VALUES(?1,?2,'event',?3,'staged',?4)",
                                  job_id, static_cast<std::int64_t>(seq), plan.sources[seq].source.id.value(),
                                  blob_param(plan.sources[seq].source.ical_blob_ref)));
        }
        created_plan = std::move(plan);
        return read_job(db, job_id);
      });
  if (job && created_plan) notify_event_transfer_changed(store, job->id.value(), *created_plan);
  return job;
}

// Moves a queued job to running. In any other state the UPDATE matches no row, and the call still
// succeeds and notifies.
std::expected<void, StoreError> start_event_transfer(const Store& store, std::int64_t job_id) {
  return plan_transaction(
      store, job_id, [&](Database& db, LoadedEventTransfer&) -> std::expected<bool, StoreError> {
        QP_CHECK(raw_sql(db).execute(
            "UPDATE jobs SET state='running',updated_at=unixepoch() WHERE id=?1 AND state='queued'", job_id));
        return true;
      });
}

// A read for callers that hold no connection of their own; the returned plan is a copy, and
// editing it stores nothing.
std::expected<LoadedEventTransfer, StoreError> load_event_transfer(const Store& store, std::int64_t job_id) {
  return run_read_transaction(store, [&](Database& db) { return load_event_transfer_plan(db, job_id); });
}

// Applies a cancellation to the items, closes a job whose items are all settled, and answers
// whether there is nothing left to run now. The answer is also true for a paused job with open
// items, since its state is neither queued nor running.
std::expected<bool, StoreError> finish_event_transfer(const Store& store, std::int64_t job_id) {
  bool answer = false;
  QP_CHECK(plan_transaction(
      store, job_id, [&](Database& db, LoadedEventTransfer& loaded) -> std::expected<bool, StoreError> {
        const auto state =
            QP_TRY(raw_sql(db).query_value<std::string>("SELECT state FROM jobs WHERE id=?1", job_id));
        auto& plan = loaded.plan;
        // control_event_transfer merely sets the cancelled state; the items are skipped and their
        // stages released here. Running this again on a cancelled job releases nothing twice.
        if (state == "cancelled") {
          for (std::size_t seq = 0; seq < plan.sources.size(); ++seq) {
            auto& item = plan.sources[seq];
            if (item.step == EventTransferStep::Done) continue;
            // The step from SourceDeleted to Done also removes the local source row, so skipping
            // the item at this point would leave that row behind. The caller has to record Done
            // first.
            if (item.step == EventTransferStep::SourceDeleted && !item.error)
              return std::unexpected(StoreError::conflict("Finish confirmed deletion before cancellation"));
            item.step = EventTransferStep::Skipped;
            item.error.reset();
            QP_CHECK(release_event_item_stage(db, job_id, static_cast<std::uint32_t>(seq)));
          }
          QP_CHECK(save_event_transfer_plan(db, job_id, plan));
        }
        const bool all_settled =
            std::ranges::all_of(plan.sources, [](const auto& item) { return item.settled(); });
        // A paused or cancelled job keeps its state here even when all its items are settled.
        if (all_settled && (state == "running" || state == "queued")) {
          // `failed` is the column save_event_transfer_plan maintains. A job with failed 1 ends as
          // 'done' with the remark in `error`; with failed 0 `error` becomes NULL.
          QP_CHECK(
              raw_sql(db).execute("UPDATE jobs SET state='done',error=CASE WHEN failed>0 THEN ?2 ELSE NULL "
                                  "END,updated_at=unixepoch() "
                                  "WHERE id=?1",
                                  job_id, kIncompleteRemark));
        }
        // Set inside the transaction but returned after it succeeded; an error from it is returned
        // instead.
        answer = all_settled || (state != "queued" && state != "running");
        return all_settled;
      }));
  return answer;
}

// Queues, pauses or cancels a job, with `retry` clearing the items' errors first. Other requested
// states are refused, as running and done are set by start_event_transfer and
// finish_event_transfer.
std::expected<void, StoreError> control_event_transfer(const Store& store, std::int64_t job_id,
                                                       model::JobState requested, bool retry) {
  if (requested != model::JobState::Queued && requested != model::JobState::Paused &&
      requested != model::JobState::Cancelled)
    return std::unexpected(StoreError::invalid("Invalid job control"));
  return plan_transaction(
      store, job_id, [&](Database& db, LoadedEventTransfer& loaded) -> std::expected<bool, StoreError> {
        const auto state =
            QP_TRY(raw_sql(db).query_value<std::string>("SELECT state FROM jobs WHERE id=?1", job_id));
        // A cancelled job accepts nothing more. A done job accepts a retry or a cancellation,
        // while a plain pause or requeue is a conflict.
        if (state == "cancelled" || (state == "done" && !retry && requested != model::JobState::Cancelled))
          return std::unexpected(StoreError::conflict("Calendar transfer already finished"));
        if (retry) {
          // The steps and attempt counts stay, so an item that failed after its import continues
          // from Imported and is not imported afresh. Saving then brings the job's failed count to
          // 0.
          for (auto& item : loaded.plan.sources) item.error.reset();
          QP_CHECK(save_event_transfer_plan(db, job_id, loaded.plan));
        }
        QP_CHECK(raw_sql(db).execute("UPDATE jobs SET state=?2,error=NULL,updated_at=unixepoch() WHERE id=?1",
                                     job_id, model::to_store_text(requested)));
        return true;
      });
}

// The calendar an event is being moved to, or no value when no live move carries it.
std::expected<std::optional<std::int64_t>, StoreError> pending_move_targets(const Store& store,
                                                                            std::int64_t event_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto calendar =
      QP_TRY(raw_sql(reader.db())
                 .query_optional<std::int64_t>(
                     "SELECT calendar_id FROM (" + std::string(PENDING_EVENT_MOVES) + ") WHERE source_id=?1",
                     event_id));
  if (calendar && *calendar < 1)
    return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  return calendar;
}

// Advances one item by one step, provided it still stands at `expected`. `receipt` names the
// destination copy; it is required when `next` is Imported and refused for the other steps.
std::expected<void, StoreError> record_event_transfer_step(const Store& store, std::int64_t job_id,
                                                           std::uint32_t index, EventTransferStep expected,
                                                           EventTransferStep next,
                                                           const std::optional<RemoteRef>& receipt) {
  using S = EventTransferStep;
  return plan_transaction(
      store, job_id, [&](Database& db, LoadedEventTransfer& loaded) -> std::expected<bool, StoreError> {
        const bool move = loaded.move;
        // A copy goes staged, imported, verified, done; a move has source_deleted between verified
        // and done. Imported to Imported is allowed so that a repaired import can store a fresh
        // receipt. Skipped is not reachable here; finish_event_transfer sets it.
        const bool allowed = (expected == S::Staged && next == S::Imported) ||
                             (expected == S::Imported && (next == S::Imported || next == S::Verified)) ||
                             (expected == S::Verified && next == S::SourceDeleted && move) ||
                             (expected == S::Verified && next == S::Done && !move) ||
                             (expected == S::SourceDeleted && next == S::Done);
        if (!allowed) return std::unexpected(StoreError::invalid("Invalid calendar transfer checkpoint"));
        const bool takes_receipt = next == S::Imported;
        // Checked before it is stored, because later steps find the destination row by this
        // account and remote id.
        if (takes_receipt && (!receipt || receipt->account_id != loaded.plan.target.account_id ||
                              !valid_remote_id(receipt->remote_id)))
          return std::unexpected(StoreError::invalid("Invalid calendar destination receipt"));
        auto* item = QP_TRY(item_at(loaded.plan, index));
        // Stops a caller working from an outdated plan from repeating or skipping a step. An item
        // with an error does not advance until a retry clears it.
        if (item->step != expected || item->error)
          return std::unexpected(StoreError::conflict("Calendar transfer changed"));
        if (!takes_receipt && receipt)
          return std::unexpected(StoreError::invalid("Calendar receipt is immutable"));
        // A second receipt may bring a new revision, but it must name the same account and remote
        // id; otherwise the first copy would be lost track of.
        if (expected == S::Imported && next == S::Imported) {
          if (!item->target || item->target->account_id != receipt->account_id ||
              item->target->remote_id != receipt->remote_id)
            return std::unexpected(StoreError::invalid("Calendar repair cannot change destination identity"));
        }
        if (takes_receipt) item->target = receipt;
        if (next == S::Done) {
          // Just the move path deletes anything locally: a copy reaches Done from Verified and
          // leaves its source row alone.
          if (expected == S::SourceDeleted) {
            const auto& source = item->source;
            auto stmt = QP_TRY(raw_sql(db).prepare(
                "SELECT ical_blob_hash,remote_id FROM events WHERE id=?1 AND calendar_id=?2"));
            QP_CHECK(stmt.bind_all(source.id.value(), source.calendar_id.value()));
            // No row means the source has already left this calendar, so there is no row to delete
            // and no reference of its to drop.
            if (QP_TRY(stmt.step())) {
              auto hash = QP_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(0));
              auto remote = QP_TRY(stmt.get<std::optional<std::string>>(1)).value_or("");
              if (hash) {
                // Compares the row with the snapshot from creation, so that an appointment altered
                // in the meantime is not deleted along with its changes.
                const bool same = std::ranges::equal(*hash, source.ical_blob_ref.bytes) &&
                                  remote == source.remote.remote_id;
                if (!same)
                  return std::unexpected(
                      StoreError::conflict("Source appointment changed; refresh before cleanup"));
                // Ends the SELECT before its row is deleted on the same connection.
                stmt = Statement{};
                QP_CHECK(raw_sql(db).execute("DELETE FROM events WHERE id=?1", source.id.value()));
                // This is the event row's own reference; the item's is released further down.
                // Content used by just these two goes from 2 to 1 here and to 0 there.
                QP_CHECK(
                    raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                        blob_param(source.ical_blob_ref)));
              }
            }
          }
          QP_CHECK(release_event_item_stage(db, job_id, index));
        }
        item->step = next;
        QP_CHECK(save_event_transfer_plan(db, job_id, loaded.plan));
        return true;
      });
}

// Builds a UID from the target calendar and the source's UID alone, so the same pair gives the
// same result each time and another calendar gives another UID. record_destination_event
// recomputes it to recognise such a copy, so changing the seed text would make it reject copies
// already created under the old one.
std::string own_copy_uid(std::string_view source_uid, LocalId target_calendar) {
  std::string seed = "quillpost-event-copy-v1:" + std::to_string(target_calendar.value()) + ":";
  seed.append(source_uid);
  // 128 bits of the digest: unique enough, and short enough that the UID line is never folded.
  return quillpost_contracts::identity::fingerprint_to_hex(
             quillpost_contracts::identity::fingerprint_of(seed))
             .substr(0, 32) +
         "@quillpost.local";
}

// Stores the imported copy as a local event row in the target calendar, reusing a row that already
// has the receipt's remote id. The item's step is not changed; record_event_transfer_step does
// that.
std::expected<void, StoreError> record_destination_event(const Store& store, std::int64_t job_id,
                                                         std::uint32_t index, std::string_view ical,
                                                         const AppointmentSummary& copy) {
  // Stored ahead of the transaction, which then hands this reference to the event row. If the
  // transaction fails, the end of the function gives it back.
  const auto blob = QP_TRY(blobs::put_blob(
      store, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ical.data()), ical.size())));
  auto recorded = plan_transaction(
      store, job_id, [&](Database& db, LoadedEventTransfer& loaded) -> std::expected<bool, StoreError> {
        auto* item = QP_TRY(item_at(loaded.plan, index));
        // Verified is accepted too, so the copy can be recorded again after it was checked.
        if (item->step != EventTransferStep::Imported && item->step != EventTransferStep::Verified)
          return std::unexpected(StoreError::conflict("Destination has not been imported"));
        if (!item->target) return std::unexpected(StoreError::not_found());
        const bool own_account = item->source.remote.account_id == loaded.plan.target.account_id;
        // The copy must keep its source's UID, except that a copy within one account may carry the
        // one own_copy_uid derives for this target.
        if (copy.uid != item->source.uid &&
            !(own_account && copy.uid == own_copy_uid(item->source.uid, loaded.plan.target.id)))
          return std::unexpected(StoreError::conflict("Destination UID changed"));
        const std::int64_t calendar = loaded.plan.target.id.value();
        auto stmt = QP_TRY(raw_sql(db).prepare(
            "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND remote_id=?2"));
        QP_CHECK(stmt.bind_all(calendar, item->target->remote_id));
        std::optional<std::int64_t> row;
        if (QP_TRY(stmt.step())) {
          const auto id = QP_TRY(stmt.get<std::int64_t>(0));
          auto hash = QP_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(1));
          if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
          // The destination row may itself be the source of another transfer, whose snapshot would
          // no longer match once this row is rewritten.
          QP_CHECK(ensure_event_not_in_transfer(db, id));
          if (hash) {
            // The row is about to point at the new blob, so its reference to the former content
            // ends here.
            QP_CHECK(blobs::release_blob_reference(db, *hash));
          }
          // A row of this copy without content is completed in place rather than duplicated.
          row = id;
        }
        // Closes the SELECT before the same table is written.
        stmt = Statement{};
        if (!row) {
          row = QP_TRY(next_local_row_id(db, LocalIdKind::Event));
          // Enough columns to create the row; update_event_row below fills in the rest, for new
          // and existing rows alike.
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES(?1,?2,?3,?4,?5)", *row,
              calendar, copy.uid, copy.start.unix_seconds, copy.end.unix_seconds));
        }
        model::Event record;
        record.id = LocalId::from_row(*row);
        record.calendar_id = loaded.plan.target.id;
        record.uid = copy.uid;
        record.title = copy.title;
        record.description = copy.description;
        record.location = copy.location;
        record.start = copy.start;
        record.end = copy.end;
        record.all_day = copy.all_day;
        record.tz = copy.tz;
        // Without a rule the record's recurrence stays empty and the copy is a single appointment.
        if (copy.rrule) {
          model::Recurrence recurrence;
          recurrence.rrule = copy.rrule;
          record.recurrence = std::move(recurrence);
        }
        // Only the summary's columns: a row the destination's sync already pulled keeps its attendees,
        // organizer and reminders.
        QP_CHECK(event_columns::update_event_row(db, *row, record, blob));
        // Replaces the decimal row id that update_event_row gives a row without a `remote_id`.
        // With the receipt's id in place, a repeated call finds this row through the SELECT above
        // and does not insert a second one.
        QP_CHECK(raw_sql(db).execute(
            "UPDATE events SET remote_id=?2,remote_rev=?3,recurrence_id=?4 WHERE id=?1", *row,
            item->target->remote_id, item->target->remote_rev, copy.recurrence_id_text));
        return true;
      });
  if (!recorded) {
    // No row took over the reference, so it is released. If that fails too, its error is returned
    // in place of the first one.
    if (auto released = blobs::release_blob(store, blob); !released) return released;
  }
  return recorded;
}

// Compares the source's current row with the snapshot taken at creation and writes nothing. It
// holds no lock afterwards, so the answer is true for the moment of the read.
std::expected<void, StoreError> ensure_event_source_unchanged(const Store& store, std::int64_t job_id,
                                                              std::uint32_t index) {
  auto loaded = QP_TRY(load_event_transfer(store, job_id));
  const auto* item = QP_TRY(item_at(loaded.plan, index));
  const auto row = QP_TRY(calendar_rows::load_event_row(store, item->source.id.value()));
  const auto& now = row.event;
  const auto& then = item->source;
  // Catches new content, a new revision on the server, and a move to another calendar or account.
  // The check before the local delete in record_event_transfer_step compares less: content and
  // remote id, within the same calendar.
  if (now.ical_blob_ref != then.ical_blob_ref || now.remote.account_id != then.remote.account_id ||
      now.remote.remote_id != then.remote.remote_id || now.remote.remote_rev != then.remote.remote_rev ||
      now.calendar_id != then.calendar_id)
    return std::unexpected(StoreError::conflict("Source appointment changed during transfer"));
  return {};
}

// Marks an item as failed without moving its step, so that a retry can resume there. The item
// keeps its content reference and goes on holding its event.
std::expected<void, StoreError> record_event_transfer_failure(const Store& store, std::int64_t job_id,
                                                              std::uint32_t index, std::string_view message) {
  return plan_transaction(store, job_id,
                          [&](Database& db, LoadedEventTransfer& loaded) -> std::expected<bool, StoreError> {
                            auto* item = QP_TRY(item_at(loaded.plan, index));
                            // Replaces any earlier message; cut by characters so that the stored
                            // text does not end inside a UTF-8 sequence.
                            item->error = first_characters(message, kMaxErrorChars);
                            // Counts failures, not tries: a step that succeeds leaves the number
                            // as it is.
                            item->attempts += 1;
                            QP_CHECK(save_event_transfer_plan(db, job_id, loaded.plan));
                            return true;
                          });
}

}  // namespace quillpost_store::event_transfers
