#include "quillpost_agents/agent_commands.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_keychain.hpp"
#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "temp_directory.hpp"

namespace quillpost_agents::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AgentCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_->directory = root_ / "agent-access";
    runtime_->profile_key = std::string(64, 'a');
    runtime_->credentials = keychain_;
    runtime_->pool = &rt_.blocking_pool();
    runtime_->clock = &clock_;
    auto journal = open_journal(runtime_->directory);
    ASSERT_TRUE(journal.has_value());
    runtime_->journal = std::move(*journal);
    runtime_->server_running = [running = running_] { return running->load(); };
  }
  void TearDown() override { rt_.stop(); }

  Result create(json input, std::string window = "settings") {
    return rt_.block_on(agents_create_grant(runtime_, std::move(window), std::move(input)));
  }
  std::string entry(const std::string& id, const std::string& token) const {
    return connection_token_entry_name(runtime_->profile_key, id, sha256_hex(token));
  }
  // The text of the first column of the first row, through a second connection.
  std::string sql(const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((runtime_->directory / kJournalFileName).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << statement;
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  bool authenticates(const std::string& token) {
    return find_grant_by_token(*runtime_->journal, token).has_value();
  }

  quillpost_platform::ManualClock clock_;
  quillpost_platform::Runtime rt_;
  testing::TempDirectory temp_{"agent-commands"};
  const fs::path root_ = temp_.path();
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  std::shared_ptr<AgentAccessRuntime> runtime_ = std::make_shared<AgentAccessRuntime>();
  /// Whether the server's accept loop runs.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(AgentCommandsTest, EveryCommandServesOnlyTheSettingsWindow) {
  const quillpost_core::CoreError wrong =
      quillpost_core::core_error("Forbidden", "Manage agent access in Quillpost Settings.", false);
  const json input = json{{"name", "Agent"}};
  for (const std::string window : {"main", "compose-1", "Settings", ""}) {
    EXPECT_EQ(rt_.block_on(agents_status(runtime_, window)).error(), wrong) << window;
    EXPECT_EQ(create(input, window).error(), wrong) << window;
    EXPECT_EQ(rt_.block_on(agents_update_grant(runtime_, window, "x", input)).error(), wrong) << window;
    EXPECT_EQ(rt_.block_on(agents_rotate_token(runtime_, window, "x")).error(), wrong) << window;
    EXPECT_EQ(rt_.block_on(agents_revoke_grant(runtime_, window, "x")).error(), wrong) << window;
    EXPECT_EQ(rt_.block_on(agents_connection(runtime_, window, "x")).error(), wrong) << window;
    EXPECT_EQ(rt_.block_on(agents_repair_journal(runtime_, window)).error(), wrong) << window;
  }
  EXPECT_TRUE(list_grants(*runtime_->journal).value().empty());
  EXPECT_TRUE(keychain_->entries().empty());
}

// Every command but the status needs agent access running: a server whose accept loop ended, or one that
// runs without its journal, refuses them with what the person should do; the status still reports.
TEST_F(AgentCommandsTest, CommandsNeedAgentAccessRunning) {
  auto created = create(json{{"name", "Agent"}});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const std::string id = created->at("grant").at("id");
  const auto refusals = [&] {
    return std::vector<Result>{
        create(json{{"name", "Second"}}),
        rt_.block_on(agents_update_grant(runtime_, "settings", id, json{{"name", "B"}})),
        rt_.block_on(agents_rotate_token(runtime_, "settings", id)),
        rt_.block_on(agents_revoke_grant(runtime_, "settings", id)),
        rt_.block_on(agents_connection(runtime_, "settings", id)),
        rt_.block_on(agents_review_approval(runtime_, "settings", "x", true))};
  };
  const quillpost_core::CoreError not_running =
      quillpost_core::core_error("Protocol", "Agent access is not running. Restart Quillpost.", false);
  const quillpost_core::CoreError unavailable = quillpost_core::core_error(
      "Protocol", "Agent access is unavailable. Restart Quillpost and check its local configuration.", false);

  running_->store(false);
  for (const auto& refused : refusals()) EXPECT_EQ(refused.error(), not_running);
  auto status = rt_.block_on(agents_status(runtime_, "settings"));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->at("running").get<bool>()) << "the loop has ended";
  EXPECT_EQ(status->at("grants").size(), 1u) << "the page still shows the grants";
  EXPECT_FALSE(list_grants(*runtime_->journal).value().at(0).revoked) << "nothing was changed";

  running_->store(true);
  runtime_->journal.reset();
  for (const auto& refused : refusals()) EXPECT_EQ(refused.error(), unavailable);
  // Without its journal the status still answers, with nothing to choose from.
  auto journal_gone = rt_.block_on(agents_status(runtime_, "settings"));
  ASSERT_TRUE(journal_gone.has_value()) << journal_gone.error().message;
  EXPECT_TRUE(journal_gone->at("running").get<bool>());
  for (const char* collection : {"accounts", "approvals", "audit", "folders", "grants"})
    EXPECT_TRUE(journal_gone->at(collection).empty()) << collection;

  runtime_->server_running = nullptr;  // never started
  runtime_->error = "The local agent connection could not start.";
  for (const auto& refused : refusals()) EXPECT_EQ(refused.error(), not_running);
  auto failed_start = rt_.block_on(agents_status(runtime_, "settings"));
  ASSERT_TRUE(failed_start.has_value()) << failed_start.error().message;
  EXPECT_FALSE(failed_start->at("running").get<bool>());
  EXPECT_EQ(failed_start->at("error"), "The local agent connection could not start.");
  for (const char* collection : {"accounts", "approvals", "audit", "folders", "grants"})
    EXPECT_TRUE(failed_start->at(collection).empty()) << collection;
  EXPECT_TRUE(failed_start->at("profiles").at("profiles").empty());
}

