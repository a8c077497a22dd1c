// The journal of calendar transfers: which item step may follow which in copies and moves, what a
// refused step leaves behind, who holds the appointment's content, the mirror rows, job control and the
// appointments shown on their way to another calendar.

#include <gtest/gtest.h>

#include <span>

#include "mail/mail_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/parts/event_transfers.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace et = quillpost_store::event_transfers;
namespace model = quillpost_contracts::model;
using et::EventTransferStep;
using S = EventTransferStep;

// Drives the transfer journal against a store and checks both what a call returns and what it
// leaves in jobs, job_items, events and blobs. A test creates a copy or move, records steps from
// Staged through Imported and Verified (for a move also SourceDeleted) to Done, and may finish or
// control the job in between. State is read two ways, from the plan that load_event_transfer
// returns and by plain SQL from the mirror rows, so the two can be held against each other. An
// appointment stays held by its open job, which is why table-driven tests clear the job tables
// between cases.
const std::string kIcal = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Returns a view over the string's bytes without copying them, so the text must outlive the use of
// the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives a test two accounts, a writable and a read-only calendar on the source side, a writable
// calendar on the target side, and one appointment in the writable source calendar.
class EventTransferTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the inserts below would still run on a store that was not set up.
    if (HasFatalFailure()) return;
    source_account = add_account("caldav");
    target_account = add_account("corvane");
    source_calendar = add_calendar(source_account, "src", true);
    readonly_calendar = add_calendar(source_account, "ro", false);
    target_calendar = add_calendar(target_account, "dst", true);
    event = add_event(source_calendar, "u1", "remote-1", kIcal);
  }

  // The remote id doubles as the calendar's name. Both are pasted into the SQL unescaped, so they
  // must hold no single quote. The returned row id has to be read before another insert replaces
  // it.
  std::int64_t add_calendar(std::int64_t account, const std::string& remote, bool writable) {
    exec(db(), "INSERT INTO calendars(account_id,name,colour,remote_id,can_write) VALUES(" +
                   std::to_string(account) + ",'" + remote + "','#000','" + remote + "'," +
                   (writable ? "1" : "0") + ")");
    return db().last_insert_rowid();
  }

  // Stores the content first, because the row names it by its hash. Equal texts share one hash and
  // so one blob; tests that need separate content pass a different text. The revision is fixed at
  // rev-1, which lets a test change the source by writing another one.
  std::int64_t add_event(std::int64_t calendar, const std::string& uid, const std::string& remote,
                         const std::string& text) {
    auto blob = blobs::put_blob(store(), bytes_of(text));
    EXPECT_TRUE(blob);
    exec(db(),
         "INSERT INTO events(calendar_id,uid,remote_id,remote_rev,ical_blob_hash,start_utc,end_utc) VALUES(" +
             std::to_string(calendar) + ",'" + uid + "','" + remote + "','rev-1',x'" +
             quillpost_contracts::identity::fingerprint_to_hex(*blob) + "',100,200)");
    return db().last_insert_rowid();
  }

  // Reads the account and remote id from the row but fills in a fixed name and write permission.
  // Creation accepts this record as a target although the row's name is "dst", so the name takes
  // no part in the check that the destination is still the same.
  model::Calendar calendar_record(std::int64_t id) {
    model::Calendar c;
    c.id = LocalId::from_row(id);
    c.account_id =
        LocalId::from_row(scalar(db(), "SELECT account_id FROM calendars WHERE id=" + std::to_string(id)));
    c.remote.account_id = c.account_id;
    c.remote.remote_id = text(db(), "SELECT remote_id FROM calendars WHERE id=" + std::to_string(id));
    c.name = "x";
    c.can_write = true;
    return c;
  }

  // Creates a transfer to the target calendar and returns its job id, or 0 after a reported
  // failure. An empty list stands for the fixture's current appointment, so a test that replaces
  // that row must assign the event member before calling this.
  std::int64_t start(bool move, std::vector<std::int64_t> ids = {}) {
    if (ids.empty()) ids = {event};
    std::vector<LocalId> local;
    for (auto id : ids) local.push_back(LocalId::from_row(id));
    auto job = et::create_event_transfer(store(), local, calendar_record(target_calendar), move);
    EXPECT_TRUE(job) << (job ? "" : job.error().debug_string());
    return job ? job->id.value() : 0;
  }

  // Builds what the destination reports for a created copy. It names the target account, which the
  // journal requires of a receipt.
  RemoteRef receipt(std::string id = "copy-1", std::optional<std::string> rev = "r1") {
    return RemoteRef{LocalId::from_row(target_account), std::move(id), std::move(rev)};
  }

  // Counts the holders of the kIcal content. When the blob row is gone the inner query yields
  // NULL, and coalesce turns that into 0.
  std::int64_t references() {
    const auto f = quillpost_contracts::identity::fingerprint_of(kIcal);
    return scalar(db(), "SELECT coalesce((SELECT refcount FROM blobs WHERE hash=x'" +
                            quillpost_contracts::identity::fingerprint_to_hex(f) + "'),0)");
  }

  // Reads the state from the mirror row of the first item, not from the plan. It is a step's name,
  // or "failed" after a recorded failure.
  std::string mirror_state(std::int64_t job) {
    return text(db(), "SELECT state FROM job_items WHERE job_id=" + std::to_string(job) + " AND seq=0");
  }

  // Loads the first item from the plan. If loading fails, the failure is reported and a default
  // item returned, so the calling test can go on to its own checks.
  et::EventTransferItem item(std::int64_t job) {
    auto loaded = et::load_event_transfer(store(), job);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().debug_string());
    return loaded ? loaded->plan.sources.at(0) : et::EventTransferItem{};
  }

  // Row ids set in SetUp. Tests that delete the events assign a new id to event.
  std::int64_t source_account = 0, target_account = 0, source_calendar = 0, readonly_calendar = 0,
               target_calendar = 0, event = 0;
};

