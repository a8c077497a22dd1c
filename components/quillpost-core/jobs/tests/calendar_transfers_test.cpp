// Copying and moving appointments between calendars of two accounts over in-memory providers: the
// admission checks, a transfer interrupted at each of its steps and then retried (ending with exactly one
// copy and, for a move, no source anywhere), the proof of the copy, and job control over the journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "fake_ews.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

namespace ct = quillpost_core::calendar_transfers;
namespace ct_service = quillpost_core::calendar;
namespace et = quillpost_store::event_transfers;
namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_test_support::FakeProvider;

// The capabilities text that add_account stores for every account it makes, whatever its kind, so
// the calendar is switched on in all of them.
std::string capabilities() {
  quillpost_contracts::provider::CapabilitySet set;
  set.calendar = true;
  return quillpost_contracts::json::to_json_text(set);
}

// Sets up two accounts over in-memory providers: 700 with calendar 701 as the source, 800 with
// calendar 801 as the destination. Admitting a job does not run it here: the spawn hook only notes
// the job's id, and a test calls run_job when it is ready. That gap lets a test arrange a failure,
// or pause or cancel the job, between admission and run.
class CalendarTransferTest : public CoreFixture {
 public:
  using CoreFixture::run;

  CalendarTransferTest() {
    CoreOptions options;
    options.spawn_job = [this](const Core&, LocalId job) { spawned.push_back(job.value()); };
    // The removal test reads what cancelling left before the account is purged.
    options.account_cleanup = false;
    auto opened = open_core(std::move(options));
    EXPECT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
    add_account(700, "caldav");
    add_account(800, "corvane");
    source = FakeProvider::create({model::AccountKind::CalDav, LocalId::from_row(700)});
    destination = FakeProvider::create({model::AccountKind::Corvane, LocalId::from_row(800)});
    source_calendar = source->add_calendar("Home", true);
    destination_calendar = destination->add_calendar("Work", true);
    // The calendar rows carry the remote ids the providers have just given out, so the calendars
    // must be added to the providers first. This link is what lets a stored calendar be found on
    // its server.
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(701,700,'Home','#000000','" +
             source_calendar.remote_id + "')");
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(801,800,'Work','#000000','" +
             destination_calendar.remote_id + "')");
    // Sessions are registered under the same account ids as the rows above, so that a run finds
    // the matching provider for either side.
    scheduler->set_session(LocalId::from_row(700), source);
    scheduler->set_session(LocalId::from_row(800), destination);
  }

  // The display name and the address are built from the id, so accounts differ without further
  // arguments. The id must be new, as it becomes the key of the row.
  void add_account(std::int64_t id, const std::string& kind) {
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at,"
        "capabilities_json) VALUES(" +
        std::to_string(id) + ",'" + kind + "','A" + std::to_string(id) + "','a" + std::to_string(id) +
        "@example.org','#112233',0,'{}',0,'" + capabilities() + "')");
  }

  // An appointment held by the source server with its stored row.
  std::int64_t add_source_event(const std::string& uid, const std::string& text) {
    // The server comes first because the row needs the reference it answers. Both sides get the
    // same UID and text, as a transfer expects. The reference is also kept by row id, so that a
    // test can still ask the server about an appointment whose row a move has deleted.
    auto remote = source->add_event(source_calendar, uid, text);
    const std::int64_t id = add_event_row(701, remote, uid, text);
    remotes[id] = remote;
    return id;
  }

  // Admits a transfer that the test expects to be accepted. A refusal is reported with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, and an empty job is answered
  // instead of reading a result that is not there.
  model::Job start(std::vector<std::int64_t> ids, bool move, std::int64_t target = 801) {
    std::vector<LocalId> local;
    for (auto id : ids) local.push_back(LocalId::from_row(id));
    auto job = run(ct::start_event_transfer(core(), local, LocalId::from_row(target), move));
    EXPECT_TRUE(job) << job.error().message;
    return job ? *job : model::Job{};
  }

  // Runs the job in the foreground until the run returns. An appointment that failed need not make
  // the run fail; tests look for its error in plan().
  std::expected<void, CoreError> run_job(const model::Job& job) {
    return run(ct::run_event_transfer(core(), job.id));
  }

  // Reads the journal straight from the store, so tests see the step and error of each appointment
  // as they were recorded, not as job_detail presents them.
  et::LoadedEventTransfer plan(const model::Job& job) {
    auto loaded = et::load_event_transfer(core().store(), job.id.value());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : et::LoadedEventTransfer{};
  }

  // Asks the server and not the store, and counts instead of testing for presence, so that a
  // second copy is noticed. Without a sync token the whole calendar is listed as created. The line
  // break in the search text keeps "uid-1" from matching "uid-10".
  std::size_t destination_copies(const std::string& uid) {
    auto listed = run(destination->sync_events(destination_calendar, std::nullopt, {}));
    EXPECT_TRUE(listed);
    std::size_t n = 0;
    for (const auto& e : listed->created)
      n += e.ical.find("UID:" + uid + "\r\n") != std::string::npos ? 1 : 0;
    return n;
  }

  std::string job_state(const model::Job& job) {
    // The state is fetched as a number because query_int reads integers: 'queued' becomes 3 and
    // names[3] turns it back into "queued". A state the CASE does not list becomes 6 and reads as
    // "failed"; a number outside 1 to 6 reads as "no job".
    auto stmt =
        "SELECT CASE state WHEN 'done' THEN 1 WHEN 'running' THEN 2 WHEN 'queued' THEN 3 WHEN 'paused' "
        "THEN 4 WHEN 'cancelled' THEN 5 ELSE 6 END FROM jobs WHERE id=" +
        std::to_string(job.id.value());
    const char* names[] = {"no job", "done", "running", "queued", "paused", "cancelled", "failed"};
    const std::int64_t state = query_int(stmt);
    return names[state >= 1 && state <= 6 ? state : 0];
  }

  std::shared_ptr<FakeProvider> source, destination;
  RemoteRef source_calendar, destination_calendar;
  std::map<std::int64_t, RemoteRef> remotes;
  std::vector<std::int64_t> spawned;
};

