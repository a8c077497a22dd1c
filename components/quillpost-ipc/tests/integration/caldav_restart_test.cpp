// A CalDAV account through the command bridge, over a Core whose scheduler runs the real CalDAV provider
// against a private Radicale: added and synchronised, then the program restarted over the same data
// directory, and a change another client makes on the server afterwards reaches the calendar; its
// appointments are not edited here, and are moved between its calendars.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bridge_fixture.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_test_support/radicale_suite.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_test_support::radicale::RadicaleSuite;

std::string event_text(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260201T090000Z\r\nDTEND:20260201T100000Z\r\nSUMMARY:" +
         summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class CalDavRestartTest : public RadicaleSuite<BridgeFixture> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(radicale_started());
    open_program();
    auto client = quillpost_net::http::HttpClient::create(runtime.executor(), {});
    ASSERT_TRUE(client.has_value());
    other_ = *client;
  }

  void TearDown() override { stop_syncing(); }

  // The program's start: a scheduler with the CalDAV provider and a core over the data directory.
  void open_program() {
    auto factory = std::make_shared<quillpost_core::DefaultProviderFactory>();
    factory->register_kind(qc::model::AccountKind::CalDav, &quillpost_dav::make_caldav_provider);
    sync_scheduler_ = quillpost_core::scheduler::SupervisedSyncScheduler::create(
        quillpost_sync::SyncEnvironment::of(runtime), factory);
    real_scheduler = sync_scheduler_;
    custom_providers = factory;
    run_jobs = true;
    install_core(std::make_shared<SchedulerSyncStatuses>(sync_scheduler_));
  }

  void stop_syncing() {
    if (!sync_scheduler_) return;
    if (auto statuses = sync_scheduler_->status_snapshot()) {
      for (const auto& status : *statuses)
        (void)runtime.block_on(sync_scheduler_->stop_account(status.account_id));
    }
  }

  // The program ends (its sync stopped, the core and the bridge dropped) and starts again.
  void restart_program() {
    stop_syncing();
    bridge.reset();
    core_.reset();
    sync_scheduler_.reset();
    real_scheduler.reset();
    bridge.emplace(runtime, emitter);
    open_program();
  }

  void put_on_server(const std::string& uid, const std::string& summary) {
    auto sent = quillpost_test_support::radicale::send_as_alice(*other_, runtime, "PUT",
                                                                server_->url("/alice/work/" + uid + ".ics"),
                                                                event_text(uid, summary), "text/calendar");
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(sent->status == 201 || sent->status == 204) << sent->status;
  }

  quillpost_net::http::HttpResponse get_on_server(const std::string& path) {
    auto got = quillpost_test_support::radicale::send_as_alice(*other_, runtime, "GET", server_->url(path),
                                                               "", "text/calendar");
    EXPECT_TRUE(got.has_value());
    return got.value_or(quillpost_net::http::HttpResponse{});
  }

  std::vector<std::string> titles() {
    Answer range = call("events.range", R"({"from":"2026-02-01T00:00:00Z","to":"2026-02-02T00:00:00Z"})");
    EXPECT_TRUE(range.ok) << range.json;
    std::vector<std::string> out;
    if (range.ok)
      for (const auto& instance : range.tree()) out.push_back(instance["event"]["title"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The set-up dialog's route: the connection checked, the account saved, its sync (re)started.
  std::string add_account(const std::string& attempt) {
    Answer added = call("accounts.setup", R"({"settings":{"kind":"CalDav","email":"alice@example.test",)"
                                          R"("display_name":"Alice","colour":"#0078d4","sync_window":"All",)"
                                          R"("endpoints":{"caldav_url":")" +
                                              server_->url("/") +
                                              R"("}},"credentials":{"Password":{"username":"alice",)"
                                              R"("password":"secret"}},"attemptId":")" +
                                              attempt + R"(","accountId":null,"profileSelection":null})");
    EXPECT_TRUE(added.ok) << added.json;
    return added.ok ? std::string(added.tree()["id"]) : std::string();
  }

  // The appointments of the day by title, as the calendar shows them.
  std::map<std::string, nlohmann::json> shown() {
    Answer range = call("events.range", R"({"from":"2026-02-01T00:00:00Z","to":"2026-02-02T00:00:00Z"})");
    EXPECT_TRUE(range.ok) << range.json;
    std::map<std::string, nlohmann::json> out;
    if (range.ok)
      for (const auto& instance : range.tree()) out[instance["event"]["title"]] = instance["event"];
    return out;
  }

  // Saves a new title for a shown appointment, as the appointment dialog does.
  Answer retitle(const nlohmann::json& event, const std::string& title) {
    Answer got = call("events.get", R"({"id":")" + std::string(event["id"]) + R"("})");
    EXPECT_TRUE(got.ok) << got.json;
    nlohmann::json draft = {{"id", event["id"]},
                            {"calendar_id", event["calendar_id"]},
                            {"expected_revision", got.tree()["revision"]},
                            {"title", title},
                            {"description", ""},
                            {"location", ""},
                            {"start", "2026-02-01T09:00:00Z"},
                            {"end", "2026-02-01T10:00:00Z"},
                            {"all_day", false},
                            {"attendees", nlohmann::json::array()},
                            {"reminders", nlohmann::json::array()},
                            {"status", "Confirmed"},
                            {"transparency", "Busy"},
                            {"attachments", nlohmann::json::array()}};
    return call("events.upsert", nlohmann::json{{"sendInvites", false}, {"event", draft}}.dump());
  }

  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> sync_scheduler_;
  std::shared_ptr<quillpost_net::http::HttpClient> other_;
};

