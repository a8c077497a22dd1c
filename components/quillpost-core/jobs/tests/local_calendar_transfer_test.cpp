// Copying and moving appointments between Local Folders and a server calendar (an in-memory CalDAV
// provider), through the core's calendar transfers with the real Local Folders provider: admission of the
// Local Folders calendar, exactly one copy at the end (also when a step broke off and was retried, or a
// copy was made but not recorded), the source gone only after a move, and deletion of an appointment that
// a transfer still holds.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/provider_lookup.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

namespace ct = quillpost_core::calendar_transfers;
namespace et = quillpost_store::event_transfers;
namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_test_support::FakeProvider;

// A property no transfer may lose.
const std::string kKept = "X-KEEP:private detail\r\n";

class LocalCalendarTransferTest : public CoreFixture {
 public:
  using CoreFixture::run;

  LocalCalendarTransferTest() {
    auto factory = std::make_shared<DefaultProviderFactory>();
    CoreOptions options;
    options.scheduler = scheduler;
    options.spawn_job = [](const Core&, LocalId) {};
    auto opened = runtime.block_on(Core::open(&runtime, dir.path(), keychain, factory, std::move(options)));
    EXPECT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
    local = core().local_folders();
    local_calendar_id =
        query_int("SELECT id FROM calendars WHERE account_id=" + std::to_string(local.value()));
    local_calendar = RemoteRef{local, "calendar", std::nullopt};

    quillpost_contracts::provider::CapabilitySet capabilities;
    capabilities.calendar = true;
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at,"
        "capabilities_json) VALUES(700,'caldav','Dav','dav@example.org','#112233',0,'{}',0,'" +
        quillpost_contracts::json::to_json_text(capabilities) + "')");
    server = FakeProvider::create({model::AccountKind::CalDav, LocalId::from_row(700)});
    server_calendar = server->add_calendar("Home", true);
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(701,700,'Home','#000000','" +
             server_calendar.remote_id + "')");
    scheduler->set_session(LocalId::from_row(700), server);
  }

  quillpost_contracts::provider::CalendarProvider& local_provider() {
    auto made = provider_for_account(core(), local);
    EXPECT_TRUE(made && *made);
    local_handle = *made;
    return *local_handle->calendar();
  }

  // An appointment of the server calendar with its stored row; returns the row id.
  std::int64_t add_server_event(const std::string& uid) {
    auto remote = server->add_event(server_calendar, uid, appointment(uid, kKept));
    const std::int64_t id = add_event_row(701, remote, uid, appointment(uid, kKept));
    server_remotes[id] = remote;
    return id;
  }

  // An appointment of the Local Folders calendar, written through its provider; returns the row id.
  std::int64_t add_local_event(const std::string& uid) {
    auto made = run(local_provider().import_event(local_calendar, appointment(uid, kKept), uid));
    EXPECT_TRUE(made) << (made ? "" : made.error().display_text());
    return made ? std::stoll(made->remote().remote_id) : 0;
  }

  // An appointment made in the Local Folders calendar from the calendar window (a row with no remote id
  // of its own); returns the row id.
  std::int64_t add_window_event(const std::string& uid) {
    calendar::EventDraft draft;
    draft.calendar_id = LocalId::from_row(local_calendar_id);
    draft.creation_token = "creation-of-" + uid;
    draft.uid = uid;
    draft.title = "Planning";
    draft.start = quillpost_contracts::DateTime{1'741'597'200, 0};
    draft.end = quillpost_contracts::DateTime{1'741'600'800, 0};
    auto made = run(calendar::upsert_event(core(), std::move(draft), false));
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? made->event.id.value() : 0;
  }

  model::Job start(std::int64_t event, std::int64_t target, bool move) {
    auto job =
        run(ct::start_event_transfer(core(), {LocalId::from_row(event)}, LocalId::from_row(target), move));
    EXPECT_TRUE(job) << job.error().message;
    return job ? *job : model::Job{};
  }

  et::EventTransferItem item(const model::Job& job) {
    auto loaded = et::load_event_transfer(core().store(), job.id.value());
    EXPECT_TRUE(loaded);
    return loaded ? loaded->plan.sources.at(0) : et::EventTransferItem{};
  }

  std::size_t server_copies(const std::string& uid) {
    auto listed = run(server->sync_events(server_calendar, std::nullopt, {}));
    EXPECT_TRUE(listed);
    std::size_t n = 0;
    for (const auto& e : listed->created)
      n += e.ical.find("UID:" + uid + "\r\n") != std::string::npos ? 1 : 0;
    return n;
  }

  std::int64_t rows_with_uid(std::int64_t calendar, const std::string& uid) {
    return query_int("SELECT count(*) FROM events WHERE calendar_id=" + std::to_string(calendar) +
                     " AND uid='" + uid + "'");
  }

  LocalId local;
  std::int64_t local_calendar_id = 0;
  RemoteRef local_calendar;
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> local_handle;
  std::shared_ptr<FakeProvider> server;
  RemoteRef server_calendar;
  std::map<std::int64_t, RemoteRef> server_remotes;
};

// One transfer between Local Folders and the server: which way, copy or move, and what breaks it off
// first (a failure recorded on the item and then retried, or work done on a side but not recorded).
struct Case {
  const char* name;
  bool into_local;
  bool move;
  std::function<void(LocalCalendarTransferTest&, const std::string& uid)> arrange;
  bool retry;
  bool made_in_window = false;  // a Local Folders source made in the calendar window
};

TEST_F(LocalCalendarTransferTest, TransfersBothWaysEndWithOneCopyAndTheSourceOnlyAfterAMove) {
  const auto none = [](LocalCalendarTransferTest&, const std::string&) {};
  const auto fail = [](const char* operation) {
    return [=](LocalCalendarTransferTest& t, const std::string&) {
      t.server->fail_next(operation, ProviderError::protocol("interrupted"));
    };
  };
  const Case cases[] = {
      {"server to Local, copy", true, false, none, false},
      {"server to Local, move", true, true, none, false},
      {"Local to server, copy", false, false, none, false},
      {"Local to server, move", false, true, none, false},
      {"Local to server, copy, made in the calendar window", false, false, none, false, true},
      {"Local to server, move, made in the calendar window", false, true, none, false, true},
      {"server to Local, move, source read fails", true, true, fail("export_event"), true},
      {"server to Local, move, source delete fails", true, true, fail("delete_event"), true},
      {"server to Local, move, copy made but not recorded", true, true,
       [](LocalCalendarTransferTest& t, const std::string& uid) {
         ASSERT_TRUE(t.run(t.local_provider().import_event(t.local_calendar, appointment(uid, kKept), uid)));
       },
       false},
      {"Local to server, move, import fails", false, true, fail("import_event"), true},
      {"Local to server, move, copy read back fails", false, true, fail("export_event"), true},
      {"Local to server, copy, copy made but not recorded", false, false,
       [](LocalCalendarTransferTest& t, const std::string& uid) {
         ASSERT_TRUE(t.run(t.server->import_event(t.server_calendar, appointment(uid, kKept), uid)));
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "transfer-" + std::to_string(++n);
    const std::int64_t source = c.into_local       ? add_server_event(uid)
                                : c.made_in_window ? add_window_event(uid)
                                                   : add_local_event(uid);
    const std::int64_t source_calendar = c.into_local ? 701 : local_calendar_id;
    const std::int64_t target_calendar = c.into_local ? local_calendar_id : 701;
    c.arrange(*this, uid);
    const auto job = start(source, target_calendar, c.move);
    ASSERT_TRUE(run(ct::run_event_transfer(core(), job.id)));
    if (c.retry) {
      ASSERT_TRUE(item(job).error.has_value());
      ASSERT_TRUE(run(transfers::retry_failed(core(), job.id)));
      ASSERT_TRUE(run(ct::run_event_transfer(core(), job.id)));
    }
    const auto done = item(job);
    EXPECT_EQ(done.step, et::EventTransferStep::Done);
    EXPECT_FALSE(done.error.has_value()) << done.error.value_or("");
    EXPECT_EQ(query_int("SELECT count(*) FROM job_items WHERE fingerprint IS NOT NULL"), 0);

    // Exactly one copy at the destination, on the server and among the stored rows.
    EXPECT_EQ(rows_with_uid(target_calendar, uid), 1);
    if (!c.into_local) {
      EXPECT_EQ(server_copies(uid), 1u);
    }
    // The source is still there after a copy and gone after a move, on its side and in the store.
    EXPECT_EQ(rows_with_uid(source_calendar, uid), c.move ? 0 : 1);
    if (c.into_local) {
      EXPECT_EQ(server->item_text(server_remotes[source]).has_value(), !c.move);
    }

    // The Local Folders copy is the provider's own row: it reads back by its receipt and holds the
    // source's content byte for byte.
    if (c.into_local) {
      ASSERT_TRUE(done.target.has_value());
      auto text = run(local_provider().export_event(*done.target));
      ASSERT_TRUE(text) << text.error().display_text();
      EXPECT_EQ(*text, appointment(uid, kKept));
      EXPECT_EQ(
          query_int("SELECT count(*) FROM events WHERE calendar_id=" + std::to_string(local_calendar_id) +
                    " AND uid='" + uid + "' AND CAST(id AS TEXT)='" + done.target->remote_id + "'"),
          1);
    }
  }
}

TEST_F(LocalCalendarTransferTest, AnAppointmentHeldByAnUnfinishedTransferCannotBeDeleted) {
  const auto deletion = [this](std::int64_t id) {
    auto row = quillpost_store::calendar_rows::load_event_row(core().store(), id);
    EXPECT_TRUE(row);
    return run(
        calendar::delete_event(core(), LocalId::from_row(id), row->event.ical_blob_ref, std::nullopt, false));
  };
  const auto refused = [](const std::expected<void, CoreError>& r) {
    return !r && r.error().code == "Conflict" &&
           r.error().message == "Appointment is being transferred; wait or cancel its job";
  };

  const auto edit = [this](std::int64_t id) {
    auto row = quillpost_store::calendar_rows::load_event_row(core().store(), id);
    EXPECT_TRUE(row);
    calendar::EventDraft draft;
    draft.id = LocalId::from_row(id);
    draft.calendar_id = LocalId::from_row(local_calendar_id);
    draft.expected_revision = row->event.ical_blob_ref;
    draft.uid = row->event.uid;
    draft.title = "Renamed";
    draft.start = row->event.start;
    draft.end = row->event.end;
    auto saved = run(calendar::upsert_event(core(), std::move(draft), false));
    return saved ? std::expected<void, CoreError>{} : std::unexpected(saved.error());
  };

  // Queued, and then failed with the item's stage kept for a retry: both hold the appointment, against
  // deletion and against an edit that would change the content the transfer proves against.
  const auto held = add_window_event("held");
  const auto job = start(held, 701, true);
  EXPECT_TRUE(refused(deletion(held)));
  EXPECT_TRUE(refused(edit(held)));
  server->fail_next("import_event", ProviderError::protocol("interrupted"));
  ASSERT_TRUE(run(ct::run_event_transfer(core(), job.id)));
  ASSERT_TRUE(item(job).error.has_value());
  EXPECT_TRUE(refused(deletion(held)));
  EXPECT_EQ(rows_with_uid(local_calendar_id, "held"), 1);

  // Cancelling the job gives the appointment back.
  ASSERT_TRUE(run(transfers::control_job(core(), job.id, model::JobState::Cancelled)));
  ASSERT_TRUE(run(ct::run_event_transfer(core(), job.id)));
  EXPECT_EQ(item(job).step, et::EventTransferStep::Skipped);
  EXPECT_TRUE(deletion(held));
  EXPECT_EQ(rows_with_uid(local_calendar_id, "held"), 0);

  // A finished copy holds nothing either.
  const auto copied = add_local_event("copied");
  const auto copy = start(copied, 701, false);
  ASSERT_TRUE(run(ct::run_event_transfer(core(), copy.id)));
  EXPECT_EQ(item(copy).step, et::EventTransferStep::Done);
  EXPECT_TRUE(deletion(copied));
}

}  // namespace
}  // namespace quillpost_core::testing