// The grant input that the caller could not convert is refused, after the window and availability checks
// and before anything is read or written.
TEST_F(AgentCommandsTest, InputThatCouldNotBeConvertedIsRefused) {
  const json discarded(json::value_t::discarded);
  const quillpost_core::CoreError invalid =
      quillpost_core::core_error("Protocol", "Invalid agent management input", false);
  {
    // Refused before the journal's lock is asked for: another holder of the lock does not delay it.
    auto held = runtime_->lock.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(create(discarded).error(), invalid);
    EXPECT_EQ(rt_.block_on(agents_update_grant(runtime_, "settings", "nobody", discarded)).error(), invalid);
  }
  EXPECT_EQ(create(discarded, "main").error().code.name(), "Forbidden");
  running_->store(false);
  EXPECT_EQ(create(discarded).error().message, "Agent access is not running. Restart Quillpost.");
  EXPECT_TRUE(list_grants(*runtime_->journal).value().empty());
}

TEST_F(AgentCommandsTest, CreateStoresTheTokenInTheKeychainAndOnlyItsDigestInTheJournal) {
  auto created = create(json{{"name", " Editor "}, {"permissions", {{"drafts", true}}}});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const std::string token = created->at("token");
  const json grant = created->at("grant");
  EXPECT_EQ(grant.at("name"), "Editor");
  EXPECT_EQ(grant.at("account_scope"), "all");
  EXPECT_EQ(grant.at("token_generation"), 0);
  EXPECT_EQ(keychain_->entries(),
            (std::map<std::string, std::string>{{entry(grant.at("id"), token), token}}));
  EXPECT_EQ(grant_token_hash(*runtime_->journal, grant.at("id").get<std::string>()).value(),
            sha256_hex(token));
  EXPECT_TRUE(authenticates(token));
  const auto audit = recent_audit_entries(*runtime_->journal).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].at("tool"), "grant.create");
  EXPECT_EQ(audit[0].dump().find(token), std::string::npos) << "the token never reaches the audit";

  keychain_->failing = true;
  EXPECT_EQ(create(json{{"name", "Second"}}).error(), credential_vault_unavailable());
  EXPECT_EQ(list_grants(*runtime_->journal).value().size(), 1u) << "nothing saved when the vault refuses";
  keychain_->failing = false;
  EXPECT_EQ(create(json{{"name", ""}}).error().message, "Choose a name and between 1 and 100 accounts");
  EXPECT_EQ(create(json("x")).error().message, "Invalid agent request fields");
}