// Tests search this text for a fragment, so whatever else the debug string holds does not matter
// to them.
std::string message_of(const StoreError& error) { return error.debug_string(); }

// One attempted step. The expected field is the step the caller believes the item is at, which may
// deliberately differ from where the steps in before have brought it.
struct StepCase {
  const char* name;
  bool move;
  std::vector<std::pair<S, S>> before;  // steps taken first
  S expected;
  S next;
  bool with_receipt;
  const char* failure;  // nullptr: accepted
};

TEST_F(EventTransferTest, StepTransitionsFollowTheJobKind) {
  const std::pair<S, S> imp{S::Staged, S::Imported}, ver{S::Imported, S::Verified},
      del{S::Verified, S::SourceDeleted};
  // Two refusals are told apart here. "imported twice" asks for a permitted pair, but the item has
  // already left Staged, so the answer is that the transfer changed. "done to anything" names Done
  // while the item is still Staged and yet gets the checkpoint error, which shows that the pair
  // itself is judged before it is compared with the stored step.
  const StepCase cases[] = {
      {"copy staged to imported", false, {}, S::Staged, S::Imported, true, nullptr},
      {"imported twice", false, {imp}, S::Staged, S::Imported, true, "Calendar transfer changed"},
      {"import without receipt",
       false,
       {},
       S::Staged,
       S::Imported,
       false,
       "Invalid calendar destination receipt"},
      {"repair same copy", false, {imp}, S::Imported, S::Imported, true, nullptr},
      {"verify with receipt", false, {imp}, S::Imported, S::Verified, true, "Calendar receipt is immutable"},
      {"copy verified to done", false, {imp, ver}, S::Verified, S::Done, false, nullptr},
      {"copy verified to source_deleted",
       false,
       {imp, ver},
       S::Verified,
       S::SourceDeleted,
       false,
       "Invalid calendar transfer checkpoint"},
      {"move verified to done",
       true,
       {imp, ver},
       S::Verified,
       S::Done,
       false,
       "Invalid calendar transfer checkpoint"},
      {"move verified to source_deleted", true, {imp, ver}, S::Verified, S::SourceDeleted, false, nullptr},
      {"move source_deleted to done", true, {imp, ver, del}, S::SourceDeleted, S::Done, false, nullptr},
      {"staged to verified",
       false,
       {},
       S::Staged,
       S::Verified,
       false,
       "Invalid calendar transfer checkpoint"},
      {"done to anything", false, {}, S::Done, S::Skipped, false, "Invalid calendar transfer checkpoint"},
      {"skipping by a step", false, {}, S::Staged, S::Skipped, false, "Invalid calendar transfer checkpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The events go too, since the move that reaches Done has its source row removed and the next
    // case needs a fresh one.
    exec(db(), "DELETE FROM job_items; DELETE FROM jobs; DELETE FROM events");
    event = add_event(source_calendar, "u1", "remote-1", kIcal);
    const auto job = start(c.move);
    for (const auto& [from, to] : c.before) {
      // Of the steps taken beforehand, Imported alone carries a receipt; a receipt on Verified
      // would be refused as immutable.
      const auto r = to == S::Imported ? std::optional<RemoteRef>(receipt()) : std::nullopt;
      ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, from, to, r));
    }
    const auto before = item(job);
    // The revision differs from the r1 recorded beforehand, so the repair case changes the
    // revision while the remote id stays copy-1.
    const auto r = c.with_receipt ? std::optional<RemoteRef>(receipt("copy-1", "r2")) : std::nullopt;
    auto taken = et::record_event_transfer_step(store(), job, 0, c.expected, c.next, r);
    if (c.failure == nullptr) {
      ASSERT_TRUE(taken) << message_of(taken.error());
      EXPECT_EQ(item(job).step, c.next);
      EXPECT_EQ(mirror_state(job), et::step_name(c.next));
    } else {
      ASSERT_FALSE(taken);
      EXPECT_NE(message_of(taken.error()).find(c.failure), std::string::npos) << message_of(taken.error());
      // A refused step must leave the whole item as it was, not just its step.
      EXPECT_EQ(item(job), before);
    }
  }
}