// Refusals are tried in turn against one store, and only afterwards are the jobs and spawned runs
// counted, so a refusal that left a job behind or started a run would show.
TEST_F(CalendarTransferTest, AdmissionChecks) {
  const auto event = add_source_event("uid-1", appointment("uid-1"));
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::int64_t target;
    ErrorCode code;
    std::string message;
  };
  const auto other_uid = add_source_event("uid-2", appointment("uid-2"));
  // Only the uid column changes; the stored text still says uid-2. That disagreement is what the
  // stored UID case needs.
  exec_sql("UPDATE events SET uid='uid-x' WHERE id=" + std::to_string(other_uid));
  const Case cases[] = {
      {"no ids", {}, 801, "Protocol", "Select between 1 and 256 appointments"},
      {"257 ids", std::vector<std::int64_t>(257, event), 801, "Protocol",
       "Select between 1 and 256 appointments"},
      {"no such calendar", {event}, 999, "NotFound", "Item not found"},
      {"no such appointment", {12345}, 801, "NotFound", "Item not found"},
      {"stored UID differs",
       {other_uid},
       801,
       "Protocol",
       "Stored appointment UID differs from its calendar resource"},
      {"same calendar", {event}, 701, "Protocol", "Choose a different calendar"},
  };
  for (const auto& c : cases) {
    std::vector<LocalId> ids;
    for (auto id : c.ids) ids.push_back(LocalId::from_row(id));
    auto refused = run(ct::start_event_transfer(core(), ids, LocalId::from_row(c.target), true));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // The account takes a kind without calendar transfers for one request and is set back at once,
  // since the accepted transfer at the end needs it.
  exec_sql("UPDATE accounts SET kind='gmail' WHERE id=800");
  auto unsupported =
      run(ct::start_event_transfer(core(), {LocalId::from_row(event)}, LocalId::from_row(801), false));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "Not supported: Calendar import/export for this account");
  exec_sql("UPDATE accounts SET kind='corvane' WHERE id=800");
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs"), 0);
  EXPECT_TRUE(spawned.empty());

  // The same appointment given twice counts once: two ids go in and the total is 1. The spawn hook
  // must have heard of this job and of no other.
  const auto job = start({event, event}, false);
  EXPECT_EQ(job.kind, model::JobKind::CopyEvents);
  EXPECT_EQ(job.progress.total, 1u);
  EXPECT_EQ(spawned, std::vector<std::int64_t>{job.id.value()});
}

// Where a transfer is broken off: a provider failure recorded on the item (then retried), or work that
// reached a server without being recorded.
struct Interruption {
  const char* name;
  bool move;
  // Called with the row id of the appointment once it exists and before the job is admitted, so it
  // can prepare either provider.
  std::function<void(CalendarTransferTest&, std::int64_t)> arrange;
  // Says that the first run is expected to leave an error on the appointment, which the test then
  // checks and retries.
  bool retry;
};