TEST_F(AgentCommandsTest, RevokedGrantsCountTowardTheCap) {
  for (std::size_t i = 0; i + 1 < kMaxActiveGrants; ++i) {
    Grant g;
    g.id = "g" + std::to_string(i);
    g.name = "Old";
    g.account_scope = AccountScope::All;
    g.created_at = "2025-01-01T00:00:00+00:00";
    g.revoked = i < 10;
    ASSERT_TRUE(save_grant(*runtime_->journal, g, sha256_hex(g.id)).has_value());
  }
  EXPECT_TRUE(create(json{{"name", "New"}}).has_value()) << "99 stored grants leave room for one";
  auto over = create(json{{"name", "One too many"}});
  ASSERT_FALSE(over.has_value()) << "ten of the 100 stored grants are revoked, and they count";
  EXPECT_EQ(over.error().message, "At most 100 agent connections are supported");
}

TEST_F(AgentCommandsTest, RotationReplacesTheTokenAndReportsALeftoverEntry) {
  auto created = create(json{{"name", "Agent"}});
  ASSERT_TRUE(created.has_value());
  const std::string id = created->at("grant").at("id");
  const std::string first = created->at("token");

  auto rotated = rt_.block_on(agents_rotate_token(runtime_, "settings", id));
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message;
  const std::string second = rotated->at("token");
  EXPECT_EQ(rotated->at("grant").at("token_generation"), 1);
  EXPECT_FALSE(rotated->at("credential_cleanup_pending").get<bool>());
  EXPECT_FALSE(authenticates(first));
  EXPECT_TRUE(authenticates(second));
  EXPECT_EQ(keychain_->entries(), (std::map<std::string, std::string>{{entry(id, second), second}}));

  keychain_->failing_removal = true;
  auto third = rt_.block_on(agents_rotate_token(runtime_, "settings", id));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->at("credential_cleanup_pending").get<bool>());
  EXPECT_TRUE(authenticates(third->at("token").get<std::string>()));
  EXPECT_FALSE(authenticates(second));

  keychain_->failing = true;
  EXPECT_EQ(rt_.block_on(agents_rotate_token(runtime_, "settings", id)).error(),
            credential_vault_unavailable());
  EXPECT_TRUE(authenticates(third->at("token").get<std::string>())) << "a refused rotation changes nothing";
  EXPECT_EQ(rt_.block_on(agents_rotate_token(runtime_, "settings", "nobody")).error(), forbidden_error());
}

TEST_F(AgentCommandsTest, RevocationSucceedsWithALockedKeychain) {
  auto created = create(json{{"name", "Agent"}});
  ASSERT_TRUE(created.has_value());
  const std::string id = created->at("grant").at("id");
  const std::string token = created->at("token");
  keychain_->failing = true;
  auto revoked = rt_.block_on(agents_revoke_grant(runtime_, "settings", id));
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message;
  EXPECT_EQ(*revoked, (json{{"revoked", true}, {"credential_cleanup_pending", true}}));
  EXPECT_FALSE(authenticates(token));
  EXPECT_EQ(keychain_->entries().size(), 1u) << "the entry stays behind";
  keychain_->failing = false;
  EXPECT_EQ(rt_.block_on(agents_update_grant(runtime_, "settings", id, json{{"name", "Again"}})).error(),
            forbidden_error());
  EXPECT_EQ(rt_.block_on(agents_connection(runtime_, "settings", id)).error(), forbidden_error());
  EXPECT_EQ(rt_.block_on(agents_rotate_token(runtime_, "settings", id)).error(), forbidden_error());
}

