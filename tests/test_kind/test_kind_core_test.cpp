// An account of the test-only kind through the core and its own scheduler, as the desktop drives them:
// added with its settings and password, synchronised, a message flagged, moved to the archive, deleted to
// the trash and then for good. Each step is checked in the store and on the kind's fake service.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_mail_service.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_ipc/command_bridge.hpp"
#include "quillpost_ipc/page_kinds.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "synced_core_harness.hpp"
#include "test_kind_provider.hpp"
#include "test_kind_record.hpp"

// The kind joins the program's registry of kinds for this binary.
const quillpost_contracts::provider::AccountKindRegistration kTestKindRecord{
    &quillpost_test_kind::test_account_kind};

namespace {

namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using quillpost_test_kind::FakeMailService;
using quillpost_test_kind::kTestKind;

class TestKindCoreTest : public quillpost_sync::testing::SyncedCoreHarness {
 protected:
  void SetUp() override {
    quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
    auto providers = std::make_shared<quillpost_core::DefaultProviderFactory>();
    providers->register_kind(kTestKind, &quillpost_test_kind::make_test_kind_provider);
    open_with(std::move(providers));
    admit_the_kind_in_the_store();
  }

  /// The store takes only the kinds its accounts table names. A kind of the program's own joins it by a
  /// schema change that widens that list; this test makes the change on its throw-away store the way
  /// SQLite documents for a CHECK constraint (no stored row is touched), and moves the schema version on
  /// so that the store's open connections read the table again.
  void admit_the_kind_in_the_store() {
    const std::int64_t version = query_int("PRAGMA schema_version");
    exec_sql(
        "PRAGMA writable_schema=ON;"
        "UPDATE sqlite_schema SET sql=replace(sql,'''graph'',''local'')','''graph'',''local'',''testkind'')')"
        " WHERE type='table' AND name='accounts';"
        "PRAGMA writable_schema=OFF;"
        "PRAGMA schema_version=" +
        std::to_string(version + 1) + ";");
    ASSERT_EQ(
        query_int("SELECT count(*) FROM sqlite_schema WHERE name='accounts' AND sql LIKE '%''testkind''%'"),
        1);
  }

  std::int64_t add_account() {
    qc::support::AccountSettings settings;
    settings.kind = kTestKind;
    settings.email = "alice@example.test";
    settings.display_name = "Alice";
    settings.colour = "#112233";
    settings.endpoints[std::string(quillpost_test_kind::kTestKindUrl)] = service.url("/");
    return add(settings, qc::support::Credentials::password("alice", "secret"));
  }

  /// Synchronisation passes until `done` holds, at most ten.
  bool passes_until(std::int64_t account, const std::function<bool()>& done) {
    for (int pass = 0; pass < 10; ++pass) {
      if (done()) return true;
      sync_and_wait(account);
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }

  std::int64_t message_row(const std::string& remote_id) {
    return query_int("SELECT id FROM messages WHERE remote_id='" + remote_id + "'");
  }
  /// How many rows the store files the message under in the folder of that server id.
  std::int64_t rows_in(const std::string& folder, const std::string& remote_id) {
    return query_int(
        "SELECT count(*) FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.remote_id='" + folder +
        "' AND m.remote_id='" + remote_id + "'");
  }
  std::int64_t folder_row(std::int64_t account, const std::string& remote_id) {
    return query_int("SELECT id FROM folders WHERE account_id=" + std::to_string(account) +
                     " AND remote_id='" + remote_id + "'");
  }

  FakeMailService service{"alice", "secret"};
};

class NoEvents final : public quillpost_ipc::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

TEST_F(TestKindCoreTest, AddedSynchronisedFlaggedMovedAndDeleted) {
  const auto kept = service.add_message("inbox", "Kept", {.seen = true});
  const auto filed = service.add_message("inbox", "Filed");

  const std::int64_t account = add_account();
  ASSERT_GT(account, 0);
  EXPECT_EQ(
      query_int("SELECT count(*) FROM accounts WHERE id=" + std::to_string(account) + " AND kind='testkind'"),
      1);

  // The first pass lists the folders and brings both messages with their flags.
  sync_and_wait(account);
  EXPECT_EQ(query_int("SELECT count(*) FROM folders WHERE account_id=" + std::to_string(account) +
                      " AND remote_id IN ('inbox','archive','trash')"),
            3);
  EXPECT_EQ(query_int("SELECT role='archive' FROM folders WHERE account_id=" + std::to_string(account) +
                      " AND remote_id='archive'"),
            1);
  ASSERT_EQ(rows_in("inbox", kept), 1);
  ASSERT_EQ(rows_in("inbox", filed), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE remote_id='" + kept + "'"), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE remote_id='" + filed + "'"), 0);

  // Flagging is kept at once and reaches the server with the next pass.
  auto flagged = run(quillpost_core::set_message_flags(core(), {LocalId::from_row(message_row(filed))}, [] {
    qc::support::FlagsPatch p;
    p.flagged = true;
    return p;
  }()));
  ASSERT_TRUE(flagged) << flagged.error().message;
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE remote_id='" + filed + "'"), 1);
  ASSERT_TRUE(passes_until(account, [&] { return service.message(filed)->flags.flagged; }));
  EXPECT_FALSE(service.message(filed)->flags.seen);
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE remote_id='" + filed + "'"), 1);

