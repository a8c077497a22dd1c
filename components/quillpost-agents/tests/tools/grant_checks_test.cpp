// Grants against the core: the settings window's create and update commands refuse accounts, folders and
// profiles the core does not hold together, and every agent request checks its grant again against the
// accounts and profile as they are now.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quillpost_agents/agent_commands.hpp"
#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/grant_checks.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_core/object/accounts/account_profiles.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AgentService;
using quillpost_agents::forbidden_error;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
namespace commands = quillpost_agents::commands;

// Answers with its own arguments and refuses nothing itself, so when a call to it fails, the
// refusal came from the service in front of it. The arguments are taken by value so that they live
// in the coroutine's frame.
boost::asio::awaitable<std::expected<json, quillpost_core::CoreError>> echo(json arguments,
                                                                            ToolContext /*context*/) {
  co_return arguments;
}

// Adds to the tool fixture what the grant commands and the service need: a journal, a credential
// store, a clock and a profile. Accounts a and b have an inbox each, but the profile work holds
// only a, which makes b the account outside it. Tests change this state through the commands or
// directly by SQL and then look at what the grants still allow.
class GrantChecks : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    runtime->directory = dir.path() / "agent-access";
    runtime->profile_key = std::string(64, 'a');
    runtime->credentials = std::make_shared<quillpost_core::MemoryCredentialStore>();
    runtime->pool = &core().blocking_pool();
    runtime->clock = &clock;
    // The journal is opened in the directory set above, so that assignment has to come first.
    auto journal = quillpost_agents::open_journal(runtime->directory);
    // A fatal failure here ends the setup, and gtest then skips the test body, so no test runs
    // without a journal.
    ASSERT_TRUE(journal.has_value()) << journal.error().message;
    runtime->journal = std::move(*journal);

    a = add_account("a@example.org");
    b = add_account("b@example.org");
    a_inbox = add_folders(a, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    b_inbox = add_folders(b, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    // Needs account a to exist already. Profile tests depend on b staying out of it.
    work = save_profile(std::nullopt, {a});
    tools.add(quillpost_agents::AgentTool{
        "echo", "Answers its arguments", json{{"type", "object"}}, json::object(), {}, false, &echo});
  }

  // Creates (no `id`) or changes a profile of these accounts; answers its id.
  std::int64_t save_profile(std::optional<std::int64_t> id, const std::vector<std::int64_t>& accounts) {
    namespace profiles = quillpost_core::account_profiles;
    // Read first because the icon and colour of a profile are picked from the choices the core
    // offers.
    auto state = run(profiles::list_profiles(core()));
    EXPECT_TRUE(state.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and 0 is returned by hand.
    if (!state) return 0;
    quillpost_contracts::model::AccountProfileInput input;
    // With an id the save changes that profile; without one it creates a new profile.
    if (id) input.id = LocalId::from_row(*id);
    input.name = "Work";
    input.icon = state->icons.at(0);
    input.colour = state->colours.at(0);
    // The list given is the complete membership, so saving work with b alone takes a out of it.
    for (const auto account : accounts) input.account_ids.push_back(LocalId::from_row(account));
    auto saved = run(profiles::save_profile(core(), std::move(input)));
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    if (!saved || saved->profiles.empty()) return 0;
    // The answer lists the profiles, and a new one is taken to be the last of them.
    return id ? *id : saved->profiles.back().id.value();
  }

  // Writes only the mark that a removal is under way; the account and its folders stay. For
  // account 3 the key is internal.account_removal.3.
  void mark_removing(std::int64_t account) {
    exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
             std::to_string(account) + "','{}')");
  }
  // Must build the same key as mark_removing, or the account would stay marked.
  void unmark_removing(std::int64_t account) {
    exec_sql("DELETE FROM settings WHERE key='internal.account_removal." + std::to_string(account) + "'");
  }

  // The answer holds the new grant under "grant" and its secret under "token".
  commands::Result create(json input) {
    return run(commands::agents_create_grant(runtime, "settings", std::move(input)));
  }
  // Unlike create, this answers with the grant itself, so its fields are read without going
  // through "grant".
  commands::Result update(const std::string& grant, json input) {
    return run(commands::agents_update_grant(runtime, "settings", grant, std::move(input)));
  }

  quillpost_platform::ManualClock clock;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t a_inbox = 0;
  std::int64_t b_inbox = 0;
  std::int64_t work = 0;
};

