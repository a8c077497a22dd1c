// The "drive." commands and the job commands on save-to-drive jobs, through the bridge, against the fake
// drive and its sign-in server.

#include <cstdlib>
#include <fstream>

#include "bridge_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/fake_drive.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace model = quillpost_contracts::model;
using quillpost_test_support::fake_drive::FakeDrive;
using quillpost_test_support::fake_drive::Node;

// Runs the Drive commands on one stored Corvane account, with the fake acting as both the Drive
// service and the sign-in issuer. Linking goes in a circle: drive.start_link has the opener
// program log an address, last_opened reads it back, the fake authorizes it, and
// complete_drive_sign_in finishes the link with the result. Each test starts unlinked, so one that
// needs the Drive's records calls link() first. Job commands are tested on a job written straight
// into the store, which needs no link.
constexpr const char* kRoot = "f0000000-0000-0000-0000-000000000001";

class DriveCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process, so each SetUp overwrites it to point at the log
    // in its own fixture's directory.
    opened_log = dir.path() / "opened.log";
    ::setenv("QP_XDG_OPEN_LOG", opened_log.c_str(), 1);
    quillpost_core::drive::DriveConfig config;
    config.service_url = fake.origin();
    config.mail_issuer = fake.origin();
    // A test program takes the place of the desktop's opener, so no browser starts and the address
    // can be read from the log.
    config.opener = std::string(QP_FAKE_BIN_DIR) + "/xdg-open";
    config.trusted_hosts = {"localhost", "example.test"};
    drive_state = std::make_shared<quillpost_core::drive::DriveState>(config);
    install_core();
    quillpost_contracts::support::AccountSettings settings;
    settings.kind = model::AccountKind::Corvane;
    settings.email = "user@corvane.test";
    settings.display_name = "Work";
    settings.colour = "#112233";
    auto added = quillpost_store::add_account(core().store(), settings, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    // The store chooses the row id, so it is kept here as the decimal text that args() puts
    // between quotes.
    account = std::to_string(added->id.value());
  }

  // Gives the newest address when several were opened, and an empty string when the log does not
  // exist or has no lines.
  std::string last_opened() const {
    std::ifstream in(opened_log);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }

  // `more` is raw JSON text, one or more members without braces or a leading comma, and nothing in
  // it is escaped. For account 1, args(R"("days":30)") gives {"account":"1","days":30}.
  std::string args(const std::string& more = "") const {
    return R"({"account":")" + account + "\"" + (more.empty() ? "" : "," + more) + "}";
  }

  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT in here returns from the
  // helper alone and the test would go on unlinked.
  void link() {
    ASSERT_TRUE(call("drive.start_link", args()).ok);
    auto done = run(quillpost_core::drive::complete_drive_sign_in(core(), fake.authorize(last_opened())));
    ASSERT_TRUE(done) << done.error().message;
  }

  // Constructed with the fixture, so its origin is known by the time SetUp writes it into the
  // configuration.
  FakeDrive fake;
  std::filesystem::path opened_log;
  std::string account;
};