// Whatever step a transfer is broken off at, the end must be the same: one copy at the
// destination, and the source gone for a move but untouched for a copy. The cases share one
// fixture, so each works with its own appointment, UID and job.
TEST_F(CalendarTransferTest, InterruptedTransfersEndWithOneCopyAndNoSource) {
  // Makes one call of the named operation fail on the chosen side. The failure is used up by the
  // first run, so the retry can get through the same step.
  const auto fail = [](const char* side, const char* operation) {
    return [=](CalendarTransferTest& t, std::int64_t) {
      auto& provider = std::string(side) == "source" ? t.source : t.destination;
      provider->fail_next(operation, ProviderError::protocol("interrupted"));
    };
  };
  const Interruption cases[] = {
      {"copy, nothing broken", false, [](CalendarTransferTest&, std::int64_t) {}, false},
      {"move, nothing broken", true, [](CalendarTransferTest&, std::int64_t) {}, false},
      {"copy, source read fails", false, fail("source", "export_event"), true},
      {"move, import fails", true, fail("destination", "import_event"), true},
      {"move, copy read back fails", true, fail("destination", "export_event"), true},
      {"move, source delete fails", true, fail("source", "delete_event"), true},
      {"move, import made but not recorded", true,
       [](CalendarTransferTest& t, std::int64_t event) {
         // The import is done by hand, outside the job, which gives the server a copy the journal
         // knows nothing about. The run has to take up that copy: importing another would raise
         // the count above 1.
         auto text = t.source->item_text(t.remotes[event]);
         (void)t.run(
             t.destination->import_event(t.destination_calendar, *text, "uid-" + std::to_string(event)));
       },
       false},
      {"move, source deleted but not recorded", true,
       [](CalendarTransferTest& t, std::int64_t) {
         t.source->fail_next("delete_event", ProviderError::protocol("lost answer"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One more than the highest event id, or 901 while the table is empty. The case that imports
    // by hand builds its UID from the row id in the same form, so the two agree when the new row
    // takes this number.
    const std::string uid = "uid-" + std::to_string(query_int("SELECT coalesce(max(id),900)+1 FROM events"));
    const auto event = add_source_event(uid, appointment(uid));
    c.arrange(*this, event);
    const auto job = start({event}, c.move);
    ASSERT_TRUE(run_job(job));
    if (c.retry) {
      // The failure belongs to the appointment, not to the job: the item holds an error while the
      // job itself is done. The item is copied because plan() answers a temporary.
      const auto failed = plan(job).plan.sources.at(0);
      ASSERT_TRUE(failed.error.has_value());
      EXPECT_EQ(job_state(job), "done");
      // The failed call left the appointment on the server, and deleting it here completes the
      // picture of a deletion whose answer was lost. The retry must accept a source that is
      // already gone and finish the move.
      if (std::string(c.name) == "move, source deleted but not recorded") {
        ASSERT_TRUE(run(source->delete_event(remotes[event], false)));
      }
      // This only queues the job again, as the spawn hook starts nothing; the run that follows
      // does the work.
      ASSERT_TRUE(run(transfers::retry_failed(core(), job.id)));
      ASSERT_TRUE(run_job(job));
    }
    const auto item = plan(job).plan.sources.at(0);
    EXPECT_EQ(item.step, et::EventTransferStep::Done);
    EXPECT_FALSE(item.error.has_value()) << *item.error;
    EXPECT_EQ(job_state(job), "done");
    EXPECT_EQ(destination_copies(uid), 1u);
    EXPECT_EQ(source->item_text(remotes[event]).has_value(), !c.move);
    // The store must agree with the servers: the source row goes with a move and stays with a
    // copy, and the destination calendar has exactly one row for the UID.
    EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE id=" + std::to_string(event)), c.move ? 0 : 1);
    EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE calendar_id=801 AND uid='" + uid + "'"), 1);
    // Counted over the items of every round so far, so a finished item that still held its
    // fingerprint would be noticed in this round or a later one.
    EXPECT_EQ(query_int("SELECT count(*) FROM job_items WHERE fingerprint IS NOT NULL"), 0);
  }
}

TEST_F(CalendarTransferTest, WithinAJmapAccountTheCopyTakesAUidOfItsOwn) {
  // A JMAP server keeps one event per UID across all the calendars of an account, so a copy beside the
  // original under the original's UID would be refused.
  destination->set_event_uids_account_wide(true);
  // A second calendar in account 800. Source and target are now 801 and 802 of the same account,
  // and account 700 takes no part.
  const RemoteRef team = destination->add_calendar("Team");
  exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(802,800,'Team','#000000','" +
           team.remote_id + "')");
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::string uid = move ? "uid-moved" : "uid-copied";
    // The appointment is placed on the destination provider this time, so add_source_event does
    // not fit and its two steps are done by hand. The copy and the move use different UIDs because
    // the copied appointment stays in the account.
    const RemoteRef remote = destination->add_event(destination_calendar, uid, appointment(uid));
    const std::int64_t event = add_event_row(801, remote, uid, appointment(uid));
    const auto job = start({event}, move, 802);
    ASSERT_TRUE(run_job(job));
    const auto item = plan(job).plan.sources.at(0);
    ASSERT_FALSE(item.error.has_value()) << *item.error;
    EXPECT_EQ(item.step, et::EventTransferStep::Done);
    // The copy is proven under its own UID, the same one every step asks for, and listed with it.
    const std::string own = et::own_copy_uid(uid, LocalId::from_row(802));
    // If the derived UID were the same as the first one, the checks below could not tell the copy
    // from the appointment it was made from.
    EXPECT_NE(own, uid);
    ASSERT_TRUE(item.target.has_value());
    const auto copied = destination->item_text(*item.target);
    ASSERT_TRUE(copied.has_value());
    EXPECT_NE(copied->find("UID:" + own + "\r\n"), std::string::npos);
    EXPECT_NE(copied->find("SUMMARY:"), std::string::npos);
    EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE calendar_id=802 AND uid='" + own + "'"), 1);
    // Looked up by its reference, since the copy no longer shares its UID: the appointment is
    // still there after the copy and gone after the move.
    EXPECT_EQ(destination->item_text(remote).has_value(), !move);
    EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE id=" + std::to_string(event)), move ? 0 : 1);
  }
}

// A move may delete its source only after the copy has been compared with it. Here the comparison
// fails, so the item stops at Imported, one stage before the source would be lost, and both the
// server's appointment and its row must remain.
TEST_F(CalendarTransferTest, ACopyThatLosesDetailsIsNotProvenAndKeepsTheSource) {
  const auto event = add_source_event("uid-a", appointment("uid-a", "X-KEEP:me\r\n"));
  const auto job = start({event}, true);
  // The destination drops the private property on its way in.
  ASSERT_TRUE(run(destination->import_event(destination_calendar, appointment("uid-a"), "uid-a")));
  // The run finds the copy already there under the same UID and compares it with the source, which
  // still has X-KEEP. The missing line is recorded as the item's error, while the job counts as
  // done.
  ASSERT_TRUE(run_job(job));
  const auto item = plan(job).plan.sources.at(0);
  EXPECT_EQ(item.step, et::EventTransferStep::Imported);
  ASSERT_TRUE(item.error.has_value());
  EXPECT_EQ(*item.error, ct::kNotPreserved);
  EXPECT_EQ(job_state(job), "done");
  EXPECT_TRUE(source->item_text(remotes[event]).has_value());
  EXPECT_EQ(query_int("SELECT count(*) FROM events WHERE id=" + std::to_string(event)), 1);
}

TEST_F(CalendarTransferTest, VerificationToleratesOnlyWhatADestinationMayChange) {
  // Builds an alarm block with room for further lines, so the creation time case can put a CREATED
  // inside the alarm as well as in the appointment.
  auto alarm = [](const std::string& extra) {
    return "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n" + extra + "END:VALARM\r\n";
  };
  const std::string base =
      appointment("v", "ATTENDEE;CN=B:mailto:b@x.org\r\nATTENDEE;CN=A:mailto:a@x.org\r\n");
  const std::string lonely = appointment("v");
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    bool proven;
  };
  // Replaces the first occurrence. The searched text must be present: string::replace throws when
  // given the position of a failed find.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The pairs mark the border between harmless and lost: order, stamps and added properties may
  // differ, while a dropped category, a changed title or an extra trailing space may not. An added
  // organizer passes only if it is one of the account's own addresses.
  const Case cases[] = {
      {"attendees reordered", base,
       appointment("v", "ATTENDEE;CN=A:mailto:a@x.org\r\nATTENDEE;CN=B:mailto:b@x.org\r\n"), true},
      {"stamps added", lonely,
       with(lonely, "SUMMARY", "SEQUENCE:3\r\nLAST-MODIFIED:20250102T000000Z\r\nSUMMARY"), true},
      {"property added", lonely, appointment("v", "X-NEW:1\r\n"), true},
      // The program writes CREATED on every appointment it makes; a server gives its copy its own.
      {"own creation time", appointment("v", "CREATED:20250101T000000Z\r\n" + alarm("")),
       appointment("v", "CREATED:20250301T120000Z\r\n" + alarm("CREATED:20250301T120000Z\r\n")), true},
      {"category dropped", lonely, with(lonely, "CATEGORIES:Work\r\n", ""), false},
      {"title changed", lonely, with(lonely, "SUMMARY:Planning", "SUMMARY:Other"), false},
      {"own organizer added", lonely, appointment("v", "ORGANIZER:mailto:A800@EXAMPLE.org\r\n"), true},
      {"foreign organizer added", lonely, appointment("v", "ORGANIZER:mailto:z@example.org\r\n"), false},
      {"trailing line break", appointment("v", "DESCRIPTION:x\\n\r\n"), appointment("v", "DESCRIPTION:x\r\n"),
       true},
      {"trailing space", appointment("v", "DESCRIPTION:x\r\n"), appointment("v", "DESCRIPTION:x \r\n"),
       false},
  };
  // Written in lower case here and partly in capitals in the organizer case above, so the case
  // passes only if addresses are compared without regard to case.
  const std::vector<std::string> own{"a800@example.org"};
  for (const auto& c : cases) {
    // Both texts go through the size check first, and the comparison takes what that check
    // answers.
    auto source_calendar_text = ct::check_transfer_size(c.source);
    auto destination_text = ct::check_transfer_size(c.destination);
    ASSERT_TRUE(source_calendar_text && destination_text) << c.name;
    auto proven = ct::verify_transferred_event(*source_calendar_text, *destination_text, own);
    EXPECT_EQ(proven.has_value(), c.proven) << c.name << (proven ? "" : ": " + proven.error().message);
  }
  // Empty text is refused with the same message as text one byte over the limit.
  EXPECT_EQ(ct::check_transfer_size("").error().message, "Calendar resource exceeds the transfer limit");
  EXPECT_EQ(ct::check_transfer_size(std::string(ct::kTransferLimit + 1, 'x')).error().message,
            "Calendar resource exceeds the transfer limit");
}

// Three transfers in different states wait when the account goes: one queued, one cancelled but
// not yet run, one failed. Removal has to bring them all to cancelled with their appointment
// skipped, without a run in between.
TEST_F(CalendarTransferTest, RemovingAnAccountCancelsAndSettlesItsCalendarTransfers) {
  const auto queued = start({add_source_event("uid-q", appointment("uid-q"))}, true);
  const auto cancelled = start({add_source_event("uid-x", appointment("uid-x"))}, false);
  ASSERT_TRUE(run(transfers::control_job(core(), cancelled.id, model::JobState::Cancelled)));
  const auto failed = start({add_source_event("uid-f", appointment("uid-f"))}, true);
  // Written straight into the row, since no run in this test would bring a job to this state.
  exec_sql("UPDATE jobs SET state='failed',error='It broke' WHERE id=" + std::to_string(failed.id.value()));

  auto removed = run(account_removal::cancel_transfers_and_remove_account(core(), LocalId::from_row(700)));
  ASSERT_TRUE(removed) << removed.error().message;
  for (const auto& job : {queued, cancelled, failed}) {
    SCOPED_TRACE(job.id.value());
    EXPECT_EQ(job_state(job), "cancelled");
    EXPECT_EQ(plan(job).plan.sources.at(0).step, et::EventTransferStep::Skipped);
  }
  // With the cleanup switched off in the fixture, the note of the pending removal stays in the
  // settings and can be counted.
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key='internal.account_removal.700'"), 1);
  // Settling works on the journal alone: neither server is asked to import or delete anything.
  EXPECT_EQ(destination->call_count("import_event"), 0u);
  EXPECT_EQ(source->call_count("delete_event"), 0u);
}

// Follows one move through three stages, admitted, copied and cancelled, and checks under which
// calendar the appointment is shown. The job is not run until it has been cancelled, so the source
// row is still in 701 throughout and the shown calendar comes from the journal.
TEST_F(CalendarTransferTest, AnAppointmentBeingMovedIsListedOnceInTheCalendarItIsMovingTo) {
  const auto event = add_source_event("uid-m", appointment("uid-m"));
  const auto job = start({event}, true);
  const DateTime from{1741564800, 0};  // 2025-03-10 00:00 UTC
  // 86,400 seconds after the start, so the range covers exactly one day.
  const DateTime to{1741651200, 0};
  // Answers pairs of event and calendar, so a test sees both how often an appointment is listed
  // and where.
  auto listed = [&](std::vector<std::int64_t> calendars) {
    std::vector<LocalId> ids;
    for (auto c : calendars) ids.push_back(LocalId::from_row(c));
    auto range = run(ct_service::events_in_range(core(), from, to, ids));
    EXPECT_TRUE(range) << range.error().message;
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;  // event id, calendar id
    if (range)
      for (const auto& i : (*range)) shown.emplace_back(i.event.id.value(), i.event.calendar_id.value());
    return shown;
  };
  using Shown = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(listed({801}), (Shown{{event, 801}}));
  // The calendar the appointment is leaving must not show it, or a view of both calendars would
  // have it twice.
  EXPECT_EQ(listed({701}), Shown{});
  // Read on its own, it is in the calendar it is moving to as well.
  auto calendar_of = [&] {
    auto detail = run(ct_service::get_event(core(), LocalId::from_row(event)));
    EXPECT_TRUE(detail) << detail.error().message;
    return detail ? detail->event.calendar_id.value() : 0;
  };
  EXPECT_EQ(calendar_of(), 801);

  // The destination's copy reached the store (its receipt recorded, its row synced): still one entry.
  const RemoteRef copy{LocalId::from_row(800), "copy-of-uid-m", std::string("r1")};
  add_event_row(801, copy, "uid-m", appointment("uid-m"));
  // The receipt names the same remote id as the row just added, which ties that row to the move.
  // Two rows now stand for one appointment, and the listing must still show only the first, under
  // 801.
  exec_sql("UPDATE job_items SET target_remote_id='copy-of-uid-m' WHERE job_id=" +
           std::to_string(job.id.value()));
  EXPECT_EQ(listed({701, 801}), (Shown{{event, 801}}));

  // Once the move is no longer under way, each row is listed where it is.
  ASSERT_TRUE(run(transfers::control_job(core(), job.id, model::JobState::Cancelled)));
  // The run settles the cancelled job. After it the source row is back under 701 and the copy is
  // listed as an appointment in its own right, hence two entries.
  ASSERT_TRUE(run_job(job));
  const auto both = listed({701, 801});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], std::make_pair(event, std::int64_t{701}));
  EXPECT_EQ(calendar_of(), 701);
}