TEST_F(EventTransferTest, ReceiptsAreCheckedAndARepairKeepsTheCopy) {
  struct Case {
    RemoteRef receipt;
    bool accepted;
  };
  // The remote id is a valid one; only the account is wrong, being the source's instead of the
  // target's.
  const auto other = RemoteRef{LocalId::from_row(source_account), "copy-1", std::nullopt};
  // An id of 4096 bytes is the longest accepted, and 4097 is one too many. A tab is refused as a
  // control character, and so is U+0085, written as the bytes C2 85. That literal is split before
  // the b because b is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {receipt(std::string(4096, 'a')), true},
      {receipt(std::string(4097, 'a')), false},
      {receipt(""), false},
      {receipt("a\tb"), false},
      {receipt("a\xC2\x85"
               "b"),
       false},
      {other, false},
  };
  for (const auto& c : cases) {
    exec(db(), "DELETE FROM job_items; DELETE FROM jobs");
    const auto job = start(false);
    auto taken = et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, c.receipt);
    // Prints the length of the id instead of the id, which may run to thousands of characters.
    EXPECT_EQ(taken.has_value(), c.accepted) << c.receipt.remote_id.size();
  }
  exec(db(), "DELETE FROM job_items; DELETE FROM jobs");
  const auto job = start(false);
  ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt("c", "r1")));
  // Repeating Imported is a repair: the same id c may come with a new revision, r2, but id d below
  // would point the item at another copy and is refused.
  ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Imported, S::Imported, receipt("c", "r2")));
  EXPECT_EQ(item(job).target->remote_rev, "r2");
  auto moved = et::record_event_transfer_step(store(), job, 0, S::Imported, S::Imported, receipt("d", "r3"));
  ASSERT_FALSE(moved);
  EXPECT_NE(message_of(moved.error()).find("Calendar repair cannot change destination identity"),
            std::string::npos);
  EXPECT_EQ(text(db(), "SELECT target_remote_id FROM job_items WHERE job_id=" + std::to_string(job)), "c");
}

