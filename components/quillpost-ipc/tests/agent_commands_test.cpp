// The agent-access commands as the page calls them: the bridge hands each body the label of the calling
// window, so only the settings window manages grants, and every answer has exactly the shape the
// interface's bindings declare.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_core/object/credential_store.hpp"
#include "quillpost_platform/manual_clock.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Comparing the whole set of names catches a member too many as well as one missing. It looks at
// one level only, so nested objects are checked by their own calls.
std::set<std::string> keys(const json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// Shared by the checks on a created and an updated grant, so both answers must have the same
// shape.
const std::set<std::string> kGrantKeys = {"id",          "name",        "account_scope", "token_generation",
                                          "account_ids", "folder_ids",  "profile_id",    "profile_uuid",
                                          "permissions", "send_policy", "revoked",       "created_at"};

// Prepares an agent runtime with an open journal but does not install it. Each test calls
// `install_agents` itself, which lets one test run without it and others change the runtime first.
class AgentCommandsTest : public BridgeFixture {
 protected:
  AgentCommandsTest() {
    agents->directory = dir.path() / "agent-access";
    agents->profile_key = std::string(64, 'b');
    // The members declared below are already initialised when this body runs, so the keychain and
    // the runtime exist here.
    agents->credentials = agent_keychain;
    // The pool and the clock are lent by address and stay owned by the fixture.
    agents->pool = &runtime.blocking_pool();
    agents->clock = &clock;
    agents->connection = json{{"command", "/usr/bin/quillpost"},
                              {"args", {"--agent-stdio", "--discovery", "/tmp/bridge.json"}},
                              {"discovery_path", "/tmp/bridge.json"}};
    agents->server_running = [] { return true; };  // as while the agent server serves
    auto journal = quillpost_agents::open_journal(agents->directory);
    // A constructor cannot use the ASSERT macros, which return from the function. The failure is
    // recorded here, and the `if` that follows keeps a failed result from being dereferenced.
    EXPECT_TRUE(journal.has_value());
    if (journal) agents->journal = std::move(*journal);
  }

  // Calls with the window label "settings", the one that may manage grants. Tests of other labels
  // use `call` directly.
  Answer settings(std::string_view command, const json& payload = json::object()) {
    return call(command, payload.dump(), "settings");
  }

  quillpost_platform::ManualClock clock;
  std::shared_ptr<quillpost_core::MemoryCredentialStore> agent_keychain =
      std::make_shared<quillpost_core::MemoryCredentialStore>();
  std::shared_ptr<quillpost_agents::AgentAccessRuntime> agents =
      std::make_shared<quillpost_agents::AgentAccessRuntime>();
};

// One grant is followed through its life, so the order matters: the id and token from its creation
// are needed by the later steps, and rotation must come after the stored token has been compared.
TEST_F(AgentCommandsTest, TheSettingsWindowManagesAGrantFromCreationToRevocation) {
  bridge->install_agents(agents);
  const Answer created =
      settings("agents_create_grant", {{"input",
                                        {{"name", "Editor"},
                                         {"permissions", {{"read", true}, {"drafts", true}}},
                                         {"send_policy", {{"mode", "approval"}}}}}});
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_EQ(keys(created.tree()), (std::set<std::string>{"grant", "token"}));
  const json grant = created.tree().at("grant");
  EXPECT_EQ(keys(grant), kGrantKeys);
  // The input named only the mode, yet the answer carries all three members of the policy.
  EXPECT_EQ(keys(grant.at("send_policy")),
            (std::set<std::string>{"mode", "allowed_recipients", "daily_limit"}));
  // The input gave no account scope, so this is the value a new grant gets by default.
  EXPECT_EQ(grant.at("account_scope"), "all");
  EXPECT_TRUE(grant.at("permissions").at("drafts").get<bool>());
  const std::string id = grant.at("id");
  const std::string token = created.tree().at("token");

  const Answer status = settings("agents_status");
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_EQ(keys(status.tree()),
            (std::set<std::string>{"accounts", "approvals", "audit", "connection", "error", "folders",
                                   "grants", "profiles", "running"}));
  EXPECT_EQ(keys(status.tree().at("profiles")),
            (std::set<std::string>{"active_profile_id", "colours", "icons", "profiles"}));
  EXPECT_EQ(status.tree().at("connection").at("discovery_path"), "/tmp/bridge.json");
  // Asserted rather than expected, because the next check reads element 0. The same holds for the
  // audit list below.
  ASSERT_EQ(status.tree().at("grants").size(), 1u);
  EXPECT_EQ(status.tree().at("grants")[0].at("name"), "Editor");
  // Creating the grant is the only change made so far, and it has already left an audit entry.
  ASSERT_FALSE(status.tree().at("audit").empty());
  EXPECT_EQ(keys(status.tree().at("audit")[0]),
            (std::set<std::string>{"id", "agent_name", "grant_id", "request_id", "status", "target_ids",
                                   "time", "tool"}));

  const Answer shown = settings("agents_connection", {{"id", id}});
  ASSERT_TRUE(shown.ok) << shown.json;
  EXPECT_EQ(keys(shown.tree()),
            (std::set<std::string>{"grant", "retrievable", "rotation_required", "token"}));
  // The token can be shown again after creation, and it is the same one until it is rotated.
  EXPECT_EQ(shown.tree().at("token"), token);

  // Only the name is sent; the answer is still a complete grant and not just the changed member.
  const Answer updated = settings("agents_update_grant", {{"id", id}, {"input", {{"name", "Reviewer"}}}});
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_EQ(keys(updated.tree()), kGrantKeys);
  EXPECT_EQ(updated.tree().at("name"), "Reviewer");

  const Answer rotated = settings("agents_rotate_token", {{"id", id}});
  ASSERT_TRUE(rotated.ok) << rotated.json;
  EXPECT_EQ(keys(rotated.tree()), (std::set<std::string>{"grant", "token", "credential_cleanup_pending"}));
  // Rotation must give a different token, and this first one brings the generation to 1.
  EXPECT_NE(rotated.tree().at("token"), token);
  EXPECT_EQ(rotated.tree().at("grant").at("token_generation"), 1);

  const Answer revoked = settings("agents_revoke_grant", {{"id", id}});
  ASSERT_TRUE(revoked.ok) << revoked.json;
  // Comparing parsed values says nothing about the order of members, which is why the raw text is
  // compared as well.
  EXPECT_EQ(revoked.tree(), (json{{"revoked", true}, {"credential_cleanup_pending", false}}));
  // The answer's members come in ascending order of their names, as every result reaches the interface.
  EXPECT_EQ(revoked.json, R"({"credential_cleanup_pending":false,"revoked":true})");
  // Revoking marks the grant and keeps it in the list, so the settings window can still show it.
  EXPECT_TRUE(settings("agents_status").tree().at("grants")[0].at("revoked").get<bool>());
}

// Any other window, whatever its page writes into the call, is refused before the journal or the keychain
// is touched; so is a settings call whose arguments are not a grant input.
TEST_F(AgentCommandsTest, OtherWindowsAndBadInputAreRefused) {
  bridge->install_agents(agents);
  const std::string forbidden =
      R"({"code":"Forbidden","message":"Manage agent access in Quillpost Settings.","retryable":false})";
  // Every command appears here with a payload for it. The one that creates a grant also claims a
  // "window" of "settings" among its arguments, which must not count: only the label handed over
  // by the bridge does.
  const std::vector<std::pair<std::string, json>> commands = {
      {"agents_status", json::object()},
      {"agents_connection", {{"id", "1"}}},
      {"agents_rotate_token", {{"id", "1"}}},
      {"agents_create_grant", {{"input", {{"name", "Agent"}}}, {"window", "settings"}}},
      {"agents_update_grant", {{"id", "1"}, {"input", {{"name", "Agent"}}}}},
      {"agents_revoke_grant", {{"id", "1"}}},
      {"agents_repair_journal", json::object()},
      {"agents_review_approval", {{"id", std::string(64, 'a')}, {"approve", true}}},
  };
  // "Settings" and "settings " show that the label is compared exactly, without folding case or
  // trimming, and the empty label is refused too. Five labels with eight commands make 40 refused
  // calls.
  for (const std::string window : {"main", "compose-1", "Settings", "settings ", ""}) {
    for (const auto& [command, payload] : commands) {
      const Answer answer = call(command, payload.dump(), window);
      EXPECT_FALSE(answer.ok) << command << " from " << window;
      // The text is the same for all commands, so a refusal does not reveal whether the id in the
      // call exists.
      EXPECT_EQ(answer.json, forbidden) << command << " from " << window;
    }
  }
  // Read straight from the journal and not through a command, to show that none of the refused
  // calls stored a grant.
  EXPECT_TRUE(quillpost_agents::list_grants(*agents->journal).value().empty());

  const std::string invalid =
      R"({"code":"Protocol","message":"Invalid agent request fields","retryable":false})";
  // The first two inputs are not objects. The third is one with a valid name, but it tries to set
  // `token_generation`, which a caller may not choose.
  for (const json& input : {json(5), json::array(), json{{"name", "A"}, {"token_generation", 3}}}) {
    const Answer answer = settings("agents_create_grant", {{"input", input}});
    EXPECT_EQ(answer.json, invalid) << input.dump();
  }
  // Leaving the input out altogether is checked only for failing, not for its wording.
  EXPECT_FALSE(settings("agents_create_grant").ok) << "the input is required";
  EXPECT_TRUE(quillpost_agents::list_grants(*agents->journal).value().empty());
}

// The agent commands' answer reaches the page as the plain JSON value it is, whatever its shape: members
// sorted by name, numbers in their kind, fractions in the compact writer's form.
TEST_F(AgentCommandsTest, AnAnswerIsPassedOnAsAPlainJsonValue) {
  // The values have kinds a real connection would not have, such as a number for the command, to
  // show that the object is passed on without being fitted to a fixed shape.
  agents->connection = json{{"command", 5},
                            {"args", json::array()},
                            {"discovery_path", "/tmp/bridge.json"},
                            {"weight", 0.00001},
                            {"Big", 1e16}};
  bridge->install_agents(agents);
  const Answer status = settings("agents_status");
  ASSERT_TRUE(status.ok) << status.json;
  // The raw text is searched because parsing would lose the order and the number format. "Big"
  // comes before "args" since capitals sort first by byte value, and 0.00001 must stay in that
  // form, where the JSON library's own writer would give 1e-05.
  EXPECT_NE(status.json.find(R"("connection":{"Big":1e+16,"args":[],"command":5,)"
                             R"("discovery_path":"/tmp/bridge.json","weight":0.00001})"),
            std::string::npos)
      << status.json;
}

// The runtime is taken before any argument is read: a call with a wrong or missing argument still answers
// that the runtime is missing.
TEST_F(AgentCommandsTest, BeforeAgentAccessIsInstalledTheCommandsSaySo) {
  // Three of the four calls have something wrong with their arguments: a number as id, no input at
  // all, and a string for `approve`. None of that may show in the answer.
  for (const auto& [command, args] :
       {std::pair{"agents_status", json::object()}, std::pair{"agents_connection", json{{"id", 5}}},
        std::pair{"agents_create_grant", json::object()},
        std::pair{"agents_review_approval", json{{"id", "a"}, {"approve", "yes"}}}}) {
    const Answer answer = settings(command, args);
    EXPECT_FALSE(answer.ok) << command;
    // This answer is a bare JSON string, not an object with a code and a message like the other
    // refusals.
    EXPECT_EQ(answer.tree(), std::string("command ") + command +
                                 " needs the shared state `runtime`, which is not registered yet")
        << command;
  }
}

TEST_F(AgentCommandsTest, ADamagedJournalIsRepairedFromTheSettingsWindow) {
  // The journal is closed first, so that no open connection still uses the file when it is
  // overwritten.
  agents->journal.reset();
  {
    std::ofstream damaged(agents->directory / quillpost_agents::kJournalFileName, std::ios::trunc);
    // 4096 bytes of one letter have no SQLite header, so the file cannot be opened as a database.
    damaged << std::string(4096, 'x');
  }
  // The side files of SQLite's write-ahead log go as well, so that nothing of the old journal is
  // left beside the damaged file. Removing a file that does not exist is not an error here.
  fs::remove(agents->directory / "agent-access.sqlite-wal");
  fs::remove(agents->directory / "agent-access.sqlite-shm");
  bridge->install_agents(agents);
  // Without its journal the status answers with nothing to choose from.
  const Answer damaged = settings("agents_status");
  ASSERT_TRUE(damaged.ok) << damaged.json;
  EXPECT_TRUE(damaged.tree().at("grants").empty());
  const Answer repaired = settings("agents_repair_journal");
  ASSERT_TRUE(repaired.ok) << repaired.json;
  EXPECT_EQ(keys(repaired.tree()), (std::set<std::string>{"repaired", "moved_to"}));
  // The damaged file is moved aside within the same directory and not deleted; the answer gives
  // its new name.
  EXPECT_TRUE(fs::exists(agents->directory / repaired.tree().at("moved_to").get<std::string>()));
  EXPECT_TRUE(settings("agents_status").ok);
  // The runtime installed before the repair is used again without a second install, so the
  // repaired journal must have reached it.
  EXPECT_TRUE(settings("agents_create_grant", {{"input", {{"name", "Again"}}}}).ok);
}

// A send an agent asked for is listed for the settings window with what it would send, and the person's
// answer reaches the agent's request.
TEST_F(AgentCommandsTest, TheSettingsWindowReviewsAPendingSend) {
  bridge->install_agents(agents);
  const Answer created =
      settings("agents_create_grant",
               {{"input", {{"name", "Sender"}, {"permissions", {{"read", true}, {"send", true}}}}}});
  ASSERT_TRUE(created.ok) << created.json;
  const std::string grant = created.tree().at("grant").at("id");
  const std::string approval(64, 'e');
  // Written to the journal as it would be stored, including null for the missing filename and send
  // time, so the later comparison also covers nulls. The HTML holds a script, event handlers, a
  // remote picture and a script link.
  const json body = {
      {"id", approval},
      {"grant_id", grant},
      {"agent_name", "Sender"},
      {"draft_id", "12"},
      {"revision", 3},
      {"account_id", "1"},
      {"subject", "<b>Hi</b>"},
      {"from", "me@example.org"},
      {"to", {{{"name", "Bo"}, {"email", "bo@example.org"}}}},
      {"cc", json::array()},
      {"bcc", json::array()},
      {"text", "Hello"},
      {"html",
       "<p onclick=\"go()\">Hello</p><script>window.webkit.messageHandlers.quillpost.postMessage("
       "'agents_review_approval')</script><img src=\"https://tracker.example/p.gif\" "
       "onerror=\"go()\"><a href=\"javascript:go()\">x</a>"},
      {"attachments", {{{"filename", nullptr}, {"mime_type", "text/plain"}, {"size", 4}}}},
      {"send_at", nullptr},
      {"created_at", "2026-01-01T00:00:00+00:00"},
      {"status", "pending"},
      {"snapshot_hash", std::string(64, '0')},
      {"request_id", "request-0001"}};
  ASSERT_TRUE(quillpost_agents::save_approval(*agents->journal, approval, body));

  const Answer status = settings("agents_status");
  ASSERT_TRUE(status.ok) << status.json;
  ASSERT_EQ(status.tree().at("approvals").size(), 1u);
  // A copy that is not const, because the HTML is taken out before the rest is compared.
  json listed = status.tree().at("approvals")[0];
  // The agent's markup reaches the window only as the mail reader shows a message: no script, no
  // handler, no script link, nothing loaded from outside.
  const std::string html = listed.at("html");
  EXPECT_NE(html.find("Hello"), std::string::npos) << html;
  for (const char* hostile :
       {"<script", "onclick", "onerror", "javascript:", "tracker.example", "postMessage"}) {
    // Fragments are searched for instead of comparing the entire HTML, so the check does not
    // depend on how the cleaned markup is written out.
    EXPECT_EQ(html.find(hostile), std::string::npos) << hostile << " in " << html;
  }
  listed.erase("html");
  json expected = body;
  expected.erase("html");
  // Apart from the HTML, every member must come back as stored. That includes the subject, whose
  // tags are kept as plain characters.
  EXPECT_EQ(listed, expected);

  // An id of the right length under which nothing was saved. The real approval stays pending, as
  // the next call shows by rejecting it.
  const Answer stale = settings("agents_review_approval", {{"id", std::string(64, 'f')}, {"approve", true}});
  EXPECT_EQ(
      stale.json,
      R"({"code":"Protocol","message":"Agent journal unavailable. Access remains disabled until repaired.","retryable":false})");
  const Answer rejected = settings("agents_review_approval", {{"id", approval}, {"approve", false}});
  ASSERT_TRUE(rejected.ok) << rejected.json;
  EXPECT_EQ(rejected.tree().at("status"), "rejected");
  EXPECT_EQ(rejected.tree().at("approval_id"), approval);
  // Once answered, the approval leaves the list, so the window has nothing more to offer for it.
  EXPECT_TRUE(settings("agents_status").tree().at("approvals").empty());
  // A decision is made once: approving after the rejection is a conflict and does not overturn it.
  const Answer again = settings("agents_review_approval", {{"id", approval}, {"approve", true}});
  EXPECT_EQ(again.json,
            R"({"code":"Conflict","message":"This approval is no longer pending","retryable":false})");
}

}  // namespace
}  // namespace quillpost_ipc::testing