// Takes one move through pause, cancellation and an attempt to queue it again, running the job
// after the first two, to show that each request reaches the journal and that the run obeys it.
TEST_F(CalendarTransferTest, JobControlReachesTheJournal) {
  const auto event = add_source_event("uid-c", appointment("uid-c"));
  const auto job = start({event}, true);
  ASSERT_TRUE(run(transfers::control_job(core(), job.id, model::JobState::Paused)));
  // A run of a paused job succeeds without doing anything: the appointment stays Staged and
  // nothing is imported.
  ASSERT_TRUE(run_job(job));
  EXPECT_EQ(plan(job).plan.sources.at(0).step, et::EventTransferStep::Staged);
  EXPECT_EQ(destination->call_count("import_event"), 0u);
  ASSERT_TRUE(run(transfers::control_job(core(), job.id, model::JobState::Cancelled)));
  // The run after the cancellation is what marks the unfinished appointment as skipped.
  ASSERT_TRUE(run_job(job));
  EXPECT_EQ(plan(job).plan.sources.at(0).step, et::EventTransferStep::Skipped);
  EXPECT_EQ(job_state(job), "cancelled");
  // An appointment set aside by the cancellation is neither a failure nor listed as skipped.
  auto detail = run(transfers::job_detail(core(), job.id));
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->items_skipped.empty());
  EXPECT_TRUE(detail->items_failed.empty());
  // A settled transfer cannot be queued again. The refusal comes back from control_job itself,
  // with the journal's message.
  auto again = run(transfers::control_job(core(), job.id, model::JobState::Queued));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Calendar transfer already finished");
  // The appointment is free for a new transfer.
  EXPECT_EQ(start({event}, false).kind, model::JobKind::CopyEvents);
}