TEST_F(CalDavRestartTest, AChangeOnTheServerAfterARestartReachesTheCalendar) {
  put_on_server("before-restart", "Planning");
  const std::string account = add_account("caldav-restart-1");
  ASSERT_FALSE(account.empty());
  sync_and_wait(account);
  EXPECT_EQ(titles(), std::vector<std::string>{"Planning"});

  restart_program();
  // Another client changes the calendar while the program starts again.
  put_on_server("after-restart", "Retrospective");
  sync_and_wait(account);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Planning", "Retrospective"}));
}

// An appointment of a CalDAV calendar is not edited here: the edit is refused and the server keeps its text.
// A move of another appointment of the account to its other calendar finishes on the server.
TEST_F(CalDavRestartTest, AnEditIsRefusedAndAMoveToTheOtherCalendarFinishes) {
  put_on_server("clash", "Planning");
  put_on_server("mover", "Retrospective");
  const std::string account = add_account("caldav-conflict-1");
  ASSERT_FALSE(account.empty());
  sync_and_wait(account);
  auto before = shown();
  ASSERT_TRUE(before.contains("Planning") && before.contains("Retrospective"));

  Answer refused = retitle(before["Planning"], "Mine");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.tree()["code"], "Unsupported");
  EXPECT_EQ(refused.tree()["message"],
            "Not supported: Remote calendar writes require durable synchronization");
  sync_and_wait(account);
  EXPECT_NE(get_on_server("/alice/work/clash.ics").body.find("SUMMARY:Planning"), std::string::npos);
  EXPECT_TRUE(shown().contains("Planning"));

  Answer calendars = call("calendars.list");
  ASSERT_TRUE(calendars.ok) << calendars.json;
  std::string shared;
  for (const auto& listed : calendars.tree())
    if (listed["calendar"]["remote"].value("remote_id", "").ends_with("/alice/shared/"))
      shared = listed["calendar"]["id"];
  ASSERT_FALSE(shared.empty()) << calendars.json;
  Answer moved = call("events.move", R"({"ids":[")" + std::string(shown()["Retrospective"]["id"]) +
                                         R"("],"targetCalendarId":")" + shared + R"("})");
  ASSERT_TRUE(moved.ok) << moved.json;
  auto finished = wait_job(moved.tree()["id"]);
  ASSERT_TRUE(finished.has_value()) << "the move stayed queued";
  EXPECT_EQ((*finished)["state"], "done") << finished->dump();
  EXPECT_EQ(get_on_server("/alice/work/mover.ics").status, 404);
}