TEST_F(EventTransferTest, CreationChecksAndContentRetention) {
  EXPECT_EQ(references(), 1);
  const auto second =
      add_event(source_calendar, "u2", "remote-2",
                "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // The id given twice yields one item. The first item is the fixture's appointment although
  // second was listed first; the fixture's row was inserted earlier and has the lower id.
  const auto job = start(true, {second, event, second});
  // The appointment's row holds one reference and the job's stage the other, so the content
  // outlives a change to the row.
  EXPECT_EQ(references(), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM job_items WHERE job_id=" + std::to_string(job)), 2);
  EXPECT_EQ(scalar(db(), "SELECT local_id FROM job_items WHERE seq=0"), event);
  // The kind is stored as a JSON string with its quotes, so a query for the bare word, as in the
  // next check, matches nothing.
  EXPECT_EQ(text(db(), "SELECT kind FROM jobs WHERE id=" + std::to_string(job)), "\"MoveEvents\"");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM jobs WHERE kind='MoveEvents'"), 0);

  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    model::Calendar target;
    bool move;
    const char* failure;
  };
  auto changed_target = calendar_record(target_calendar);
  changed_target.remote.remote_id = "elsewhere";
  // The added space gives this appointment a different hash, which keeps it out of the count that
  // references() returns. The two spaces used further down do the same.
  const auto ro_event = add_event(readonly_calendar, "u3", "remote-3", kIcal + " ");
  // Holds the row id of a second calendar in the target account, not an account id.
  const auto other_account = add_calendar(target_account, "other", true);
  const auto foreign = add_event(other_account, "u4", "remote-4", kIcal + "  ");
  // The 257 ids are all the same and would shrink to one item, yet they are refused, so the limit
  // applies to the list as given, before duplicates are dropped.
  const Case cases[] = {
      {"nothing", {}, calendar_record(target_calendar), false, "Select between 1 and 256 appointments"},
      {"257 of one id", std::vector<std::int64_t>(257, ro_event), calendar_record(target_calendar), false,
       "Select between 1 and 256 appointments"},
      {"held by another job",
       {event},
       calendar_record(target_calendar),
       false,
       "Appointment is being transferred"},
      {"changed destination", {ro_event}, changed_target, false, "Forbidden"},
      {"move from read-only", {ro_event}, calendar_record(target_calendar), true, "Forbidden"},
      {"same calendar", {foreign}, calendar_record(other_account), false, "Choose a different calendar"},
      {"two accounts",
       {ro_event, foreign},
       calendar_record(target_calendar),
       false,
       "Transfer appointments from one account at a time"},
  };
  for (const auto& c : cases) {
    std::vector<LocalId> ids;
    for (auto id : c.ids) ids.push_back(LocalId::from_row(id));
    auto created = et::create_event_transfer(store(), ids, c.target, c.move);
    ASSERT_FALSE(created) << c.name;
    EXPECT_NE(message_of(created.error()).find(c.failure), std::string::npos)
        << c.name << ": " << message_of(created.error());
  }
  // The refused attempts left no job behind and took no further reference; what remains belongs to
  // the first move.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(references(), 2);
  // A copy may come from a read-only calendar.
  auto copied = et::create_event_transfer(store(), {LocalId::from_row(ro_event)},
                                          calendar_record(target_calendar), false);
  EXPECT_TRUE(copied) << message_of(copied.error());
}

// A series whose occurrences have records of their own is not transferred record by record; records of
// one UID that are no occurrences, or an occurrence record alone, are.
TEST_F(EventTransferTest, ASplitSeriesIsRefusedAsUnsupported) {
  struct Case {
    const char* name;
    std::string rows;  // written for the UID "s" beside the record transferred
    std::string moved_columns;
    bool refused;
  };
  // Stops before the last two values, so that a case can append its own recurrence_id and
  // master_id.
  const std::string insert =
      "INSERT INTO events(calendar_id,uid,start_utc,end_utc,recurrence_id,master_id) VALUES(" +
      std::to_string(source_calendar) + ",'s',100,200,";
  // Refusal takes two things together: another record with the same UID, and an occurrence among
  // them. Two plain records pass, and so does a lone occurrence, while a plain record is refused
  // beside an occurrence whichever of the two is being transferred.
  const std::vector<Case> cases = {
      {"an occurrence beside it", insert + "'20240101T100000Z',NULL)", "", true},
      {"a record naming it as master", insert + "'20240102T100000Z',{id})", "", true},
      {"another plain record", insert + "NULL,NULL)", "", false},
      {"nothing beside an occurrence record", "", "recurrence_id='20240103T100000Z'", false},
      {"a plain record beside an occurrence record", insert + "NULL,NULL)",
       "recurrence_id='20240104T100000Z'", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Round 1 adds one space, round 2 two, and so on, so each round stores content of its own.
    const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" +
                             std::string(++round, ' ');
    const auto moved = add_event(source_calendar, "s", "remote-s" + std::to_string(round), text);
    if (!c.moved_columns.empty()) {
      exec(db(), "UPDATE events SET " + c.moved_columns + " WHERE id=" + std::to_string(moved));
    }
    std::string rows = c.rows;
    // The master's id is known only once the row has been inserted, so it replaces the four
    // characters of the placeholder here.
    if (auto at = rows.find("{id}"); at != std::string::npos) rows.replace(at, 4, std::to_string(moved));
    if (!rows.empty()) exec(db(), rows);
    auto created = et::create_event_transfer(store(), {LocalId::from_row(moved)},
                                             calendar_record(target_calendar), false);
    if (c.refused) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), StoreError::unsupported("Editing a series split across event records"));
    } else {
      EXPECT_TRUE(created) << message_of(created.error());
    }
    // Removes the rows of this UID alone, as a leftover occurrence would make the next case a
    // split series.
    exec(db(), "DELETE FROM job_items; DELETE FROM jobs; DELETE FROM events WHERE uid='s'");
  }
}