TEST_F(CalendarTransferTest, AccountUnavailableIsRecordedAtTheFirstFailure) {
  const auto event = add_source_event("uid-n", appointment("uid-n"));
  const auto job = start({event}, false);
  // Only one call fails, so a second attempt within the same run would succeed and hide the
  // failure. The count of one import below rules that out.
  destination->fail_next("import_event", ProviderError::network("blip"));
  ASSERT_TRUE(run_job(job));
  EXPECT_EQ(destination->call_count("import_event"), 1u) << "the appointment was attempted again";
  // The recorded error is the general text for an unavailable account, not the provider's own
  // "blip".
  EXPECT_EQ(plan(job).plan.sources.at(0).error, std::string(ct::kAccountUnavailable));
  // The detail names the appointment with its content's fingerprint and its error.
  auto detail = run(transfers::job_detail(core(), job.id));
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_TRUE(detail->items_skipped.empty());
  // Asserted and not just expected, because the next line reads the first entry.
  ASSERT_EQ(detail->items_failed.size(), 1u);
  const auto& failed = detail->items_failed[0];
  EXPECT_EQ(failed.seq, 0u);
  EXPECT_EQ(failed.kind, model::ItemKind::Event);
  // The expected values come from the journal, so this checks that job_detail carries the source's
  // id and blob reference over unchanged.
  EXPECT_EQ(failed.local_id, plan(job).plan.sources.at(0).source.id);
  EXPECT_EQ(failed.fingerprint, plan(job).plan.sources.at(0).source.ical_blob_ref);
  EXPECT_EQ(failed.state, model::JobItemState::failed(std::string(ct::kAccountUnavailable)));
  EXPECT_EQ(failed.last_error, std::string(ct::kAccountUnavailable));
  // The user's retry takes it up again.
  ASSERT_TRUE(run(transfers::retry_failed(core(), job.id)));
  // The failure was used up by the first run, so this time the appointment is imported and the
  // item reaches Done.
  ASSERT_TRUE(run_job(job));
  EXPECT_EQ(plan(job).plan.sources.at(0).step, et::EventTransferStep::Done);
}

}  // namespace
}  // namespace quillpost_core::testing

