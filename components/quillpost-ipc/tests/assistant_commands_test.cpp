// "ai.assistant_rules" and "ai.assistant_update_rules" through the command bridge.

#include <gtest/gtest.h>

#include <string>

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

// Sends its calls from the settings window by default, so a test that wants another window must
// name BridgeFixture::call and pass the window itself.
class AssistantCommandsTest : public BridgeFixture {
 protected:
  // The base constructor has already made the bridge at this point, which install_core needs. A
  // fatal failure in here keeps GoogleTest from running the test body.
  AssistantCommandsTest() { install_core(); }

  // The settings window, the only one the rules commands serve.
  Answer call(std::string_view command, std::string_view payload = "{}") {
    // The two-argument call hides the one in the base class, so the qualified name is required to
    // reach the overload that takes a window.
    return BridgeFixture::call(command, payload, "settings");
  }

  // The generation is the one the caller believes is stored. The allowlist is spliced in as raw
  // JSON and must be a complete array. Drafts are switched on, unlike in the rules of a new store,
  // so a save really changes something.
  static std::string rules(std::uint64_t generation, const std::string& allowlist = "[]") {
    return R"({"generation":)" + std::to_string(generation) +
           R"(,"auto_create_drafts":true,"auto_create_events":false,"auto_send_invitations":false,)"
           R"("auto_send_mail":false,"send_account_ids":[],"send_allowlist":)" +
           allowlist + R"(,"daily_send_limit":0})";
  }
};

// The stored generation moves 0, 1, 2 over two saves; each save sends the current number and gets
// the next one back. The refusals that follow must leave it at 2.
TEST_F(AssistantCommandsTest, RulesLoadAndSaveWithTheirGeneration) {
  Answer first = call("ai.assistant_rules");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(
      first.json,
      R"({"generation":0,"auto_create_drafts":false,"auto_create_events":false,"auto_send_invitations":false,)"
      R"("auto_send_mail":false,"send_account_ids":[],"send_allowlist":[],"daily_send_limit":0})");

  Answer saved = call("ai.assistant_update_rules", R"({"rules":)" + rules(0, R"(["@Example.org"])") + "}");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.tree()["generation"], 1);
  EXPECT_EQ(saved.tree()["send_allowlist"][0], "@Example.org");
  // Compares the whole text: a load answers exactly what the save answered, with the address still
  // in the case it was typed in.
  EXPECT_EQ(call("ai.assistant_rules").json, saved.json);

  // A second save completes too: the command does not take the assistant lock around the save's own.
  Answer again = call("ai.assistant_update_rules", R"({"rules":)" + rules(1) + "}");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.tree()["generation"], 2);

  struct Case {
    std::string name;
    std::string payload;
    std::string message;
  };
  // The first payload sends generation 1 while 2 is stored. The second sends the current 2, so its
  // refusal can only come from the wildcard entry.
  const std::vector<Case> refusals = {
      {"stale", R"({"rules":)" + rules(1) + "}",
       "Assistant rules changed on this computer. Reload them first"},
      {"check", R"({"rules":)" + rules(2, R"(["@*.example.org"])") + "}",
       "Check the assistant automation rules"},
  };
  for (const auto& c : refusals) {
    Answer refused = call("ai.assistant_update_rules", c.payload);
    ASSERT_FALSE(refused.ok) << c.name;
    EXPECT_EQ(refused.tree()["message"], c.message) << c.name << ": " << refused.json;
  }
  // A member the rules do not know, or one given twice, refuses the call and nothing is saved.
  for (const std::string& payload : {R"({"rules":)" + rules(2).insert(1, R"("extra":1,)") + "}",
                                     R"({"rules":)" + rules(2).insert(1, R"("generation":2,)") + "}"}) {
    // insert(1) puts the member right after the opening brace, giving
    // {"extra":1,"generation":2,... and {"generation":2,"generation":2,... . Both carry the
    // current generation, so neither is refused for being stale.
    Answer refused = call("ai.assistant_update_rules", payload);
    EXPECT_FALSE(refused.ok) << payload << ": " << refused.json;
  }
  EXPECT_EQ(call("ai.assistant_rules").tree()["generation"], 2);
}

TEST_F(AssistantCommandsTest, AnUnreadableRowIsNeverReplaced) {
  // Written past the core, straight into its database. The row is valid JSON but lacks the other
  // members, and the load must fail rather than fill in defaults.
  exec_sql(
      "INSERT INTO settings(key,value_json) VALUES('internal.ai.assistant.rules.v1','{\"generation\":3}')");
  Answer loaded = call("ai.assistant_rules");
  ASSERT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.tree()["message"], "Local storage operation failed");
  // Generation 0 is what a store without rules would accept and 3 is the number in the row;
  // neither may overwrite it.
  for (const std::string& payload : {R"({"rules":)" + rules(0) + "}", R"({"rules":)" + rules(3) + "}"}) {
    Answer kept = call("ai.assistant_update_rules", payload);
    ASSERT_FALSE(kept.ok) << payload;
    EXPECT_EQ(kept.tree()["message"], "Local storage operation failed") << payload;
  }
  // Still as it was: unreadable.
  Answer again = call("ai.assistant_rules");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.tree()["message"], "Local storage operation failed");
}

TEST_F(AssistantCommandsTest, OnlyTheSettingsWindowReadsOrChangesTheRules) {
  const std::string refused =
      R"({"code":"Forbidden","message":"Manage assistant automation in Quillpost Settings.","retryable":false})";
  // "Settings" and the empty name show that the window name must match exactly, including its
  // case.
  for (const std::string window : {"main", "compose-1", "message-7", "Settings", ""}) {
    Answer read = BridgeFixture::call("ai.assistant_rules", "{}", window);
    EXPECT_FALSE(read.ok) << window;
    EXPECT_EQ(read.json, refused) << window;
    Answer changed =
        BridgeFixture::call("ai.assistant_update_rules", R"({"rules":)" + rules(0) + "}", window);
    EXPECT_FALSE(changed.ok) << window;
    EXPECT_EQ(changed.json, refused) << window;
  }
  Answer settings = call("ai.assistant_rules");
  ASSERT_TRUE(settings.ok) << settings.json;
  EXPECT_EQ(settings.tree()["generation"], 0) << "nothing was saved from another window";
}

}  // namespace
}  // namespace quillpost_ipc::testing