TEST_F(EventTransferTest, MoveCleanupRemovesOnlyTheUnchangedSource) {
  struct Case {
    const char* name;
    const char* change;  // what happens to the local source row meanwhile
    bool completes;
    std::int64_t rows_left;
  };
  // The edit changes the remote id after the deletion was confirmed. The row then no longer
  // matches what was transferred, so the last step fails and the row stays. A row that is already
  // gone counts as success, since nothing is left to remove.
  const Case cases[] = {
      {"unchanged", "", true, 0},
      {"edited", "UPDATE events SET remote_id='renamed'", false, 1},
      {"already gone", "DELETE FROM events", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db(), "DELETE FROM job_items; DELETE FROM jobs; DELETE FROM events");
    event = add_event(source_calendar, "u1", "remote-1", kIcal);
    const auto job = start(true);
    ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt()));
    ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Imported, S::Verified, std::nullopt));
    ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Verified, S::SourceDeleted, std::nullopt));
    if (*c.change != 0) exec(db(), c.change);
    auto done = et::record_event_transfer_step(store(), job, 0, S::SourceDeleted, S::Done, std::nullopt);
    EXPECT_EQ(done.has_value(), c.completes);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM events WHERE id=" + std::to_string(event)), c.rows_left);
    EXPECT_EQ(item(job).step, c.completes ? S::Done : S::SourceDeleted);
    // The item keeps its content's fingerprint until it reaches Done. The edited case stops at
    // SourceDeleted and therefore still has it.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM job_items WHERE fingerprint IS NOT NULL"),
              c.completes ? 0 : 1);
  }
}

TEST_F(EventTransferTest, FailuresBlockStepsUntilARetry) {
  const auto job = start(false);
  // 599 bytes plus a two-byte character make 601, over the 512 bytes that are kept. The cut falls
  // among the x characters.
  const std::string long_text = std::string(599, 'x') + "\xC3\xA9";
  // An item that has already failed accepts further failures, and each one adds to its attempts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(et::record_event_transfer_failure(store(), job, 0, long_text));
  auto failed = item(job);
  EXPECT_EQ(failed.error->size(), 512u);
  EXPECT_EQ(failed.attempts, 3u);
  EXPECT_EQ(mirror_state(job), "failed");
  // The job has one item, at position 0, so a failure for position 1 has nothing to attach to.
  EXPECT_FALSE(et::record_event_transfer_failure(store(), job, 1, "x"));
  // The item still stands at Staged, so the pair is right; it is the recorded failure that blocks
  // the step.
  auto blocked = et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt());
  ASSERT_FALSE(blocked);
  EXPECT_NE(message_of(blocked.error()).find("Calendar transfer changed"), std::string::npos);

  // Settled by the failure: the job closes with the summary.
  EXPECT_EQ(et::finish_event_transfer(store(), job), true);
  EXPECT_EQ(text(db(), "SELECT state FROM jobs"), "done");
  EXPECT_EQ(text(db(), "SELECT error FROM jobs"), std::string(et::kIncompleteRemark));
  auto pause = et::control_event_transfer(store(), job, model::JobState::Paused, false);
  ASSERT_FALSE(pause);
  EXPECT_NE(message_of(pause.error()).find("Calendar transfer already finished"), std::string::npos);
  // The last argument asks for a retry. It reopens the finished job, clears its error and failed
  // count and returns the item to the step it had reached, but the three attempts stay counted.
  ASSERT_TRUE(et::control_event_transfer(store(), job, model::JobState::Queued, true));
  EXPECT_EQ(text(db(), "SELECT state FROM jobs"), "queued");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM jobs WHERE error IS NULL AND failed=0"), 1);
  EXPECT_EQ(mirror_state(job), "staged");
  EXPECT_EQ(item(job).attempts, 3u);
  EXPECT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt()));
  // False is a successful answer, distinct from an error: the item is at Imported, so the job
  // cannot be closed yet.
  EXPECT_EQ(et::finish_event_transfer(store(), job), false);
  EXPECT_FALSE(et::control_event_transfer(store(), job, model::JobState::Running, false));
}