// An appointment made and moved to another hour in the program's zone UTC, then moved into the CalDAV
// calendar, reaches the server with UTC times: no TZID naming UTC, which a UTC time may not carry.
TEST_F(CalDavRestartTest, AnAppointmentKeptInUtcReachesTheServerWithUtcTimes) {
  const std::string account = add_account("caldav-utc-1");
  ASSERT_FALSE(account.empty());
  sync_and_wait(account);
  Answer calendars = call("calendars.list");
  ASSERT_TRUE(calendars.ok) << calendars.json;
  std::string local;
  std::string work;
  for (const auto& listed : calendars.tree()) {
    const auto& calendar = listed["calendar"];
    if (calendar["account_id"] != account) local = calendar["id"];
    if (calendar["remote"].value("remote_id", "").ends_with("/alice/work/")) work = calendar["id"];
  }
  ASSERT_FALSE(local.empty() || work.empty()) << calendars.json;

  nlohmann::json draft = {{"calendar_id", local},
                          {"creation_token", "utc-appointment-0123456789"},
                          {"title", "Standup"},
                          {"description", ""},
                          {"location", ""},
                          {"start", "2026-02-01T09:00:00Z"},
                          {"end", "2026-02-01T09:30:00Z"},
                          {"all_day", false},
                          {"tz", "UTC"},
                          {"attendees", nlohmann::json::array()},
                          {"reminders", nlohmann::json::array()},
                          {"status", "Confirmed"},
                          {"transparency", "Busy"},
                          {"attachments", nlohmann::json::array()}};
  Answer made = call("events.upsert", nlohmann::json{{"sendInvites", false}, {"event", draft}}.dump());
  ASSERT_TRUE(made.ok) << made.json;
  // Dragged two hours later, as the calendar view saves it.
  draft.erase("creation_token");
  draft["id"] = made.tree()["event"]["id"];
  draft["expected_revision"] = made.tree()["revision"];
  draft["start"] = "2026-02-01T11:00:00Z";
  draft["end"] = "2026-02-01T11:30:00Z";
  Answer dragged = call("events.upsert", nlohmann::json{{"sendInvites", false}, {"event", draft}}.dump());
  ASSERT_TRUE(dragged.ok) << dragged.json;

  Answer moved = call("events.move", R"({"ids":[")" + std::string(draft["id"]) +
                                         R"("],"targetCalendarId":")" + work + R"("})");
  ASSERT_TRUE(moved.ok) << moved.json;
  auto finished = wait_job(moved.tree()["id"]);
  ASSERT_TRUE(finished.has_value()) << "the move stayed queued";
  ASSERT_EQ((*finished)["state"], "done") << finished->dump();
  sync_and_wait(account);
  auto after = shown();
  ASSERT_TRUE(after.contains("Standup"));
  std::string href = after["Standup"]["remote"]["remote_id"];
  if (const auto scheme = href.find("://"); scheme != std::string::npos)
    href = href.substr(href.find('/', scheme + 3));
  const auto on_server = get_on_server(href);
  ASSERT_EQ(on_server.status, 200) << href;
  EXPECT_NE(on_server.body.find("\r\nDTSTART:20260201T110000Z\r\n"), std::string::npos) << on_server.body;
  EXPECT_NE(on_server.body.find("\r\nDTEND:20260201T113000Z\r\n"), std::string::npos) << on_server.body;
  EXPECT_EQ(on_server.body.find("TZID"), std::string::npos) << on_server.body;
}

}  // namespace
}  // namespace quillpost_ipc::testing