// Sends each bad selection through both commands, because a change must not be able to reach what
// a new grant could not.
TEST_F(GrantChecks, CreateAndUpdateRefuseWhatTheCoreDoesNotHoldTogether) {
  auto kept = create(json{{"name", "Kept"}, {"account_ids", {id(a)}}});
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  const std::string kept_id = kept->at("grant").at("id");
  // Kept as JSON for comparison with the stored grant once all refusals are done.
  const json kept_grant = kept->at("grant");

  // This account still exists and differs from a usable one only by its removal mark.
  const std::int64_t gone = add_account("gone@example.org");
  mark_removing(gone);
  // The one refusal with a message of its own; the other cases all expect the general forbidden
  // error.
  const quillpost_core::CoreError outside_profile =
      quillpost_core::protocol_error("Selected accounts must belong to the selected profile");
  struct Case {
    std::string name;
    json input;
    quillpost_core::CoreError error;
  };
  // The folder of b does exist, but the grant names only a, so the pair is refused. The last case
  // names no accounts and so covers all mailboxes, yet its folder must still exist.
  const std::vector<Case> cases = {
      {"unknown account", {{"account_ids", {"9999"}}}, forbidden_error()},
      {"account being removed", {{"account_ids", {id(gone)}}}, forbidden_error()},
      {"unknown profile", {{"account_ids", {id(a)}}, {"profile_id", "9999"}}, forbidden_error()},
      {"account outside the profile",
       {{"account_ids", {id(a), id(b)}}, {"profile_id", id(work)}},
       outside_profile},
      {"folder of another account",
       {{"account_ids", {id(a)}}, {"folder_ids", {id(b_inbox)}}},
       forbidden_error()},
      {"unknown folder", {{"account_ids", {id(a)}}, {"folder_ids", {"99999"}}}, forbidden_error()},
      {"unknown folder of an all-mailbox grant", {{"folder_ids", {"99999"}}}, forbidden_error()},
  };
  for (const auto& c : cases) {
    json input = c.input;
    // The name is added here so that a missing name cannot be the reason for a refusal.
    input["name"] = "Agent";
    auto created = create(input);
    ASSERT_FALSE(created.has_value()) << c.name;
    EXPECT_EQ(created.error(), c.error) << c.name;
    // The same input aimed at the existing grant, which must come through unchanged.
    auto updated = update(kept_id, input);
    ASSERT_FALSE(updated.has_value()) << c.name;
    EXPECT_EQ(updated.error(), c.error) << c.name;
  }
  auto stored = quillpost_agents::list_grants(*runtime->journal);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u) << "no refused grant was stored";
  // The count alone would miss a refused update that was stored anyway, so the content is compared
  // too.
  EXPECT_EQ(stored->front().serialize(), kept_grant) << "no refused change was stored";

  // What does belong together is granted, by either command.
  EXPECT_TRUE(
      create(json{{"name", "Inbox"}, {"account_ids", {id(a)}}, {"folder_ids", {id(a_inbox)}}}).has_value());
  // Without a list of accounts, folders of different accounts may stand in one grant.
  EXPECT_TRUE(create(json{{"name", "All inboxes"}, {"folder_ids", {id(a_inbox), id(b_inbox)}}}).has_value());
  auto changed = update(kept_id, json{{"name", "Kept"}, {"account_ids", {id(a)}}, {"profile_id", id(work)}});
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(changed->at("profile_id"), id(work));
}