TEST_F(EventTransferTest, CancellationSkipsAndReleasesButNotAConfirmedDeletion) {
  const auto job = start(true);
  ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt()));
  // The destination is reported while the move is open, and it is withdrawn as soon as the job is
  // cancelled, before finishing has skipped the item.
  EXPECT_TRUE(et::pending_move_targets(store(), event).value() == target_calendar);
  ASSERT_TRUE(et::control_event_transfer(store(), job, model::JobState::Cancelled, false));
  EXPECT_FALSE(et::pending_move_targets(store(), event).value());
  EXPECT_EQ(et::finish_event_transfer(store(), job), true);
  EXPECT_EQ(item(job).step, S::Skipped);
  // Skipping gave back the stage's reference, which leaves the one held by the source row.
  EXPECT_EQ(references(), 1);
  EXPECT_EQ(text(db(), "SELECT state FROM jobs"), "cancelled");
  // Cancellation is final: unlike a job that ended with failures, this one cannot be reopened even
  // with the retry flag.
  EXPECT_FALSE(et::control_event_transfer(store(), job, model::JobState::Queued, true));

  exec(db(), "DELETE FROM job_items; DELETE FROM jobs");
  const auto moving = start(true);
  ASSERT_TRUE(et::record_event_transfer_step(store(), moving, 0, S::Staged, S::Imported, receipt()));
  ASSERT_TRUE(et::record_event_transfer_step(store(), moving, 0, S::Imported, S::Verified, std::nullopt));
  ASSERT_TRUE(
      et::record_event_transfer_step(store(), moving, 0, S::Verified, S::SourceDeleted, std::nullopt));
  // The cancel request itself is accepted; it is finishing that refuses. Skipping an item at
  // SourceDeleted would leave the local row of an appointment already deleted at its source,
  // because that row is removed on the step to Done.
  ASSERT_TRUE(et::control_event_transfer(store(), moving, model::JobState::Cancelled, false));
  auto refused = et::finish_event_transfer(store(), moving);
  ASSERT_FALSE(refused);
  EXPECT_NE(message_of(refused.error()).find("Finish confirmed deletion before cancellation"),
            std::string::npos);
  EXPECT_EQ(item(moving).step, S::SourceDeleted);
}

TEST_F(EventTransferTest, PendingMovesAreOnlyOpenMoves) {
  const auto copy = start(false);
  EXPECT_FALSE(et::pending_move_targets(store(), event).value());
  // Cancelling and finishing release the appointment; while the copy held it, the move below could
  // not be created.
  ASSERT_TRUE(et::control_event_transfer(store(), copy, model::JobState::Cancelled, false));
  ASSERT_TRUE(et::finish_event_transfer(store(), copy));
  const auto move = start(true);
  EXPECT_EQ(et::pending_move_targets(store(), event).value(), target_calendar);
  // A paused move still counts as pending, but a failed item does not, even though its job has not
  // been finished.
  ASSERT_TRUE(et::control_event_transfer(store(), move, model::JobState::Paused, false));
  EXPECT_EQ(et::pending_move_targets(store(), event).value(), target_calendar);
  ASSERT_TRUE(et::record_event_transfer_failure(store(), move, 0, "broken"));
  EXPECT_FALSE(et::pending_move_targets(store(), event).value());
}