  // A move to the archive is carried out by the server, keeping the message's id.
  auto moved = run(quillpost_core::mail_actions::move_messages(
      core(), {LocalId::from_row(message_row(filed))}, LocalId::from_row(folder_row(account, "archive"))));
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_TRUE(passes_until(account, [&] {
    return service.message(filed)->folder == "archive" && rows_in("archive", filed) == 1 &&
           rows_in("inbox", filed) == 0;
  }));
  EXPECT_EQ(service.ids_in("inbox"), std::vector<std::string>{kept});
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE remote_id='" + filed + "'"), 1);
  if (moved->has_value()) {
    auto job = run(quillpost_core::get_job(core(), (*moved)->id));
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->state, qc::model::JobState::Done) << job->error.value_or("");
  }

  // Deleting moves it to the trash; deleting it there takes it off the server.
  auto trashed = run(quillpost_core::mail_actions::delete_messages(
      core(), {LocalId::from_row(message_row(filed))}, /*permanent=*/false));
  ASSERT_TRUE(trashed) << trashed.error().message;
  ASSERT_TRUE(passes_until(
      account, [&] { return service.message(filed)->folder == "trash" && rows_in("trash", filed) == 1; }));
  auto destroyed = run(quillpost_core::mail_actions::delete_messages(
      core(), {LocalId::from_row(message_row(filed))}, /*permanent=*/true));
  ASSERT_TRUE(destroyed) << destroyed.error().message;
  ASSERT_TRUE(passes_until(account, [&] {
    return !service.message(filed) &&
           query_int("SELECT count(*) FROM messages WHERE remote_id='" + filed + "'") == 0;
  }));

  // The other message went through all of it untouched, on the server and in the store.
  ASSERT_TRUE(service.message(kept));
  EXPECT_EQ(service.message(kept)->folder, "inbox");
  EXPECT_EQ(service.message(kept)->flags, (FakeMailService::Flags{.seen = true}));
  EXPECT_EQ(rows_in("inbox", kept), 1);
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE remote_id='" + kept + "'"), 0);
}

TEST_F(TestKindCoreTest, ChangesMadeOnTheServerReachTheStore) {
  const auto id = service.add_message("inbox", "Elsewhere");
  const std::int64_t account = add_account();
  ASSERT_GT(account, 0);
  sync_and_wait(account);
  ASSERT_EQ(rows_in("inbox", id), 1);

  // Another device reads the message, then files it in the archive; a new one arrives.
  service.set_flags(id, {.seen = true});
  sync_and_wait(account);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE remote_id='" + id + "'"), 1);
  service.move(id, "archive");
  const auto arrived = service.add_message("inbox", "Arrived");
  sync_and_wait(account);
  EXPECT_EQ(rows_in("inbox", arrived), 1);
  EXPECT_EQ(rows_in("inbox", id), 0);
  EXPECT_EQ(rows_in("archive", id), 1);
}

// The page's tests render the kind's account from a file of what the back end sends for it and of the
// kind's entry in the page's table: the command the page lists accounts with must answer exactly that for
// an account added and synchronised here, and the entry must be what the kind's record gives the page.
TEST_F(TestKindCoreTest, ThePageReceivesTheAccountItsTestsRender) {
  const std::int64_t account = add_account();
  ASSERT_GT(account, 0);
  sync_and_wait(account);

  quillpost_ipc::CommandBridge bridge(runtime, std::make_shared<NoEvents>());
  bridge.install_core(core());
  std::promise<quillpost_ipc::Reply> answered;
  auto reply = answered.get_future();
  ASSERT_TRUE(bridge.invoke("main", "accounts.list", "{}",
                            [&answered](quillpost_ipc::Reply r) { answered.set_value(std::move(r)); }));
  const auto listed = reply.get();
  ASSERT_TRUE(listed.ok) << listed.json;
  const auto accounts = nlohmann::json::parse(listed.json);
  const auto mine = std::find_if(accounts.begin(), accounts.end(),
                                 [&](const auto& a) { return a.at("id") == std::to_string(account); });
  ASSERT_NE(mine, accounts.end()) << listed.json;

  std::ifstream in(std::filesystem::path(QP_TEST_KIND_DIR) / "web/test_kind_account.json");
  ASSERT_TRUE(in);
  const auto fixture = nlohmann::json::parse(in);
  for (const char* field : {"kind", "capabilities"}) EXPECT_EQ(mine->at(field), fixture.at(field)) << field;
  EXPECT_FALSE(mine->contains("behaviour")) << "the page takes it from its table of kinds";
  const auto kind = quillpost_test_kind::test_account_kind();
  EXPECT_EQ(
      nlohmann::json::parse(quillpost_contracts::json::to_json_text(quillpost_ipc::page_behaviour(kind))),
      fixture.at("behaviour"));
}

}  // namespace