TEST_F(DriveCommandsTest, TheLinkCommandsAnswerTheLinkStatus) {
  auto status = call("drive.status", args());
  ASSERT_TRUE(status.ok) << status.json;
  // Before any drive.set_url the address shown is the configured service_url.
  EXPECT_EQ(status.json,
            R"({"url":")" + fake.origin() + R"(","linked_as":null,"linking":false,"error":null})");

  auto refused = call("drive.set_url", args(R"("url":"http://drive.example.test")"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.tree()["message"], "Enter a Drive HTTPS URL without sign-in details or a query");

  auto started = call("drive.start_link", args());
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.tree()["linking"], true);
  auto done = run(quillpost_core::drive::complete_drive_sign_in(core(), fake.authorize(last_opened())));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(call("drive.status", args()).tree()["linked_as"], "user@corvane.test");

  // The trailing slash is dropped from the stored address, and changing the address keeps the
  // existing link.
  auto moved = call("drive.set_url", args(R"("url":"https://drive.example.test/")"));
  ASSERT_TRUE(moved.ok) << moved.json;
  EXPECT_EQ(moved.tree()["url"], "https://drive.example.test");
  EXPECT_EQ(moved.tree()["linked_as"], "user@corvane.test");

  auto unlinked = call("drive.unlink", args());
  ASSERT_TRUE(unlinked.ok) << unlinked.json;
  EXPECT_EQ(unlinked.tree()["linked_as"], nullptr);
}

TEST_F(DriveCommandsTest, ThePickerCommandsAnswerTheDrivesRecords) {
  ASSERT_NO_FATAL_FAILURE(link());
  fake.add_space("s0000000-0000-0000-0000-000000000001", "Mine", "personal", kRoot);
  fake.add_node(Node{kRoot, "s", std::nullopt, "Root", "folder", ""});
  fake.add_node(Node{"a0000000-0000-0000-0000-000000000001", "s", kRoot, "a.txt", "file", "aa"});
  fake.add_node(Node{"a0000000-0000-0000-0000-000000000002", "s", kRoot, "b.txt", "file", "bbb"});
  // The third file is there to force a second page, as the fake answers two nodes at a time.
  fake.add_node(Node{"a0000000-0000-0000-0000-000000000003", "s", kRoot, "c.txt", "file", "c"});

  auto spaces = call("drive.spaces", args());
  ASSERT_TRUE(spaces.ok) << spaces.json;
  EXPECT_EQ(spaces.json, R"([{"id":"s0000000-0000-0000-0000-000000000001","name":"Mine","kind":"personal",)"
                         R"("permission":"write","root_node_id":")" +
                             std::string(kRoot) + R"("}])");

  auto first = call("drive.children", args(R"("folder":")" + std::string(kRoot) + "\""));
  ASSERT_TRUE(first.ok) << first.json;
  // The answer is a pair, not a list of two nodes: element 0 holds the page's nodes and element 1
  // the token of the next page, which is null on the last one.
  ASSERT_EQ(first.tree().size(), 2u);
  EXPECT_EQ(first.tree()[0].size(), 2u);
  EXPECT_EQ(first.tree()[0][0]["parent_id"], kRoot);
  EXPECT_EQ(first.tree()[1], "page-2");
  auto last =
      call("drive.children", args(R"("folder":")" + std::string(kRoot) + R"(","pageToken":"page-2")"));
  ASSERT_TRUE(last.ok) << last.json;
  EXPECT_EQ(last.tree()[0][0]["name"], "c.txt");
  EXPECT_EQ(last.tree()[1], nullptr);

  auto found = call("drive.search", args(R"("query":"b.t")"));
  ASSERT_TRUE(found.ok) << found.json;
  ASSERT_EQ(found.tree().size(), 1u);
  // The size is that of the node's content, "bbb". Unlike drive.children, a search answers a plain
  // array without a page token.
  EXPECT_EQ(found.tree()[0]["size_bytes"], 3);

  // 30 is the highest number of days taken and 31 the first one refused. The fake puts the days at
  // the end of the link, which shows that they reached it.
  auto link = call("drive.create_link", args(R"("node":"a0000000-0000-0000-0000-000000000002","days":30)"));
  ASSERT_TRUE(link.ok) << link.json;
  EXPECT_EQ(link.tree(), fake.origin() + "/s/a0000000-0000-0000-0000-000000000002/30");
  auto too_long =
      call("drive.create_link", args(R"("node":"a0000000-0000-0000-0000-000000000002","days":31)"));
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.tree()["message"], "Choose 1 to 30 days");

  auto recent = call("drive.recent_folders", args());
  ASSERT_TRUE(recent.ok) << recent.json;
  EXPECT_EQ(recent.json, "[]");
}

TEST_F(DriveCommandsTest, SavingNeedsALinkedDriveAndJobCommandsControlDriveJobs) {
  auto unlinked = call("drive.save_messages", args(R"("ids":["1"],"folder":")" + std::string(kRoot) + "\""));
  EXPECT_FALSE(unlinked.ok);
  EXPECT_EQ(unlinked.tree()["message"], "Link Corvane Drive first");
  // The account is still unlinked here, yet the answer is about the selection: the number of ids
  // is checked before the link.
  auto empty = call("drive.save_messages", args(R"("ids":[],"folder":")" + std::string(kRoot) + "\""));
  EXPECT_EQ(empty.tree()["message"], "Select 1 to 50 messages");

  // A recorded drive job that stopped: pause and resume follow the drive's rules, and a retry starts
  // again from the first message.
  model::Scope scope;
  scope.account_id = quillpost_contracts::identity::LocalId::from_row(std::stoll(account));
  // The job looks as if it had stopped halfway, with one completed and an error text, so that the
  // retry below has something to reset.
  auto options = quillpost_contracts::json::read_json<model::JsonValue>(
      R"({"completed":1,"duplicates":0,"errors":["Drive is full"],"folder_id":")" + std::string(kRoot) +
      R"(","ids":["5"]})");
  ASSERT_TRUE(options);
  auto job =
      quillpost_store::create_job(core().store(), model::JobKind::SaveDrive, scope, scope, *options, 1);
  ASSERT_TRUE(job.has_value());
  const std::string id = R"({"id":")" + std::to_string(job->id.value()) + "\"}";
  EXPECT_EQ(call("jobs.pause", id).json, "null");
  auto detail = call("jobs.get", id);
  ASSERT_TRUE(detail.ok) << detail.json;
  EXPECT_EQ(detail.tree()["job"]["state"], "paused");
  auto retried = call("jobs.retry_failed", id);
  ASSERT_TRUE(retried.ok) << retried.json;
  EXPECT_EQ(retried.json, "null");
  auto after = call("jobs.get", id).tree()["job"];
  EXPECT_EQ(after["state"], "queued");
  // The retry set completed back from 1 to 0 and put a null where "Drive is full" stood. The job
  // is queued again although it was paused, not failed.
  EXPECT_EQ(after["options"]["completed"], 0);
  EXPECT_EQ(after["options"]["errors"], nlohmann::json::array({nullptr}));
  EXPECT_EQ(call("jobs.cancel", id).json, "null");
  EXPECT_EQ(call("jobs.get", id).tree()["job"]["state"], "cancelled");
  // Resuming a cancelled Drive job takes it up again.
  auto resumed = call("jobs.resume", id);
  ASSERT_TRUE(resumed.ok) << resumed.json;
  EXPECT_EQ(resumed.json, "null");
  EXPECT_EQ(call("jobs.get", id).tree()["job"]["state"], "queued");
}

}  // namespace
}  // namespace quillpost_ipc::testing