// A calendar row whose id is no positive row id, named as a move's target, fails the range's read as a
// storage failure, not with a text of its own.
TEST_F(EventTransferTest, AMoveTargetWithoutAPositiveIdFailsTheRangeRead) {
  const auto move = start(true);
  // The row is really there, so the failure below cannot be put down to a missing calendar. The
  // plan keeps the id as a string, hence the quoted 0 in the update.
  exec(db(), "INSERT INTO calendars(id,account_id,name,colour,remote_id,can_write) VALUES(0," +
                 std::to_string(target_account) + ",'zero','#000','zero',1)");
  exec(db(), "UPDATE jobs SET options_json=json_set(options_json,'$.target.id','0') WHERE id=" +
                 std::to_string(move));
  auto rows = calendar_rows::calendar_range_rows(store(), {0}, 10, 1 << 20);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), StoreErrorKind::Sql) << rows.error().debug_string();
}

TEST_F(EventTransferTest, DestinationRowIsWrittenOnceAndRechecked) {
  const auto job = start(false);
  et::AppointmentSummary copy;
  copy.uid = "u1";
  copy.title = "Copied";
  copy.start = quillpost_contracts::DateTime{1000, 0};
  copy.end = quillpost_contracts::DateTime{2000, 0};
  // Until Imported there is no receipt, and so no remote id under which the copy's row could be
  // written.
  auto early = et::record_destination_event(store(), job, 0, kIcal, copy);
  ASSERT_FALSE(early);
  EXPECT_NE(message_of(early.error()).find("Destination has not been imported"), std::string::npos);
  ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt()));
  copy.uid = "other";
  auto wrong = et::record_destination_event(store(), job, 0, kIcal, copy);
  ASSERT_FALSE(wrong);
  EXPECT_NE(message_of(wrong.error()).find("Destination UID changed"), std::string::npos);
  EXPECT_EQ(references(), 2);  // the failed writes gave their references back
  copy.uid = "u1";
  ASSERT_TRUE(et::record_destination_event(store(), job, 0, kIcal, copy));
  ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Imported, S::Verified, std::nullopt));
  copy.title = "Again";
  // Writing again after Verified updates the same row: the title changes, the count stays at 1 and
  // no fourth reference is taken.
  ASSERT_TRUE(et::record_destination_event(store(), job, 0, kIcal, copy));
  const auto where = " FROM events WHERE calendar_id=" + std::to_string(target_calendar);
  EXPECT_EQ(scalar(db(), "SELECT count(*)" + where), 1);
  EXPECT_EQ(text(db(), "SELECT title" + where), "Again");
  EXPECT_EQ(text(db(), "SELECT remote_id" + where), "copy-1");
  EXPECT_EQ(references(), 3);  // the source row, the stage, the copy's row

  // The source row was at rev-1 when the job was created, so a new revision alone is enough to
  // count as a change.
  exec(db(), "UPDATE events SET remote_rev='rev-2' WHERE id=" + std::to_string(event));
  auto changed = et::ensure_event_source_unchanged(store(), job, 0);
  ASSERT_FALSE(changed);
  EXPECT_NE(message_of(changed.error()).find("Source appointment changed during transfer"),
            std::string::npos);
}

// The destination must be the calendar exactly as given: a row without a remote id is not one whose
// remote id is empty.
TEST_F(EventTransferTest, ADestinationWithoutARemoteIdIsNotTheOneGiven) {
  // Taken before the column is set to NULL, because the helper reads the remote id from that row
  // as text.
  auto target = calendar_record(target_calendar);
  exec(db(), "UPDATE calendars SET remote_id=NULL WHERE id=" + std::to_string(target_calendar));
  target.remote.remote_id = "";
  auto job = et::create_event_transfer(store(), {LocalId::from_row(event)}, target, false);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), StoreErrorKind::Forbidden) << job.error().debug_string();
}