// The configuration id is copied into the grant when it is made or updated. The test sets a known
// id first, then damages the profile's row step by step.
TEST_F(GrantChecks, AGrantTiedToAProfileCarriesItsConfigurationId) {
  const std::string uuid = "7d1f0a5e-3c2b-4e8f-9a6d-0b1c2d3e4f50";
  // Fixed by SQL so that the expected value is known exactly.
  exec_sql("UPDATE configuration_profiles SET uuid='" + uuid + "' WHERE profile_id=" + id(work));
  auto created = create(json{{"name", "Work"}, {"account_ids", {id(a)}}, {"profile_id", id(work)}});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->at("grant").at("profile_uuid"), uuid);
  auto updated = update(created->at("grant").at("id").get<std::string>(),
                        json{{"name", "Work"}, {"account_ids", {id(a)}}, {"profile_id", id(work)}});
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  EXPECT_EQ(updated->at("profile_uuid"), uuid);
  auto plain = create(json{{"name", "Plain"}, {"account_ids", {id(a)}}});
  ASSERT_TRUE(plain.has_value());
  // A grant without a profile carries null, not an empty string.
  EXPECT_TRUE(plain->at("grant").at("profile_uuid").is_null());

  // A profile whose configuration id is not text cannot be read: the grant is not made.
  exec_sql("UPDATE configuration_profiles SET uuid=NULL WHERE profile_id=" + id(work));
  auto unnamed = create(json{{"name", "Unnamed"}, {"account_ids", {id(a)}}, {"profile_id", id(work)}});
  ASSERT_FALSE(unnamed.has_value()) << unnamed->dump();
  // Reported as a storage failure rather than as forbidden: the profile exists, but its data
  // cannot be read.
  EXPECT_EQ(unnamed.error().message, "Local storage operation failed");

  // A profile without a configuration row cannot be granted.
  exec_sql("DELETE FROM configuration_profiles WHERE profile_id=" + id(work));
  auto orphan = create(json{{"name", "Work"}, {"account_ids", {id(a)}}, {"profile_id", id(work)}});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message, "Local storage operation failed");
}

// Uses one token throughout. Its grant is never edited; only the accounts and the profile around
// it change.
TEST_F(GrantChecks, EveryRequestChecksItsGrantAgainstTheAccountsAndProfileOfNow) {
  auto created = create(json{{"name", "Work"}, {"account_ids", {id(a)}}, {"profile_id", id(work)}});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const std::string token = created->at("token");
  // The service gets its own copy of the registry, so echo has to be registered before this point,
  // as SetUp does.
  AgentService service(runtime, std::make_shared<const quillpost_agents::ToolRegistry>(tools));
  // The refusal of the grant's token by all three operations alike, or none when they serve it.
  const auto refusal = [&]() -> std::optional<quillpost_core::CoreError> {
    auto authenticated = run(service.authenticate(token));
    auto listed = run(service.list_tools(token));
    auto called = run(service.call_tool(token, "echo", json::object()));
    // Signing in, listing and calling must agree; a token refused by one and served by another
    // fails here. The error returned is the one from the call.
    EXPECT_EQ(authenticated.has_value(), listed.has_value());
    EXPECT_EQ(authenticated.has_value(), called.has_value());
    if (called) return std::nullopt;
    return called.error();
  };
  // Shows that the token works before anything changes. It also makes the first of the echo calls
  // counted in the audit below.
  ASSERT_EQ(refusal(), std::nullopt);

  // undo has to restore exactly what make changed, since the next change starts from the same
  // state.
  struct Change {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  // The configuration id is changed by putting "x-" in front of it. SQL counts characters from 1,
  // so substr(uuid,3) drops those two and gives the old id back.
  const std::vector<Change> changes = {
      {"the account is being removed", [&] { mark_removing(a); }, [&] { unmark_removing(a); }},
      {"the account left the profile", [&] { save_profile(work, {b}); }, [&] { save_profile(work, {a}); }},
      {"the profile's configuration id changed",
       [&] { exec_sql("UPDATE configuration_profiles SET uuid='x-' || uuid WHERE profile_id=" + id(work)); },
       [&] {
         exec_sql("UPDATE configuration_profiles SET uuid=substr(uuid,3) WHERE profile_id=" + id(work));
       }},
  };
  for (const auto& c : changes) {
    c.make();
    EXPECT_EQ(refusal(), forbidden_error()) << c.name;
    c.undo();
    // Being served again after the undo shows that a refusal does not revoke the grant; it is
    // judged afresh on each request.
    EXPECT_EQ(refusal(), std::nullopt) << c.name << ", undone";
  }
  auto audit = quillpost_agents::recent_audit_entries(*runtime->journal);
  ASSERT_TRUE(audit.has_value());
  const auto echoes = std::count_if(audit->begin(), audit->end(),
                                    [](const json& entry) { return entry.at("tool") == "echo"; });
  // One call from the start plus one after each of the three undos makes 4 entries. The three
  // refused calls in between must add none.
  EXPECT_EQ(echoes, 1 + static_cast<std::ptrdiff_t>(changes.size())) << "refused calls are not audited";

  // A deleted profile leaves the grant unusable for good.
  ASSERT_TRUE(
      run(quillpost_core::account_profiles::delete_profile(core(), LocalId::from_row(work))).has_value());
  EXPECT_EQ(refusal(), forbidden_error());
}

}  // namespace
