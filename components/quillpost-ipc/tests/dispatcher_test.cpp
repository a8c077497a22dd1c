// The dispatcher: which names it takes, what answers before the core exists, and that every command
// reads its declared arguments in order under their wire keys.

#include <memory>
#include <set>
#include <thread>

#include "bridge_fixture.hpp"
#include "call.hpp"
#include "command_table.hpp"
#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_ipc/bridge_registry.hpp"

namespace quillpost_ipc::testing {
namespace {

class DispatcherTest : public BridgeFixture {};

TEST_F(DispatcherTest, NamesOutsideTheTableAreDeclined) {
  for (std::string_view name :
       {"", "messages", "Messages.page", "messages.page ", " messages.page", "messages.pag", "messages.",
        "reminder_fallback_enabled", "agents.status", "accounts.list.extra.and.a.much.longer.name",
        "compose.keep_unsaved", "compose.unsaved", "compose.forget_unsaved", "accounts.server_settings",
        "events.range_listing"}) {
    EXPECT_FALSE(try_call(name, "{}").has_value()) << name;
    EXPECT_FALSE(is_command_name(name)) << name;
  }
}

TEST_F(DispatcherTest, TheTableHoldsEveryNameOnceWithThreeInlineCommands) {
  std::set<std::string_view> names;
  std::vector<std::string_view> inline_commands;
  for (const auto& entry : commands::command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 7u);
    EXPECT_LE(entry.name.size(), 36u);
    EXPECT_EQ(commands::find_command(entry.name), &entry);
    if (entry.inline_body) inline_commands.push_back(entry.name);
  }
  EXPECT_EQ(names.size(), 178u);
  EXPECT_EQ(inline_commands,
            (std::vector<std::string_view>{"accounts.cancel_setup", "accounts.icloud_settings",
                                           "events.recurrence_from_options"}));
}

TEST_F(DispatcherTest, BeforeTheCoreOnlyCommandsWithoutItAnswer) {
  EXPECT_EQ(call("accounts.list").json,
            text_answer("command accounts.list needs the shared state `core`, which is not registered yet"));
  // The core is taken before any argument is read.
  EXPECT_EQ(call("sync.now", R"({"accountId":0})").json,
            text_answer("command sync.now needs the shared state `core`, which is not registered yet"));
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"abc"})").json,
            text_answer(
                "command accounts.cancel_setup needs the shared state `core`, which is not registered yet"));
  // Unbuilt commands need no core.
  EXPECT_EQ(
      call("categories.list", R"({"extra":1})").json,
      R"({"code":"Unsupported","message":"Not supported: categories.list is not available in Phase 0","retryable":false})");
  // An inline command needs no core either.
  const Answer rule = call(
      "events.recurrence_from_options",
      R"({"options":{"frequency":"Daily","interval":1,"weekdays":[],"start":"2026-01-01T10:00:00+02:00","all_day":false}})");
  EXPECT_TRUE(rule.ok) << rule.json;
  EXPECT_NE(rule.json.find("FREQ=DAILY"), std::string::npos) << rule.json;
  // Nor does the iCloud Mail preset.
  const Answer icloud = call("accounts.icloud_settings", R"({"email":"someone@icloud.com"})");
  EXPECT_TRUE(icloud.ok) << icloud.json;
  EXPECT_NE(icloud.json.find(R"("needs":["app_password"])"), std::string::npos) << icloud.json;
}

TEST_F(DispatcherTest, CancelSetupAnswersInline) {
  install_core();
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"abc"})").json,
            R"({"code":"Protocol","message":"Invalid account setup attempt","retryable":false})");
  Answer cancelled = call("accounts.cancel_setup", R"({"attemptId":"attempt-0001"})");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "true");
}

TEST_F(DispatcherTest, InlineCommandsAnswerBeforeInvokeReturns) {
  bool answered = false;
  ASSERT_TRUE(
      bridge->invoke("main", "events.recurrence_from_options", "{}", [&](Reply) { answered = true; }));
  EXPECT_TRUE(answered);
}

// Every command, called with an empty object, fails on its first required parameter (under that
// parameter's wire key) or, when it has none, runs; the registry's declared parameters say which.
TEST_F(DispatcherTest, EveryCommandReadsItsFirstRequiredParameterFirst) {
  install_core();
  // The local AI runtime too, which the "ai." commands take before their arguments.
  auto ai_state =
      quillpost_core::ai::load_model_catalogue(dir.path(), quillpost_core::ai::AiSettings{}, &runtime);
  ASSERT_TRUE(ai_state.has_value());
  bridge->install_ai(*ai_state);
  // And an agent runtime, which the agent-access commands take before theirs; none of them gets further.
  bridge->install_agents(std::make_shared<quillpost_agents::AgentAccessRuntime>());
  quillpost_contracts::types::TypeRegistry types;
  for (const auto& signature : command_registry(types)) {
    std::optional<std::string> first_required;
    for (const auto& [name, desc] : signature.params) {
      if (!std::holds_alternative<quillpost_contracts::types::OptionalDesc>(desc.kind)) {
        first_required = name;
        break;
      }
    }
    if (!first_required) continue;
    const std::string key = commands::camel_key(*first_required);
    const std::string shown = commands::shown_command_name(signature.name);
    Answer answer = call(signature.name, "{}");
    EXPECT_EQ(answer.json,
              text_answer(commands::invalid_args_text(key, shown, commands::missing_key_text(shown, key))))
        << signature.name;
  }
}

TEST_F(DispatcherTest, ConcurrentCallsOfOneCommandAreAllAnswered) {
  install_core();
  std::vector<std::thread> callers;
  std::vector<Answer> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = call("accounts.list"); });
  }
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, answers[0].json);
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