TEST_F(AgentCommandsTest, ConnectionShowsTheStoredTokenOrAsksForRotation) {
  auto created = create(json{{"name", "Agent"}});
  ASSERT_TRUE(created.has_value());
  const std::string id = created->at("grant").at("id");
  const std::string token = created->at("token");
  auto shown = rt_.block_on(agents_connection(runtime_, "settings", id));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->at("token"), token);
  EXPECT_TRUE(shown->at("retrievable").get<bool>());
  EXPECT_FALSE(shown->at("rotation_required").get<bool>());

  keychain_->put(entry(id, token), std::string(64, '0'));
  EXPECT_EQ(rt_.block_on(agents_connection(runtime_, "settings", id)).error().message,
            "The stored connection token does not match this grant. Rotate it in Settings.");
  keychain_->erase(entry(id, token));
  auto lost = rt_.block_on(agents_connection(runtime_, "settings", id));
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->at("token").is_null());
  EXPECT_TRUE(lost->at("rotation_required").get<bool>());
  EXPECT_TRUE(authenticates(token)) << "an agent that holds the token keeps working";
}

TEST_F(AgentCommandsTest, UpdateKeepsCreationTimeAndGenerationAndVoidsPendingApprovals) {
  auto created = create(json{{"name", "Agent"}});
  ASSERT_TRUE(created.has_value());
  const std::string id = created->at("grant").at("id");
  ASSERT_TRUE(rt_.block_on(agents_rotate_token(runtime_, "settings", id)).has_value());
  sql("INSERT INTO approvals VALUES ('a1', '" + id + "', '{\"status\":\"pending\",\"text\":\"hello\"}')");
  auto updated = rt_.block_on(agents_update_grant(
      runtime_, "settings", id, json{{"name", "Renamed"}, {"permissions", {{"calendar", true}}}}));
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  EXPECT_EQ(updated->at("name"), "Renamed");
  EXPECT_EQ(updated->at("created_at"), created->at("grant").at("created_at"));
  EXPECT_EQ(updated->at("token_generation"), 1);
  EXPECT_TRUE(updated->at("permissions").at("calendar").get<bool>());
  EXPECT_EQ(sql("SELECT body FROM approvals WHERE id = 'a1'"), R"({"status":"invalidated"})")
      << "a changed grant voids the sends it had asked for";
  // An update leaves the token hash alone and does not read it either.
  sql("UPDATE grants SET token_hash = x'00' WHERE id = '" + id + "'");
  auto unreadable_hash = rt_.block_on(agents_update_grant(runtime_, "settings", id, json{{"name", "Again"}}));
  ASSERT_TRUE(unreadable_hash.has_value()) << unreadable_hash.error().message;
  EXPECT_EQ(unreadable_hash->at("name"), "Again");
  EXPECT_EQ(rt_.block_on(agents_update_grant(runtime_, "settings", "nobody", json{{"name", "x"}})).error(),
            forbidden_error());
}

TEST_F(AgentCommandsTest, ADamagedJournalIsMovedAsideFromTheSettingsWindow) {
  ASSERT_TRUE(create(json{{"name", "Agent"}}).has_value());
  EXPECT_EQ(rt_.block_on(agents_repair_journal(runtime_, "settings")).error().message,
            "The agent journal is not damaged")
      << "a journal that reads keeps its grants";

  // A journal that opens but cannot be read answers the status with its error, never with empty lists.
  sql("UPDATE grants SET body='{'");
  EXPECT_EQ(rt_.block_on(agents_status(runtime_, "settings")).error(), journal_unavailable());
  auto fixed = rt_.block_on(agents_repair_journal(runtime_, "settings"));
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message;
  ASSERT_TRUE(rt_.block_on(agents_status(runtime_, "settings")).has_value());
  ASSERT_TRUE(create(json{{"name", "Agent"}}).has_value());

  runtime_->journal.reset();
  {
    std::ofstream damaged(runtime_->directory / kJournalFileName, std::ios::trunc);
    damaged << std::string(4096, 'x');
  }
  fs::remove(runtime_->directory / "agent-access.sqlite-wal");
  fs::remove(runtime_->directory / "agent-access.sqlite-shm");
  ASSERT_FALSE(open_journal(runtime_->directory).has_value());

  auto repaired = rt_.block_on(agents_repair_journal(runtime_, "settings"));
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_TRUE(fs::exists(runtime_->directory / repaired->at("moved_to").get<std::string>()));
  auto status = rt_.block_on(agents_status(runtime_, "settings"));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->at("grants").empty());
  EXPECT_TRUE(create(json{{"name", "Again"}}).has_value()) << "grants are created again";
}

}  // namespace
}  // namespace quillpost_agents::commands