namespace quillpost_core::testing {
namespace {

// The meeting link that an Exchange server keeps no field for when it takes an appointment in.
const std::string kMeetLink = "CONFERENCE:https://meet.example.com/abc-defg-hij\r\n";

// Removes the first occurrence and leaves the text as it is when the line is absent. The line must
// bring its own line break, or an empty line would remain.
std::string without_line(std::string text, const std::string& line) {
  if (auto at = text.find(line); at != std::string::npos) text.erase(at, line.size());
  return text;
}

// A copy that lost its link gets one repaired text saved over it and is then judged again. If the
// link is lost on that save too, there is no second try and the source stays. A loss the repair
// cannot mend, such as the category, leads to no save at all.
TEST_F(CalendarTransferTest, AnExchangeCopyThatLostItsMeetingLinkIsRepairedOnceOrTheSourceStays) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> import;  // what the destination makes of an imported text
    bool on_save;                                    // and of the repaired text saved over the copy
    bool moves;
    std::size_t saves;
  };
  const Case cases[] = {
      {"the link is put back", [](std::string t) { return without_line(std::move(t), kMeetLink); }, false,
       true, 1},
      {"the link is lost again", [](std::string t) { return without_line(std::move(t), kMeetLink); }, true,
       false, 1},
      // The copy lost what a repair does not restore: nothing is saved over it.
      {"nothing to put back", [](std::string t) { return without_line(std::move(t), "CATEGORIES:Work\r\n"); },
       false, false, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A destination account of its own for each case.
    const std::int64_t account = 820 + 10 * round;
    // Rounds 0, 1 and 2 give accounts 820, 830 and 840 with calendars 821, 831 and 841, clear of
    // the fixture's own ids.
    const std::int64_t calendar_row = account + 1;
    add_account(account, "ews");
    auto exchange = FakeProvider::create({model::AccountKind::ExchangeEws, LocalId::from_row(account)});
    const auto calendar = exchange->add_calendar("Calendar", true);
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(" +
             std::to_string(calendar_row) + "," + std::to_string(account) + ",'Calendar','#000000','" +
             calendar.remote_id + "')");
    scheduler->set_session(LocalId::from_row(account), exchange);
    exchange->set_event_import_transform(c.import, c.on_save);

    // The counter moves on only here, after the account number was taken from it, so account 820
    // goes with uid-link-0.
    const std::string uid = "uid-link-" + std::to_string(round++);
    const auto event = add_source_event(uid, appointment(uid, kMeetLink));
    // The source provider is shared by the cases and its count keeps growing, so the deletions are
    // compared with the number before this case. The destination provider is new each time and its
    // saves start from zero.
    const std::size_t deletes = source->call_count("delete_event");
    const auto job = start({event}, true, calendar_row);
    auto ran = run_job(job);
    EXPECT_EQ(exchange->call_count("save_event"), c.saves);
    auto listed = run(exchange->sync_events(calendar, std::nullopt, {}));
    ASSERT_TRUE(listed);
    // Also guards the access to the first entry below.
    ASSERT_EQ(listed->created.size(), 1u) << "never a second copy";
    if (c.moves) {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(job_state(job), "done");
      EXPECT_NE(listed->created[0].ical.find(kMeetLink), std::string::npos);
      EXPECT_EQ(source->call_count("delete_event"), deletes + 1);
    } else {
      (void)ran;
      // Whether the run itself reports an error is left open for a failed case; what counts is
      // that the journal holds an error and the source was not deleted.
      EXPECT_NE(plan(job).plan.sources.at(0).step, et::EventTransferStep::Done);
      EXPECT_TRUE(plan(job).plan.sources.at(0).error.has_value());
      EXPECT_EQ(source->call_count("delete_event"), deletes) << "the source stays";
    }
  }
}

// An Exchange account on the fake Exchange server, with its calendar folder as the calendar row `row`.
class ExchangeTransferTest : public CalendarTransferTest {
 public:
  // Gives the account a real Exchange provider talking to the fake server. The provider is
  // connected before it becomes the account's session, and the calendar row takes the server's
  // folder id as its remote id, so a transfer can address the folder.
  std::shared_ptr<quillpost_ews::EwsProvider> connect(quillpost_test_support::FakeEws& server,
                                                      std::int64_t account, std::int64_t row) {
    add_account(account, "ews");
    auto provider = std::make_shared<quillpost_ews::EwsProvider>(LocalId::from_row(account));
    auto probe = run(provider->connect(server.credentials(), server.settings()));
    EXPECT_TRUE(probe) << probe.error().display_text();
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(" + std::to_string(row) +
             "," + std::to_string(account) + ",'Calendar','#000000','" + server.folder_id("calendar") + "')");
    scheduler->set_session(LocalId::from_row(account), provider);
    return provider;
  }
  static std::size_t count_of(const std::vector<std::string>& operations, const std::string& name) {
    return static_cast<std::size_t>(std::ranges::count(operations, name));
  }
};

// An Exchange server writes an appointment's iCalendar anew for every export; the same source twice: an
// in-memory provider of the Exchange kind, and the Exchange provider against the fake server.
TEST_F(ExchangeTransferTest, AnExchangeSourceRenderedAnewOnEveryExportMovesButAChangedOneStays) {
  // The expectations are the same for both kinds of source: a text that only differs in form
  // moves, and one that differs in content stays. Account 710 is the in-memory source, 730 the one
  // on the fake server.
  add_account(710, "ews");
  auto memory = FakeProvider::create({model::AccountKind::ExchangeEws, LocalId::from_row(710)});
  const auto memory_calendar = memory->add_calendar("Calendar", true);
  exec_sql(
      "INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(711,710,'Calendar','#000000','" +
      memory_calendar.remote_id + "')");
  scheduler->set_session(LocalId::from_row(710), memory);
  quillpost_test_support::FakeEws server;
  auto served = connect(server, 730, 731);

  // What the server answers: its own property order and a new DTSTAMP, where the stored row holds the
  // program's text; or an appointment another client changed.
  auto rendered = [](const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nPRODID:-//Exchange//EN\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Planning\r\n"
           "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nUID:" +
           uid + "\r\nCATEGORIES:Work\r\nDTSTAMP:20250601T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  auto changed = [](const std::string& uid) {
    std::string text = appointment(uid);
    // The 8 is the length of "Planning", so exactly the title is exchanged and the rest of the
    // text stays as stored.
    return text.replace(text.find("Planning"), 8, "Moved");
  };
  struct Source {
    const char* name;
    std::int64_t row;
    // Not owned here; memory and served keep the providers alive while the table is in use.
    quillpost_contracts::provider::AccountProvider* provider;
    std::function<RemoteRef(const std::string& uid, const std::string& text)> add;
  };
  const Source sources[] = {
      {"in memory", 711, memory.get(),
       [&](const std::string& uid, const std::string& text) {
         return memory->add_event(memory_calendar, uid, text);
       }},
      {"fake server", 731, served.get(),
       [&](const std::string&, const std::string& text) {
         // The UID argument is not needed, as the text contains it. The reference is put together
         // from the id the server gave the item and its current change key.
         const std::string id = server.add_appointment(server.folder_id("calendar"), text);
         return RemoteRef{LocalId::from_row(730), id, server.item(id)->change_key};
       }},
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> on_server;
    bool moves;
  };
  const Case cases[] = {{"rendered anew", rendered, true}, {"changed", changed, false}};
  int n = 0;
  for (const auto& source : sources) {
    // Two sources and two cases give four rounds, with UIDs from uid-ews-0 to uid-ews-3, so copies
    // left at the shared destination are not counted in another round.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source.name) + ", " + c.name);
      const std::string uid = "uid-ews-" + std::to_string(n++);
      const auto remote = source.add(uid, c.on_server(uid));
      // The stored row gets the program's own text in either case, whatever the server holds. The
      // run has to judge the difference between the two.
      const auto event = add_event_row(source.row, remote, uid, appointment(uid));
      const auto job = start({event}, true);
      auto ran = run_job(job);
      // Asked of the provider with the reference taken before the run; an export that fails is
      // read as the source being gone.
      const bool source_left = run(source.provider->calendar()->export_event(remote)).has_value();
      if (c.moves) {
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(job_state(job), "done");
        EXPECT_EQ(destination_copies(uid), 1u);
        EXPECT_FALSE(source_left) << "the source is gone";
      } else {
        (void)ran;
        // No copy exists either, so the change was noticed before anything was imported.
        EXPECT_EQ(destination_copies(uid), 0u);
        EXPECT_TRUE(source_left) << "the changed source stays";
      }
    }
  }
}