// The destination's own sync may already hold the copy's row with what only the full iCalendar gives
// (organizer, attendees, reminders); recording the copy writes its summary over that row and keeps the rest.
TEST_F(EventTransferTest, RecordingAPulledCopyKeepsItsOtherColumns) {
  const auto job = start(false);
  ASSERT_TRUE(et::record_event_transfer_step(store(), job, 0, S::Staged, S::Imported, receipt()));
  // Has the same UID and remote id as the receipt just recorded, which makes it the row of this
  // very copy.
  const auto pulled = add_event(target_calendar, "u1", "copy-1", kIcal);
  exec(db(),
       "UPDATE events SET organizer_json='{\"email\":\"o@example.org\"}',"
       "attendees_json='[{\"email\":\"a@example.org\"}]',reminders_json='[{\"minutes\":15}]' "
       "WHERE id=" +
           std::to_string(pulled));
  et::AppointmentSummary copy;
  copy.uid = "u1";
  copy.title = "Copied";
  copy.start = quillpost_contracts::DateTime{1000, 0};
  copy.end = quillpost_contracts::DateTime{2000, 0};
  ASSERT_TRUE(et::record_destination_event(store(), job, 0, kIcal, copy));
  // Selecting by the pulled row's id shows that the summary went into that row and not into a
  // second one.
  const auto where = " FROM events WHERE id=" + std::to_string(pulled);
  EXPECT_EQ(text(db(), "SELECT title" + where), "Copied");
  EXPECT_EQ(text(db(), "SELECT organizer_json" + where), "{\"email\":\"o@example.org\"}");
  EXPECT_EQ(text(db(), "SELECT attendees_json" + where), "[{\"email\":\"a@example.org\"}]");
  EXPECT_EQ(text(db(), "SELECT reminders_json" + where), "[{\"minutes\":15}]");
}

TEST_F(EventTransferTest, PlanReadingRules) {
  const auto job = start(false);
  const auto stored = text(db(), "SELECT options_json FROM jobs WHERE id=" + std::to_string(job));
  struct Case {
    std::string options;
    std::string kind;
    const char* failure;
  };
  // Swaps the first occurrence in the valid plan. The searched text must be present; otherwise
  // find returns npos and replace throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = stored;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Version 2 can be read but is not supported, while 256, one more than eight bits can hold,
  // already fails as JSON. An added field is refused at the top level but tolerated inside an
  // item. Step names are case-sensitive, and attempts may not be left out. The last case has an
  // intact plan under a message job's kind.
  const Case cases[] = {
      {replaced("\"version\":1", "\"version\":2"), "\"CopyEvents\"", "Unsupported calendar transfer"},
      {replaced("\"version\":1", "\"version\":256"), "\"CopyEvents\"", "Json"},
      {replaced("\"version\":1", "\"client_id\":3,\"version\":1"), "\"CopyEvents\"", "Json"},
      {replaced("\"step\":\"staged\"", "\"step\":\"Staged\""), "\"CopyEvents\"", "Json"},
      {replaced("\"attempts\":0", "\"extra\":0,\"attempts\":0"), "\"CopyEvents\"", nullptr},
      {replaced(",\"attempts\":0", ""), "\"CopyEvents\"", "Json"},
      {stored, "\"CopyMessages\"", "Not a calendar transfer"},
  };
  for (const auto& c : cases) {
    // The values are bound because the plan and the kind contain quotes. Both columns are
    // overwritten in each round, so one job serves all cases.
    auto stmt = quillpost_store::testing::raw_sql(db()).execute(
        "UPDATE jobs SET options_json=?2,kind=?3 WHERE id=?1", job, c.options, c.kind);
    ASSERT_TRUE(stmt);
    auto loaded = et::load_event_transfer(store(), job);
    if (c.failure == nullptr) {
      EXPECT_TRUE(loaded) << c.options;
    } else {
      ASSERT_FALSE(loaded) << c.options;
      EXPECT_NE(message_of(loaded.error()).find(c.failure), std::string::npos) << message_of(loaded.error());
    }
  }
  // No job has this id, and that is reported as not found, apart from the errors for an unreadable
  // plan.
  EXPECT_EQ(et::load_event_transfer(store(), job + 100).error(), StoreError::not_found());
}

}  // namespace
}  // namespace quillpost_store::testing