// The counterpart to the repair test: the server's rendering lacks the link, yet the provider
// still answers it on export, so the copy is proven as it stands.
TEST_F(ExchangeTransferTest, AMeetingLinkTheServerDoesNotRenderIsKeptByTheStoredCopyWithoutARepair) {
  quillpost_test_support::FakeEws server;
  // Set before the transfer, so the import already loses the property in what the server renders.
  server.drop_imported_properties({"CONFERENCE"});
  auto exchange = connect(server, 720, 721);
  const auto event = add_source_event("uid-z", appointment("uid-z", kMeetLink));
  const auto job = start({event}, true, 721);
  auto ran = run_job(job);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(job_state(job), "done");
  auto items = server.items_in(server.folder_id("calendar"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].message.mime.find("CONFERENCE"), std::string::npos) << "the server's rendering lost it";
  // Read through the provider, as the transfer does, and not from the server's item. The target
  // can be dereferenced because a finished job has recorded its copy.
  auto exported = run(exchange->calendar()->export_event(*plan(job).plan.sources.at(0).target));
  ASSERT_TRUE(exported) << exported.error().display_text();
  EXPECT_NE(exported->find(kMeetLink), std::string::npos);
  // A repair would appear as an UpdateItem among the server's operations; none may be there.
  EXPECT_EQ(count_of(server.operations(), "UpdateItem"), 0u) << "nothing to repair";
}

}  // namespace
}  // namespace quillpost_core::testing
